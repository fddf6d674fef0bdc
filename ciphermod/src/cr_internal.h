// Records behind the boundary's opaque handles and the internal functions the
// units share. Internal functions answer status codes unless their comment
// says they answer 1 for success and 0 for failure.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>

#include "ciphermod.h"
#include "ciphermod_utils.h"

struct cr_rkey_s {
  cr_item_t *sym_key;  // raw bytes of a symmetric key (owned)
  EVP_PKEY *pkey;      // RSA or DSA key of an asymmetric key (owned)
  uint32_t key_class;  // CR_KEY_SYMMETRIC or CR_KEY_ASYMMETRIC
  uint32_t key_type;   // CR_KEY_PUBLIC or CR_KEY_PRIVATE (0 symmetric)
  uint32_t length;     // bits
  uint32_t asym_type;  // CR_ASYM_RSA or CR_ASYM_DSA (0 symmetric)
  uint32_t alg_id;     // symmetric algorithm (0 asymmetric)
  uint32_t format;     // CR_KEY_FORMAT_DER or CR_KEY_FORMAT_PGP
};

struct cr_cipher_s {
  uint32_t key_class;
  uint32_t block_size;  // 16 AES, 8 triple DES, 0 RSA
  uint32_t alg_id;
  uint32_t direction;
  EVP_CIPHER_CTX *ctx;     // symmetric state
  EVP_PKEY_CTX *pkey_ctx;  // RSA state, holds its own reference to the key
  uint32_t pending;        // bytes the symmetric context holds between updates
  bool padding;
};

struct cr_digest_s {
  uint32_t length;
  uint32_t id;
  EVP_MD_CTX *ctx;
};

struct cr_hmac_s {
  uint32_t mac_length;
  EVP_MAC_CTX *ctx;
};

struct cr_resource_list_s {
  uint32_t mode;
  uint32_t role;
  uint64_t keystore_path_len;  // capacity of the path buffer, not the text length
  char *keystore_path;
  uint64_t certstore_path_len;
  char *certstore_path;
  uint64_t crlstore_path_len;
  char *crlstore_path;
  uint64_t crypto_path_len;
  char *crypto_path;
};

struct cr_lib_s {
  std::atomic<uint32_t> refcount;
  cr_resource_list_t *settings;
};

// ---- OpenSSL layer (cr_openssl.cpp)
// Logs the next queued OpenSSL error at severity 1.
void print_openssl_error();
uint32_t crypto_generate_random_number(uint32_t length, unsigned char *buffer);
// on: 0 or 1. Turning FIPS on needs the FIPS provider; without it the
// default provider keeps working.
uint32_t crypto_set_fips_mode(uint32_t on);
// Implementations fetched once per FIPS state and kept for the process.
EVP_CIPHER *fetch_cipher(uint32_t alg_id);
EVP_MD *fetch_digest(const char *name);
EVP_MAC *fetch_hmac();

// ---- ciphers (cr_cipher.cpp)
uint32_t crypto_disable_padding_for_symmetric_cipher(cr_cipher_t *cipher);

// ---- digests (cr_digest.cpp)
uint32_t crypto_create_digest_object(cr_digest_t *digest, uint32_t id);
uint32_t crypto_delete_digest_object(cr_digest_t *digest);
uint32_t crypto_update_digest(cr_digest_t *digest, const unsigned char *data, uint32_t len);
uint32_t crypto_final_digest(cr_digest_t *digest, unsigned char *out, uint32_t *out_len);
uint32_t crypto_calculate_digest(cr_digest_t *digest, const unsigned char *data, uint32_t len,
                                 unsigned char *out, uint32_t *out_len);
uint32_t get_hmac_digest(uint32_t id, const char **digest_name);

// ---- run-time keys (cr_rkey.cpp)
uint32_t alloc_run_time_key(cr_rkey_t **rkey);
uint32_t free_run_time_key(cr_lib_t *lib, cr_rkey_t *rkey);
// free_run_time_key for callers that hold no library handle.
uint32_t release_run_time_key(cr_rkey_t *rkey);
uint32_t import_sym_key(cr_lib_t *lib, const cr_item_t *item, uint32_t alg, cr_rkey_t **rkey);
// Records the length measured from the key; bits is only the caller's claim.
uint32_t import_asym_key(cr_lib_t *lib, const cr_item_t *item, uint32_t asym_type,
                         uint32_t key_type, uint32_t bits, uint32_t format, cr_rkey_t **rkey);
uint32_t get_sym_key_value(cr_lib_t *lib, const cr_rkey_t *rkey, cr_item_t *item);
uint32_t get_asym_key_value(cr_lib_t *lib, const cr_rkey_t *rkey, cr_item_t *item);
// Key length in bytes of a symmetric algorithm id, 0 for other ids.
uint32_t sym_key_bytes(uint32_t alg);

// ---- key backend (cr_key_backend.cpp)
uint32_t crypto_create_rsa_key(uint32_t bits, cr_rkey_t *priv, cr_rkey_t *pub);
uint32_t crypto_create_dsa_key(uint32_t bits, uint32_t format, cr_rkey_t *priv, cr_rkey_t *pub);
uint32_t crypto_import_sym_key(const cr_item_t *item, uint32_t bits, cr_rkey_t *key);
uint32_t crypto_import_rsa_key(const cr_item_t *der, uint32_t key_type, uint32_t bits,
                               cr_rkey_t *key);
uint32_t crypto_import_dsa_key(const cr_item_t *der, uint32_t key_type, uint32_t bits,
                               cr_rkey_t *key);
uint32_t crypto_import_pgp_dsa_key(const cr_item_t *p, const cr_item_t *q, const cr_item_t *g,
                                   const cr_item_t *y, const cr_item_t *x, uint32_t key_type,
                                   cr_rkey_t *key);
uint32_t crypto_export_rsa_key(const cr_rkey_t *key, cr_item_t *item);
uint32_t crypto_export_dsa_key(const cr_rkey_t *key, cr_item_t *item);
uint32_t crypto_export_pgp_dsa_key(const cr_rkey_t *key, cr_item_t *p, cr_item_t *q, cr_item_t *g,
                                   cr_item_t *y, cr_item_t *x);
uint32_t crypto_export_sym_key(const cr_rkey_t *key, cr_item_t *item);
uint32_t crypto_delete_key(cr_rkey_t *key);
uint32_t get_pbkdf2_digest_and_algorithm(uint32_t id, uint32_t key_len, const EVP_MD **digest,
                                         uint32_t *alg);
uint32_t crypto_derive_sym_key(const cr_item_t *password, const cr_item_t *salt, uint32_t id,
                               uint32_t *alg, uint32_t iterations, uint32_t key_len,
                               unsigned char *out);
// PBKDF2-HMAC over the HMAC primitive; a password length above 0xfffffffe
// means a NUL-terminated password. Answers 1, or 0 on failure.
int ciphermod_PKCS5_PBKDF2_HMAC(const char *pass, uint32_t passlen, const unsigned char *salt,
                                uint32_t saltlen, uint32_t iter, const EVP_MD *digest,
                                uint32_t keylen, unsigned char *out);

// ---- library context (cr_lib.cpp)
enum global_context_operation : int {
  GLOBAL_CONTEXT_LOCK = 1,
  GLOBAL_CONTEXT_UNLOCK = 2,
  GLOBAL_CONTEXT_CREATE = 3,
  GLOBAL_CONTEXT_GET = 4,
  GLOBAL_CONTEXT_DESTROY = 5,
};
uint32_t global_context_op(int operation, cr_lib_t **lib);
uint32_t LIB_get_mode_and_role(const cr_lib_t *lib, uint32_t *mode, uint32_t *role);
void free_resource_list_paths(cr_resource_list_t *settings);
// Mode and role of a library handle; false for a handle without settings.
bool lib_mode_and_role(const cr_lib_t *lib, uint32_t *mode, uint32_t *role);

// ---- keystore key (cr_keystore_secret.cpp)
// Hands out a new run-time key holding a copy of the keystore key (AES-256,
// PBKDF2-HMAC-SHA-256 over the keystore passphrase and salt, 10000
// iterations), deriving it into the process-wide cache on first use. The
// caller frees the copy with free_run_time_key; the cache itself is never
// handed out, so a concurrent unload or secret change cannot pull it away.
// CR_FAILURE (logged) when no passphrase and salt have been set.
uint32_t get_keystore_encryption_key(cr_lib_t *lib, cr_rkey_t **key);
// Copies the 16-byte keystore IV (the passphrase's first 16 bytes) into iv.
uint32_t get_keystore_iv(unsigned char iv[16]);
// Fills the cache when a passphrase and salt are set (load); without them
// the key is derived on first use once they are.
uint32_t prepare_keystore_encryption_key(cr_lib_t *lib);
void free_keystore_encryption_key(cr_lib_t *lib);
bool keystore_secrets_set();
// Wipes the passphrase and salt (last unload).
void clear_keystore_secrets();
