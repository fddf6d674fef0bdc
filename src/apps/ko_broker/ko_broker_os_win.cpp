// Windows view of processes and pipes for the broker's checks.
#include <windows.h>

#include <chrono>
#include <string>

#include "apps/ko_broker/ko_broker_match_budget.h"
#include "apps/ko_broker/ko_broker_registry.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"

namespace ko::broker {

namespace {

class windows_view final : public os_view {
 public:
  // A named pipe has no numeric owner and is no file: the pipe must exist
  // (an instance is free or all are busy), its owner reads as 0, as every
  // Windows sender's uid does, and its device and file number as 0. Asking
  // does not connect to the pipe.
  bool socket_at(const std::string &path, socket_file *file) const override {
    ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
    bool exists = false;
    if (ko_convert_utf8_to_wide_char(path.c_str(), &wide) == KO_OK) {
      exists = WaitNamedPipeW(static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)), 1) ||
               GetLastError() == ERROR_SEM_TIMEOUT;
    }
    ko_temp_buffer_uninit(&wide);
    if (exists) *file = socket_file{0, 0, 0};
    return exists;
  }

  // The creation time of a running process, in 100 ns units.
  // Only a pid that names no process, or a process that ended, is gone; a
  // failure to look (no access, no handle left) tells nothing about it.
  liveness process_start_time(int64_t pid, uint64_t *start_time) const override {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return liveness::gone;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
      return GetLastError() == ERROR_INVALID_PARAMETER ? liveness::gone : liveness::unknown;
    DWORD exit_code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    liveness result = liveness::unknown;
    if (GetExitCodeProcess(process, &exit_code)) {
      if (exit_code != STILL_ACTIVE)
        result = liveness::gone;
      else if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        result = liveness::running;
    }
    CloseHandle(process);
    if (result == liveness::running)
      *start_time = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return result;
  }
};

}  // namespace

const os_view &system_view() {
  static const windows_view view;
  return view;
}

std::string pipe_folder() {
  return "\\\\.\\pipe\\";
}

int64_t current_pid() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

bool raise_descriptor_limit(uint64_t *, uint64_t *) {
  return false;  // handles are not counted against such a limit
}

int32_t current_uid() {
  return 0;
}

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The thread's own times are kept in scheduler ticks (about 16 ms), far
// coarser than one match: a match is charged the time that passed.
class windows_match_clock final : public match_clock {
 public:
  uint64_t wall_ns() const override { return steady_ns(); }
  uint64_t busy_ns() const override { return steady_ns(); }
};

}  // namespace

const match_clock &system_match_clock() {
  static const windows_match_clock clock;
  return clock;
}

}  // namespace ko::broker
