// Opening an ini file through the ini datastore (read, check and index every
// section and entry, then release without writing back), against reading the
// same file and running the bare ini parser over it with a callback that
// only counts, in the same run. Files of 10,000 and 100,000 sections of two
// entries each.
//
// At the end the run prints the ratios datastore time per section / raw time
// per section; the two ratios staying alike shows the open grows linearly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "ko/ko_ds_ini.h"
#include "ko/ko_ini_parser.h"

namespace {

std::string g_dir;

std::string file_of(int sections) {
  return g_dir + "/rules" + std::to_string(sections) + ".ini";
}

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    abort();
  }
}

void write_rules(int sections) {
  std::ofstream out(file_of(sections), std::ios::binary | std::ios::trunc);
  for (int s = 0; s < sections; ++s) {
    out << "[rule" << s << "]\nname=Agent rule " << s << "\nport=" << 1024 + s % 60000 << "\n\n";
  }
  check(static_cast<bool>(out), "write file");
}

void BM_IniDatastoreOpen(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = file_of(n);
  for (auto _ : state) {
    ko_ds_t *ds = nullptr;
    check(ko_ds_ini_open(path.c_str(), 0, &ds) == KO_OK, "open");
    ko_ds_database_release(ds);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RawIniParse(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = file_of(n);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    long entries = 0;
    check(ko_ini_parser_start(
              text.data(), text.size() + 1,
              [](const char *, const char *, const char *, void *user) {
                ++*static_cast<long *>(user);
                return 0;
              },
              &entries) == KO_OK,
          "parse");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_IniDatastoreOpen)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawIniParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

class RatioReporter : public kobench::RateReporter {
 public:
  RatioReporter() : RateReporter("items_per_second") {}
  void PrintRatios() const {
    std::printf("\nini datastore open / raw parse, time per section:\n");
    for (const char *n : {"10000", "100000"}) {
      const auto r =
          time_ratio(std::string("BM_IniDatastoreOpen/") + n, std::string("BM_RawIniParse/") + n);
      if (r) std::printf("  %6s sections: %.2f\n", n, *r);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ko_ds_files_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_dir = tmpl;
  write_rules(10000);
  write_rules(100000);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
