// Signing and verification over libcrypto's digest-then-sign interface, and
// the DSA verification with a key given as a number blob.
#include "cr_sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

struct cr_sign_s {
  uint32_t role;       // kSigner or kVerifier
  uint32_t asym_type;  // CR_ASYM_RSA or CR_ASYM_DSA
  EVP_MD_CTX *ctx;     // owned
  EVP_PKEY *pkey;      // borrowed from the run-time key
};

namespace {

constexpr uint32_t kSigner = 1;
constexpr uint32_t kVerifier = 2;

uint32_t create_context(cr_sign_t *sign, const cr_rkey_t *key, uint32_t role) {
  if (sign == nullptr || key == nullptr || key->pkey == nullptr) return CR_BAD_PARAMETER;
  const uint32_t wanted_type = role == kSigner ? CR_KEY_PRIVATE : CR_KEY_PUBLIC;
  if (key->key_class != CR_KEY_ASYMMETRIC || key->key_type != wanted_type) {
    return CR_INVALID_ALGORITHM;
  }
  const EVP_MD *md;
  if (key->asym_type == CR_ASYM_RSA) {
    md = EVP_sha256();
  } else if (key->asym_type == CR_ASYM_DSA) {
    md = EVP_sha1();  // DSA signs and verifies over SHA-1
  } else {
    return CR_INVALID_ALGORITHM;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return CR_NO_MEMORY;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    print_openssl_error();
    EVP_MD_CTX_free(ctx);
    return CR_FAILURE;
  }
  sign->asym_type = key->asym_type;
  sign->role = role;
  sign->ctx = ctx;
  sign->pkey = key->pkey;
  return CR_OK;
}

uint32_t crypto_create_signer(cr_sign_t *sign, const cr_rkey_t *key) {
  return create_context(sign, key, kSigner);
}

uint32_t crypto_create_verifier(cr_sign_t *sign, const cr_rkey_t *key) {
  return create_context(sign, key, kVerifier);
}

uint32_t delete_context(cr_sign_t *sign, uint32_t role) {
  if (sign == nullptr) return CR_BAD_PARAMETER;
  if (sign->role != role) return CR_INVALID_ALGORITHM;
  EVP_MD_CTX_free(sign->ctx);
  sign->ctx = nullptr;
  return CR_OK;
}

// Whether the errors queued since the last clear hold an allocation
// failure: libcrypto answers a verification that ran out of memory as a
// mismatch. Earlier errors are taken off the queue on the way.
bool ran_out_of_memory() {
  for (unsigned long e = ERR_peek_error(); e != 0; e = ERR_peek_error()) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return true;
    ERR_get_error();
  }
  return false;
}

// The steps of EVP_VerifyFinal taken one by one, because it answers a copy
// or a key context it could not make as a mismatch: 1 when the signature
// matches the data given so far, 0 when it does not, -1 when the check could
// not run. The context stays open for more data.
int verify_digest(const cr_sign_t *sign, const unsigned char *sig, uint32_t sig_len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_MD_CTX *copy = EVP_MD_CTX_new();
  if (copy == nullptr) return -1;
  const bool digested =
      EVP_MD_CTX_copy_ex(copy, sign->ctx) == 1 && EVP_DigestFinal_ex(copy, md, &md_len) == 1;
  EVP_MD_CTX_free(copy);
  if (!digested) return -1;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, sign->pkey, nullptr);
  if (pctx == nullptr) return -1;
  int r = -1;
  ERR_clear_error();
  if (EVP_PKEY_verify_init(pctx) > 0 &&
      EVP_PKEY_CTX_set_signature_md(pctx, EVP_MD_CTX_get0_md(sign->ctx)) > 0) {
    r = EVP_PKEY_verify(pctx, sig, sig_len, md, md_len);
    if (r < 0 || (r == 0 && ran_out_of_memory())) r = -1;
  }
  EVP_PKEY_CTX_free(pctx);
  return r == 1 ? 1 : r == 0 ? 0 : -1;
}

bool ready(const cr_sign_t *sign, uint32_t role) {
  return sign != nullptr && sign->ctx != nullptr && sign->pkey != nullptr && sign->role == role;
}

uint32_t crypto_data_update(cr_sign_t *sign, uint32_t role, const unsigned char *data,
                            uint32_t len) {
  if (!ready(sign, role) || data == nullptr) return CR_BAD_PARAMETER;
  if (EVP_DigestUpdate(sign->ctx, data, len) != 1) {
    print_openssl_error();
    return CR_FAILURE;
  }
  return CR_OK;
}

// Largest signature the key makes.
uint32_t signature_capacity(const cr_sign_t *sign) {
  int n = EVP_PKEY_get_size(sign->pkey);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t crypto_sign_data_final(cr_sign_t *sign, unsigned char *sig, uint32_t *sig_len) {
  if (!ready(sign, kSigner) || sig == nullptr || sig_len == nullptr) return CR_BAD_PARAMETER;
  const uint32_t needed = signature_capacity(sign);
  if (needed == 0) return CR_FAILURE;
  if (*sig_len < needed) {
    *sig_len = needed;
    return CR_BUFFER_TOO_SMALL;
  }
  // The final works on a copy of the context, so more data may follow.
  unsigned int n = 0;
  if (EVP_SignFinal(sign->ctx, sig, &n, sign->pkey) != 1) {
    print_openssl_error();
    return CR_FAILURE;
  }
  // An RSA key operation that once ran out of memory can leave the key's
  // blinding values out of step, and later signatures come out wrong while
  // reporting success (until libcrypto renews the values). A signature is
  // handed out only once it verifies (a public-key check, a few hundredths of
  // the signing's cost); a wrong one is made again with a copy of the key,
  // which starts with values of its own.
  if (sign->asym_type == CR_ASYM_RSA && verify_digest(sign, sig, n) != 1) {
    EVP_PKEY *fresh = EVP_PKEY_dup(sign->pkey);
    const bool made = fresh != nullptr && EVP_SignFinal(sign->ctx, sig, &n, fresh) == 1 &&
                      verify_digest(sign, sig, n) == 1;
    EVP_PKEY_free(fresh);
    if (!made) {
      print_openssl_error();
      ERR_clear_error();
      return CR_FAILURE;
    }
  }
  *sig_len = n;
  return CR_OK;
}

uint32_t crypto_verify_data_final(cr_sign_t *sign, const unsigned char *sig, uint32_t sig_len,
                                  uint32_t *result) {
  if (!ready(sign, kVerifier) || sig == nullptr || result == nullptr) return CR_BAD_PARAMETER;
  *result = 1;
  int r = verify_digest(sign, sig, sig_len);
  if (r < 0) {
    // A check that could not run is no verdict on the signature.
    print_openssl_error();
    ERR_clear_error();
    return CR_FAILURE;
  }
  ERR_clear_error();  // what a mismatch raised
  if (r == 1) *result = 0;
  return CR_OK;
}

uint32_t crypto_sign_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                            unsigned char *sig, uint32_t *sig_len) {
  if (sign == nullptr || sign->ctx == nullptr || sign->pkey == nullptr) return CR_BAD_PARAMETER;
  uint32_t rc = crypto_data_update(sign, kSigner, data, len);
  return rc == CR_OK ? crypto_sign_data_final(sign, sig, sig_len) : rc;
}

uint32_t crypto_verify_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                              const unsigned char *sig, uint32_t sig_len, uint32_t *result) {
  if (sign == nullptr || data == nullptr || sig == nullptr || result == nullptr ||
      sign->ctx == nullptr || sign->pkey == nullptr) {
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = crypto_data_update(sign, kVerifier, data, len);
  return rc == CR_OK ? crypto_verify_data_final(sign, sig, sig_len, result) : rc;
}

// The public answer of an internal step: a buffer that is too small keeps
// its own code, any other failure is an operation failure.
uint32_t public_result(uint32_t rc, const char *format) {
  if (rc == CR_OK) return rc;
  if (rc == CR_BUFFER_TOO_SMALL) {
    log_message(CR_LOG_ERROR, "Signature buffer too small");
    return rc;
  }
  log_message(CR_LOG_ERROR, format, static_cast<int>(rc));
  return CR_OPERATION_FAILED;
}

uint32_t bad_parameter() {
  log_message(CR_LOG_ERROR, "Bad parameter");
  return CR_BAD_PARAMETER;
}

uint32_t lcl_import_pub_key(cr_lib_t *lib, const unsigned char *bytes, uint32_t len,
                            cr_rkey_t **key) {
  cr_item_t *item = nullptr;
  uint32_t rc = cr_ITEM_new(&item);
  if (rc != CR_OK) return rc;
  rc = cr_ITEM_set_data(item, bytes, len);
  if (rc == CR_OK) {
    rc = import_asym_key(lib, item, CR_ASYM_DSA, CR_KEY_PUBLIC, len, CR_KEY_FORMAT_PGP, key);
  }
  if (cr_ITEM_free(item) != CR_OK) log_message(CR_LOG_DEBUG, "Unable to free item.");
  return rc;
}

}  // namespace

uint32_t cr_SIGN_new(cr_lib_t *lib, const cr_rkey_t *key, uint32_t alg, cr_sign_t **sign) {
  if (lib == nullptr || key == nullptr || sign == nullptr) return bad_parameter();
  if (alg != CR_DIGEST_SHA1 && alg != CR_DIGEST_SHA256) {
    log_message(CR_LOG_ERROR, "Invalid algorithm identifier");
    return CR_INVALID_ALGORITHM;
  }
  auto *s = static_cast<cr_sign_t *>(ko::mem_calloc(1, sizeof(cr_sign_t)));
  if (s == nullptr) return CR_NO_MEMORY;
  uint32_t rc;
  if (key->key_type == CR_KEY_PRIVATE) {
    rc = crypto_create_signer(s, key);
  } else if (key->key_type == CR_KEY_PUBLIC) {
    rc = crypto_create_verifier(s, key);
  } else {
    log_message(CR_LOG_ERROR, "Invalid key type");
    free(s);
    return CR_INVALID_ALGORITHM;
  }
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to create sign/verify object");
    free(s);
    return rc;
  }
  *sign = s;
  return CR_OK;
}

uint32_t cr_SIGN_free(cr_sign_t *sign) {
  if (sign == nullptr) return bad_parameter();
  if (sign->role != kSigner && sign->role != kVerifier) return CR_INVALID_ALGORITHM;
  uint32_t rc = delete_context(sign, sign->role);
  free(sign);
  return rc;
}

uint32_t cr_SIGN_sign_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                             unsigned char *sig, uint32_t *sig_len) {
  if (sign == nullptr || data == nullptr || sig == nullptr || sig_len == nullptr) {
    return bad_parameter();
  }
  return public_result(crypto_sign_buffer(sign, data, len, sig, sig_len),
                       "Unable to sign data, %d");
}

uint32_t cr_SIGN_sign_data_update(cr_sign_t *sign, const unsigned char *data, uint32_t len) {
  if (sign == nullptr || data == nullptr || len == 0) return bad_parameter();
  return public_result(crypto_data_update(sign, kSigner, data, len),
                       "Unable to update sign data, %d");
}

uint32_t cr_SIGN_sign_data_final(cr_sign_t *sign, unsigned char *sig, uint32_t *sig_len) {
  if (sign == nullptr || sig == nullptr || sig_len == nullptr || *sig_len == 0) {
    return bad_parameter();
  }
  return public_result(crypto_sign_data_final(sign, sig, sig_len), "Unable to sign the data, %d");
}

uint32_t cr_SIGN_verify_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                               const unsigned char *sig, uint32_t sig_len, uint32_t *result) {
  if (sign == nullptr || data == nullptr || sig == nullptr || result == nullptr) {
    return bad_parameter();
  }
  return public_result(crypto_verify_buffer(sign, data, len, sig, sig_len, result),
                       "Unable to verify data, %d");
}

uint32_t cr_SIGN_verify_data_update(cr_sign_t *sign, const unsigned char *data, uint32_t len) {
  if (sign == nullptr || data == nullptr || len == 0) return bad_parameter();
  return public_result(crypto_data_update(sign, kVerifier, data, len),
                       "Unable to update verify data, %d");
}

uint32_t cr_SIGN_verify_data_final(cr_sign_t *sign, const unsigned char *sig, uint32_t sig_len,
                                   uint32_t *result) {
  if (sign == nullptr || sig == nullptr || result == nullptr || sig_len == 0) {
    return bad_parameter();
  }
  return public_result(crypto_verify_data_final(sign, sig, sig_len, result),
                       "Unable to verify data, %d");
}

uint32_t cr_SIGN_legacy_verify_buffer(cr_lib_t *lib, const unsigned char *key_blob,
                                      uint32_t key_blob_len, const unsigned char *data,
                                      uint32_t data_len, const unsigned char *sig, uint32_t sig_len,
                                      uint32_t *result) {
  if (lib == nullptr || key_blob == nullptr || data == nullptr || sig == nullptr ||
      result == nullptr) {
    return bad_parameter();
  }
  cr_rkey_t *key = nullptr;
  uint32_t rc = lcl_import_pub_key(lib, key_blob, key_blob_len, &key);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Unable to import DSA public key");
    return rc;
  }
  cr_sign_t *sign = nullptr;
  rc = cr_SIGN_new(lib, key, CR_DIGEST_SHA1, &sign);
  if (rc != CR_OK) {
    if (cr_RKEY_free(lib, key) != CR_OK) {
      log_message(CR_LOG_ERROR, "Unable to free verification key handle");
    }
    log_message(CR_LOG_ERROR, "Unable to create verification handle");
    return rc;
  }
  rc = cr_SIGN_verify_buffer(sign, data, data_len, sig, sig_len, result);
  // The sign object borrows the key: it goes first.
  if (cr_SIGN_free(sign) != CR_OK) log_message(CR_LOG_ERROR, "Unable to free verification handle");
  if (cr_RKEY_free(lib, key) != CR_OK) {
    log_message(CR_LOG_ERROR, "Unable to free verification key handle");
  }
  return rc;
}
