// The callbacks, handlers and answers a bus process runs on the thread pool
// for what it received, handed to the pool in turns by the user who caused
// each one (the actor: the sender of the publication, request or answer;
// this process's own user for its own work), a few at a time, and bounded
// per actor on the account of this process's user (the owner):
//  - each task waiting or running is charged to the owner's account on
//    behalf of its actor (waiting_callbacks for subscribers' callbacks and
//    requests' answers, waiting_requests for servers' handlers), with the
//    share rule of user_accounts;
//  - at most max_running tasks are on the pool at once, so that the pool's
//    own queue, first come first served, never holds more than those; the
//    next one is the oldest of the next actor in rotation, so that one
//    actor's many tasks add no more than one to another actor's wait;
//  - a task past its actor's share, or one that brings the owner's own to
//    its hold level, is still taken (nothing already read is dropped), and
//    the connection that delivered it stops reading until the actor's tasks
//    are down again (half of what it held then; the owner's own: to its
//    resume level), so that the rest waits on the sender's side;
//  - but a connection on which a reply of this process is awaited reads on
//    while held, so that the reply comes through: a task past its actor's
//    share that it brings then has nowhere to wait and is dropped (told once
//    in an interval, then counted), whoever wrote it. A task whose callback
//    is owed to this process's own caller (a request's outcome) is never
//    dropped: its number is bounded by the requests the process made;
//  - when the bus stops, what still waits for the pool is dropped (its
//    charge given back, what it holds released), except the owed tasks,
//    and so is what comes later, so that the stop waits only for the tasks
//    on the pool and the owed ones.
// A task that runs on the i/o thread instead costs that thread's time: it
// is counted in the turn of the peer it came from (io_time_charge).
//
// Used on the i/o thread only (the tasks run on pool threads).
#ifndef KO_CORE_MSGBUS_MSGBUS_CALLBACK_TURNS_H
#define KO_CORE_MSGBUS_MSGBUS_CALLBACK_TURNS_H

#include <uv.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/msgbus/ko_user_accounts.h"
#include "ko/ko_message.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_connection.h"
#include "utils/common/ko_counted_notice.h"

namespace ko::msgbus {

// One piece of work for the pool: run on a pool thread, then done on the
// i/o thread, once, with status 0; or, when it never ran, with the event
// library's error code: the pool refused it, or the turns ended with it
// still waiting (UV_ECANCELED).
struct pool_task {
  void (*run)(void *data) = nullptr;
  void (*done)(void *data, int status) = nullptr;
  void *data = nullptr;
  // Its callback is owed to a caller of this process (a request's outcome,
  // told once): it is never dropped, also when the bus stops.
  bool owed = false;
};

class callback_turns {
 public:
  // A task waiting for the pool or on it, with what it is charged.
  struct slot {
    uv_work_t work{};
    pool_task task;
    cost what = cost::waiting_callbacks;
    int64_t actor = -1;
    charge held;
    // The turns it is on the pool for; null once they ended meanwhile (the
    // pool's completion then only ends the task).
    callback_turns *turns = nullptr;
  };
  struct hooks {
    // Hands s to the pool: 0, or the event library's error code.
    std::function<int(slot *)> start;
    // The reader (connection) that is delivering origin now; null for work
    // of this process's own.
    std::function<void *(const void *origin)> reader_of;
    // The reader stops reading / reads again: each hold is released once.
    std::function<void(void *reader)> hold;
    std::function<void(void *reader)> release;
    // A reader was held for actor's tasks of what, waiting now (optional).
    std::function<void(cost what, int64_t actor, size_t waiting)> held;
    // Whether a held reader reads on all the same (a reply is awaited on
    // it; optional: none does).
    std::function<bool(const void *reader)> reads_on;
    // A task of actor of what was dropped past its share, its reader
    // reading on (optional).
    std::function<void(cost what, int64_t actor)> dropped;
  };

  callback_turns(int64_t owner, size_t max_running, hooks h);
  callback_turns(const callback_turns &) = delete;
  callback_turns &operator=(const callback_turns &) = delete;
  // Every task still waiting is done without running, its charge given
  // back; every held reader is released. Tasks on the pool end there.
  ~callback_turns();

  // Takes task of actor (charged as what) that origin brought: true, also
  // when it was dropped (it is then done with UV_ECANCELED before this
  // returns); false only when memory ran out: then nothing was taken.
  bool submit(cost what, int64_t actor, const void *origin, pool_task task);
  // The bus stops: every task still waiting, and every one submitted from
  // now on, is done with UV_ECANCELED without running, its charge given
  // back, except the owed ones; the readers held for them are released.
  // What was dropped here, by kind.
  std::array<size_t, kCostKinds> stop();
  // The pool ran s (status 0), or dropped it without running it.
  void finished(slot *s, int status);
  // The same for a slot whose turns ended while it was on the pool.
  static void finished_alone(slot *s, int status);

  size_t running() const { return running_.size(); }
  size_t waiting() const { return waiting_.size(); }
  bool holding(const void *reader) const;
  int64_t owner() const { return owner_; }
  const user_accounts &accounts() const { return accounts_; }

 private:
  // Why a reader is held: actor's tasks of what are above level.
  struct reason {
    cost what;
    int64_t actor;
    size_t level;
  };
  struct reader_hold {
    void *reader;
    std::vector<reason> reasons;
  };
  void start_more();
  // Releases what no longer holds a reader; the caller releases them after
  // its own state is settled (a released reader may deliver at once).
  std::vector<void *> settle_holds();
  void hold_for(void *reader, reason why);

  user_accounts accounts_;
  // Done at once with UV_ECANCELED, its charge (if any) given back.
  static void drop(std::unique_ptr<slot> s);
  const int64_t owner_;
  const size_t max_running_;
  bool stopped_ = false;
  hooks hooks_;
  actor_turns<std::unique_ptr<slot>> waiting_;
  std::vector<slot *> running_;  // on the pool, at most max_running_
  std::vector<reader_hold> holds_;
};

// A bus's turns (made on first use, on the i/o thread) and the notice of
// the connections they held: one line a minute, with how many more.
struct bus_pool_turns {
  std::unique_ptr<callback_turns> turns;
  std::chrono::steady_clock::time_point holds_told{};
  uint64_t holds_untold = 0;
  // The tasks dropped past their share while their connection read on for
  // an awaited reply: told once in 10 s, the others counted.
  ko::counted_notice<> drops_told{10'000'000'000, 1};
  uint64_t dropped = 0;
};

// How many tasks of one bus are on the pool at once: as many as the pool
// has threads.
size_t pool_threads();

// A callback run on the i/o thread counts, in the turn of the peer whose
// message it handles, one packet for every kIoTimePerPacket it runs: a turn
// of a user holds kPacketsPerTurn packets or about that many times this of
// its callbacks, whichever comes first.
inline constexpr std::chrono::microseconds kIoTimePerPacket{64};

}  // namespace ko::msgbus

// The user whose message this is, for what it costs this process: the uid
// of its auth info; this process's own user for a message of this process
// (its own auth info or none); -1 when not known.
int64_t ko_msgbus_actor_of(const ko_msgbus_t *bus, const ko_message_t *message);

// On the i/o thread: runs task on the thread pool in the turn of the user
// who sent message (bus's callback_turns). false when it could not be
// taken (no memory): the caller keeps what task holds.
bool ko_msgbus_pool_in_turn(ko_msgbus_t *bus, ko::msgbus::cost what, const ko_message_t *message,
                            ko::msgbus::pool_task task);

// On the i/o thread, as the bus stops: drops the callbacks and handlers
// that still wait for the pool, and those handed to it later, except a
// request's outcome, and tells how many were dropped (callback_turns::stop).
void ko_msgbus_pool_stop(ko_msgbus_t *bus);

// On the i/o thread, around a callback run there at once for message: its
// time counts in the turn of the peer that sent it (nothing for a message
// of this process).
class ko_msgbus_io_time_charge {
 public:
  ko_msgbus_io_time_charge(ko_msgbus_t *bus, const ko_message_t *message);
  ~ko_msgbus_io_time_charge();
  ko_msgbus_io_time_charge(const ko_msgbus_io_time_charge &) = delete;
  ko_msgbus_io_time_charge &operator=(const ko_msgbus_io_time_charge &) = delete;

 private:
  ko_msgbus_t *bus_;
  int64_t actor_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// On the i/o thread: the connection of the bus that is handing message to
// its consumer right now, or NULL (one made in this process, or none is
// delivering it). No reference is added.
extern "C" ko_named_pipe_connection_t *ko_msgbus_delivering_connection(const ko_msgbus_t *bus,
                                                                       const ko_message_t *message);
// The message the connection is handing to its consumer right now (NULL
// when none).
extern "C" const ko_message_t *ko_named_pipe_connection_delivering(
    const ko_named_pipe_connection_t *connection);

#endif  // KO_CORE_MSGBUS_MSGBUS_CALLBACK_TURNS_H
