#include "fault_injection/fault_countdown.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sqlcipher/sqlite3.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KO_FAULT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KO_FAULT_ASAN 1
#endif
#ifdef KO_FAULT_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace fault {
// Defined by heap_override.cpp where it is built.
size_t counted_blocks() __attribute__((weak));
}  // namespace fault

namespace {

std::atomic<long> g_remaining{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};

// OpenSSL's allocator hooks.
void *ossl_malloc(size_t size, const char *, int) {
  if (fault::next_allocation_fails()) return nullptr;
  return std::malloc(size);
}
void *ossl_realloc(void *block, size_t size, const char *, int) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if (fault::next_allocation_fails()) return nullptr;
  return std::realloc(block, size);
}
void ossl_free(void *block, const char *, int) {
  std::free(block);
}

// SQLite's allocator: malloc's own block sizes answer xSize.
void *sql_malloc(int size) {
  if (fault::next_allocation_fails()) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}
void sql_free(void *block) {
  std::free(block);
}
void *sql_realloc(void *block, int size) {
  if (fault::next_allocation_fails()) return nullptr;
  return std::realloc(block, static_cast<size_t>(size));
}
int sql_size(void *block) {
  return static_cast<int>(malloc_usable_size(block));
}
int sql_roundup(int size) {
  return (size + 7) & ~7;
}
int sql_init(void *) {
  return SQLITE_OK;
}
void sql_shutdown(void *) {}

}  // namespace

// The runtime libraries' seam finds this definition at load time.
extern "C" __attribute__((visibility("default"))) bool ko_alloc_fault_hook(size_t) {
  return fault::next_allocation_fails();
}

namespace fault {

void arm(long n, Mode mode) {
  g_fired.store(false);
  g_persistent.store(mode == Mode::persistent);
  g_remaining.store(n);
}

bool disarm() {
  g_remaining.store(0);
  g_persistent.store(false);
  return g_fired.exchange(false);
}

bool next_allocation_fails() noexcept {
  if (g_remaining.load(std::memory_order_relaxed) == 0 &&
      !g_persistent.load(std::memory_order_relaxed))
    return false;
  long left = g_remaining.fetch_sub(1) - 1;
  if (left == 0) {
    g_fired.store(true);
    if (!g_persistent.load()) return true;
    // Persistent: from here on every allocation fails; keep the count below 0.
    g_remaining.store(-1);
    return true;
  }
  if (left < 0) {
    if (g_persistent.load()) {
      g_remaining.store(-1);
      return true;
    }
    // Disarmed while another thread counted down.
    g_remaining.store(0);
  }
  return false;
}

size_t live_heap() {
  // What OpenSSL keeps per thread (the error queue with its text buffers, the
  // thread's random generators) is made again on demand: dropped here, it
  // does not count as a change of the heap.
  OPENSSL_thread_stop();
  if (counted_blocks) return counted_blocks();
#ifdef KO_FAULT_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

bool operator_new_hooked() {
  return counted_blocks != nullptr;
}

void install_library_hooks() {
  static const bool done = [] {
    if (CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) != 1) return false;
    static const sqlite3_mem_methods methods = {sql_malloc,  sql_free, sql_realloc,  sql_size,
                                                sql_roundup, sql_init, sql_shutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  ASSERT_TRUE(done) << "OpenSSL or SQLCipher allocated before the hooks were installed";
}

void run_countdown(const std::string &name, const std::function<int()> &op,
                   std::initializer_list<int> no_memory_codes, const std::function<void()> &check) {
  // The first run fills what the libraries make once per process (tables,
  // caches, thread states), so later runs start from a settled heap.
  ASSERT_EQ(op(), 0) << name << ": fails without faults";
  if (check) check();
  for (Mode mode : {Mode::once, Mode::persistent}) {
    const char *mode_name = mode == Mode::once ? "once" : "persistent";
    for (long n = 1;; ++n) {
      size_t before = live_heap();
      arm(n, mode);
      int rc = op();
      bool fired = disarm();
      size_t after = live_heap();
      bool allowed = rc == 0 || std::find(no_memory_codes.begin(), no_memory_codes.end(), rc) !=
                                    no_memory_codes.end();
      EXPECT_TRUE(allowed) << name << " (" << mode_name << ", allocation " << n << "): answered "
                           << rc;
      EXPECT_EQ(after, before) << name << " (" << mode_name << ", allocation " << n
                               << "): the heap changed; answered " << rc;
      if (check) check();
      if (::testing::Test::HasFailure()) return;
      if (!fired) {
        EXPECT_EQ(rc, 0) << name << " (" << mode_name << "): fails with no fault";
        if (mode == Mode::once)
          std::printf("%s: %ld allocations refused in turn\n", name.c_str(), n - 1);
        break;
      }
      ASSERT_LT(n, 200000) << name << ": never completes";
    }
  }
}

}  // namespace fault
