// System property objects made, used and released on several threads at
// once: the process-wide logger and hardware cache stay consistent, and no
// logger is used after the last object holding it is gone.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "counting_logger.h"
#include "ko/ko_system_property.h"

namespace {

// The cluster state of a host without a cluster service: Linux has none
// ("4"); Windows reports the service as not installed ("0").
#ifdef _WIN32
constexpr const char *kNoClusterState = "0";
#else
constexpr const char *kNoClusterState = "4";
#endif

TEST(SystemPropertyThreads, ObjectsWithTheirOwnLoggersOnManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::unique_ptr<cfgtest::CountingLogger>> loggers;
  for (int i = 0; i < kThreads; ++i) loggers.push_back(std::make_unique<cfgtest::CountingLogger>());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        ko_system_property_t *object = nullptr;
        ASSERT_EQ(ko_system_property_create(&object, nullptr, loggers[t]->logger()), KO_OK);
        ASSERT_NE(ko_system_property_hardware_get(object, 0), nullptr);
        ASSERT_NE(ko_system_property_disk_get(object, 1), nullptr);  // logs each time
        ASSERT_STREQ(ko_system_property_cluster_get(object, 1)->state, kNoClusterState);
        ko_system_property_release(object);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(g_system_property_logger, nullptr);
  int messages = 0;
  for (auto &logger : loggers) {
    EXPECT_FALSE(logger->destroyed);  // the test's own reference is still held
    messages += logger->messages;
    ko_logger_dec_ref(logger->logger());
    EXPECT_TRUE(logger->destroyed);
  }
  EXPECT_GT(messages, 0);
}

}  // namespace
