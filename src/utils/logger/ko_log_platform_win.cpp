// Process, thread and time stamps of log messages on Windows.
#include "utils/logger/ko_log_platform.h"

#include <io.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"

namespace ko::logger {

namespace {

// The ids do not change while the thread runs; asking once per thread keeps
// the log call free of system calls beside the clock.
thread_local DWORD t_thread_id = 0;
thread_local bool t_session_known = false;
thread_local DWORD t_session = 0;

}  // namespace

void stamp_identity(ko_log_msg_t *msg) {
  if (t_thread_id == 0) t_thread_id = GetCurrentThreadId();
  msg->process_id = GetCurrentProcessId();
  msg->thread_id = t_thread_id;
  msg->window_station = GetProcessWindowStation();
  if (!t_session_known) {
    DWORD session = 0;
    t_session = ProcessIdToSessionId(GetCurrentProcessId(), &session) ? session : 0;
    t_session_known = true;
  }
  msg->session_id = t_session;
}

void stamp_time(ko_log_msg_t *msg) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  msg->year = now.wYear;
  msg->month = now.wMonth;
  msg->day = now.wDay;
  msg->hour = now.wHour;
  msg->minute = now.wMinute;
  msg->second = now.wSecond;
  msg->milliseconds = now.wMilliseconds;
}

bool executable_path(char *out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  wchar_t name[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;  // a cut name is no name
  ko_temp_buffer_t utf8 = KO_TEMP_BUFFER_INITIALIZER;
  const bool ok = ko_convert_wide_char_to_utf8(name, &utf8) == KO_OK;
  if (ok) {
    std::strncpy(out, static_cast<const char *>(ko_temp_buffer_get(&utf8)), size - 1);
    out[size - 1] = '\0';
  }
  ko_temp_buffer_uninit(&utf8);
  return ok && out[0] != '\0';
}

bool write_line_and_newline(FILE *stream, const char *line, std::size_t len, bool newline_follows) {
  // The C runtime's own write keeps the stream's append and text modes; one
  // call per line keeps lines of concurrent writers apart.
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  char small[1024];
  std::string large;
  const char *data = line;
  if (newline_follows) {
    // line[len] is the newline already: nothing to copy.
  } else if (len + 1 <= sizeof(small)) {
    std::memcpy(small, line, len);
    small[len] = '\n';
    data = small;
  } else {
    try {
      large.reserve(len + 1);
      large.assign(line, len);
      large.push_back('\n');
    } catch (const std::bad_alloc &) {
      return false;
    }
    data = large.data();
  }
  std::size_t left = len + 1;
  while (left > 0) {
    const unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
    const int n = _write(fd, data, chunk);
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The C runtime opens the log without FILE_SHARE_DELETE, so nobody can
// delete or rename it while this stream holds it open.
bool stream_file_removed(FILE *) {
  return false;
}

// Nothing is watched here: the logger tests the path before each line.
LogNameWatch::~LogNameWatch() = default;

void LogNameWatch::follow(const char *, FILE *) {}

void LogNameWatch::stop() {}

bool LogNameWatch::start_queue() {
  return false;
}

bool LogNameWatch::forked() const {
  return false;
}

bool LogNameWatch::may_have_moved() const {
  return true;
}

void LogNameWatch::clear() {}

}  // namespace ko::logger
