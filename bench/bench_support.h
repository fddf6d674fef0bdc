// Pieces the benchmark programs share: a console reporter that keeps one
// rate counter of every run so a program can print its ratios at the end, and
// an event loop running on its own thread with a started loop worker.
#ifndef KO_BENCH_SUPPORT_H
#define KO_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ko/ko_event_loop.h"
#include "ko/ko_loop_worker.h"

namespace kobench {

// Prints the runs as the console reporter does and keeps the chosen counter
// ("items_per_second" or "bytes_per_second") of each measured run by its
// benchmark name. Aggregates and runs with no iterations are not kept.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto it = r.counters.find(counter_);
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }

  // The kept counter of the run, 0 if that run did not report it.
  double rate(const std::string &name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

  // Time per unit of run a over time per unit of run b, that is the rate of
  // b over the rate of a. Empty if either run is missing or a's rate is 0.
  std::optional<double> time_ratio(const std::string &a, const std::string &b) const {
    const auto x = rates_.find(a), y = rates_.find(b);
    if (x == rates_.end() || y == rates_.end() || x->second == 0) return std::nullopt;
    return y->second / x->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

// An event loop run on its own thread with a started loop worker. Stopping
// the loop stops the worker through a stop handler; the destructor stops the
// loop, joins the thread and releases both.
class WorkerLoop {
 public:
  WorkerLoop() {
    ko_event_loop_create(&loop_);
    ko_loop_worker_create(loop_, &worker_);
    ko_event_loop_register_stop_handler(
        loop_,
        [](ko_event_loop_t *, int, void *w) {
          ko_loop_worker_stop(static_cast<ko_loop_worker_t *>(w));
        },
        worker_);
    std::atomic<bool> ready{false};
    thread_ = std::thread([&] {
      ko_event_loop_start(loop_);
      ko_loop_worker_start(worker_);
      ready = true;
      ko_event_loop_run(loop_);
    });
    while (!ready) std::this_thread::yield();
  }
  ~WorkerLoop() {
    ko_event_loop_stop(loop_);
    thread_.join();
    ko_loop_worker_release(worker_);
    ko_event_loop_release(loop_);
  }
  WorkerLoop(const WorkerLoop &) = delete;
  WorkerLoop &operator=(const WorkerLoop &) = delete;

  int submit(ko_loop_worker_cb_t cb, void *data, int sync) {
    return ko_loop_worker_submit_work(worker_, cb, data, sync);
  }

 private:
  ko_event_loop_t *loop_ = nullptr;
  ko_loop_worker_t *worker_ = nullptr;
  std::thread thread_;
};

}  // namespace kobench

#endif
