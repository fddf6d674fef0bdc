// A bus's callbacks, handlers and answers on the thread pool, in turns by
// the user who caused them (ko_msgbus_callback_turns.h): the event library's
// pool, the connection that delivers a message, and the notice of the
// connections held.
#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <utility>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_callback_turns.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"

namespace {

using ko::msgbus::callback_turns;

// Connects a bus to its callback_turns, through which work caused by a user reaches libuv's thread
// pool. A submission finds the user from the message, builds the turns on first use and hands them
// the task; a started slot runs in pool_work and comes back through pool_after_work. The hooks let
// the turns queue work, pause and resume connections, and log holds and drops with counters kept
// in the bus. Callbacks that run on the i/o thread instead are charged by a scoped timer.
uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void pool_work(uv_work_t *work) {
  auto *s = static_cast<callback_turns::slot *>(work->data);
  // Runs on a pool thread, so it touches only the task; the turns hear of the end in
  // pool_after_work, back on the loop's thread.
  if (s->task.run != nullptr) s->task.run(s->task.data);
}

void pool_after_work(uv_work_t *work, int status) {
  auto *s = static_cast<callback_turns::slot *>(work->data);
  // libuv also calls this with a non-zero status for work cancelled before it ran, so the status
  // is passed on. A slot with no turns has none to report to and is finished alone.
  if (s->turns != nullptr)
    s->turns->finished(s, status);
  else
    callback_turns::finished_alone(s, status);
}

const char *kind_text(ko::msgbus::cost what) {
  return what == ko::msgbus::cost::waiting_requests ? "requests waiting for a handler"
                                                    : "callbacks waiting";
}

int64_t own_uid(const ko_msgbus_t *bus) {
  // -1 stands for an unknown user here and in peer_uid_of; callers test for a negative value.
  int uid = -1;
  if (bus->self_auth_info == nullptr ||
      ko_message_auth_info_get_attribute(bus->self_auth_info, KO_MESSAGE_AUTH_INFO_UID, &uid) !=
          KO_OK)
    return -1;
  return uid;
}

// The uid of the peer that sent message; -1 for one of this process.
int64_t peer_uid_of(const ko_msgbus_t *bus, const ko_message_t *message) {
  const ko_message_auth_info_t *info = message->auth_info;
  if (info == nullptr || info == bus->self_auth_info) return -1;
  // Starts at 0 and the call's result is not looked at, so auth info without this attribute is
  // treated as a peer's.
  unsigned char self = 0;
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &self);
  if (self != 0) return -1;
  int uid = -1;
  if (ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_UID, &uid) != KO_OK) return -1;
  return uid;
}

callback_turns *turns_of(ko_msgbus_t *bus) {
  ko::msgbus::bus_pool_turns &pool = bus->pool_turns;
  // Built once and kept in the bus. The first call may throw std::bad_alloc, which both callers
  // catch.
  if (pool.turns != nullptr) return pool.turns.get();
  uv_loop_t *loop = ko_msgbus_uv_loop(bus);
  callback_turns::hooks h;
  h.start = [loop](callback_turns::slot *s) {
    return uv_queue_work(loop, &s->work, pool_work, pool_after_work);
  };
  h.reader_of = [bus](const void *origin) -> void * {
    return ko_msgbus_delivering_connection(bus, static_cast<const ko_message_t *>(origin));
  };
  h.hold = [](void *reader) {
    auto *connection = static_cast<ko_named_pipe_connection_t *>(reader);
    // The reference comes before the hold and, in the release hook, goes after reading resumes;
    // dropped earlier, it could free a connection still being used.
    ko_named_pipe_connection_add_ref(connection);
    ko_named_pipe_connection_hold_reading(connection);
  };
  h.release = [](void *reader) {
    auto *connection = static_cast<ko_named_pipe_connection_t *>(reader);
    ko_named_pipe_connection_release_reading(connection);
    ko_named_pipe_connection_release(connection);
  };
  // Capturing pool by reference works because the turns that own this hook are themselves a member
  // of pool.
  h.held = [bus, &pool](ko::msgbus::cost what, int64_t actor, size_t waiting) {
    // Told once a minute, with how many more since the last line.
    const auto now = std::chrono::steady_clock::now();
    // A zero time means nothing was told yet, so the first hold is logged at once. With holds at
    // 0, 10, 20 and 65 seconds, the first is logged, the next two are counted, and the fourth is
    // logged with 2 more.
    if (pool.holds_told != std::chrono::steady_clock::time_point{} &&
        now - pool.holds_told < std::chrono::minutes(1)) {
      ++pool.holds_untold;
      return;
    }
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "%s for user <%lld> in this process: %llu; the connection that brought the last "
                  "one reads no more until they are fewer (%llu more connections held since the "
                  "last such line)",
                  kind_text(what), static_cast<long long>(actor),
                  static_cast<unsigned long long>(waiting),
                  static_cast<unsigned long long>(pool.holds_untold));
    pool.holds_told = now;
    pool.holds_untold = 0;
  };
  h.reads_on = [](const void *reader) {
    // A connection on which a reply is awaited must keep reading, or that reply could not arrive;
    // its excess messages are dropped instead of holding it.
    return ko_named_pipe_connection_awaits_reply(
        static_cast<const ko_named_pipe_connection_t *>(reader));
  };
  h.dropped = [bus, &pool](ko::msgbus::cost what, int64_t actor) {
    // Counted before the rate check, so the total in the log line includes drops that were not
    // logged themselves.
    ++pool.dropped;
    uint64_t untold = 0;
    if (!pool.drops_told.occur(monotonic_ns(), &untold)) return;
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "a message of user <%lld> past its share of %s in this process is dropped: "
                  "the connection that brought it reads on for a reply awaited on it (%llu more "
                  "dropped since the last such line, %llu in all)",
                  static_cast<long long>(actor), kind_text(what),
                  static_cast<unsigned long long>(untold),
                  static_cast<unsigned long long>(pool.dropped));
  };
  pool.turns =
      std::make_unique<callback_turns>(own_uid(bus), ko::msgbus::pool_threads(), std::move(h));
  return pool.turns.get();
}

}  // namespace

void ko_msgbus_pool_stop(ko_msgbus_t *bus) {
  std::array<size_t, ko::msgbus::kCostKinds> dropped{};
  try {
    // turns_of builds the turns even for a bus that never queued anything, which is why memory can
    // run out here.
    dropped = turns_of(bus)->stop();
  } catch (const std::bad_alloc &) {
    return;  // no turns: nothing waits in them
  }
  const size_t callbacks = dropped[static_cast<size_t>(ko::msgbus::cost::waiting_callbacks)];
  const size_t requests = dropped[static_cast<size_t>(ko::msgbus::cost::waiting_requests)];
  if (callbacks + requests == 0) return;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO,
                "the bus stops: %llu callbacks and %llu requests that waited for the thread pool "
                "are dropped",
                static_cast<unsigned long long>(callbacks),
                static_cast<unsigned long long>(requests));
}

int64_t ko_msgbus_actor_of(const ko_msgbus_t *bus, const ko_message_t *message) {
  const int64_t peer = message != nullptr ? peer_uid_of(bus, message) : -1;
  // A null message, one of this process, or a peer whose uid is unknown falls to this process's
  // own user. A message from peer uid 1000 gives 1000.
  return peer >= 0 ? peer : own_uid(bus);
}

bool ko_msgbus_pool_in_turn(ko_msgbus_t *bus, ko::msgbus::cost what, const ko_message_t *message,
                            ko::msgbus::pool_task task) {
  try {
    // The message serves as the origin that the reader_of hook later turns into its connection. On
    // false the task was not taken, and the caller still has to let go of what it holds.
    return turns_of(bus)->submit(what, ko_msgbus_actor_of(bus, message), message, task);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

ko_msgbus_io_time_charge::ko_msgbus_io_time_charge(ko_msgbus_t *bus, const ko_message_t *message)
    : bus_(bus) {
  // Read now because the callback being timed may release the message. Unlike ko_msgbus_actor_of
  // there is no fallback to the own user, so work this process caused itself is not charged.
  actor_ = message != nullptr ? peer_uid_of(bus, message) : -1;
  if (actor_ >= 0) start_ = std::chrono::steady_clock::now();
}

ko_msgbus_io_time_charge::~ko_msgbus_io_time_charge() {
  if (actor_ < 0) return;
  const auto spent = std::chrono::steady_clock::now() - start_;
  // Only whole units count: 2.5 times kIoTimePerPacket charges 2 packets, and less than one unit
  // charges none. The cap limits what a single long callback can cost its user to kPacketsPerTurn.
  const auto packets = std::min<long long>(spent / ko::msgbus::kIoTimePerPacket,
                                           ko::msgbus::user_accounts::kPacketsPerTurn);
  for (long long i = 0; i < packets; ++i) ko_msgbus_turn_took(bus_, actor_);
}
