// File logger: one line per message in <dir>/<name><ext>, size-based
// rotation into numbered backups, an in-memory stack of recent messages and
// a visitor that sees every message.
#include "ko/ko_file_logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ko/ko_log_format.h"
#include "ko_utils_file.h"
#include "utils/logger/ko_log_format_internal.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kStackLimit = 30;
constexpr const char *kAppendMode = "aNt+";
constexpr const char *kCreateMode = "wNt";
// A line that lands in a log deleted from outside is written again into the
// new log; a log deleted again and again gives up after this many attempts.
constexpr int kMaxRewrites = 8;
// Lines up to this size are rendered on the stack.
constexpr std::size_t kLocalLine = 512;

struct StackEntry {
  char text[256];
  char module[16];
  uint32_t thread_id;
  uint16_t year, month, day, hour, minute, second, milliseconds;
};

// Locking: appending a line to an open log below its size limit takes the
// sink lock shared (the log is opened for appending, so each line lands
// whole with one write); reopening, rotating, policy changes and stack dumps
// take it exclusively. The stack has a lock of its own, taken after the
// sink lock when both are needed.
struct FileLogger : SinkLogger {
  FILE *stream = nullptr;
  // Notes moves and deletions of the open log's name, so that the common
  // line needs no lookup of the path.
  LogNameWatch watch;
  std::string name, directory, extension, path;
  std::atomic<uint64_t> size{0};  // bytes written as counted here, one per newline
  ko_file_logger_policy_t policy{};
  // Rendering threads keep their own reference to the format, so that a
  // policy change never frees a format that is in use.
  std::shared_ptr<const std::string> format;
  std::string backup_name;
  std::mutex stack_lock;
  std::deque<StackEntry> stack;  // newest first
};

FileLogger *file_logger(SinkLogger *sink) {
  return static_cast<FileLogger *>(sink);
}

// A temp buffer set up when first asked for (most lines never need it, and
// its inline area is not worth clearing for them) and released when the
// scope ends.
class TempBuffer {
 public:
  TempBuffer() = default;
  ~TempBuffer() {
    if (ready_) ko_temp_buffer_uninit(&buf_);
  }
  TempBuffer(const TempBuffer &) = delete;
  TempBuffer &operator=(const TempBuffer &) = delete;
  ko_temp_buffer_t *get() {
    if (!ready_) ko_temp_buffer_init(&buf_);
    ready_ = true;
    return &buf_;
  }

 private:
  ko_temp_buffer_t buf_;
  bool ready_ = false;
};

// Lines bypass the stream's buffer: each goes to the file with one write,
// so it is on disk when the log call returns.
FILE *open_log(const std::string &path, const char *mode) {
  FILE *stream = ko_fopen(path.c_str(), mode);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

uint64_t size_on_disk(const std::string &path) {
  ko_stat_t st{};
  return ko_fstat(path.c_str(), &st) == KO_OK ? st.size : 0;
}

bool exists(const std::string &path) {
  ko_stat_t st{};
  return ko_fstat(path.c_str(), &st) == KO_OK;
}

void close_log(FileLogger *self) {
  self->watch.stop();
  if (self->stream != nullptr) std::fclose(self->stream);
  self->stream = nullptr;
}

// Opens the log at its path in mode, in place of the open one, and follows
// its name.
void open_stream(FileLogger *self, const char *mode) {
  close_log(self);
  self->stream = open_log(self->path, mode);
  if (self->stream != nullptr) self->watch.follow(self->path.c_str(), self->stream);
}

void reopen_for_append(FileLogger *self) {
  open_stream(self, kAppendMode);
  self->size = self->stream != nullptr ? size_on_disk(self->path) : 0;
}

// The line and its newline in one write; the sink lock is held, shared or
// exclusive. newline_follows: line[len] is the newline already, so the whole
// line goes out as one buffer.
int write_line(FileLogger *self, const char *line, std::size_t len, bool newline_follows) {
  if (!write_line_and_newline(self->stream, line, len, newline_follows)) {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  self->size.fetch_add(len + 1, std::memory_order_relaxed);
  return KO_OK;
}

// True when the open log has no name left: it was deleted from outside, and
// whatever was written into it since is gone with it. The stream is open and
// the sink lock held.
bool stream_removed(const FileLogger *self) {
  return stream_file_removed(self->stream);
}

// Backup n: <dir>/<name>_<backup name>_<n><ext>.
int backup_path(const FileLogger *self, unsigned n, std::string *out) {
  const std::string &word = self->backup_name.empty() ? std::string("backup") : self->backup_name;
  if (self->directory.size() + self->name.size() + word.size() + self->extension.size() + 37 >
      kMaxPath)
    return KO_ERROR_BAD_ARGUMENT;
  *out = self->directory + kPathSeparator + self->name + "_" + word + "_" + std::to_string(n) +
         self->extension;
  return KO_OK;
}

// Starts a new, empty log after the old one has been moved away (or, without
// backups, emptied).
int start_new_log(FileLogger *self) {
  open_stream(self, kCreateMode);
  self->size = 0;
  return self->stream != nullptr ? KO_OK : KO_ERROR_INTERNAL;
}

// Moves the log into backup 1 and the backups one place up. With every
// backup present the oldest is deleted first; with one missing only the
// backups below the gap move, so nothing else is lost. Whenever a move fails,
// the live log stays as it is and open for appending, and the move's code is
// answered: no line already written is lost.
int rotate(FileLogger *self) {
  const unsigned count = self->policy.max_backups;
  if (count == 0) return start_new_log(self);
  std::vector<std::string> backups(count + 1);
  for (unsigned n = 1; n <= count; ++n) {
    const int rc = backup_path(self, n, &backups[n]);
    if (rc != KO_OK) return rc;
  }
  unsigned top = 0;
  for (unsigned n = 1; n <= count && top == 0; ++n)
    if (!exists(backups[n])) top = n;
  if (top == 0) {
    // A failed delete is replaced by the rename onto it below.
    (void)ko_unlink(backups[count].c_str());
    top = count;
  }
  for (unsigned n = top; n >= 2; --n) {
    const int rc = ko_rename(backups[n - 1].c_str(), backups[n].c_str());
    if (rc != KO_OK) return rc;
  }
  close_log(self);
  const int rc = ko_rename(self->path.c_str(), backups[1].c_str());
  if (rc != KO_OK) {
    reopen_for_append(self);
    return rc;
  }
  return start_new_log(self);
}

uint64_t size_limit(uint64_t megabytes) {
  return megabytes > (UINT64_MAX >> 20) ? UINT64_MAX : megabytes << 20;
}

bool needs_rotation(const FileLogger *self) {
  return self->policy.rollover &&
         self->size.load(std::memory_order_relaxed) >= size_limit(self->policy.max_size);
}

// Lock held exclusively. A log removed or moved away from outside is followed
// by a new file of that name. A line that went into a log deleted meanwhile
// is written again into the new one. A failed rotation still appends the line
// to the live log and answers the rotation's code.
int write_checked(FileLogger *self, const char *line, std::size_t len, bool newline_follows) {
  // What the watch noted is looked at now; anything later is noted again.
  self->watch.clear();
  const bool present = exists(self->path);  // another writer may have made it
  if (self->stream == nullptr || !present || stream_removed(self)) reopen_for_append(self);
  if (self->stream == nullptr) return KO_ERROR_INTERNAL;
  int rotation = KO_OK;
  if (needs_rotation(self)) {
    rotation = rotate(self);
    if (self->stream == nullptr) return rotation != KO_OK ? rotation : KO_ERROR_INTERNAL;
  }
  int rc = write_line(self, line, len, newline_follows);
  for (int attempt = 0; rc == KO_OK && attempt < kMaxRewrites && stream_removed(self); ++attempt) {
    reopen_for_append(self);
    rc = self->stream != nullptr ? write_line(self, line, len, newline_follows) : KO_ERROR_INTERNAL;
  }
  return rotation != KO_OK ? rotation : rc;
}

// Sink write, lock held exclusively.
int file_write(SinkLogger *sink, const char *line) {
  if (line == nullptr) return KO_ERROR_BAD_ARGUMENT;
  FileLogger *self = file_logger(sink);
  return write_checked(self, line, std::strlen(line), false);
}

int file_set_policy(SinkLogger *sink, void *arg) {
  FileLogger *self = file_logger(sink);
  // The record may be the logger's own (from get_policy): read all of it
  // before changing anything.
  const auto *policy = static_cast<const ko_file_logger_policy_t *>(arg);
  const ko_bool_t enabled = policy->enabled;
  const uint64_t max_size = policy->max_size;
  const ko_bool_t rollover = policy->rollover;
  const uint16_t max_backups = policy->max_backups;
  try {
    std::shared_ptr<const std::string> format;
    if (policy->format != nullptr) format = std::make_shared<const std::string>(policy->format);
    std::optional<std::string> backup_name;
    if (rollover && policy->backup_name != nullptr) backup_name.emplace(policy->backup_name);

    store_field(self->policy.enabled, enabled);
    self->policy.max_size = max_size;
    self->policy.rollover = rollover;
    if (format) {
      self->format = std::move(format);
      self->policy.format = const_cast<char *>(self->format->c_str());
    }
    if (rollover) {
      self->policy.max_backups = max_backups;
      if (backup_name) {
        self->backup_name = std::move(*backup_name);
        self->policy.backup_name = self->backup_name.data();
      }
    }
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int file_get_policy(SinkLogger *sink, void **policy) {
  *policy = &file_logger(sink)->policy;
  return KO_OK;
}

void file_destroy(SinkLogger *sink) {
  FileLogger *self = file_logger(sink);
  close_log(self);
  std::lock_guard<std::mutex> stack_guard(self->stack_lock);
  self->stack.clear();
}

const SinkMethods kFileSinkMethods = {file_write, file_set_policy, file_get_policy, file_destroy};

void copy_cut(char *dst, std::size_t size, const char *src) {
  if (src == nullptr) src = "";
  std::size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

StackEntry make_entry(const ko_log_msg_t *msg) {
  StackEntry e{};
  if (msg->wide) {
    // Wide text goes in as UTF-8, cut like narrow text.
    std::vector<char> text(sizeof(e.text) * 4 + 1);
    format_line(text.data(), text.size(), "%m", msg);
    copy_cut(e.text, sizeof(e.text), text.data());
  } else {
    copy_cut(e.text, sizeof(e.text), static_cast<const char *>(msg->text));
  }
  copy_cut(e.module, sizeof(e.module), msg->module);
  e.thread_id = msg->thread_id;
  e.year = msg->year;
  e.month = msg->month;
  e.day = msg->day;
  e.hour = msg->hour;
  e.minute = msg->minute;
  e.second = msg->second;
  e.milliseconds = msg->milliseconds;
  return e;
}

// Renders msg under the logger's format (the sink lock is held, so a policy
// change cannot free it) into local, or into the temp buffer *heap when it
// does not fit there (the caller's, released when it ends). The line, or NULL
// when it cannot be rendered; *newline_follows tells whether line[*len] could
// take the newline.
const char *render(FileLogger *self, const ko_log_msg_t *msg, char (&local)[kLocalLine],
                   TempBuffer *heap, std::size_t *len, bool *newline_follows) {
  const char *format = self->format ? self->format->c_str() : KO_LOG_DEFAULT_FORMAT;
  const FormatResult r = format_line(local, sizeof(local) - 1, format, msg);
  if (r.fits) {
    local[r.length] = '\n';
    *len = r.length;
    *newline_follows = true;
    return local;
  }
  const char *line = render_line(heap->get(), format, msg);
  if (line != nullptr) *len = std::strlen(line);
  *newline_follows = false;
  return line;
}

// Renders and writes one line. The common case holds the lock shared once,
// for the rendering, the existence test and the write; reopening, rotating,
// looking at a log the watch noted something about and writing a line again
// that went into a deleted log take it alone.
void append(FileLogger *self, const ko_log_msg_t *msg) {
  char local[kLocalLine];
  TempBuffer heap;
  const char *line = nullptr;
  std::size_t len = 0;
  bool newline_follows = false;
  {
    std::shared_lock<std::shared_mutex> appending(self->lock);
    line = render(self, msg, local, &heap, &len, &newline_follows);
    if (line == nullptr) return;
    // The watch tells whether the log is still at its path; without one the
    // path is tested.
    const bool present =
        self->watch.following() ? !self->watch.may_have_moved() : exists(self->path);
    if (present && self->stream != nullptr && !needs_rotation(self)) {
      // A failed write is not repeated; only a deleted log asks for the line again.
      if (write_line(self, line, len, newline_follows) != KO_OK || !stream_removed(self)) return;
    }
  }
  std::lock_guard<std::shared_mutex> alone(self->lock);
  (void)write_checked(self, line, len, newline_follows);
}

int file_on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  if (logger == nullptr || msg == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *self = static_cast<FileLogger *>(logger);
  ko_log_filter_t *stack_filter = load_field(logger->log_stack_filter);
  // Filled only when the message enters the stack: the entry is large, and
  // most messages do not.
  StackEntry entry;
  const bool stacked = stack_filter != nullptr && filter_passes(stack_filter, msg);
  if (stacked) entry = make_entry(msg);

  // The switch is read without the lock: a filtered message then costs no
  // lock unless it enters the log stack.
  const bool enabled = load_field(self->policy.enabled) != 0;
  if (enabled) {
    const bool passes = filter_passes(load_field(logger->filter), msg);
    if (stacked) {
      std::lock_guard<std::mutex> guard(self->stack_lock);
      try {
        self->stack.push_front(entry);
        if (self->stack.size() > kStackLimit) self->stack.pop_back();
      } catch (const std::bad_alloc &) {
        // The entry is skipped; the line itself is still written.
      }
    }
    if (!passes) return KO_ERROR_LOG_FILTERED;
    append(self, msg);
  }
  call_visitor(logger, msg);
  return KO_OK;
}

int file_dump_log_stack(ko_logger_t *logger, ko_log_stack_request_t *request) {
  if (logger == nullptr || request == nullptr || request->module == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  auto *self = static_cast<FileLogger *>(logger);
  // One hold of the lock for the walk and its lines: the stack cannot change
  // under it, and the lines go straight to the sink's write.
  std::lock_guard<std::shared_mutex> guard(self->lock);
  std::lock_guard<std::mutex> stack_guard(self->stack_lock);
  bool printed = false;
  for (auto it = self->stack.begin(); it != self->stack.end();) {
    if (std::strcmp(it->module, request->module) != 0) {
      ++it;
      continue;
    }
    if ((request->options & KO_LOG_STACK_PRINT) != 0 && request->remaining > 0) {
      if (!printed) (void)file_write(self, "\t\t\t[Stack Trace START]");
      printed = true;
      char line[1024];
      std::snprintf(line, sizeof(line), "\t\t\t[%04u-%02u-%02u %02u:%02u:%02u.%03u %s %s]",
                    unsigned{it->year}, unsigned{it->month}, unsigned{it->day}, unsigned{it->hour},
                    unsigned{it->minute}, unsigned{it->second}, unsigned{it->milliseconds},
                    it->module, it->text);
      (void)file_write(self, line);
      --request->remaining;
    }
    if ((request->options & KO_LOG_STACK_REMOVE) != 0)
      it = self->stack.erase(it);
    else
      ++it;
  }
  if (printed) (void)file_write(self, "\t\t\t[Stack Trace END]");
  return KO_OK;
}

}  // namespace

bool file_logger_rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial) {
  auto *self = static_cast<FileLogger *>(logger);
  if (load_field(self->policy.enabled) == 0) return false;  // the visitor sees it
  ko_log_filter_t *stack_filter = load_field(logger->log_stack_filter);
  if (stack_filter != nullptr && !generic_filter_rejects(stack_filter, partial)) return false;
  return generic_filter_rejects(load_field(logger->filter), partial);
}

const ko_logger_methods_t kFileLoggerMethods = {file_on_log, destroy_sink_logger<FileLogger>,
                                                file_dump_log_stack, no_own_time};

}  // namespace ko::logger

using ko::logger::FileLogger;

extern "C" {

KO_API int ko_file_logger_create(const char *directory, const char *name, const char *extension,
                                 ko_logger_t **logger) {
  if (name == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (directory == nullptr) directory = ".";
  if (extension == nullptr) extension = ".log";
  if (std::strlen(directory) + std::strlen(name) + std::strlen(extension) + 4 >
      ko::logger::kMaxPath)
    return KO_ERROR_BAD_ARGUMENT;
  try {
    auto self = std::make_unique<FileLogger>();
    ko::logger::init_logger(self.get(), &ko::logger::kFileLoggerMethods);
    self->sink_methods = &ko::logger::kFileSinkMethods;
    self->directory = directory;
    self->name = name;
    self->extension = extension;
    self->path = self->directory + ko::logger::kPathSeparator + self->name + self->extension;
    self->policy.enabled = 1;
    self->policy.max_size = 1;
    ko::logger::open_stream(self.get(), ko::logger::kAppendMode);
    if (self->stream == nullptr) return KO_ERROR_INTERNAL;
    self->size.store(ko::logger::size_on_disk(self->path));
    *logger = self.release();
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_file_logger_set_policy(ko_logger_t *logger, ko_file_logger_policy_t *policy) {
  return ko::logger::sink_set_policy(logger, &ko::logger::kFileLoggerMethods, policy);
}

KO_API int ko_file_logger_get_policy(ko_logger_t *logger, ko_file_logger_policy_t **policy) {
  if (policy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  void *record = nullptr;
  const int rc = ko::logger::sink_get_policy(logger, &ko::logger::kFileLoggerMethods, &record);
  if (rc == KO_OK) *policy = static_cast<ko_file_logger_policy_t *>(record);
  return rc;
}

KO_API int ko_file_logger_release(ko_logger_t *logger) {
  return ko_logger_dec_ref(logger);
}

}  // extern "C"
