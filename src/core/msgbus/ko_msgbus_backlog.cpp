// The bus's backlog: work that found the loop worker's queue full. A flood of
// requests makes the servers of the process post more replies than the queue
// holds; those replies wait here and run on the i/o thread, while every
// connection stops reading until they have run (back-pressure), so a reply is
// never dropped and the backlog stays as short as one read's worth of work.
//
// And the turns of the i/o thread: a connection whose user has had its
// packets of this turn handled (or whose user's queue is full) waits; the
// next turn runs once the loop has polled for everyone else's input, and
// lets the waiting connections of each user read again, user by user.
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_named_pipe_connection.h"
#include "utils/event_loop/ko_loop_worker_internal.h"

namespace {

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Runs on the i/o thread: everything that waits, then the connections that
// paused read again.
void run_backlog(uv_async_t *handle) {
  auto *bus = static_cast<ko_msgbus_t *>(handle->data);
  for (;;) {
    std::deque<std::pair<ko_loop_worker_cb_t, void *>> work;
    {
      std::lock_guard<std::mutex> guard(bus->backlog_lock);
      if (bus->backlog.empty()) {
        bus->backlog_busy.store(false, std::memory_order_release);
        break;
      }
      work.swap(bus->backlog);
    }
    for (auto &[callback, data] : work) callback(data);
  }
  std::vector<ko_named_pipe_connection_t *> paused;
  paused.swap(bus->paused);
  for (ko_named_pipe_connection_t *connection : paused) {
    ko_named_pipe_connection_resume(connection);
    ko_named_pipe_connection_release(connection);
  }
}

// The check phase of the loop turn, right after its i/o callbacks: the
// replies posted during the turn, in order. Work they post runs too.
void run_same_turn(uv_check_t *handle) {
  auto *bus = static_cast<ko_msgbus_t *>(handle->data);
  while (!bus->same_turn_work.empty()) {
    const auto [callback, data] = bus->same_turn_work.front();
    bus->same_turn_work.pop_front();
    callback(data);
  }
  uv_check_stop(handle);
  if (bus->same_turn_awake != nullptr) uv_idle_stop(bus->same_turn_awake);
}

// Keeps the loop from sleeping in its poll while replies wait for the
// check phase; it has nothing to do itself.
void keep_awake(uv_idle_t *) {}

// The next turn: every user may have its packets handled again, and the
// connections that waited for it read, in the order they began to wait. A
// connection whose user uses up its turn again waits for the following one.
void run_next_turn(uv_idle_t *handle) {
  auto *bus = static_cast<ko_msgbus_t *>(handle->data);
  bus->accounts.new_turn();
  std::vector<ko_named_pipe_connection_t *> ready;
  ready.swap(bus->turn_waiting);
  for (ko_named_pipe_connection_t *connection : ready) {
    ko_named_pipe_connection_resume_turn(connection);
    ko_named_pipe_connection_release(connection);
  }
  if (bus->turn_waiting.empty()) uv_idle_stop(handle);
}

void start_next_turn(ko_msgbus_t *bus) {
  if (bus->next_turn != nullptr && !bus->turn_waiting.empty())
    uv_idle_start(bus->next_turn, run_next_turn);
}

}  // namespace

ko::msgbus::charge ko_msgbus_admit_connection(ko_msgbus_t *bus, int64_t uid) {
  using ko::msgbus::cost;
  ko::msgbus::charge counted = bus->accounts.take(cost::connections, uid, uid, 1);
  if (counted) return counted;
  uint64_t untold = 0;
  if (bus->refusals.occur(monotonic_ns(), &untold))
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "user <%lld> holds %llu connections to this process: new ones are closed until "
                  "some end (%llu more refused since the last such line)",
                  static_cast<long long>(uid),
                  static_cast<unsigned long long>(bus->accounts.held(cost::connections, uid)),
                  static_cast<unsigned long long>(untold));
  return counted;
}

void ko_msgbus_note_drop(ko_msgbus_t *bus, int64_t owner, int64_t actor, ko::msgbus::cost what) {
  const auto now = std::chrono::steady_clock::now();
  try {
    auto &drops = bus->drops;
    // Pairs not heard of for an hour are forgotten (their untold drops
    // with them): a few users' pairs, however long the process runs.
    if (drops.size() >= 256)
      for (auto it = drops.begin(); it != drops.end();)
        it = now - it->second.told >= std::chrono::hours(1) ? drops.erase(it) : std::next(it);
    auto [it, first] = drops.try_emplace({owner, actor});
    auto &pair = it->second;
    if (!first && now - pair.told < std::chrono::minutes(1)) {
      ++pair.untold;
      return;
    }
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "dropped %llu messages of user <%lld> for user <%lld> since the last such line: "
                  "they would pass that user's share of the %s this process holds for the peers "
                  "of user <%lld> (%llu held, %llu of them that user's)",
                  static_cast<unsigned long long>(pair.untold + 1), static_cast<long long>(actor),
                  static_cast<long long>(owner), ko::msgbus::bound_of(what).name,
                  static_cast<long long>(owner),
                  static_cast<unsigned long long>(bus->accounts.held(what, owner)),
                  static_cast<unsigned long long>(bus->accounts.held_by(what, owner, actor)));
    pair.told = now;
    pair.untold = 0;
  } catch (const std::bad_alloc &) {
  }
}

bool ko_msgbus_turn_wait(ko_msgbus_t *bus, ko_named_pipe_connection_t *connection) {
  // Without a turn to come (the bus is stopping) the connection reads on.
  if (bus->next_turn == nullptr) return false;
  try {
    bus->turn_waiting.push_back(connection);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ko_named_pipe_connection_add_ref(connection);
  start_next_turn(bus);
  return true;
}

int ko_msgbus_submit_reply(ko_msgbus_t *bus, ko_loop_worker_cb_t callback, void *data) {
  // Anything the i/o thread queued earlier that still waits in the loop
  // worker (or the backlog) must run first: the reply then goes behind it.
  if (bus->same_turn != nullptr && ko_event_loop_is_loop_thread(bus->event_loop) != 0 &&
      !ko_msgbus_backlog_busy(bus) && ko_loop_worker_pending(bus->loop_worker) == 0) {
    try {
      bus->same_turn_work.emplace_back(callback, data);
    } catch (const std::bad_alloc &) {
      return ko_msgbus_submit_or_hold(bus, callback, data);
    }
    if (bus->same_turn_work.size() == 1) {
      uv_check_start(bus->same_turn, run_same_turn);
      // Posted before the poll (from a timer, the next turn's resumption of
      // a connection), they run once the loop has looked for input, not
      // once it has some.
      if (bus->same_turn_awake != nullptr) uv_idle_start(bus->same_turn_awake, keep_awake);
    }
    return KO_OK;
  }
  return ko_msgbus_submit_or_hold(bus, callback, data);
}

int ko_msgbus_submit_or_hold(ko_msgbus_t *bus, ko_loop_worker_cb_t callback, void *data) {
  int rc = ko_loop_worker_submit_work(bus->loop_worker, callback, data, 0);
  if (rc != KO_ERROR_NO_MEMORY) return rc;
  size_t waiting = 0;
  uint64_t unwarned = 0;
  bool warn = false;
  {
    std::lock_guard<std::mutex> guard(bus->backlog_lock);
    if (!bus->backlog_open) return rc;
    try {
      bus->backlog.emplace_back(callback, data);
    } catch (const std::bad_alloc &) {
      return KO_ERROR_NO_MEMORY;
    }
    bus->backlog_busy.store(true, std::memory_order_release);
    // One warning a second at most, with the count of the ones left out.
    warn = bus->backlog_full.occur(monotonic_ns(), &unwarned);
    waiting = bus->backlog.size();
    uv_async_send(bus->backlog_wake);
  }
  if (warn)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "loop worker queue is full: %llu work items wait on the i/o thread and the "
                  "connections stop reading until they ran (%llu more since the last warning)",
                  static_cast<unsigned long long>(waiting),
                  static_cast<unsigned long long>(unwarned));
  return KO_OK;
}

bool ko_msgbus_backlog_pause(ko_msgbus_t *bus, ko_named_pipe_connection_t *connection) {
  // Without a wake-up (the bus is stopping) or a place in the list, the
  // connection would never read again: it reads on instead.
  if (bus->backlog_wake == nullptr) return false;
  try {
    bus->paused.push_back(connection);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ko_named_pipe_connection_add_ref(connection);
  // The backlog may have run dry before the connection paused.
  uv_async_send(bus->backlog_wake);
  return true;
}

int ko_msgbus_backlog_open(ko_msgbus_t *bus) {
  auto *wake = new (std::nothrow) uv_async_t();
  if (wake == nullptr) return KO_ERROR_NO_MEMORY;
  if (uv_async_init(ko_msgbus_uv_loop(bus), wake, run_backlog) != 0) {
    delete wake;
    return KO_ERROR_MSGBUS_IO;
  }
  wake->data = bus;
  auto *same_turn = new (std::nothrow) uv_check_t();
  auto *awake = new (std::nothrow) uv_idle_t();
  if (same_turn != nullptr && awake != nullptr &&
      uv_check_init(ko_msgbus_uv_loop(bus), same_turn) == 0) {
    same_turn->data = bus;
    bus->same_turn = same_turn;
    // Both, or neither: replies the check would run without the idle
    // handle could wait in a sleeping loop.
    uv_idle_init(ko_msgbus_uv_loop(bus), awake);
    bus->same_turn_awake = awake;
  } else {
    delete same_turn;  // replies take the loop worker's way
    delete awake;
  }
  auto *next_turn = new (std::nothrow) uv_idle_t();
  if (next_turn != nullptr && uv_idle_init(ko_msgbus_uv_loop(bus), next_turn) == 0) {
    next_turn->data = bus;
    bus->next_turn = next_turn;
  } else {
    delete next_turn;  // connections read on without turns
  }
  std::lock_guard<std::mutex> guard(bus->backlog_lock);
  bus->backlog_wake = wake;
  bus->backlog_open = true;
  return KO_OK;
}

void ko_msgbus_backlog_close(ko_msgbus_t *bus) {
  uv_async_t *wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(bus->backlog_lock);
    if (!bus->backlog_open) return;
    bus->backlog_open = false;
    wake = bus->backlog_wake;
    bus->backlog_wake = nullptr;
  }
  // What still waits runs now, and the paused connections are let go to
  // their closing.
  if (bus->same_turn != nullptr) {
    run_same_turn(bus->same_turn);
    uv_close(reinterpret_cast<uv_handle_t *>(bus->same_turn),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_check_t *>(h); });
    bus->same_turn = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(bus->same_turn_awake),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_idle_t *>(h); });
    bus->same_turn_awake = nullptr;
  }
  run_backlog(wake);
  uv_close(reinterpret_cast<uv_handle_t *>(wake),
           [](uv_handle_t *h) { delete reinterpret_cast<uv_async_t *>(h); });
  if (bus->next_turn != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t *>(bus->next_turn),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_idle_t *>(h); });
    bus->next_turn = nullptr;
  }
  // The connections that waited for a turn read on to their closing.
  std::vector<ko_named_pipe_connection_t *> waiting;
  waiting.swap(bus->turn_waiting);
  bus->accounts.new_turn();
  for (ko_named_pipe_connection_t *connection : waiting) {
    ko_named_pipe_connection_resume_turn(connection);
    ko_named_pipe_connection_release(connection);
  }
}
