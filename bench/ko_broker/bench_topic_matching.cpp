// What the broker's matching of topic filters costs one publication, per
// process it may go to, against raw PCRE2 on the same filters and topic in
// the same run:
//
// - ordinary filters that match nothing (40 and 256 of them, the most one
//   process may hold): the broker's books against a raw pcre2_match loop
//   with one match data and no limits, and against the bounded match that
//   makes its limits and match data afresh for every filter;
// - filters that backtrack exponentially on the topic, 256 in each of four
//   processes of one user: one publication against processes that showed
//   nothing yet, and publications once they are metered; against one
//   unbounded match of one such filter (PCRE2's own limits end it), and
//   against every one of the 1024 filters matched within the limits, which
//   is what a publication would cost without the budget.
//
// At the end the run prints the ratios.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/ko_broker/ko_broker_registry.h"
#include "bench_support.h"
#include "ko/ko_regex.h"
#include "utils/common/ko_regex_bounded.h"

namespace {

using ko::broker::registry;
using ko::broker::sender;

constexpr const char *kOrdinaryTopic = "ev.x";
constexpr const char *kBacktracking = "(.*a){12}";
const std::string kWorstTopic = std::string(60, 'a') + "c";
constexpr int kProcesses = 4;

// Processes that run as long as the benchmark does.
struct AllRunning final : ko::broker::os_view {
  bool socket_at(const std::string &, ko::broker::socket_file *) const override { return false; }
  ko::broker::liveness process_start_time(int64_t pid, uint64_t *t) const override {
    *t = static_cast<uint64_t>(pid);
    return ko::broker::liveness::running;
  }
};
const AllRunning g_os;

// Filter i of a process: base, or base|n<i> after the first.
std::string filter(const char *base, size_t i) {
  return i == 0 ? std::string(base) : std::string(base) + "|n" + std::to_string(i);
}

// Books in which processes 200, 201, ... (user 1000) hold count filters
// each.
std::unique_ptr<registry> books(const char *base, size_t count, int processes) {
  auto r = std::make_unique<registry>("/bench/", 100, g_os);
  for (int p = 0; p < processes; ++p)
    for (size_t i = 0; i < count; ++i)
      r->register_subscriber(sender{200 + p, 1000}, filter(base, i).c_str(), "0", "localhost");
  return r;
}

// The same filters compiled by PCRE2 itself, as trex compiles them.
struct RawFilters {
  std::vector<pcre2_code *> codes;
  pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
  RawFilters(const char *base, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      const std::string f = filter(base, i);
      codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(f.c_str()), f.size(),
                                    PCRE2_ANCHORED | PCRE2_ENDANCHORED, &code, &offset, nullptr));
    }
  }
  ~RawFilters() {
    for (pcre2_code *c : codes) pcre2_code_free(c);
    pcre2_match_data_free(data);
  }
  // Whether one of them matches text (all are tried when none does).
  bool any(const std::string &text) {
    for (pcre2_code *c : codes)
      if (pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                      nullptr) >= 0)
        return true;
    return false;
  }
};

// The ko_regex_t of every filter.
struct Compiled {
  std::vector<ko_regex_t *> regexes;
  Compiled(const char *base, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      ko_regex_t *r = nullptr;
      ko_regex_create(filter(base, i).c_str(), &r);
      regexes.push_back(r);
    }
  }
  ~Compiled() {
    for (ko_regex_t *r : regexes) ko_regex_release(r);
  }
};

void BM_BooksOrdinary(benchmark::State &state) {
  const auto count = static_cast<size_t>(state.range(0));
  auto r = books("nothing\\.here", count, 1);
  for (auto _ : state) benchmark::DoNotOptimize(r->wants(200, kOrdinaryTopic, 0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawOrdinary(benchmark::State &state) {
  RawFilters raw("nothing\\.here", static_cast<size_t>(state.range(0)));
  const std::string topic = kOrdinaryTopic;
  for (auto _ : state) benchmark::DoNotOptimize(raw.any(topic));
  state.SetItemsProcessed(state.iterations());
}

// The bounded match with its limits and match data made for every filter.
void BM_PerCallOrdinary(benchmark::State &state) {
  Compiled c("nothing\\.here", static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    bool any = false;
    for (ko_regex_t *r : c.regexes)
      any = any || ko::regex_match_bounded(r, kOrdinaryTopic) == ko::regex_outcome::match;
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(state.iterations());
}

// One publication against four processes that showed nothing yet: each
// iteration has books of its own.
void BM_BooksBacktrackingFirst(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto r = books(kBacktracking, ko::broker::kMaxEntriesPerProcess, kProcesses);
    state.ResumeTiming();
    for (int p = 0; p < kProcesses; ++p)
      benchmark::DoNotOptimize(r->wants(200 + p, kWorstTopic.c_str(), 0));
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

// Publications, one after another, against the same four processes.
void BM_BooksBacktrackingSteady(benchmark::State &state) {
  auto r = books(kBacktracking, ko::broker::kMaxEntriesPerProcess, kProcesses);
  for (auto _ : state)
    for (int p = 0; p < kProcesses; ++p)
      benchmark::DoNotOptimize(r->wants(200 + p, kWorstTopic.c_str(), 0));
  state.SetItemsProcessed(state.iterations());
}

// Every filter of the four processes within the limits, and no budget.
void BM_BoundedBacktrackingAll(benchmark::State &state) {
  Compiled c(kBacktracking, ko::broker::kMaxEntriesPerProcess);
  ko::regex_matcher matcher;
  for (auto _ : state) {
    bool any = false;
    for (int p = 0; p < kProcesses; ++p)
      for (ko_regex_t *r : c.regexes)
        any = any ||
              matcher.match(r, kWorstTopic.c_str(), kWorstTopic.size()) == ko::regex_outcome::match;
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(state.iterations());
}

// One backtracking filter, matched by PCRE2 with its own limits only.
void BM_RawBacktrackingOne(benchmark::State &state) {
  RawFilters raw(kBacktracking, 1);
  for (auto _ : state) benchmark::DoNotOptimize(raw.any(kWorstTopic));
  state.SetItemsProcessed(state.iterations());
}

class RatioReporter : public kobench::RateReporter {
 public:
  RatioReporter() : RateReporter("items_per_second") {}
  void PrintRatios() const {
    auto ratio = [&](const std::string &a, const std::string &b) {
      return time_ratio(a, b).value_or(-1.0);
    };
    auto us = [&](const std::string &a) { return rate(a) > 0 ? 1e6 / rate(a) : -1.0; };
    std::printf("\nordinary filters that match nothing, one publication, one process:\n");
    for (const char *n : {"40", "256"}) {
      const std::string books = std::string("BM_BooksOrdinary/") + n;
      const std::string raw = std::string("BM_RawOrdinary/") + n;
      const std::string per_call = std::string("BM_PerCallOrdinary/") + n;
      std::printf(
          "  %3s filters: books %.2f us, raw pcre2 %.2f us: books / raw %.2f; "
          "per-call limits and match data / raw %.2f\n",
          n, us(books), us(raw), ratio(books, raw), ratio(per_call, raw));
    }
    std::printf("4 x 256 backtracking filters, one publication on a x 60 + c:\n");
    std::printf(
        "  first publication %.0f us, then %.1f us each; every filter bounded, no "
        "budget, %.0f us; one unbounded raw match %.0f us\n",
        us("BM_BooksBacktrackingFirst"), us("BM_BooksBacktrackingSteady"),
        us("BM_BoundedBacktrackingAll"), us("BM_RawBacktrackingOne"));
    std::printf(
        "  first / one unbounded match %.3f; first / no budget %.3f; "
        "steady / one unbounded match %.1e\n",
        ratio("BM_BooksBacktrackingFirst", "BM_RawBacktrackingOne"),
        ratio("BM_BooksBacktrackingFirst", "BM_BoundedBacktrackingAll"),
        ratio("BM_BooksBacktrackingSteady", "BM_RawBacktrackingOne"));
  }
};

}  // namespace

BENCHMARK(BM_BooksOrdinary)->Arg(40)->Arg(256);
BENCHMARK(BM_RawOrdinary)->Arg(40)->Arg(256);
BENCHMARK(BM_PerCallOrdinary)->Arg(40)->Arg(256);
BENCHMARK(BM_BooksBacktrackingFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BooksBacktrackingSteady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundedBacktrackingAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBacktrackingOne)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
