// The allocation seam of the runtime against the C library's own calls, with
// no fault hook in the process (the case of every real program).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "utils/common/ko_alloc.h"

namespace {

void BM_SeamMalloc(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *block = ko::mem_malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

void BM_RawMalloc(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

const char kText[] = "a text of a usual length for a message property";

void BM_SeamStrdup(benchmark::State &state) {
  for (auto _ : state) {
    char *copy = ko::mem_strdup(kText);
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
}

void BM_RawStrdup(benchmark::State &state) {
  for (auto _ : state) {
    char *copy = strdup(kText);
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
}

}  // namespace

BENCHMARK(BM_SeamMalloc)->Arg(32)->Arg(4096);
BENCHMARK(BM_RawMalloc)->Arg(32)->Arg(4096);
BENCHMARK(BM_SeamStrdup);
BENCHMARK(BM_RawStrdup);

BENCHMARK_MAIN();
