// The boundary's services over libcrypto: the error reporter, random bytes,
// the FIPS switch and the cache of fetched algorithm implementations.
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "cr_internal.h"

namespace {

std::atomic<int> error_strings_loaded{0};

std::mutex fips_mutex;
OSSL_PROVIDER *fips_provider = nullptr;

// One slot per FIPS state, so switching FIPS on never reuses an
// implementation fetched under the default properties.
enum { kCipherSlots = 6, kDigestSlots = 3 };
std::atomic<EVP_CIPHER *> cipher_cache[2][kCipherSlots];
std::atomic<EVP_MD *> digest_cache[2][kDigestSlots];
std::atomic<EVP_MAC *> hmac_cache[2];

// FIPS state as last set through crypto_set_fips_mode: the boundary is the
// one that switches it, and reading it here keeps the per-object cost low.
std::atomic<int> fips_enabled{-1};

int fips_slot() {
  int on = fips_enabled.load(std::memory_order_acquire);
  if (on < 0) {
    on = EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0;
    fips_enabled.store(on, std::memory_order_release);
  }
  return on;
}

template <typename T, typename Fetch, typename Free>
T *cached_fetch(std::atomic<T *> &slot, Fetch fetch, Free release) {
  T *impl = slot.load(std::memory_order_acquire);
  if (impl != nullptr) return impl;
  T *fresh = fetch();
  if (fresh == nullptr) return nullptr;
  if (!slot.compare_exchange_strong(impl, fresh, std::memory_order_acq_rel)) {
    release(fresh);  // another thread stored one first
    return impl;
  }
  return fresh;
}

const char *or_empty(const char *s) {
  return s != nullptr ? s : "";
}

}  // namespace

void print_openssl_error() {
  if (error_strings_loaded.fetch_add(1, std::memory_order_acq_rel) == 0) {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }
  const char *func = nullptr;
  unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  log_message(CR_LOG_ERROR, "OPENSSL: LIB=%s # FUN=%s # REASON=%s ",
              or_empty(ERR_lib_error_string(e)), or_empty(func),
              or_empty(ERR_reason_error_string(e)));
}

uint32_t crypto_generate_random_number(uint32_t length, unsigned char *buffer) {
  if (buffer == nullptr || length == 0) return CR_BAD_PARAMETER;
  uint32_t done = 0;
  while (done < length) {
    uint32_t chunk = length - done;
    if (chunk > 0x40000000u) chunk = 0x40000000u;
    if (RAND_bytes(buffer + done, static_cast<int>(chunk)) != 1) return CR_FAILURE;
    done += chunk;
  }
  return CR_OK;
}

uint32_t crypto_set_fips_mode(uint32_t on) {
  if (on != 0 && on != 1) return CR_INVALID_ALGORITHM;
  const char *words = on ? "FIPS" : "NON FIPS";
  std::lock_guard<std::mutex> guard(fips_mutex);
  int current = EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0;
  if (static_cast<uint32_t>(current) == on) {
    log_message(CR_LOG_INFO, "Openssl already in %s mode.", words);
    return CR_OK;
  }
  bool ok;
  if (on) {
    // Activate the configured (or default) providers before trying the FIPS
    // one: a failed explicit load must not stop the default provider from
    // being loaded on demand later.
    EVP_MD *probe = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_free(probe);
    if (fips_provider == nullptr) fips_provider = OSSL_PROVIDER_load(nullptr, "fips");
    ok = fips_provider != nullptr && EVP_default_properties_enable_fips(nullptr, 1) == 1;
  } else {
    ok = EVP_default_properties_enable_fips(nullptr, 0) == 1;
  }
  fips_enabled.store(EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0,
                     std::memory_order_release);
  if (!ok) {
    log_message(CR_LOG_INFO, "Setting of openssl in %s mode fails.", words);
    print_openssl_error();
    ERR_clear_error();
    return CR_FAILURE;
  }
  return CR_OK;
}

EVP_CIPHER *fetch_cipher(uint32_t alg_id) {
  static const char *const names[kCipherSlots] = {"AES-128-CBC", "AES-256-CBC",  "AES-128-ECB",
                                                  "AES-256-ECB", "DES-EDE3-ECB", "DES-EDE3-CBC"};
  if (alg_id < CR_ALG_AES128_CBC || alg_id > CR_ALG_3DES_CBC) return nullptr;
  const char *name = names[alg_id - CR_ALG_AES128_CBC];
  return cached_fetch(
      cipher_cache[fips_slot()][alg_id - CR_ALG_AES128_CBC],
      [name] { return EVP_CIPHER_fetch(nullptr, name, nullptr); }, EVP_CIPHER_free);
}

EVP_MD *fetch_digest(const char *name) {
  static const char *const names[kDigestSlots] = {"SHA1", "SHA256", "SHA512"};
  for (int i = 0; i < kDigestSlots; ++i) {
    if (std::string_view(names[i]) == name) {
      return cached_fetch(
          digest_cache[fips_slot()][i], [name] { return EVP_MD_fetch(nullptr, name, nullptr); },
          EVP_MD_free);
    }
  }
  return nullptr;
}

EVP_MAC *fetch_hmac() {
  return cached_fetch(
      hmac_cache[fips_slot()], [] { return EVP_MAC_fetch(nullptr, "HMAC", nullptr); },
      EVP_MAC_free);
}
