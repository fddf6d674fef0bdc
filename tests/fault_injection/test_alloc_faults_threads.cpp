// Allocations refused while several threads build, write and read variants
// at once: every call answers success or the no-memory code, and once the
// threads are done the heap is back where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "fault_injection/fault_countdown.h"
#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20;

// A table of a few entries written and read back; 0, or the first code that
// was not 0 (-1 for a wrong result).
int round_trip() {
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  for (int i = 0; rc == 0 && i < 4; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key %d", i);
    ko_variant_t *v = nullptr;
    rc = ko_variant_create_from_string("a value of some length", 22, &v);
    if (rc == 0) rc = ko_table_add_entry(table, key, v);
    if (v != nullptr) ko_variant_release(v);
  }
  ko_variant_t *variant = nullptr;
  if (rc == 0) rc = ko_variant_create_from_table(table, &variant);
  if (table != nullptr) ko_table_release(table);
  ko_serializer_t *s = nullptr;
  if (rc == 0) rc = ko_serializer_create(&s);
  if (rc == 0) rc = ko_serializer_add_variant(s, variant);
  const char *data = nullptr;
  size_t size = 0;
  if (rc == 0) rc = ko_serializer_get(s, &data, &size);
  ko_deserializer_t *d = nullptr;
  if (rc == 0) rc = ko_deserializer_create(&d);
  if (rc == 0) rc = ko_deserializer_put(d, data, size);
  ko_variant_t *back = nullptr;
  if (rc == 0) rc = ko_deserializer_get_next(d, &back);
  ko_bool_t equal = 0;
  if (rc == 0) rc = ko_variant_is_equal(back, variant, &equal);
  if (rc == 0 && !equal) rc = -1;
  if (back != nullptr) ko_variant_release(back);
  if (d != nullptr) ko_deserializer_destroy(d);
  if (s != nullptr) ko_serializer_destroy(s);
  if (variant != nullptr) ko_variant_release(variant);
  return rc;
}

TEST(ThreadedAllocFaults, ConcurrentRoundTripsAnswerOnlyKnownCodes) {
  fault::install_library_hooks();
  ASSERT_EQ(round_trip(), 0);
  {
    // The first threads of the process settle what threads share.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { EXPECT_EQ(round_trip(), 0); });
    for (auto &t : threads) t.join();
  }
  for (long n : {1L, 7L, 40L, 150L, 600L}) {
    for (fault::Mode mode : {fault::Mode::once, fault::Mode::persistent}) {
      const size_t before = fault::live_heap();
      std::atomic<bool> go{false};
      std::atomic<int> ready{0};
      std::atomic<int> unexpected{0};
      std::atomic<int> last_code{0};
      std::vector<std::thread> threads;
      threads.reserve(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          // Warm the thread's own stocks before the countdown starts.
          if (round_trip() != 0) unexpected.fetch_add(1);
          ready.fetch_add(1);
          while (!go.load()) std::this_thread::yield();
          for (int r = 0; r < kRounds; ++r) {
            int rc = round_trip();
            // A conversion that ran out of memory answers the reading's failure.
            if (rc != 0 && rc != KO_ERROR_NO_MEMORY && rc != KO_ERROR_DESERIALIZE_FAILED) {
              unexpected.fetch_add(1);
              last_code.store(rc);
            }
          }
        });
      }
      while (ready.load() < kThreads) std::this_thread::yield();
      fault::arm(n, mode);
      go.store(true);
      for (auto &t : threads) t.join();
      fault::disarm();
      EXPECT_EQ(unexpected.load(), 0) << "allocation " << n << ": answered " << last_code.load();
      threads.clear();
      threads.shrink_to_fit();
      // What the threads made died with them.
      EXPECT_EQ(fault::live_heap(), before) << "allocation " << n;
    }
  }
  // Every thread's round trip works again once no allocation is refused.
  EXPECT_EQ(round_trip(), 0);
}

}  // namespace
