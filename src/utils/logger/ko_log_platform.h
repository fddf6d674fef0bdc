// What the logger needs from the platform, behind one interface with a body
// per platform (ko_*_unix.cpp, ko_*_win.cpp): identities of the calling
// process and thread, the local time, the executable's path, line writes to
// a log file, the console stream, mail slots and the debugger output.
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

// Watches the name of an open log, so that the test before each line needs
// no lookup of its path: the kernel notes when the log or its folder is
// moved, deleted or given another link, and the note stays until clear().
// Where the platform cannot watch (or the watch could not be set up) the
// watch is not following, and the caller tests the path itself.
class LogNameWatch {
 public:
  LogNameWatch() = default;
  ~LogNameWatch();
  LogNameWatch(const LogNameWatch &) = delete;
  LogNameWatch &operator=(const LogNameWatch &) = delete;

  // Follows the log just opened as stream at path, and its folder; the
  // previous log's watch ends. Called alone.
  void follow(const char *path, FILE *stream);
  // Stops following (the log is closed). Called alone.
  void stop();
  // True when the notes can be trusted: the watch follows the file the
  // stream has open (and was set up in this process, not before a fork).
  bool following() const { return following_ && !forked(); }
  // True when something may have moved, deleted or replaced the log since
  // follow() or the last clear(). Several threads may ask at once.
  bool may_have_moved() const;
  // Forgets the notes; the caller then tests the path. Called alone.
  void clear();

 private:
  // Sets up the event queue and its poller once; false when it cannot.
  bool start_queue();
  // True in the child of a fork made after the watch was set up.
  bool forked() const;

  int queue_ = -1;   // the kernel's notes
  int poller_ = -1;  // tells whether queue_ holds any
  int file_ = -1;
  int folder_ = -1;
  bool following_ = false;
  unsigned generation_ = 0;  // forks counted when the queue was set up
};

// The standard output when it is open, else the standard error when that
// is, else NULL.
FILE *console_stream();

// False where the platform has no mail slots.
bool mail_slot_supported();
// Opens an existing slot for writing (others may read); NULL on failure.
void *mail_slot_open(const char *name);
bool mail_slot_write(void *slot, const void *data, std::size_t length);
void mail_slot_close(void *slot);

// False where the platform has no debugger output.
bool debug_output_supported();
void debug_output_write(const char *text);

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
