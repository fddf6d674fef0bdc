// Servers: named services of this process. Requests for the name reach the
// server's hook on the i/o thread, pass the trust check and run the handler
// where the thread option says; the handler posts the reply from any thread.
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/msgbus/ko_local_broker.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_request_internal.h"

// Receives requests addressed to a named service, hands them to a user handler and sends the
// handler's answer back to the requester. Create builds a server with one reference, start stores
// the handler and queues the registration with the local broker, and stop clears the handler,
// waits for running calls and queues the unregistration. An accepted message becomes a
// reference-counted client request that runs on the pool or directly on the i/o thread. Posting a
// result addresses the reply from the names saved in that client request, then either completes a
// waiting local caller at once or queues the reply for the router.
struct ko_msgbus_server_s {
  ko_message_consumer_t base;  // first: the server is a consumer
  ko_msgbus_t *bus = nullptr;
  ko_logger_t *logger = nullptr;  // one reference: the server may outlive the bus
  int32_t timeout = 0;
  int32_t reachability = 0;
  int32_t priority = 0;
  uint32_t thread_option = KO_MSGBUS_CALLBACK_THREAD_POOL;
  int32_t accept_untrusted = 0;
  std::mutex mutex;  // guards handler, handler_data and running
  std::condition_variable cond;
  ko_msgbus_server_handler_t handler = nullptr;
  void *handler_data = nullptr;
  int32_t running = 0;
  std::string service_name;
};

// One accepted request as the handler sees it. It copies what is needed to address the reply
// (names, pid, correlation id), so an answer can be posted after the message hook has returned. It
// starts with one reference, which is dropped once the handler call is over; a handler that
// answers later must take its own with ko_msgbus_client_request_add_ref.
struct ko_msgbus_client_request_s {
  std::atomic<int32_t> ref_count{1};
  // Keeps an absent name apart from an empty one: when false, the matching name of the reply is
  // set to absent.
  bool has_source_name = false;
  std::string source_name;
  int64_t source_pid = 0;
  bool has_source_pipe_name = false;
  std::string source_pipe_name;
  uint32_t correlation_id = 0;
  bool oneway = false;
  ko_message_t *request = nullptr;  // one reference
  ko_message_t *reply = nullptr;    // one reference once posted
  // One reference: a handler queued on the pool may run after the host
  // released the server.
  ko_msgbus_server_t *server = nullptr;
};

namespace {

int server_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void ko_msgbus_server_destroy(ko_message_consumer_t *consumer);
const ko_message_consumer_ops_t kServerOps = {server_on_message, ko_msgbus_server_destroy};

// The logger is read from the server and not from the bus, because the server holds its own
// reference on it.
ko_logger_t *logger_of(const ko_msgbus_server_t *server) {
  return server->logger;
}

void server_add_ref(ko_msgbus_server_t *server) {
  ko_message_consumer_inc_ref(&server->base);
}
void server_drop_ref(ko_msgbus_server_t *server) {
  ko_message_consumer_dec_ref(&server->base);
}

// Reached through kServerOps when the consumer is destroyed. owner was set to the server itself in
// ko_msgbus_server_create, so the cast gives back the object that was allocated there. The logger
// reference taken in create ends here.
void ko_msgbus_server_destroy(ko_message_consumer_t *consumer) {
  auto *server = static_cast<ko_msgbus_server_t *>(consumer->owner);
  if (server->logger != nullptr) ko_logger_dec_ref(server->logger);
  delete server;
}

// Runs the handler, if one is still set, counted as running so that stop
// can wait for it.
void server_call_handler(ko_msgbus_client_request_t *client_request) {
  ko_msgbus_server_t *server = client_request->server;
  std::unique_lock<std::mutex> lock(server->mutex);
  ko_msgbus_server_handler_t handler = server->handler;
  void *data = server->handler_data;
  // Stop has cleared the handler, or start was given none: the request ends without a reply. Work
  // that was still queued on the pool when stop ran comes through here too.
  if (handler == nullptr) return;
  // Counted under the same lock that read the handler. Stop therefore either clears the handler
  // before it is read or finds running above zero and waits; no call can slip between the two.
  ++server->running;
  // The handler runs without the mutex, so several pool threads can be in it at once and it may
  // take as long as it needs without blocking start.
  lock.unlock();
  handler(server, client_request->request, data, client_request);
  lock.lock();
  --server->running;
  server->cond.notify_all();
}

// The pool's work half: only runs the handler. The client request's reference is left for
// pool_after_work_cb.
void pool_work_cb(void *data) {
  server_call_handler(static_cast<ko_msgbus_client_request_t *>(data));
}

// The pool's closing half. A non-zero status means the work did not run as planned; the client
// request must be released in that case as well, or its message and server references would leak.
void pool_after_work_cb(void *data, int status) {
  auto *client_request = static_cast<ko_msgbus_client_request_t *>(data);
  // A request the pool's turns dropped (past its sender's share, or as the
  // bus stops) is told by them, once for many.
  if (status != 0 && status != UV_ECANCELED)
    KO_MSGBUS_LOG(logger_of(client_request->server), KO_LOG_SEV_ERROR,
                  "Failed to schedule server callback from thread pool - uv error <%d> <%s>",
                  status, uv_strerror(status));
  ko_msgbus_client_request_release(client_request);
}

// 0 when the sender may be served: a message without auth info comes from
// this process; otherwise the sender must be trusted unless the server
// accepts untrusted clients.
int check_authentication(ko_msgbus_server_t *server, ko_message_t *message) {
  ko_logger_t *logger = logger_of(server);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE,
                "Checking the authentication level of requesting peer ...");
  if (server->accept_untrusted != 0) return KO_OK;
  ko_message_auth_info_t *info = nullptr;
  if (ko_message_get_auth_info(message, &info) != KO_OK) return KO_OK;
  // Starts below trusted, so a trust attribute that cannot be read does not count as trust.
  int trust = KO_TRUST_LEVEL_LIMITED;
  int pid = 0;
  if (ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &trust) == KO_OK) {
    ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_PID, &pid);
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE,
                  "received the request message from process <%ld> for server <%s>.",
                  static_cast<long>(pid), server->service_name.c_str());
  }
  // Released before the verdict so that both outcomes give the reference back; trust and pid are
  // already copied out.
  ko_message_auth_info_release(info);
  if (trust != KO_TRUST_LEVEL_TRUSTED) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE,
                  "Received untrusted client message from <%ld> for server <%s>.",
                  static_cast<long>(pid), server->service_name.c_str());
    return KO_ERROR_MSGBUS_UNTRUSTED;
  }
  return KO_OK;
}

// The consumer hook for incoming messages. It filters, checks the sender, builds the client
// request and then passes it on by thread option. From the moment server is set, each path gives
// up the first reference exactly once: after the pool work, after the direct call, or on the error
// return.
int server_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *server = static_cast<ko_msgbus_server_t *>(consumer->owner);
  // A message that is not a request, or is meant for another service, is no error: it is ignored
  // with KO_OK.
  if (message == nullptr || ko::msgbus::message_type_of(message) != KO_MESSAGE_TYPE_REQUEST ||
      message->destination_name == nullptr || server->service_name != message->destination_name)
    return KO_OK;
  // Must come before the auth info is filled in below, because the check takes a message without
  // auth info to be from this process.
  int rc = check_authentication(server, message);
  if (rc != KO_OK) return rc;
  ko_logger_t *logger = logger_of(server);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE, "Server <%s> received a request message...",
                server->service_name.c_str());
  auto *client_request = new (std::nothrow) ko_msgbus_client_request_s();
  if (client_request == nullptr) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  try {
    if (message->header.source_name_length != 0 && message->source_name != nullptr) {
      client_request->has_source_name = true;
      client_request->source_name = message->source_name;
    }
    if (message->header.source_qualifier_length != 0 && message->source_qualifier != nullptr) {
      client_request->has_source_pipe_name = true;
      client_request->source_pipe_name = message->source_qualifier;
    }
  } catch (const std::bad_alloc &) {
    // Deleted directly, not released: server is still null here and
    // ko_msgbus_client_request_release would try to drop a reference on it.
    delete client_request;
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  client_request->source_pid = message->header.source_pid;
  client_request->correlation_id = message->header.correlation_id;
  // The four bits under 0xF0 are compared as one value and not tested as a single flag; the low
  // four bits play no part. Flags of 0x13, for example, are compared as 0x10.
  client_request->oneway = (message->header.flags & 0xF0) == KO_MESSAGE_FLAG_ONEWAY;
  ko_message_add_ref(message);
  client_request->request = message;
  server_add_ref(server);
  client_request->server = server;

  // Gives a message without auth info this process's own, so that the handler finds some on the
  // request it receives.
  if (message->auth_info == nullptr) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE, "setting the auth info");
    ko_message_set_auth_info(message, ko_msgbus_get_self_auth_info(server->bus));
  }

  if (ko::msgbus::thread_option_is_pool(server->thread_option)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE,
                  "scheduling server callback to be run from thread pool...");
    // In the turn of the requester's user, bounded by its share.
    if (!ko_msgbus_pool_in_turn(server->bus, ko::msgbus::cost::waiting_requests, message,
                                {pool_work_cb, pool_after_work_cb, client_request})) {
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
      // The pool did not take the work, so pool_after_work_cb will not release the client request
      // and it is done here.
      ko_msgbus_client_request_release(client_request);
      return KO_ERROR_NO_MEMORY;
    }
  } else if (ko::msgbus::thread_option_is_io(server->thread_option)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_TRACE, "calling server callback in I/O thread");
    // A named local, so it lives to the end of this branch and spans both the handler call and the
    // release.
    const ko_msgbus_io_time_charge charged(server->bus, message);
    server_call_handler(client_request);
    ko_msgbus_client_request_release(client_request);
  } else {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Unsupported thread option");
    ko_msgbus_client_request_release(client_request);
    return KO_ERROR_NOT_SUPPORTED;
  }
  return KO_OK;
}

// Loop work queued by start. It reads the reachability when it runs, not when start was called.
void inner_register_server(void *data) {
  auto *server = static_cast<ko_msgbus_server_t *>(data);
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_DEBUG, "Registering server <%s>",
                server->service_name.c_str());
  ko_local_broker_consumer_register(ko_msgbus_get_local_broker(server->bus), &server->base,
                                    server->service_name.c_str(), server->reachability, 1);
  server_drop_ref(server);
}

// Loop work queued by stop, the counterpart of inner_register_server. It passes the name and
// reachability as they are now, so the reach option should stay unchanged between start and stop
// for both calls to name the same registration.
void inner_unregister_server(void *data) {
  auto *server = static_cast<ko_msgbus_server_t *>(data);
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_DEBUG, "Unregistering server <%s>",
                server->service_name.c_str());
  ko_local_broker_consumer_unregister(ko_msgbus_get_local_broker(server->bus), &server->base,
                                      server->service_name.c_str(), server->reachability, 1);
  // Gives back the reference submit took for this work item; it may be the last one, so the server
  // is not touched afterwards.
  server_drop_ref(server);
}

// One posted reply on its way to the i/o thread. It carries its own
// reference on the reply: a later post for the same client request replaces
// the client request's reply and must not change what this one sends.
struct posted_reply {
  ko_msgbus_client_request_t *client_request;  // one reference
  ko_message_t *reply;                         // one reference
};

// Runs as loop work and owns the posted_reply, with both of its references.
void inner_client_request_post(void *data) {
  auto *posted = static_cast<posted_reply *>(data);
  ko_msgbus_server_t *server = posted->client_request->server;
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_TRACE,
                "Server <%s> now forwarding client response to router...",
                server->service_name.c_str());
  // The server's answer is this process's own, whatever message the
  // handler chose to answer with (one a peer wrote among them).
  posted->reply->arrived_on = 0;
  ko_message_router_on_message(ko_msgbus_get_message_router(server->bus), posted->reply);
  ko_message_release(posted->reply);
  // Comes after the last use of server, because the client request's reference may be what keeps
  // the server alive.
  ko_msgbus_client_request_release(posted->client_request);
  delete posted;
}

// Queues work for the loop with a server reference that the work drops at its end. The reference
// is taken before submitting, since the work may run and drop it before the submit call returns.
// If submitting fails the work never runs, so the reference is dropped here.
int submit(ko_msgbus_server_t *server, ko_loop_worker_cb_t work) {
  server_add_ref(server);
  int rc = ko_loop_worker_submit_work(ko_msgbus_get_loop_worker(server->bus), work, server, 0);
  if (rc != KO_OK) server_drop_ref(server);
  return rc;
}

// Shared by both setopt entry points. Each known option reads one int from args, so callers must
// pass an int. Values are stored without the mutex, so set them before ko_msgbus_server_start.
int server_setopt(ko_msgbus_server_t *server, int option, va_list args) {
  int rc = KO_OK;
  switch (option) {
    case KO_MSGBUS_OPTION_TIMEOUT:
      server->timeout = va_arg(args, int);
      break;
    case KO_MSGBUS_OPTION_REACH:
      server->reachability = va_arg(args, int);
      break;
    case KO_MSGBUS_OPTION_PRIORITY:
      server->priority = va_arg(args, int);
      break;
    case KO_MSGBUS_OPTION_THREAD: {
      // Outside both classes no handler would ever run: refused here.
      const auto value = static_cast<uint32_t>(va_arg(args, int));
      if (ko::msgbus::thread_option_valid(value))
        server->thread_option = value;
      else
        rc = KO_ERROR_UNSUPPORTED_VALUE;
      break;
    }
    case KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED:
      server->accept_untrusted = va_arg(args, int);
      break;
    default:
      // An unknown option reads nothing from args and leaves the server unchanged.
      rc = KO_ERROR_UNSUPPORTED_VALUE;
      break;
  }
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_DEBUG,
                "Server <%s>: <0x%X> option set, return value is <%d>",
                server->service_name.c_str(), static_cast<unsigned>(option), rc);
  return rc;
}

// Copies text into a name of the message (absent when has is false).
int set_name(ko_message_t *message, ko::msgbus::name_field field, bool has,
             const std::string &text) {
  return ko::msgbus::message_set_name(message, field, has ? text.c_str() : nullptr);
}

}  // namespace

extern "C" {

KO_API int ko_msgbus_get_version(uint32_t *version) {
  if (version == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *version = KO_MSGBUS_VERSION;
  return KO_OK;
}

// Builds the server but does not register it; no request arrives before ko_msgbus_server_start.
// The caller owns the one reference and gives it back with ko_msgbus_server_release.
KO_API int ko_msgbus_server_create(ko_msgbus_t *bus, const char *service_name,
                                   ko_msgbus_server_t **server) {
  if (bus == nullptr || service_name == nullptr || server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  std::unique_ptr<ko_msgbus_server_s> s;
  // Both the allocation and the copy of the name can throw. If the copy fails, the unique_ptr
  // frees the server; no logger reference has been taken by then.
  try {
    s = std::make_unique<ko_msgbus_server_s>();
    s->service_name = service_name;
  } catch (const std::bad_alloc &) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  s->base.ops = &kServerOps;
  s->base.ref_count = 1;
  s->base.owner = s.get();
  // Stored without taking a reference, unlike the logger.
  s->bus = bus;
  s->logger = bus->logger;
  if (s->logger != nullptr) ko_logger_inc_ref(s->logger);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "msgbus server <%s> succesfully created",
                service_name);
  *server = s.release();
  return KO_OK;
}

// The caller keeps ownership of args and ends it with va_end.
KO_API int ko_msgbus_server_vsetopt(ko_msgbus_server_t *server, int option, va_list args) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return server_setopt(server, option, args);
}

KO_API int ko_msgbus_server_setopt(ko_msgbus_server_t *server, int option, ...) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  va_list args;
  va_start(args, option);
  int rc = server_setopt(server, option, args);
  va_end(args);
  return rc;
}

// Sets the handler before queuing the registration, so the first request to arrive already finds
// it. KO_OK means that the registration was queued, not that it has taken place.
KO_API int ko_msgbus_server_start(ko_msgbus_server_t *server, ko_msgbus_server_handler_t handler,
                                  void *data) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->handler = handler;
    server->handler_data = data;
  }
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_DEBUG,
                "Submitting async loop work item to register the server <%s>",
                server->service_name.c_str());
  return submit(server, inner_register_server);
}

// Clears the handler, waits for running calls, then queues the unregistration. Requests that still
// arrive before that work runs are dropped in server_call_handler. Call it from outside this
// server's handlers: a handler is itself counted in running, so the wait would not end.
KO_API int ko_msgbus_server_stop(ko_msgbus_server_t *server) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_logger_t *logger = logger_of(server);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Server <%s> stopping...", server->service_name.c_str());
  {
    std::unique_lock<std::mutex> lock(server->mutex);
    server->handler = nullptr;
    // The wait gives up the mutex so that finishing handlers can lower the count. Each one wakes
    // this loop, which checks again: with two running, the first wake-up sees 1 and waits once
    // more.
    while (server->running > 0) {
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                    "Server <%s> waiting for <%d> handlers to complete...",
                    server->service_name.c_str(), server->running);
      server->cond.wait(lock);
    }
  }
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                "Server <%s> stopping, now submitting loop work item to unregister...",
                server->service_name.c_str());
  return submit(server, inner_unregister_server);
}

// Drops the caller's reference only. Queued loop work and unfinished client requests hold their
// own, so the server lives until the last of them ends. It does not unregister; that is the job of
// ko_msgbus_server_stop.
KO_API int ko_msgbus_server_release(ko_msgbus_server_t *server) {
  if (server == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_DEBUG, "msgbus server <%s> releasing...",
                server->service_name.c_str());
  server_drop_ref(server);
  return KO_OK;
}

// Turns the given message into the reply, in place: type, status, correlation id, names and pid
// are overwritten. The requester's source names become the destination names, and the service name
// becomes the source.
KO_API int ko_msgbus_server_client_request_post_result(ko_msgbus_client_request_t *client_request,
                                                       int status, ko_message_t *reply) {
  if (client_request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // A one-way request expects no answer, and without a message there is nothing to send; both
  // count as success.
  if (client_request->oneway || reply == nullptr) return KO_OK;
  ko_msgbus_server_t *server = client_request->server;
  // The new reference comes before the old one is released: when the same message is posted twice,
  // releasing first could destroy it.
  ko_message_add_ref(reply);
  if (client_request->reply != nullptr) ko_message_release(client_request->reply);
  client_request->reply = reply;

  ko::msgbus::message_set_type(reply, KO_MESSAGE_TYPE_REPLY);
  // Only the low 16 bits fit the header: 70000 arrives as 4464, and -1 as 65535.
  reply->header.status = static_cast<uint16_t>(status & 0xFFFF);
  reply->header.correlation_id = client_request->correlation_id;
  int rc = ko::msgbus::message_set_name(reply, ko::msgbus::name_field::source,
                                        server->service_name.c_str());
  if (rc == KO_OK)
    rc = set_name(reply, ko::msgbus::name_field::destination, client_request->has_source_name,
                  client_request->source_name);
  if (rc == KO_OK)
    rc = set_name(reply, ko::msgbus::name_field::destination_qualifier,
                  client_request->has_source_pipe_name, client_request->source_pipe_name);
  // The reply is not sent, but the client request keeps its reference until it is released or
  // another reply is posted.
  if (rc != KO_OK) return rc;
  // The last part of the address, set before the direct completion below, which needs a fully
  // addressed reply.
  reply->header.destination_pid = client_request->source_pid;
  // A synchronous caller of this process that waits for this reply gets it
  // from here, without a trip through the i/o thread first.
  if (ko_msgbus_request_complete_direct(reply)) return KO_OK;

  // For the queued post: keeps the client request, and through it the server, alive until the i/o
  // thread is done, even if the handler returns first.
  ko_msgbus_client_request_add_ref(client_request);
  KO_MSGBUS_LOG(logger_of(server), KO_LOG_SEV_TRACE,
                "Server <%s> now submitting loop work item to post the client response, "
                "destination name: <%s>, pid: <%ld> ",
                server->service_name.c_str(),
                client_request->has_source_name ? client_request->source_name.c_str() : "",
                static_cast<long>(client_request->source_pid));
  // A full queue holds the reply back rather than losing it; on the i/o
  // thread it goes out in the same loop turn when nothing waits before it.
  auto *posted = new (std::nothrow) posted_reply{client_request, reply};
  if (posted == nullptr) {
    // Only the client request's reference has been taken so far; the one on the reply follows
    // after this check.
    ko_msgbus_client_request_release(client_request);
    return KO_ERROR_NO_MEMORY;
  }
  ko_message_add_ref(reply);
  rc = ko_msgbus_submit_reply(server->bus, inner_client_request_post, posted);
  // Nothing was queued, so both references and the carrier are taken back here.
  if (rc != KO_OK) {
    ko_message_release(reply);
    ko_msgbus_client_request_release(client_request);
    delete posted;
  }
  return rc;
}

// Relaxed order is enough, because the caller must already hold a reference that keeps the object
// alive. NULL and a negative count are ignored with KO_OK.
KO_API int ko_msgbus_client_request_add_ref(ko_msgbus_client_request_t *client_request) {
  if (client_request == nullptr) return KO_OK;
  if (client_request->ref_count.load(std::memory_order_relaxed) < 0) return KO_OK;
  client_request->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_msgbus_client_request_release(ko_msgbus_client_request_t *client_request) {
  if (client_request == nullptr) return KO_OK;
  if (client_request->ref_count.load(std::memory_order_relaxed) < 0) return KO_OK;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference;
  // with 2, one holder remains. The acquire-release order makes the other holders' writes visible
  // before the object is torn down.
  if (client_request->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  if (client_request->reply != nullptr) ko_message_release(client_request->reply);
  if (client_request->request != nullptr) ko_message_release(client_request->request);
  // May destroy the server if its host has already released it, so nothing after this line uses
  // the server.
  server_drop_ref(client_request->server);
  delete client_request;
  return KO_OK;
}

}  // extern "C"
