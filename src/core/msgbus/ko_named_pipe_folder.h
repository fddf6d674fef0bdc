// The folder that holds the bus sockets. Platform body:
// ko_named_pipe_folder_unix.cpp.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H
#define KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H

namespace ko::msgbus {

// Makes the socket folder (and its parents) when it is missing. A folder this
// creates is open to every local user for creating sockets, with the sticky
// bit so that nobody removes or replaces the socket of another user; its
// parents are made readable but not writable by others. An existing folder
// is left as it is. 0, or 11 when a folder cannot be made.
int prepare_socket_folder(const char *folder);

// The longest socket path the platform can address (a longer one would be
// cut short silently by the event library).
unsigned long max_socket_path_length();

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H
