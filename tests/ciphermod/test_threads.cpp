// Process-wide state used from several threads: the list, load and unload
// under the global lock, and the keystore key cache while the secrets change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cr_internal.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

TEST(CrThreads, ListKeepsEveryValueUnderConcurrentUse) {
  cr_list_t *list = nullptr;
  ASSERT_EQ(list_new(&list), 1);
  // Sized once and declared outside the threads: the list stores the addresses of these elements,
  // so the vector must not reallocate while they are in use.
  std::vector<int> values(4000);
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // A failed ASSERT returns from the lambda only; the other threads go on and are still
        // joined.
        ASSERT_EQ(list_insert(list, &values[t * 1000 + i]), 1);
        void *v = nullptr;
        if (list_remove_head(list, &v) == 1) removed.fetch_add(1);
      }
    });
  }
  for (auto &th : threads) th.join();
  uint32_t left = 0;
  ASSERT_EQ(list_size(list, &left), 1);
  // A removal may take another thread's value, so only the total is fixed: 4 * 1000 inserts, each
  // either removed or left. A lost or doubled value changes the sum.
  EXPECT_EQ(removed.load() + static_cast<int>(left), 4000);
  EXPECT_EQ(list_free(list), 1);
}

TEST(CrThreads, SharedLoadsAndKeystoreKeyWhileSecretsChange) {
  const char pass_a[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const char pass_b[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const char salt[] = "ssssssssssssssssssssssssssssssss";
  ASSERT_EQ(cr_LIB_set_keystore_secrets(pass_a, 32, salt, 32), CR_OK);
  cr_lib_t *lib = nullptr;
  // This handle is held until the end, so the workers' unloads do not drop the last reference.
  // They pass a null resource list while the library is already loaded.
  ASSERT_EQ(cr_LIB_load(cr_get_default_resource_list(), &lib), CR_OK);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        cr_lib_t *mine = nullptr;
        ASSERT_EQ(cr_LIB_load(nullptr, &mine), CR_OK);
        cr_rkey_t *key = nullptr;
        ASSERT_EQ(get_keystore_encryption_key(mine, &key), CR_OK);
        // Either password may be current at this moment, so the length is checked and not the key
        // bytes.
        EXPECT_EQ(key->sym_key->len, 32u);
        EXPECT_EQ(free_run_time_key(mine, key), CR_OK);
        ASSERT_EQ(cr_LIB_unload(&mine), CR_OK);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10 && !stop.load(); ++i) {
      EXPECT_EQ(cr_LIB_set_keystore_secrets(i % 2 ? pass_a : pass_b, 32, salt, 32), CR_OK);
    }
  });
  for (auto &th : threads) th.join();
  // The 60 worker loads were each paired with an unload, which leaves this test's own reference.
  EXPECT_EQ(lib->refcount.load(), 1u);
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

}  // namespace
