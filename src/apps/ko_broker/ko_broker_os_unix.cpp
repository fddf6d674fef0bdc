// Linux view of processes and sockets for the broker's checks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/ko_broker/ko_broker_registry.h"
#include "ko/ko_named_pipe_server.h"
#include "utils/common/ko_sysroot.h"

namespace ko::broker {

namespace {

class linux_view final : public os_view {
 public:
  bool socket_owner(const std::string &path, int32_t *uid) const override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    *uid = static_cast<int32_t>(st.st_uid);
    return true;
  }

  // Field 22 of /proc/<pid>/stat: the time the process started, in clock
  // ticks since boot. The command name (field 2) may hold blanks and
  // parentheses, so the fields are counted from its last ')'.
  bool process_start_time(int64_t pid, uint64_t *start_time) const override {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char *p = std::strrchr(text, ')');
    if (p == nullptr) return false;
    ++p;
    // After ')' come field 3 (state) to field 22.
    for (int field = 3; field < 22; ++field) {
      p = std::strchr(p + 1, ' ');
      if (p == nullptr) return false;
    }
    const char state = std::strrchr(text, ')')[1] == ' ' ? std::strrchr(text, ')')[2] : '\0';
    if (state == 'Z' || state == 'X' || state == '\0') return false;  // ended, not yet reaped
    unsigned long long value = 0;
    if (std::sscanf(p + 1, "%llu", &value) != 1) return false;
    *start_time = value;
    return true;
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

int32_t current_uid() {
  return static_cast<int32_t>(::geteuid());
}

}  // namespace ko::broker
