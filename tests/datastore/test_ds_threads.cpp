// One ini datastore shared by several threads: its lock keeps the table
// whole while they write and read.
#include <thread>

#include "ds_test_util.h"
#include "ko/ko_ds_ini.h"

namespace {

using namespace dstest;

TEST(IniDsThreads, ConcurrentSetsAndGetsAllLand) {
  TempDir dir;
  const std::string file = dir.file("shared.ini");
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_ini_open(file.c_str(), 0, &ds), KO_OK);
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector keeps its size, so the counters need no
  // lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest may be
    // references since all threads are joined before those objects go.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share S0, 1 and 3 share S1. Keys carry the thread number, so no thread
      // overwrites another's.
      const std::string section = cat("S", t % 2);
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = cat("T", t, "K", i);
        if (ko_ds_set_int(ds, section.c_str(), key.c_str(), i) != KO_OK) ++failures[t];
        int64_t v = -1;
        if (ko_ds_get_int64(ds, section.c_str(), key.c_str(), &v) != KO_OK || v != i) {
          ++failures[t];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  ASSERT_EQ(ko_ds_database_release(ds), KO_OK);

  ASSERT_EQ(ko_ds_ini_open(file.c_str(), 0, &ds), KO_OK);
  ds_ptr owned(ds);
  for (int t = 0; t < kThreads; ++t) {
    const std::string section = cat("S", t % 2);
    // One key per thread is sampled from the reopened file, its last: T0K199 must hold 199.
    const std::string key = cat("T", t, "K", kKeys - 1);
    int64_t v = 0;
    EXPECT_EQ(ko_ds_get_int64(ds, section.c_str(), key.c_str(), &v), KO_OK) << key;
    EXPECT_EQ(v, kKeys - 1);
  }
}

}  // namespace
