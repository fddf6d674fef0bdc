// Lists and configurations shared between threads: references taken and
// dropped concurrently, and readers walking one list at the same time.
#include <atomic>
#include <thread>
#include <vector>

#include "proxy_test_util.h"

namespace {

using namespace proxytest;

TEST(ProxyThreads, SharedReferencesAndReaders) {
  config_ptr config = make_config();
  ko_proxy_list_t *list = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &list), KO_OK);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(ko_proxy_list_add_proxy(list, make_proxy({"p.example.net", 8000 + i}).get()), KO_OK);

  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets references of its own and gives them back.
    ko_proxy_config_add_ref(config.get());
    ko_proxy_list_add_ref(list);
    threads.emplace_back([c = config.get(), list, &wrong] {
      for (int round = 0; round < 200; ++round) {
        ko_proxy_config_add_ref(c);
        ko_proxy_list_t *mine = nullptr;
        if (ko_proxy_config_get_proxy_list(c, &mine) != KO_OK) ++wrong;
        ko_proxy_t *p = nullptr;
        if (ko_proxy_list_get_proxy(mine, round % 4, &p) != KO_OK) {
          ++wrong;
        } else {
          int port = 0;
          ko_proxy_get_port(p, &port);
          if (port != 8000 + round % 4) ++wrong;
          ko_proxy_release(p);
        }
        ko_proxy_list_release(mine);
        ko_proxy_config_release(c);
      }
      ko_proxy_list_release(list);
      ko_proxy_config_release(c);
    });
  }
  // The test's own references go while the threads still work.
  ko_proxy_list_release(list);
  config.reset();
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
