// Process, thread and time stamps of log messages on Linux.
#include "utils/logger/ko_log_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "ko/ko_process_path.h"
#include "ko/ko_temp_buffer.h"

namespace ko::logger {

namespace {

// Converting seconds to local time takes the C library's time-zone lock, so
// each thread keeps the broken-down time of the second it saw last and the
// session id read at that moment.
struct TimeCache {
  time_t second = -1;
  struct tm local {};
  uint32_t session = 0;
};

thread_local TimeCache t_time_cache;
thread_local uint32_t t_thread_id = 0;

// Asking the kernel for the process id costs a system call per message; it
// only changes in the child of a fork, which clears the cached ids.
std::atomic<uint32_t> g_process_id{0};
std::once_flag g_fork_handler;
// Counts the forks this process came out of. A child shares its parent's
// notification queues: it must neither read them (the parent would miss
// what it takes) nor change their watches, so a watch made before the fork
// is given up there.
std::atomic<unsigned> g_fork_generation{0};

void forget_ids_in_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;
  t_time_cache.second = -1;
}

void watch_forks() {
  std::call_once(g_fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_ids_in_child); });
}

uint32_t process_id() {
  uint32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    watch_forks();
    pid = static_cast<uint32_t>(::getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

void stamp_identity(ko_log_msg_t *msg) {
  if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(::syscall(SYS_gettid));
  msg->process_id = process_id();
  msg->thread_id = t_thread_id;
  msg->window_station = nullptr;
  TimeCache &cache = t_time_cache;
  if (cache.second == -1) {
    const pid_t sid = ::getsid(0);
    cache.session = sid < 0 ? 0 : static_cast<uint32_t>(sid);
  }
  msg->session_id = cache.session;
}

void stamp_time(ko_log_msg_t *msg) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  TimeCache &cache = t_time_cache;
  if (now.tv_sec != cache.second) {
    if (::localtime_r(&now.tv_sec, &cache.local) == nullptr)
      std::memset(&cache.local, 0, sizeof(cache.local));
    const pid_t sid = ::getsid(0);
    cache.session = sid < 0 ? 0 : static_cast<uint32_t>(sid);
    cache.second = now.tv_sec;
  }
  const struct tm &t = cache.local;
  msg->year = static_cast<uint16_t>(t.tm_year + 1900);
  msg->month = static_cast<uint16_t>(t.tm_mon + 1);
  msg->day = static_cast<uint16_t>(t.tm_mday);
  msg->hour = static_cast<uint16_t>(t.tm_hour);
  msg->minute = static_cast<uint16_t>(t.tm_min);
  msg->second = static_cast<uint16_t>(t.tm_sec);
  msg->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

bool executable_path(char *out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  ko_temp_buffer_t path;
  ko_temp_buffer_init(&path);
  const bool ok = ko_pid_to_path(::getpid(), &path) == KO_OK;
  if (ok) {
    std::strncpy(out, static_cast<const char *>(ko_temp_buffer_get(&path)), size - 1);
    out[size - 1] = '\0';
  }
  ko_temp_buffer_uninit(&path);
  return ok && out[0] != '\0';
}

bool write_line_and_newline(FILE *stream, const char *line, std::size_t len, bool newline_follows) {
  char newline = '\n';
  struct iovec parts[2] = {{const_cast<char *>(line), newline_follows ? len + 1 : len},
                           {&newline, newline_follows ? 0u : 1u}};
  const int fd = ::fileno(stream);
  std::size_t left = len + 1;
  int first = 0;
  const int count = newline_follows ? 1 : 2;
  while (left > 0) {
    const ssize_t n = count - first == 1 ? ::write(fd, parts[first].iov_base, parts[first].iov_len)
                                         : ::writev(fd, parts + first, count - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
    // A short write (a full disk, a signal): go on after what was taken.
    for (std::size_t done = static_cast<std::size_t>(n); done > 0 && first < count;) {
      const std::size_t take = std::min(done, parts[first].iov_len);
      parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + take;
      parts[first].iov_len -= take;
      done -= take;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return true;
}

bool stream_file_removed(FILE *stream) {
#if defined(STATX_NLINK)
  // Only the link count: asking for the times would make the next write
  // stamp the file afresh (see ko_fstat).
  struct statx st {};
  return ::statx(::fileno(stream), "", AT_EMPTY_PATH, STATX_NLINK, &st) == 0 && st.stx_nlink == 0;
#else
  struct stat st {};
  return ::fstat(::fileno(stream), &st) == 0 && st.st_nlink == 0;
#endif
}

namespace {

// What moves a file away from its name or takes the name from it. The link
// count (IN_ATTRIB) changes with a deletion or a new hard link; writes do not
// touch it.
constexpr uint32_t kFileEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
constexpr uint32_t kFolderEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

// Reads every queued event; false when one says a watch ended (the kernel
// dropped it) or the queue overflowed, so that the notes can no longer be
// trusted.
bool drain(int queue, int file, int folder) {
  alignas(struct inotify_event) char events[4096];
  bool intact = true;
  for (;;) {
    const ssize_t n = ::read(queue, events, sizeof(events));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return intact;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, events + at, sizeof(event));
      if ((event.mask & IN_Q_OVERFLOW) != 0 ||
          ((event.mask & IN_IGNORED) != 0 && (event.wd == file || event.wd == folder)))
        intact = false;
      at += static_cast<ssize_t>(sizeof(event) + event.len);
    }
  }
}

std::string folder_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

LogNameWatch::~LogNameWatch() {
  if (poller_ >= 0) ::close(poller_);
  if (queue_ >= 0) ::close(queue_);
}

bool LogNameWatch::forked() const {
  return generation_ != g_fork_generation.load(std::memory_order_relaxed);
}

void LogNameWatch::stop() {
  following_ = false;
  if (forked()) {
    // The queue came from the parent: this process's copies are closed, the
    // parent's watches left alone.
    if (poller_ >= 0) ::close(poller_);
    if (queue_ >= 0) ::close(queue_);
    poller_ = queue_ = file_ = folder_ = -1;
    generation_ = g_fork_generation.load(std::memory_order_relaxed);
    return;
  }
  if (queue_ < 0) return;
  if (file_ >= 0) (void)::inotify_rm_watch(queue_, file_);
  if (folder_ >= 0) (void)::inotify_rm_watch(queue_, folder_);
  file_ = folder_ = -1;
  // The ends of the old watches are queued too: none of it concerns the
  // next log.
  (void)drain(queue_, -1, -1);
}

void LogNameWatch::follow(const char *path, FILE *stream) {
  watch_forks();
  stop();
  if (!start_queue() || stream == nullptr) return;
  try {
    folder_ = ::inotify_add_watch(queue_, folder_of(path).c_str(), kFolderEvents);
  } catch (const std::bad_alloc &) {
    return;
  }
  file_ = ::inotify_add_watch(queue_, path, kFileEvents);
  if (folder_ < 0 || file_ < 0) return;
  // The name may have been given to another file between the opening and
  // the watch: then the watch follows that file, not the open one. A name
  // that is a symbolic link is not followed either: removing or replacing
  // the link changes neither the file nor the folder's own entry, so only
  // the path test sees it.
  struct stat open_file {};
  struct stat named {};
  following_ = ::fstat(::fileno(stream), &open_file) == 0 && ::lstat(path, &named) == 0 &&
               open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool LogNameWatch::start_queue() {
  if (poller_ >= 0) return true;
  if (queue_ < 0) queue_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue_ < 0) return false;
  // Asking an epoll set whether the queue has anything is the cheapest look:
  // the set learns of each event as the kernel queues it, and keeps the
  // queue ready until it is read.
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return false;
  struct epoll_event readable {};
  readable.events = EPOLLIN;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, queue_, &readable) != 0) {
    ::close(poller);
    return false;
  }
  poller_ = poller;
  return true;
}

bool LogNameWatch::may_have_moved() const {
  struct epoll_event ready {};
  return ::epoll_wait(poller_, &ready, 1, 0) != 0;
}

void LogNameWatch::clear() {
  if (queue_ >= 0 && !forked() && !drain(queue_, file_, folder_)) following_ = false;
}

}  // namespace ko::logger
