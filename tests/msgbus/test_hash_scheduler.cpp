// The hashing threads of the peer checks: a share's jobs (those a user asks
// for about one user's processes) run one at a time and in order while the
// other shares' jobs go on, even when one of the share's jobs never ends by
// itself (a read that stalls); askers take turns, however many users'
// processes one of them names; a job not started can be cancelled; the
// loop lives until every job's completion has run, unless it lets go of its
// jobs (a bus that stops), whose running ones then end on their own without
// it; and a child of fork gets threads of its own.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/msgbus/ko_peer_hash_scheduler.h"
#include "ko/ko_result.h"
#include "support/child_process.h"
#include "support/sanitizer_build.h"

namespace {

using namespace std::chrono_literals;
using ko::msgbus::hash_job;

// A door that work waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// What the jobs of one test did.
struct Record {
  std::mutex mutex;
  std::condition_variable started_cond;
  std::map<int64_t, int> running;      // per uid, jobs running now
  std::map<int64_t, int> most;         // per uid, most running at once
  std::vector<int> started, finished;  // job ids, in order
  std::vector<int> done;               // job ids whose completion ran
  std::vector<int> released;           // job ids whose data was freed without it
  std::map<int, int> status;           // completion status by job id
  std::thread::id loop_thread;
  bool done_off_loop = false, work_on_loop = false, released_on_loop = false;
};

struct Job {
  Record *record = nullptr;
  int id = 0;
  int64_t uid = 0;
  int result = KO_OK;
  Gate *gate = nullptr;  // waited at when set
  hash_job *handle = nullptr;
};

int work(void *data) {
  auto *j = static_cast<Job *>(data);
  Record &r = *j->record;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.work_on_loop = r.work_on_loop || std::this_thread::get_id() == r.loop_thread;
    r.started.push_back(j->id);
    const int now = ++r.running[j->uid];
    r.most[j->uid] = std::max(r.most[j->uid], now);
    r.started_cond.notify_all();
  }
  if (j->gate != nullptr) j->gate->pass();
  std::lock_guard<std::mutex> lock(r.mutex);
  --r.running[j->uid];
  r.finished.push_back(j->id);
  return j->result;
}

void done(void *data, int status) {
  auto *j = static_cast<Job *>(data);
  Record &r = *j->record;
  std::lock_guard<std::mutex> lock(r.mutex);
  r.done_off_loop = r.done_off_loop || std::this_thread::get_id() != r.loop_thread;
  r.done.push_back(j->id);
  r.status[j->id] = status;
  r.started_cond.notify_all();
}

// For the jobs whose data the loop does not own: each one frees its own.
void release(void *data) {
  auto *j = static_cast<Job *>(data);
  Record &r = *j->record;
  std::lock_guard<std::mutex> lock(r.mutex);
  r.released_on_loop = r.released_on_loop || std::this_thread::get_id() == r.loop_thread;
  r.released.push_back(j->id);
  r.started_cond.notify_all();
  delete j;
}
std::vector<int> sorted(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The data of a job let go of stays its work's: release frees it.
void done_and_free(void *data, int status) {
  done(data, status);
  if (status != ko::msgbus::kHashJobLetGo) delete static_cast<Job *>(data);
}

// A loop on the test's thread, with a timer that wakes it now and then so
// that a wait can give up.
class Loop {
 public:
  explicit Loop(Record *record) : record_(record) {
    uv_loop_init(&loop_);
    record->loop_thread = std::this_thread::get_id();
  }
  ~Loop() {
    // Whatever is still queued keeps the loop alive until its completion.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  Job *add(int id, int64_t uid, Gate *gate = nullptr, int result = KO_OK) {
    return add(id, ko::msgbus::hash_share{uid, uid}, gate, result);
  }
  // A job that the user share.asker asked for about a process of
  // share.subject (counted in the record under asker * 1000 + subject).
  Job *add(int id, ko::msgbus::hash_share share, Gate *gate = nullptr, int result = KO_OK) {
    jobs_.push_back(std::make_unique<Job>());
    Job *j = jobs_.back().get();
    const int64_t key =
        share.asker == share.subject ? share.asker : share.asker * 1000 + share.subject;
    *j = Job{record_, id, key, result, gate, nullptr};
    EXPECT_EQ(ko::msgbus::hash_job_queue(&loop_, share, work, done, release, j, &j->handle), KO_OK);
    return j;
  }
  // Runs the loop until cond holds (checked under the record's lock).
  bool run_until(const std::function<bool()> &cond,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    uv_timer_t tick;
    uv_timer_init(&loop_, &tick);
    uv_timer_start(
        &tick, [](uv_timer_t *) {}, 20, 20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = false;
    while (!(met = holds(cond)) && std::chrono::steady_clock::now() < deadline)
      uv_run(&loop_, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    return met;
  }
  uv_loop_t *get() { return &loop_; }

 private:
  bool holds(const std::function<bool()> &cond) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return cond();
  }
  Record *record_;
  uv_loop_t loop_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

bool has(const std::vector<int> &ids, int id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// User 1's first job stalls; its next ones wait behind it while the jobs of
// users 2 to 9, more than there are threads, all run to their end. Once the
// stall ends, user 1's jobs follow in order, never two at once.
TEST(HashScheduler, OneUserStalledLeavesTheOthersRunning) {
  Record r;
  Gate stall;
  {
    Loop loop(&r);
    loop.add(100, 1, &stall);
    loop.add(101, 1);
    loop.add(102, 1);
    for (int u = 2; u < 10; ++u) loop.add(u, u);
    ASSERT_TRUE(loop.run_until([&] {
      for (int u = 2; u < 10; ++u)
        if (!has(r.done, u)) return false;
      return has(r.started, 100);
    })) << "the other users' jobs ended while one user's job stalls";
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      EXPECT_FALSE(has(r.started, 101)) << "a second job of the stalled user started";
      EXPECT_FALSE(has(r.started, 102));
    }
    stall.open();
    ASSERT_TRUE(loop.run_until([&] { return has(r.done, 102); }));
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<int> mine;
  for (int id : r.finished)
    if (id >= 100) mine.push_back(id);
  EXPECT_EQ(mine, (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(r.most[1], 1);
  EXPECT_EQ(r.done.size(), 11u);
  EXPECT_FALSE(r.work_on_loop) << "work ran on the loop's thread";
  EXPECT_FALSE(r.done_off_loop) << "a completion ran off the loop's thread";
}

// A share is the pair of the user who asked for a check and the user whose
// process it reads. User 1's question about a process of user 0 stalls, and
// user 1's next such question waits behind it; meanwhile user 0's checks of
// its own processes and of user 1's, and user 1's of its own, all run.
TEST(HashScheduler, SharesAreByAskerAndCheckedUser) {
  Record r;
  Gate stall;
  {
    Loop loop(&r);
    loop.add(100, ko::msgbus::hash_share{1, 0}, &stall);
    loop.add(101, ko::msgbus::hash_share{1, 0});
    loop.add(1, ko::msgbus::hash_share{0, 0});
    loop.add(2, ko::msgbus::hash_share{0, 1});
    loop.add(3, ko::msgbus::hash_share{1, 1});
    ASSERT_TRUE(loop.run_until([&] {
      return has(r.done, 1) && has(r.done, 2) && has(r.done, 3) && has(r.started, 100);
    })) << "the other shares' jobs ended while one share's job stalls";
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      EXPECT_FALSE(has(r.started, 101)) << "a second job of the stalled share started";
    }
    stall.open();
    ASSERT_TRUE(loop.run_until([&] { return has(r.done, 101); }));
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.most[1000], 1);
  EXPECT_EQ(r.done.size(), 5u);
}

// Turns go to askers first: an asker's shares (one for each user whose
// processes it names) take turns among themselves within the asker's own.
// Three threads are held by stalled jobs, so that one thread serves the
// rest in the order the turns give. User 1 asks about processes of eight
// users, two jobs each, queued before user 2's four jobs of one share: user
// 2 still gets every second turn while its jobs wait, and user 1's shares
// go round in turn.
TEST(HashScheduler, AskersTakeTurnsHoweverManyUsersTheyName) {
  constexpr int kThreads = ko::msgbus::kKoMsgbusHashThreads;
  Record r;
  std::vector<std::unique_ptr<Gate>> stalls;
  for (int i = 0; i < kThreads; ++i) stalls.push_back(std::make_unique<Gate>());
  {
    Loop loop(&r);
    for (int i = 0; i < kThreads; ++i) loop.add(900 + i, 90 + i, stalls[i].get());
    ASSERT_TRUE(loop.run_until([&] { return r.started.size() == static_cast<size_t>(kThreads); }))
        << "every thread took a stalled job";
    for (int round = 0; round < 2; ++round)
      for (int subject = 0; subject < 8; ++subject)
        loop.add(100 + round * 10 + subject, ko::msgbus::hash_share{1, 10 + subject});
    for (int i = 0; i < 4; ++i) loop.add(200 + i, ko::msgbus::hash_share{2, 20});
    stalls[0]->open();
    ASSERT_TRUE(loop.run_until([&] { return r.done.size() == 21u; }));
    for (int i = 1; i < kThreads; ++i) stalls[i]->open();
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<int> turns;
  for (int id : r.started)
    if (id < 900) turns.push_back(id);
  ASSERT_EQ(turns.size(), 20u);
  // User 2, queued after user 1, has every second turn: its k-th job the
  // 2k-th turn.
  std::vector<size_t> second;
  for (size_t turn = 0; turn < turns.size(); ++turn)
    if (turns[turn] >= 200) second.push_back(turn + 1);
  EXPECT_EQ(second, (std::vector<size_t>{2, 4, 6, 8}))
      << "user 1 took more turns than user 2 while user 2's jobs waited";
  std::vector<int> first;
  for (int id : turns)
    if (id < 200) first.push_back(id);
  EXPECT_EQ(first, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 110, 111, 112, 113,
                                     114, 115, 116, 117}))
      << "user 1's shares went round in turn";
  for (const auto &[key, most] : r.most) EXPECT_EQ(most, 1) << "share " << key;
}

// A job that has not started is dropped by its cancel and completes with
// 501 at once; a running one is not stopped and completes with its own
// result; a completion comes once either way.
TEST(HashScheduler, CancelDropsOnlyWhatHasNotStarted) {
  Record r;
  Gate stall;
  {
    Loop loop(&r);
    Job *running = loop.add(1, 7, &stall, KO_ERROR_NOT_SUPPORTED);
    Job *waiting = loop.add(2, 7);
    ASSERT_TRUE(loop.run_until([&] { return has(r.started, 1); }));
    ko::msgbus::hash_job_cancel(waiting->handle);
    ko::msgbus::hash_job_cancel(running->handle);
    ASSERT_TRUE(loop.run_until([&] { return has(r.done, 2); }));
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      EXPECT_EQ(r.status[2], KO_ERROR_MSGBUS_IO);
      EXPECT_FALSE(has(r.done, 1)) << "the running job completed before its work ended";
    }
    stall.open();
    ASSERT_TRUE(loop.run_until([&] { return has(r.done, 1); }));
    // The user's slot is free again: a new job of the same user runs.
    loop.add(3, 7);
    ASSERT_TRUE(loop.run_until([&] { return has(r.done, 3); }));
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.status[1], KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(r.status[3], KO_OK);
  EXPECT_FALSE(has(r.started, 2)) << "the cancelled job ran";
  EXPECT_EQ(r.done.size(), 3u);
}

// A loop run to its end returns only once the running job's completion has
// run: a bus that stops waits for the work it handed out.
TEST(HashScheduler, LoopLivesUntilTheCompletion) {
  Record r;
  Gate stall;
  uv_loop_t loop;
  uv_loop_init(&loop);
  r.loop_thread = std::this_thread::get_id();
  Job job{&r, 1, 3, KO_OK, &stall, nullptr};
  ASSERT_EQ(ko::msgbus::hash_job_queue(&loop, 3, work, done, release, &job, &job.handle), KO_OK);
  std::thread opener([&] {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.started_cond.wait(lock, [&] { return has(r.started, 1); });
    lock.unlock();
    stall.open();
  });
  uv_run(&loop, UV_RUN_DEFAULT);
  opener.join();
  EXPECT_EQ(uv_loop_close(&loop), 0);
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.done, std::vector<int>{1});
}

// A loop of its own, run to its end on a thread of its own (as a bus's i/o
// thread runs), and freed once it ended: a job that touched it after would
// be caught by the sanitizers.
class ThreadLoop {
 public:
  explicit ThreadLoop(Record *record) : record_(record), loop_(new uv_loop_t) {
    uv_loop_init(loop_);
  }
  ~ThreadLoop() {
    if (runner_.joinable()) runner_.join();
    delete loop_;
  }
  // Before start (the loop is not yet run anywhere else); the job's data is
  // freed by the job, with done_and_free or release.
  Job *add(int id, int64_t uid, Gate *gate = nullptr, int result = KO_OK) {
    auto *j = new Job{record_, id, uid, result, gate, nullptr};
    EXPECT_EQ(ko::msgbus::hash_job_queue(loop_, uid, work, done_and_free, release, j, &j->handle),
              KO_OK);
    return j;
  }
  void start() {
    runner_ = std::thread([this] {
      {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->loop_thread = std::this_thread::get_id();
      }
      uv_run(loop_, UV_RUN_DEFAULT);
      ended_.set_value(uv_loop_close(loop_));
    });
  }
  // Whether the loop ran dry within limit; then *close_rc is uv_loop_close's.
  bool ended(std::chrono::milliseconds limit, int *close_rc) {
    std::future<int> f = ended_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return false;
    *close_rc = f.get();
    runner_.join();
    return true;
  }
  uv_loop_t *get() { return loop_; }

 private:
  Record *record_;
  uv_loop_t *loop_;
  std::thread runner_;
  std::promise<int> ended_;
};

bool wait_for(Record &r, const std::function<bool()> &cond) {
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.started_cond.wait_for(lock, 60s, cond);
}

// A loop lets go of its jobs while one of them stalls: the job of it not
// yet started is dropped (completed with 501, its work never run), the loop
// runs dry and is freed while the stalled job still runs; that job's
// completion is told at once that it was let go, and the job frees its
// own data on its hashing thread when it ends. A job of another loop queued in the same share
// behind them is not the stopping loop's to drop: it runs and completes on its own loop.
TEST(HashScheduler, LetGoEndsTheLoopWhileAJobRuns) {
  Record r, other_record;
  Gate stall;
  Loop other(&other_record);
  auto loop = std::make_unique<ThreadLoop>(&r);
  loop->add(1, 7, &stall, KO_ERROR_NOT_SUPPORTED);
  loop->add(2, 7);
  other.add(3, 7);
  loop->start();
  ASSERT_TRUE(wait_for(r, [&] { return has(r.started, 1); }));
  EXPECT_EQ(ko::msgbus::hash_jobs_let_go(loop->get(), 50ms), 1) << "one running job let go";
  int close_rc = -1;
  const bool ended = loop->ended(60s, &close_rc);
  if (!ended) stall.open();  // so that the test ends
  ASSERT_TRUE(ended) << "the loop ran dry while its job stalled";
  EXPECT_EQ(close_rc, 0) << "a handle of a job was left on the loop";
  loop.reset();  // the loop's memory is freed
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(sorted(r.done), (std::vector<int>{1, 2}));
    EXPECT_EQ(r.status[1], ko::msgbus::kHashJobLetGo);
    EXPECT_EQ(r.status[2], KO_ERROR_MSGBUS_IO);
    EXPECT_FALSE(has(r.started, 2)) << "the dropped job ran";
    EXPECT_TRUE(r.released.empty()) << "the stalled job's data was freed while it ran";
  }
  stall.open();
  ASSERT_TRUE(wait_for(r, [&] { return has(r.released, 1); })) << "the job freed its data";
  ASSERT_TRUE(other.run_until([&] { return has(other_record.done, 3); }));
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(sorted(r.done), (std::vector<int>{1, 2})) << "the let go job completed again";
  EXPECT_FALSE(r.released_on_loop);
  EXPECT_EQ(other_record.status[3], KO_OK);
  EXPECT_TRUE(other_record.released.empty());
}

// A let-go waits for the jobs that end within its wait: they complete on
// their loop with their own result before it returns, and none is let go.
TEST(HashScheduler, LetGoWaitsForTheJobsThatEndInTime) {
  Record r;
  Gate stall;
  ThreadLoop loop(&r);
  loop.add(1, 8, &stall, KO_ERROR_NOT_SUPPORTED);
  loop.start();
  ASSERT_TRUE(wait_for(r, [&] { return has(r.started, 1); }));
  auto let_go = std::async(std::launch::async,
                           [&] { return ko::msgbus::hash_jobs_let_go(loop.get(), 120s); });
  stall.open();
  ASSERT_EQ(let_go.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(let_go.get(), 0);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.done, std::vector<int>{1}) << "the let-go returned before the job completed";
    EXPECT_EQ(r.status[1], KO_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(r.released.empty());
  }
  int close_rc = -1;
  ASSERT_TRUE(loop.ended(60s, &close_rc));
  EXPECT_EQ(close_rc, 0);
}

// A job of no loop (the closes of a peer's descriptors) runs in its share's
// turn and frees its own data once it ran; its handle is kept in that data,
// as the closes keep it, which its hashing thread may free before the queue
// call returns. No loop is run here: nothing waits for such a job.
TEST(HashScheduler, JobsOfNoLoopFreeTheirDataOnceTheyRan) {
  // Many, over more shares than threads, so that threads are awake to take
  // each job the moment it is queued.
  constexpr int kJobs = 4000, kShares = 8;
  Record r;
  for (int id = 0; id < kJobs; ++id) {
    auto *j = new Job{&r, id, id % kShares, KO_OK, nullptr, nullptr};
    ASSERT_EQ(ko::msgbus::hash_job_queue(nullptr, j->uid, work, nullptr, release, j, &j->handle),
              KO_OK);
  }
  ASSERT_TRUE(wait_for(r, [&] { return r.released.size() == static_cast<size_t>(kJobs); }));
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.finished.size(), static_cast<size_t>(kJobs));
  EXPECT_TRUE(r.done.empty());
  for (const auto &[share, most] : r.most) EXPECT_EQ(most, 1) << "share " << share;
}

// A child of fork, made after the parent's threads have started, has its
// own: its jobs run and complete (the child would otherwise wait forever
// for threads it does not have).
TEST(HashScheduler, ChildOfForkRunsItsJobs) {
#if KO_TEST_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started in a child of fork";
#endif
  Record r;
  {
    // Every thread of the parent has started and run a job (the fork then
    // finds none of them starting up, holding the allocator).
    Gate all_started;
    Loop loop(&r);
    for (int i = 0; i < ko::msgbus::kKoMsgbusHashThreads; ++i) loop.add(i, 10 + i, &all_started);
    ASSERT_TRUE(loop.run_until(
        [&] { return r.started.size() == static_cast<size_t>(ko::msgbus::kKoMsgbusHashThreads); }));
    all_started.open();
    ASSERT_TRUE(loop.run_until(
        [&] { return r.done.size() == static_cast<size_t>(ko::msgbus::kKoMsgbusHashThreads); }));
  }
  const int code = kotest::run_bounded(
      [] {
        Record child;
        Loop loop(&child);
        loop.add(1, 5);
        loop.add(2, 6);
        const bool ran =
            loop.run_until([&] { return has(child.done, 1) && has(child.done, 2); }, 20000ms);
        return ran ? 0 : 1;
      },
      30);
  EXPECT_EQ(code, 0);
}

}  // namespace
