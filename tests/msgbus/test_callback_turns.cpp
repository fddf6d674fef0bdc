// The pool's work of a bus in turns by actor: one actor's many tasks add at
// most one to another's wait, no more than a few are on the pool at once, a
// task past its actor's share is still run while the connection that
// brought it stops reading until the actor's tasks are down again (dropped
// where that connection reads on for an awaited reply), a stop drops what
// waits but a request's outcome, and every charge is given back, whether
// the task ran, the pool refused it or the turns ended with it waiting. The pool and the
// connections are stood in for: the test ends each task on the pool itself.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/msgbus/ko_msgbus_callback_turns.h"

namespace {

using ko::msgbus::bound_of;
using ko::msgbus::callback_turns;
using ko::msgbus::cost;
using ko::msgbus::pool_task;

constexpr int64_t kRootUser = 0, kOneUser = 1000, kOtherUser = 1001;

// The pool and the connections of a bus, as the turns see them.
struct Stand {
  std::vector<callback_turns::slot *> on_pool;  // started, not ended
  std::vector<int> started;                     // task numbers, in order
  std::map<const void *, int> holds;            // reader -> holds not released
  std::set<const void *> reading_on;            // readers a reply is awaited on
  std::map<int64_t, int> dropped;               // actor -> tasks dropped past its share
  int refuse_with = 0;                          // what the pool answers
  struct task {
    Stand *stand;
    int number;
    int status = 1;  // not done yet
  };
  std::vector<std::unique_ptr<task>> tasks;
  std::unique_ptr<callback_turns> turns;

  explicit Stand(size_t max_running) {
    callback_turns::hooks h;
    h.start = [this](callback_turns::slot *s) {
      if (refuse_with != 0) return refuse_with;
      on_pool.push_back(s);
      started.push_back(static_cast<task *>(s->task.data)->number);
      return 0;
    };
    h.reader_of = [](const void *origin) { return const_cast<void *>(origin); };
    h.hold = [this](void *reader) { ++holds[reader]; };
    h.release = [this](void *reader) { --holds[reader]; };
    h.reads_on = [this](const void *reader) { return reading_on.count(reader) > 0; };
    h.dropped = [this](cost, int64_t actor) { ++dropped[actor]; };
    turns = std::make_unique<callback_turns>(kRootUser, max_running, std::move(h));
  }
  // A task of actor brought by reader (null: this process's own); owed: a
  // request's outcome.
  int submit(cost what, int64_t actor, const void *reader = nullptr, bool owed = false) {
    tasks.push_back(std::make_unique<task>(task{this, static_cast<int>(tasks.size())}));
    pool_task t{nullptr, [](void *data, int status) { static_cast<task *>(data)->status = status; },
                tasks.back().get(), owed};
    EXPECT_TRUE(turns->submit(what, actor, reader, t));
    return tasks.back()->number;
  }
  // The pool ends its oldest task.
  void end_one() {
    ASSERT_FALSE(on_pool.empty());
    callback_turns::slot *s = on_pool.front();
    on_pool.erase(on_pool.begin());
    turns->finished(s, 0);
  }
  size_t held(cost what, int64_t actor) const {
    return turns->accounts().held_by(what, kRootUser, actor);
  }
};

// A user's hundred tasks, then root's one: root's starts after at most one
// more of the user's, and never more than max_running are on the pool.
TEST(CallbackTurns, OneActorsManyTasksAddOneToAnothersWait) {
  Stand s(2);
  for (int i = 0; i < 100; ++i) s.submit(cost::waiting_requests, kOneUser);
  EXPECT_EQ(s.on_pool.size(), 2u);
  const int root = s.submit(cost::waiting_requests, kRootUser);
  for (int i = 0; i < 3; ++i) s.end_one();
  EXPECT_EQ(s.started[3], root) << "behind the two on the pool and one more of the user's";
  while (!s.on_pool.empty()) {
    EXPECT_LE(s.on_pool.size(), 2u);
    s.end_one();
  }
  EXPECT_EQ(s.started.size(), 101u);
  for (const auto &t : s.tasks) EXPECT_EQ(t->status, 0) << "task " << t->number;
  EXPECT_EQ(s.turns->accounts().total(cost::waiting_requests), 0u) << "every charge given back";
}

// Past its share a user's task is still taken and run, and the connection
// that brought it is held once until the user's tasks are down to half of
// what they were; root's own tasks are taken meanwhile.
TEST(CallbackTurns, PastItsShareAnActorsConnectionIsHeldUntilItsTasksDrain) {
  Stand s(1);
  int reader = 0;
  const void *connection = &reader;
  const cost what = cost::waiting_callbacks;
  size_t taken = 0;
  while (s.holds[connection] == 0 && taken < bound_of(what).per_owner) {
    s.submit(what, kOneUser, connection);
    ++taken;
  }
  ASSERT_EQ(s.holds[connection], 1);
  const size_t share = s.held(what, kOneUser);
  EXPECT_LT(share, bound_of(what).per_owner / 2) << "a share, not the whole account";
  EXPECT_EQ(taken, share + 1) << "the task past the share is taken too";
  // More of the user's on the same connection (already read) hold it no more.
  s.submit(what, kOneUser, connection);
  EXPECT_EQ(s.holds[connection], 1);
  // Another user and root still find room.
  int other_reader = 0;
  s.submit(what, kOtherUser, &other_reader);
  EXPECT_EQ(s.holds[&other_reader], 0);
  s.submit(what, kRootUser);
  while (s.held(what, kOneUser) > share / 2 + 1) {
    s.end_one();
    EXPECT_EQ(s.holds[connection], 1) << "still held with " << s.held(what, kOneUser) << " waiting";
  }
  while (s.holds[connection] == 1) s.end_one();
  EXPECT_LE(s.held(what, kOneUser), share / 2);
  while (!s.on_pool.empty()) s.end_one();
  EXPECT_EQ(s.holds[connection], 0) << "released once";
  for (const auto &t : s.tasks) EXPECT_EQ(t->status, 0) << "task " << t->number;
  EXPECT_EQ(s.turns->accounts().total(what), 0u);
}

// The process's own tasks that a connection brings (root's, through the
// broker) hold it from the hold level until they are down to the resume
// level; its own tasks without a connection are taken past it and hold
// nothing. A reader held for two kinds is released once both drained.
TEST(CallbackTurns, OwnTasksHoldTheirConnectionFromTheHoldLevel) {
  Stand s(1);
  int reader = 0;
  const cost what = cost::waiting_callbacks;
  const auto &b = bound_of(what);
  for (size_t i = 0; i + 1 < b.hold_at; ++i) s.submit(what, kRootUser, &reader);
  EXPECT_EQ(s.holds[&reader], 0);
  s.submit(what, kRootUser, &reader);
  EXPECT_EQ(s.holds[&reader], 1);
  for (int i = 0; i < 10; ++i) s.submit(cost::waiting_requests, kRootUser);
  while (s.held(what, kRootUser) > b.resume_at) {
    EXPECT_EQ(s.holds[&reader], 1);
    s.end_one();
  }
  EXPECT_EQ(s.holds[&reader], 0);

  // Held for callbacks and for requests: free once both are down.
  for (size_t i = 0; i < b.hold_at; ++i) s.submit(what, kRootUser, &reader);
  for (size_t i = 0; i < bound_of(cost::waiting_requests).hold_at; ++i)
    s.submit(cost::waiting_requests, kRootUser, &reader);
  EXPECT_EQ(s.holds[&reader], 1);
  while (s.holds[&reader] == 1) s.end_one();
  EXPECT_LE(s.held(what, kRootUser), b.resume_at);
  EXPECT_LE(s.held(cost::waiting_requests, kRootUser), bound_of(cost::waiting_requests).resume_at);
  while (!s.on_pool.empty()) s.end_one();
  EXPECT_EQ(s.turns->accounts().total(what), 0u);
  EXPECT_EQ(s.turns->accounts().total(cost::waiting_requests), 0u);
}

// A pool that refuses ends the task at once with its error; turns that end
// with tasks waiting end them without running (and those on the pool end
// there, on their own), release every held reader and leave nothing
// charged.
TEST(CallbackTurns, EveryChargeIsGivenBackWhenTheTasksCannotRun) {
  Stand s(1);
  s.refuse_with = UV_EINVAL;
  const int refused = s.submit(cost::waiting_callbacks, kOneUser);
  EXPECT_EQ(s.tasks[refused]->status, UV_EINVAL);
  EXPECT_EQ(s.turns->accounts().total(cost::waiting_callbacks), 0u);
  s.refuse_with = 0;

  int reader = 0;
  for (int i = 0; i < 300; ++i) s.submit(cost::waiting_callbacks, kOneUser, &reader);
  ASSERT_EQ(s.holds[&reader], 1);
  ASSERT_EQ(s.on_pool.size(), 1u);
  callback_turns::slot *on_pool = s.on_pool.front();
  const int running = static_cast<Stand::task *>(on_pool->task.data)->number;
  s.turns.reset();
  EXPECT_EQ(s.holds[&reader], 0);
  for (const auto &t : s.tasks) {
    if (t->number != refused && t->number != running) {
      EXPECT_EQ(t->status, UV_ECANCELED) << "task " << t->number;
    }
  }
  EXPECT_EQ(s.tasks[running]->status, 1) << "still on the pool";
  callback_turns::finished_alone(on_pool, 0);
  EXPECT_EQ(s.tasks[running]->status, 0);
}

// A connection on which a reply is awaited reads on while held: what it
// brings past its user's share is dropped at once (told), never queued, and
// the connection is held all the same, released once the user's tasks are
// down again; a request's outcome past the share is still taken, and
// other users' and root's tasks find room as before.
TEST(CallbackTurns, PastItsShareATaskOfAConnectionThatReadsOnIsDropped) {
  Stand s(1);
  int reader = 0;
  s.reading_on.insert(&reader);
  const cost what = cost::waiting_callbacks;
  size_t taken = 0;
  while (s.holds[&reader] == 0 && taken < bound_of(what).per_owner) {
    s.submit(what, kOneUser, &reader);
    ++taken;
  }
  ASSERT_EQ(s.holds[&reader], 1) << "held, to stop once the reply came";
  const size_t share = s.held(what, kOneUser);
  EXPECT_EQ(taken, share + 1);
  EXPECT_EQ(s.tasks.back()->status, UV_ECANCELED) << "the one past the share, dropped at once";
  for (int i = 0; i < 1000; ++i) {
    const int n = s.submit(what, kOneUser, &reader);
    EXPECT_EQ(s.tasks[n]->status, UV_ECANCELED) << "task " << n;
  }
  EXPECT_EQ(s.held(what, kOneUser), share) << "nothing more waits";
  EXPECT_EQ(s.dropped[kOneUser], 1001);
  EXPECT_EQ(s.holds[&reader], 1);
  // The outcome of a request of this process is owed to its caller.
  const int owed = s.submit(what, kOneUser, &reader, true);
  EXPECT_EQ(s.tasks[owed]->status, 1) << "waiting";
  int other_reader = 0;
  s.reading_on.insert(&other_reader);
  const int other = s.submit(what, kOtherUser, &other_reader);
  const int root = s.submit(what, kRootUser);
  EXPECT_EQ(s.dropped.count(kOtherUser) + s.dropped.count(kRootUser), 0u);
  while (!s.on_pool.empty()) s.end_one();
  for (const int n : {owed, other, root}) EXPECT_EQ(s.tasks[n]->status, 0) << "task " << n;
  EXPECT_EQ(s.holds[&reader], 0) << "released once";
  EXPECT_EQ(s.turns->accounts().total(what), 0u);
}

// A stop drops what waits for the pool, of every kind and actor, charges
// and held readers given back, and whatever is submitted later; the tasks
// on the pool end there, and the owed ones (requests' outcomes) still run.
TEST(CallbackTurns, AStopDropsWhatWaitsButTheOwedTasks) {
  Stand s(2);
  int reader = 0;
  std::vector<int> owed;
  for (int i = 0; i < 600; ++i) s.submit(cost::waiting_callbacks, kOneUser, &reader);
  for (int i = 0; i < 10; ++i) s.submit(cost::waiting_requests, kOtherUser);
  for (int i = 0; i < 5; ++i)
    owed.push_back(s.submit(cost::waiting_callbacks, kRootUser, nullptr, true));
  ASSERT_EQ(s.holds[&reader], 1);
  ASSERT_EQ(s.on_pool.size(), 2u);
  const std::array<size_t, ko::msgbus::kCostKinds> dropped = s.turns->stop();
  EXPECT_EQ(dropped[static_cast<size_t>(cost::waiting_callbacks)], 598u);
  EXPECT_EQ(dropped[static_cast<size_t>(cost::waiting_requests)], 10u);
  EXPECT_EQ(s.holds[&reader], 0) << "released";
  const int late = s.submit(cost::waiting_callbacks, kOneUser, &reader);
  EXPECT_EQ(s.tasks[late]->status, UV_ECANCELED) << "dropped at once";
  owed.push_back(s.submit(cost::waiting_callbacks, kOneUser, nullptr, true));
  while (!s.on_pool.empty()) s.end_one();
  EXPECT_EQ(s.started.size(), 2u + owed.size()) << "the two on the pool, then the owed ones";
  for (const int n : owed) EXPECT_EQ(s.tasks[n]->status, 0) << "owed task " << n;
  int ran = 0, cancelled = 0;
  for (const auto &t : s.tasks) {
    ran += t->status == 0 ? 1 : 0;
    cancelled += t->status == UV_ECANCELED ? 1 : 0;
  }
  EXPECT_EQ(ran, 2 + static_cast<int>(owed.size()));
  EXPECT_EQ(cancelled, static_cast<int>(s.tasks.size()) - ran);
  EXPECT_EQ(s.turns->accounts().total(cost::waiting_callbacks), 0u);
  EXPECT_EQ(s.turns->accounts().total(cost::waiting_requests), 0u);
}

}  // namespace
