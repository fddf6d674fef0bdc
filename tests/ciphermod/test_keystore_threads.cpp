// Threads of one process storing and reading keystore records while other
// references to the library come and go: the keystore key cache is shared
// under its lock, and an unload that leaves the library loaded takes no key
// from a thread that uses it.
#include <atomic>
#include <thread>
#include <vector>

#include "ks_fixture.h"

using namespace crtest;
using namespace crtest2;

TEST_F(CrKeystore, ThreadsStoreAndReadWhileReferencesComeAndGo) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  const Bytes values[2] = {value(pub), value(priv)};
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "shared"), CR_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread churn([&] {
    while (!stop.load()) {
      cr_lib_t *extra = nullptr;
      if (cr_LIB_load(nullptr, &extra) != CR_OK || cr_LIB_unload(&extra) != CR_OK) ++failures;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      for (int i = 0; i < 15; ++i) {
        cr_rkey_t *mine = (i + t) % 2 ? priv : pub;
        if (cr_RKEY_to_persist(lib_, mine, own.c_str()) != CR_OK) ++failures;
        if (cr_RKEY_to_persist(lib_, mine, "shared") != CR_OK) ++failures;
        for (const char *id : {own.c_str(), "shared"}) {
          cr_rkey_t *back = nullptr;
          if (cr_RKEY_from_persist(lib_, id, &back) != CR_OK) {
            ++failures;
            continue;
          }
          Bytes v = value(back);
          if (v != values[0] && v != values[1]) ++failures;
          if (id == own && v != value(mine)) ++failures;
          cr_RKEY_free(lib_, back);
        }
      }
    });
  }
  for (std::thread &w : workers) w.join();
  stop = true;
  churn.join();
  EXPECT_EQ(failures.load(), 0);
}
