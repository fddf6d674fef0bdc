// What a log message needs from the platform: identities of the calling
// process and thread, the local time, and the executable's path.
#ifndef KO_UTILS_LOGGER_PLATFORM_H
#define KO_UTILS_LOGGER_PLATFORM_H

#include <cstddef>
#include <cstdio>

#include "ko/ko_logger.h"

namespace ko::logger {

// Fills process id, thread id, window station and terminal session.
void stamp_identity(ko_log_msg_t *msg);

// Fills year to milliseconds with the local time.
void stamp_time(ko_log_msg_t *msg);

// Copies the running executable's full path into out (size bytes, always
// terminated); false when it cannot be found.
bool executable_path(char *out, std::size_t size);

// Writes len bytes of line and a newline straight to the stream's file, in
// one write where the platform allows, going on after short writes. With
// newline_follows, line[len] holds the newline already and the len + 1 bytes
// go out as they are. False when a write fails.
bool write_line_and_newline(FILE *stream, const char *line, std::size_t len, bool newline_follows);

// True when the stream's open file has no name left: it was deleted from
// outside while open.
bool stream_file_removed(FILE *stream);

// The separator the loggers put between a folder and a file name.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// The platform's path separators, for the file-name-only form of %F.
inline bool is_path_separator(char c) {
#if defined(_WIN32)
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_PLATFORM_H
