// The broker's side of the discovery file: its folder, which only the
// broker may write, and the file itself, written in place so that the buses
// watching it keep watching the same file.
#ifndef KO_APPS_KO_BROKER_DISCOVERY_H
#define KO_APPS_KO_BROKER_DISCOVERY_H

#include <cstdint>
#include <string>

namespace ko::broker {

// Makes the folder (and its parents) when missing, with mode 0755. An
// existing folder owned by this user loses any write right of others; one
// owned by somebody else that others may write is refused. 0, or 11.
int prepare_discovery_folder(const std::string &folder);

// The text of the discovery file naming pid and pipe.
std::string discovery_text(int64_t pid, const std::string &pipe_name);

// Replaces the file's content with text, in place (mode 0644); the file
// must be a regular file of this user (a link is not followed). 0, or 11.
int write_discovery_file(const std::string &path, const std::string &text);

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_DISCOVERY_H
