/* Ciphers, digests and HMAC.
 *
 * In/out lengths carry the capacity of the caller's buffer in and the number
 * of bytes written out. Nothing is ever written beyond the capacity: a buffer
 * too small for what an operation would produce answers CR_INVALID_ALGORITHM (16)
 * ("Insufficient output buffer size") for ciphers and CR_BUFFER_TOO_SMALL (25) for
 * digests and MACs. Objects are not locked: one thread uses one at a time.
 *
 * Ownership: cr_CIPHER_new, cr_DIGEST_new and cr_HMAC_new hand the caller a
 * new object freed with the matching free; the key bytes of cr_HMAC_new and
 * the run-time key of cr_CIPHER_new are only read during the call. */
#ifndef CR_CIPHER_H
#define CR_CIPHER_H

#include "cr_types.h"

KO_BEGIN_DECLS

/* A cipher for key (symmetric for ids 3-8, RSA for id 9) in direction
 * CR_ENCRYPT or CR_DECRYPT. CBC ids need an IV of at least the block size
 * (16 bytes AES, 8 bytes triple DES); ECB and RSA ignore it. The key must hold
 * at least the algorithm's key length (16, 32 or 24 bytes). The cipher does
 * not keep a reference to key. */
KO_API uint32_t cr_CIPHER_new(cr_lib_t *lib, const cr_rkey_t *key, uint32_t alg,
                              const unsigned char *iv, uint32_t iv_len, uint32_t direction,
                              cr_cipher_t **cipher);
KO_API uint32_t cr_CIPHER_disable_padding_for_symmetric_cipher(cr_cipher_t *cipher);
KO_API uint32_t cr_CIPHER_free(cr_cipher_t *cipher);
/* CR_INFO_BLOCK_SIZE (symmetric only) or CR_INFO_KEY_CLASS. */
KO_API uint32_t cr_CIPHER_get_info(const cr_cipher_t *cipher, uint32_t selector, uint32_t *value);

/* Whole-buffer operations. Symmetric encryption needs the input length
 * rounded up to a whole block, plus one block with padding on; decryption the
 * input length; RSA the modulus size (decryption: at least the plaintext). */
KO_API uint32_t cr_CIPHER_encrypt_buffer(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                         unsigned char *out, uint32_t *out_len);
KO_API uint32_t cr_CIPHER_decrypt_buffer(cr_cipher_t *cipher, const unsigned char *in, uint32_t len,
                                         unsigned char *out, uint32_t *out_len);

/* Multi-part symmetric operations. The output is zeroed over its capacity
 * first. An update that cannot fit its output answers before consuming any
 * input, so the caller may retry with a larger buffer. */
KO_API uint32_t cr_CIPHER_encrypt_data_update(cr_cipher_t *cipher, const unsigned char *in,
                                              uint32_t len, unsigned char *out, uint32_t *out_len);
KO_API uint32_t cr_CIPHER_encrypt_data_final(cr_cipher_t *cipher, unsigned char *out,
                                             uint32_t *out_len);
KO_API uint32_t cr_CIPHER_decrypt_data_update(cr_cipher_t *cipher, const unsigned char *in,
                                              uint32_t len, unsigned char *out, uint32_t *out_len);
KO_API uint32_t cr_CIPHER_decrypt_data_final(cr_cipher_t *cipher, unsigned char *out,
                                             uint32_t *out_len);

/* Digests: a digest object restarts after each final and can be reused. */
KO_API uint32_t cr_DIGEST_new(cr_lib_t *lib, uint32_t digest_id, cr_digest_t **digest);
KO_API uint32_t cr_DIGEST_free(cr_digest_t *digest);
/* CR_INFO_BLOCK_SIZE gives the digest length. */
KO_API uint32_t cr_DIGEST_get_info(const cr_digest_t *digest, uint32_t selector, uint32_t *value);
/* Digest of everything added since the last final, data included. */
KO_API uint32_t cr_DIGEST_buffer(cr_digest_t *digest, const unsigned char *data, uint32_t len,
                                 unsigned char *out, uint32_t *out_len);
KO_API uint32_t cr_DIGEST_data_update(cr_digest_t *digest, const unsigned char *data, uint32_t len);
KO_API uint32_t cr_DIGEST_data_final(cr_digest_t *digest, unsigned char *out, uint32_t *out_len);

/* HMAC: one object yields one MAC (one buffer call, or updates and a final). */
KO_API uint32_t cr_HMAC_new(cr_lib_t *lib, uint32_t hmac_id, const unsigned char *key,
                            uint32_t key_len, cr_hmac_t **hmac);
KO_API uint32_t cr_HMAC_free(cr_hmac_t *hmac);
KO_API uint32_t cr_HMAC_buffer(cr_hmac_t *hmac, const unsigned char *data, uint32_t len,
                               unsigned char *out, uint32_t *out_len);
KO_API uint32_t cr_HMAC_data_update(cr_hmac_t *hmac, const unsigned char *data, uint32_t len);
KO_API uint32_t cr_HMAC_data_final(cr_hmac_t *hmac, unsigned char *out, uint32_t *out_len);

KO_END_DECLS

#endif /* CR_CIPHER_H */
