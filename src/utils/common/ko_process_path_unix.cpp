// Executable path and attributes of a process, read from its /proc entry.
// /proc is the kernel's live view of the processes, not a file of the
// installation, so it is never moved under KO_SYSROOT: peer checks must see
// the real process.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ko/ko_process_path.h"

namespace {

constexpr std::size_t kLinkTargetMax = 4096;

struct ExeLink {
  char name[64];
};

ExeLink exe_link(pid_t pid) {
  ExeLink link;
  std::snprintf(link.name, sizeof(link.name), "/proc/%ld/exe", static_cast<long>(pid));
  return link;
}

int store_text(ko_temp_buffer_t *out, const char *text) {
  const std::size_t n = std::strlen(text);
  ko_temp_buffer_reserve(out, n + 1);
  if (ko_temp_buffer_capacity(out) < n + 1) return KO_ERROR_NO_MEMORY;
  std::memcpy(ko_temp_buffer_get(out), text, n + 1);
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_pid_to_path(pid_t pid, ko_temp_buffer_t *out) {
  if (pid <= 0 || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const ExeLink link = exe_link(pid);
  ko_temp_buffer_reserve(out, kLinkTargetMax + 1);
  if (ko_temp_buffer_capacity(out) < kLinkTargetMax + 1) return KO_ERROR_NO_MEMORY;
  auto *data = static_cast<char *>(ko_temp_buffer_get(out));
  const ssize_t n = readlink(link.name, data, kLinkTargetMax);
  // A target of kLinkTargetMax bytes may have been cut short.
  if (n > 0 && static_cast<std::size_t>(n) < kLinkTargetMax) {
    data[n] = '\0';
    return KO_OK;
  }
  data[0] = '\0';
  // Another process whose link cannot be read is an error: answering some
  // other name would let a caller check the wrong executable.
  if (pid != getpid()) return KO_ERROR_PLATFORM_CALL_FAILED;
  // This process may still name itself when /proc is not mounted.
  const char *name = program_invocation_name;
  if (name == nullptr || name[0] == '\0') name = program_invocation_short_name;
  if (name == nullptr || name[0] == '\0') name = link.name;
  return store_text(out, name);
}

KO_API int ko_pid_to_stat(pid_t pid, struct stat *out) {
  if (pid <= 0 || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const ExeLink link = exe_link(pid);
  // The link itself, not its target: the link is owned by the process's user.
  if (lstat(link.name, out) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_OK;
}

}  // extern "C"
