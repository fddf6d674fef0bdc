// The library dispatcher against a small test library, opened by product and
// file name from the product's runtime SDK folder in a temporary system root.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_dispatcher.h"
#include "support/runtime_test_support.h"

namespace {

constexpr const char kProduct[] = "TESTPROD";
// Shared with the names the test library exports, among them kotest_get_version. That one is not
// in the list below, yet it is called when a version is asked for.
constexpr const char kGroup[] = "kotest";
// The order matters: entry i of a filled table belongs to name i, and the tests use the numbers
// directly. The second name is one the library does not export.
const char *const kNames[] = {"kotest_alpha", "kotest_missing", "kotest_beta",
                              "kotest_version_calls"};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

using AlphaFn = int (*)();
using BetaFn = int (*)(int);

// Every test starts with a temporary system root whose product configuration points at the test
// library's folder, and with one reference to the dispatcher. Tests go through load and unload,
// which fill in the usual names. TearDown gives the reference back and then expects a call that
// needs a dispatcher to fail, so a test that leaves a reference behind is caught there.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks and the line break around the path are deliberate: they have to be trimmed before
    // the folder can be used.
    root_.write(std::string("/etc/ko.d/") + kProduct + "/config.xml",
                std::string("<Configuration><RuntimeSdkPath>  ") + KO_TEST_MODULE_DIR +
                    "\n</RuntimeSdkPath></Configuration>");
    ASSERT_EQ(ko_dispatcher_initialize(nullptr, &dispatcher_), KO_OK);
  }
  void TearDown() override {
    // A test that gives up the reference itself sets the pointer to null, so it is not given back
    // twice.
    if (dispatcher_ != nullptr) {
      EXPECT_EQ(ko_dispatcher_deinitialize(dispatcher_), KO_OK);
    }
    // Every reference is gone, and with it the dispatcher.
    EXPECT_EQ(ko_dispatcher_unload_library(kProduct, KO_TEST_MODULE_FILE), KO_ERROR_BAD_ARGUMENT);
  }

  // The dispatcher keeps the addresses of the table and version variables and clears them when the
  // library closes. They must therefore stay alive until then.
  int load(void ***table, unsigned int *version = nullptr, const char *product = kProduct,
           const char *file = KO_TEST_MODULE_FILE) {
    return ko_dispatcher_load_library(kGroup, product, file, version, kNames, table, kCount);
  }
  int unload(const char *product = kProduct, const char *file = KO_TEST_MODULE_FILE) {
    return ko_dispatcher_unload_library(product, file);
  }

  ko_test::TempRoot root_;
  ko_dispatcher_t *dispatcher_ = nullptr;
};

TEST_F(DispatcherTest, ResolvesATableByName) {
  void **table = nullptr;
  unsigned int version = 0;
  ASSERT_EQ(load(&table, &version), KO_OK);
  ASSERT_NE(table, nullptr);
  // The table holds untyped pointers, so each entry has to be cast to the exact signature of the
  // function behind it.
  EXPECT_EQ(reinterpret_cast<AlphaFn>(table[0])(), 42);
  EXPECT_EQ(table[1], nullptr);  // a name the library lacks
  EXPECT_EQ(reinterpret_cast<BetaFn>(table[2])(21), 42);
  EXPECT_EQ(version, 0x0102u);
  // The library counts the calls of its version function; 1 means that a single load asked once.
  EXPECT_EQ(reinterpret_cast<AlphaFn>(table[3])(), 1);
  ASSERT_EQ(unload(), KO_OK);
  EXPECT_EQ(table, nullptr);  // closing the library clears the table variable
  EXPECT_EQ(version, 0u);     // and the version it filled
}

TEST_F(DispatcherTest, ReferenceCounts) {
  // The count of references runs 1 after the first load, still 1 after the second table is filled,
  // and 2 after the first table is passed again. The first unload brings it to 1 and both tables
  // stay; the second brings it to 0 and clears both.
  void **first = nullptr;
  void **second = nullptr;
  unsigned int version = 0;
  ASSERT_EQ(load(&first, &version), KO_OK);
  // A new, empty table of an open library is filled without a new reference.
  ASSERT_EQ(load(&second, &version), KO_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reinterpret_cast<AlphaFn>(second[3])(), 1);  // version asked once
  // A filled table adds a reference and resolves nothing.
  void **const kept = first;
  ASSERT_EQ(load(&first), KO_OK);
  EXPECT_EQ(first, kept);
  ASSERT_EQ(unload(), KO_OK);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  ASSERT_EQ(unload(), KO_OK);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  // The product is still known although its library is closed, so this succeeds. A product that
  // was never loaded gives an error.
  EXPECT_EQ(unload(), KO_OK);  // nothing left to drop
  // Loaded afresh, the library counts its version call from the start again.
  void **again = nullptr;
  ASSERT_EQ(load(&again, &version), KO_OK);
  // The counter is a static variable of the library, so a 1 here shows that the library was really
  // unmapped and not just marked as closed.
  EXPECT_EQ(reinterpret_cast<AlphaFn>(again[3])(), 1);
  ASSERT_EQ(unload(), KO_OK);
}

TEST_F(DispatcherTest, LibrariesAreMatchedByExactFileName) {
  void **table = nullptr;
  ASSERT_EQ(load(&table), KO_OK);
  // Open already: a name that only begins with its file name is another file.
  void **other = nullptr;
  const std::string longer = std::string(KO_TEST_MODULE_FILE) + ".1";
  // No such file exists, so the load must fail. Matching by prefix would have filled this table
  // from the library already open.
  EXPECT_EQ(load(&other, nullptr, kProduct, longer.c_str()), KO_ERROR_DISPATCHER_LOAD_FAILED);
  EXPECT_EQ(other, nullptr);
  ASSERT_EQ(unload(kProduct, longer.c_str()), KO_OK);  // drops nothing
  EXPECT_NE(table, nullptr);
  ASSERT_EQ(unload(), KO_OK);
  EXPECT_EQ(table, nullptr);
}

TEST_F(DispatcherTest, NamesThatLeaveTheirFolderAreRefused) {
  // This is the file that an empty product name or "../ko.d" would lead to. It names a valid
  // folder, so these products must be refused for their names and not for a missing configuration.
  root_.write("/etc/ko.d/config.xml",
              std::string("<RuntimeSdkPath>") + KO_TEST_MODULE_DIR + "</RuntimeSdkPath>");
  // The full path of a library that does exist: it is refused because the file argument may only
  // be a plain name.
  const std::string module_path = std::string(KO_TEST_MODULE_DIR) + "/" + KO_TEST_MODULE_FILE;
  // Longer than the 255 bytes that common file systems allow for one name.
  const std::string long_name(300, 'n');
  struct {
    const char *product;
    const char *file;
  } cases[] = {
      {"..", KO_TEST_MODULE_FILE},
      {"../ko.d", KO_TEST_MODULE_FILE},
      {"A/B", KO_TEST_MODULE_FILE},
      {"", KO_TEST_MODULE_FILE},
      {long_name.c_str(), KO_TEST_MODULE_FILE},
      {kProduct, module_path.c_str()},
      {kProduct, "../runtime/x.so"},
      {kProduct, ".."},
      {kProduct, ""},
      {kProduct, long_name.c_str()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.product) + " : " + c.file);
    void **table = nullptr;
    EXPECT_EQ(load(&table, nullptr, c.product, c.file), KO_ERROR_DISPATCHER_LOAD_FAILED);
    EXPECT_EQ(table, nullptr);
  }
  // Nothing was loaded: the refused products were never added.
  EXPECT_EQ(unload("..", KO_TEST_MODULE_FILE), KO_ERROR_DISPATCHER_UNLOAD_FAILED);
  // The path lookup refuses the same kind of name by itself, without a load, and leaves the
  // pointer null.
  char *path = nullptr;
  EXPECT_EQ(ko_get_product_rsdk_path("..", &path), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(path, nullptr);
}

TEST_F(DispatcherTest, ArgumentAndLookupErrors) {
  void **table = nullptr;
  // A null product is a bad argument, while a count of zero or a missing table is reported as a
  // failed load.
  EXPECT_EQ(ko_dispatcher_load_library(kGroup, nullptr, KO_TEST_MODULE_FILE, nullptr, kNames,
                                       &table, kCount),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(
      ko_dispatcher_load_library(kGroup, kProduct, KO_TEST_MODULE_FILE, nullptr, kNames, &table, 0),
      KO_ERROR_DISPATCHER_LOAD_FAILED);
  EXPECT_EQ(ko_dispatcher_load_library(kGroup, kProduct, KO_TEST_MODULE_FILE, nullptr, kNames,
                                       nullptr, kCount),
            KO_ERROR_DISPATCHER_LOAD_FAILED);
  EXPECT_EQ(unload("NEVERLOADED", KO_TEST_MODULE_FILE), KO_ERROR_DISPATCHER_UNLOAD_FAILED);
  EXPECT_EQ(unload(nullptr, KO_TEST_MODULE_FILE), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_dispatcher_initialize(nullptr, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_dispatcher_deinitialize(nullptr), KO_ERROR_BAD_ARGUMENT);
  // Passing no variable is allowed in both calls. TearDown confirms that the pair leaves no
  // reference behind.
  EXPECT_EQ(ko_dispatcher_lock(nullptr), KO_OK);
  EXPECT_EQ(ko_dispatcher_unlock(nullptr), KO_OK);
}

TEST_F(DispatcherTest, RuntimeSdkPathOfAProduct) {
  char *path = nullptr;
  ASSERT_EQ(ko_get_product_rsdk_path(kProduct, &path), KO_OK);
  EXPECT_STREQ(path, KO_TEST_MODULE_DIR);  // trimmed
  // The caller owns the returned string and releases it with free.
  free(path);
  root_.write("/etc/ko.d/NOTAG/config.xml", "<Configuration></Configuration>");
  root_.write("/etc/ko.d/BLANK/config.xml", "<RuntimeSdkPath>  </RuntimeSdkPath>");
  // A file without the tag, a tag with only blanks and no file at all give the same error.
  for (const char *product : {"NOTAG", "BLANK", "NOFILE"}) {
    path = nullptr;
    EXPECT_EQ(ko_get_product_rsdk_path(product, &path), KO_ERROR_DISPATCHER_NO_RSDK_PATH)
        << product;
    EXPECT_EQ(path, nullptr);
  }
}

TEST_F(DispatcherTest, WithoutAnyPathTheBareFileNameIsOpened) {
  const char *const names[] = {"cos"};
  void **table = nullptr;
  // NOCONF has no configuration and no default path was given, so the name goes to the system
  // loader, which finds the math library in its own search path.
  ASSERT_EQ(ko_dispatcher_load_library("m", "NOCONF", "libm.so.6", nullptr, names, &table, 1),
            KO_OK);
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table[0], nullptr);
  ASSERT_EQ(unload("NOCONF", "libm.so.6"), KO_OK);
  EXPECT_EQ(table, nullptr);
}

TEST_F(DispatcherTest, LastDeinitializeClosesEverythingAndAFreshOneStarts) {
  void **table = nullptr;
  ASSERT_EQ(load(&table), KO_OK);
  // The library is still loaded at this point. Giving up the last dispatcher reference closes it
  // and clears the table without an unload.
  ASSERT_EQ(ko_dispatcher_deinitialize(dispatcher_), KO_OK);
  EXPECT_EQ(table, nullptr);
  // The next initialize makes a new dispatcher, here with a default path
  // that serves products without a path of their own.
  ASSERT_EQ(ko_dispatcher_initialize(KO_TEST_MODULE_DIR, &dispatcher_), KO_OK);
  ASSERT_EQ(load(&table, nullptr, "NOCONF"), KO_OK);
  EXPECT_EQ(reinterpret_cast<AlphaFn>(table[0])(), 42);
  ASSERT_EQ(unload("NOCONF"), KO_OK);
}

// Collects what the dispatcher logs. The callback is a plain function, so it is static and gets
// the object back through the data pointer registered with it.
struct HookLines {
  std::vector<std::string> modules;
  std::vector<std::string> messages;
  static void hook(int, const char *module, const char *message, void *data) {
    auto *self = static_cast<HookLines *>(data);
    // The module may be null, and a std::string must not be built from a null pointer.
    self->modules.emplace_back(module != nullptr ? module : "");
    self->messages.emplace_back(message);
  }
};

TEST_F(DispatcherTest, LogsOnlyThroughTheHook) {
  HookLines lines;
  ASSERT_EQ(ko_dispatcher_set_logger_cb(dispatcher_, HookLines::hook, &lines), KO_OK);
  void **table = nullptr;
  ASSERT_EQ(load(&table), KO_OK);
  ASSERT_FALSE(lines.messages.empty());
  EXPECT_EQ(lines.messages.back(), "ko_dispatcher_load returns <0>");
  for (const auto &module : lines.modules) EXPECT_EQ(module, "dispatcher");
  // The callback receives finished text: the format and its values are put together before it is
  // called.
  ko_dispatcher_internal_log_function(5, "dispatcher", "value %d", 7);
  EXPECT_EQ(lines.messages.back(), "value 7");
  // Has to happen while lines still exists, since TearDown uses the dispatcher after this local
  // object is gone.
  ko_dispatcher_set_logger_cb(dispatcher_, nullptr, nullptr);
  const size_t before = lines.messages.size();
  ASSERT_EQ(unload(), KO_OK);
  ko_dispatcher_internal_log_function(5, "dispatcher", "dropped");
  EXPECT_EQ(lines.messages.size(), before);
}

// Threads that each take their own dispatcher reference, lock, load, call,
// unload and let go. A table seen filled under the lock always works; a
// library closed by one thread clears the others' tables, which load again.
TEST_F(DispatcherTest, LoadAndUnloadFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  // Registered with the library, so they must outlive it: they are checked
  // after the last reference is gone.
  std::vector<void **> tables(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; everything else is shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ko_dispatcher_t *d = nullptr;
        if (ko_dispatcher_lock(&d) != KO_OK) {
          failures.fetch_add(1);
          continue;
        }
        // The table may still be filled from an earlier round or may have been cleared by another
        // thread. Filling an empty table of an open library adds no reference, yet each round
        // drops one, so a thread may use its table only while it holds the lock.
        if (ko_dispatcher_load_library(kGroup, kProduct, KO_TEST_MODULE_FILE, nullptr, kNames,
                                       &tables[t], kCount) != KO_OK ||
            tables[t] == nullptr) {
          failures.fetch_add(1);
        } else {
          if (reinterpret_cast<AlphaFn>(tables[t][0])() != 42) failures.fetch_add(1);
          calls.fetch_add(1);
        }
        // The library is given up before the lock, so no other thread comes in between the call
        // and the unload.
        ko_dispatcher_unload_library(kProduct, KO_TEST_MODULE_FILE);
        ko_dispatcher_unlock(d);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every round has to reach its call: 6 * 150 = 900.
  EXPECT_EQ(calls.load(), kThreads * kRounds);
  // The fixture's reference kept the dispatcher alive through all the rounds. It is the last one,
  // so giving it back closes whatever is still open.
  ASSERT_EQ(ko_dispatcher_deinitialize(dispatcher_), KO_OK);
  dispatcher_ = nullptr;
  for (void **table : tables) EXPECT_EQ(table, nullptr);
}

// Uses no fixture, because the number of references has to start at zero and return there while
// the threads run.
TEST(DispatcherLifecycleTest, ConcurrentInitializeAndDeinitializeAgreeOnOneDispatcher) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ko_dispatcher_t *a = nullptr;
        ko_dispatcher_t *b = nullptr;
        if (ko_dispatcher_initialize(nullptr, &a) != KO_OK) mismatches.fetch_add(1);
        // While a is held the dispatcher cannot go away, so the lock must return the same one.
        // Between rounds the count may reach zero, and the next initialize then makes a new
        // dispatcher.
        if (ko_dispatcher_lock(&b) != KO_OK) mismatches.fetch_add(1);
        if (a != b) mismatches.fetch_add(1);
        // The lock is given back first, while the reference in a still keeps the dispatcher alive.
        ko_dispatcher_unlock(b);
        ko_dispatcher_deinitialize(a);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ko_dispatcher_unload_library("P", "L"), KO_ERROR_BAD_ARGUMENT);  // none left
}

}  // namespace
