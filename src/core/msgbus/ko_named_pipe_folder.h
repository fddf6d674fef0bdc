// Where the bus pipes live and how they are opened. Platform bodies:
// ko_named_pipe_folder_unix.cpp and ko_named_pipe_folder_win.cpp.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H
#define KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ko::msgbus {

// The folder part of every bus pipe path, with its trailing separator: the
// socket folder (under KO_SYSROOT when set) on Linux, the named-pipe
// namespace "\\.\pipe\" on Windows. 0, or the path helper's failure.
int socket_folder(std::string *folder);

// Makes the socket folder (and its parents) when it is missing. A folder this
// creates is open to every local user for creating sockets, with the sticky
// bit so that nobody removes or replaces the socket of another user; its
// parents are made readable but not writable by others. An existing folder
// is left as it is. 0, or 11 when a folder cannot be made.
int prepare_socket_folder(const char *folder);

#ifndef _WIN32
// Whether nobody but root and server_uid can have put the socket at
// socket_path (absolute) where it is, or replaced it there. True when server_uid is root or owns
// the socket's folder, and every folder from the socket's up to "/" belongs to root or to
// server_uid and is writable by group or others only with the sticky bit
// (which keeps users from removing or replacing each other's sockets).
bool socket_guarded_for(const std::string &socket_path, uid_t server_uid);
#endif

// Why a pipe just connected is not the socket at dialed, the path the
// connecting side dialed; NULL when it is. On Linux the connect follows
// links, and the socket file at a path may be replaced by its owner: the
// socket reached must be the one bound at exactly that path, and the file
// there a socket (not a link) owned by the user the kernel names for the
// listening end. The kernel's answers about the connected socket are fixed
// at the connect, so a file changed at the path afterwards is compared with
// them rather than taken on its own word. Windows pipe names are no files:
// always NULL there.
const char *dialed_socket_refusal(uv_pipe_t *connected, const std::string &dialed);

// The longest socket path the platform can address (a longer one would be
// cut short silently by the event library).
unsigned long max_socket_path_length();

// Opens a listening pipe bound a moment ago to every local user (each
// connection authenticates its peer): its socket file's mode on Linux; on
// Windows every instance already carries the event loop's descriptor, which
// is left as it is. 0 or a libuv error.
int open_to_local_users(uv_pipe_t *listening);

// The ipc flag of connection pipes: the Linux handshake passes descriptors
// over them; Windows pipes carry bytes only.
int connection_pipe_ipc();

// Every descriptor a peer passed on pipe that libuv holds for it, taken out
// of libuv's queue (which no bound limits, and whose descriptors libuv would
// close on the loop's thread: a close reaches the descriptor's file system,
// and a user's FUSE daemon may hold it). The caller owns them. Always empty
// on Windows, whose pipes carry bytes only.
std::vector<int> take_passed_descriptors(uv_pipe_t *pipe);

// The kernel uid of the process at the other end of a connected pipe, whose
// share what the peer costs is spent from; -1 where it is not known
// (always on Windows, whose pipes carry no such credentials).
int64_t peer_account(uv_pipe_t *pipe);

// Whether the peer of a connected pipe has gone (closed its end), also
// while bytes it wrote before are still unread: for a connection that reads
// nothing for now, which would not learn it from a read.
bool peer_hung_up(uv_pipe_t *pipe);

// Takes every descriptor the peer passed on pipe and closes them off the
// loop, in the share of the peer's user uid; how many there were.
size_t drop_passed_descriptors(uv_loop_t *loop, uv_pipe_t *pipe, int64_t uid);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_FOLDER_H
