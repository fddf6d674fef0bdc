// The loop worker. Submitters write the address of a work record into a pipe
// whose read end the loop thread watches; the loop thread reads whole
// addresses and runs the records in the order they were written.
//
// The worker's lock makes "may I submit?" and "write the address" one step:
// stop sets the stopped flag under the same lock, so once it is set no
// address can follow the ones already counted in pending, and the channel is
// closed only after every counted record ran. A submitter therefore never
// writes into a closed (or reused) descriptor, and a synchronous submitter
// whose address went in is always woken.
#include "ko/ko_loop_worker.h"

#include <uv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "utils/common/ko_alloc.h"
#include "utils/event_loop/ko_loop_worker_channel.h"
#include "utils/event_loop/ko_loop_worker_internal.h"

namespace {

constexpr const char kModule[] = "loop_worker";
constexpr unsigned kMaxWalkedHandles = 200;
constexpr std::size_t kReadAddresses = 64;

enum WorkKind : int { kAsync = 0, kSync = 1 };

}  // namespace

// The record whose address goes through the channel. An asynchronous record
// is allocated by the submitter and freed by the loop thread after it ran; a
// synchronous one lives in the submitter's frame until the call returns.
struct ko_loop_work_t {
  int kind;
  ko_loop_worker_cb_t callback;
  void *data;
  // Synchronous records only.
  uv_cond_t cond;
  uv_mutex_t mutex;
  unsigned char done;
};

struct ko_loop_worker_s {
  ko_event_loop_t *loop = nullptr;
  // Read end of the channel; its own block, freed by its close callback.
  uv_pipe_t *pipe = nullptr;
  // Addresses read and not yet run, the last one possibly in part: one read
  // takes every record queued so far (up to the size of this block), so a
  // burst of submissions costs one wake-up and one read.
  unsigned char partial[kReadAddresses * sizeof(void *)] = {};
  std::size_t filled = 0;
  std::atomic<ko_logger_t *> logger{nullptr};
  uv_idle_t *idle = nullptr;
  std::atomic<long> pending{0};
  uint16_t walk_count = 0;
  // When the last "queue is full" warning went out (ms), and the refusals
  // since then.
  std::atomic<int64_t> full_warned_ms{-1000000};
  std::atomic<long> full_unwarned{0};

  // Guards write_fd, started and stopped.
  std::mutex lock;
  int write_fd = -1;
  bool started = false;
  bool stopped = false;
};

#define LW_LOG(worker, severity, ...)                                                   \
  do {                                                                                  \
    ko_logger_t *lw_logger_ = (worker)->logger.load(std::memory_order_acquire);         \
    if (lw_logger_ != nullptr) {                                                        \
      ko_log(lw_logger_, severity, kModule, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    }                                                                                   \
  } while (0)

namespace {

uv_loop_t *uv_loop_of(ko_loop_worker_t *worker) {
  uv_loop_t *loop = nullptr;
  ko_event_loop_get_loop_impl(worker->loop, &loop);
  return loop;
}

template <typename Handle>
void free_handle_cb(uv_handle_t *handle) {
  delete reinterpret_cast<Handle *>(handle);
}

const char *handle_type_name(uv_handle_type type) {
  static const char *const kNames[] = {
      "<unknown>", "async",   "check",  "fs_event", "fs_poll", "handle", "idle", "pipe",  "poll",
      "prepare",   "process", "stream", "tcp",      "timer",   "tty",    "udp",  "signal"};
  const int index = static_cast<int>(type);
  if (index <= 0 || index >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return kNames[0];
  }
  return kNames[index];
}

void alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf) {
  auto *worker = static_cast<ko_loop_worker_t *>(handle->data);
  // Never more than the missing bytes of the current address.
  buf->base = reinterpret_cast<char *>(worker->partial + worker->filled);
  buf->len = sizeof(worker->partial) - worker->filled;
}

void run_record(ko_loop_work_t *work) {
  if (work->kind == kAsync) {
    work->callback(work->data);
    std::free(work);
    return;
  }
  work->callback(work->data);
  // The submitter may free the record as soon as the mutex is released.
  uv_mutex_lock(&work->mutex);
  work->done = 1;
  uv_cond_signal(&work->cond);
  uv_mutex_unlock(&work->mutex);
}

void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
  auto *worker = static_cast<ko_loop_worker_t *>(stream->data);
  if (nread < 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR,
           "error in read_cb, the other end probably closed the connection");
    return;
  }
  if (nread == 0) {
    LW_LOG(worker, KO_LOG_SEV_DEBUG, "No Data");
    return;
  }
  worker->filled += static_cast<std::size_t>(nread);
  const std::size_t whole = worker->filled / sizeof(void *);
  if (whole == 0) return;
  // The records are taken out first: running one may submit more.
  ko_loop_work_t *works[kReadAddresses];
  std::memcpy(works, worker->partial, whole * sizeof(void *));
  worker->filled -= whole * sizeof(void *);
  std::memmove(worker->partial, worker->partial + whole * sizeof(void *), worker->filled);
  for (std::size_t i = 0; i < whole; ++i) {
    const long old = worker->pending.fetch_sub(1, std::memory_order_acq_rel);
    run_record(works[i]);
    LW_LOG(worker, KO_LOG_SEV_TRACE,
           "loop worker successfully processed a message, still %ld more to go...", old - 1);
  }
}

void walk_cb(uv_handle_t *handle, void *arg) {
  auto *worker = static_cast<ko_loop_worker_t *>(arg);
  if (worker->walk_count > kMaxWalkedHandles) return;
  ++worker->walk_count;
  if (worker->walk_count == kMaxWalkedHandles) {
    LW_LOG(worker, KO_LOG_SEV_DEBUG, "Max UV handles reached");
    ++worker->walk_count;  // listed once; nothing more of this walk
    return;
  }
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "%c %-8s %p .data=%p\n", uv_is_active(handle) ? 'A' : '-',
         handle_type_name(uv_handle_get_type(handle)), static_cast<void *>(handle), handle->data);
}

void pipe_close_cb(uv_handle_t *handle) {
  auto *worker = static_cast<ko_loop_worker_t *>(handle->data);
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "Loop worker pipe close cb");
  delete reinterpret_cast<uv_pipe_t *>(handle);
  worker->pipe = nullptr;
  uv_walk(uv_loop_of(worker), walk_cb, worker);
}

void idle_close_cb(uv_handle_t *handle) {
  auto *worker = static_cast<ko_loop_worker_t *>(handle->data);
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "Loop worker idle close cb");
  delete reinterpret_cast<uv_idle_t *>(handle);
  worker->idle = nullptr;
  uv_close(reinterpret_cast<uv_handle_t *>(worker->pipe), pipe_close_cb);
  std::lock_guard<std::mutex> guard(worker->lock);
  ko::loop_worker::channel_close(worker->write_fd);
  worker->write_fd = -1;
}

void idle_cb(uv_idle_t *idle) {
  auto *worker = static_cast<ko_loop_worker_t *>(idle->data);
  const long pending = worker->pending.load(std::memory_order_acquire);
  if (pending != 0) {
    LW_LOG(worker, KO_LOG_SEV_DEBUG, "# of pending messages are <%d>, so waiting for loop idle",
           static_cast<int>(pending));
    return;
  }
  uv_idle_stop(idle);
  const int rc = uv_read_stop(reinterpret_cast<uv_stream_t *>(worker->pipe));
  if (rc != 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR, "Loop worker stop Failed - uv error <%d> <%s>", rc,
           uv_strerror(rc));
  } else {
    LW_LOG(worker, KO_LOG_SEV_DEBUG, "Loop worker completely stopped");
  }
  uv_close(reinterpret_cast<uv_handle_t *>(idle), idle_close_cb);
}

// Opens the channel: the read end goes into the pipe handle, the write end is
// kept for submitters. Nothing stays open on failure.
int setup_pipe(ko_loop_worker_t *worker, int *write_fd) {
  int fds[2];
  int rc = ko::loop_worker::channel_make(fds, worker->logger.load(std::memory_order_acquire));
  if (rc != 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR, "make pipe failed - uv error <%d> <%s>", rc, uv_strerror(rc));
    return rc;
  }
  auto *pipe = new (std::nothrow) uv_pipe_t;
  if (pipe == nullptr) {
    ko::loop_worker::channel_close(fds[0]);
    ko::loop_worker::channel_close(fds[1]);
    return UV_ENOMEM;
  }
  rc = uv_pipe_init(uv_loop_of(worker), pipe, 0);
  if (rc == 0) {
    pipe->data = worker;
    rc = uv_pipe_open(pipe, fds[0]);
    if (rc != 0) {
      LW_LOG(worker, KO_LOG_SEV_ERROR, "pipe open failed - uv error <%d> <%s>", rc,
             uv_strerror(rc));
      uv_close(reinterpret_cast<uv_handle_t *>(pipe), free_handle_cb<uv_pipe_t>);
      pipe = nullptr;
    }
  } else {
    delete pipe;
    pipe = nullptr;
  }
  if (rc != 0) {
    ko::loop_worker::channel_close(fds[0]);
    ko::loop_worker::channel_close(fds[1]);
    return rc;
  }
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "pipe open is succeeded");
  worker->pipe = pipe;
  *write_fd = fds[1];
  return 0;
}

void log_refused(ko_loop_worker_t *worker) {
  LW_LOG(worker, KO_LOG_SEV_WARNING,
         "cannot submit loop work after(before) loop_worker has been stopped(started)");
}

int submit_async(ko_loop_worker_t *worker, ko_loop_worker_cb_t callback, void *data) {
  long queued = 0;
  bool written = false;
  int write_error = 0;
  {
    std::unique_lock<std::mutex> guard(worker->lock);
    if (worker->stopped || worker->write_fd < 0) {
      guard.unlock();
      log_refused(worker);
      return KO_ERROR_CONDITION_FAILED;
    }
    queued = worker->pending.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (queued <= KO_LOOP_WORKER_MAX_PENDING) {
      auto *work = static_cast<ko_loop_work_t *>(ko::mem_calloc(1, sizeof(ko_loop_work_t)));
      if (work != nullptr) {
        work->kind = kAsync;
        work->callback = callback;
        work->data = data;
        written =
            ko::loop_worker::channel_write(worker->write_fd, &work, sizeof(work), &write_error);
        if (!written) std::free(work);
      }
    }
    if (!written) worker->pending.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (written) {
    LW_LOG(worker, KO_LOG_SEV_TRACE,
           "scheduled an async work request, now has %ld pending work requests", queued);
    return KO_OK;
  }
  if (queued <= KO_LOOP_WORKER_MAX_PENDING && write_error != 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR, "ko_loop_worker_submit_work failed writing to queue, rc=%d",
           write_error);
  }
  // A flood of refusals logs one line a second, with the count left out.
  const int64_t now = static_cast<int64_t>(uv_hrtime() / 1000000u);
  int64_t last = worker->full_warned_ms.load(std::memory_order_relaxed);
  if (now - last >= 1000 &&
      worker->full_warned_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    LW_LOG(worker, KO_LOG_SEV_WARNING,
           "loop worker queue is full or write failed; # of messages in queue: %ld of %d "
           "(%ld more refused since the last warning)",
           queued, KO_LOOP_WORKER_MAX_PENDING,
           worker->full_unwarned.exchange(0, std::memory_order_relaxed));
  } else {
    worker->full_unwarned.fetch_add(1, std::memory_order_relaxed);
  }
  return KO_ERROR_NO_MEMORY;
}

int submit_sync(ko_loop_worker_t *worker, ko_loop_worker_cb_t callback, void *data) {
  ko_loop_work_t work{};
  work.kind = kSync;
  work.callback = callback;
  work.data = data;
  long queued = 0;
  {
    std::unique_lock<std::mutex> guard(worker->lock);
    if (worker->stopped || worker->write_fd < 0) {
      guard.unlock();
      log_refused(worker);
      return KO_ERROR_CONDITION_FAILED;
    }
    if (ko_event_loop_is_loop_thread(worker->loop)) {
      guard.unlock();
      LW_LOG(worker, KO_LOG_SEV_ERROR,
             "synchronous work requests cannot be submitted from i/o thread");
      return KO_ERROR_MSGBUS_IO;
    }
    int rc = uv_mutex_init(&work.mutex);
    if (rc != 0) {
      guard.unlock();
      LW_LOG(worker, KO_LOG_SEV_ERROR, "Mutex Init Failed - uv error <%d> <%s>", rc,
             uv_strerror(rc));
      return KO_ERROR_MSGBUS_IO;
    }
    rc = uv_cond_init(&work.cond);
    if (rc != 0) {
      uv_mutex_destroy(&work.mutex);
      guard.unlock();
      LW_LOG(worker, KO_LOG_SEV_ERROR, "Cond Init Failed - uv error <%d> <%s>", rc,
             uv_strerror(rc));
      return KO_ERROR_MSGBUS_IO;
    }
    queued = worker->pending.fetch_add(1, std::memory_order_acq_rel) + 1;
    ko_loop_work_t *address = &work;
    int write_error = 0;
    if (!ko::loop_worker::channel_write(worker->write_fd, &address, sizeof(address),
                                        &write_error)) {
      worker->pending.fetch_sub(1, std::memory_order_acq_rel);
      guard.unlock();
      LW_LOG(worker, KO_LOG_SEV_ERROR, "unable to schedule a sync work request, error = %ld",
             static_cast<long>(write_error));
      uv_cond_destroy(&work.cond);
      uv_mutex_destroy(&work.mutex);
      return KO_ERROR_NO_MEMORY;
    }
  }
  LW_LOG(worker, KO_LOG_SEV_TRACE,
         "scheduled a sync work request and now waiting, now has %ld pending work requests",
         queued);
  uv_mutex_lock(&work.mutex);
  while (work.done == 0) uv_cond_wait(&work.cond, &work.mutex);
  uv_mutex_unlock(&work.mutex);
  LW_LOG(worker, KO_LOG_SEV_TRACE, "sync work request completed");
  uv_cond_destroy(&work.cond);
  uv_mutex_destroy(&work.mutex);
  return KO_OK;
}

}  // namespace

long ko_loop_worker_pending(ko_loop_worker_t *worker) {
  return worker != nullptr ? worker->pending.load(std::memory_order_acquire) : 0;
}

extern "C" {

KO_API int ko_loop_worker_create(ko_event_loop_t *loop, ko_loop_worker_t **out) {
  if (loop == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *worker = new (std::nothrow) ko_loop_worker_s();
  if (worker == nullptr) return KO_ERROR_NO_MEMORY;
  worker->loop = loop;
  *out = worker;
  return KO_OK;
}

KO_API int ko_loop_worker_set_logger(ko_loop_worker_t *worker, ko_logger_t *logger) {
  if (worker == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  worker->logger.store(logger, std::memory_order_release);
  return KO_OK;
}

KO_API int ko_loop_worker_start(ko_loop_worker_t *worker) {
  if (worker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> guard(worker->lock);
    if (worker->started || worker->stopped) return KO_ERROR_CONDITION_FAILED;
  }
  int write_fd = -1;
  int rc = setup_pipe(worker, &write_fd);
  if (rc != 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR, "Loop worker setup pipe Failed, rc = <%d>", rc);
    return KO_ERROR_MSGBUS_IO;
  }
  rc = uv_read_start(reinterpret_cast<uv_stream_t *>(worker->pipe), alloc_cb, read_cb);
  if (rc != 0) {
    LW_LOG(worker, KO_LOG_SEV_ERROR, "Loop worker start Failed - uv error <%d> <%s>", rc,
           uv_strerror(rc));
    uv_close(reinterpret_cast<uv_handle_t *>(worker->pipe), free_handle_cb<uv_pipe_t>);
    worker->pipe = nullptr;
    ko::loop_worker::channel_close(write_fd);
    return KO_ERROR_MSGBUS_IO;
  }
  {
    std::lock_guard<std::mutex> guard(worker->lock);
    worker->write_fd = write_fd;
    worker->started = true;
  }
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "Loop worker started");
  return KO_OK;
}

KO_API int ko_loop_worker_submit_work(ko_loop_worker_t *worker, ko_loop_worker_cb_t callback,
                                      void *data, int sync) {
  if (worker == nullptr || callback == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    return sync == 0 ? submit_async(worker, callback, data) : submit_sync(worker, callback, data);
  } catch (const std::system_error &) {
    return KO_ERROR_INTERNAL;  // the worker's lock could not be taken
  }
}

KO_API int ko_loop_worker_stop(ko_loop_worker_t *worker) {
  if (worker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *idle = new (std::nothrow) uv_idle_t;
  if (idle == nullptr) return KO_ERROR_NO_MEMORY;
  {
    std::lock_guard<std::mutex> guard(worker->lock);
    const bool drain = worker->started && !worker->stopped;
    worker->stopped = true;
    if (!drain) {
      delete idle;
      return KO_OK;
    }
  }
  uv_idle_init(uv_loop_of(worker), idle);
  idle->data = worker;
  worker->idle = idle;
  uv_idle_start(idle, idle_cb);
  return KO_OK;
}

KO_API int ko_loop_worker_release(ko_loop_worker_t *worker) {
  if (worker == nullptr) return KO_OK;
  LW_LOG(worker, KO_LOG_SEV_DEBUG, "Loop worker destroys");
  delete worker;
  return KO_OK;
}

}  // extern "C"
