// Message router: the consumers of the process in insertion order, and the
// delivery of each message to every consumer whose kind accepts its type.
//
// Where a message comes from decides where it may go. A message made in
// this process goes wherever its kind and addresses lead: to a server, a
// request, a subscriber of this process, or through a lookup or an accepted
// connection to another process. A message that a peer wrote (it arrived on
// a connection: arrived_on of ko_message_s) is delivered only to this
// process's own endpoints: a request to the server registered under its
// name, a reply to the request, lookup or local broker of this process that
// awaits it (each takes only the reply to what it sent, on the link it sent
// it on), a publication to this process's subscribers. It is never written
// to another connection and never handed to a lookup to be sent on in this
// process's name. Only the broker's process forwards, and only
// publications: they keep the publisher's auth info, by which the broker's
// books, filters and accounts judge and charge them. A notice is only ever
// made here, by a connection about its own link: one that a peer wrote
// reaches nobody. A kind not named here takes nothing that a peer wrote.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_message_router.h"
#include "utils/common/ko_counted_notice.h"

namespace {

struct router_entry {
  ko_message_consumer_t *consumer;
  bool has_name;
  std::string name;
  int kind;
};

using entry_list = std::list<router_entry>;

int router_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void router_destroy(ko_message_consumer_t *consumer);

const ko_message_consumer_ops_t kRouterOps = {router_on_message, router_destroy};

bool kind_accepts(int kind, const ko_message_t *message) {
  int type = ko::msgbus::message_type_of(message);
  switch (kind) {
    case KO_CONSUMER_KIND_SERVER:
      return type == KO_MESSAGE_TYPE_REQUEST;
    case KO_CONSUMER_KIND_REQUEST:
      return type == KO_MESSAGE_TYPE_REPLY;
    case KO_CONSUMER_KIND_SUBSCRIBER:
      return type == KO_MESSAGE_TYPE_PUBLISH;
    case KO_CONSUMER_KIND_CONNECTION:
      return type != KO_MESSAGE_TYPE_REQUEST && message->header.destination_pid != 0;
    case KO_CONSUMER_KIND_LOOKUP:
      return type == KO_MESSAGE_TYPE_REQUEST || type == KO_MESSAGE_TYPE_REPLY ||
             type == KO_MESSAGE_TYPE_NOTIFY;
    case KO_CONSUMER_KIND_BROKER:
      return type == KO_MESSAGE_TYPE_REPLY || type == KO_MESSAGE_TYPE_NOTIFY;
    default:
      return false;
  }
}

// Whether a consumer of kind takes a message that a peer wrote (see the
// head of this file); forwards: this is the broker's process.
bool kind_takes_arrived(int kind, const ko_message_t *message, bool forwards) {
  const int type = ko::msgbus::message_type_of(message);
  switch (kind) {
    case KO_CONSUMER_KIND_SERVER:
      return type == KO_MESSAGE_TYPE_REQUEST;
    case KO_CONSUMER_KIND_REQUEST:
    case KO_CONSUMER_KIND_LOOKUP:
    case KO_CONSUMER_KIND_BROKER:
      return type == KO_MESSAGE_TYPE_REPLY;
    case KO_CONSUMER_KIND_SUBSCRIBER:
      return type == KO_MESSAGE_TYPE_PUBLISH;
    case KO_CONSUMER_KIND_CONNECTION:
      return forwards && type == KO_MESSAGE_TYPE_PUBLISH && message->header.destination_pid != 0;
    default:
      return false;
  }
}

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

struct ko_message_router_s {
  ko_message_consumer_t base;  // first: the router is a consumer too
  entry_list entries;
  // One cursor per delivery in progress (deliveries nest when a consumer
  // sends from its on_message); removing an entry moves every cursor on it.
  std::vector<entry_list::iterator *> cursors;
  ko_logger_t *logger = nullptr;
  bool forwards = false;  // the broker's process
  // What peers wrote that would have been sent on, or taken as a notice:
  // told once a minute, with the count of the others.
  ko::counted_notice<> withheld{60'000'000'000, 1};
};

namespace {

ko_message_router_t *router_of(ko_message_consumer_t *consumer) {
  return static_cast<ko_message_router_t *>(consumer->owner);
}

bool publish_from_untrusted(ko_message_router_t *router, const ko_message_t *message) {
  if (ko::msgbus::message_type_of(message) != KO_MESSAGE_TYPE_PUBLISH ||
      message->auth_info == nullptr)
    return false;
  int trust = 0, pid = 0;
  ko_message_auth_info_get_attribute(message->auth_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &trust);
  ko_message_auth_info_get_attribute(message->auth_info, KO_MESSAGE_AUTH_INFO_PID, &pid);
  if (trust == KO_TRUST_LEVEL_TRUSTED) return false;
  KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_WARNING, "discarding the published message from <%ld>",
                static_cast<long>(pid));
  return true;
}

// Whether entry, had message been made here, would have sent it on to
// another process or taken it as a notice about this process's links.
bool would_pass_on(const router_entry &entry, const ko_message_t *message) {
  if (ko::msgbus::message_type_of(message) == KO_MESSAGE_TYPE_NOTIFY ||
      entry.kind == KO_CONSUMER_KIND_CONNECTION)
    return true;
  return entry.kind == KO_CONSUMER_KIND_LOOKUP && entry.has_name &&
         message->destination_name != nullptr && entry.name == message->destination_name;
}

// A peer's message that this process does not pass on: told once a minute
// (whoever writes them may write many), the others counted.
void note_withheld(ko_message_router_t *router, const ko_message_t *message) {
  uint64_t untold = 0;
  if (!router->withheld.occur(monotonic_ns(), &untold)) return;
  int pid = 0, uid = -1;
  if (message->auth_info != nullptr) {
    ko_message_auth_info_get_attribute(message->auth_info, KO_MESSAGE_AUTH_INFO_PID, &pid);
    ko_message_auth_info_get_attribute(message->auth_info, KO_MESSAGE_AUTH_INFO_UID, &uid);
  }
  KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_WARNING,
                "not passing on a message of type <%d> for <%s> that process <%d> of user <%d> "
                "wrote: what a peer writes goes only to this process's own endpoints (%llu more "
                "since the last such line)",
                ko::msgbus::message_type_of(message),
                message->destination_name != nullptr ? message->destination_name : "", pid, uid,
                static_cast<unsigned long long>(untold));
}

int router_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  if (consumer == nullptr || message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_message_router_t *router = router_of(consumer);
  if (publish_from_untrusted(router, message)) return KO_OK;
  const bool arrived = message->arrived_on != 0;
  bool withheld = false;

  // Keep the router alive for the whole walk, even if a consumer drops the
  // last outside reference while it runs.
  ko_message_consumer_inc_ref(&router->base);
  entry_list::iterator cursor = router->entries.begin();
  try {
    router->cursors.push_back(&cursor);
  } catch (const std::bad_alloc &) {
    ko_message_consumer_dec_ref(&router->base);
    return KO_ERROR_NO_MEMORY;
  }
  while (cursor != router->entries.end()) {
    entry_list::iterator current = cursor++;
    if (!kind_accepts(current->kind, message)) continue;
    if (arrived && !kind_takes_arrived(current->kind, message, router->forwards)) {
      withheld = withheld || would_pass_on(*current, message);
      continue;
    }
    ko_message_consumer_t *target = current->consumer;
    // The consumer may remove itself (dropping the router's reference)
    // while it runs; it must outlive its own call.
    ko_message_consumer_inc_ref(target);
    target->ops->on_message(target, message);
    ko_message_consumer_dec_ref(target);
  }
  auto &cursors = router->cursors;
  cursors.erase(std::find(cursors.begin(), cursors.end(), &cursor));
  if (withheld) note_withheld(router, message);
  ko_message_consumer_dec_ref(&router->base);
  return KO_OK;
}

void router_destroy(ko_message_consumer_t *consumer) {
  ko_message_router_t *router = router_of(consumer);
  while (!router->entries.empty()) {
    ko_message_consumer_t *held = router->entries.front().consumer;
    router->entries.pop_front();
    KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_DEBUG, "Message router consumer <%p> refcount <%d> ",
                  static_cast<void *>(held),
                  static_cast<int>(std::atomic_ref<int32_t>(held->ref_count).load()));
    // Exactly the router's own reference: whoever else holds the consumer
    // keeps it.
    ko_message_consumer_dec_ref(held);
  }
  KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_DEBUG, "Message router destroyed");
  delete router;
}

}  // namespace

void ko_message_router_set_forwarding(ko_message_router_s *router, bool forwards) {
  if (router != nullptr) router->forwards = forwards;
}

extern "C" {

KO_API int ko_message_consumer_inc_ref(ko_message_consumer_t *consumer) {
  if (consumer == nullptr) return KO_OK;
  std::atomic_ref<int32_t> count(consumer->ref_count);
  if (count.load(std::memory_order_relaxed) < 0) return KO_OK;
  count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_message_consumer_dec_ref(ko_message_consumer_t *consumer) {
  if (consumer == nullptr) return KO_OK;
  std::atomic_ref<int32_t> count(consumer->ref_count);
  if (count.load(std::memory_order_relaxed) < 0) return KO_OK;
  if (count.fetch_sub(1, std::memory_order_acq_rel) == 1 && consumer->ops != nullptr &&
      consumer->ops->destroy != nullptr)
    consumer->ops->destroy(consumer);
  return KO_OK;
}

KO_API int ko_message_router_create(ko_message_router_t **router) {
  if (router == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *r = new (std::nothrow) ko_message_router_s();
  if (r == nullptr) return KO_ERROR_NO_MEMORY;
  r->base.ops = &kRouterOps;
  r->base.ref_count = 1;
  r->base.owner = r;
  *router = r;
  return KO_OK;
}

KO_API int ko_message_router_set_logger(ko_message_router_t *router, ko_logger_t *logger) {
  if (router == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  router->logger = logger;
  return KO_OK;
}

KO_API int ko_message_router_add_consumer(ko_message_router_t *router,
                                          ko_message_consumer_t *consumer, const char *name,
                                          int kind) {
  if (router == nullptr || consumer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    router->entries.push_back(
        router_entry{consumer, name != nullptr, name != nullptr ? name : "", kind});
  } catch (const std::bad_alloc &) {
    KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  ko_message_consumer_inc_ref(consumer);
  return KO_OK;
}

KO_API int ko_message_router_remove_consumer(ko_message_router_t *router,
                                             ko_message_consumer_t *consumer) {
  if (router == nullptr || consumer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto it = std::find_if(router->entries.begin(), router->entries.end(),
                         [consumer](const router_entry &e) { return e.consumer == consumer; });
  if (it == router->entries.end()) return KO_ERROR_BAD_ARGUMENT;
  for (entry_list::iterator *cursor : router->cursors)
    if (*cursor == it) ++*cursor;
  router->entries.erase(it);
  ko_message_consumer_dec_ref(consumer);
  return KO_OK;
}

KO_API int ko_message_router_search_consumer(ko_message_router_t *router, const char *name,
                                             int any_kind, int *kind,
                                             ko_message_consumer_t **consumer) {
  if (router == nullptr || name == nullptr || kind == nullptr || consumer == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  for (const router_entry &e : router->entries) {
    if (!e.has_name || e.name != name) continue;
    if (any_kind == 0 && e.kind != KO_CONSUMER_KIND_SERVER) continue;
    *consumer = e.consumer;
    *kind = e.kind;
    KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_DEBUG, "<%s> service found in router", name);
    return KO_OK;
  }
  KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_DEBUG, "<%s> service is not available in router", name);
  return KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND;
}

KO_API int ko_message_router_dump_consumers(ko_message_router_t *router) {
  if (router == nullptr) return KO_ERROR_BAD_ARGUMENT;
  for (const router_entry &e : router->entries)
    if (e.has_name)
      KO_MSGBUS_LOG(router->logger, KO_LOG_SEV_DEBUG,
                    "consumer name <%s> , consumer <%p> type <%d>", e.name.c_str(),
                    static_cast<void *>(e.consumer), e.kind);
  return KO_OK;
}

KO_API int ko_message_router_release(ko_message_router_t *router) {
  if (router == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_message_consumer_dec_ref(&router->base);
}

KO_API ko_message_consumer_t *ko_message_router_as_consumer(ko_message_router_t *router) {
  return router != nullptr ? &router->base : nullptr;
}

KO_API int ko_message_router_on_message(ko_message_router_t *router, ko_message_t *message) {
  if (router == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return router_on_message(&router->base, message);
}

}  // extern "C"
