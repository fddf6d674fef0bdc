// Reference counts are shared between threads: concurrent add-ref and release
// pairs leave every count where it started, and the last of many concurrent
// releases frees the value exactly once.
#include <thread>
#include <vector>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {
constexpr int kThreads = 8;
constexpr int kRounds = 20000;
}  // namespace

TEST(ThreadedReferences, ConcurrentPairsKeepEveryCount) {
  auto t = new_table();
  auto a = new_array();
  auto raw = make_raw("shared");
  ko_buffer_t *buffer = nullptr;
  ASSERT_EQ(ko_variant_get_raw_buffer(raw.get(), &buffer), KO_OK);
  buffer_ptr hold(buffer);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        ko_variant_add_ref(raw.get());
        ko_table_add_ref(t.get());
        ko_array_add_ref(a.get());
        ko_buffer_add_ref(buffer);
        ko_buffer_release(buffer);
        ko_array_release(a.get());
        ko_table_release(t.get());
        ko_variant_release(raw.get());
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(refs(raw.get()), 1);
  EXPECT_EQ(refs(t.get()), 1);
  EXPECT_EQ(refs(a.get()), 1);
  EXPECT_EQ(refs(buffer), 2);
}

TEST(ThreadedReferences, LastOfConcurrentReleasesFreesTheTreeOnce) {
  for (int round = 0; round < 50; ++round) {
    auto t = new_table();
    ASSERT_EQ(ko_table_add_entry(t.get(), "v", make_string("value").get()), KO_OK);
    ko_variant_t *shared = nullptr;
    ASSERT_EQ(ko_variant_create_from_table(t.get(), &shared), KO_OK);
    t.reset();  // the variant now holds the only reference on the table
    for (int i = 1; i < kThreads; ++i) ko_variant_add_ref(shared);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([shared] {
        ko_variant_t *v = nullptr;
        ko_table_t *table = nullptr;
        EXPECT_EQ(ko_variant_get_table(shared, &table), KO_OK);
        EXPECT_EQ(ko_table_get_value(table, "v", &v), KO_OK);
        EXPECT_EQ(variant_text(v), "value");
        ko_variant_release(v);
        ko_table_release(table);
        ko_variant_release(shared);
      });
    }
    for (auto &th : threads) th.join();
  }
}
