// The keystore passphrase and salt, and the keystore key derived from them.
//
// The pair is set once per deployment through cr_LIB_set_keystore_secrets;
// nothing is compiled in. The derived key lives in a process-wide cache
// guarded by its own mutex; callers get their own copy so a concurrent unload
// or a new pair can drop the cache safely.
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "cr_internal.h"
#include "cr_secure_memory.h"

namespace {

// Holds one passphrase and salt pair for the process and turns it into the key that encrypts
// keystore records. A pair must be set first; the next request derives the key with PBKDF2 and
// caches it, and later requests import a copy from the cache. The pair and the cached key share
// one mutex, and setting or clearing the pair drops the cached key so that the two stay matched.
// Helpers ending in _locked expect the caller to hold that mutex, which is not recursive.
constexpr size_t kSecretLen = 32;
// This count and the key size below both feed the derivation: changing either yields another key,
// and records already on disk no longer decrypt.
constexpr uint32_t kKeystoreIterations = 10000;
constexpr uint32_t kKeystoreKeyBits = 256;

struct Secrets {
  unsigned char passphrase[kSecretLen];
  unsigned char salt[kSecretLen];
  bool set;
};
constexpr size_t kSecretsPage = 4096;
static_assert(sizeof(Secrets) <= kSecretsPage, "secrets fit one page");

std::mutex secrets_mutex;
Secrets *secrets = nullptr;       // in secure memory once a pair was set
cr_rkey_t *cached_key = nullptr;  // the derived keystore key

void drop_cached_key_locked() {
  if (cached_key != nullptr) {
    release_run_time_key(cached_key);
    cached_key = nullptr;
  }
}

// Wipes the copies when the process ends.
struct SecretsWiper {
  // The object is defined after secrets_mutex and so is destroyed before it, which lets it still
  // take the lock here.
  ~SecretsWiper() {
    std::lock_guard<std::mutex> guard(secrets_mutex);
    drop_cached_key_locked();
    secure_free(secrets, kSecretsPage);
    secrets = nullptr;
  }
} secrets_wiper;

bool valid_secret(const char *s, size_t len) {
  // Exactly 32 printable ASCII characters pass: a space (0x20) is fine, a tab (0x09) or a
  // 31-character value is not. The length is tested before any byte is read.
  if (s == nullptr || len != kSecretLen) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

uint32_t derive_locked(cr_lib_t *lib) {
  cr_item_t *seed = nullptr;
  cr_item_t *salt = nullptr;
  // After the seed item exists, a failure skips the remaining steps but still reaches the releases
  // at the end.
  uint32_t rc = c_ITEM_new(&seed);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to create the seed item");
    return rc;
  }
  rc = c_ITEM_set_data(seed, secrets->passphrase, kSecretLen);
  if (rc != CR_OK) log_message(CR_LOG_ERROR, "Failed to set the seed item");
  if (rc == CR_OK) {
    rc = c_ITEM_new(&salt);
    if (rc != CR_OK) log_message(CR_LOG_ERROR, "Failed to create the salt item");
  }
  if (rc == CR_OK) {
    rc = c_ITEM_set_data(salt, secrets->salt, kSecretLen);
    if (rc != CR_OK) log_message(CR_LOG_ERROR, "Failed to set the salt item");
  }
  if (rc == CR_OK) {
    rc = cr_RKEY_derive_key(lib, CR_PBKDF2_SHA256, seed, salt, kKeystoreIterations,
                            kKeystoreKeyBits, &cached_key);
    if (rc != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to derive the keystore encryption key ,%d",
                  static_cast<int>(rc));
      // ensure_key_locked takes any non-null pointer for a finished key, so a failed derivation
      // must leave null.
      cached_key = nullptr;
    }
  }
  if (c_ITEM_free(seed) != CR_OK) log_message(CR_LOG_ERROR, "Failed to free the seed item");
  if (salt != nullptr && c_ITEM_free(salt) != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to free the salt item");
  }
  return rc;
}

uint32_t ensure_key_locked(cr_lib_t *lib) {
  if (cached_key != nullptr) return CR_OK;
  if (secrets == nullptr || !secrets->set) {
    log_message(CR_LOG_ERROR, "Keystore passphrase and salt are not set");
    return CR_FAILURE;
  }
  return derive_locked(lib);
}

}  // namespace

uint32_t cr_LIB_set_keystore_secrets(const char *passphrase, size_t passphrase_len,
                                     const char *salt, size_t salt_len) {
  // Both values are checked before anything changes, so a bad pair leaves the current pair and its
  // cached key in use.
  if (!valid_secret(passphrase, passphrase_len) || !valid_secret(salt, salt_len)) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  std::lock_guard<std::mutex> guard(secrets_mutex);
  if (secrets == nullptr) {
    secrets = static_cast<Secrets *>(secure_alloc(kSecretsPage));
    if (secrets == nullptr) return CR_NO_MEMORY;
  }
  OPENSSL_cleanse(secrets, sizeof(Secrets));
  memcpy(secrets->passphrase, passphrase, kSecretLen);
  memcpy(secrets->salt, salt, kSecretLen);
  secrets->set = true;
  // Without this, requests would go on using the key of the previous pair.
  drop_cached_key_locked();
  return CR_OK;
}

uint32_t get_keystore_encryption_key(cr_lib_t *lib, cr_rkey_t **key) {
  if (lib == nullptr || key == nullptr) return CR_BAD_PARAMETER;
  std::lock_guard<std::mutex> guard(secrets_mutex);
  uint32_t rc = ensure_key_locked(lib);
  if (rc != CR_OK) return rc;
  // The import runs under the lock because another thread could otherwise release cached_key
  // midway. The caller owns the result and frees it.
  return import_sym_key(lib, cached_key->sym_key, cached_key->alg_id, key);
}

uint32_t prepare_keystore_encryption_key(cr_lib_t *lib) {
  if (lib == nullptr) return CR_BAD_PARAMETER;
  std::lock_guard<std::mutex> guard(secrets_mutex);
  if (secrets == nullptr || !secrets->set) return CR_OK;  // derived on first use
  // With a pair set, derivation errors show up here instead of at the first record.
  return ensure_key_locked(lib);
}

uint32_t get_keystore_iv(unsigned char iv[16]) {
  if (iv == nullptr) return CR_BAD_PARAMETER;
  std::lock_guard<std::mutex> guard(secrets_mutex);
  if (secrets == nullptr || !secrets->set) return CR_FAILURE;
  memcpy(iv, secrets->passphrase, 16);
  return CR_OK;
}

void free_keystore_encryption_key(cr_lib_t * /*lib*/) {
  std::lock_guard<std::mutex> guard(secrets_mutex);
  // The pair stays, so the next request simply derives the key again.
  drop_cached_key_locked();
}

bool keystore_secrets_set() {
  std::lock_guard<std::mutex> guard(secrets_mutex);
  return secrets != nullptr && secrets->set;
}

void clear_keystore_secrets() {
  std::lock_guard<std::mutex> guard(secrets_mutex);
  drop_cached_key_locked();
  // The wipe also zeroes the set flag; the page stays allocated for the next pair.
  if (secrets != nullptr) OPENSSL_cleanse(secrets, sizeof(Secrets));
}
