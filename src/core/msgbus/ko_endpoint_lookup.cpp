// Endpoint lookup: turns a service name into a consumer that accepts
// messages for it. A service of this process is found in the router; a
// service of another process is resolved through the broker's name service,
// whose reply names the pipe and the process that serve it; the lookup then
// connects to that pipe (or reuses a connection) and stands in the router
// under the service name, forwarding every request for it down the pipe. The
// broker's own services are reached on the pipe the discovery file names.
//
// Every result reaches its callee from a 0 ms timer on the bus loop, never
// inside the call that caused it. Each callback carries one reference on the
// consumer for the callee; a waiter entry holds a reference on its lookup
// until the callee stops it, so stopping an entry is always safe, and no
// callback is delivered for an entry after it has been stopped.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_ep_lookup.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_named_pipe_server.h"

namespace {

using namespace ko::broker_protocol;

constexpr int kFinished = 0;
constexpr int kResolving = 1;
constexpr int kAvailable = 2;

struct pending_call;

}  // namespace

struct ko_ep_lookup_entry_s {
  ko_ep_lookup_cb_t callback = nullptr;
  void *data = nullptr;
};

struct ko_ep_lookup_s {
  ko_message_consumer_t base;
  ko_msgbus_t *bus = nullptr;
  std::string own_name;
  std::string service_name;
  int64_t pid = -1;
  std::string pipe_name;
  std::string host_name;
  int result = KO_OK;
  int state = kResolving;
  ko_named_pipe_connection_t *connection = nullptr;  // owned by the connection manager
  ko_message_t *discover_request = nullptr;
  // The lookup of the name service that carries the discover request, and
  // this lookup's waiter entry with it (one reference while held).
  ko_message_consumer_t *ns_consumer = nullptr;
  ko_ep_lookup_entry_s *ns_entry = nullptr;
  bool discover_answered = false;
  // The connection the discover reply comes on, told that it is awaited
  // until it came or the lookup ended (one reference while held).
  ko_named_pipe_connection_t *discover_connection = nullptr;
  std::list<ko_ep_lookup_entry_s *> waiters;
  std::list<pending_call *> calls;
  bool connection_status_received = false;
  bool destroying = false;
};

namespace {

int lookup_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void lookup_destroy(ko_message_consumer_t *consumer);

const ko_message_consumer_ops_t kLookupOps = {lookup_on_message, lookup_destroy};

std::atomic<unsigned long> g_lookup_counter{0};

ko_ep_lookup_t *as_lookup(ko_message_consumer_t *consumer) {
  if (consumer == nullptr || consumer->ops != &kLookupOps) return nullptr;
  return static_cast<ko_ep_lookup_t *>(consumer->owner);
}

ko_logger_t *logger_of(const ko_ep_lookup_t *l) {
  return ko_msgbus_get_logger(l->bus);
}

// ---- callbacks from a 0 ms timer ----

struct pending_call {
  uv_timer_t timer{};
  int status = 0;
  ko_ep_lookup_cb_t callback = nullptr;
  void *data = nullptr;
  ko_message_consumer_t *consumer = nullptr;  // the reference handed to the callee
  ko_ep_lookup_entry_s *entry = nullptr;
  ko_ep_lookup_t *lookup = nullptr;  // the lookup that lists this call, if any
  bool cancelled = false;
};

void pending_call_closed(uv_handle_t *handle) {
  delete static_cast<pending_call *>(handle->data);
}

void pending_call_fire(uv_timer_t *timer) {
  auto *call = static_cast<pending_call *>(timer->data);
  if (call->lookup != nullptr) call->lookup->calls.remove(call);
  uv_close(reinterpret_cast<uv_handle_t *>(timer), pending_call_closed);
  if (!call->cancelled)
    call->callback(call->status, call->consumer, call->entry, call->data);
  else
    ko_message_consumer_dec_ref(call->consumer);
}

// Schedules callback(status, consumer, entry, data); the consumer's
// reference passes to the callee. Only when no timer can be had is the
// callback made at once.
void call_async(ko_msgbus_t *bus, ko_ep_lookup_t *lookup, int status, ko_ep_lookup_cb_t callback,
                void *data, ko_message_consumer_t *consumer, ko_ep_lookup_entry_s *entry) {
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                "Calling lookup callback in async way with status <%d> from ep lookup <%p>", status,
                static_cast<void *>(lookup));
  auto *call = new (std::nothrow) pending_call();
  if (call == nullptr || uv_timer_init(ko_msgbus_uv_loop(bus), &call->timer) != 0) {
    delete call;
    callback(status, consumer, entry, data);
    return;
  }
  call->status = status;
  call->callback = callback;
  call->data = data;
  call->consumer = consumer;
  call->entry = entry;
  call->timer.data = call;
  if (lookup != nullptr && entry != nullptr) {
    call->lookup = lookup;
    lookup->calls.push_back(call);
  }
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG, "uv timer data(%p)\n",
                static_cast<void *>(call));
  uv_timer_start(&call->timer, pending_call_fire, 0, 0);
}

// Calls a waiter of the lookup back with the lookup itself as consumer.
void call_waiter(ko_ep_lookup_t *l, ko_ep_lookup_entry_s *entry, int status) {
  ko_message_consumer_inc_ref(&l->base);
  call_async(l->bus, l, status, entry->callback, entry->data, &l->base, entry);
}

void call_every_waiter(ko_ep_lookup_t *l, int status) {
  std::list<ko_ep_lookup_entry_s *> waiters(l->waiters);
  for (ko_ep_lookup_entry_s *entry : waiters) call_waiter(l, entry, status);
}

ko_ep_lookup_entry_s *add_waiter(ko_ep_lookup_t *l, ko_ep_lookup_cb_t callback, void *data) {
  auto *entry = new (std::nothrow) ko_ep_lookup_entry_s();
  if (entry == nullptr) return nullptr;
  try {
    l->waiters.push_back(entry);
  } catch (const std::bad_alloc &) {
    delete entry;
    return nullptr;
  }
  entry->callback = callback;
  entry->data = data;
  ko_message_consumer_inc_ref(&l->base);  // the entry's reference
  return entry;
}

// ---- ending ----

void drop_name_service(ko_ep_lookup_t *l) {
  ko_ep_lookup_release_waiter(&l->ns_consumer, &l->ns_entry);
}

void destroy_timer_closed(uv_handle_t *handle) {
  auto *l = static_cast<ko_ep_lookup_t *>(handle->data);
  delete reinterpret_cast<uv_timer_t *>(handle);
  ko_message_consumer_dec_ref(&l->base);  // taken by destroy_async
}

void destroy_timer_fired(uv_timer_t *timer) {
  uv_close(reinterpret_cast<uv_handle_t *>(timer), destroy_timer_closed);
}

// Takes the lookup out of the router, whose reference is what keeps a
// lookup nobody waits on; once per lookup. The lookup itself goes from a 0 ms
// timer, never inside the call (often its own on_message) that ended it.
void destroy_async(ko_ep_lookup_t *l) {
  if (l->destroying) return;
  l->destroying = true;
  ko_message_consumer_inc_ref(&l->base);
  ko_message_router_remove_consumer(ko_msgbus_get_message_router(l->bus), &l->base);
  drop_name_service(l);
  auto *timer = new (std::nothrow) uv_timer_t();
  if (timer == nullptr || uv_timer_init(ko_msgbus_uv_loop(l->bus), timer) != 0) {
    delete timer;
    ko_message_consumer_dec_ref(&l->base);
    return;
  }
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "uv timer data(%p)\n", static_cast<void *>(timer));
  timer->data = l;
  uv_timer_start(timer, destroy_timer_fired, 0, 0);
}

void finish(ko_ep_lookup_t *l, int status) {
  ko_named_pipe_connection_settle_reply(&l->discover_connection);
  l->state = kFinished;
  l->result = status;
  call_every_waiter(l, status);
  destroy_async(l);
}

// ---- resolving ----

void connect_cb(ko_named_pipe_connection_t *connection, int status, void *data) {
  auto *l = static_cast<ko_ep_lookup_t *>(data);
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "Status from connect callback <%d>", status);
  l->connection_status_received = true;
  if (status == KO_OK) {
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "Connection Established");
    ko_named_pipe_connection_start_receiving(connection);
  } else if (status == KO_ERROR_MSGBUS_CONNECT_FAILED) {
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR, "Connection Failed");
    ko_message_t *notice = nullptr;
    if (ko_message_create(&notice) == KO_OK) {
      ko::msgbus::message_set_type(notice, KO_MESSAGE_TYPE_NOTIFY);
      notice->header.destination_pid = 0;
      notice->header.status = KO_ERROR_MSGBUS_PEER_TERMINATED;
      ko_message_set_property(notice, KO_PIPE_PROP_PIPE_NAME, l->pipe_name.c_str());
      ko_message_router_on_message(ko_msgbus_get_message_router(l->bus), notice);
      ko_message_release(notice);
    }
  } else {
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR, "Unknown status from connect callback");
  }
  ko_message_consumer_dec_ref(&l->base);  // taken for the connect
}

void resolve_start(ko_ep_lookup_t *l) {
  int status = l->result;
  if (status == KO_OK) {
    ko_named_pipe_connection_manager_t *manager =
        ko_msgbus_get_named_pipe_connection_manager(l->bus);
    ko_named_pipe_connection_t *connection = nullptr;
    if (ko_named_pipe_connection_manager_search(manager, l->pipe_name.c_str(), &connection) ==
        KO_OK) {
      KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                    "named pipe connection is already available in named pipe connection manager");
      l->connection = connection;
      ko_named_pipe_connection_release(connection);  // the manager keeps its own
      l->state = kAvailable;
    } else if (ko_msgbus_is_stopping(l->bus)) {
      KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                    "not connecting to pipe <%s> for service <%s>: the bus is stopping",
                    l->pipe_name.c_str(), l->service_name.c_str());
      status = KO_ERROR_MSGBUS_STOPPED;
    } else {
      status = ko_named_pipe_connection_create(ko_msgbus_get_event_loop(l->bus), &connection);
      if (status != KO_OK) {
        KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR, "named pipe connection create failed");
      } else {
        if (ko_msgbus_get_logger(l->bus) != nullptr)
          ko_named_pipe_connection_set_logger(connection, ko_msgbus_get_logger(l->bus));
        ko_named_pipe_connection_set_auth_handler(connection, ko_msgbus_get_auth_handler(l->bus));
        ko_named_pipe_connection_set_passphrase_handler(connection,
                                                        ko_msgbus_get_passphrase_handler(l->bus));
        ko_named_pipe_connection_set_msgbus(connection, l->bus);
        ko_message_consumer_inc_ref(&l->base);  // for the connect callback
        status = ko_named_pipe_connection_connect(connection, ko_msgbus_get_crypto_provider(l->bus),
                                                  l->pipe_name.c_str(), connect_cb, l);
        if (status != KO_OK) {
          KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR, "named pipe connection connect failed");
          ko_named_pipe_connection_release(connection);
          ko_message_consumer_dec_ref(&l->base);
        } else {
          ko_named_pipe_connection_manager_add(manager, l->pipe_name.c_str(), connection);
          ko_named_pipe_connection_set_consumer(
              connection, ko_message_router_as_consumer(ko_msgbus_get_message_router(l->bus)));
          ko_named_pipe_connection_release(connection);  // the manager holds it now
          l->connection = connection;
          KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "named pipe connect succeeded");
          l->state = kAvailable;
        }
      }
    }
  }
  if (status != KO_OK) {
    l->state = kFinished;
    l->result = status;
  }
  call_every_waiter(l, status);
  if (l->state == kFinished) destroy_async(l);
}

// Whether a reply to the discover request came the way the request went: on
// the connection it was sent down, or made in this process when the name
// service is one of its own servers.
bool reply_from_name_service(const ko_ep_lookup_t *l, const ko_message_t *reply) {
  return reply->arrived_on == ko_ep_lookup_link(l->ns_consumer);
}

void take_discover_reply(ko_ep_lookup_t *l, ko_message_t *reply) {
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "Received response from broker with status <%d>",
                reply->header.status);
  const char *type = nullptr;
  if (ko_message_get_property(reply, kPropNameServiceReplyType, &type) != KO_OK) return;
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "Received  response type <%s> from broker", type);
  if (std::strcmp(type, kDiscoverServiceRequest) != 0) return;
  // Only the first answer counts: a second one finds nothing left to drop.
  if (l->discover_answered || l->ns_consumer == nullptr) return;
  if (!reply_from_name_service(l, reply)) {
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_WARNING,
                  "ignoring a discover reply for service <%s> that did not come from the broker",
                  l->service_name.c_str());
    return;
  }
  l->discover_answered = true;
  ko_named_pipe_connection_settle_reply(&l->discover_connection);
  const char *pipe = nullptr, *host = nullptr, *pid = nullptr;
  int status = reply->header.status;
  if (status == KO_OK) {
    ko_message_get_property(reply, kPropServiceId, &pipe);
    ko_message_get_property(reply, kPropHostName, &host);
    ko_message_get_property(reply, kPropPid, &pid);
    char *end = nullptr;
    const long long value = pid != nullptr ? std::strtoll(pid, &end, 10) : 0;
    if (pipe == nullptr || *pipe == '\0' || pid == nullptr || end == pid || *end != '\0' ||
        value <= 0)
      status = KO_ERROR_NOT_FOUND;  // an answer that names no pipe or process
    else
      l->pid = value;
  }
  if (status != KO_OK) {
    l->result = status;
    l->pid = -1;
    l->pipe_name.clear();
    l->host_name.clear();
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                  "Failed to Recevie service info from broker and response status is <%d>", status);
  } else {
    l->result = KO_OK;
    l->pipe_name = pipe;
    l->host_name = host != nullptr ? host : "";
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                  "Received  info from broker, service name: <%s>\n pipe name: <%s>\n pid : <%ld>",
                  l->service_name.c_str(), l->pipe_name.c_str(), static_cast<long>(l->pid));
  }
  drop_name_service(l);
  resolve_start(l);
}

int lookup_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *l = static_cast<ko_ep_lookup_t *>(consumer->owner);
  if (message == nullptr) return KO_OK;
  const int type = ko::msgbus::message_type_of(message);
  const char *destination = message->destination_name;
  // A request for the service, or a publication handed to the lookup of the
  // publish-subscribe service: down the pipe with it.
  if ((type == KO_MESSAGE_TYPE_REQUEST || type == KO_MESSAGE_TYPE_PUBLISH) &&
      destination != nullptr && l->service_name == destination) {
    int sent = KO_ERROR_MSGBUS_CONNECT_FAILED;
    if (l->state == kAvailable && l->connection != nullptr) {
      message->header.destination_pid = l->pid;
      if (ko_named_pipe_connection_manager_is_exist(
              ko_msgbus_get_named_pipe_connection_manager(l->bus), l->connection) == KO_OK) {
        ko_message_consumer_t *c = ko_named_pipe_connection_as_consumer(l->connection);
        sent = c->ops->on_message(c, message);
      } else {
        KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR,
                      "Unexpected, connection <%p> not found in the connection manager",
                      static_cast<void *>(l->connection));
      }
    }
    // A request that goes nowhere ends by its own timer, or at once when
    // the sender hands it here itself and learns why (sent); a publication
    // has none, so what drops it is said here.
    if (sent != KO_OK && type == KO_MESSAGE_TYPE_PUBLISH) {
      const char *topic = nullptr;
      ko_message_get_property(message, KO_MSG_PUBLISH_TOPIC, &topic);
      ko_msgbus_log_publication_not_sent(l->bus, topic, sent);
    }
    return sent;
  } else if (type == KO_MESSAGE_TYPE_REPLY && destination != nullptr && !l->own_name.empty() &&
             l->own_name == destination) {
    take_discover_reply(l, message);
  } else if (type == KO_MESSAGE_TYPE_NOTIFY &&
             message->header.status == KO_ERROR_MSGBUS_PEER_TERMINATED && !l->pipe_name.empty()) {
    const char *pipe = nullptr;
    if (ko_message_get_property(message, KO_PIPE_PROP_PIPE_NAME, &pipe) != KO_OK ||
        pipe == nullptr || l->pipe_name != pipe || l->state == kFinished)
      return KO_OK;
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "Received pipe <%s> connection termination",
                  pipe);
    ko_named_pipe_connection_manager_t *manager =
        ko_msgbus_get_named_pipe_connection_manager(l->bus);
    ko_named_pipe_connection_t *connection = nullptr;
    if (ko_named_pipe_connection_manager_search(manager, pipe, &connection) == KO_OK) {
      if (ko_named_pipe_connection_manager_remove(manager, connection) == KO_OK)
        ko_named_pipe_connection_close(connection, 0);
      ko_named_pipe_connection_release(connection);
    }
    l->connection = nullptr;
    finish(l, KO_ERROR_MSGBUS_CONNECT_FAILED);
  }
  return KO_OK;
}

// Takes entry out of l's waiters: no callback reaches it any more. Answers
// whether it was there; the entry's reference on l is the caller's to drop.
bool remove_waiter(ko_ep_lookup_t *l, ko_ep_lookup_entry_s *entry) {
  auto it = std::find(l->waiters.begin(), l->waiters.end(), entry);
  if (it == l->waiters.end()) return false;
  l->waiters.erase(it);
  for (pending_call *call : l->calls)
    if (call->entry == entry) call->cancelled = true;
  delete entry;
  return true;
}

void lookup_destroy(ko_message_consumer_t *consumer) {
  auto *l = static_cast<ko_ep_lookup_t *>(consumer->owner);
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG, "ep lookup <%p> destroyed", static_cast<void *>(l));
  // A lookup still waiting on the name service when its bus is released (the
  // stop closed the broker's pipe before the answer came) lets that lookup
  // go too. Its loop has ended, so nothing is scheduled on it: the entry is
  // only taken out.
  if (l->ns_consumer != nullptr) {
    ko_ep_lookup_t *ns = as_lookup(l->ns_consumer);
    if (ns != nullptr && l->ns_entry != nullptr && remove_waiter(ns, l->ns_entry))
      ko_message_consumer_dec_ref(&ns->base);  // the entry's reference
    ko_message_consumer_dec_ref(l->ns_consumer);
  }
  ko_named_pipe_connection_settle_reply(&l->discover_connection);
  for (ko_ep_lookup_entry_s *entry : l->waiters) delete entry;
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_TRACE, "lookup cb data cleaned");
  ko_message_release(l->discover_request);
  delete l;
}

void name_service_lookup_cb(int status, ko_message_consumer_t *consumer,
                            ko_ep_lookup_entry_s *entry, void *data) {
  auto *l = static_cast<ko_ep_lookup_t *>(data);
  if (status == KO_ERROR_MSGBUS_LOOKUP_PENDING) {
    // The broker's pipe is still being resolved: keep the entry, the final
    // answer follows.
    if (l->ns_consumer == nullptr && entry != nullptr) {
      l->ns_consumer = consumer;
      l->ns_entry = entry;
    } else {
      ko_message_consumer_dec_ref(consumer);
    }
    return;
  }
  if (status == KO_OK && l->state == kResolving && l->discover_request != nullptr) {
    KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                  "Received broker consumer, sending service <%s> pipe name request msg",
                  l->service_name.c_str());
    if (l->ns_consumer == nullptr) {
      l->ns_consumer = consumer;
      l->ns_entry = entry;
    } else {
      ko_message_consumer_dec_ref(consumer);
    }
    ko_message_t *request = l->discover_request;
    l->discover_request = nullptr;
    if (l->discover_connection == nullptr)
      l->discover_connection = ko_ep_lookup_await_reply(l->ns_consumer);
    l->ns_consumer->ops->on_message(l->ns_consumer, request);
    ko_message_release(request);
    return;
  }
  if (status == KO_OK) {
    // Nothing to send any more (the lookup ended meanwhile).
    if (entry != nullptr && l->ns_consumer == nullptr) ko_ep_lookup_stop(consumer, entry);
    ko_message_consumer_dec_ref(consumer);
    return;
  }
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_ERROR,
                "Unable to send the service <%s> pipe name request msg to broker",
                l->service_name.c_str());
  if (entry != nullptr && l->ns_consumer == nullptr) ko_ep_lookup_stop(consumer, entry);
  ko_message_consumer_dec_ref(consumer);
  if (l->state == kFinished) return;
  finish(l, status == KO_ERROR_MSGBUS_CONNECT_FAILED ? KO_ERROR_MSGBUS_BROKER_UNREACHABLE : status);
}

int make_discover_request(ko_ep_lookup_t *l, int64_t broker_pid) {
  ko_message_t *m = nullptr;
  int rc = ko_message_create(&m);
  if (rc != KO_OK) return rc;
  ko::msgbus::message_set_type(m, KO_MESSAGE_TYPE_REQUEST);
  rc = ko::msgbus::message_set_name(m, ko::msgbus::name_field::source, l->own_name.c_str());
  if (rc == KO_OK)
    rc = ko::msgbus::message_set_name(m, ko::msgbus::name_field::destination, kNameService);
  m->header.destination_pid = broker_pid;
  if (rc == KO_OK)
    rc = ko_message_set_property(m, kPropNameServiceRequestType, kDiscoverServiceRequest);
  if (rc == KO_OK) rc = ko_message_set_property(m, kPropServiceName, l->service_name.c_str());
  if (rc != KO_OK) {
    ko_message_release(m);
    return rc;
  }
  l->discover_request = m;
  return KO_OK;
}

// Undoes a start that cannot go on: no callback reaches the caller.
int abandon(ko_ep_lookup_t *l, ko_ep_lookup_entry_s *entry, int rc) {
  ko_ep_lookup_stop(&l->base, entry);
  l->state = kFinished;
  destroy_async(l);
  return rc;
}

int start_new_lookup(ko_msgbus_t *bus, const char *service_name, ko_ep_lookup_cb_t callback,
                     void *data) {
  // A stopping bus resolves nothing through the broker any more.
  if (ko_msgbus_is_stopping(bus)) return KO_ERROR_MSGBUS_STOPPED;
  auto *l = new (std::nothrow) ko_ep_lookup_t();
  if (l == nullptr) return KO_ERROR_NO_MEMORY;
  l->base.ops = &kLookupOps;
  l->base.ref_count = 1;
  l->base.owner = l;
  l->bus = bus;
  try {
    l->service_name = service_name;
  } catch (const std::bad_alloc &) {
    delete l;
    return KO_ERROR_NO_MEMORY;
  }
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                "<%s> service lookup start, ep lookup <%p>", service_name, static_cast<void *>(l));
  int rc = ko_message_router_add_consumer(ko_msgbus_get_message_router(bus), &l->base, service_name,
                                          KO_CONSUMER_KIND_LOOKUP);
  // From here the router's reference keeps the lookup (with those of its
  // waiters), so that a lookup still listed when the bus goes is freed with
  // the router.
  ko_message_consumer_dec_ref(&l->base);
  if (rc != KO_OK) return rc;
  ko_ep_lookup_entry_s *entry = add_waiter(l, callback, data);
  if (entry == nullptr) {
    l->state = kFinished;
    destroy_async(l);
    return KO_ERROR_NO_MEMORY;
  }

  const bool broker_service = std::strcmp(service_name, kNameService) == 0 ||
                              std::strcmp(service_name, kPubsubService) == 0;
  if (broker_service) {
    const char *pipe = ko_msgbus_get_broker_pipe_name(bus);
    const int64_t pid = ko_msgbus_get_broker_pid(bus);
    if (pipe == nullptr || *pipe == '\0' || pid == -1) {
      KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_TRACE,
                    "Broker information is not available, It seems Broker is not runnng....");
      return abandon(l, entry, KO_ERROR_MSGBUS_BROKER_UNAVAILABLE);
    }
    KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                  "Resolving broker services connection, broker pipe name <%s>", pipe);
    try {
      l->pipe_name = pipe;
    } catch (const std::bad_alloc &) {
      return abandon(l, entry, KO_ERROR_NO_MEMORY);
    }
    l->pid = pid;
    l->result = KO_OK;
    resolve_start(l);
    return KO_OK;
  }

  const int64_t broker_pid = ko_msgbus_get_broker_pid(bus);
  if (broker_pid == -1) {
    KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_TRACE,
                  "Broker pid is not available, It seems Broker is not runnng....");
    return abandon(l, entry, KO_ERROR_MSGBUS_BROKER_UNAVAILABLE);
  }
  char name[64];
  std::snprintf(name, sizeof name, "ko.ep.lookup.internal.%08X.%lu",
                static_cast<unsigned>(ko::msgbus::os_current_pid()), ++g_lookup_counter);
  try {
    l->own_name = name;
  } catch (const std::bad_alloc &) {
    return abandon(l, entry, KO_ERROR_NO_MEMORY);
  }
  rc = make_discover_request(l, broker_pid);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_ERROR,
                  "Failed to create the pipe name request message - error <%d>", rc);
    return abandon(l, entry, rc);
  }
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                "resolve request message created source name <%s> for service <%s>", name,
                service_name);
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                "Searching broker consumer and sending the service <%s> resolve request to name "
                "service",
                service_name);
  // The pending answer goes first, so that the caller always sees 516 before
  // the outcome (timers of the same time-out fire in the order they start).
  call_waiter(l, entry, KO_ERROR_MSGBUS_LOOKUP_PENDING);
  // The lookup lives at least until the name service has answered it.
  rc = ko_ep_lookup_start(bus, kNameService, KO_MSGBUS_REACH_OUTPROC, name_service_lookup_cb, l);
  if (rc != KO_OK) return abandon(l, entry, rc);
  return KO_OK;
}

}  // namespace

int ko_ep_lookup_start(ko_msgbus_t *bus, const char *service_name, int reachability,
                       ko_ep_lookup_cb_t callback, void *data) {
  if (bus == nullptr || service_name == nullptr || callback == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  int kind = -1;
  ko_message_consumer_t *consumer = nullptr;
  int rc = ko_message_router_search_consumer(ko_msgbus_get_message_router(bus), service_name,
                                             reachability != 0, &kind, &consumer);
  if (rc == KO_OK) {
    if (kind == KO_CONSUMER_KIND_SERVER && consumer != nullptr) {
      ko_message_consumer_inc_ref(consumer);
      call_async(bus, nullptr, KO_OK, callback, data, consumer, nullptr);
      return KO_OK;
    }
    ko_ep_lookup_t *l = as_lookup(consumer);
    if (kind != KO_CONSUMER_KIND_LOOKUP || l == nullptr) return KO_ERROR_MSGBUS_IO;
    KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                  "Service <%s> found in local search and status of ep lookup is <%d>",
                  service_name, l->state);
    if (l->state == kFinished) return KO_ERROR_MSGBUS_CONNECT_FAILED;
    ko_ep_lookup_entry_s *entry = add_waiter(l, callback, data);
    if (entry == nullptr) {
      KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_CRITICAL, "Out of Memory");
      return KO_ERROR_MSGBUS_IO;
    }
    call_waiter(l, entry, l->state == kAvailable ? KO_OK : KO_ERROR_MSGBUS_LOOKUP_PENDING);
    return KO_OK;
  }
  KO_MSGBUS_LOG(ko_msgbus_get_logger(bus), KO_LOG_SEV_DEBUG,
                "Service <%s> not found in local search and reachability is <%d>", service_name,
                reachability);
  if (reachability == KO_MSGBUS_REACH_INPROC) return KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND;
  return start_new_lookup(bus, service_name, callback, data);
}

int ko_ep_lookup_stop(ko_message_consumer_t *lookup, ko_ep_lookup_entry_s *entry) {
  if (lookup == nullptr || entry == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_ep_lookup_t *l = as_lookup(lookup);
  if (l == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!remove_waiter(l, entry)) return KO_ERROR_NOT_FOUND;
  KO_MSGBUS_LOG(logger_of(l), KO_LOG_SEV_DEBUG,
                "ep lookup <%p> stop, connection status Received  <%s> ref count <%d>",
                static_cast<void *>(l), l->connection_status_received ? "yes" : "No",
                static_cast<int>(__atomic_load_n(&l->base.ref_count, __ATOMIC_ACQUIRE)));
  if (l->waiters.empty() && l->connection_status_received) destroy_async(l);
  ko_message_consumer_dec_ref(&l->base);  // the entry's reference
  return KO_OK;
}

int64_t ko_ep_lookup_target_pid(const ko_message_consumer_t *consumer) {
  ko_ep_lookup_t *l = as_lookup(const_cast<ko_message_consumer_t *>(consumer));
  return l != nullptr ? l->pid : 0;
}

uint64_t ko_ep_lookup_link(const ko_message_consumer_t *consumer) {
  ko_ep_lookup_t *l = as_lookup(const_cast<ko_message_consumer_t *>(consumer));
  if (l == nullptr) return 0;
  return l->connection != nullptr ? ko_named_pipe_connection_link(l->connection) : kNoLink;
}

int ko_ep_lookup_send(ko_message_consumer_t *consumer, ko_message_t *request) {
  if (as_lookup(consumer) == nullptr || request == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return lookup_on_message(consumer, request);
}

ko_named_pipe_connection_t *ko_ep_lookup_await_reply(const ko_message_consumer_t *consumer) {
  ko_ep_lookup_t *l = as_lookup(const_cast<ko_message_consumer_t *>(consumer));
  if (l == nullptr || l->state != kAvailable || l->connection == nullptr ||
      ko_named_pipe_connection_manager_is_exist(ko_msgbus_get_named_pipe_connection_manager(l->bus),
                                                l->connection) != KO_OK)
    return nullptr;
  ko_named_pipe_connection_add_ref(l->connection);
  ko_named_pipe_connection_await_reply(l->connection);
  return l->connection;
}

void ko_ep_lookup_release_waiter(ko_message_consumer_t **lookup, ko_ep_lookup_entry_s **entry) {
  if (lookup == nullptr || *lookup == nullptr) return;
  ko_message_consumer_t *held = *lookup;
  ko_ep_lookup_entry_s *waiter = entry != nullptr ? *entry : nullptr;
  *lookup = nullptr;
  if (entry != nullptr) *entry = nullptr;
  ko_ep_lookup_stop(held, waiter);
  ko_message_consumer_dec_ref(held);
}
