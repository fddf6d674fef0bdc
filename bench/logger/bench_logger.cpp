// Lines per second of ko_log through the file logger in the default line
// format, against plain write(2) calls of the same pre-formatted lines in
// the same run, and the cost of a call that the filter rejects.
//
// At the end the run prints the ratios: file logging / plain write per
// thread count, and filtered call / logged line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_log_format.h"
#include "ko/ko_logger.h"

namespace {

constexpr uint64_t kRotateMb = 64;  // keeps the benchmark's disk use bounded
const char kPayload[] = "request 42 to ko.msgbus.name_service.service answered in 3 ms";

std::string g_dir;

struct Shared {
  ko_logger_t *file = nullptr;      // logs every line
  ko_logger_t *filtered = nullptr;  // rejects every line
  ko_log_filter_t *reject = nullptr;
  int raw_fd = -1;
  std::string line;  // a rendered line with its newline, for the raw writes
};

Shared &shared() {
  static Shared s = [] {
    Shared x;
    ko_file_logger_policy_t policy{1, nullptr, kRotateMb, 1, nullptr, 1};
    if (ko_file_logger_create(g_dir.c_str(), "bench", ".log", &x.file) != KO_OK) abort();
    ko_file_logger_set_policy(x.file, &policy);
    if (ko_file_logger_create(g_dir.c_str(), "filtered", ".log", &x.filtered) != KO_OK) abort();
    ko_generic_log_filter_create("nothing.Critical", &x.reject);
    ko_logger_add_filter(x.filtered, x.reject);
    x.raw_fd =
        ::open((g_dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (x.raw_fd < 0) abort();
    // The line the logger writes for the same call, rendered once.
    ko_log_msg_t msg{};
    msg.severity = KO_LOG_SEV_INFO;
    msg.module = "msgbus";
    msg.text = kPayload;
    msg.year = 2026;
    msg.process_id = static_cast<uint32_t>(getpid());
    msg.thread_id = msg.process_id;
    char buf[512];
    const int n = log_msg_format(buf, sizeof(buf), KO_LOG_DEFAULT_FORMAT, &msg);
    if (n < 0) abort();
    x.line.assign(buf, static_cast<size_t>(n));
    x.line += '\n';
    return x;
  }();
  return s;
}

void BM_FileLogger(benchmark::State &state) {
  ko_logger_t *logger = shared().file;
  for (auto _ : state)
    ko_log(logger, KO_LOG_SEV_INFO, "msgbus", __FILE__, __LINE__, __func__, "%s", kPayload);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainWrite(benchmark::State &state) {
  const Shared &s = shared();
  static std::atomic<uint64_t> written{0};
  for (auto _ : state) {
    if (::write(s.raw_fd, s.line.data(), s.line.size()) < 0) abort();
    // Emptied at the same size as the logger rotates, so file sizes match.
    if (written.fetch_add(s.line.size(), std::memory_order_relaxed) > (kRotateMb << 20)) {
      if (state.thread_index() == 0 && ::ftruncate(s.raw_fd, 0) == 0) written = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilteredCall(benchmark::State &state) {
  ko_logger_t *logger = shared().filtered;
  for (auto _ : state)
    ko_log(logger, KO_LOG_SEV_INFO, "msgbus", __FILE__, __LINE__, __func__, "%s", kPayload);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileLogger)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FilteredCall)->Threads(1)->UseRealTime();

// Keeps the lines per second of each run, to print the ratios of the time
// per line at the end.
class RatioReporter : public kobench::RateReporter {
 public:
  RatioReporter() : RateReporter("items_per_second") {}
  void PrintRatios() const {
    auto ratio = [&](const char *a, const char *b) { return time_ratio(a, b).value_or(-1.0); };
    std::printf("\nfile logger / plain write, 1 thread:  %.2f\n",
                ratio("BM_FileLogger/real_time/threads:1", "BM_PlainWrite/real_time/threads:1"));
    std::printf("file logger / plain write, 8 threads: %.2f\n",
                ratio("BM_FileLogger/real_time/threads:8", "BM_PlainWrite/real_time/threads:8"));
    std::printf(
        "filtered call / logged line:          %.2f%%\n",
        100.0 * ratio("BM_FilteredCall/real_time/threads:1", "BM_FileLogger/real_time/threads:1"));
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ko_logger_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
