// Symmetric and RSA cipher objects.
//
// Output capacity: a symmetric context may hold back up to one block between
// updates, so one update can write up to a block more than its input. The
// object tracks how many bytes the context holds and predicts what an update
// or final will write; a call whose output cannot fit is refused before any
// input is consumed. Where the capacity is tight the tail of the input runs
// through a small scratch block, so no OpenSSL call can ever write past the
// caller's capacity even if the prediction were off.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Sizes the scratch blocks below, so a cipher with a larger block must not be added without
// raising it.
constexpr uint32_t kMaxBlock = 16;
// One gibibyte stays far enough below the int limit to leave room for the extra block an update
// may write.
constexpr uint32_t kChunk = 0x40000000u;  // EVP lengths are int

// Decides whether an IV is required. For the other algorithms the caller's IV is ignored and
// OpenSSL gets a null pointer.
bool is_cbc(uint32_t alg) {
  return alg == CR_ALG_AES128_CBC || alg == CR_ALG_AES256_CBC || alg == CR_ALG_3DES_CBC;
}

uint32_t iv_bytes(uint32_t alg) {
  return alg == CR_ALG_3DES_CBC ? 8 : 16;
}

// Bytes an update of len bytes writes, from the bytes the context holds.
uint64_t predicted_update_output(const cr_cipher_t *c, uint32_t len) {
  // With 16-byte blocks, 5 held and 30 new bytes make 35, so 32 are written and 3 stay held.
  // Padded decryption of 32 bytes on an empty context answers 16, because the last block may turn
  // out to be padding.
  uint64_t bs = c->block_size;
  uint64_t total = static_cast<uint64_t>(c->pending) + len;
  uint64_t out = total / bs * bs;
  // Decryption with padding keeps the last whole block for the final step.
  if (c->direction == CR_DECRYPT && c->padding && total % bs == 0 && out > 0) out -= bs;
  return out;
}

// EVP_CipherUpdate over any length; keeps the held-byte count.
bool raw_update(cr_cipher_t *c, const unsigned char *in, uint32_t len, unsigned char *out,
                uint64_t *written) {
  uint64_t total = 0;
  uint32_t pos = 0;
  while (pos < len) {
    // Input and output advance separately, since a chunk can write more or fewer bytes than it
    // reads.
    uint32_t chunk = std::min(len - pos, kChunk);
    int w = 0;
    if (EVP_CipherUpdate(c->ctx, out + total, &w, in + pos, static_cast<int>(chunk)) != 1) {
      c->pending = 0;
      return false;
    }
    total += static_cast<uint64_t>(w);
    pos += chunk;
  }
  // Every input byte is either written or held; the context never holds more
  // than one block.
  uint64_t held = c->pending + static_cast<uint64_t>(len);
  // With 5 bytes held, 30 new and 32 written, 3 remain. Comparing first keeps the unsigned
  // subtraction from wrapping, and the next line caps the count at one block.
  held = held > total ? held - total : 0;
  c->pending = static_cast<uint32_t>(held < c->block_size ? held : c->block_size);
  *written = total;
  return true;
}

// Update into at most cap bytes. CR_BUFFER_TOO_SMALL leaves the state as it
// was; CR_FAILURE is an OpenSSL failure.
uint32_t bounded_update(cr_cipher_t *c, const unsigned char *in, uint32_t len, unsigned char *out,
                        uint64_t cap, uint64_t *written) {
  const uint64_t bs = c->block_size;
  *written = 0;
  if (len == 0) return CR_OK;
  // An update writes at most its input plus the held bytes, which are at most one block, so with
  // this much room OpenSSL can write straight into out.
  if (cap >= static_cast<uint64_t>(len) + bs) {
    return raw_update(c, in, len, out, written) ? CR_OK : CR_FAILURE;
  }
  // The refusal comes before any input reaches the context, so the same part can be passed again
  // with a larger buffer.
  if (predicted_update_output(c, len) > cap) return CR_BUFFER_TOO_SMALL;
  // The context holds at most one block, so a head of cap - bs bytes writes
  // at most cap bytes; the rest goes through scratch two blocks at a time.
  uint32_t head = cap > bs ? static_cast<uint32_t>(std::min<uint64_t>(len, cap - bs)) : 0;
  uint64_t total = 0;
  if (head > 0 && !raw_update(c, in, head, out, &total)) return CR_FAILURE;
  // Two blocks of input plus one held block make three, the most that one round can write.
  unsigned char scratch[3 * kMaxBlock];
  uint32_t rc = CR_OK;
  for (uint32_t pos = head; pos < len && rc == CR_OK;) {
    uint32_t chunk = std::min<uint32_t>(len - pos, static_cast<uint32_t>(2 * bs));
    uint64_t w = 0;
    if (!raw_update(c, in + pos, chunk, scratch, &w)) {
      rc = CR_FAILURE;
    } else if (total + w > cap) {
      rc = CR_BUFFER_TOO_SMALL;
    } else {
      // Reached only when total + w fits in cap, so this copy stays within the caller's buffer.
      memcpy(out + total, scratch, w);
      total += w;
    }
    pos += chunk;
  }
  // scratch has carried message data, so it is wiped before the stack is reused.
  OPENSSL_cleanse(scratch, sizeof scratch);
  *written = total;
  return rc;
}

// Final block into at most cap bytes.
uint32_t bounded_final(cr_cipher_t *c, unsigned char *out, uint64_t cap, uint64_t *written) {
  const uint64_t bs = c->block_size;
  *written = 0;
  // Padded encryption ends with a full block even when nothing is held, so a smaller buffer is
  // refused before the context is finalised.
  if (c->direction == CR_ENCRYPT && c->padding && cap < bs) return CR_BUFFER_TOO_SMALL;
  int w = 0;
  uint32_t rc = CR_OK;
  if (cap >= bs) {
    if (EVP_CipherFinal_ex(c->ctx, out, &w) != 1) rc = CR_FAILURE;
  } else {
    // Padded decryption ends with less than a block, so a small buffer may do: a plaintext of 20
    // bytes leaves 4 for this step. The length is known only afterwards, hence the detour through
    // scratch.
    unsigned char scratch[kMaxBlock];
    if (EVP_CipherFinal_ex(c->ctx, scratch, &w) != 1) {
      rc = CR_FAILURE;
    } else if (static_cast<uint64_t>(w) > cap) {
      rc = CR_BUFFER_TOO_SMALL;
    } else {
      memcpy(out, scratch, static_cast<size_t>(w));
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
  }
  // The final step ends the message, so nothing counts as held any more, whatever its outcome.
  c->pending = 0;
  if (rc == CR_OK) *written = static_cast<uint64_t>(w);
  return rc;
}

// Keeps the new context in a local until everything has succeeded. The failure paths free it and
// leave c without a context. encrypt is OpenSSL's flag: 1 encrypts, 0 decrypts.
uint32_t openssl_create_sym_cipher(cr_cipher_t *c, uint32_t alg, const cr_item_t *key,
                                   const unsigned char *iv, uint32_t iv_len, int encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    log_message(CR_LOG_ERROR, "Failed to create a EVP Cipher context");
    return CR_FAILURE;
  }
  // The ids are tested as a range, so one added between these two is accepted here and must also
  // be known to sym_key_bytes and fetch_cipher.
  if (alg < CR_ALG_AES128_CBC || alg > CR_ALG_3DES_CBC) {
    log_message(CR_LOG_ERROR, "Invalid algorithm id");
    EVP_CIPHER_CTX_free(ctx);
    return CR_INVALID_ALGORITHM;
  }
  // The key and IV are read for the algorithm's own lengths: shorter ones
  // would be over-read.
  if (key->data == nullptr || key->len < sym_key_bytes(alg)) {
    log_message(CR_LOG_ERROR, "Key length does not match algorithm %u", alg);
    EVP_CIPHER_CTX_free(ctx);
    return CR_BAD_PARAMETER;
  }
  // CBC needs at least 16 bytes of IV, or 8 for 3DES. A longer one is accepted and its extra bytes
  // are not read.
  if (is_cbc(alg) && (iv == nullptr || iv_len < iv_bytes(alg))) {
    log_message(CR_LOG_ERROR, "IV length does not match algorithm %u", alg);
    EVP_CIPHER_CTX_free(ctx);
    return CR_BAD_PARAMETER;
  }
  EVP_CIPHER *cipher = fetch_cipher(alg);
  if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key->data,
                                             is_cbc(alg) ? iv : nullptr, encrypt) != 1) {
    log_message(CR_LOG_ERROR, "Failed to initialize a EVP Cipher context for algo %d",
                static_cast<int>(alg));
    print_openssl_error();
    EVP_CIPHER_CTX_free(ctx);
    return CR_FAILURE;
  }
  c->ctx = ctx;
  return CR_OK;
}

uint32_t crypto_create_sym_cipher(uint32_t alg, const cr_rkey_t *key, const unsigned char *iv,
                                  uint32_t iv_len, cr_cipher_t *c, uint32_t direction) {
  if (key == nullptr || key->sym_key == nullptr || key->key_class != CR_KEY_SYMMETRIC ||
      c == nullptr) {
    return CR_BAD_PARAMETER;
  }
  uint32_t rc =
      openssl_create_sym_cipher(c, alg, key->sym_key, iv, iv_len, direction == CR_ENCRYPT ? 1 : 0);
  if (rc != CR_OK) return rc;
  // The fields are filled only once the context exists, so after a failure key_class keeps the 0
  // it got when cr_CIPHER_new allocated the object.
  c->key_class = CR_KEY_SYMMETRIC;
  c->block_size = static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(c->ctx));
  c->alg_id = alg;
  c->direction = direction;
  // Mirrors OpenSSL's default of padding switched on. predicted_update_output and bounded_final
  // rely on this flag agreeing with the context.
  c->padding = true;
  c->pending = 0;
  return CR_OK;
}

// Prepares RSA with PKCS#1 v1.5 padding, for the public-key operation when encrypting and the
// private-key one when decrypting. Other key types and algorithm ids are refused before a context
// is made.
uint32_t crypto_create_asym_cipher(uint32_t alg, const cr_rkey_t *key, cr_cipher_t *c,
                                   uint32_t direction) {
  if (key == nullptr || key->pkey == nullptr || c == nullptr) return CR_BAD_PARAMETER;
  if (key->key_class != CR_KEY_ASYMMETRIC || key->asym_type != CR_ASYM_RSA) {
    log_message(CR_LOG_ERROR, direction == CR_ENCRYPT ? "Key is not a asym RSA Public key"
                                                      : "Key is not a asym RSA Private key");
    return CR_INVALID_ALGORITHM;
  }
  if (alg != CR_ALG_RSA_PKCS1) {
    log_message(CR_LOG_ERROR, "Only ASYM RSA PKCS1 cipher is supported");
    return CR_INVALID_ALGORITHM;
  }
  // The context keeps its own reference to the key, so the cipher does not
  // depend on the run-time key's lifetime.
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
  int ok = pctx != nullptr && (direction == CR_ENCRYPT ? EVP_PKEY_encrypt_init(pctx)
                                                       : EVP_PKEY_decrypt_init(pctx)) == 1;
  // The padding can be set only after the operation has been initialised, so this order must stay.
  ok = ok && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  if (!ok) {
    print_openssl_error();
    EVP_PKEY_CTX_free(pctx);
    return CR_FAILURE;
  }
  c->pkey_ctx = pctx;
  c->key_class = CR_KEY_ASYMMETRIC;
  c->block_size = 0;
  c->alg_id = CR_ALG_RSA_PKCS1;
  c->direction = direction;
  return CR_OK;
}

// Runs one whole RSA operation. out_len brings the capacity in and takes the result's length out,
// and changes on success only. The guarded call is there for the vector, whose allocation may
// throw.
uint32_t rsa_buffer(cr_cipher_t *c, const unsigned char *in, uint32_t len, unsigned char *out,
                    uint32_t *out_len) {
  return guarded([&]() -> uint32_t {
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(c->pkey_ctx);
    int size = pkey != nullptr ? EVP_PKEY_get_size(pkey) : 0;
    if (size <= 0) return CR_FAILURE;
    size_t cap = *out_len;
    if (c->direction == CR_ENCRYPT) {
      // RSA ciphertext is as long as the modulus, 256 bytes for a 2048-bit key, so room for 255 is
      // refused however short the input is.
      if (cap < static_cast<size_t>(size)) return CR_BUFFER_TOO_SMALL;
      if (EVP_PKEY_encrypt(c->pkey_ctx, out, &cap, in, len) != 1) {
        print_openssl_error();
        return CR_FAILURE;
      }
      *out_len = static_cast<uint32_t>(cap);
      return CR_OK;
    }
    if (cap >= static_cast<size_t>(size)) {
      if (EVP_PKEY_decrypt(c->pkey_ctx, out, &cap, in, len) != 1) {
        print_openssl_error();
        return CR_FAILURE;
      }
      *out_len = static_cast<uint32_t>(cap);
      return CR_OK;
    }
    // A buffer below the modulus size may still hold the plaintext.
    std::vector<unsigned char> plain(static_cast<size_t>(size));
    // n goes in as the capacity and comes back as the plaintext's length. With a 2048-bit key, a
    // 32-byte secret is decrypted into 256 bytes here and then fits a caller's buffer of 64.
    size_t n = plain.size();
    uint32_t rc = CR_OK;
    if (EVP_PKEY_decrypt(c->pkey_ctx, plain.data(), &n, in, len) != 1) {
      print_openssl_error();
      rc = CR_FAILURE;
    } else if (n > cap) {
      rc = CR_BUFFER_TOO_SMALL;
    } else {
      memcpy(out, plain.data(), n);
      *out_len = static_cast<uint32_t>(n);
    }
    // The vector releases its memory without clearing it, so the plaintext is wiped first, after a
    // failure too.
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
  });
}

// Whole-buffer operation in the cipher's direction.
uint32_t crypto_buffer(cr_cipher_t *c, uint32_t direction, const unsigned char *in, uint32_t len,
                       unsigned char *out, uint32_t *out_len) {
  if (c == nullptr || in == nullptr || out == nullptr || out_len == nullptr) {
    return CR_BAD_PARAMETER;
  }
  // A cipher works only in the direction it was created for, because its context was initialised
  // for that one.
  if (c->direction != direction) return CR_INVALID_ALGORITHM;
  if (c->key_class == CR_KEY_ASYMMETRIC) {
    if (c->pkey_ctx == nullptr) return CR_BAD_PARAMETER;
    return rsa_buffer(c, in, len, out, out_len);
  }
  if (c->ctx == nullptr) return CR_BAD_PARAMETER;
  const uint64_t cap = *out_len;
  if (direction == CR_ENCRYPT) {
    // Refuse before consuming anything when the whole result cannot fit.
    uint64_t need = predicted_update_output(c, len) + (c->padding ? c->block_size : 0);
    // Encrypting 20 bytes with 16-byte blocks takes 16 from the update and 16 from the final step,
    // 32 in all. An input of 32 bytes takes 48, since padding then adds a whole block.
    if (need > cap) return CR_BUFFER_TOO_SMALL;
  }
  uint64_t first = 0;
  // Decryption has no check up front, as its length shows only once the padding is gone. With 32
  // bytes of ciphertext and room for 20, the update writes 16 and the final step succeeds if at
  // most 4 more come out.
  uint32_t rc = bounded_update(c, in, len, out, cap, &first);
  if (rc != CR_OK) return rc;
  uint64_t second = 0;
  rc = bounded_final(c, out + first, cap - first, &second);
  if (rc != CR_OK) return rc;
  *out_len = static_cast<uint32_t>(first + second);
  return CR_OK;
}

// Feeds one part of a message. Lack of room is passed on unlogged, for public_code to report,
// while an OpenSSL failure is logged here. out_len changes on success only.
uint32_t crypto_data_update(cr_cipher_t *c, uint32_t direction, const unsigned char *in,
                            uint32_t len, unsigned char *out, uint32_t *out_len) {
  if (c == nullptr || in == nullptr || out == nullptr || out_len == nullptr) {
    return CR_BAD_PARAMETER;
  }
  if (c->key_class == CR_KEY_ASYMMETRIC) {
    log_message(CR_LOG_ERROR, "Update not supported for the asymmetric cipher");
    return direction == CR_ENCRYPT ? CR_NOT_INITIALIZED : CR_FAILURE;
  }
  if (c->direction != direction || c->ctx == nullptr) return CR_INVALID_ALGORITHM;
  uint64_t written = 0;
  uint32_t rc = bounded_update(c, in, len, out, *out_len, &written);
  if (rc == CR_FAILURE) {
    log_message(CR_LOG_ERROR, direction == CR_ENCRYPT ? "Failed in encryption update"
                                                      : "Failed in decryption update");
    print_openssl_error();
  }
  if (rc == CR_OK) *out_len = static_cast<uint32_t>(written);
  return rc;
}

// Ends a multi-part message. Its answers follow crypto_data_update: room problems are passed on,
// OpenSSL failures logged, and out_len is set on success only.
uint32_t crypto_data_final(cr_cipher_t *c, uint32_t direction, unsigned char *out,
                           uint32_t *out_len) {
  if (c == nullptr || out == nullptr || out_len == nullptr) return CR_BAD_PARAMETER;
  if (c->key_class == CR_KEY_ASYMMETRIC) {
    log_message(CR_LOG_ERROR, "Final not supported for the asymmetric cipher");
    return direction == CR_ENCRYPT ? CR_NOT_INITIALIZED : CR_FAILURE;
  }
  if (c->direction != direction || c->ctx == nullptr) return CR_INVALID_ALGORITHM;
  uint64_t written = 0;
  uint32_t rc = bounded_final(c, out, *out_len, &written);
  if (rc == CR_FAILURE) {
    log_message(CR_LOG_ERROR, direction == CR_ENCRYPT ? "Failed in encryption final"
                                                      : "Failed in decryption final");
    print_openssl_error();
  }
  if (rc == CR_OK) *out_len = static_cast<uint32_t>(written);
  return rc;
}

// A capacity refusal from the internal layer is reported the way the
// multi-part update reports a small buffer.
uint32_t public_code(uint32_t rc) {
  // Callers therefore see the same code for a buffer that is too small as for an unsupported
  // algorithm; the log line tells them apart.
  if (rc == CR_BUFFER_TOO_SMALL) {
    log_message(CR_LOG_ERROR, "Insufficient output buffer size");
    return CR_INVALID_ALGORITHM;
  }
  return rc;
}

bool bad_io_args(const cr_cipher_t *c, const unsigned char *in, uint32_t len,
                 const unsigned char *out, const uint32_t *out_len) {
  // out_len is tested for null before it is read, so the order matters. Zero input and zero room
  // count as bad too, which means an empty message cannot be passed in.
  return c == nullptr || in == nullptr || out == nullptr || len == 0 || out_len == nullptr ||
         *out_len == 0;
}

// Checks shared by the multi-part calls; zeroes the output over its capacity.
uint32_t multi_part_prologue(bool bad_args, const cr_cipher_t *c, unsigned char *out,
                             const uint32_t *out_len) {
  // This test has to come first: when bad_args is set, the pointers used below may be null.
  if (bad_args) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  if (c->key_class != CR_KEY_SYMMETRIC) {
    log_message(CR_LOG_ERROR, "Invalid operation");
    return CR_NOT_INITIALIZED;
  }
  // The whole capacity is cleared before the input is read, so in must not overlap out. A call
  // refused later, for lack of room for instance, also returns with its output zeroed.
  memset(out, 0, *out_len);
  return CR_OK;
}

// Maps an internal multi-part failure to the public answer.
uint32_t multi_part_result(uint32_t rc, const char *failure_format) {
  // Codes other than these two are folded into one: a wrong direction is CR_INVALID_ALGORITHM
  // inside but reaches the caller as CR_OPERATION_FAILED.
  if (rc == CR_OK || rc == CR_BUFFER_TOO_SMALL) return public_code(rc);
  log_message(CR_LOG_ERROR, failure_format, static_cast<int>(rc));
  return CR_OPERATION_FAILED;
}

uint32_t public_update(cr_cipher_t *c, uint32_t direction, const unsigned char *in, uint32_t len,
                       unsigned char *out, uint32_t *out_len) {
  uint32_t rc = multi_part_prologue(bad_io_args(c, in, len, out, out_len), c, out, out_len);
  if (rc != CR_OK) return rc;
  // Encryption asks for the input rounded up to whole blocks, so 20 bytes need 32. The exact check
  // follows in bounded_update: decrypting 1 byte while 16 are held passes here with room for 1 but
  // is refused there, because 16 bytes would come out.
  uint64_t required = len;
  if (direction == CR_ENCRYPT && c->block_size != 0 && len % c->block_size != 0) {
    required = static_cast<uint64_t>(len) + (c->block_size - len % c->block_size);
  }
  if (*out_len < required) {
    log_message(CR_LOG_ERROR, "Insufficient output buffer size");
    return CR_INVALID_ALGORITHM;
  }
  return multi_part_result(
      crypto_data_update(c, direction, in, len, out, out_len),
      direction == CR_ENCRYPT ? "Encrypt update failure, %d" : "Decrypt update failure, %d");
}

uint32_t public_final(cr_cipher_t *c, uint32_t direction, unsigned char *out, uint32_t *out_len) {
  // Room for at least one byte is demanded even when the final step writes nothing, as after
  // unpadded encryption.
  bool bad = c == nullptr || out == nullptr || out_len == nullptr || *out_len == 0;
  uint32_t rc = multi_part_prologue(bad, c, out, out_len);
  if (rc != CR_OK) return rc;
  return multi_part_result(
      crypto_data_final(c, direction, out, out_len),
      direction == CR_ENCRYPT ? "Encrypt final failure, %d" : "Decrypt final failure, %d");
}

uint32_t public_buffer(cr_cipher_t *c, uint32_t direction, const unsigned char *in, uint32_t len,
                       unsigned char *out, uint32_t *out_len) {
  // Serves symmetric and RSA ciphers alike, so it does without multi_part_prologue and leaves out
  // unzeroed.
  if (bad_io_args(c, in, len, out, out_len)) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  return public_code(crypto_buffer(c, direction, in, len, out, out_len));
}

}  // namespace

uint32_t crypto_disable_padding_for_symmetric_cipher(cr_cipher_t *c) {
  if (c == nullptr) return CR_BAD_PARAMETER;
  if (c->key_class == CR_KEY_ASYMMETRIC) return CR_INVALID_ALGORITHM;
  if (c->ctx == nullptr) return CR_BAD_PARAMETER;
  // The context and the flag must change together, or the predicted sizes no longer match what
  // OpenSSL writes. With padding off the message has to be whole blocks: 20 bytes leave 4 held and
  // the final step fails.
  EVP_CIPHER_CTX_set_padding(c->ctx, 0);
  c->padding = false;
  return CR_OK;
}

uint32_t cr_CIPHER_new(cr_lib_t *lib, const cr_rkey_t *key, uint32_t alg, const unsigned char *iv,
                       uint32_t iv_len, uint32_t direction, cr_cipher_t **cipher) {
  if (lib == nullptr || key == nullptr || cipher == nullptr ||
      (direction != CR_ENCRYPT && direction != CR_DECRYPT)) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  // Zeroed memory gives key_class 0, which marks an object that is not set up until one of the
  // create functions succeeds.
  auto *c = static_cast<cr_cipher_t *>(ko::mem_calloc(1, sizeof(cr_cipher_t)));
  if (c == nullptr) return CR_NO_MEMORY;
  uint32_t rc;
  if (key->key_class == CR_KEY_SYMMETRIC) {
    rc = crypto_create_sym_cipher(alg, key, iv, iv_len, c, direction);
  } else if (key->key_class == CR_KEY_ASYMMETRIC) {
    rc = crypto_create_asym_cipher(alg, key, c, direction);
  } else {
    rc = CR_INVALID_ALGORITHM;
  }
  if (rc != CR_OK) {
    // The create functions attach no context when they fail, so the bare object is all there is to
    // free. The caller's pointer is left unwritten.
    free(c);
    return rc;
  }
  *cipher = c;
  return CR_OK;
}

uint32_t cr_CIPHER_disable_padding_for_symmetric_cipher(cr_cipher_t *cipher) {
  if (cipher == nullptr || cipher->key_class == 0) return CR_BAD_PARAMETER;
  return crypto_disable_padding_for_symmetric_cipher(cipher);
}

uint32_t cr_CIPHER_free(cr_cipher_t *cipher) {
  if (cipher == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  // key_class tells which kind of context the object owns.
  if (cipher->key_class == CR_KEY_SYMMETRIC) {
    EVP_CIPHER_CTX_free(cipher->ctx);
  } else if (cipher->key_class == CR_KEY_ASYMMETRIC) {
    EVP_PKEY_CTX_free(cipher->pkey_ctx);
  } else {
    return CR_INVALID_ALGORITHM;
  }
  free(cipher);
  return CR_OK;
}

uint32_t cr_CIPHER_get_info(const cr_cipher_t *cipher, uint32_t selector, uint32_t *value) {
  if (cipher == nullptr || value == nullptr) return CR_BAD_PARAMETER;
  if (selector == CR_INFO_BLOCK_SIZE) {
    // RSA ciphers are created with block_size 0, so the query is refused instead of answered with
    // it.
    if (cipher->key_class == CR_KEY_ASYMMETRIC) return CR_OPERATION_FAILED;
    *value = cipher->block_size;
    return CR_OK;
  }
  if (selector == CR_INFO_KEY_CLASS) {
    *value = cipher->key_class;
    return CR_OK;
  }
  return CR_BAD_PARAMETER;
}

// out_len goes in as the capacity and comes back as the length written; after a failure it still
// holds the capacity.
uint32_t cr_CIPHER_encrypt_buffer(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len) {
  return public_buffer(cipher, CR_ENCRYPT, in, len, out, out_len);
}

// For symmetric ciphers and RSA alike, out may be smaller than the ciphertext as long as the
// plaintext fits.
uint32_t cr_CIPHER_decrypt_buffer(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len) {
  return public_buffer(cipher, CR_DECRYPT, in, len, out, out_len);
}

// Call once for each part, then cr_CIPHER_encrypt_data_final. With 16-byte blocks, two parts of 10
// bytes write 0 and 16, and the final step 16 more. A successful call overwrites out_len, so the
// capacity must be set again before the next; a leftover 0 is refused.
uint32_t cr_CIPHER_encrypt_data_update(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                       unsigned char *out, uint32_t *out_len) {
  return public_update(cipher, CR_ENCRYPT, in, len, out, out_len);
}

// With padding on, the last whole block is held back, so 32 bytes passed to a new AES CBC cipher
// give 16 here and the rest comes from the final call.
uint32_t cr_CIPHER_decrypt_data_update(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                       unsigned char *out, uint32_t *out_len) {
  return public_update(cipher, CR_DECRYPT, in, len, out, out_len);
}

uint32_t cr_CIPHER_encrypt_data_final(cr_cipher_t *cipher, unsigned char *out, uint32_t *out_len) {
  return public_final(cipher, CR_ENCRYPT, out, out_len);
}

// Bad padding makes the final step fail, which the caller sees as CR_OPERATION_FAILED. Plaintext
// from earlier updates has already been handed out by then.
uint32_t cr_CIPHER_decrypt_data_final(cr_cipher_t *cipher, unsigned char *out, uint32_t *out_len) {
  return public_final(cipher, CR_DECRYPT, out, out_len);
}
