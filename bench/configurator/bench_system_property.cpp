// Host inventory: a cold collection of every section against a cached read
// of them, and the address check with 100 interfaces against a bare
// getifaddrs walk. Run as root, it works in a private network namespace
// holding 50 veth pairs with an IPv4 address each; otherwise on the host.
//
// Ratios use the median rate of the repetitions of each run
// (--benchmark_repetitions=5 or more).
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ko/ko_system_property.h"

namespace {

// Times a full inventory of the host on a new object, the same sections read again from a filled
// one, and an address lookup beside a bare getifaddrs call. main first calls make_interfaces,
// which may move the process into a namespace of its own and sets the address the lookup searches
// for, so it has to come before the benchmarks. The reporter then gathers the rate of every
// repetition, and main prints ratios of their medians.
constexpr int kPairs = 50;
// The loopback address serves until every pair has been made; only then does the last pair's
// address replace it.
std::string g_last_address = "127.0.0.1";

bool make_interfaces() {
  // Without root, unshare is not tried. It moves only the calling thread, but the ip commands
  // started from here inherit the namespace.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  for (int i = 0; i < kPairs; ++i) {
    const std::string a = "ba" + std::to_string(i), b = "bb" + std::to_string(i);
    // The pair number is the second octet, so kPairs must stay below 257; the last of 50 pairs
    // gets 10.49.0.1.
    const std::string address = "10." + std::to_string(i) + ".0.1/24";
    const std::string command = "ip link add " + a + " type veth peer name " + b +
                                " && ip link set " + a + " up && ip link set " + b +
                                " up && ip addr add " + address + " dev " + b;
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  g_last_address = "10." + std::to_string(kPairs - 1) + ".0.1";
  return true;
}

void collect_all(ko_system_property_t *object) {
  ko_system_property_scan(object);
  benchmark::DoNotOptimize(ko_system_property_hardware_get(object, 0));
}

void BM_InventoryCold(benchmark::State &state) {
  for (auto _ : state) {
    // A new object in every pass, so no pass can read sections that an earlier one left in it.
    ko_system_property_t *object = nullptr;
    ko_system_property_create(&object, nullptr, nullptr);
    collect_all(object);
    ko_system_property_release(object);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InventoryCached(benchmark::State &state) {
  ko_system_property_t *object = nullptr;
  ko_system_property_create(&object, nullptr, nullptr);
  // Fills the object before timing, through the same steps as the cold run.
  collect_all(object);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ko_system_property_cpu_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_memory_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_os_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_misc_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_disk_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_network_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_cluster_get(object, 0));
    benchmark::DoNotOptimize(ko_system_property_hardware_get(object, 0));
  }
  // One item is all eight reads together, to match the one full collection of a cold pass.
  state.SetItemsProcessed(state.iterations());
  ko_system_property_release(object);
}

void BM_IsIpExist(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ko_system_property_network_is_ipexist(nullptr, g_last_address.c_str()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw baseline: the kernel's interface list alone.
void BM_RawGetifaddrs(benchmark::State &state) {
  for (auto _ : state) {
    ifaddrs *entries = nullptr;
    // The list is freed only on success, since a failed call leaves nothing to free.
    if (getifaddrs(&entries) == 0) freeifaddrs(entries);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InventoryCold)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_InventoryCached)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IsIpExist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawGetifaddrs)->Unit(benchmark::kMicrosecond);

// Keeps the rate of every repetition and prints ratios of the medians.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // Leaves out the mean, median and deviation rows that repetitions add, which would distort
      // the median taken here.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto it = r.counters.find("items_per_second");
      // Keyed by the bare function name: the full name of the cold run also carries its minimum
      // time and would not match the names main asks for.
      if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
    }
  }
  double median(const std::string &name) {
    // Sorts a copy. An unknown name creates an empty entry and gives 0, which print takes as
    // missing.
    std::vector<double> v = rates_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The middle value, or the mean of the middle two: 10, 20, 30, 40 give 25.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  // Time per item of a over time per item of b.
  void print(const char *what, const std::string &a, const std::string &b) {
    const double ra = median(a), rb = median(b);
    // Skips the line when a filter left one of the runs out, which also avoids dividing by zero.
    if (ra == 0 || rb == 0) return;
    // Time is the inverse of rate, so the rates swap places: a at 200 per second and b at 100 give
    // 0.5.
    std::printf("%-52s %10.5f  (median of %zu)\n", what, rb / ra, rates_[a].size());
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  const bool namespaced = make_interfaces();
  // 50 pairs with two ends each make 100; the text is fixed and has to follow kPairs.
  std::printf("interfaces: %s\n", namespaced ? "100 veth interfaces in a private namespace"
                                             : "the host's own (not root)");
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of time per call:\n");
  reporter.print("cached inventory / cold inventory", "BM_InventoryCached", "BM_InventoryCold");
  reporter.print("is_ipexist (100 interfaces) / raw getifaddrs", "BM_IsIpExist",
                 "BM_RawGetifaddrs");
  benchmark::Shutdown();
  return 0;
}
