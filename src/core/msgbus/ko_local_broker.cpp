// Local broker: the registrar of the process. It lists servers and
// subscribers in the router and announces those reachable from other
// processes to the broker's name service or publish-subscribe service,
// keeping every registration so that one left unsent (no broker known yet)
// or cut off (the broker's pipe went down) is sent again later. It also
// cleans up the connections that other processes opened to this process's
// pipe once they go down.
#include "core/msgbus/ko_local_broker.h"

#include <uv.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <unordered_map>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_ep_lookup.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_named_pipe_server.h"

namespace {

using namespace ko::broker_protocol;

// Registration states.
constexpr int kRegUnregistering = 0;
constexpr int kRegSent = 1;
constexpr int kRegToSend = 2;
// Unregistration states.
constexpr int kUnregNone = 0;
constexpr int kUnregSent = 3;
constexpr int kUnregToSend = 4;

struct registration {
  std::string name;
  ko_message_consumer_t *consumer = nullptr;  // identity only: the router holds it
  bool service = false;
  int reg_state = kRegToSend;
  int unreg_state = kUnregNone;
  bool registering = true;  // the kind of request the entry sends next
  ko_message_t *request = nullptr;
  ko_local_broker_s *broker = nullptr;
  // The lookup that carried the request, while the entry is one of its
  // waiters: a registration stays a waiter, so that a link-down of the
  // broker's pipe makes it pending again.
  ko_message_consumer_t *lookup = nullptr;  // one reference
  ko_ep_lookup_entry_s *lookup_entry = nullptr;
  // Names the request in flight: a lookup callback carries it, so that an
  // answer to an earlier request of the entry, or to an entry already freed,
  // is recognised and let go.
  uint64_t ticket = 0;
};

// Tickets of the requests in flight, for every local broker of the process.
std::mutex g_tickets_lock;
std::unordered_map<uint64_t, registration *> g_tickets;
uint64_t g_next_ticket = 0;

// A ticket is also the correlation id of the request it names (32 bits),
// so that the broker's reply finds its entry.
uint64_t ticket_issue(registration *entry) {
  std::lock_guard<std::mutex> guard(g_tickets_lock);
  if (entry->ticket != 0) g_tickets.erase(entry->ticket);
  do {
    g_next_ticket = (g_next_ticket + 1) & 0xFFFFFFFFu;
  } while (g_next_ticket == 0 || g_tickets.count(g_next_ticket) != 0);
  entry->ticket = g_next_ticket;
  g_tickets[entry->ticket] = entry;
  return entry->ticket;
}

void ticket_void(registration *entry) {
  std::lock_guard<std::mutex> guard(g_tickets_lock);
  if (entry->ticket != 0) g_tickets.erase(entry->ticket);
  entry->ticket = 0;
}

registration *ticket_redeem(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(g_tickets_lock);
  auto it = g_tickets.find(ticket);
  return it != g_tickets.end() ? it->second : nullptr;
}

}  // namespace

struct ko_local_broker_s {
  ko_message_consumer_t base;
  ko_msgbus_t *bus = nullptr;
  ko_message_router_t *router = nullptr;
  ko_logger_t *logger = nullptr;
  ko_named_pipe_server_t *pipe_server = nullptr;
  bool server_started = false;
  std::string pipe_name;
  std::list<registration *> registrations;
  std::list<registration *> detached;  // unregistrations still in flight
  std::string router_name;
  // Registrations refused or not delivered are sent again after this delay
  // (see schedule_retry); it starts again from kFirstRetryDelayMs once the
  // broker takes one.
  uv_timer_t *retry_timer = nullptr;
  uint64_t retry_delay_ms = 0;
};

namespace {

int broker_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void broker_destroy(ko_message_consumer_t *consumer);

const ko_message_consumer_ops_t kBrokerOps = {broker_on_message, broker_destroy};

constexpr uint64_t kFirstRetryDelayMs = 1000;
constexpr uint64_t kMaxRetryDelayMs = 30000;

void drop_lookup(registration *entry) {
  ko_ep_lookup_release_waiter(&entry->lookup, &entry->lookup_entry);
}

void entry_free(registration *entry) {
  ticket_void(entry);
  drop_lookup(entry);
  ko_message_release(entry->request);
  delete entry;
}

int make_request(ko_local_broker_s *b, registration *entry, ko_message_t **out) {
  ko_message_t *m = nullptr;
  int rc = ko_message_create(&m);
  if (rc != KO_OK) return rc;
  ko::msgbus::message_set_type(m, KO_MESSAGE_TYPE_REQUEST);
  rc = ko::msgbus::message_set_name(m, ko::msgbus::name_field::source, b->router_name.c_str());
  m->header.source_pid = ko::msgbus::os_current_pid();
  const char *product = ko_msgbus_get_product_id(b->bus);
  if (product == nullptr) product = "";
  auto set = [&](const char *key, const char *value) {
    if (rc == KO_OK) rc = ko_message_set_property(m, key, value);
  };
  if (entry->service) {
    if (rc == KO_OK)
      rc = ko::msgbus::message_set_name(m, ko::msgbus::name_field::destination, kNameService);
    m->header.destination_pid = entry->name == kNameService ? -1 : ko_msgbus_get_broker_pid(b->bus);
    set(kPropServiceName, entry->name.c_str());
    set(kPropNameServiceRequestType,
        entry->registering ? kRegisterServiceRequest : kUnregisterServiceRequest);
    set(kPropProductId, product);
    if (!b->pipe_name.empty()) set(kPropServiceId, b->pipe_name.c_str());
  } else {
    if (rc == KO_OK)
      rc = ko::msgbus::message_set_name(m, ko::msgbus::name_field::destination, kPubsubService);
    m->header.destination_pid = ko_msgbus_get_broker_pid(b->bus);
    set(kPropPubsubServiceRequestType,
        entry->registering ? kRegisterSubscriberRequest : kUnregisterSubscriberRequest);
    set(kPropSubscriberTopic, entry->name.c_str());
    set(kPropProductId, product);
    set(kPropServiceId, b->pipe_name.empty() ? "0" : b->pipe_name.c_str());
  }
  set(kPropHostName, kLocalHost);
  set(kPropSkipResponse, entry->registering ? "0" : "1");
  if (rc != KO_OK) {
    ko_message_release(m);
    return rc;
  }
  *out = m;
  return KO_OK;
}

void broker_lookup_cb(int status, ko_message_consumer_t *consumer, ko_ep_lookup_entry_s *waiter,
                      void *data);

void retry_pending(uv_timer_t *timer) {
  auto *b = static_cast<ko_local_broker_s *>(timer->data);
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_INFO, "sending the pending registrations again");
  ko_local_broker_check_registrations(b, 0);
}

// A registration the broker refused, or whose request did not reach a
// broker that is known, is sent again after a delay that doubles with every
// failure (kFirstRetryDelayMs up to kMaxRetryDelayMs); the delay it waits is
// answered.
uint64_t schedule_retry(ko_local_broker_s *b) {
  b->retry_delay_ms = b->retry_delay_ms == 0 ? kFirstRetryDelayMs
                                             : std::min(b->retry_delay_ms * 2, kMaxRetryDelayMs);
  if (b->retry_timer != nullptr && !uv_is_active(reinterpret_cast<uv_handle_t *>(b->retry_timer)))
    uv_timer_start(b->retry_timer, retry_pending, b->retry_delay_ms, 0);
  return b->retry_delay_ms;
}

// Builds the entry's request and starts the lookup of the service that takes
// it. A lookup that cannot start (no broker known) leaves the entry's states
// as they were; its request is dropped.
int send_entry(ko_local_broker_s *b, registration *entry) {
  const char *what = entry->registering ? "Registration" : "Unregistration";
  // A new request replaces whatever the entry sent before: it stops being a
  // waiter of the earlier lookup, and answers to that one are let go.
  drop_lookup(entry);
  ticket_void(entry);
  ko_message_release(entry->request);
  entry->request = nullptr;
  int rc = make_request(b, entry, &entry->request);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_ERROR,
                  "Failed to create reg/unreg request message for <%s>", entry->name.c_str());
    return rc;
  }
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                entry->service ? "Message created for %s of <%s> service"
                               : "Message created for %s of <%s> subscriber",
                what, entry->name.c_str());
  const char *target = entry->service ? kNameService : kPubsubService;
  const uint64_t ticket = ticket_issue(entry);
  entry->request->header.correlation_id = static_cast<uint32_t>(ticket);
  rc = ko_ep_lookup_start(b->bus, target, KO_MSGBUS_REACH_OUTPROC, broker_lookup_cb,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(ticket)));
  if (rc != KO_OK) {
    ticket_void(entry);
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_TRACE,
                  entry->service ? "Service <%s> %s is not done as broker information is not "
                                   "available, however it works for inproc clients"
                                 : "Subscriber <%s> %s is not done as broker information is not "
                                   "available, however it works for inproc clients",
                  entry->name.c_str(), what);
    ko_message_release(entry->request);
    entry->request = nullptr;
  }
  return rc;
}

// Keeps (lookup, waiter) as the lookup the entry waits on, with the
// reference the callback brought; a second reference of the same lookup is
// dropped.
void keep_lookup(registration *entry, ko_message_consumer_t *consumer,
                 ko_ep_lookup_entry_s *waiter) {
  if (entry->lookup == nullptr) {
    entry->lookup = consumer;
    entry->lookup_entry = waiter;
  } else {
    ko_message_consumer_dec_ref(consumer);
  }
}

void broker_lookup_cb(int status, ko_message_consumer_t *consumer, ko_ep_lookup_entry_s *waiter,
                      void *data) {
  const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  registration *entry = ticket_redeem(ticket);
  if (entry == nullptr) {
    // The entry sent a newer request, or is gone: this answer is nobody's.
    if (waiter != nullptr) ko_ep_lookup_stop(consumer, waiter);
    ko_message_consumer_dec_ref(consumer);
    return;
  }
  ko_local_broker_s *b = entry->broker;

  if (status == KO_ERROR_MSGBUS_LOOKUP_PENDING) {
    // Resolution goes on; the final answer follows for the same waiter.
    if (waiter != nullptr)
      keep_lookup(entry, consumer, waiter);
    else
      ko_message_consumer_dec_ref(consumer);
    return;
  }

  if (status != KO_OK) {
    // The lookup failed, or the broker's pipe went down after the request
    // was handed on: the entry is to be sent again once the broker is back.
    // That holds for unregistrations too: a failed one is retried, not
    // forgotten.
    if (waiter != nullptr && entry->lookup == nullptr) ko_ep_lookup_stop(consumer, waiter);
    ko_message_consumer_dec_ref(consumer);
    drop_lookup(entry);
    ticket_void(entry);
    if (entry->registering)
      entry->reg_state = kRegToSend;
    else
      entry->unreg_state = kUnregToSend;
    ko_message_release(entry->request);
    entry->request = nullptr;
    // The broker is known but its pipe did not take the request (it may be
    // short of descriptors, or going down): try again later.
    const uint64_t delay = schedule_retry(b);
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                  "%s of <%s> did not reach the broker (<%d>); it is sent again in %llu ms",
                  entry->registering ? "registration" : "unregistration", entry->name.c_str(),
                  status, static_cast<unsigned long long>(delay));
    return;
  }

  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG, "Local broker lookup cb received status <%d>", status);
  if (consumer != nullptr && entry->request != nullptr)
    consumer->ops->on_message(consumer, entry->request);
  ko_message_release(entry->request);
  entry->request = nullptr;
  if (waiter != nullptr)
    keep_lookup(entry, consumer, waiter);
  else
    ko_message_consumer_dec_ref(consumer);
  if (entry->registering) {
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                  "Local broker lookup cb execution on service/subscriber <%s> registration",
                  entry->name.c_str());
    entry->reg_state = kRegSent;
  } else {
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                  "Local broker lookup cb execution on service/subscriber <%s> unregistration",
                  entry->name.c_str());
    entry->unreg_state = kUnregSent;
    b->detached.remove(entry);
    entry_free(entry);
  }
}

// ---- the pipe of this process ----

void new_connection_cb(ko_named_pipe_connection_t *connection, void *data) {
  auto *b = static_cast<ko_local_broker_s *>(data);
  char name[255];
  std::snprintf(name, sizeof name, "%s_%p", b->pipe_name.c_str(), static_cast<void *>(connection));
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                "Adding new accepted connection object with pipe name <%s>", name);
  ko_named_pipe_connection_manager_t *manager = ko_msgbus_get_named_pipe_connection_manager(b->bus);
  ko_named_pipe_connection_manager_add(manager, name, connection);
  ko_message_router_add_consumer(b->router, ko_named_pipe_connection_as_consumer(connection),
                                 nullptr, KO_CONSUMER_KIND_CONNECTION);
  ko_named_pipe_connection_set_consumer(connection, ko_message_router_as_consumer(b->router));
  ko_named_pipe_connection_set_pipe_name(connection, name);
  ko_named_pipe_connection_start_receiving(connection);
}

int start_pipe_server(ko_local_broker_s *b) {
  static std::random_device device;
  char name[256];
  std::snprintf(name, sizeof name, "ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_%lu.%p_%lu",
                static_cast<unsigned long>(ko::msgbus::os_current_pid()),
                static_cast<void *>(b->pipe_server),
                static_cast<unsigned long>(device() & 0x7FFFFFFF));
  ko_named_pipe_server_set_msgbus(b->pipe_server, b->bus);
  ko_named_pipe_server_set_auth_handler(b->pipe_server, ko_msgbus_get_auth_handler(b->bus));
  ko_named_pipe_server_set_passphrase_handler(b->pipe_server,
                                              ko_msgbus_get_passphrase_handler(b->bus));
  int rc = ko_named_pipe_server_start(b->pipe_server, ko_msgbus_get_crypto_provider(b->bus), name,
                                      new_connection_cb, b);
  if (rc != KO_OK) return rc;
  const char *path = nullptr;
  ko_named_pipe_server_get_pipe_name(b->pipe_server, &path);
  b->pipe_name = path != nullptr ? path : "";
  b->server_started = true;
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG, "named pipe server started from local broker");
  return KO_OK;
}

// A link-down of a connection accepted by this process's pipe: tell the
// in-process subscribers which peer ended, and let the connection go.
void handle_link_down(ko_local_broker_s *b, ko_message_t *message) {
  const char *pipe = nullptr;
  if (b->pipe_name.empty() ||
      ko_message_get_property(message, KO_PIPE_PROP_PIPE_NAME, &pipe) != KO_OK || pipe == nullptr)
    return;
  // An accepted connection is named "<server path>_<address>": the prefix
  // must be the whole server path and the separator, never an empty path.
  const std::string prefix = b->pipe_name + "_";
  if (std::strncmp(pipe, prefix.c_str(), prefix.size()) != 0) return;
  const char *peer_pid = nullptr;
  if (ko_message_get_property(message, KO_PIPE_PROP_PEER_PID, &peer_pid) == KO_OK &&
      peer_pid != nullptr) {
    ko_message_t *notice = nullptr;
    if (ko_message_create(&notice) == KO_OK) {
      if (ko_message_set_property(notice, KO_PIPE_PROP_PEER_PID, peer_pid) == KO_OK)
        ko_msgbus_publish(b->bus, kPeerEndTerminationTopic, KO_MSGBUS_REACH_INPROC, notice);
      ko_message_release(notice);
    }
  }
  ko_named_pipe_connection_manager_t *manager = ko_msgbus_get_named_pipe_connection_manager(b->bus);
  ko_named_pipe_connection_t *connection = nullptr;
  if (ko_named_pipe_connection_manager_search(manager, pipe, &connection) != KO_OK) return;
  ko_message_router_remove_consumer(b->router, ko_named_pipe_connection_as_consumer(connection));
  if (ko_named_pipe_connection_manager_remove(manager, connection) == KO_OK)
    ko_named_pipe_connection_close(connection, 0);
  ko_named_pipe_connection_release(connection);
}

// The broker's answer to a registration: a refusal (the name is held by
// another process, the broker could not look at this process, ...) leaves
// the entry to be sent again, and is never taken for a registration made.
void registration_answered(ko_local_broker_s *b, ko_message_t *reply) {
  registration *entry = ticket_redeem(reply->header.correlation_id);
  if (entry == nullptr || entry->broker != b || !entry->registering || entry->reg_state != kRegSent)
    return;
  // Only the link the request went out on answers it.
  if (reply->arrived_on != ko_ep_lookup_link(entry->lookup)) return;
  const int status = reply->header.status;
  if (status == KO_OK) {
    b->retry_delay_ms = 0;
    return;
  }
  drop_lookup(entry);
  ticket_void(entry);
  entry->reg_state = kRegToSend;
  const uint64_t delay = schedule_retry(b);
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_ERROR,
                "the broker refused the registration of %s <%s> with status <%d>; it is sent "
                "again in %llu ms",
                entry->service ? "service" : "subscriber", entry->name.c_str(), status,
                static_cast<unsigned long long>(delay));
}

int broker_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *b = static_cast<ko_local_broker_s *>(consumer->owner);
  if (message == nullptr) return KO_OK;
  const int type = ko::msgbus::message_type_of(message);
  if (type == KO_MESSAGE_TYPE_REPLY) {
    if (message->destination_name == nullptr || b->router_name != message->destination_name)
      return KO_OK;
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG, "Received response from broker with status <%d>",
                  message->header.status);
    const char *reply_type = nullptr;
    if (ko_message_get_property(message, kPropNameServiceReplyType, &reply_type) != KO_OK &&
        ko_message_get_property(message, kPropPubsubServiceReplyType, &reply_type) != KO_OK)
      return KO_OK;
    KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG, "Received response type <%s> from broker",
                  reply_type);
    if (is_registration_request_type(reply_type)) {
      KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG,
                    "Not expecting any content in reply from broker for register and unregister "
                    "requests");
      registration_answered(b, message);
    } else
      KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_ERROR, "Unknown Response type <%s> from broker",
                    reply_type);
  } else if (type == KO_MESSAGE_TYPE_NOTIFY &&
             message->header.status == KO_ERROR_MSGBUS_PEER_TERMINATED) {
    handle_link_down(b, message);
  }
  return KO_OK;
}

void broker_destroy(ko_message_consumer_t *consumer) {
  auto *b = static_cast<ko_local_broker_s *>(consumer->owner);
  ko_named_pipe_server_release(b->pipe_server);
  KO_MSGBUS_LOG(b->logger, KO_LOG_SEV_DEBUG, "local broker destroyed");
  delete b;
}

registration *find_entry(ko_local_broker_s *b, ko_message_consumer_t *consumer, bool service) {
  for (registration *e : b->registrations)
    if (e->consumer == consumer && e->service == service) return e;
  return nullptr;
}

}  // namespace

int ko_local_broker_create(ko_event_loop_t *loop, ko_message_router_t *router,
                           ko_local_broker_t **broker) {
  if (broker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *broker = nullptr;
  ko_named_pipe_server_t *server = nullptr;
  if (ko_named_pipe_server_create(loop, &server) != KO_OK) return KO_ERROR_MSGBUS_PIPE_SERVER;
  auto *b = new (std::nothrow) ko_local_broker_s();
  if (b == nullptr) {
    ko_named_pipe_server_release(server);
    return KO_ERROR_NO_MEMORY;
  }
  try {
    char name[64];
    std::snprintf(name, sizeof name, "ko.local.broker.internal.%08X",
                  static_cast<unsigned>(ko::msgbus::os_current_pid()));
    b->router_name = name;
  } catch (...) {
    ko_named_pipe_server_release(server);
    delete b;
    return KO_ERROR_NO_MEMORY;
  }
  b->base.ops = &kBrokerOps;
  b->base.ref_count = 1;
  b->base.owner = b;
  b->router = router;
  b->pipe_server = server;
  *broker = b;
  return KO_OK;
}

int ko_local_broker_set_logger(ko_local_broker_t *broker, ko_logger_t *logger) {
  if (broker == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  broker->logger = logger;
  ko_named_pipe_server_set_logger(broker->pipe_server, logger);
  return KO_OK;
}

int ko_local_broker_start(ko_msgbus_t *bus, ko_local_broker_t *broker) {
  if (broker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  broker->bus = bus;
  uv_loop_t *loop = ko_msgbus_uv_loop(bus);
  if (broker->retry_timer == nullptr && loop != nullptr) {
    auto *timer = new (std::nothrow) uv_timer_t();
    if (timer != nullptr && uv_timer_init(loop, timer) == 0) {
      timer->data = broker;
      broker->retry_timer = timer;
    } else {
      delete timer;
    }
  }
  return ko_message_router_add_consumer(broker->router, &broker->base, nullptr,
                                        KO_CONSUMER_KIND_BROKER);
}

int ko_local_broker_stop(ko_local_broker_t *broker) {
  if (broker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (broker->server_started) {
    ko_named_pipe_server_stop(broker->pipe_server);
    broker->server_started = false;
    KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG, "Named pipe server stopped");
  }
  // Registrations stop being waiters of their lookups now, while the loop
  // still runs: the lookups go with the bus.
  for (registration *e : broker->registrations) drop_lookup(e);
  for (registration *e : broker->detached) drop_lookup(e);
  if (broker->retry_timer != nullptr) {
    uv_timer_stop(broker->retry_timer);
    uv_close(reinterpret_cast<uv_handle_t *>(broker->retry_timer),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_timer_t *>(h); });
    broker->retry_timer = nullptr;
  }
  return ko_message_router_remove_consumer(broker->router, &broker->base);
}

int ko_local_broker_release(ko_local_broker_t *broker) {
  if (broker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG, "local broker Releases");
  for (registration *e : broker->registrations) entry_free(e);
  for (registration *e : broker->detached) entry_free(e);
  broker->registrations.clear();
  broker->detached.clear();
  ko_message_consumer_dec_ref(&broker->base);
  return KO_OK;
}

int ko_local_broker_consumer_register(ko_local_broker_t *broker, ko_message_consumer_t *consumer,
                                      const char *name, int reachability, int service) try {
  if (broker == nullptr || consumer == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG, "%s <%s> Registration",
                service ? "Service" : "Subscriber", name);
  int rc = ko_message_router_add_consumer(
      broker->router, consumer, name,
      service ? KO_CONSUMER_KIND_SERVER : KO_CONSUMER_KIND_SUBSCRIBER);
  if (rc != KO_OK) return rc;
  if (reachability == KO_MSGBUS_REACH_INPROC) return KO_OK;
  if (service && !broker->server_started) {
    rc = start_pipe_server(broker);
    if (rc != KO_OK) {
      ko_message_router_remove_consumer(broker->router, consumer);
      KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG, "Failed to start named pipe server");
      return rc;
    }
  }
  auto *entry = new (std::nothrow) registration();
  if (entry == nullptr) return KO_ERROR_NO_MEMORY;
  entry->name = name;
  entry->consumer = consumer;
  entry->service = service != 0;
  entry->broker = broker;
  broker->registrations.push_back(entry);
  send_entry(broker, entry);
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

namespace {

bool filter_held_by_another(const ko_local_broker_t *broker, const registration *entry) {
  for (const registration *e : broker->registrations)
    if (e != entry && !e->service && e->name == entry->name) return true;
  return false;
}

}  // namespace

int ko_local_broker_consumer_unregister(ko_local_broker_t *broker, ko_message_consumer_t *consumer,
                                        const char *name, int reachability, int service) {
  if (broker == nullptr || consumer == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG, "%s <%s> Unregistration",
                service ? "Service" : "Subscriber", name);
  if (reachability > KO_MSGBUS_REACH_INPROC) {
    registration *entry = find_entry(broker, consumer, service != 0);
    if (entry != nullptr && service == 0 && filter_held_by_another(broker, entry)) {
      // The broker keeps one filter text per process: another subscriber
      // of this process still needs its publications.
      broker->registrations.remove(entry);
      entry_free(entry);
    } else if (entry != nullptr) {
      broker->registrations.remove(entry);
      entry->consumer = nullptr;
      broker->detached.push_back(entry);
      entry->registering = false;
      entry->reg_state = kRegUnregistering;
      entry->unreg_state = kUnregToSend;
      // An unregistration that cannot be sent now stays listed and is sent
      // once the broker is known again.
      send_entry(broker, entry);
    }
  }
  ko_message_router_remove_consumer(broker->router, consumer);
  return KO_OK;
}

int ko_local_broker_check_registrations(ko_local_broker_t *broker, int all) {
  if (broker == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(broker->logger, KO_LOG_SEV_DEBUG,
                "Trying to register/unregister pending services/subscribers");
  int rc = KO_OK;
  // Copies: a send may finish an entry.
  std::list<registration *> listed(broker->registrations);
  for (registration *e : listed) {
    // Without the all flag, only entries waiting for the broker: not those
    // sent, nor those whose request is on its way.
    if (all == 0 && (e->reg_state != kRegToSend || e->ticket != 0)) continue;
    e->registering = true;
    e->reg_state = kRegToSend;
    rc = send_entry(broker, e);
  }
  std::list<registration *> leaving(broker->detached);
  for (registration *e : leaving) {
    if (e->unreg_state != kUnregToSend || e->ticket != 0) continue;
    rc = send_entry(broker, e);
  }
  return rc;
}

int ko_local_broker_pending_count(const ko_local_broker_t *broker) {
  if (broker == nullptr) return 0;
  int count = 0;
  for (const registration *e : broker->registrations)
    if (e->reg_state == kRegToSend) ++count;
  for (const registration *e : broker->detached)
    if (e->unreg_state == kUnregToSend) ++count;
  return count;
}
