// Event loop and loop worker: the worker's queue limit, order, synchronous
// hand-off, stop with pending work, and submissions racing with stop.
#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ko/ko_event_loop.h"
#include "ko/ko_loop_worker.h"
#include "support/runtime_test_support.h"

namespace {

// An event loop and its worker, both made on the test's thread.
struct LoopAndWorker {
  ko_event_loop_t *loop = nullptr;
  ko_loop_worker_t *worker = nullptr;
  ko_test::CaptureLogger log;

  // The loop comes first because the worker is created on it. The logger is attached before any
  // start, so start, refusal and stop messages all reach the log. EXPECT is used because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  LoopAndWorker() {
    EXPECT_EQ(ko_event_loop_create(&loop), KO_OK);
    EXPECT_EQ(ko_loop_worker_create(loop, &worker), KO_OK);
    EXPECT_EQ(ko_loop_worker_set_logger(worker, log.logger()), KO_OK);
  }
  // Reverse order of creation: the worker goes before the loop it was made on. The log is still
  // alive here, since members are destroyed only after this body ends.
  ~LoopAndWorker() {
    ko_loop_worker_release(worker);
    ko_event_loop_release(loop);
  }
  uv_loop_t *uv() {
    uv_loop_t *l = nullptr;
    ko_event_loop_get_loop_impl(loop, &l);
    return l;
  }
};

// Runs the loop on a thread of its own; the loop's stop handler stops the
// worker, so stop() drains the accepted work and ends the thread.
class LoopThread {
 public:
  // The stop handler is registered before the thread exists, so no stop can miss it. Loop and
  // worker are started on the new thread, which makes that thread the loop thread. The constructor
  // returns only once the worker's start result is known.
  LoopThread() {
    ko_event_loop_register_stop_handler(lw_.loop, on_stop, this);
    thread_ = std::thread([this] {
      ko_event_loop_start(lw_.loop);
      const int rc = ko_loop_worker_start(lw_.worker);
      {
        // The result and the flag are written under the lock the constructor waits with. That
        // makes start_rc_ visible to it, and start_rc() can later read the field without locking
        // because nothing writes it again.
        std::lock_guard<std::mutex> guard(lock_);
        start_rc_ = rc;
        ready_ = true;
      }
      ready_cv_.notify_all();
      // The constructor may return before this call is reached. Work submitted in that gap waits
      // in the queue until the loop runs.
      ko_event_loop_run(lw_.loop);
    });
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers both a spurious wake-up and a notification sent before this wait began.
    ready_cv_.wait(guard, [this] { return ready_; });
  }
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // program, and the thread uses lw_ until it finishes.
  ~LoopThread() { stop(); }

  int start_rc() const { return start_rc_; }
  ko_loop_worker_t *worker() { return lw_.worker; }
  ko_event_loop_t *loop() { return lw_.loop; }
  ko_test::CaptureLogger &log() { return lw_.log; }

  void stop() {
    // Makes a repeated call do nothing, so a test can stop early to inspect results and the
    // destructor can still call stop() again. It does not cover two threads calling at the same
    // time.
    if (!thread_.joinable()) return;
    ko_event_loop_stop(lw_.loop);
    thread_.join();
  }

 private:
  // Reached through ko_event_loop_stop. Stopping the worker lets it run its accepted records and
  // close its channel, after which ko_event_loop_run can return and stop() can join.
  static void on_stop(ko_event_loop_t *, int, void *data) {
    auto *self = static_cast<LoopThread *>(data);
    ko_loop_worker_stop(self->lw_.worker);
  }

  LoopAndWorker lw_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  int start_rc_ = -1;
};

void count_cb(void *data) {
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

TEST(EventLoopTest, RunWithOnlyTheStopSignalReturnsAtOnce) {
  ko_event_loop_t *loop = nullptr;
  ASSERT_EQ(ko_event_loop_create(&loop), KO_OK);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  unsigned long id = 1;
  EXPECT_EQ(ko_event_loop_get_thread_id(loop, &id), KO_OK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(ko_event_loop_is_loop_thread(loop), 0);
  EXPECT_EQ(ko_event_loop_stop(loop), KO_ERROR_CONDITION_FAILED);  // not started
  ASSERT_EQ(ko_event_loop_start(loop), KO_OK);
  EXPECT_EQ(ko_event_loop_start(loop), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_event_loop_is_loop_thread(loop), 1);
  EXPECT_EQ(ko_event_loop_get_thread_id(loop, &id), KO_OK);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ko_event_loop_run(loop), KO_OK);
  EXPECT_EQ(ko_event_loop_release(loop), KO_OK);
  EXPECT_EQ(ko_event_loop_release(nullptr), KO_OK);
}

TEST(EventLoopTest, StopFromAnotherThreadRunsTheHandlerOnTheLoopThread) {
  ko_event_loop_t *loop = nullptr;
  ASSERT_EQ(ko_event_loop_create(&loop), KO_OK);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> on_loop_thread{0};
    // An active timer keeps ko_event_loop_run from returning before the stop arrives. The handler
    // closes it, and without that the runner thread would never end.
    uv_timer_t keep_alive;
  } seen;
  ko_event_loop_register_stop_handler(
      loop,
      [](ko_event_loop_t *l, int status, void *data) {
        auto *s = static_cast<Seen *>(data);
        s->calls.fetch_add(1);
        // Stores 1 only if the handler runs on the loop thread and also gets status 0.
        s->on_loop_thread = ko_event_loop_is_loop_thread(l) && status == 0;
        uv_close(reinterpret_cast<uv_handle_t *>(&s->keep_alive), nullptr);
      },
      &seen);
  std::atomic<bool> started{false};
  std::thread runner([&] {
    ko_event_loop_start(loop);
    uv_loop_t *uv = nullptr;
    ko_event_loop_get_loop_impl(loop, &uv);
    uv_timer_init(uv, &seen.keep_alive);
    // The period is 1,000,000 ms, nearly 17 minutes, so the timer does not fire during the test
    // and only holds the loop open.
    uv_timer_start(
        &seen.keep_alive, [](uv_timer_t *) {}, 1000000, 1000000);
    // Set after the loop has been started, because a stop before the start is refused with
    // KO_ERROR_CONDITION_FAILED.
    started = true;
    ko_event_loop_run(loop);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(ko_event_loop_is_loop_thread(loop), 0);
  EXPECT_EQ(ko_event_loop_stop(loop), 0);
  EXPECT_EQ(ko_event_loop_stop(loop), KO_OK);  // a second stop is harmless
  runner.join();
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.on_loop_thread.load(), 1);
  ko_event_loop_release(loop);
}

TEST(LoopWorkerTest, RefusedBeforeStartAndAfterStop) {
  LoopAndWorker lw;
  std::atomic<int> ran{0};
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_ERROR_CONDITION_FAILED);
  // The synchronous form must be refused as well, not wait for a loop that nobody runs.
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 1), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_loop_worker_submit_work(nullptr, count_cb, &ran, 0), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, nullptr, &ran, 0), KO_ERROR_BAD_ARGUMENT);
  EXPECT_GE(
      lw.log.count("cannot submit loop work after(before) loop_worker has been stopped(started)"),
      2u);
  ASSERT_EQ(ko_event_loop_start(lw.loop), KO_OK);
  ASSERT_EQ(ko_loop_worker_start(lw.worker), KO_OK);
  EXPECT_EQ(ko_loop_worker_start(lw.worker), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_loop_worker_stop(lw.worker), KO_OK);
  EXPECT_EQ(ko_loop_worker_stop(lw.worker), KO_OK);  // twice is harmless
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_ERROR_CONDITION_FAILED);
  // Running the loop lets the stop finish. The closing message checked below must then appear
  // once, although stop was called twice.
  ko_event_loop_run(lw.loop);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(lw.log.count("Loop worker completely stopped"), 1u);
}

TEST(LoopWorkerTest, StopBeforeStartIsHarmless) {
  LoopAndWorker lw;
  EXPECT_EQ(ko_loop_worker_stop(lw.worker), KO_OK);
  ko_event_loop_start(lw.loop);
  // A stop is final even if it came first: the worker can no longer be started, and it refuses
  // work.
  EXPECT_EQ(ko_loop_worker_start(lw.worker), KO_ERROR_CONDITION_FAILED);
  std::atomic<int> ran{0};
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_ERROR_CONDITION_FAILED);
  ko_event_loop_run(lw.loop);
}

// The loop is not running while the queue fills, so nothing is taken out.
TEST(LoopWorkerTest, AtMost1024AsynchronousRecordsWait) {
  LoopAndWorker lw;
  ASSERT_EQ(ko_event_loop_start(lw.loop), KO_OK);
  ASSERT_EQ(ko_loop_worker_start(lw.worker), KO_OK);
  std::atomic<int> ran{0};
  for (int i = 0; i < KO_LOOP_WORKER_MAX_PENDING; ++i) {
    ASSERT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_OK) << i;
  }
  // With 1024 records waiting, this one would be number 1025, the figure in the warning below. The
  // refusal is immediate and does not wait for room.
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(ko_loop_worker_submit_work(lw.worker, count_cb, &ran, 0), KO_ERROR_NO_MEMORY);
  // A flood of refusals logs one warning a second, not one each.
  EXPECT_EQ(lw.log.count_prefix("loop worker queue is full or write failed; # of messages in "
                                "queue: 1025 of 1024"),
            1u);
  // Stop with all of them pending: every accepted record runs before the
  // channel closes, and none of the refused ones.
  ASSERT_EQ(ko_loop_worker_stop(lw.worker), KO_OK);
  ko_event_loop_run(lw.loop);
  EXPECT_EQ(ran.load(), KO_LOOP_WORKER_MAX_PENDING);
  EXPECT_GE(lw.log.count_prefix("# of pending messages are <"), 1u);
  EXPECT_EQ(lw.log.count("Loop worker pipe close cb"), 1u);
}

TEST(LoopWorkerTest, StopRunsThePendingRecordsFirst) {
  LoopAndWorker lw;
  ASSERT_EQ(ko_event_loop_start(lw.loop), KO_OK);
  ASSERT_EQ(ko_loop_worker_start(lw.worker), KO_OK);
  struct Order {
    std::vector<std::string> events;
    // The record callback receives only this struct, so it reaches the log through it to see
    // whether the channel has closed yet.
    ko_test::CaptureLogger *log;
  } order{{}, &lw.log};
  auto record = [](void *data) {
    auto *o = static_cast<Order *>(data);
    // The channel must still be open while the records run.
    o->events.push_back(o->log->count("Loop worker pipe close cb") == 0 ? "run" : "late");
  };
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ko_loop_worker_submit_work(lw.worker, record, &order, 0), 0);
  ko_loop_worker_stop(lw.worker);
  ko_event_loop_run(lw.loop);
  EXPECT_EQ(order.events, (std::vector<std::string>{"run", "run", "run"}));
  EXPECT_GE(lw.log.count_prefix("# of pending messages are <3>"), 1u);
}

TEST(LoopWorkerTest, RecordsFromOneThreadRunInOrder) {
  LoopThread lt;
  ASSERT_EQ(lt.start_rc(), KO_OK);
  // Well above the queue's limit of 1024, so the submitting thread can meet a full queue and the
  // retry below has a purpose.
  constexpr int kCount = 3000;
  struct Seen {
    std::mutex lock;
    std::vector<int> order;
  } seen;
  struct Item {
    Seen *seen;
    int index;
  };
  std::vector<Item> items;
  for (int i = 0; i < kCount; ++i) items.push_back({&seen, i});
  auto cb = [](void *data) {
    auto *item = static_cast<Item *>(data);
    std::lock_guard<std::mutex> guard(item->seen->lock);
    item->seen->order.push_back(item->index);
  };
  int accepted = 0;
  // Addresses of items are handed out only now that the vector has its final size; growing it
  // later would move the elements and leave queued pointers dangling.
  for (auto &item : items) {
    // The queue may be full for a moment; a refused record is retried.
    while (ko_loop_worker_submit_work(lt.worker(), cb, &item, 0) == KO_ERROR_NO_MEMORY) {
      std::this_thread::yield();
    }
    ++accepted;
  }
  // Drains the queue and joins the loop thread, so seen.order is complete and can be read below
  // without its lock.
  lt.stop();
  ASSERT_EQ(accepted, kCount);
  ASSERT_EQ(seen.order.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen.order[i], i);
}

TEST(LoopWorkerTest, SynchronousSubmissionReturnsAfterItsRecordRan) {
  LoopThread lt;
  ASSERT_EQ(lt.start_rc(), KO_OK);
  struct Probe {
    ko_event_loop_t *loop;
    std::atomic<int> ran{0};
    std::atomic<int> on_loop_thread{0};
  } probe{lt.loop()};
  auto cb = [](void *data) {
    auto *p = static_cast<Probe *>(data);
    // Slow on purpose: a submitter that returned early would see ran == 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p->on_loop_thread = ko_event_loop_is_loop_thread(p->loop);
    p->ran.fetch_add(1);
  };
  // The last argument, 1, asks for a synchronous submission. The probe is read right afterwards
  // without stopping the loop, so the checks depend on the call having waited.
  EXPECT_EQ(ko_loop_worker_submit_work(lt.worker(), cb, &probe, 1), KO_OK);
  EXPECT_EQ(probe.ran.load(), 1);
  EXPECT_EQ(probe.on_loop_thread.load(), 1);
  EXPECT_EQ(lt.log().count("sync work request completed"), 1u);
}

TEST(LoopWorkerTest, SynchronousSubmissionFromTheLoopThreadIsRefused) {
  LoopThread lt;
  ASSERT_EQ(lt.start_rc(), KO_OK);
  struct Probe {
    ko_loop_worker_t *worker;
    // Starts at -1, so the value checked later shows that the inner call did return.
    std::atomic<int> rc{-1};
    std::atomic<int> inner_ran{0};
  } probe{lt.worker()};
  auto outer = [](void *data) {
    auto *p = static_cast<Probe *>(data);
    // This inner submission is made on the loop thread. Waiting here would block the one thread
    // able to run the record, so the call must return an error and leave inner_ran at 0.
    p->rc = ko_loop_worker_submit_work(
        p->worker, [](void *d) { static_cast<Probe *>(d)->inner_ran.fetch_add(1); }, p, 1);
  };
  // The outer record is submitted synchronously too, so probe.rc is settled when this returns.
  ASSERT_EQ(ko_loop_worker_submit_work(lt.worker(), outer, &probe, 1), KO_OK);
  EXPECT_EQ(probe.rc.load(), KO_ERROR_MSGBUS_IO);
  EXPECT_EQ(probe.inner_ran.load(), 0);
  EXPECT_EQ(lt.log().count("synchronous work requests cannot be submitted from i/o thread"), 1u);
}

// Several threads submit, synchronously and not, while the loop stops. Every
// accepted record runs exactly once, every refusal is 2 (or 4 for a full
// queue), and no synchronous submitter is left waiting.
TEST(LoopWorkerTest, SubmissionsRacingWithStop) {
  for (int round = 0; round < 20; ++round) {
    LoopThread lt;
    ASSERT_EQ(lt.start_rc(), KO_OK);
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 400; ++i) {
          // One submission in five is synchronous, 80 of each thread's 400. Adding t shifts the
          // pattern: thread 0 does so at i = 0, 5, 10 and thread 1 at i = 4, 9, 14.
          const int sync = (t + i) % 5 == 0 ? 1 : 0;
          const int rc = ko_loop_worker_submit_work(lt.worker(), count_cb, &ran, sync);
          if (rc == KO_OK) {
            accepted.fetch_add(1);
          } else if (rc != KO_ERROR_CONDITION_FAILED && rc != KO_ERROR_NO_MEMORY) {
            unexpected.fetch_add(1);
          }
        }
      });
    }
    go = true;
    // The delay steps through 0, 200, 400, 600 and 800 microseconds, so that over the rounds the
    // stop meets the submitters at different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    // Stopped before the submitters are joined, so they can keep calling a worker that is stopping
    // or has stopped. The worker itself lives until the end of the round, after the joins.
    lt.stop();
    for (auto &s : submitters) s.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Both counts are final here, as the loop thread and all submitters have been joined. A lost
    // record would make ran smaller, and one run twice or run despite a refusal would make it
    // larger.
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

TEST(LoopWorkerTest, HandleWalkAtStopListsAtMost199) {
  LoopAndWorker lw;
  ASSERT_EQ(ko_event_loop_start(lw.loop), KO_OK);
  ASSERT_EQ(ko_loop_worker_start(lw.worker), KO_OK);
  // Sized once, since libuv keeps the address of each handle. 250 timers alone exceed the limit of
  // 199 listed handles.
  std::vector<uv_timer_t> timers(250);
  // The timers are initialised but never started. Inactive handles do not keep the loop running,
  // yet the walk at stop still finds them.
  for (auto &t : timers) uv_timer_init(lw.uv(), &t);
  ko_loop_worker_stop(lw.worker);
  ko_event_loop_run(lw.loop);
  std::size_t listed = lw.log.count_prefix("- ") + lw.log.count_prefix("A ");
  EXPECT_EQ(listed, 199u);
  EXPECT_EQ(lw.log.count("Max UV handles reached"), 1u);
  // Leaves room for up to 9 of the 199 listed entries to be handles other than these timers.
  EXPECT_GE(lw.log.count_prefix("- timer"), 190u);
  // The handles live in the vector, which is destroyed before lw. They must be closed, and the
  // loop run once more to finish the closing, before that memory goes.
  for (auto &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
  ko_event_loop_run(lw.loop);
}

}  // namespace
