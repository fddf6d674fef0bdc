// Running the few host programs the inventory asks (package list, chassis
// type): always by absolute path (KO_SYSROOT applied), with a fixed
// environment, never through a shell or PATH.
#ifndef KO_UTILS_PLATFORM_UNIX_HOST_COMMAND_H
#define KO_UTILS_PLATFORM_UNIX_HOST_COMMAND_H

#include <cstddef>
#include <string>
#include <vector>

namespace ko::sysprop {

// The host path of an absolute path: KO_SYSROOT in front when set. Empty
// when it cannot be formed.
std::string host_path(const char *path);

// True when the host path names an executable regular file.
bool is_host_program(const char *path);

// Runs the program at the host path with args (args[0] is its name), stdin
// and stderr on /dev/null, and keeps at most limit bytes of its standard
// output in out (the rest is read and dropped, so the program is never cut
// off mid-write). False when it could not be started; *exit_code is its exit
// status, -1 when it did not exit normally.
bool run_host_program(const char *path, const std::vector<std::string> &args, std::size_t limit,
                      std::string &out, int *exit_code);

}  // namespace ko::sysprop

#endif  // KO_UTILS_PLATFORM_UNIX_HOST_COMMAND_H
