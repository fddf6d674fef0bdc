// Requests: one message sent to a named service, waiting for its reply with
// a one-shot time-out; and the bus's list of running requests.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/msgbus/ko_ep_lookup.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "core/msgbus/ko_msgbus_request_internal.h"

namespace {

// Correlation ids are unique within the process; the first request has 1.
std::atomic<uint32_t> g_correlation_counter{0};

int request_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void ko_msgbus_request_destroy(ko_message_consumer_t *consumer);
const ko_message_consumer_ops_t kRequestOps = {request_on_message, ko_msgbus_request_destroy};

ko_logger_t *logger_of(const ko_msgbus_request_t *request) {
  return request->logger;
}

// Synchronous requests sent to a server of this process, by correlation id
// (unique in the process), each with one reference. Taking a request out of
// the list is what decides who reports its outcome: the thread that posts
// its reply, or the i/o thread when the request ends otherwise first.
struct direct_list {
  std::mutex lock;
  std::unordered_map<uint32_t, ko_msgbus_request_t *> waiting;
};

direct_list &direct_waiters() {
  static auto *list = new direct_list();  // never freed: used up to exit
  return *list;
}

void list_direct(ko_msgbus_request_t *request) {
  direct_list &list = direct_waiters();
  ko_message_consumer_inc_ref(&request->base);
  try {
    std::lock_guard<std::mutex> guard(list.lock);
    list.waiting.emplace(request->correlation_id, request);
  } catch (const std::bad_alloc &) {
    ko_message_consumer_dec_ref(&request->base);  // the reply takes the router's way
    return;
  }
  request->direct_listed = true;
}

// true when the request was still listed (it is not any more); false when a
// posted reply took it first and reports the outcome.
bool unlist_direct(ko_msgbus_request_t *request) {
  if (!request->direct_listed) return true;
  request->direct_listed = false;
  direct_list &list = direct_waiters();
  bool listed = false;
  {
    std::lock_guard<std::mutex> guard(list.lock);
    const auto it = list.waiting.find(request->correlation_id);
    if (it != list.waiting.end() && it->second == request) {
      list.waiting.erase(it);
      listed = true;
    }
  }
  if (listed) ko_message_consumer_dec_ref(&request->base);
  return listed;
}

ko_message_t *take_reply(ko_msgbus_request_t *request) {
  ko_message_t *reply = request->reply;
  request->reply = nullptr;
  return reply;
}

void pool_work_cb(void *data) {
  auto *request = static_cast<ko_msgbus_request_t *>(data);
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG,
                "Worker callback is Invoked in msgbus request");
  request->callback(request->status, take_reply(request), request->callback_data, request);
}

void pool_after_work_cb(void *data, int status) {
  auto *request = static_cast<ko_msgbus_request_t *>(data);
  if (status != 0) {
    KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_ERROR,
                  "Failed to schedule request callback from thread pool - uv error <%d> <%s>",
                  status, uv_strerror(status));
    if (ko_message_t *reply = take_reply(request)) ko_message_release(reply);
  }
  ko_message_consumer_dec_ref(&request->base);
}

// Hands the outcome to the caller's callback, once, where the thread option
// says. The callback receives the reply's reference.
void ko_msgbus_request_notify_caller(ko_msgbus_request_t *request) {
  if ((request->cancel_flags.load() & KO_MSGBUS_REQUEST_CANCEL_CALLBACK) != 0 ||
      request->callback == nullptr)
    return;
  ko_logger_t *logger = logger_of(request);
  if (ko::msgbus::thread_option_is_pool(request->thread_option)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Invoking user callback in different thread");
    ko_message_consumer_inc_ref(&request->base);
    // In the turn of the user who answered (this process's own for an
    // outcome without a reply), bounded by its share; owed to the caller,
    // so never dropped.
    if (!ko_msgbus_pool_in_turn(request->bus, ko::msgbus::cost::waiting_callbacks, request->reply,
                                {pool_work_cb, pool_after_work_cb, request, true})) {
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
      if (ko_message_t *reply = take_reply(request)) ko_message_release(reply);
      ko_message_consumer_dec_ref(&request->base);
    }
  } else if (ko::msgbus::thread_option_is_io(request->thread_option)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Invoking user callback in I/O thread");
    const ko_msgbus_io_time_charge charged(request->bus, request->reply);
    request->callback(request->status, take_reply(request), request->callback_data, request);
  } else {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Unsupported thread option");
  }
}

void timer_close_cb(uv_handle_t *handle) {
  auto *request = static_cast<ko_msgbus_request_t *>(handle->data);
  ko_message_consumer_dec_ref(&request->base);
}

// Ends the request once: notifies the caller when asked (never for a one-way
// request), lets go of the lookup's consumer, leaves the router and closes
// the timer, whose close drops the running request's reference.
void request_close(ko_msgbus_request_t *request, bool notify) {
  // A reply posted in this process may have taken the request already: its
  // caller has the outcome then.
  if (!unlist_direct(request)) notify = false;
  request->finished = true;
  if (request->timer_open) uv_timer_stop(&request->timer);
  if (notify && !request->oneway) ko_msgbus_request_notify_caller(request);
  // A lookup calls a stopped waiter no more: when the request stops waiting
  // before the lookup's final answer came, that answer's reference on the
  // request is dropped here instead.
  bool answer_owed = false;
  if (request->lookup_consumer != nullptr) {
    if (request->lookup_entry != nullptr)
      answer_owed = ko_ep_lookup_stop(request->lookup_consumer, request->lookup_entry) == KO_OK &&
                    !request->lookup_done;
    if (request->lookup_done) ko_message_consumer_dec_ref(request->lookup_consumer);
  }
  request->lookup_consumer = nullptr;
  request->lookup_entry = nullptr;
  ko_named_pipe_connection_settle_reply(&request->reply_connection);
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG, "Request Object Closes");
  if (request->in_router) {
    request->in_router = false;
    ko_message_router_remove_consumer(request->bus->router, &request->base);
  }
  if (request->timer_open) {
    request->timer_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&request->timer), timer_close_cb);
  }
  if (answer_owed) ko_message_consumer_dec_ref(&request->base);
}

void remove_from_manager(ko_msgbus_request_t *request, const char *where) {
  if (ko_msgbus_request_manager_remove(&request->bus->request_manager, request) != KO_OK)
    KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_WARNING,
                  "%s:failed to remove request object <%p> from request manager", where,
                  static_cast<void *>(request));
}

void timer_cb(uv_timer_t *timer) {
  auto *request = static_cast<ko_msgbus_request_t *>(timer->data);
  if (request->finished) return;
  request->status = KO_ERROR_TIMEOUT;
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG,
                "Timer callback is Invoked for request <%p>, request name <%s>",
                static_cast<void *>(request), request->reply_name.c_str());
  remove_from_manager(request, "timer_cb");
  request_close(request, true);
}

// The process a reply comes from: 0 for this process (no auth info, or this
// process's own), else the pid of the peer that sent it.
int64_t reply_origin(const ko_message_t *reply) {
  if (reply->auth_info == nullptr) return 0;
  int pid = 0;
  unsigned char self = 0;
  ko_message_auth_info_get_attribute(reply->auth_info, KO_MESSAGE_AUTH_INFO_PID, &pid);
  ko_message_auth_info_get_attribute(reply->auth_info, KO_MESSAGE_AUTH_INFO_SELF, &self);
  if (self != 0 && pid == ko::msgbus::os_current_pid()) return 0;
  return pid;
}

int request_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *request = static_cast<ko_msgbus_request_t *>(consumer->owner);
  if (message == nullptr || request->finished || message->destination_name == nullptr ||
      request->reply_name != message->destination_name ||
      ko::msgbus::message_type_of(message) != KO_MESSAGE_TYPE_REPLY ||
      message->header.correlation_id != request->correlation_id)
    return KO_OK;
  // Only the link the request went out on brings its reply: the
  // connection it was written to, or this process for a server of its own.
  if (!request->lookup_done || message->arrived_on != request->reply_link) {
    KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_WARNING,
                  "Dropping reply to <%s> that did not come the way the request went",
                  request->reply_name.c_str());
    return KO_OK;
  }
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG,
                "Received expected response to message bus request");
  remove_from_manager(request, "consumer_on_message");
  request->status = message->header.status;
  ko_message_add_ref(message);
  request->reply = message;
  request_close(request, true);
  return KO_OK;
}

void lookup_cb(int status, ko_message_consumer_t *consumer, ko_ep_lookup_entry_s *entry,
               void *data) {
  auto *request = static_cast<ko_msgbus_request_t *>(data);
  ko_logger_t *logger = logger_of(request);
  KO_MSGBUS_LOG(
      logger, KO_LOG_SEV_DEBUG,
      "Message bus request <%p> lookup cb is invoked with status <%d> from ep lookup <%p> ",
      static_cast<void *>(request), status, static_cast<void *>(consumer));
  if (request->finished) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Message bus request <%p> expired",
                  static_cast<void *>(request));
    if (consumer != nullptr && entry != nullptr) ko_ep_lookup_stop(consumer, entry);
    ko_message_consumer_dec_ref(consumer);
  } else if (status == KO_ERROR_MSGBUS_LOOKUP_PENDING) {
    ko_message_consumer_dec_ref(consumer);
    request->lookup_consumer = consumer;
    request->lookup_entry = entry;
    return;  // the final answer follows and drops the lookup's reference
  } else if (status != KO_OK) {
    // After the message went out, a failure is the link to the serving
    // process going down: the lookup's first answer kept its consumer and
    // entry (request_close lets them go) and took its reference on the
    // request already.
    const bool after_send = request->lookup_done;
    remove_from_manager(request, "lookup_cb");
    if (!after_send) {
      if (consumer != nullptr && entry != nullptr) ko_ep_lookup_stop(consumer, entry);
      request->lookup_consumer = nullptr;
      request->lookup_entry = nullptr;
    }
    ko_message_consumer_dec_ref(consumer);
    request->status = status;
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Notifying error status <%d> to caller", status);
    request_close(request, true);
    if (after_send) return;
  } else {
    request->lookup_consumer = consumer;
    request->lookup_entry = entry;
    request->target_pid = ko_ep_lookup_target_pid(consumer);
    request->reply_link = ko_ep_lookup_link(consumer);
    ko_message_t *m = request->message;
    // Whatever the caller's message was (one a peer wrote among them), it
    // is this process's own request now.
    m->arrived_on = 0;
    m->header.flags = static_cast<uint8_t>((m->header.flags & 0xE0) | KO_MESSAGE_TYPE_REQUEST |
                                           (request->oneway ? KO_MESSAGE_FLAG_ONEWAY : 0));
    m->header.correlation_id = request->correlation_id;
    m->header.destination_pid = 0;
    ko::msgbus::message_set_name(m, ko::msgbus::name_field::destination,
                                 request->service_name.c_str());
    ko::msgbus::message_set_name(m, ko::msgbus::name_field::source, request->reply_name.c_str());
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                  "Sending message to router - correlation id <%d> ephemeral name buffer <%s>",
                  static_cast<int>(request->correlation_id), request->reply_name.c_str());
    request->lookup_done = true;
    if (request->direct_reply && !request->oneway && request->target_pid == 0) list_direct(request);
    if (!request->oneway) request->reply_connection = ko_ep_lookup_await_reply(consumer);
    if (!request->oneway &&
        ko_message_router_add_consumer(request->bus->router, &request->base, nullptr,
                                       KO_CONSUMER_KIND_REQUEST) == KO_OK)
      request->in_router = true;
    // A service of another process: straight to the lookup that leads to
    // it, which tells when its connection has no room for the request; one
    // of this process: through the router, to every server of the name.
    int sent = KO_OK;
    if (request->target_pid != 0)
      sent = ko_ep_lookup_send(consumer, m);
    else if (ko_message_router_on_message(request->bus->router, m) != KO_OK)
      sent = KO_ERROR_MSGBUS_IO;
    if (sent != KO_OK)
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR,
                    "Failed to send message request, ephemeral name buffer <%s>",
                    request->reply_name.c_str());
    // No room on the way to the service: the caller learns it now rather
    // than by the time-out (a link that is down ends the request by its
    // link-down notice).
    if (sent == KO_ERROR_BUFFER_CAPACITY && !request->oneway && !request->finished) {
      remove_from_manager(request, "lookup_cb");
      request->status = sent;
      request_close(request, true);
    }
    // A one-way request ends on the next loop turn without calling back.
    if (request->oneway && !request->finished) uv_timer_start(&request->timer, timer_cb, 0, 0);
  }
  ko_message_consumer_dec_ref(&request->base);  // the lookup's reference
}

// The i/o thread's part of a request whose reply went straight to its
// caller: the timer, the router and the request manager let it go.
void direct_reply_done(void *data) {
  auto *request = static_cast<ko_msgbus_request_t *>(data);
  if (!request->finished) {
    remove_from_manager(request, "direct_reply_done");
    request_close(request, false);
  }
  ko_message_consumer_dec_ref(&request->base);  // the list's reference
}

void ko_msgbus_request_destroy(ko_message_consumer_t *consumer) {
  auto *request = static_cast<ko_msgbus_request_t *>(consumer->owner);
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG, "Messagebus Request object Destroys");
  if (request->reply != nullptr) ko_message_release(request->reply);
  if (request->message != nullptr) ko_message_release(request->message);
  if (request->endpoint != nullptr) ko_msgbus_endpoint_release(request->endpoint);
  delete request;
}

}  // namespace

int ko_msgbus_request_create(ko_msgbus_t *bus, ko_msgbus_request_t **request) {
  if (bus == nullptr || request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *r = new (std::nothrow) ko_msgbus_request_s();
  if (r == nullptr) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  r->base.ops = &kRequestOps;
  r->base.ref_count = 1;
  r->base.owner = r;
  r->bus = bus;
  r->logger = bus->logger;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Messagebus Request object Created");
  *request = r;
  return KO_OK;
}

int ko_msgbus_request_start(ko_msgbus_request_t *request, const char *service_name,
                            int reachability) {
  if (request == nullptr || service_name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_logger_t *logger = logger_of(request);
  try {
    request->service_name = service_name;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  if (uv_timer_init(ko_msgbus_uv_loop(request->bus), &request->timer) != 0)
    return KO_ERROR_MSGBUS_IO;
  request->timer.data = request;
  request->timer_open = true;
  ko_message_consumer_inc_ref(&request->base);  // dropped by the timer's close
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "uv timer data(%p)\n", static_cast<void *>(request));

  ko_message_consumer_inc_ref(&request->base);  // for the lookup's callback
  int rc = ko_ep_lookup_start(request->bus, service_name, reachability, lookup_cb, request);
  if (rc != KO_OK) {
    ko_message_consumer_dec_ref(&request->base);
    request->finished = true;
    request->timer_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&request->timer), timer_close_cb);
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "local broker look up failed for service <%s>",
                  service_name);
    return rc;
  }
  // The lookup answers later, from the loop: the name is in place by then.
  request->correlation_id = g_correlation_counter.fetch_add(1) + 1;
  char name[64];
  std::snprintf(name, sizeof name, "ko.internal.request.%08X.%lu",
                static_cast<unsigned>(ko::msgbus::os_current_pid()),
                static_cast<unsigned long>(request->correlation_id));
  try {
    request->reply_name = name;
  } catch (const std::bad_alloc &) {
    // Too short of memory to wait for a reply: the time-out ends it.
  }
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                "local broker look up succeeded for service <%s> and started timer with timeout "
                "<%d> for request <%p>",
                service_name, request->timeout_ms, static_cast<void *>(request));
  uv_timer_start(&request->timer, timer_cb, static_cast<uint64_t>(std::max(request->timeout_ms, 0)),
                 0);
  if (ko_msgbus_request_manager_add(&request->bus->request_manager, request) == KO_OK)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Added request object <%p> into request manager",
                  static_cast<void *>(request));
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "failed to add request object <%p> into request manager",
                  static_cast<void *>(request));
  return KO_OK;
}

bool ko_msgbus_request_complete_direct(ko_message_t *reply) {
  // Only a reply for this process, addressed to a request's reply name.
  if (reply == nullptr || reply->header.destination_pid != 0 ||
      reply->destination_name == nullptr || reply_origin(reply) != 0 ||
      ko::msgbus::message_type_of(reply) != KO_MESSAGE_TYPE_REPLY)
    return false;
  direct_list &list = direct_waiters();
  ko_msgbus_request_t *request = nullptr;
  {
    std::lock_guard<std::mutex> guard(list.lock);
    const auto it = list.waiting.find(reply->header.correlation_id);
    if (it == list.waiting.end() || it->second->reply_name != reply->destination_name) return false;
    request = it->second;
    list.waiting.erase(it);
  }
  // This thread reports the outcome now and holds the list's reference. The
  // i/o thread's part is queued first, so that it runs before anything the
  // woken caller submits next; a refused item leaves the request to the
  // bus's stop, which ends every listed request.
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG,
                "Received expected response to message bus request");
  ko_message_consumer_inc_ref(&request->base);  // while its callback runs
  if (ko_msgbus_submit_or_hold(request->bus, direct_reply_done, request) != KO_OK)
    ko_message_consumer_dec_ref(&request->base);
  if ((request->cancel_flags.load() & KO_MSGBUS_REQUEST_CANCEL_CALLBACK) == 0 &&
      request->callback != nullptr) {
    ko_message_add_ref(reply);
    request->callback(reply->header.status, reply, request->callback_data, request);
  }
  ko_message_consumer_dec_ref(&request->base);
  return true;
}

int ko_msgbus_request_stop(ko_msgbus_request_t *request, int status) {
  if (request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (request->finished) return KO_OK;
  request->status = status;
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG, "Notifying error status <%d> to caller",
                status);
  request_close(request, true);
  return KO_OK;
}

extern "C" {

KO_API int ko_msgbus_request_cancel(ko_msgbus_request_t *request, int flags) {
  if (request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  request->cancel_flags.fetch_or(flags);
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG, "message bus request Cancelled");
  return KO_OK;
}

KO_API int ko_msgbus_request_get_endpoint(ko_msgbus_request_t *request,
                                          ko_msgbus_endpoint_t **endpoint) {
  if (request == nullptr || endpoint == nullptr || request->endpoint == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  *endpoint = request->endpoint;
  return KO_OK;
}

KO_API int ko_msgbus_request_add_ref(ko_msgbus_request_t *request) {
  if (request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_message_consumer_inc_ref(&request->base);
}

KO_API int ko_msgbus_request_release(ko_msgbus_request_t *request) {
  if (request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(logger_of(request), KO_LOG_SEV_DEBUG, "message bus request Released");
  return ko_message_consumer_dec_ref(&request->base);
}

}  // extern "C"

int ko_msgbus_request_manager_init(ko_msgbus_request_manager_t *manager) {
  if (manager == nullptr) return KO_ERROR_BAD_ARGUMENT;
  manager->requests.clear();
  return KO_OK;
}

int ko_msgbus_request_manager_add(ko_msgbus_request_manager_t *manager,
                                  ko_msgbus_request_t *request) {
  if (manager == nullptr || request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    manager->requests.push_front(request);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  ko_message_consumer_inc_ref(&request->base);
  return KO_OK;
}

int ko_msgbus_request_manager_remove(ko_msgbus_request_manager_t *manager,
                                     ko_msgbus_request_t *request) {
  if (manager == nullptr || request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto it = std::find_if(
      manager->requests.begin(), manager->requests.end(),
      [request](const ko_msgbus_request_t *r) { return r->reply_name == request->reply_name; });
  if (it == manager->requests.end()) return KO_ERROR_NOT_FOUND;
  ko_msgbus_request_t *held = *it;
  manager->requests.erase(it);
  ko_message_consumer_dec_ref(&held->base);
  return KO_OK;
}

int ko_ko_msgbus_request_manager_stop_all(ko_msgbus_request_manager_t *manager, int status) {
  if (manager == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int last = KO_OK;
  // The list's own references keep every request alive while it is stopped;
  // a callback run from here may not change the list under the walk.
  std::vector<ko_msgbus_request_t *> snapshot;
  try {
    snapshot.assign(manager->requests.begin(), manager->requests.end());
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  for (ko_msgbus_request_t *request : snapshot) {
    int rc = ko_msgbus_request_stop(request, status);
    if (rc != KO_OK) last = rc;
  }
  return last;
}

int ko_msgbus_request_manager_uninit(ko_msgbus_request_manager_t *manager) {
  if (manager == nullptr) return KO_ERROR_BAD_ARGUMENT;
  while (!manager->requests.empty()) {
    ko_msgbus_request_t *held = manager->requests.front();
    manager->requests.pop_front();
    ko_message_consumer_dec_ref(&held->base);
  }
  return KO_OK;
}
