// Objects that several threads share: a compiled regex (topic filters are
// matched on pool threads) and bytebuffer reference counts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_bytebuffer.h"
#include "ko/ko_regex.h"

TEST(SharedAcrossThreads, OneRegexMatchesFromManyThreads) {
  ko_regex_t *re = nullptr;
  ASSERT_EQ(ko_regex_create("topic\\.[0-9]+", &re), KO_OK);
  // Threads only count mismatches here; the one expectation runs after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Every thread gets its own numbers, for example 1, 5, 9 for t = 1, so match state shared
        // by mistake would mix different texts.
        const std::string good = "topic." + std::to_string(i * 4 + t);
        if (ko_regex_match(re, good.c_str()) != 1) ++wrong;
        // A digit run followed by "x" must not match: the pattern has to cover the whole text, not
        // just its start.
        if (ko_regex_match(re, (good + "x").c_str()) != 0) ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ko_regex_release(re), KO_OK);
}

TEST(SharedAcrossThreads, BytebufferLastReleaseFreesOnce) {
  ko_bytebuffer_t *bb = nullptr;
  ASSERT_EQ(ko_bytebuffer_create(16, &bb), KO_OK);
  ASSERT_EQ(ko_bytebuffer_append_bytes(bb, "shared", 6), KO_OK);
  constexpr int kThreads = 8;
  // All eight references are taken before a thread starts, so the count goes from 1 to 9 and no
  // thread depends on another one's reference.
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(ko_bytebuffer_add_ref(bb), KO_OK);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The size is read before the release, because a thread may use the buffer only while it
      // holds its reference.
      if (ko_bytebuffer_get_size(bb) != 6) ++failures;
      if (ko_bytebuffer_release(bb) != KO_OK) ++failures;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 6u);  // the creator's reference is still held
  EXPECT_EQ(ko_bytebuffer_release(bb), KO_OK);
}
