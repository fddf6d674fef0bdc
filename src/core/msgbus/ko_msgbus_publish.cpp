// Publishing: the i/o thread stamps a publication, hands it to this
// process's subscribers through the router and, for a reachability above 0,
// sends a copy of it to the broker's publish-subscribe service.
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/msgbus/ko_ep_lookup.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"

namespace {

constexpr const char *kPubsubService = "ko.msgbus.pubsub_service.service";

struct publication {
  int reachability = 0;
  std::string topic;
  ko_message_t *message = nullptr;  // one reference
  ko_message_t *remote = nullptr;   // the broker's copy, one reference
  ko_msgbus_t *bus = nullptr;
  // On the bus's book of what waits for the broker, until the connection to
  // it has queued the copy (which then holds a charge of its own).
  ko::msgbus::outgoing_charge outgoing;
};

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Whether a publication of bytes for the broker fits the bus's book: a
// charge that holds it, or an empty one, told once in an interval and then
// counted.
ko::msgbus::outgoing_charge take_outgoing(ko_msgbus_t *bus, const char *topic, size_t bytes) {
  auto charge = ko::msgbus::outgoing_charge::take(bus->outgoing, bytes);
  if (charge) return charge;
  uint64_t untold = 0;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(bus->outgoing_lock);
    tell = bus->outgoing_refused.occur(monotonic_ns(), &untold);
  }
  if (tell)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "publication of topic <%s> refused: %llu publications (about %llu bytes) wait "
                  "for the broker to take them (at most %llu, %llu bytes); %llu more refused "
                  "since the last notice",
                  topic, static_cast<unsigned long long>(bus->outgoing.messages()),
                  static_cast<unsigned long long>(bus->outgoing.bytes()),
                  static_cast<unsigned long long>(ko::msgbus::outgoing_book::kMaxMessages),
                  static_cast<unsigned long long>(ko::msgbus::outgoing_book::kMaxBytes),
                  static_cast<unsigned long long>(untold));
  return charge;
}

void cleanup_self(publication *record) {
  KO_MSGBUS_LOG(record->bus->logger, KO_LOG_SEV_DEBUG, "Clean up publisher data");
  ko_message_release(record->message);
  if (record->remote != nullptr) ko_message_release(record->remote);
  delete record;
}

int copy_entry(const char *key, ko_variant_t *value, void *data, ko_bool_t *) {
  return ko_table_add_entry(static_cast<ko_table_t *>(data), key, value);
}

// A publication of its own for the broker: same header, names, properties
// (a copy of the table) and payload. Local subscribers' pool callbacks may
// still read the original while this one is addressed, encoded and sent.
int copy_for_remote(ko_message_t *message, ko_message_t **out) {
  ko_message_t *copy = nullptr;
  int rc = ko_message_create(&copy);
  if (rc != KO_OK) return rc;
  copy->header = message->header;
  for (auto field :
       {ko::msgbus::name_field::source, ko::msgbus::name_field::destination,
        ko::msgbus::name_field::source_qualifier, ko::msgbus::name_field::destination_qualifier})
    if (rc == KO_OK) rc = ko::msgbus::message_set_name(copy, field, message->name(field));
  if (rc == KO_OK) rc = ko_table_foreach(message->properties, copy_entry, copy->properties);
  if (rc == KO_OK && message->payload != nullptr)
    rc = ko_message_set_payload(copy, message->payload);
  if (rc == KO_OK && message->wqt != nullptr) {
    ko_message_wqt_properties_add_ref(message->wqt);
    copy->wqt = message->wqt;
  }
  if (rc != KO_OK) {
    ko_message_release(copy);
    return rc;
  }
  *out = copy;
  return KO_OK;
}

void address_to_broker(ko_msgbus_t *bus, ko_message_t *message) {
  ko::msgbus::message_set_name(message, ko::msgbus::name_field::destination, kPubsubService);
  message->header.destination_pid = ko_msgbus_known_broker_pid(bus);
}

void lookup_cb(int status, ko_message_consumer_t *consumer, ko_ep_lookup_entry_s *entry,
               void *data) {
  auto *record = static_cast<publication *>(data);
  if (status == KO_OK && consumer != nullptr) {
    KO_MSGBUS_LOG(record->bus->logger, KO_LOG_SEV_DEBUG,
                  "look up callback is Invoked with status <%d>, Sending msg to broker", status);
    // The lookup's consumer logs a publication it cannot send on.
    consumer->ops->on_message(consumer, record->remote);
  } else {
    ko_msgbus_log_publication_not_sent(
        record->bus, record->topic.c_str(),
        status == KO_OK ? KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND : status);
  }
  if (consumer != nullptr) {
    if (entry != nullptr) ko_ep_lookup_stop(consumer, entry);
    ko_message_consumer_dec_ref(consumer);
  }
  cleanup_self(record);
}

void inner_publish_message(void *data) {
  auto *record = static_cast<publication *>(data);
  ko_msgbus_t *bus = record->bus;
  ko_message_t *message = record->message;
  ko::msgbus::message_set_type(message, KO_MESSAGE_TYPE_PUBLISH);
  ko_message_set_property(message, KO_MSG_PUBLISH_TOPIC, record->topic.c_str());

  if (ko_msgbus_is_msgbusbroker_enabled(bus)) {
    if (record->reachability == KO_MSGBUS_REACH_INPROC)
      message->header.destination_pid = 0;
    else
      address_to_broker(bus, message);
    ko_message_router_on_message(bus->router, message);
    cleanup_self(record);
    return;
  }

  if (record->reachability != KO_MSGBUS_REACH_INPROC) {
    if (copy_for_remote(message, &record->remote) != KO_OK) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_ERROR, "Failed to copy publication for the broker");
    } else {
      address_to_broker(bus, record->remote);
    }
  }
  message->header.destination_pid = 0;
  ko_message_router_on_message(bus->router, message);
  if (record->remote == nullptr) {
    cleanup_self(record);
    return;
  }
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Publishing message to Broker");
  const int rc = ko_ep_lookup_start(bus, kPubsubService, record->reachability, lookup_cb, record);
  if (rc != KO_OK) {
    ko_msgbus_log_publication_not_sent(bus, record->topic.c_str(), rc);
    cleanup_self(record);
  }
}

struct filter_change {
  ko_msgbus_t *bus;
  ko_msgbus_publication_filter_t filter;
  void *data;
};

void inner_set_publication_filter(void *data) {
  auto *change = static_cast<filter_change *>(data);
  change->bus->publication_filter = change->filter;
  change->bus->publication_filter_data = change->data;
  ko_msgbus_forget_judged_publication(change->bus);
}

}  // namespace

// A stopping bus ends every lookup still under way and closes its
// connections, so a publication made just before the stop is named here
// rather than dropped without a trace.
void ko_msgbus_log_publication_not_sent(ko_msgbus_t *bus, const char *topic, int status) {
  uint64_t untold = 0;
  {
    std::lock_guard<std::mutex> lock(bus->outgoing_lock);
    if (!bus->outgoing_not_sent.occur(monotonic_ns(), &untold)) return;
  }
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                "publication of topic <%s> not sent to the broker%s: status <%d>; %llu more not "
                "sent since the last notice",
                topic != nullptr ? topic : "",
                ko_msgbus_is_stopping(bus) ? ", the bus is stopping" : "", status,
                static_cast<unsigned long long>(untold));
}

bool ko_msgbus_publication_wanted(ko_msgbus_t *bus, int64_t peer_pid,
                                  const ko_message_t *publication) {
  if (bus == nullptr || bus->publication_filter == nullptr) return true;
  // The same publication goes to every connection of a process: its filters
  // are matched once, however many connections lead to it. The publication
  // is held while it is remembered, so no other takes its place meanwhile.
  if (bus->judged_publication != publication) {
    ko_msgbus_forget_judged_publication(bus);
    ko_message_add_ref(const_cast<ko_message_t *>(publication));
    bus->judged_publication = const_cast<ko_message_t *>(publication);
  } else if (const auto it = bus->judged_for.find(peer_pid); it != bus->judged_for.end()) {
    return it->second;
  }
  const char *topic = nullptr;
  if (ko_message_get_property(publication, KO_MSG_PUBLISH_TOPIC, &topic) != KO_OK ||
      topic == nullptr)
    return false;
  int publisher_uid = -1;
  if (publication->auth_info != nullptr)
    ko_message_auth_info_get_attribute(publication->auth_info, KO_MESSAGE_AUTH_INFO_UID,
                                       &publisher_uid);
  const bool wanted = bus->publication_filter(peer_pid, topic, publisher_uid, publication,
                                              bus->publication_filter_data) != 0;
  try {
    bus->judged_for.emplace(peer_pid, wanted);
  } catch (const std::bad_alloc &) {
    // Judged again for the next connection.
  }
  return wanted;
}

void ko_msgbus_forget_judged_publication(ko_msgbus_t *bus) {
  bus->judged_for.clear();
  if (bus->judged_publication == nullptr) return;
  ko_message_release(bus->judged_publication);
  bus->judged_publication = nullptr;
}

extern "C" {

KO_API void ko_msgbus_charge_turn(ko_msgbus_t *bus, int64_t uid, unsigned packets) {
  if (bus == nullptr || uid < 0) return;  // a user not known is charged nothing
  for (unsigned i = 0; i < packets && ko_msgbus_turn_allows(bus, uid); ++i)
    ko_msgbus_turn_took(bus, uid);
}

KO_API int ko_msgbus_peer_connected(const ko_msgbus_t *bus, int64_t pid) {
  return bus != nullptr && ko_named_pipe_connection_manager_leads_to(bus->connection_manager, pid);
}

KO_API int ko_msgbus_set_publication_filter(ko_msgbus_t *bus, ko_msgbus_publication_filter_t filter,
                                            void *data) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  filter_change change{bus, filter, data};
  if (bus->run_state.load() == 0) {
    // No i/o thread yet.
    inner_set_publication_filter(&change);
    return KO_OK;
  }
  return ko_loop_worker_submit_work(bus->loop_worker, inner_set_publication_filter, &change, 1);
}

KO_API int ko_msgbus_publish(ko_msgbus_t *bus, const char *topic, int reachability,
                             ko_message_t *message) {
  if (bus == nullptr || topic == nullptr || message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (reachability == KO_MSGBUS_REACH_WQT || reachability == KO_MSGBUS_REACH_CS_CLIENT)
    return KO_ERROR_NOT_SUPPORTED;
  auto *record = new (std::nothrow) publication();
  if (record == nullptr) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  try {
    record->topic = topic;
  } catch (const std::bad_alloc &) {
    delete record;
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  record->reachability = reachability;
  record->bus = bus;
  // What goes on to the broker waits on the bus's book until it is written;
  // past the book's bound the publisher is told at once (its subscribers in
  // this process get nothing either: the publication was not made).
  if (reachability != KO_MSGBUS_REACH_INPROC && !ko_msgbus_is_msgbusbroker_enabled(bus)) {
    record->outgoing =
        take_outgoing(bus, topic, ko::msgbus::estimated_size(message) + std::strlen(topic));
    if (!record->outgoing) {
      delete record;
      return KO_ERROR_BUFFER_CAPACITY;
    }
  }
  ko_message_add_ref(message);
  record->message = message;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "topic <%s> reachability <%d>", topic, reachability);
  int rc = ko_loop_worker_submit_work(bus->loop_worker, inner_publish_message, record, 0);
  if (rc != KO_OK) {
    ko_message_release(message);
    delete record;
  }
  return rc;
}

}  // extern "C"
