// The event loop: one libuv loop, the thread that runs it and the stop signal
// that any thread may send.
#include "ko/ko_event_loop.h"

#include <uv.h>

#include <atomic>
#include <new>

#include "utils/event_loop/ko_thread_id.h"

namespace {

enum LoopState : int { kCreated = 0, kStarted = 1, kStopSent = 2 };

}  // namespace

struct ko_event_loop_s {
  uv_loop_t loop;
  // Unreferenced, so it never keeps the loop alive; data points back here.
  uv_async_t stop_signal;
  std::atomic<unsigned long> thread_id{0};
  std::atomic<int> state{kCreated};
  // Whether stop_signal is initialised and not yet closed; touched on the loop
  // thread, and by release once the loop thread is done with the loop.
  bool signal_open = false;
  ko_event_loop_stop_handler_t stop_handler = nullptr;
  void *stop_handler_data = nullptr;
};

namespace {

void event_loop_stop_cb(uv_async_t *handle) {
  auto *loop = static_cast<ko_event_loop_t *>(handle->data);
  if (loop->stop_handler != nullptr) loop->stop_handler(loop, 0, loop->stop_handler_data);
  loop->signal_open = false;
  uv_close(reinterpret_cast<uv_handle_t *>(handle), nullptr);
}

}  // namespace

extern "C" {

KO_API int ko_event_loop_create(ko_event_loop_t **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *loop = new (std::nothrow) ko_event_loop_s();
  if (loop == nullptr) return KO_ERROR_NO_MEMORY;
  if (uv_loop_init(&loop->loop) != 0) {
    delete loop;
    return KO_ERROR_NO_MEMORY;
  }
  loop->loop.data = loop;
  *out = loop;
  return KO_OK;
}

KO_API int ko_event_loop_start(ko_event_loop_t *loop) {
  if (loop == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (loop->state.load(std::memory_order_acquire) != kCreated) return KO_ERROR_CONDITION_FAILED;
  if (uv_async_init(&loop->loop, &loop->stop_signal, event_loop_stop_cb) != 0) {
    return KO_ERROR_MSGBUS_IO;
  }
  loop->stop_signal.data = loop;
  uv_unref(reinterpret_cast<uv_handle_t *>(&loop->stop_signal));
  loop->signal_open = true;
  loop->thread_id.store(ko::current_thread_id(), std::memory_order_release);
  loop->state.store(kStarted, std::memory_order_release);
  return KO_OK;
}

KO_API int ko_event_loop_run(ko_event_loop_t *loop) {
  if (loop == nullptr) return KO_ERROR_BAD_ARGUMENT;
  uv_run(&loop->loop, UV_RUN_DEFAULT);
  uv_run(&loop->loop, UV_RUN_NOWAIT);
  return KO_OK;
}

KO_API int ko_event_loop_stop(ko_event_loop_t *loop) {
  if (loop == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int expected = kStarted;
  if (!loop->state.compare_exchange_strong(expected, kStopSent, std::memory_order_acq_rel)) {
    return expected == kStopSent ? KO_OK : KO_ERROR_CONDITION_FAILED;
  }
  return uv_async_send(&loop->stop_signal);
}

KO_API int ko_event_loop_register_stop_handler(ko_event_loop_t *loop,
                                               ko_event_loop_stop_handler_t handler, void *data) {
  if (loop != nullptr) {
    loop->stop_handler = handler;
    loop->stop_handler_data = data;
  }
  return KO_OK;
}

KO_API int ko_event_loop_is_loop_thread(ko_event_loop_t *loop) {
  if (loop == nullptr) return 0;
  const unsigned long id = loop->thread_id.load(std::memory_order_acquire);
  return id != 0 && id == ko::current_thread_id() ? 1 : 0;
}

KO_API int ko_event_loop_get_loop_impl(ko_event_loop_t *loop, struct uv_loop_s **uv_loop) {
  if (loop == nullptr || uv_loop == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *uv_loop = &loop->loop;
  return KO_OK;
}

KO_API int ko_event_loop_get_thread_id(ko_event_loop_t *loop, unsigned long *id) {
  if (loop == nullptr || id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *id = loop->thread_id.load(std::memory_order_acquire);
  return KO_OK;
}

KO_API int ko_event_loop_release(ko_event_loop_t *loop) {
  if (loop == nullptr) return KO_OK;
  if (loop->signal_open) {
    // A loop that was never stopped still holds its own stop signal.
    loop->signal_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&loop->stop_signal), nullptr);
    uv_run(&loop->loop, UV_RUN_NOWAIT);
  }
  uv_loop_close(&loop->loop);
  delete loop;
  return KO_OK;
}

}  // extern "C"
