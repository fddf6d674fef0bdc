// Client endpoints: a caller's handle on one named service, and the three
// sends that turn a message into a request on the i/o thread.
#include <uv.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_request_internal.h"

struct ko_msgbus_endpoint_s {
  std::string service_name;
  int32_t timeout_ms = KO_MSGBUS_DEFAULT_TIMEOUT;
  bool timeout_set = false;
  int32_t priority = 0;
  // Every synchronous send sets it, also from several threads at once.
  std::atomic<uint32_t> thread_option{KO_MSGBUS_CALLBACK_THREAD_POOL};
  // Read on the i/o thread when a queued request starts.
  std::atomic<uint16_t> lookup_reach{0};
  std::atomic<uint16_t> requested_reach{0};
  ko_msgbus_t *bus = nullptr;
  ko_logger_t *logger = nullptr;  // one reference: the endpoint may outlive the bus
  std::atomic<int32_t> ref_count{1};
};

namespace {

constexpr const char *kCsClientService = "ko.service.cs_client";

// One step of a spin-wait: tells the processor that this is a wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

ko_logger_t *logger_of(const ko_msgbus_endpoint_t *endpoint) {
  return endpoint->logger;
}

void inner_submit_request(void *data) {
  auto *request = static_cast<ko_msgbus_request_t *>(data);
  ko_msgbus_endpoint_t *endpoint = request->endpoint;
  ko_logger_t *logger = logger_of(endpoint);
  const char *service = endpoint->requested_reach.load() == KO_MSGBUS_REACH_CS_CLIENT
                            ? kCsClientService
                            : endpoint->service_name.c_str();
  int rc = ko_msgbus_request_start(request, service, endpoint->lookup_reach.load());
  request->status = rc;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR,
                  "Failed to start request <%s>, so sending the error code to the callback in main "
                  "thread",
                  service);
    if (request->callback != nullptr &&
        (request->cancel_flags.load() & KO_MSGBUS_REQUEST_CANCEL_CALLBACK) == 0)
      request->callback(rc, nullptr, request->callback_data, request);
  } else {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Endpoint <%s> request successfully initiated",
                  endpoint->service_name.c_str());
  }
  ko_msgbus_request_release(request);  // the work item's reference
}

int sync_request_callback(int status, ko_message_t *reply, void *data, ko_msgbus_request_t *);

// Makes a request for the message and queues its start on the i/o thread.
// On success *out holds the caller's reference.
int submit_request(ko_msgbus_endpoint_t *endpoint, ko_message_t *message, bool oneway,
                   ko_msgbus_request_callback_t callback, void *data, ko_msgbus_request_t **out) {
  ko_logger_t *logger = logger_of(endpoint);
  ko_msgbus_request_t *request = nullptr;
  int rc = ko_msgbus_request_create(endpoint->bus, &request);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Failed to Create request");
    return rc;
  }
  ko_msgbus_endpoint_add_ref_internal(endpoint);
  request->endpoint = endpoint;
  request->logger = endpoint->logger;
  request->callback = callback;
  request->callback_data = data;
  request->timeout_ms = endpoint->timeout_ms;
  request->thread_option = endpoint->thread_option.load(std::memory_order_relaxed);
  request->oneway = oneway;
  // The synchronous callback only wakes the waiting sender, from any thread.
  request->direct_reply = callback == sync_request_callback;
  ko_message_add_ref(message);
  request->message = message;

  ko_msgbus_request_add_ref(request);  // for the work item
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Endpoint <%s> submitting request to loop worker",
                endpoint->service_name.c_str());
  rc = ko_loop_worker_submit_work(ko_msgbus_get_loop_worker(endpoint->bus), inner_submit_request,
                                  request, 0);
  if (rc != KO_OK) {
    ko_msgbus_request_release(request);
    ko_msgbus_request_release(request);
    return rc;
  }
  *out = request;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                "Endpoint <%s> succeessfully submitted request to loop worker",
                endpoint->service_name.c_str());
  return KO_OK;
}

// Checks shared by the three sends once their arguments are known good.
int prepare(ko_msgbus_endpoint_t *endpoint, ko_message_t *message) {
  const uint16_t reach = endpoint->requested_reach.load();
  if (reach == KO_MSGBUS_REACH_WQT) return KO_ERROR_NOT_SUPPORTED;
  if (reach == KO_MSGBUS_REACH_CS_CLIENT)
    return ko_message_set_cs_set_url(message, endpoint->service_name.c_str());
  return KO_OK;
}

// One synchronous send: the sending thread waits on it, the completion
// callback fills it; whichever of the two lets go last frees it.
struct sync_request_data {
  ko_msgbus_request_t *request = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  // Mirrors done for the sender's brief spin before it sleeps; written under
  // the mutex, read without it.
  std::atomic<bool> done_hint{false};
  int status = 0;
  ko_message_t *reply = nullptr;
  std::atomic<int> ref_count{1};
  ko_logger_t *logger = nullptr;
};

void sync_request_data_release(sync_request_data *record) {
  // Once the count drops, the other side may free the record at any time.
  ko_logger_t *logger = record->logger;
  int before = record->ref_count.fetch_sub(1, std::memory_order_acq_rel);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "sync request data <%p> ref count <%d>",
                static_cast<void *>(record), before - 1);
  if (before != 1) return;
  if (record->reply != nullptr) ko_message_release(record->reply);
  if (record->request != nullptr) ko_msgbus_request_release(record->request);
  KO_MSGBUS_LOG(record->logger, KO_LOG_SEV_DEBUG, "sync request data <%p> deleted",
                static_cast<void *>(record));
  delete record;
}

// A reply often comes back within a few microseconds. Going to sleep on the
// condition variable then costs a futex wait, a wake-up by the completing
// thread and the scheduler's latency to run this thread again, often more
// than the round trip itself. So the sender first watches the completion
// flag for a short, bounded while with the mutex released (the completing
// thread needs it), then sleeps as before. The bound is about one round
// trip to a server of this process, or of another one with a small payload;
// a longer wait costs at most that much processor time more. On a single
// processor the completing thread could not run meanwhile: no spin there.
// The spin yields now and then: the thread that the send woke (the i/o
// thread) is often queued on this very processor and must not wait for it.
constexpr auto kSyncSpin = std::chrono::microseconds(50);

void spin_for_completion(sync_request_data *record, std::unique_lock<std::mutex> &lock) {
  static const bool may_run_beside = std::thread::hardware_concurrency() > 1;
  if (!may_run_beside) return;
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + kSyncSpin;
  for (unsigned round = 0; !record->done_hint.load(std::memory_order_acquire); ++round) {
    cpu_relax();
    if ((round & 63u) == 63u) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
    }
  }
  lock.lock();
}

int sync_request_callback(int status, ko_message_t *reply, void *data, ko_msgbus_request_t *) {
  auto *record = static_cast<sync_request_data *>(data);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->done = true;
    record->status = status;
    record->reply = reply;
    record->done_hint.store(true, std::memory_order_release);
    record->cond.notify_one();
  }
  sync_request_data_release(record);
  return 0;
}

int oneway_request_callback(int, ko_message_t *reply, void *data, ko_msgbus_request_t *) {
  KO_MSGBUS_LOG(logger_of(static_cast<ko_msgbus_endpoint_t *>(data)), KO_LOG_SEV_DEBUG,
                "One Way request callback is Invoked");
  if (reply != nullptr) ko_message_release(reply);
  return 0;
}

int endpoint_setopt(ko_msgbus_endpoint_t *endpoint, int option, va_list args) {
  int rc = KO_OK;
  switch (option) {
    case KO_MSGBUS_OPTION_TIMEOUT: {
      int value = va_arg(args, int);
      if (value > 0) {
        endpoint->timeout_ms = value;
        endpoint->timeout_set = true;
      } else {
        rc = KO_ERROR_BAD_ARGUMENT;
      }
      break;
    }
    case KO_MSGBUS_OPTION_REACH: {
      const auto reach = static_cast<uint16_t>(va_arg(args, int));
      endpoint->lookup_reach = reach;
      endpoint->requested_reach = reach;
      if (!endpoint->timeout_set) {
        if (reach == KO_MSGBUS_REACH_OUTPROC) endpoint->timeout_ms = KO_MSGBUS_OUTPROC_TIMEOUT;
        if (reach == KO_MSGBUS_REACH_WQT || reach == KO_MSGBUS_REACH_CS_CLIENT)
          endpoint->timeout_ms = KO_MSGBUS_REMOTE_TIMEOUT;
      }
      if (reach == KO_MSGBUS_REACH_WQT || reach == KO_MSGBUS_REACH_CS_CLIENT)
        endpoint->lookup_reach = KO_MSGBUS_REACH_OUTPROC;
      break;
    }
    case KO_MSGBUS_OPTION_PRIORITY:
      endpoint->priority = va_arg(args, int);
      break;
    case KO_MSGBUS_OPTION_THREAD: {
      // A value outside both classes would leave every callback uncalled
      // while the sends answer 0: it is refused here.
      const auto value = static_cast<uint32_t>(va_arg(args, int));
      if (ko::msgbus::thread_option_valid(value)) {
        endpoint->thread_option.store(value, std::memory_order_relaxed);
      } else {
        KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_ERROR, "Invalid option <0x%X>", value);
        rc = KO_ERROR_UNSUPPORTED_VALUE;
      }
      break;
    }
    default:
      KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_ERROR, "Invalid option <0x%X>",
                    static_cast<unsigned>(option));
      rc = KO_ERROR_UNSUPPORTED_VALUE;
      break;
  }
  KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_DEBUG,
                "Endpoint <%s> option <0x%X> set, return value is <%d>",
                endpoint->service_name.c_str(), static_cast<unsigned>(option), rc);
  return rc;
}

int set_thread_io(ko_msgbus_endpoint_t *endpoint, ...) {
  va_list args;
  va_start(args, endpoint);
  int rc = endpoint_setopt(endpoint, KO_MSGBUS_OPTION_THREAD, args);
  va_end(args);
  return rc;
}

}  // namespace

void ko_msgbus_endpoint_add_ref_internal(ko_msgbus_endpoint_t *endpoint) {
  endpoint->ref_count.fetch_add(1, std::memory_order_relaxed);
}

extern "C" {

KO_API int ko_msgbus_endpoint_create(ko_msgbus_t *bus, const char *service_name, void *,
                                     ko_msgbus_endpoint_t **endpoint) {
  if (bus == nullptr || service_name == nullptr || endpoint == nullptr || service_name[0] == '\0')
    return KO_ERROR_BAD_ARGUMENT;
  std::unique_ptr<ko_msgbus_endpoint_s> e;
  try {
    e = std::make_unique<ko_msgbus_endpoint_s>();
    e->service_name = service_name;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  e->bus = bus;
  e->logger = bus->logger;
  if (e->logger != nullptr) ko_logger_inc_ref(e->logger);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG,
                "Endpoint <%s> creation successful, reachability: <%d>, timeout: <%d>, "
                "priority: <%d>, thread model: <%d>",
                service_name, 0, KO_MSGBUS_DEFAULT_TIMEOUT, 0, 0);
  *endpoint = e.release();
  return KO_OK;
}

KO_API int ko_msgbus_endpoint_release(ko_msgbus_endpoint_t *endpoint) {
  if (endpoint == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_DEBUG, "Endpoint <%s> release",
                endpoint->service_name.c_str());
  if (endpoint->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ko_log(logger_of(endpoint), KO_LOG_SEV_DEBUG, "msgbus", __FILE__, __LINE__,
           "ko_msgbus_endpoint_destroy", "Endpoint <%s> destroys", endpoint->service_name.c_str());
    if (endpoint->logger != nullptr) ko_logger_dec_ref(endpoint->logger);
    delete endpoint;
  }
  return KO_OK;
}

KO_API int ko_msgbus_endpoint_vsetopt(ko_msgbus_endpoint_t *endpoint, int option, va_list args) {
  if (endpoint == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return endpoint_setopt(endpoint, option, args);
}

KO_API int ko_msgbus_endpoint_setopt(ko_msgbus_endpoint_t *endpoint, int option, ...) {
  if (endpoint == nullptr) return KO_ERROR_BAD_ARGUMENT;
  va_list args;
  va_start(args, option);
  int rc = endpoint_setopt(endpoint, option, args);
  va_end(args);
  return rc;
}

KO_API int ko_msgbus_async_send(ko_msgbus_endpoint_t *endpoint, ko_message_t *message,
                                ko_msgbus_request_callback_t callback, void *data,
                                ko_msgbus_request_t **request) {
  if (endpoint == nullptr || message == nullptr || request == nullptr || callback == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  int rc = prepare(endpoint, message);
  if (rc != KO_OK) return rc;
  KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_DEBUG, "Endpoint <%s>, async send call...",
                endpoint->service_name.c_str());
  return submit_request(endpoint, message, false, callback, data, request);
}

KO_API int ko_msgbus_send_and_forget(ko_msgbus_endpoint_t *endpoint, ko_message_t *message) {
  if (endpoint == nullptr || message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = prepare(endpoint, message);
  if (rc != KO_OK) return rc;
  KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_DEBUG, "Endpoint <%s>, Send And forget call",
                endpoint->service_name.c_str());
  message->header.flags =
      static_cast<uint8_t>((message->header.flags & 0x0F) | KO_MESSAGE_FLAG_ONEWAY);
  ko_msgbus_request_t *request = nullptr;
  rc = submit_request(endpoint, message, true, oneway_request_callback, endpoint, &request);
  if (rc == KO_OK) {
    ko_msgbus_request_release(request);
    KO_MSGBUS_LOG(logger_of(endpoint), KO_LOG_SEV_DEBUG,
                  "Endpoint <%s>, submitted loop worker request", endpoint->service_name.c_str());
  }
  return rc;
}

KO_API int ko_msgbus_send(ko_msgbus_endpoint_t *endpoint, ko_message_t *message,
                          ko_message_t **reply) {
  if (endpoint == nullptr || message == nullptr || reply == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = prepare(endpoint, message);
  if (rc != KO_OK) return rc;
  ko_logger_t *logger = logger_of(endpoint);
  const char *name = endpoint->service_name.c_str();
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Endpoint <%s>, sync send call", name);
  // The wait below would never end on the thread that must run the request.
  if (ko_event_loop_is_loop_thread(ko_msgbus_get_event_loop(endpoint->bus)) != 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "synchronous send cannot be made from the i/o thread");
    return KO_ERROR_MSGBUS_IO;
  }
  auto *record = new (std::nothrow) sync_request_data();
  if (record == nullptr) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR,
                  "sync data mutex/condition init Failed - uv error <%d> <%s>", UV_ENOMEM,
                  uv_strerror(UV_ENOMEM));
    return KO_ERROR_MSGBUS_IO;
  }
  record->logger = logger;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "sync request data created <%p>",
                static_cast<void *>(record));
  set_thread_io(endpoint, static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));

  // The deadline of the wait: the request's own time-out ends it well before.
  const auto limit = std::chrono::seconds(endpoint->timeout_ms / 1000 + 30);
  std::unique_lock<std::mutex> lock(record->mutex);
  record->ref_count.fetch_add(1, std::memory_order_relaxed);  // for the callback
  rc = submit_request(endpoint, message, false, sync_request_callback, record, &record->request);
  if (rc != KO_OK) {
    record->ref_count.fetch_sub(1, std::memory_order_relaxed);
  } else {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                  "Endpoint <%s>, submitted loop worker request for sync send", name);
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                  "Endpoint <%s>, waiting for loop worker sync request acknowledgement...", name);
    spin_for_completion(record, lock);
    // Wakes without the completion (spurious or otherwise) wait again.
    if (record->cond.wait_for(lock, limit, [record] { return record->done; })) {
      *reply = record->reply;
      record->reply = nullptr;
      rc = record->status;
    } else {
      // The i/o thread never answered in time: a time-out. The late
      // completion still comes, drops its reply and frees the record.
      rc = KO_ERROR_TIMEOUT;
    }
  }
  lock.unlock();
  sync_request_data_release(record);
  return rc;
}

}  // extern "C"
