// Digest and HMAC objects.
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Computes SHA1, SHA256 and SHA512 digests, and HMACs over SHA1 or SHA256, with OpenSSL contexts
// held in heap objects. An object is created, fed by updates, finalized and then freed; the buffer
// calls do one update and the final together. The cr_DIGEST calls check arguments and log, while
// the crypto_ functions under them drive the context. The HMAC calls share two small helpers
// instead. Output lengths work both ways: the caller passes the capacity in and gets the number of
// bytes written back.
const char *digest_name(uint32_t id, uint32_t *length) {
  switch (id) {
    case CR_DIGEST_SHA1:
      *length = 20;
      return "SHA1";
    case CR_DIGEST_SHA256:
      *length = 32;
      return "SHA256";
    case CR_DIGEST_SHA512:
      *length = 64;
      return "SHA512";
    default:
      return nullptr;
  }
}

// Takes the oldest entry off OpenSSL's error queue, so a second call reports the next one. An
// empty queue leaves func null, and the empty string keeps the result valid for a %s in the log
// calls.
const char *next_error_function() {
  const char *func = nullptr;
  ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  return func != nullptr ? func : "";
}

// Argument and capacity checks of the calls that write a digest or MAC.
uint32_t check_output(bool args_ok, const uint32_t *out_len, uint32_t needed,
                      const char *small_text) {
  // This test must come first, because out_len is dereferenced right after it. Callers compute
  // needed before the call, which is why they pass 0 for a null object.
  if (!args_ok) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  // A larger buffer is fine, a smaller one is not: for SHA256 needed is 32, so a capacity of 32
  // passes and 31 is refused.
  if (*out_len < needed) {
    log_message(CR_LOG_ERROR, "%s", small_text);
    return CR_BUFFER_TOO_SMALL;
  }
  return CR_OK;
}

}  // namespace

// Fills the caller's struct only after the context is initialized, so a failure leaves it
// unchanged. The old ctx is overwritten without being freed, so the object must not hold a live
// context.
uint32_t crypto_create_digest_object(cr_digest_t *digest, uint32_t id) {
  if (digest == nullptr) return CR_BAD_PARAMETER;
  uint32_t length = 0;
  const char *name = digest_name(id, &length);
  if (name == nullptr) return CR_INVALID_ALGORITHM;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return CR_FAILURE;
  EVP_MD *md = fetch_digest(name);
  if (md == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    print_openssl_error();
    EVP_MD_CTX_free(ctx);
    return CR_FAILURE;
  }
  digest->ctx = ctx;
  digest->length = length;
  digest->id = id;
  return CR_OK;
}

// Releases the context but not the struct. Clearing ctx makes a second delete, or a later update
// or final, answer CR_BAD_PARAMETER instead of touching freed memory.
uint32_t crypto_delete_digest_object(cr_digest_t *digest) {
  if (digest == nullptr || digest->ctx == nullptr) return CR_BAD_PARAMETER;
  EVP_MD_CTX_free(digest->ctx);
  digest->ctx = nullptr;
  return CR_OK;
}

uint32_t crypto_update_digest(cr_digest_t *digest, const unsigned char *data, uint32_t len) {
  if (digest == nullptr || digest->ctx == nullptr || data == nullptr) return CR_BAD_PARAMETER;
  if (EVP_DigestUpdate(digest->ctx, data, len) != 1) {
    print_openssl_error();
    return CR_FAILURE;
  }
  return CR_OK;
}

uint32_t crypto_final_digest(cr_digest_t *digest, unsigned char *out, uint32_t *out_len) {
  if (digest == nullptr || digest->ctx == nullptr || out == nullptr || out_len == nullptr) {
    return CR_BAD_PARAMETER;
  }
  // EVP_DigestFinal_ex is given no capacity and writes the whole digest, so the size has to be
  // checked here. Refusing before finalizing also keeps the data hashed so far, and the caller can
  // retry with a larger buffer.
  if (*out_len < digest->length) return CR_BUFFER_TOO_SMALL;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(digest->ctx, out, &n) != 1) {
    print_openssl_error();
    return CR_FAILURE;
  }
  *out_len = n;
  // Restart with the same digest so the object can compute the next one.
  if (EVP_DigestInit_ex(digest->ctx, nullptr, nullptr) != 1) {
    print_openssl_error();
    return CR_FAILURE;
  }
  return CR_OK;
}

// The result also covers data fed by earlier updates since the last final, because nothing resets
// the context first.
uint32_t crypto_calculate_digest(cr_digest_t *digest, const unsigned char *data, uint32_t len,
                                 unsigned char *out, uint32_t *out_len) {
  if (digest == nullptr || data == nullptr || out == nullptr || out_len == nullptr) {
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = crypto_update_digest(digest, data, len);
  return rc != CR_OK ? rc : crypto_final_digest(digest, out, out_len);
}

uint32_t cr_DIGEST_new(cr_lib_t *lib, uint32_t digest_id, cr_digest_t **digest) {
  if (lib == nullptr || digest == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  auto *d = static_cast<cr_digest_t *>(ko::mem_calloc(1, sizeof(cr_digest_t)));
  if (d == nullptr) return CR_NO_MEMORY;
  uint32_t rc = crypto_create_digest_object(d, digest_id);
  if (rc != CR_OK) {
    // Only the struct is left to free: crypto_create_digest_object has already released its
    // context on failure.
    free(d);
    return rc;
  }
  *digest = d;
  return CR_OK;
}

uint32_t cr_DIGEST_free(cr_digest_t *digest) {
  if (digest == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  // The result is ignored on purpose of order: an object without a context is refused there, yet
  // its struct must still be freed.
  crypto_delete_digest_object(digest);
  free(digest);
  return CR_OK;
}

uint32_t cr_DIGEST_get_info(const cr_digest_t *digest, uint32_t selector, uint32_t *value) {
  if (digest == nullptr || value == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  if (selector != CR_INFO_BLOCK_SIZE) return CR_INVALID_ALGORITHM;
  *value = digest->length;
  return CR_OK;
}

uint32_t cr_DIGEST_buffer(cr_digest_t *digest, const unsigned char *data, uint32_t len,
                          unsigned char *out, uint32_t *out_len) {
  // Capacity is checked before any data is hashed. If only the final step refused a short buffer,
  // the data would already be in the context and a retry would count it twice.
  uint32_t rc = check_output(
      digest != nullptr && data != nullptr && out != nullptr && out_len != nullptr, out_len,
      digest != nullptr ? digest->length : 0, "Insufficient hash buffer size");
  if (rc != CR_OK) return rc;
  rc = crypto_calculate_digest(digest, data, len, out, out_len);
  // The inner code goes to the log only; the caller sees CR_OPERATION_FAILED, even when the cause
  // was an object without a context.
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Unable to calculate digest, %d", static_cast<int>(rc));
    return CR_OPERATION_FAILED;
  }
  return CR_OK;
}

uint32_t cr_DIGEST_data_update(cr_digest_t *digest, const unsigned char *data, uint32_t len) {
  if (digest == nullptr || data == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = crypto_update_digest(digest, data, len);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Digest update operation failed, %d", static_cast<int>(rc));
    return CR_OPERATION_FAILED;
  }
  return CR_OK;
}

uint32_t cr_DIGEST_data_final(cr_digest_t *digest, unsigned char *out, uint32_t *out_len) {
  uint32_t rc =
      check_output(digest != nullptr && out != nullptr && out_len != nullptr, out_len,
                   digest != nullptr ? digest->length : 0, "Insufficient hash buffer size");
  if (rc != CR_OK) return rc;
  rc = crypto_final_digest(digest, out, out_len);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Unable to calculate digest, %d", static_cast<int>(rc));
    return CR_OPERATION_FAILED;
  }
  return CR_OK;
}

// ---------------------------------------------------------------- HMAC

uint32_t get_hmac_digest(uint32_t id, const char **name) {
  if (name == nullptr) return CR_BAD_PARAMETER;
  // SHA1 and SHA256 are the only choices here. Any other id leaves *name untouched.
  if (id == CR_HMAC_SHA1) {
    *name = "SHA1";
  } else if (id == CR_HMAC_SHA256) {
    *name = "SHA256";
  } else {
    log_message(CR_LOG_ERROR, "Invalid algorithm identifier");
    return CR_INVALID_ALGORITHM;
  }
  return CR_OK;
}

uint32_t cr_HMAC_new(cr_lib_t *lib, uint32_t hmac_id, const unsigned char *key, uint32_t key_len,
                     cr_hmac_t **hmac) {
  const char *md = nullptr;
  // The null checks run before the lookup. An unknown hmac_id is logged by get_hmac_digest, then
  // logged again here and answered with CR_BAD_PARAMETER.
  if (lib == nullptr || key == nullptr || hmac == nullptr ||
      get_hmac_digest(hmac_id, &md) != CR_OK) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  auto *h = static_cast<cr_hmac_t *>(ko::mem_calloc(1, sizeof(cr_hmac_t)));
  if (h == nullptr) return CR_NO_MEMORY;
  EVP_MAC *mac = fetch_hmac();
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // A failed fetch and a failed context creation both end here, with the same CR_NO_MEMORY answer.
  if (ctx == nullptr) {
    free(h);
    return CR_NO_MEMORY;
  }
  // The length 0 tells OpenSSL to measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md), 0),
      OSSL_PARAM_construct_end()};
  // A zero-length key is a valid HMAC key.
  static const unsigned char kEmpty[1] = {0};
  if (EVP_MAC_init(ctx, key_len > 0 ? key : kEmpty, key_len, params) != 1) {
    log_message(CR_LOG_ERROR, "failed to intialize hmac, %s", next_error_function());
    EVP_MAC_CTX_free(ctx);
    free(h);
    return CR_FAILURE;
  }
  h->ctx = ctx;
  // The two-way choice relies on get_hmac_digest having refused other ids; a new HMAC digest needs
  // its size added here too.
  h->mac_length = hmac_id == CR_HMAC_SHA1 ? 20 : 32;  // the digest's size
  *hmac = h;
  return CR_OK;
}

uint32_t cr_HMAC_free(cr_hmac_t *hmac) {
  if (hmac == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  EVP_MAC_CTX_free(hmac->ctx);
  free(hmac);
  return CR_OK;
}

namespace {

uint32_t hmac_update(cr_hmac_t *hmac, const unsigned char *data, uint32_t len) {
  if (EVP_MAC_update(hmac->ctx, data, len) != 1) {
    log_message(CR_LOG_ERROR, "failed to update hmac, %s", next_error_function());
    return CR_FAILURE;
  }
  return CR_OK;
}

// The caller must have checked the pointers. Finishes the MAC without starting another, whereas
// crypto_final_digest restarts its context.
uint32_t hmac_final(cr_hmac_t *hmac, unsigned char *out, uint32_t *out_len) {
  size_t n = 0;
  if (EVP_MAC_final(hmac->ctx, out, &n, *out_len) != 1) {
    log_message(CR_LOG_ERROR, "failed to finalize hmac, %s", next_error_function());
    return CR_FAILURE;
  }
  *out_len = static_cast<uint32_t>(n);
  return CR_OK;
}

}  // namespace

uint32_t cr_HMAC_data_update(cr_hmac_t *hmac, const unsigned char *data, uint32_t len) {
  if (hmac == nullptr || data == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  return hmac_update(hmac, data, len);
}

uint32_t cr_HMAC_data_final(cr_hmac_t *hmac, unsigned char *out, uint32_t *out_len) {
  uint32_t rc =
      check_output(hmac != nullptr && out != nullptr && out_len != nullptr, out_len,
                   hmac != nullptr ? hmac->mac_length : 0, "Insufficient mac buffer size");
  return rc != CR_OK ? rc : hmac_final(hmac, out, out_len);
}

uint32_t cr_HMAC_buffer(cr_hmac_t *hmac, const unsigned char *data, uint32_t len,
                        unsigned char *out, uint32_t *out_len) {
  // As in cr_DIGEST_buffer, a short buffer is refused before the data enters the context.
  uint32_t rc =
      check_output(hmac != nullptr && data != nullptr && out != nullptr && out_len != nullptr,
                   out_len, hmac != nullptr ? hmac->mac_length : 0, "Insufficient mac buffer size");
  if (rc != CR_OK) return rc;
  rc = hmac_update(hmac, data, len);
  return rc != CR_OK ? rc : hmac_final(hmac, out, out_len);
}
