// Linux view of processes and sockets for the broker's checks.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/ko_broker/ko_broker_match_budget.h"
#include "apps/ko_broker/ko_broker_registry.h"
#include "ko/ko_named_pipe_server.h"
#include "utils/common/ko_sysroot.h"

namespace ko::broker {

namespace {

class linux_view final : public os_view {
 public:
  bool socket_at(const std::string &path, socket_file *file) const override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    file->uid = static_cast<int32_t>(st.st_uid);
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  // Field 22 of /proc/<pid>/stat: the time the process started, in clock
  // ticks since boot. The command name (field 2) may hold blanks and
  // parentheses, so the fields are counted from its last ')'. Only a missing
  // entry (or a process that ended and waits to be reaped) is gone: a full
  // descriptor table, no memory or a short read tell nothing about it.
  liveness process_start_time(int64_t pid, uint64_t *start_time) const override {
    if (pid <= 0) return liveness::gone;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return errno == ENOENT || errno == ESRCH ? liveness::gone : liveness::unknown;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    const bool read_error = std::ferror(f) != 0;
    const int read_errno = errno;
    std::fclose(f);
    // The entry vanished between open and read: the process ended.
    if (read_error) return read_errno == ESRCH ? liveness::gone : liveness::unknown;
    text[n] = '\0';
    const char *close_paren = std::strrchr(text, ')');
    if (close_paren == nullptr || close_paren[1] != ' ') return liveness::unknown;
    const char state = close_paren[2];
    if (state == 'Z' || state == 'X') return liveness::gone;  // ended, not yet reaped
    // After ')' come field 3 (state) to field 22.
    const char *p = close_paren + 1;
    for (int field = 3; field < 22; ++field) {
      p = std::strchr(p + 1, ' ');
      if (p == nullptr) return liveness::unknown;
    }
    unsigned long long value = 0;
    if (std::sscanf(p + 1, "%llu", &value) != 1) return liveness::unknown;
    *start_time = value;
    return liveness::running;
  }
};

}  // namespace

const os_view &system_view() {
  static const linux_view view;
  return view;
}

std::string pipe_folder() {
  ko_temp_buffer_t out;
  ko_temp_buffer_init(&out);
  std::string folder;
  if (ko_sysroot_path(KO_NAMED_PIPE_FOLDER, &out) == KO_OK)
    folder = static_cast<const char *>(ko_temp_buffer_get(&out));
  ko_temp_buffer_uninit(&out);
  return folder;
}

int64_t current_pid() {
  return static_cast<int64_t>(::getpid());
}

bool raise_descriptor_limit(uint64_t *before, uint64_t *after) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  *before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  *after = limit.rlim_cur;
  return true;
}

int32_t current_uid() {
  return static_cast<int32_t>(::geteuid());
}

namespace {

uint64_t read_clock(clockid_t id) {
  struct timespec t {};
  if (clock_gettime(id, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// The thread's own processor time: a match is charged what it ran, not the
// time a loaded machine kept the thread waiting.
class linux_match_clock final : public match_clock {
 public:
  uint64_t wall_ns() const override { return read_clock(CLOCK_MONOTONIC); }
  uint64_t busy_ns() const override { return read_clock(CLOCK_THREAD_CPUTIME_ID); }
};

}  // namespace

const match_clock &system_match_clock() {
  static const linux_match_clock clock;
  return clock;
}

}  // namespace ko::broker
