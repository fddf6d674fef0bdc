// Named-pipe connection: authentication, pid exchange, the ordered send
// queue, packet decoding, link-down notices and close.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "core/msgbus/ko_named_pipe_auth.h"
#include "core/msgbus/ko_named_pipe_folder.h"
#include "ko/ko_deserializer.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "ko/ko_serializer.h"
#include "utils/common/ko_alloc.h"
#include "utils/serialization/ko_deserializer_space.h"

namespace {

// What one accepted connection may hold for its peer, whose peer pays
// alone for what it does not take:
//  - the answers it asked for: its reading stops while kPauseQueuedMessages
//    of them wait, until kResumeQueuedMessages remain (a peer that asks
//    faster than it takes answers is slowed down, not cut off); past
//    kMaxQueuedMessages or kMaxQueuedBytes one is dropped;
//  - what it is offered (publications for it, requests for its services),
//    of whatever user: past kMaxOfferedMessages or kMaxOfferedBytes one is
//    dropped, counted and told once a minute; and while more than
//    kWatchOfferedMessages or kWatchOfferedBytes of it wait and no write to
//    the peer completes for kStallGraceMs, the peer takes nothing: what it
//    is offered is dropped until it has taken its queue down to
//    kResumeOfferedMessages, and after kStallCutMs more without a write it
//    is cut. A peer that reads at its pace is never cut: past the watch
//    level, a connection of its own user that offers it more waits for
//    room (a publisher for that user's subscriber), while another user's
//    offers take at most their share of the queue and are dropped past it.
// Every queued message is also charged to the peer's user's account on
// behalf of the user who caused it (ko_user_accounts.h): past its share,
// the message is dropped. Bytes of a packet the peer has not finished are
// bounded too: a peer past one whole packet, or whose bytes would take what
// its user's connections hold of unfinished packets past the user's share,
// is cut; so is one whose partial packet makes no progress for the idle
// limit.
constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kPauseQueuedMessages = 1024;
constexpr size_t kResumeQueuedMessages = 256;
constexpr size_t kMaxQueuedBytes = 32u * 1024u * 1024u;
constexpr size_t kMaxOfferedMessages = 1024;
constexpr size_t kMaxOfferedBytes = 2 * ko::msgbus::kMaxPacket;
constexpr size_t kWatchOfferedMessages = 256;
constexpr size_t kWatchOfferedBytes = 16u * 1024u * 1024u;
constexpr size_t kResumeOfferedMessages = 64;
// A connection of the peer's own user that offers it more waits for room
// from this many of that user's offers until they are down to the other.
constexpr size_t kHoldUserOfferedMessages = 128;
constexpr size_t kResumeUserOfferedMessages = 32;
constexpr uint64_t kStallGraceMs = 5000;
constexpr uint64_t kStallCutMs = 30000;
// What a connection this process dialed holds of its own messages (its
// requests and publications) for a peer that does not take them: past it a
// message is refused (the request ends with KO_ERROR_BUFFER_CAPACITY), and
// the link stays. Publications are held back before they get here, at half
// of it (ko_msgbus_outgoing.h), so requests to the broker's services still
// find room behind a full load of them.
constexpr size_t kMaxDialedQueuedMessages = 2 * 4096;
constexpr size_t kMaxDialedQueuedBytes = 2 * 32u * 1024u * 1024u;
constexpr uint64_t kPartialPacketIdleMs = 10000;
// What a partial packet must gain for its idle limit to start again: a few
// bytes now and then do not keep it, while a whole packet coming at any
// pace a loaded machine gives (this much in every 10 s) is never cut.
constexpr size_t kPartialPacketProgress = 64u * 1024u;
// One write carries queued packets up to about this many bytes (or one
// packet that is larger), so that a busy connection keeps up with what one
// turn of the loop reads.
constexpr size_t kWriteBatchBytes = 256u * 1024u;
// An accepted connection carries the messages of many senders (a
// subscriber's publications of every publisher): its queue serves them in
// turns, but what has left the queue is served in order. So its writes are
// smaller, and it lets the kernel hold about one of them (fit_send_buffer):
// a peer that takes its messages slowly then finds only a few of one
// sender's ahead of the next sender's.
constexpr size_t kAcceptedWriteBatchBytes = 8u * 1024u;

int connection_on_message(ko_message_consumer_t *consumer, ko_message_t *message);
void connection_destroy(ko_message_consumer_t *consumer);

const ko_message_consumer_ops_t kConnectionOps = {connection_on_message, connection_destroy};

// Why a connection reads nothing more from its peer for now, also what it
// has received and not yet handled; it reads again once no reason is left.
enum stop_reason : uint8_t {
  stop_backlog = 1u << 0,       // the bus's loop worker has no room for its packets' work
  stop_own_queue = 1u << 1,     // its peer leaves too many of its own answers untaken on it
  stop_service_hold = 1u << 2,  // a service of this process holds it (hold_reading)
  stop_turn = 1u << 3,          // its user has had its packets of this turn of the i/o thread
  stop_room = 1u << 4,          // a peer of its own user it sends to has no room yet
};

}  // namespace

namespace ko::msgbus {

// A publication in its pipe form, framed as a packet: encoded once and
// written by every connection that sends it (the broker sends one
// publication down every connection whose process wants it), its bytes
// held once until the last of those writes completes.
struct encoded_packet {
  ko_msgbus_s *bus = nullptr;
  ko_message_t *message = nullptr;  // one reference, while the entry names it
  ko_serializer_t *serializer = nullptr;
  const char *data = nullptr;
  size_t size = 0;
  encoded_packet() = default;
  encoded_packet(const encoded_packet &) = delete;
  encoded_packet &operator=(const encoded_packet &) = delete;
  ~encoded_packet() {
    if (bus != nullptr) {
      const auto it = bus->encoded.find(message);
      if (it != bus->encoded.end() && it->second.expired()) bus->encoded.erase(it);
    }
    if (message != nullptr) ko_message_release(message);
    if (serializer != nullptr) ko_serializer_destroy(serializer);
  }
};

// The bytes of a message queued for the peers of one user (owner), charged
// once to its account however many of the user's connections it waits on
// (the broker queues one publication on every connection whose process
// wants it); the charge goes with the last of those entries or writes.
struct queued_payload {
  ko_msgbus_s *bus = nullptr;
  ko_message_t *message = nullptr;  // one reference, while the entry names it
  int64_t owner = -1;
  charge bytes;
  queued_payload() = default;
  queued_payload(const queued_payload &) = delete;
  queued_payload &operator=(const queued_payload &) = delete;
  ~queued_payload() {
    if (bus != nullptr) {
      const auto it = bus->queued_payloads.find({message, owner});
      if (it != bus->queued_payloads.end() && it->second.expired()) bus->queued_payloads.erase(it);
    }
    if (message != nullptr) ko_message_release(message);
  }
};

}  // namespace ko::msgbus

struct ko_named_pipe_connection_s {
  ko_message_consumer_t base;  // first: the connection is a consumer
  ko_event_loop_t *event_loop = nullptr;
  uv_loop_t *loop = nullptr;
  uv_pipe_t pipe{};        // descriptor passing; data points at the connection
  bool pipe_open = false;  // initialised and not yet closed
  std::string pipe_name;
  bool is_server = false;
  bool dialed = false;  // made by ko_named_pipe_connection_connect
  bool write_pending = false;
  bool authenticated = false;
  bool closing = false;
  bool graceful = false;              // closing once the queue is drained
  uv_timer_t *drain_timer = nullptr;  // bounds the wait of a graceful close
  bool broken = false;                // a write found the peer end gone
  bool link_down_sent = false;
  bool stream_cut = false;  // undecodable bytes: nothing more is read
  uint64_t link = 0;        // serial: the link its messages arrived on
  ko_message_consumer_t *consumer = nullptr;
  ko_msgbus_s *bus = nullptr;  // whose loop worker takes the work of its packets
  uint8_t stopped = 0;         // why it reads nothing for now (stop_reason), none: it reads
  int read_holds = 0;          // the holds of services of this process (stop_service_hold)
  // Requests of this process whose replies come on this connection: the
  // holds give way while any waits, since what holds the reading may be
  // work that waits for such a reply.
  int awaited_replies = 0;
  // The kernel uid of the peer, whose account the connection is charged to
  // (-1: not known, the process's total alone); an accepted connection is
  // charged among its user's connections, and the messages queued on it for
  // its user, from its accept until its pipe closes.
  int64_t account = -1;
  ko::msgbus::charge counted;
  ko_message_t *delivering = nullptr;
  ko_message_auth_info_t *peer_auth_info = nullptr;
  int32_t peer_pid = 0;    // as announced in the peer's pid packet
  int32_t secure_pid = 0;  // as the kernel reports it for the socket
  // What a queued message costs its peer's user (on an accepted connection
  // whose peer's user is known), from its queueing until the write that
  // carries it completes: the message, and its bytes shared with the
  // user's other connections it waits on.
  struct paid {
    ko::msgbus::charge message;
    std::shared_ptr<ko::msgbus::queued_payload> bytes;
    // A publication of this process on the bus's book of what waits for the
    // broker (on a dialed connection).
    ko::msgbus::outgoing_charge outgoing;
    bool holds() const { return message || bytes != nullptr || outgoing; }
  };
  struct queued {
    ko_message_t *message;
    size_t size;  // estimated
    // Counted in own_queued: what the peer asked for (on an accepted
    // connection), what this process sends (on a dialed one); else in
    // offered_queued.
    bool own;
    paid cost;
  };
  // Served in turns by the user who caused each message (the actor), each
  // actor's messages in their order: one user's many add no more to the
  // wait of another's than one.
  ko::msgbus::actor_turns<queued> queue;
  size_t own_queued = 0;      // the messages of the queue that are its own (queued::own)
  size_t own_bytes = 0;       // and their estimated bytes
  size_t offered_queued = 0;  // the others (an accepted connection's offers)
  size_t offered_bytes = 0;
  size_t user_offered = 0;  // of them, those of the peer's own user
  size_t user_offered_bytes = 0;
  // While too much of what is offered waits: the time its peer has to
  // complete a write; stalled once it ran out, until the queue is down.
  uv_timer_t *stall_timer = nullptr;
  bool stalled = false;
  // The connections of the peer's own user whose reading waits until this
  // one's peer has taken its queue down (one reference each), and how many
  // connections this one waits for in turn.
  std::vector<ko_named_pipe_connection_s *> room_waiters;
  int room_holds = 0;
  // While it reads nothing, whether its peer has gone is looked at now and
  // then: a peer that left is not kept for whatever holds the reading.
  uv_timer_t *hangup_timer = nullptr;
  std::vector<paid> paid_in_flight;
  size_t held_input = 0;     // at most this many bytes of a partial packet
  ko::msgbus::charge input;  // held_input on the peer's user's account
  // The idle limit of a partial packet: it starts again once the packet has
  // gained kPartialPacketProgress bytes (or a packet ended), and stands
  // still while this side does not read (partial_left: what remained of it).
  uv_timer_t *partial_timer = nullptr;
  size_t partial_progress = 0;
  uint64_t partial_left = 0;
  ko_serializer_t *serializer = nullptr;
  std::mutex send_mutex;
  // What the next write carries, in order: packets encoded into the
  // serializer (a range of its bytes) and packets shared with other
  // connections; and what the write under way carries, held until it
  // completes.
  struct segment {
    std::shared_ptr<const ko::msgbus::encoded_packet> shared;  // none: the serializer's bytes
    size_t offset = 0;
    size_t size = 0;
  };
  std::vector<segment> out;
  size_t out_bytes = 0;
  std::vector<segment> in_flight;
  ko_deserializer_t *deserializer = nullptr;
  std::mutex receive_mutex;
  bool reading_into_reader = false;  // the read under way fills the deserializer's own room
  ko_named_pipe_auth_t *auth = nullptr;
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  ko_msgbus_auth_handler_s *auth_handler = nullptr;
  ko_msgbus_passphrase_handler_s *passphrase_handler = nullptr;
  ko_named_pipe_connection_cb_t callback = nullptr;
  void *callback_data = nullptr;
  // A connect whose callback has not run yet: it runs exactly once, also
  // when the connection is closed while connecting or authenticating.
  bool connect_waiting = false;
  ko_logger_t *logger = nullptr;
  uv_connect_t connect_req{};
  uv_write_t write_req{};
  size_t send_buffer = 0;  // what an accepted connection last asked the kernel to hold (0: nothing)
  ko::counted_notice<> refused_own{10'000'000'000, 1};
  ko::counted_notice<> dropped_notice{60'000'000'000, 1};
};

namespace {

using connection_t = ko_named_pipe_connection_t;

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

connection_t *of_consumer(ko_message_consumer_t *c) {
  return static_cast<connection_t *>(c->owner);
}
connection_t *of_handle(void *handle) {
  return static_cast<connection_t *>(static_cast<uv_handle_t *>(handle)->data);
}
uv_stream_t *stream_of(connection_t *c) {
  return reinterpret_cast<uv_stream_t *>(&c->pipe);
}
const char *name_of(const connection_t *c) {
  return c->pipe_name.c_str();
}

// The pid that messages are routed by: the kernel's answer for the socket. A
// pid the peer merely announces is never used for that.
int32_t routing_pid(const connection_t *c) {
  return c->secure_pid > 0 ? c->secure_pid : 0;
}

void reset_serializer(connection_t *c) {
  if (c->serializer == nullptr || ko_serializer_reset(c->serializer) == KO_OK) return;
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Serializer reset failed, destroying this object.");
  ko_serializer_destroy(c->serializer);
  c->serializer = nullptr;
}

void reset_deserializer(connection_t *c) {
  if (c->deserializer == nullptr || ko_deserializer_reset(c->deserializer) == KO_OK) return;
  ko_deserializer_destroy(c->deserializer);
  c->deserializer = nullptr;
}

// Tells the connecting side how its connect ended, once.
void end_connect(connection_t *c, int status) {
  if (!c->connect_waiting) return;
  c->connect_waiting = false;
  if (c->callback != nullptr) c->callback(c, status, c->callback_data);
}

void release_room_waiters(connection_t *c);

// The connection no longer costs its user anything: its place among the
// user's connections, its queue and its unfinished input leave the user's
// account.
void settle_shares(connection_t *c) {
  release_room_waiters(c);
  c->counted.give_back();
  c->queue.drain([](int64_t, auto &q) { ko_message_release(q.message); });
  c->own_queued = 0;
  c->own_bytes = 0;
  c->offered_queued = 0;
  c->offered_bytes = 0;
  c->user_offered = 0;
  c->user_offered_bytes = 0;
  c->paid_in_flight.clear();
  c->input.give_back();
  c->held_input = 0;
}

void on_pipe_closed(uv_handle_t *handle) {
  connection_t *c = of_handle(handle);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "<%s> pipe closed completely", name_of(c));
  c->pipe_open = false;
  settle_shares(c);
  // Closed before its handshake ended: the connecting side still learns of
  // it, so that what it holds for the connect is let go.
  end_connect(c, KO_ERROR_MSGBUS_CONNECT_FAILED);
  // A closed connection delivers nothing more: it lets its consumer go now.
  // Its consumer is normally the router, which holds the connection in turn;
  // keeping both would keep both alive for good.
  ko_message_consumer_t *consumer = c->consumer;
  c->consumer = nullptr;
  ko_message_consumer_dec_ref(consumer);
  ko_named_pipe_connection_release(c);  // the reference taken by close
}

void drain_timer_closed(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

void close_timer(uv_timer_t *&timer) {
  if (timer == nullptr) return;
  uv_timer_stop(timer);
  uv_close(reinterpret_cast<uv_handle_t *>(timer), drain_timer_closed);
  timer = nullptr;
}

// What the connection holds of unfinished packets goes down to held.
void hold_input_down_to(connection_t *c, size_t held) {
  if (held >= c->held_input) return;
  c->input.shrink(c->held_input - held);
  c->held_input = held;
}

void close_pipe_now(connection_t *c) {
  close_timer(c->drain_timer);
  close_timer(c->partial_timer);
  close_timer(c->stall_timer);
  close_timer(c->hangup_timer);
  c->authenticated = false;
  uv_read_stop(stream_of(c));
  uv_close(reinterpret_cast<uv_handle_t *>(&c->pipe), on_pipe_closed);
}

// A graceful close ends once every queued packet that can still reach the
// peer has been written. Reading goes on meanwhile: the pid exchange may still
// be under way, and an end of stream from the peer ends the wait.
void finish_graceful_close(connection_t *c) {
  if (!c->graceful || c->write_pending) return;
  bool can_send = c->authenticated && routing_pid(c) != 0 && !c->broken;
  if (can_send && !c->queue.empty()) return;
  c->graceful = false;
  // A connection closed before its handshake ended (a bus stopping right
  // after it queued a request or a publication) never sends its queue; a
  // request ends by its own timer, a publication is named.
  if (!c->queue.empty()) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                  "named pipe <%s> closing with %llu queued messages that never reached its peer",
                  name_of(c), static_cast<unsigned long long>(c->queue.size()));
    c->queue.for_each([c](int64_t, const auto &q) {
      const char *topic = nullptr;
      if (c->bus != nullptr && ko::msgbus::message_type_of(q.message) == KO_MESSAGE_TYPE_PUBLISH &&
          ko_message_get_property(q.message, KO_MSG_PUBLISH_TOPIC, &topic) == KO_OK)
        ko_msgbus_log_publication_not_sent(c->bus, topic, KO_ERROR_MSGBUS_CONNECT_FAILED);
    });
  }
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe <%s> connection closing after its queue",
                name_of(c));
  close_pipe_now(c);
}

// A peer that takes nothing more would hold a graceful close for good: after
// this long the connection closes with what is still queued.
constexpr uint64_t kGracefulCloseLimitMs = 5000;

void drain_time_up(uv_timer_t *timer) {
  auto *c = static_cast<connection_t *>(timer->data);
  if (!c->graceful) return;
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "named pipe <%s> did not drain its queue in %u ms, closing", name_of(c),
                static_cast<unsigned>(kGracefulCloseLimitMs));
  c->graceful = false;
  close_pipe_now(c);
}

// ---- sending ----

void check_queue(connection_t *c);
void end_stop(connection_t *c, uint8_t why);
void watch_offers(connection_t *c, bool progress);
void send_link_down(connection_t *c);
void on_write(uv_write_t *req, int status);

void on_write(uv_write_t *req, int status) {
  connection_t *c = static_cast<connection_t *>(req->data);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG,
                "Write callback is invoked in named pipe connection of pipe name <%s> with status "
                "<%d>",
                name_of(c), status);
  {
    std::lock_guard<std::mutex> lock(c->send_mutex);
    c->write_pending = false;
    reset_serializer(c);
  }
  c->in_flight.clear();
  c->paid_in_flight.clear();
  if (status == UV_EPIPE || status == UV_ECONNRESET) c->broken = true;
  // A peer that has gone is told of now, also while nothing reads from it
  // (its reading held): the owner closes the link.
  if (c->broken) send_link_down(c);
  if (!c->broken && status != UV_ECANCELED) check_queue(c);
  if (status == 0) watch_offers(c, true);
  if ((c->stopped & stop_own_queue) != 0 && c->own_queued <= kResumeQueuedMessages)
    end_stop(c, stop_own_queue);
  finish_graceful_close(c);
  ko_named_pipe_connection_release(c);  // the reference of the write
}

// The packet [type, payload] as a variant, or NULL.
ko_variant_t *packet_of(uint8_t type, ko_variant_t *payload, int *rc) {
  ko_array_t *packet = nullptr;
  ko_variant_t *v = nullptr;
  *rc = ko_array_create(&packet);
  if (*rc != KO_OK) return nullptr;
  if ((*rc = ko_variant_create_from_uint8(type, &v)) == KO_OK) {
    *rc = ko_array_push(packet, v);
    ko_variant_release(v);
  }
  if (*rc == KO_OK) *rc = ko_array_push(packet, payload);
  ko_variant_t *packet_variant = nullptr;
  if (*rc == KO_OK) *rc = ko_variant_create_from_array(packet, &packet_variant);
  ko_array_release(packet);
  return *rc == KO_OK ? packet_variant : nullptr;
}

// Drops the packets of the next write that lie in the serializer's bytes
// (which were reset).
void drop_serialized_segments(connection_t *c) {
  std::erase_if(c->out, [](const auto &seg) { return seg.shared == nullptr; });
  c->out_bytes = 0;
  for (const auto &seg : c->out) c->out_bytes += seg.size;
}

// Appends the packet [type, payload] to the serializer's bytes; they go out
// with the next flush_packets. The serializer's bytes stay put until their
// write completes (no second write starts before). A packet that cannot be
// encoded leaves the bytes as they were, or, when it spoilt them, drops the
// packets of the batch in those bytes (logged by the caller).
int append_packet(connection_t *c, uint8_t type, ko_variant_t *payload) {
  int rc = KO_OK;
  ko_variant_t *packet_variant = packet_of(type, payload, &rc);
  if (packet_variant == nullptr) return rc;

  std::lock_guard<std::mutex> lock(c->send_mutex);
  if (c->serializer == nullptr && ko_serializer_create(&c->serializer) != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to create serializer");
    ko_variant_release(packet_variant);
    return KO_ERROR_NO_MEMORY;
  }
  size_t before = 0, after = 0;
  ko_serializer_length(c->serializer, &before);
  rc = ko_serializer_add_variant(c->serializer, packet_variant);
  ko_variant_release(packet_variant);
  const bool measured = ko_serializer_length(c->serializer, &after) == KO_OK;
  if (rc != KO_OK) {
    if (!measured || after != before) {
      reset_serializer(c);
      drop_serialized_segments(c);
    }
    return rc;
  }
  try {
    if (!c->out.empty() && c->out.back().shared == nullptr &&
        c->out.back().offset + c->out.back().size == before)
      c->out.back().size += after - before;
    else
      c->out.push_back({nullptr, before, after - before});
  } catch (const std::bad_alloc &) {
    // The bytes stay in the serializer, unsent: the batch is dropped.
    reset_serializer(c);
    drop_serialized_segments(c);
    return KO_ERROR_NO_MEMORY;
  }
  c->out_bytes += after - before;
  return KO_OK;
}

// The packet of publication m as every connection sends it: encoded once,
// shared while a write or a queue holds it; NULL when it cannot be encoded
// (*rc tells why).
std::shared_ptr<const ko::msgbus::encoded_packet> encoded_publication(connection_t *c,
                                                                      ko_message_t *m,
                                                                      int *rc) try {
  auto &encoded = c->bus->encoded;
  if (const auto it = encoded.find(m); it != encoded.end())
    if (auto shared = it->second.lock()) return shared;
  auto packet = std::make_shared<ko::msgbus::encoded_packet>();
  ko_variant_t *form = nullptr;
  m->header.source_pid = ko::msgbus::os_current_pid();
  *rc = ko_message_as_variant(m, &form);
  m->header.source_pid = 0;
  if (*rc != KO_OK) return nullptr;
  ko_variant_t *packet_variant = packet_of(KO_PIPE_PACKET_MESSAGE, form, rc);
  ko_variant_release(form);
  if (packet_variant == nullptr) return nullptr;
  if ((*rc = ko_serializer_create(&packet->serializer)) == KO_OK)
    *rc = ko_serializer_add_variant(packet->serializer, packet_variant);
  ko_variant_release(packet_variant);
  if (*rc == KO_OK) *rc = ko_serializer_get(packet->serializer, &packet->data, &packet->size);
  if (*rc != KO_OK) return nullptr;
  encoded[m] = packet;
  packet->bus = c->bus;
  ko_message_add_ref(m);
  packet->message = m;
  return packet;
} catch (const std::bad_alloc &) {
  *rc = KO_ERROR_NO_MEMORY;
  return nullptr;
}

size_t pending_bytes(connection_t *c) {
  return c->out_bytes;
}

size_t write_batch_bytes(const connection_t *c) {
  return c->is_server ? kAcceptedWriteBatchBytes : kWriteBatchBytes;
}

// Starts one stream write of bufs; the segments in in_flight are held until
// it completes.
int write_buffers(connection_t *c, const uv_buf_t *bufs, unsigned int count) {
  c->write_pending = true;
  ko_named_pipe_connection_add_ref(c);  // until the write completes
  int rc = uv_write(&c->write_req, stream_of(c), bufs, count, on_write);
  if (rc == 0) return KO_OK;
  c->write_pending = false;
  c->in_flight.clear();
  c->paid_in_flight.clear();
  {
    std::lock_guard<std::mutex> lock(c->send_mutex);
    reset_serializer(c);
  }
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to write data on pipe name <%s> ", name_of(c));
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "UV write failed - uv error <%d> <%s> ", rc,
                uv_strerror(rc));
  if (rc == UV_EPIPE) c->broken = true;
  ko_message_consumer_dec_ref(&c->base);
  return KO_ERROR_MSGBUS_IO;
}

// Lets the kernel hold about what one write of an accepted connection
// carries, or two of its packets where they are larger, up to
// kMaxSendBuffer: a slow peer then finds few packets of one sender ahead of
// another's, while large packets still stream (the loop writes on as the
// peer reads). What the kernel holds is copied there at once, for every
// connection a publication goes to: a peer that takes nothing costs no more
// than the cap. Linux counts double what is asked, for its own books; where
// a platform takes no size (Windows pipes have theirs fixed when they are
// made) nothing changes.
constexpr size_t kMaxSendBuffer = 256u * 1024u;

void fit_send_buffer(connection_t *c, size_t largest) {
  if (!c->is_server) return;
  const size_t wanted = largest > kAcceptedWriteBatchBytes ? std::min(largest, kMaxSendBuffer)
                                                           : kAcceptedWriteBatchBytes / 2;
  if (wanted == c->send_buffer) return;
  // Asked once for each size, also where the platform refuses it.
  c->send_buffer = wanted;
  int value = static_cast<int>(std::min<size_t>(wanted, INT_MAX));
  (void)uv_send_buffer_size(reinterpret_cast<uv_handle_t *>(stream_of(c)), &value);
}

// Writes every appended packet with one stream write, of as many buffers as
// the packets lie in.
int flush_packets(connection_t *c) {
  if (c->out.empty()) return KO_OK;
  const char *own = nullptr;
  {
    std::lock_guard<std::mutex> lock(c->send_mutex);
    size_t size = 0;
    if (c->serializer != nullptr) ko_serializer_get(c->serializer, &own, &size);
  }
  std::vector<uv_buf_t> bufs;
  try {
    bufs.reserve(c->out.size());
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;  // the packets wait for the next flush
  }
  size_t largest = 0;
  for (const auto &seg : c->out) {
    const char *data = seg.shared != nullptr ? seg.shared->data + seg.offset : own + seg.offset;
    bufs.push_back(uv_buf_init(const_cast<char *>(data), static_cast<unsigned int>(seg.size)));
    largest = std::max(largest, seg.size);
  }
  fit_send_buffer(c, largest);
  c->in_flight.swap(c->out);
  c->out.clear();
  c->out_bytes = 0;
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "Sending data on connected name pipe");
  return write_buffers(c, bufs.data(), static_cast<unsigned int>(bufs.size()));
}

int send_packet(connection_t *c, uint8_t type, ko_variant_t *payload) {
  const int rc = append_packet(c, type, payload);
  return rc != KO_OK ? rc : flush_packets(c);
}

int send_pid(connection_t *c) {
  int32_t pid = ko::msgbus::os_current_pid();
  ko_variant_t *v = nullptr;
  int rc = ko_variant_create_from_uint32(static_cast<uint32_t>(pid), &v);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to create framepackage with pid <%d>", pid);
    return rc;
  }
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "Sending pid <%d>", pid);
  rc = send_packet(c, KO_PIPE_PACKET_PID, v);
  ko_variant_release(v);
  return rc;
}

bool is_for_peer(const connection_t *c, const ko_message_t *m) {
  const int type = ko::msgbus::message_type_of(m);
  // A publication goes to a trusted peer that asked for its topic (where
  // this process keeps books of what each peer asked for: the broker).
  if (type == KO_MESSAGE_TYPE_PUBLISH && c->peer_auth_info != nullptr &&
      c->peer_auth_info->trust_level == KO_TRUST_LEVEL_TRUSTED)
    return ko_msgbus_publication_wanted(c->bus, routing_pid(c), m);
  // A reply goes back on the connection its request came in on: a process
  // with two connections to this one gets it once.
  if (type == KO_MESSAGE_TYPE_REPLY && m->destination_qualifier != nullptr &&
      m->header.destination_qualifier_length != 0 && c->pipe_name != m->destination_qualifier)
    return false;
  return m->header.destination_pid == routing_pid(c);
}

// Writes the oldest messages meant for the peer, dropping those that are
// not: as many as fit write_batch_bytes go in one write, so a busy
// connection keeps up with what one turn of the loop reads. Nothing leaves
// before the peer has announced its pid (the exchange is over); the pid that
// decides is the kernel's.
void check_queue(connection_t *c) {
  while (c->authenticated && !c->write_pending && c->peer_pid != 0 && routing_pid(c) != 0 &&
         !c->broken && !c->queue.empty()) {
    const int64_t actor = c->queue.next_actor();
    ko_named_pipe_connection_s::queued q = c->queue.pop();
    ko_message_t *m = q.message;
    if (q.own) {
      --c->own_queued;
      c->own_bytes -= std::min(q.size, c->own_bytes);
    } else {
      --c->offered_queued;
      c->offered_bytes -= std::min(q.size, c->offered_bytes);
      if (actor == c->account) {
        --c->user_offered;
        c->user_offered_bytes -= std::min(q.size, c->user_offered_bytes);
      }
    }
    // What it costs stays charged until the write that carries it completes.
    if (q.cost.holds()) {
      try {
        c->paid_in_flight.push_back(std::move(q.cost));
      } catch (const std::bad_alloc &) {
      }
    }
    if (!is_for_peer(c, m)) {
      KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_TRACE,
                    "cleaning up messages which doesnt belongs to self.");
      ko_message_release(m);
      continue;
    }
    int rc = KO_OK;
    if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_PUBLISH && c->bus != nullptr) {
      // The same bytes for every connection that sends it.
      auto shared = encoded_publication(c, m, &rc);
      if (shared != nullptr) {
        try {
          c->out.push_back({shared, 0, shared->size});
          c->out_bytes += shared->size;
        } catch (const std::bad_alloc &) {
          rc = KO_ERROR_NO_MEMORY;
        }
      }
      if (rc != KO_OK)
        KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "dropping a message for pipe <%s>, rc <%d>",
                      name_of(c), rc);
      ko_message_release(m);
      if (pending_bytes(c) >= write_batch_bytes(c)) break;
      continue;
    }
    m->header.source_pid = ko::msgbus::os_current_pid();
    // The pipe a reply goes down is this process's own business.
    char *qualifier = m->destination_qualifier;
    const uint64_t qualifier_length = m->header.destination_qualifier_length;
    if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_REPLY) {
      m->destination_qualifier = nullptr;
      m->header.destination_qualifier_length = 0;
    }
    ko_variant_t *form = nullptr;
    rc = ko_message_as_variant(m, &form);
    m->header.source_pid = 0;
    m->destination_qualifier = qualifier;
    m->header.destination_qualifier_length = qualifier_length;
    if (rc == KO_OK) {
      rc = append_packet(c, KO_PIPE_PACKET_MESSAGE, form);
      ko_variant_release(form);
    }
    if (rc != KO_OK)
      KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "dropping a message for pipe <%s>, rc <%d>",
                    name_of(c), rc);
    ko_message_release(m);
    if (pending_bytes(c) >= write_batch_bytes(c)) break;
  }
  if (!c->write_pending && !c->broken) flush_packets(c);
}

// ---- receiving ----

void send_link_down(connection_t *c) {
  c->authenticated = false;
  if (c->link_down_sent || c->consumer == nullptr) return;
  c->link_down_sent = true;
  ko_message_t *notice = nullptr;
  if (ko_message_create(&notice) != KO_OK) return;
  ko::msgbus::message_set_type(notice, KO_MESSAGE_TYPE_NOTIFY);
  notice->header.destination_pid = 0;
  notice->header.status = KO_ERROR_MSGBUS_PEER_TERMINATED;
  ko_message_set_property(notice, KO_PIPE_PROP_PIPE_NAME, name_of(c));
  int32_t pid = c->peer_pid != 0 ? c->peer_pid : c->secure_pid;
  if (routing_pid(c) != 0) pid = routing_pid(c);
  if (pid != 0) ko_message_set_property(notice, KO_PIPE_PROP_PEER_PID, std::to_string(pid).c_str());
  c->consumer->ops->on_message(c->consumer, notice);
  ko_message_release(notice);
}

// No more bytes are taken from this peer.
void cut_stream(connection_t *c, const char *why, int rc) {
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "%s on pipe <%s> (rc <%d>), closing the link", why,
                name_of(c), rc);
  c->stream_cut = true;
  uv_read_stop(stream_of(c));
  close_timer(c->partial_timer);
  hold_input_down_to(c, 0);
  send_link_down(c);
  finish_graceful_close(c);
}

void handle_pid_packet(connection_t *c, ko_variant_t *payload) {
  uint32_t announced = 0;
  if (ko_variant_get_uint32(payload, &announced) != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to get the pid from variant object");
    return;
  }
  c->peer_pid = static_cast<int32_t>(announced);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "received peer process pid <%d> via message",
                c->peer_pid);
  if (c->secure_pid > 0 && c->secure_pid != c->peer_pid)
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                  "mismatched pid from peer, using secure pid instead for auth, s=<%u>, i=<%u>",
                  static_cast<unsigned>(c->secure_pid), static_cast<unsigned>(c->peer_pid));
  else if (c->secure_pid <= 0)
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                  "peer pid <%d> of pipe <%s> cannot be confirmed, nothing is routed to it",
                  c->peer_pid, name_of(c));
  if (c->is_server) {
    if (!c->write_pending) send_pid(c);
  } else {
    check_queue(c);
    finish_graceful_close(c);
  }
}

void handle_message_packet(connection_t *c, ko_variant_t *payload) {
  ko_message_t *m = nullptr;
  if (ko_message_from_variant(payload, &m) != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to get the message from variant object");
    return;
  }
  if (!c->authenticated || routing_pid(c) == 0) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                  "dropping a message from pipe <%s>: the peer is not authenticated", name_of(c));
  } else if (m->header.source_pid != routing_pid(c)) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                  "dropping a message from pipe <%s>: source pid <%lld> is not the peer's pid <%d>",
                  name_of(c), static_cast<long long>(m->header.source_pid), routing_pid(c));
  } else {
    if (c->peer_auth_info != nullptr) ko_message_set_auth_info(m, c->peer_auth_info);
    // The connection a request came in on is where its reply goes: what the
    // peer put there is replaced by this connection's own name.
    if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_REQUEST)
      ko::msgbus::message_set_name(m, ko::msgbus::name_field::source_qualifier, name_of(c));
    if (!(ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_PUBLISH &&
          m->header.destination_pid == ko::msgbus::os_current_pid())) {
      KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_TRACE,
                    "Set the destination pid to zero to stop the sending this message to other "
                    "named pipe connections");
      m->header.destination_pid = 0;
    }
    // What the router may do with it depends on where it came from.
    m->arrived_on = c->link;
    if (c->consumer != nullptr) {
      c->delivering = m;
      connection_t *outer = nullptr;
      if (c->bus != nullptr) {
        outer = c->bus->reading;
        c->bus->reading = c;
      }
      c->consumer->ops->on_message(c->consumer, m);
      if (c->bus != nullptr) c->bus->reading = outer;
      c->delivering = nullptr;
    }
  }
  ko_message_release(m);
}

void handle_packet(connection_t *c, ko_variant_t *packet) {
  ko_array_t *array = nullptr;
  size_t count = 0;
  if (ko_variant_get_array(packet, &array) != KO_OK) return;
  ko_variant_t *type_v = nullptr, *payload = nullptr;
  ko_array_size(array, &count);
  if (count >= 2) {
    ko_array_get_element_at(array, 1, &type_v);
    ko_array_get_element_at(array, 2, &payload);
  }
  ko_array_release(array);
  uint8_t type = 0;
  if (type_v == nullptr || payload == nullptr) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "packet of pipe <%s> is not a pair", name_of(c));
  } else if (ko_variant_get_uint8(type_v, &type) != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to get protocol type from packet");
  } else if (type == KO_PIPE_PACKET_MESSAGE) {
    handle_message_packet(c, payload);
  } else if (type == KO_PIPE_PACKET_PID) {
    handle_pid_packet(c, payload);
  } else {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "unknown protocol type");
  }
  if (type_v != nullptr) ko_variant_release(type_v);
  if (payload != nullptr) ko_variant_release(payload);
}

// Reads go straight into the deserializer's buffer, so the bytes are not
// copied between the read and the reader (a separate buffer is the fallback
// when the reader cannot give room).
void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf) {
  connection_t *c = of_handle(handle);
  {
    std::lock_guard<std::mutex> lock(c->receive_mutex);
    void *space = nullptr;
    size_t room = 0;
    if (c->deserializer == nullptr) (void)ko_deserializer_create(&c->deserializer);
    if (c->deserializer != nullptr &&
        ko_deserializer_receive_space(c->deserializer, 0, &space, &room) == KO_OK) {
      c->reading_into_reader = true;
      if (room > UINT_MAX) room = UINT_MAX;
      *buf = uv_buf_init(static_cast<char *>(space), static_cast<unsigned int>(room));
      return;
    }
  }
  size_t size = suggested;
  char *base = nullptr;
  while (size > 0 && (base = static_cast<char *>(ko::mem_malloc(size))) == nullptr) size /= 2;
  *buf = uv_buf_init(base, static_cast<unsigned int>(base != nullptr ? size : 0));
}

void partial_packet_idle(uv_timer_t *timer) {
  auto *c = static_cast<connection_t *>(timer->data);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "a partial packet of pipe <%s> waited %u ms for its rest", name_of(c),
                static_cast<unsigned>(kPartialPacketIdleMs));
  cut_stream(c, "partial packet idle", KO_ERROR_TIMEOUT);
}

// A timer of c's loop in *slot, that tells c when it fires; false when
// there is no memory for it (the watch it serves is then left out).
bool make_timer(connection_t *c, uv_timer_t **slot) {
  auto *timer = new (std::nothrow) uv_timer_t();
  if (timer == nullptr || uv_timer_init(c->loop, timer) != 0) {
    delete timer;
    return false;
  }
  timer->data = c;
  *slot = timer;
  return true;
}

// Bytes of a packet still to come are held for a limited time only, which
// only progress renews: added bytes were read, ended tells that a packet
// ended within them (what is held now begins a new one).
void watch_partial_packet(connection_t *c, size_t added, bool ended) {
  if (c->held_input == 0) {
    if (c->partial_timer != nullptr) uv_timer_stop(c->partial_timer);
    c->partial_progress = 0;
    c->partial_left = 0;
    return;
  }
  const bool running = c->partial_timer != nullptr &&
                       uv_is_active(reinterpret_cast<uv_handle_t *>(c->partial_timer)) != 0;
  // A connection that stopped reading on its own account is not kept
  // waiting by its peer: the time stands still until it reads again.
  if (c->stopped != 0) {
    if (running) {
      c->partial_left = std::max<uint64_t>(uv_timer_get_due_in(c->partial_timer), 1);
      uv_timer_stop(c->partial_timer);
    }
    return;
  }
  if (c->partial_timer == nullptr && !make_timer(c, &c->partial_timer)) return;
  uint64_t limit = kPartialPacketIdleMs;
  if (!ended && running) {
    c->partial_progress += added;
    if (c->partial_progress < kPartialPacketProgress) return;  // the time runs on
  } else if (!ended && c->partial_left != 0) {
    limit = c->partial_left;  // reading again after a stop of this side's
  }
  c->partial_progress = 0;
  c->partial_left = 0;
  uv_timer_start(c->partial_timer, partial_packet_idle, limit, 0);
}

constexpr uint64_t kHangupCheckMs = 1000;

void look_for_hangup(uv_timer_t *timer) {
  auto *c = static_cast<connection_t *>(timer->data);
  if (c->stopped == 0 || c->link_down_sent || !ko::msgbus::peer_hung_up(&c->pipe)) return;
  uv_timer_stop(timer);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_INFO,
                "the peer of pipe <%s> has gone while its reading waited: the link is down",
                name_of(c));
  send_link_down(c);
  finish_graceful_close(c);
}

// Stops reading for why; the time a partial packet may wait for its rest
// does not run meanwhile, and whether the peer has gone is looked at now
// and then.
void stop_reading(connection_t *c, uint8_t why) {
  c->stopped |= why;
  uv_read_stop(stream_of(c));
  watch_partial_packet(c, 0, false);
  if (c->hangup_timer == nullptr && !make_timer(c, &c->hangup_timer)) return;
  if (uv_is_active(reinterpret_cast<uv_handle_t *>(c->hangup_timer)) == 0)
    uv_timer_start(c->hangup_timer, look_for_hangup, kHangupCheckMs, kHangupCheckMs);
}

// Holds len more bytes of unfinished packets, charged to the peer's user
// (its own doing: owner and actor alike): false when the connection would
// hold more than one whole packet, or its user more than its share of the
// process's bound (ko_user_accounts.h). The connection that reads pays: it
// is cut, never another user's.
bool admit_input(connection_t *c, size_t len) {
  using ko::msgbus::cost;
  bool taken = c->held_input + len <= ko::msgbus::kMaxPacket;
  if (taken && c->bus != nullptr) {
    if (c->input)
      taken = c->input.grow(len);
    else
      taken = static_cast<bool>(
          c->input = c->bus->accounts.take(cost::unfinished_input, c->account, c->account, len));
  }
  if (taken) {
    c->held_input += len;
    return true;
  }
  const ko::msgbus::user_accounts *accounts = c->bus != nullptr ? &c->bus->accounts : nullptr;
  KO_MSGBUS_LOG(
      c->logger, KO_LOG_SEV_WARNING,
      "pipe <%s> of user <%lld> would hold %llu bytes of unfinished packets (its user %llu, the "
      "process %llu)",
      name_of(c), static_cast<long long>(c->account),
      static_cast<unsigned long long>(c->held_input + len),
      static_cast<unsigned long long>(
          (accounts != nullptr ? accounts->held(cost::unfinished_input, c->account) : 0) + len),
      static_cast<unsigned long long>(
          (accounts != nullptr ? accounts->total(cost::unfinished_input) : 0) + len));
  cut_stream(c, "held input past its cap", KO_ERROR_BUFFER_CAPACITY);
  return false;
}

// Handles every complete packet buffered in the deserializer, unless the
// bus's loop worker runs out of room for their work: then the connection
// stops reading, keeping what it has, until the bus resumes it. len is the
// count of bytes the latest read added. The receive lock is held.
void deliver_packets(connection_t *c, size_t len);

// Puts len bytes read into a separate buffer (none when resuming) and
// handles what they complete.
void take_bytes(connection_t *c, const char *bytes, size_t len) {
  std::lock_guard<std::mutex> lock(c->receive_mutex);
  if (c->deserializer == nullptr && ko_deserializer_create(&c->deserializer) != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "deserializer create Failed");
    return;
  }
  if (len > 0) {
    if (!admit_input(c, len)) return;
    int rc = ko_deserializer_put(c->deserializer, bytes, len);
    if (rc != KO_OK) {
      cut_stream(c, "the received bytes cannot be buffered", rc);
      return;
    }
  }
  deliver_packets(c, len);
}

// The bytes of a read into the deserializer's room (nread below 1: none).
void take_received(connection_t *c, ssize_t nread) {
  std::lock_guard<std::mutex> lock(c->receive_mutex);
  c->reading_into_reader = false;
  const size_t len = nread > 0 ? static_cast<size_t>(nread) : 0;
  if (c->deserializer == nullptr || ko_deserializer_received(c->deserializer, len) != KO_OK ||
      len == 0)
    return;
  if (!admit_input(c, len)) return;
  deliver_packets(c, len);
}

void deliver_packets(connection_t *c, size_t len) {
  bool took = false;
  int rc = KO_OK;
  for (;;) {
    if (c->bus != nullptr && ko_msgbus_backlog_busy(c->bus) && ko_msgbus_backlog_pause(c->bus, c)) {
      stop_reading(c, stop_backlog);
      return;
    }
    // Only an accepted connection waits for its own queue: what it queues
    // answers what it reads. The connecting side queues its requests, and
    // reading its answers is what lets the other side go on.
    if (c->is_server && c->own_queued >= kPauseQueuedMessages) {
      stop_reading(c, stop_own_queue);
      return;
    }
    // A service that has all the work it takes from this peer for now
    // (a packet just handled may have made it so): the rest waits.
    if ((c->stopped & stop_service_hold) != 0) {
      stop_reading(c, stop_service_hold);
      return;
    }
    // A peer of its user that it sends to has no room for more yet.
    if ((c->stopped & stop_room) != 0) {
      stop_reading(c, stop_room);
      return;
    }
    // The peer's user has had its packets of this turn handled: the rest
    // waits while the i/o thread serves the other users.
    if (c->bus != nullptr && c->account >= 0) {
      if (!ko_msgbus_turn_allows(c->bus, c->account) && ko_msgbus_turn_wait(c->bus, c)) {
        stop_reading(c, stop_turn);
        return;
      }
    }
    ko_variant_t *packet = nullptr;
    // The reader bounds every object (size, values, depth) and checks every
    // declared length and count against those bounds before it goes on, so
    // nothing is buffered or allocated for a length a header merely claims.
    // The typed reading is used rather than the one that also compares each
    // length with the latest put: a stream splits packets wherever a read
    // ends, and that comparison would refuse a valid packet whose tail comes
    // in a short read.
    rc = ko_deserializer_get_next(c->deserializer, &packet);
    if (rc != KO_OK) break;
    took = true;
    if (c->bus != nullptr) ko_msgbus_turn_took(c->bus, c->account);
    handle_packet(c, packet);
    ko_variant_release(packet);
    if (c->stream_cut || (c->closing && !c->graceful)) return;
  }
  if (rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA || rc == KO_ERROR_DESERIALIZE_NO_DATA) {
    if (rc == KO_ERROR_DESERIALIZE_NO_DATA) {
      reset_deserializer(c);
      hold_input_down_to(c, 0);
    } else if (took && len > 0) {
      // What is left is the start of a packet within the latest bytes.
      hold_input_down_to(c, std::min(c->held_input, len));
    }
    watch_partial_packet(c, len, took);
    return;
  }
  // Bytes that are not MessagePack, an object beyond the bounds or one that
  // cannot become a variant: the stream cannot be trusted to resynchronise.
  reset_deserializer(c);
  cut_stream(c, "undecodable packet", rc);
}

// The kernel uid of the peer as its socket told it (-1 when not known).
int64_t peer_uid(const connection_t *c) {
  int uid = -1;
  if (c->peer_auth_info == nullptr ||
      ko_message_auth_info_get_attribute(c->peer_auth_info, KO_MESSAGE_AUTH_INFO_UID, &uid) !=
          KO_OK)
    return -1;
  return uid;
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) {
  connection_t *c = of_handle(stream);
  ko_named_pipe_connection_add_ref(c);  // a consumer may drop the last one
  const bool into_reader = c->reading_into_reader;
  // Packets carry no descriptors: one passed with them is taken from libuv
  // at once, closed off the loop in the peer's user's share, and ends the
  // link, so that none waits in libuv's queue for a close on this thread.
  if (nread > 0 && ko::msgbus::drop_passed_descriptors(c->loop, &c->pipe, peer_uid(c)) > 0) {
    if (into_reader) take_received(c, 0);  // gives the room up
    if (!into_reader) std::free(buf->base);
    cut_stream(c, "descriptor passed outside the handshake", KO_ERROR_MSGBUS_UNTRUSTED);
    ko_named_pipe_connection_release(c);
    return;
  }
  if (nread < 0) {
    if (into_reader) take_received(c, 0);  // gives the room up
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "got <%s> on pipe <%s>",
                  uv_err_name(static_cast<int>(nread)), name_of(c));
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "peer end connection of <%s> was terminated",
                  name_of(c));
    uv_read_stop(stream);
    send_link_down(c);
    finish_graceful_close(c);
  } else if (nread > 0) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_TRACE, "Received %ld bytes from pipe <%s>",
                  static_cast<long>(nread), name_of(c));
    if (into_reader)
      take_received(c, nread);
    else
      take_bytes(c, buf->base, static_cast<size_t>(nread));
    if (c->broken) send_link_down(c);
  } else if (into_reader) {
    take_received(c, 0);
  }
  if (!into_reader) std::free(buf->base);
  ko_named_pipe_connection_release(c);
}

// Whether the pipe may still be read at all.
bool readable(connection_t *c) {
  return c->pipe_open && !c->stream_cut && !c->broken && !(c->closing && !c->graceful) &&
         !uv_is_closing(reinterpret_cast<uv_handle_t *>(&c->pipe));
}

// Reads again once no reason stops it: first the packets already buffered,
// then the pipe.
void end_stop(connection_t *c, uint8_t why) {
  if ((c->stopped & why) == 0) return;
  c->stopped &= static_cast<uint8_t>(~why);
  if (c->stopped == 0 && c->hangup_timer != nullptr) uv_timer_stop(c->hangup_timer);
  if (c->stopped != 0 || !readable(c)) return;
  ko_named_pipe_connection_add_ref(c);  // a consumer may drop the last one
  take_bytes(c, nullptr, 0);
  if (c->stopped == 0 && readable(c)) uv_read_start(stream_of(c), on_alloc, on_read);
  ko_named_pipe_connection_release(c);
}

// ---- authentication outcomes ----

void on_server_authenticate_cb(ko_named_pipe_auth_t *auth, int status, void *data,
                               ko_message_auth_info_t *peer_info) {
  auto *c = static_cast<connection_t *>(data);
  c->secure_pid = ko_named_pipe_auth_get_peer_pid(auth);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "on_server_authenticate_cb status <%d>", status);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "on_server_authenticate_cb secure pid <%d>.",
                c->secure_pid);
  c->auth = nullptr;
  // Where untrusted peers are admitted (Windows), the connecting side keeps
  // a server it does not trust as well, with trust level 2: a process that
  // has no row in the trust store can still be reached.
  if (status != KO_OK && ko_named_pipe_auth_admits_untrusted()) {
    ko_message_auth_info_set_attribute(peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL,
                                       KO_TRUST_LEVEL_LIMITED);
    status = KO_OK;
  }
  if (status == KO_OK) send_pid(c);
  if (status == KO_OK && !c->broken) {
    ko_message_auth_info_add_ref(peer_info);
    c->peer_auth_info = peer_info;
    c->account = ko::msgbus::peer_account(&c->pipe);
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe connection authenticated");
    c->authenticated = true;
    end_connect(c, KO_OK);
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "Sending pending messages..");
  } else {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe connection authentication failed.");
    end_connect(c, KO_ERROR_MSGBUS_CONNECT_FAILED);
  }
  ko_message_auth_info_release(peer_info);
  ko_named_pipe_auth_release(auth);
}

void on_client_authenticate_cb(ko_named_pipe_auth_t *auth, int status, void *data,
                               ko_message_auth_info_t *peer_info) {
  auto *c = static_cast<connection_t *>(data);
  c->secure_pid = ko_named_pipe_auth_get_peer_pid(auth);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "on_client_authenticate_cb secure pid <%d>.",
                c->secure_pid);
  c->auth = nullptr;
  if (status != KO_OK && !ko_named_pipe_auth_admits_untrusted()) {
    ko_message_auth_info_set_attribute(peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL,
                                       KO_TRUST_LEVEL_LIMITED);
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe connection authentication failed.");
    status = KO_ERROR_MSGBUS_CONNECT_FAILED;
  } else {
    // A peer that is not trusted is kept only where the platform admits it
    // with the limited level; every server then decides for itself.
    const bool trusted = status == KO_OK;
    ko_message_auth_info_set_attribute(peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL,
                                       trusted ? KO_TRUST_LEVEL_TRUSTED : KO_TRUST_LEVEL_LIMITED);
    ko_message_auth_info_add_ref(peer_info);
    c->peer_auth_info = peer_info;
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "%s",
                  trusted ? "named pipe connection accepted."
                          : "named pipe connection accepted for untrusted services, lets "
                            "services to decide.");
    c->is_server = true;
    c->authenticated = true;
    status = KO_OK;
  }
  ko_message_auth_info_release(peer_info);
  ko_named_pipe_auth_release(auth);
  if (c->callback != nullptr) c->callback(c, status, c->callback_data);
}

// Creates and starts the authentication of this connection's stream.
int start_auth(connection_t *c, bool server, ko_msgbus_s *bus, ko_named_pipe_auth_cb_t done) {
  int rc = ko_named_pipe_auth_create(c->loop, c->crypto_provider, &c->pipe, &c->auth);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "named pipe auth creation failed, <%d>.", rc);
    return rc;
  }
  ko_named_pipe_auth_set_logger(c->auth, c->logger);
  ko_named_pipe_auth_set_passphrase_handler(c->auth, c->passphrase_handler);
  ko_named_pipe_auth_set_auth_handler(c->auth, c->auth_handler);
  if (server) {
    ko_named_pipe_auth_set_server(c->auth);
    ko_named_pipe_auth_set_mbus(c->auth, bus);
  }
  rc = ko_named_pipe_auth_start(c->auth, KO_MSGBUS_AUTH_TIMEOUT_MS, done, c);
  if (rc != KO_OK) {
    ko_named_pipe_auth_release(c->auth);
    c->auth = nullptr;
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "named pipe auth start failed, <%d>.", rc);
    return rc;
  }
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe authentication started.");
  return KO_OK;
}

void on_connect(uv_connect_t *req, int status) {
  auto *c = static_cast<connection_t *>(req->data);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "Name pipe connection callback with status <%d>",
                status);
  if (status < 0) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "UV connect Failed - uv error <%d> <%s>", status,
                  uv_strerror(status));
    end_connect(c, KO_ERROR_MSGBUS_CONNECT_FAILED);
  } else if (c->closing) {
    // Closed meanwhile: the close ends the connect.
  } else if (const char *why = ko::msgbus::dialed_socket_refusal(&c->pipe, c->pipe_name)) {
    // The server is judged by the path dialed (its folder, its owner); a
    // socket reached by way of another path is nobody this side asked for.
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "named pipe <%s> refused: %s", name_of(c), why);
    end_connect(c, KO_ERROR_MSGBUS_CONNECT_FAILED);
  } else if (start_auth(c, false, nullptr, on_server_authenticate_cb) != KO_OK) {
    end_connect(c, KO_ERROR_MSGBUS_CONNECT_FAILED);
  }
  ko_named_pipe_connection_release(c);  // the reference of the connect
}

// ---- consumer operations ----

// Who caused message, whose share of the peer's user's account it is
// charged to: a reply was asked for by the peer, whose own it is; any other
// is its sender's, by the auth info its connection gave it, or this
// process's user's for a message made here.
int64_t actor_of(const connection_t *c, const ko_message_t *m) {
  if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_REPLY) return c->account;
  if (m->auth_info != nullptr) return m->auth_info->uid;
  int32_t uid = -1, gid = -1;
  ko::msgbus::os_effective_ids(&uid, &gid);
  return uid;
}

// The bytes of message on the account of c's user on behalf of actor: one
// charge however many of the user's connections queue it; NULL when the
// actor's share has no room for them.
std::shared_ptr<ko::msgbus::queued_payload> payload_charge(connection_t *c, ko_message_t *message,
                                                           int64_t actor, size_t size) try {
  auto &payloads = c->bus->queued_payloads;
  const std::pair<const ko_message_t *, int64_t> key{message, c->account};
  if (const auto it = payloads.find(key); it != payloads.end())
    if (auto shared = it->second.lock()) return shared;
  auto payload = std::make_shared<ko::msgbus::queued_payload>();
  payload->bytes = c->bus->accounts.take(ko::msgbus::cost::queued_bytes, c->account, actor, size);
  if (!payload->bytes) return nullptr;
  payloads[key] = payload;
  payload->bus = c->bus;
  payload->owner = c->account;
  ko_message_add_ref(message);
  payload->message = message;
  return payload;
} catch (const std::bad_alloc &) {
  return nullptr;
}

// A message for the peer that its queue has no room for is dropped: its
// peer pays, no one else. Told once a minute for the connection, with how
// many went since.
void drop_for_peer(connection_t *c, const ko_message_t *message, int64_t actor, const char *why) {
  uint64_t untold = 0;
  if (!c->dropped_notice.occur(monotonic_ns(), &untold)) return;
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "pipe <%s> of user <%lld> drops a message of type <%d> of user <%lld> for its "
                "peer: %s (%llu answers, %llu other messages, about %llu bytes wait for it); %llu "
                "more dropped since the last notice",
                name_of(c), static_cast<long long>(c->account),
                ko::msgbus::message_type_of(message), static_cast<long long>(actor), why,
                static_cast<unsigned long long>(c->own_queued),
                static_cast<unsigned long long>(c->offered_queued),
                static_cast<unsigned long long>(c->own_bytes + c->offered_bytes),
                static_cast<unsigned long long>(untold));
}

// The connections that waited for room on c's queue read again, each from
// the next turn of the i/o thread once nothing else holds it.
void release_room_waiters(connection_t *c) {
  std::vector<connection_t *> waiters;
  waiters.swap(c->room_waiters);
  for (connection_t *w : waiters) {
    if (--w->room_holds == 0 && (w->bus == nullptr || !ko_msgbus_turn_wait(w->bus, w)))
      end_stop(w, stop_room);
    ko_named_pipe_connection_release(w);
  }
}

// The connection whose packet offers c a message of its peer's own user
// reads no more until c's peer has taken its queue down, or c's peer is
// found to take nothing: a publisher of a user waits for that user's
// subscriber that reads at its pace, rather than lose what it published.
void wait_for_room(connection_t *c, connection_t *source) {
  if (source == nullptr || source->closing) return;
  if (std::find(c->room_waiters.begin(), c->room_waiters.end(), source) != c->room_waiters.end())
    return;
  try {
    c->room_waiters.push_back(source);
  } catch (const std::bad_alloc &) {
    return;
  }
  ko_named_pipe_connection_add_ref(source);
  ++source->room_holds;
  source->stopped |= stop_room;  // its deliver_packets stops before its next packet
}

// Whether an offer of actor fits its share of the connection's queue: the
// users other than the peer's own may together fill half of it, each a
// share of what is left of that half (its own counted as left), so that
// one sender at its share leaves room to every other and to the peer's own
// user.
bool offer_in_share(const connection_t *c, int64_t actor) {
  if (actor == c->account) return true;
  const size_t others = c->queue.size() - c->queue.size_of(c->account);
  const size_t mine = c->queue.size_of(actor);
  return 2 * (mine + 1) + (others - mine) <= kMaxOfferedMessages / 2;
}

// A peer stalled for kStallCutMs more is cut off (its link-down notice
// tells the owner): what it holds goes, rather than being kept at any cost.
void stalled_too_long(uv_timer_t *timer) {
  auto *c = static_cast<connection_t *>(timer->data);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "pipe <%s> of user <%lld> has %llu messages (about %llu bytes) queued that its "
                "peer does not take, for %u ms: disconnecting it",
                name_of(c), static_cast<long long>(c->account),
                static_cast<unsigned long long>(c->offered_queued + c->own_queued),
                static_cast<unsigned long long>(c->offered_bytes + c->own_bytes),
                static_cast<unsigned>(kStallGraceMs + kStallCutMs));
  c->queue.drain([](int64_t, auto &q) { ko_message_release(q.message); });
  c->own_queued = 0;
  c->own_bytes = 0;
  c->offered_queued = 0;
  c->offered_bytes = 0;
  c->user_offered = 0;
  c->user_offered_bytes = 0;
  c->broken = true;
  uv_read_stop(stream_of(c));
  send_link_down(c);
  finish_graceful_close(c);
}

void offers_stalled(uv_timer_t *timer) {
  auto *c = static_cast<connection_t *>(timer->data);
  c->stalled = true;
  release_room_waiters(c);
  uv_timer_start(timer, stalled_too_long, kStallCutMs, 0);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "pipe <%s> of user <%lld> took nothing for %u ms while %llu messages (about %llu "
                "bytes) waited for it: what it is offered is dropped until it takes them",
                name_of(c), static_cast<long long>(c->account),
                static_cast<unsigned>(kStallGraceMs),
                static_cast<unsigned long long>(c->offered_queued),
                static_cast<unsigned long long>(c->offered_bytes));
}

// Watches whether the peer of an accepted connection takes what it is
// offered, after its queue changed or, with progress, a write to it
// completed: while more than the watch level waits, a write must complete
// within the grace.
void watch_offers(connection_t *c, bool progress) {
  if (c->dialed) return;
  if (!c->room_waiters.empty() && c->user_offered <= kResumeUserOfferedMessages &&
      c->user_offered_bytes <= kWatchOfferedBytes / 2)
    release_room_waiters(c);
  if (c->offered_queued <= kResumeOfferedMessages) {
    if (c->stalled) {
      c->stalled = false;
      KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_INFO, "pipe <%s> of user <%lld> takes its messages again",
                    name_of(c), static_cast<long long>(c->account));
    }
  }
  if (c->stalled) {
    // It takes something again: the time to its cut starts anew.
    if (progress && c->stall_timer != nullptr)
      uv_timer_start(c->stall_timer, stalled_too_long, kStallCutMs, 0);
    return;
  }
  // Watched while much waits, or while connections wait for its room.
  const bool over = c->offered_queued > kWatchOfferedMessages ||
                    c->offered_bytes > kWatchOfferedBytes || !c->room_waiters.empty();
  if (!over) {
    if (c->stall_timer != nullptr) uv_timer_stop(c->stall_timer);
    return;
  }
  if (c->stall_timer == nullptr) {
    if (!make_timer(c, &c->stall_timer)) return;
  } else if (!progress && uv_is_active(reinterpret_cast<uv_handle_t *>(c->stall_timer)) != 0) {
    return;  // the grace runs on
  }
  uv_timer_start(c->stall_timer, offers_stalled, kStallGraceMs, 0);
}

// A message of this process's own that a dialed connection has no room
// for: told once in an interval, then counted.
void refuse_own_message(connection_t *c, const ko_message_t *message) {
  uint64_t untold = 0;
  if (!c->refused_own.occur(monotonic_ns(), &untold)) return;
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_WARNING,
                "pipe <%s> refuses a message of type <%d>: %llu messages (about %llu bytes) of "
                "this process wait for its peer to take them (at most %llu, %llu bytes); %llu "
                "more refused since the last notice",
                name_of(c), ko::msgbus::message_type_of(message),
                static_cast<unsigned long long>(c->own_queued),
                static_cast<unsigned long long>(c->own_bytes),
                static_cast<unsigned long long>(kMaxDialedQueuedMessages),
                static_cast<unsigned long long>(kMaxDialedQueuedBytes),
                static_cast<unsigned long long>(untold));
}

int connection_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  connection_t *c = of_consumer(consumer);
  // A message that this connection is handing to its consumer is never
  // echoed back to its sender.
  if (message == nullptr || message == c->delivering) return KO_ERROR_BAD_ARGUMENT;
  if (c->closing || c->broken) return KO_ERROR_CONDITION_FAILED;
  // Once the peer is known, what is not for it is not kept for it either.
  if (c->authenticated && routing_pid(c) != 0 && !is_for_peer(c, message)) return KO_OK;
  const size_t size = ko::msgbus::estimated_size(message);
  const int64_t actor = actor_of(c, message);
  // On an accepted connection, the answers its peer asked for are its own;
  // the rest is offered to it. A dialed one queues what this process sends.
  const bool own = c->dialed || ko::msgbus::message_type_of(message) == KO_MESSAGE_TYPE_REPLY;
  if (c->dialed) {
    // What this process sends itself: its sender is refused past the bound,
    // and what was accepted before is still written.
    if (c->own_queued >= kMaxDialedQueuedMessages ||
        (c->own_queued != 0 && c->own_bytes + size > kMaxDialedQueuedBytes)) {
      refuse_own_message(c, message);
      return KO_ERROR_BUFFER_CAPACITY;
    }
  } else if (own) {
    if (c->own_queued >= kMaxQueuedMessages ||
        (c->own_queued != 0 && c->own_bytes + size > kMaxQueuedBytes)) {
      drop_for_peer(c, message, actor, "it leaves too many of its answers untaken");
      return KO_ERROR_BUFFER_CAPACITY;
    }
  } else if (c->stalled) {
    drop_for_peer(c, message, actor, "it takes nothing");
    return KO_ERROR_BUFFER_CAPACITY;
  } else if (actor == c->account && c->account >= 0 && c->bus != nullptr &&
             c->bus->reading != nullptr &&
             (c->user_offered >= kHoldUserOfferedMessages ||
              c->user_offered_bytes + size > kWatchOfferedBytes)) {
    // Its own user's: the connection that brings it waits for room (the
    // message is taken, within the user's account).
    wait_for_room(c, c->bus->reading);
  } else if (c->offered_queued >= kMaxOfferedMessages ||
             (c->offered_queued != 0 && c->offered_bytes + size > kMaxOfferedBytes)) {
    drop_for_peer(c, message, actor, "its queue is full");
    return KO_ERROR_BUFFER_CAPACITY;
  } else if (!offer_in_share(c, actor)) {
    drop_for_peer(c, message, actor, "the sender's share of its queue is full");
    return KO_ERROR_BUFFER_CAPACITY;
  }
  // On an accepted connection whose peer's user is known, a message is
  // charged to that user's account on behalf of the actor: past the
  // actor's share it is dropped, whoever the actor is.
  ko_named_pipe_connection_s::paid paid_for;
  if (c->counted && c->bus != nullptr) {
    using ko::msgbus::cost;
    cost refused = cost::queued_messages;
    paid_for.message = c->bus->accounts.take(cost::queued_messages, c->account, actor, 1);
    if (paid_for.message && (paid_for.bytes = payload_charge(c, message, actor, size)) == nullptr)
      refused = cost::queued_bytes;
    if (!paid_for.message || paid_for.bytes == nullptr) {
      ko_msgbus_note_drop(c->bus, c->account, actor, refused);
      return KO_ERROR_BUFFER_CAPACITY;
    }
  }
  if (c->dialed && c->bus != nullptr &&
      ko::msgbus::message_type_of(message) == KO_MESSAGE_TYPE_PUBLISH)
    paid_for.outgoing = ko::msgbus::outgoing_charge::force(c->bus->outgoing, size);
  try {
    c->queue.push(actor, {message, size, own, std::move(paid_for)});
  } catch (const std::bad_alloc &) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  if (own) {
    ++c->own_queued;
    c->own_bytes += size;
  } else {
    ++c->offered_queued;
    c->offered_bytes += size;
    if (actor == c->account) {
      ++c->user_offered;
      c->user_offered_bytes += size;
    }
  }
  ko_message_add_ref(message);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_TRACE, "Adding received message into queue");
  check_queue(c);
  watch_offers(c, false);
  return KO_OK;
}

void connection_destroy(ko_message_consumer_t *consumer) {
  connection_t *c = of_consumer(consumer);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG,
                "ko_named_pipe_connection_destroy <%p>, ref count <%d>", static_cast<void *>(c), 0);
  ko_message_consumer_dec_ref(c->consumer);
  c->consumer = nullptr;
  if (c->peer_auth_info != nullptr) ko_message_auth_info_release(c->peer_auth_info);
  if (c->auth != nullptr) {
    ko_named_pipe_auth_stop(c->auth);
    ko_named_pipe_auth_release(c->auth);
  }
  if (c->deserializer != nullptr && ko_deserializer_destroy(c->deserializer) != KO_OK)
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to destroy deserializer");
  if (c->serializer != nullptr && ko_serializer_destroy(c->serializer) != KO_OK)
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_ERROR, "Failed to destroy serializer");
  c->queue.drain([](int64_t, auto &q) { ko_message_release(q.message); });
  hold_input_down_to(c, 0);
  close_timer(c->partial_timer);
  close_timer(c->stall_timer);
  close_timer(c->hangup_timer);
  if (c->pipe_open) {
    settle_shares(c);
    // Released without a close: the handle still belongs to the loop, so the
    // memory goes with its close callback.
    uv_close(reinterpret_cast<uv_handle_t *>(&c->pipe),
             [](uv_handle_t *h) { delete of_handle(h); });
    return;
  }
  delete c;
}

}  // namespace

extern "C" {

KO_API int ko_named_pipe_connection_create(ko_event_loop_t *event_loop,
                                           ko_named_pipe_connection_t **connection) {
  if (event_loop == nullptr || connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *connection = nullptr;
  uv_loop_t *loop = nullptr;
  if (ko_event_loop_get_loop_impl(event_loop, &loop) != KO_OK || loop == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  auto *c = new (std::nothrow) ko_named_pipe_connection_s();
  if (c == nullptr) return KO_ERROR_NO_MEMORY;
  // Connections are made on the thread that runs their loop; a peer that
  // vanishes must not end this process when that thread writes to it.
  ko::msgbus::os_block_broken_pipe_signal();
  c->base.ops = &kConnectionOps;
  c->base.ref_count = 1;
  c->base.owner = c;
  static std::atomic<uint64_t> links{0};
  c->link = links.fetch_add(1, std::memory_order_relaxed) + 1;
  c->event_loop = event_loop;
  c->loop = loop;
  if (uv_pipe_init(loop, &c->pipe, ko::msgbus::connection_pipe_ipc()) != 0) {
    delete c;
    return KO_ERROR_MSGBUS_IO;
  }
  c->pipe_open = true;
  c->pipe.data = c;
  c->connect_req.data = c;
  c->write_req.data = c;
  *connection = c;
  return KO_OK;
}

KO_API int ko_named_pipe_connection_set_logger(ko_named_pipe_connection_t *connection,
                                               ko_logger_t *logger) {
  if (connection == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  connection->logger = logger;
  return KO_OK;
}

KO_API int ko_named_pipe_connection_set_auth_handler(ko_named_pipe_connection_t *connection,
                                                     ko_msgbus_auth_handler_s *handler) {
  if (connection != nullptr) connection->auth_handler = handler;
  return KO_OK;
}

KO_API int ko_named_pipe_connection_set_passphrase_handler(
    ko_named_pipe_connection_t *connection, ko_msgbus_passphrase_handler_s *handler) {
  if (connection != nullptr) connection->passphrase_handler = handler;
  return KO_OK;
}

KO_API int ko_named_pipe_connection_set_pipe_name(ko_named_pipe_connection_t *connection,
                                                  const char *name) try {
  if (connection == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  connection->pipe_name = name;
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_BAD_ARGUMENT;
}

KO_API const char *ko_named_pipe_connection_get_pipe_name(
    const ko_named_pipe_connection_t *connection) {
  return connection != nullptr ? connection->pipe_name.c_str() : nullptr;
}

KO_API int ko_named_pipe_connection_set_consumer(ko_named_pipe_connection_t *connection,
                                                 ko_message_consumer_t *consumer) {
  if (connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_message_consumer_inc_ref(consumer);
  ko_message_consumer_dec_ref(connection->consumer);
  connection->consumer = consumer;
  KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_DEBUG, "set consumer in named pipe connection");
  return KO_OK;
}

KO_API int ko_named_pipe_connection_add_ref(ko_named_pipe_connection_t *connection) {
  if (connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_message_consumer_inc_ref(&connection->base);
}

KO_API int ko_named_pipe_connection_release(ko_named_pipe_connection_t *connection) {
  if (connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_DEBUG,
                "ko_named_pipe_connection_release <%p>, ref count <%d>",
                static_cast<void *>(connection),
                static_cast<int>(std::atomic_ref<int32_t>(connection->base.ref_count).load()));
  return ko_message_consumer_dec_ref(&connection->base);
}

KO_API ko_message_consumer_t *ko_named_pipe_connection_as_consumer(
    ko_named_pipe_connection_t *connection) {
  return connection != nullptr ? &connection->base : nullptr;
}

KO_API int32_t ko_named_pipe_connection_get_peer_pid(const ko_named_pipe_connection_t *connection) {
  return connection != nullptr ? routing_pid(connection) : 0;
}

KO_API int ko_named_pipe_connection_connect(ko_named_pipe_connection_t *connection,
                                            ko_msgbus_crypto_provider_s *crypto_provider,
                                            const char *socket_path,
                                            ko_named_pipe_connection_cb_t callback,
                                            void *data) try {
  if (connection == nullptr || socket_path == nullptr || connection->is_server)
    return KO_ERROR_BAD_ARGUMENT;
  // A path the socket address cannot hold would be cut short and reach
  // another socket.
  if (std::strlen(socket_path) > ko::msgbus::max_socket_path_length()) return KO_ERROR_BAD_ARGUMENT;
  connection->pipe_name = socket_path;
  connection->dialed = true;
  connection->crypto_provider = crypto_provider;
  connection->callback = callback;
  connection->callback_data = data;
  connection->connect_waiting = true;
  ko_named_pipe_connection_add_ref(connection);  // until the connect completes
  uv_pipe_connect(&connection->connect_req, &connection->pipe, socket_path, on_connect);
  KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_DEBUG, "connecting to named pipe....");
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

KO_API int ko_named_pipe_connection_accept(ko_named_pipe_connection_t *connection,
                                           ko_msgbus_crypto_provider_s *crypto_provider,
                                           uv_pipe_t *listening,
                                           ko_named_pipe_connection_cb_t callback,
                                           ko_named_pipe_server_s *server) {
  if (connection == nullptr || listening == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = uv_accept(reinterpret_cast<uv_stream_t *>(listening), stream_of(connection));
  if (rc != 0) {
    KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_ERROR, "UV accept Failed - uv error <%d> <%s>", rc,
                  uv_strerror(rc));
    return KO_ERROR_MSGBUS_IO;
  }
  connection->crypto_provider = crypto_provider;
  connection->callback = callback;
  connection->callback_data = server;
  ko_msgbus_s *bus = nullptr;
  if (server != nullptr) ko_named_pipe_server_get_msgbus(server, &bus);
  connection->bus = bus;
  if (bus != nullptr) {
    // Counted among its user's connections before it costs anything more;
    // one past its user's bound is closed at once.
    const int64_t uid = ko::msgbus::peer_account(&connection->pipe);
    ko::msgbus::charge counted = ko_msgbus_admit_connection(bus, uid);
    if (!counted) return KO_ERROR_BUFFER_CAPACITY;
    connection->account = uid;
    if (uid >= 0) connection->counted = std::move(counted);
  }
  return start_auth(connection, true, bus, on_client_authenticate_cb);
}

KO_API int ko_named_pipe_connection_start_receiving(ko_named_pipe_connection_t *connection) {
  if (connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = uv_read_start(stream_of(connection), on_alloc, on_read);
  if (rc != 0) {
    KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_ERROR,
                  "UV read start failed - uv error <%d> <%s> ", rc, uv_strerror(rc));
    return KO_ERROR_MSGBUS_IO;
  }
  KO_MSGBUS_LOG(connection->logger, KO_LOG_SEV_DEBUG, "named pipe <%s> start receiving...",
                name_of(connection));
  return KO_OK;
}

KO_API int ko_named_pipe_connection_send(ko_named_pipe_connection_t *connection, const void *bytes,
                                         size_t length) {
  if (connection == nullptr || bytes == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const uv_buf_t buf = uv_buf_init(const_cast<char *>(static_cast<const char *>(bytes)),
                                   static_cast<unsigned int>(length));
  return write_buffers(connection, &buf, 1);
}

KO_API int ko_named_pipe_connection_close(ko_named_pipe_connection_t *connection, int graceful) {
  if (connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  connection_t *c = connection;
  if (c->auth != nullptr) {
    ko_named_pipe_auth_stop(c->auth);
    ko_named_pipe_auth_release(c->auth);
    c->auth = nullptr;
  }
  if (c->closing || !c->pipe_open) return KO_OK;
  c->closing = true;
  ko_named_pipe_connection_add_ref(c);  // dropped when the pipe has closed
  if (graceful == 1) {
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "Send all the messages from connection Q..");
    c->graceful = true;
    c->drain_timer = new (std::nothrow) uv_timer_t();
    if (c->drain_timer != nullptr) {
      uv_timer_init(c->loop, c->drain_timer);
      c->drain_timer->data = c;
      uv_timer_start(c->drain_timer, drain_time_up, kGracefulCloseLimitMs, 0);
    }
    check_queue(c);
    KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG,
                  "named pipe <%s> connection takes sometime to send pending messages", name_of(c));
    finish_graceful_close(c);
    return KO_OK;
  }
  close_pipe_now(c);
  KO_MSGBUS_LOG(c->logger, KO_LOG_SEV_DEBUG, "named pipe <%s> connection closed...", name_of(c));
  return KO_OK;
}

}  // extern "C"

uint64_t ko_named_pipe_connection_link(const ko_named_pipe_connection_t *connection) {
  return connection != nullptr ? connection->link : 0;
}

void ko_named_pipe_connection_set_msgbus(ko_named_pipe_connection_t *connection, ko_msgbus_s *bus) {
  if (connection != nullptr) connection->bus = bus;
}

void ko_named_pipe_connection_resume(ko_named_pipe_connection_t *connection) {
  if (connection != nullptr) end_stop(connection, stop_backlog);
}

void ko_named_pipe_connection_resume_turn(ko_named_pipe_connection_t *connection) {
  // The turn that came lets the connection's user be read again, and the
  // room it waited for, once no peer it sends to holds it any more.
  if (connection != nullptr)
    end_stop(connection,
             static_cast<uint8_t>(stop_turn | (connection->room_holds == 0 ? stop_room : 0)));
}

KO_API void ko_named_pipe_connection_hold_reading(ko_named_pipe_connection_t *connection) {
  // Takes effect before the next packet is handled, also within one read.
  if (connection == nullptr) return;
  ++connection->read_holds;
  if (connection->awaited_replies == 0) connection->stopped |= stop_service_hold;
}

void ko_named_pipe_connection_await_reply(ko_named_pipe_connection_t *connection) {
  if (connection == nullptr) return;
  ++connection->awaited_replies;
  end_stop(connection, stop_service_hold);
}

bool ko_named_pipe_connection_awaits_reply(const ko_named_pipe_connection_t *connection) {
  return connection != nullptr && connection->awaited_replies > 0;
}

void ko_named_pipe_connection_settle_reply(ko_named_pipe_connection_t **connection) {
  ko_named_pipe_connection_t *c = *connection;
  if (c == nullptr) return;
  *connection = nullptr;
  if (c->awaited_replies > 0 && --c->awaited_replies == 0 && c->read_holds > 0)
    c->stopped |= stop_service_hold;
  ko_named_pipe_connection_release(c);
}

KO_API void ko_named_pipe_connection_release_reading(ko_named_pipe_connection_t *connection) {
  if (connection == nullptr || connection->read_holds == 0) return;
  if (--connection->read_holds == 0) end_stop(connection, stop_service_hold);
}

const ko_message_t *ko_named_pipe_connection_delivering(
    const ko_named_pipe_connection_t *connection) {
  return connection != nullptr ? connection->delivering : nullptr;
}
