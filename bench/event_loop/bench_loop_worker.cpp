// Loop worker hand-off against a bare uv_async_send hand-off of the same work
// (a locked queue drained by an async callback), in the same run:
// asynchronous records per second, and the round trip of a synchronous
// submission (p50/p99).
#include <benchmark/benchmark.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kBatch = 1000;  // below the worker's limit of waiting records

void count_cb(void *data) {
  static_cast<std::atomic<long> *>(data)->fetch_add(1);
}

// The baseline: a locked queue of callbacks and one uv_async_send per item;
// the async callback drains the queue on the loop thread.
class AsyncLoop {
 public:
  struct Item {
    void (*cb)(void *);
    void *data;
  };

  AsyncLoop() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &wake_, drain);
    wake_.data = this;
    uv_async_init(&loop_, &stop_, [](uv_async_t *h) {
      auto *self = static_cast<AsyncLoop *>(h->data);
      uv_close(reinterpret_cast<uv_handle_t *>(&self->wake_), nullptr);
      uv_close(reinterpret_cast<uv_handle_t *>(&self->stop_), nullptr);
    });
    stop_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~AsyncLoop() {
    uv_async_send(&stop_);
    thread_.join();
    uv_loop_close(&loop_);
  }
  void submit(void (*cb)(void *), void *data) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back({cb, data});
    }
    uv_async_send(&wake_);
  }

 private:
  static void drain(uv_async_t *h) {
    auto *self = static_cast<AsyncLoop *>(h->data);
    std::deque<Item> items;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      items.swap(self->queue_);
    }
    for (const Item &item : items) item.cb(item.data);
  }

  uv_loop_t loop_;
  uv_async_t wake_;
  uv_async_t stop_;
  std::mutex lock_;
  std::deque<Item> queue_;
  std::thread thread_;
};

void wait_for(const std::atomic<long> &counter, long expected) {
  while (counter.load(std::memory_order_acquire) < expected) std::this_thread::yield();
}

void BM_LoopWorkerAsync(benchmark::State &state) {
  kobench::WorkerLoop loop;  // the project's path
  std::atomic<long> ran{0};
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (loop.submit(count_cb, &ran, 0) != KO_OK) state.SkipWithError("refused");
    }
    expected += kBatch;
    wait_for(ran, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LoopWorkerAsync)->UseRealTime();

void BM_RawAsyncSendHandOff(benchmark::State &state) {
  AsyncLoop loop;
  std::atomic<long> ran{0};
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) loop.submit(count_cb, &ran);
    expected += kBatch;
    wait_for(ran, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawAsyncSendHandOff)->UseRealTime();

void report_latencies(benchmark::State &state, std::vector<double> &ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

void BM_LoopWorkerSyncRoundTrip(benchmark::State &state) {
  kobench::WorkerLoop loop;
  std::atomic<long> ran{0};
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loop.submit(count_cb, &ran, 1);
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  report_latencies(state, ns);
}
BENCHMARK(BM_LoopWorkerSyncRoundTrip)->UseRealTime();

// The same round trip by hand: queue the work, wake the loop, wait on a
// condition until the loop thread ran it.
void BM_RawAsyncSendRoundTrip(benchmark::State &state) {
  AsyncLoop loop;
  struct Wait {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::atomic<long> *ran;
  };
  std::atomic<long> ran{0};
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Wait wait;
    wait.ran = &ran;
    loop.submit(
        [](void *data) {
          auto *w = static_cast<Wait *>(data);
          w->ran->fetch_add(1);
          std::lock_guard<std::mutex> guard(w->lock);
          w->done = true;
          w->cv.notify_one();
        },
        &wait);
    std::unique_lock<std::mutex> guard(wait.lock);
    wait.cv.wait(guard, [&] { return wait.done; });
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  report_latencies(state, ns);
}
BENCHMARK(BM_RawAsyncSendRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
