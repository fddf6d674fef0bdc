// Allocation failures injected for real: this program replaces the global
// operator new with one that fails the n-th allocation, and walks n upwards
// through a whole life of the records and the tables until a run meets no
// failure. Every call must then answer success or its out-of-memory code,
// hand nothing out on failure and leak nothing (the leak checker runs at
// exit).
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ko/ko_proxy_db.h"
#include "ko_database.h"
#include "proxy_test_util.h"
#include "support/handle.h"

namespace {

std::atomic<long> g_countdown{-1};  // allocations left before one fails; -1: off
std::atomic<long> g_failed{0};

bool inject() {
  long left = g_countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 0) return false;
      g_failed.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void *allocate(std::size_t size) noexcept {
  if (inject()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Test-side work (comparing fields) runs with injection held off.
class paused {
 public:
  paused() : left_(g_countdown.exchange(-1)) {}
  ~paused() { g_countdown = left_; }
  paused(const paused &) = delete;
  paused &operator=(const paused &) = delete;

 private:
  long left_;
};

}  // namespace

void *operator new(std::size_t size) {
  void *p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t size) {
  void *p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace proxytest;

// Fails the test unless rc is 0 or one of the failure codes allowed.
#define STEP(call, ...)                                                           \
  do {                                                                            \
    const int rc_ = (call);                                                       \
    if (rc_ != KO_OK) {                                                           \
      bool allowed_ = false;                                                      \
      for (int code_ : {KO_OK, __VA_ARGS__}) allowed_ = allowed_ || rc_ == code_; \
      EXPECT_TRUE(allowed_) << #call << " answered " << rc_ << " at " << at;      \
      return;                                                                     \
    }                                                                             \
  } while (0)

// One life of the records: built, turned into its form and back, copied,
// stored and read again. Stops at the first failure.
void life(long at, ko_db_t *db) {
  ko_proxy_config_t *c = nullptr;
  STEP(ko_proxy_config_create(&c), KO_ERROR_NO_MEMORY);
  config_ptr config(c);
  STEP(ko_proxy_config_set_proxy_usage_type(c, KO_PROXY_USAGE_TYPE_SYSTEM));
  STEP(ko_proxy_config_set_exclusion_urls(c, "*.a-rather-long-exclusion-list.example;10.*"),
       KO_ERROR_NO_MEMORY);
  STEP(ko_proxy_config_set_system_proxy_authentication(c, 2, 1, "system-proxy-user-name",
                                                       "system-proxy-password-text"),
       KO_ERROR_NO_MEMORY);
  ko_proxy_list_t *l = nullptr;
  STEP(ko_proxy_config_get_proxy_list(c, &l));
  list_ptr list(l);
  ko_proxy_t *p = nullptr;
  STEP(ko_proxy_create(&p), KO_ERROR_BAD_ARGUMENT);
  proxy_ptr proxy(p);
  STEP(ko_proxy_set_address(p, "2001:db8:0:0:0:0:0:3128"), KO_ERROR_NO_MEMORY);
  STEP(ko_proxy_set_authentication(p, 1, "a-proxy-user-with-a-long-name", "a-long-password"),
       KO_ERROR_NO_MEMORY);
  STEP(ko_proxy_set_flag(p, KO_PROXY_FLAG_GLOBAL));
  STEP(ko_proxy_list_add_proxy(l, p), KO_ERROR_NO_MEMORY);

  ko_variant_t *v = nullptr;
  STEP(ko_proxy_config_as_variant(c, &v), KO_ERROR_NO_MEMORY);
  variant_ptr form(v);
  ko_proxy_config_t *back = nullptr;
  STEP(ko_proxy_config_from_variant(v, &back), KO_ERROR_BAD_ARGUMENT);
  config_ptr owned_back(back);
  ko_proxy_config_t *copied = nullptr;
  STEP(ko_proxy_config_copy(back, &copied), KO_ERROR_NO_MEMORY);
  config_ptr owned_copy(copied);
  ko_proxy_t *got = nullptr;
  STEP(ko_proxy_list_get_proxy(l, 0, &got), KO_ERROR_BAD_ARGUMENT);
  proxy_ptr owned_got(got);
  {
    paused hold;
    EXPECT_EQ(fields_of(got), fields_of(p)) << at;
  }

  STEP(ko_proxy_db_add_proxy_config(db, copied), KO_ERROR_NO_MEMORY);
  ko_proxy_config_t *stored = nullptr;
  STEP(ko_proxy_db_get_proxy_config(db, &stored), KO_ERROR_NO_MEMORY);
  config_ptr owned_stored(stored);
  ko_proxy_list_t *read = nullptr;
  STEP(ko_proxy_db_get_all_proxies(db, KO_PROXY_FLAG_GLOBAL, &read), KO_ERROR_NO_MEMORY,
       KO_ERROR_BAD_ARGUMENT);
  list_ptr owned_read(read);
  {
    paused hold;
    ASSERT_NE(read, nullptr) << at;
    EXPECT_EQ(proxy_at(read, 0), fields_of(p)) << at;
  }
  ko_proxy_config_t *fallback = nullptr;
  STEP(ko_proxy_db_get_default_proxy_config(&fallback), KO_ERROR_NO_MEMORY);
  ko_proxy_config_release(fallback);
}

TEST(ProxyAllocation, EveryFailureIsAnsweredAndLeaksNothing) {
  ko_db_t *raw = nullptr;
  ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &raw), KO_OK);
  ko_test::Handle<ko_db_t, ko_db_close> db(raw);
  ASSERT_EQ(ko_proxy_db_create_schema(raw), KO_OK);

  long at = 0;
  for (; at < 100000; ++at) {
    g_failed = 0;
    g_countdown = at;
    life(at, raw);
    g_countdown = -1;
    if (g_failed == 0) break;  // this run met no failure: every point was tried
  }
  EXPECT_GT(at, 0);  // failures were injected
  EXPECT_LT(at, 100000);
}

}  // namespace
