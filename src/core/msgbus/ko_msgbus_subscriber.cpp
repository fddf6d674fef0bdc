// Subscribers: one whole-text topic filter each; every matching publication
// reaches the callback on the thread pool or on the i/o thread.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "core/msgbus/ko_local_broker.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_regex.h"
#include "utils/event_loop/ko_thread_id.h"

// Matches each publication against one compiled topic regex per subscriber and runs the host's
// callback for a match, queued to the pool or directly on the calling thread. Register compiles
// the filter on the caller's thread and posts the broker call to the loop worker. From then on the
// consumer hook filters messages and hands them to ko_msgbus_sub_notify_caller, and both thread
// options end in invoke_cb. The count in the consumer base keeps the object alive: the creator, a
// posted loop request and a queued delivery hold one reference each. Options belong before
// register, which checks the reach and posts the request that reads it.
struct ko_msgbus_subscriber_s {
  ko_message_consumer_t base;  // first: the subscriber is a consumer
  bool has_filter = false;     // set once: the subscriber registered for good
  std::string filter;
  // The reach given to the broker; it differs from requested_reach only for KO_MSGBUS_REACH_WQT.
  uint16_t lookup_reach = 0;
  // The reach as the caller asked for it, kept so that register can still refuse
  // KO_MSGBUS_REACH_WQT after lookup_reach was replaced.
  uint16_t requested_reach = 0;
  uint32_t thread_option = KO_MSGBUS_CALLBACK_THREAD_POOL;
  ko_regex_t *compiled = nullptr;
  ko_msgbus_t *bus = nullptr;
  ko_logger_t *logger = nullptr;  // one reference: the subscriber may outlive the bus
  std::mutex mutex;               // guards callback, data, running and running_threads
  // Signalled at the end of each callback call, for an unregister that waits.
  std::condition_variable cond;
  ko_msgbus_subscriber_callback_t callback = nullptr;
  void *callback_data = nullptr;
  // Changes together with running_threads under the mutex, so it equals the length of that list
  // whenever the mutex is free.
  int32_t running = 0;
  // Kernel thread id of every callback call in progress, oldest first.
  std::list<unsigned long> running_threads;
};

namespace {

// One publication handed to one pool subscriber.
struct delivery {
  const char *topic = nullptr;  // points into the message's property
  // Referenced until after_work_cb, which also keeps the topic text readable for the callback.
  ko_message_t *message = nullptr;
  ko_msgbus_subscriber_t *subscriber = nullptr;
};

int subscriber_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void ko_msgbus_subscriber_destroy(ko_message_consumer_t *consumer);
const ko_message_consumer_ops_t kSubscriberOps = {subscriber_on_message,
                                                  ko_msgbus_subscriber_destroy};

ko_logger_t *logger_of(const ko_msgbus_subscriber_t *subscriber) {
  return subscriber->logger;
}

// For log lines only: empty until register has stored a filter, and still the old filter after
// unregister.
const char *filter_text(const ko_msgbus_subscriber_t *subscriber) {
  return subscriber->has_filter ? subscriber->filter.c_str() : "";
}

void add_ref(ko_msgbus_subscriber_t *subscriber) {
  ko_message_consumer_inc_ref(&subscriber->base);
}
void drop_ref(ko_msgbus_subscriber_t *subscriber) {
  ko_message_consumer_dec_ref(&subscriber->base);
}

// The logger's reference goes after the log line that needs it. The bus is not touched here, since
// it may already be gone.
void ko_msgbus_subscriber_destroy(ko_message_consumer_t *consumer) {
  auto *subscriber = static_cast<ko_msgbus_subscriber_t *>(consumer->owner);
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Subscriber <%s> destroying...",
                filter_text(subscriber));
  ko_regex_release(subscriber->compiled);
  if (subscriber->logger != nullptr) ko_logger_dec_ref(subscriber->logger);
  delete subscriber;
}

// Reads the callback and counts the call in one locked section, so a concurrent unregister either
// sees this call in running and waits for it, or has already cleared the callback and this returns
// without calling. A delivery queued before unregister but run after it ends that way.
void invoke_cb(ko_msgbus_subscriber_t *subscriber, const char *topic, ko_message_t *message) {
  std::unique_lock<std::mutex> lock(subscriber->mutex);
  ko_msgbus_subscriber_callback_t callback = subscriber->callback;
  void *data = subscriber->callback_data;
  if (callback == nullptr) return;
  ++subscriber->running;
  // A list iterator stays valid while other threads add and remove entries, so the erase below
  // hits this very call even when the same thread has several nested.
  auto entry = subscriber->running_threads.insert(subscriber->running_threads.end(),
                                                  ko::current_thread_id());
  // The callback runs unlocked: it may unregister its own subscriber, which takes this mutex, and
  // other deliveries may run at the same time.
  lock.unlock();
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Subscriber now invoking handler...");
  callback(topic, message, data);
  lock.lock();
  --subscriber->running;
  subscriber->running_threads.erase(entry);
  // Wakes every waiter, because each unregister waits for a different condition, depending on its
  // own thread.
  subscriber->cond.notify_all();
}

// Leaves the delivery whole; after_work_cb frees it.
void pool_work_cb(void *data) {
  auto *d = static_cast<delivery *>(data);
  invoke_cb(d->subscriber, d->topic, d->message);
}

// Ends a queued delivery whatever its status, giving back the two references
// ko_msgbus_sub_notify_caller took.
void after_work_cb(void *data, int status) {
  auto *d = static_cast<delivery *>(data);
  // A delivery the pool's turns dropped (past its sender's share, or as
  // the bus stops) is told by them, once for many.
  if (status == 0)
    KO_MSGBUS_LOG(logger_of(d->subscriber), KO_LOG_SEV_DEBUG,
                  "After Worker callback is Invoked in Subscriber");
  else if (status != UV_ECANCELED)
    KO_MSGBUS_LOG(logger_of(d->subscriber), KO_LOG_SEV_ERROR,
                  "Failed to schedule subscriber callback from thread pool - uv error <%s>",
                  uv_strerror(status));
  ko_message_release(d->message);
  // May be the last reference and destroy the subscriber, so the logging has to come before it.
  drop_ref(d->subscriber);
  delete d;
}

// Each path returns KO_OK, whether the message is skipped or handed on; the result of the
// hand-over is not passed to the broker.
int subscriber_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *subscriber = static_cast<ko_msgbus_subscriber_t *>(consumer->owner);
  if (message == nullptr || ko::msgbus::message_type_of(message) != KO_MESSAGE_TYPE_PUBLISH)
    return KO_OK;
  // A subscriber of this process only takes this process's publications.
  if (subscriber->lookup_reach == KO_MSGBUS_REACH_INPROC && message->header.source_pid != 0)
    return KO_OK;
  const char *topic = nullptr;
  if (ko_message_get_property(message, KO_MSG_PUBLISH_TOPIC, &topic) != KO_OK || topic == nullptr ||
      subscriber->compiled == nullptr || ko_regex_match(subscriber->compiled, topic) != 1)
    return KO_OK;
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Received topic <%s>, matched <%s>", topic,
                filter_text(subscriber));
  // Set before the hand-over, so that the callback finds auth info on either thread option. Info
  // already present is kept.
  if (message->auth_info == nullptr) {
    KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_TRACE, "Setting the auth info...");
    ko_message_set_auth_info(message, ko_msgbus_get_self_auth_info(subscriber->bus));
  }
  ko_msgbus_sub_notify_caller(subscriber, topic, message);
  return KO_OK;
}

// Runs on the loop worker and owns the reference register took for it, dropped last because the
// broker call still uses the subscriber.
void inner_subscriber_register(void *data) {
  auto *subscriber = static_cast<ko_msgbus_subscriber_t *>(data);
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Subscribing topic filter <%s>",
                filter_text(subscriber));
  ko_local_broker_consumer_register(ko_msgbus_get_local_broker(subscriber->bus), &subscriber->base,
                                    subscriber->filter.c_str(), subscriber->lookup_reach, 0);
  drop_ref(subscriber);
}

// Reads filter and reach from the subscriber again, so they must still be those given at
// registration: unregister keeps the filter text for this, and the reach must not be set in
// between.
void inner_subscriber_unregister(void *data) {
  auto *subscriber = static_cast<ko_msgbus_subscriber_t *>(data);
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Unsubscribing (inner) topic filter <%s>",
                filter_text(subscriber));
  ko_local_broker_consumer_unregister(ko_msgbus_get_local_broker(subscriber->bus),
                                      &subscriber->base, subscriber->filter.c_str(),
                                      subscriber->lookup_reach, 0);
  drop_ref(subscriber);
}

int subscriber_setopt(ko_msgbus_subscriber_t *subscriber, int option, va_list args) {
  int rc = KO_OK;
  switch (option) {
    case KO_MSGBUS_OPTION_REACH: {
      // The argument is read as an int and cut to 16 bits: 65537 would be stored as 1.
      const auto reach = static_cast<uint16_t>(va_arg(args, int));
      subscriber->lookup_reach = reach;
      subscriber->requested_reach = reach;
      // Accepted here but refused by register, which looks at requested_reach.
      if (reach == KO_MSGBUS_REACH_WQT) subscriber->lookup_reach = KO_MSGBUS_REACH_OUTPROC;
      // Both fields already hold the refused reach, so a later register fails as well unless
      // another reach is set first.
      if (reach == KO_MSGBUS_REACH_CS_CLIENT) return KO_ERROR_NOT_SUPPORTED;
      break;
    }
    case KO_MSGBUS_OPTION_THREAD: {
      // Outside both classes no callback would ever run: refused here.
      const auto value = static_cast<uint32_t>(va_arg(args, int));
      // A refused value leaves the earlier choice in force, at first the thread pool.
      if (ko::msgbus::thread_option_valid(value)) {
        subscriber->thread_option = value;
      } else {
        KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_WARNING, "Invalid option <%d>", option);
        rc = KO_ERROR_UNSUPPORTED_VALUE;
      }
      break;
    }
    default:
      KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_WARNING, "Invalid option <%d>", option);
      rc = KO_ERROR_UNSUPPORTED_VALUE;
      break;
  }
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG,
                "Subscriber <%s> set option: <0x%X>, return value: <%d>", filter_text(subscriber),
                static_cast<unsigned>(option), rc);
  return rc;
}

}  // namespace

extern "C" {

// The caller receives the first reference and gives it back through ko_msgbus_subscriber_release.
// The bus is stored without taking a reference, the logger with one.
KO_API int ko_msgbus_subscriber_create(ko_msgbus_t *bus, ko_msgbus_subscriber_t **subscriber) {
  if (bus == nullptr || subscriber == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *s = new (std::nothrow) ko_msgbus_subscriber_s();
  if (s == nullptr) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  s->base.ops = &kSubscriberOps;
  s->base.ref_count = 1;
  // Both consumer hooks cast this pointer back to the subscriber.
  s->base.owner = s;
  s->bus = bus;
  s->logger = bus->logger;
  if (s->logger != nullptr) ko_logger_inc_ref(s->logger);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Subscriber <%p> created", static_cast<void *>(s));
  *subscriber = s;
  return KO_OK;
}

// For callers that already hold a va_list; they must not read further arguments from it
// afterwards, since an option may have consumed one.
KO_API int ko_msgbus_subscriber_vsetopt(ko_msgbus_subscriber_t *subscriber, int option,
                                        va_list args) {
  if (subscriber == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return subscriber_setopt(subscriber, option, args);
}

KO_API int ko_msgbus_subscriber_setopt(ko_msgbus_subscriber_t *subscriber, int option, ...) {
  if (subscriber == nullptr) return KO_ERROR_BAD_ARGUMENT;
  va_list args;
  va_start(args, option);
  int rc = subscriber_setopt(subscriber, option, args);
  va_end(args);
  return rc;
}

// Fills in the whole subscriber before posting, because the loop worker may register it and
// deliver a first message before the submit call returns. A subscriber registers once: unregister
// does not clear has_filter, only a failed submit does.
KO_API int ko_msgbus_subscriber_register(ko_msgbus_subscriber_t *subscriber, const char *filter,
                                         ko_msgbus_subscriber_callback_t callback, void *data) {
  if (subscriber == nullptr || filter == nullptr || callback == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  ko_logger_t *logger = logger_of(subscriber);
  if (subscriber->has_filter) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "Subscriber <%s> already registered, cannot re-register",
                  subscriber->filter.c_str());
    return KO_ERROR_INTERNAL;
  }
  if (subscriber->lookup_reach == KO_MSGBUS_REACH_CS_CLIENT ||
      subscriber->requested_reach == KO_MSGBUS_REACH_WQT)
    return KO_ERROR_NOT_SUPPORTED;
  ko_regex_t *compiled = nullptr;
  if (ko_regex_create(filter, &compiled) != KO_OK) return KO_ERROR_REGEX_COMPILE;
  // The string copy can throw; it is turned into an error code here, and the regex is released
  // because the subscriber does not hold it yet.
  try {
    subscriber->filter = filter;
  } catch (const std::bad_alloc &) {
    ko_regex_release(compiled);
    return KO_ERROR_NO_MEMORY;
  }
  ko_regex_release(subscriber->compiled);
  subscriber->compiled = compiled;
  subscriber->has_filter = true;
  {
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    subscriber->callback = callback;
    subscriber->callback_data = data;
  }
  // Belongs to the posted request; inner_subscriber_register drops it.
  add_ref(subscriber);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                "Submitting loop worker request to subscribe topic filter <%s>", filter);
  int rc = ko_loop_worker_submit_work(ko_msgbus_get_loop_worker(subscriber->bus),
                                      inner_subscriber_register, subscriber, 0);
  if (rc != KO_OK) {
    // Nothing was registered: the subscriber stays free to register later.
    drop_ref(subscriber);
    {
      std::lock_guard<std::mutex> lock(subscriber->mutex);
      subscriber->callback = nullptr;
      subscriber->callback_data = nullptr;
    }
    subscriber->has_filter = false;
    subscriber->filter.clear();
    ko_regex_release(subscriber->compiled);
    subscriber->compiled = nullptr;
  }
  return rc;
}

// First silences the callback and waits for running calls, then posts the removal from the broker.
// The removal happens later on the loop worker; matches that arrive until then find no callback.
KO_API int ko_msgbus_subscriber_unregister(ko_msgbus_subscriber_t *subscriber) {
  if (subscriber == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_logger_t *logger = logger_of(subscriber);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Unsubscribing (outer) topic filter <%s>...",
                filter_text(subscriber));
  // Taken before the wait, so the subscriber survives it even if a running callback releases the
  // caller's reference; afterwards it passes to the posted request.
  add_ref(subscriber);
  {
    // Wait for the calls on other threads only: a call on this thread is the
    // one that asks (or one it is nested in) and would never end.
    const unsigned long self = ko::current_thread_id();
    std::unique_lock<std::mutex> lock(subscriber->mutex);
    // Cleared before waiting, so no new call can start and the count can only fall.
    subscriber->callback = nullptr;
    subscriber->cond.wait(lock, [subscriber, self] {
      // With running_threads A, B, A and the request coming from A, own is 2 and running is 3, so
      // A waits; once B ends both are 2 and it goes on.
      auto own =
          std::count(subscriber->running_threads.begin(), subscriber->running_threads.end(), self);
      return subscriber->running == own;
    });
  }
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                "Submitting loop worker request to unsubscribe topic filter <%s>",
                filter_text(subscriber));
  int rc = ko_loop_worker_submit_work(ko_msgbus_get_loop_worker(subscriber->bus),
                                      inner_subscriber_unregister, subscriber, 0);
  // No request will run to drop it.
  if (rc != KO_OK) drop_ref(subscriber);
  return rc;
}

// Neither unregisters nor waits: queued deliveries hold their own references and still run.
KO_API int ko_msgbus_subscriber_release(ko_msgbus_subscriber_t *subscriber) {
  if (subscriber == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(logger_of(subscriber), KO_LOG_SEV_DEBUG, "Subscriber <%s> releasing",
                filter_text(subscriber));
  drop_ref(subscriber);
  return KO_OK;
}

KO_API int ko_msgbus_sub_notify_caller(ko_msgbus_subscriber_t *subscriber, const char *topic,
                                       ko_message_t *message) {
  if (subscriber == nullptr || topic == nullptr) return KO_OK;
  ko_logger_t *logger = logger_of(subscriber);
  if (ko::msgbus::thread_option_is_pool(subscriber->thread_option)) {
    auto *d = new (std::nothrow) delivery();
    if (d == nullptr) {
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
      return KO_ERROR_NO_MEMORY;
    }
    // The pool runs the delivery after this function has returned, so it needs references of its
    // own.
    ko_message_add_ref(message);
    add_ref(subscriber);
    d->topic = topic;
    d->message = message;
    d->subscriber = subscriber;
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE,
                  "Scheduling subscriber <%s> callback to run from thread pool...",
                  filter_text(subscriber));
    // In the turn of the publication's sender, bounded by its share.
    if (!ko_msgbus_pool_in_turn(subscriber->bus, ko::msgbus::cost::waiting_callbacks, message,
                                {pool_work_cb, after_work_cb, d})) {
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
      ko_message_release(message);
      drop_ref(subscriber);
      delete d;
      return KO_ERROR_NO_MEMORY;
    }
  } else if (ko::msgbus::thread_option_is_io(subscriber->thread_option)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE, "Invoking subscriber <%s> callback in I/O thread",
                  filter_text(subscriber));
    // Lives to the end of this branch and so spans the whole callback.
    const ko_msgbus_io_time_charge charged(subscriber->bus, message);
    // Finishes before this function returns, so no extra references are taken.
    invoke_cb(subscriber, topic, message);
  } else {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Unsupported thread option");
    return KO_ERROR_NOT_SUPPORTED;
  }
  return KO_OK;
}

}  // extern "C"
