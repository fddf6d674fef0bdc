/* Signatures with RSA (PKCS#1 v1.5 over SHA-256) and DSA (SHA-1, DER-encoded
 * (r, s) pairs).
 *
 * A sign object made from a private key signs, one made from a public key
 * verifies. The hash always follows the key; the algorithm id must be
 * CR_DIGEST_SHA1 or CR_DIGEST_SHA256. The object borrows the run-time key,
 * which must outlive it. Data accumulates from creation: a final does not
 * restart the message.
 *
 * Signature buffers: *sig_len carries the capacity in and the signature's
 * length out. A capacity below the key's largest signature (the RSA modulus
 * size; the DER pair size for DSA) answers CR_BUFFER_TOO_SMALL (25) with the
 * needed size in *sig_len and writes nothing.
 *
 * Verification results: *result is 0 when the signature matches and 1 when
 * it does not; the status is CR_OK (0) in both cases.
 *
 * Threads: a sign object is not locked; one thread uses it at a time, and
 * its run-time key is not freed while it is in use. */
#ifndef CR_SIGN_H
#define CR_SIGN_H

#include "cr_types.h"

KO_BEGIN_DECLS

typedef struct cr_sign_s cr_sign_t;

KO_API uint32_t cr_SIGN_new(cr_lib_t *lib, const cr_rkey_t *key, uint32_t alg, cr_sign_t **sign);
KO_API uint32_t cr_SIGN_free(cr_sign_t *sign);

KO_API uint32_t cr_SIGN_sign_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                                    unsigned char *sig, uint32_t *sig_len);
KO_API uint32_t cr_SIGN_sign_data_update(cr_sign_t *sign, const unsigned char *data, uint32_t len);
KO_API uint32_t cr_SIGN_sign_data_final(cr_sign_t *sign, unsigned char *sig, uint32_t *sig_len);

KO_API uint32_t cr_SIGN_verify_buffer(cr_sign_t *sign, const unsigned char *data, uint32_t len,
                                      const unsigned char *sig, uint32_t sig_len, uint32_t *result);
KO_API uint32_t cr_SIGN_verify_data_update(cr_sign_t *sign, const unsigned char *data,
                                           uint32_t len);
KO_API uint32_t cr_SIGN_verify_data_final(cr_sign_t *sign, const unsigned char *sig,
                                          uint32_t sig_len, uint32_t *result);

/* Verifies a DSA signature with a public key given as the DSA number blob
 * (CR_KEY_FORMAT_PGP); works in every mode and role. */
KO_API uint32_t cr_SIGN_legacy_verify_buffer(cr_lib_t *lib, const unsigned char *key_blob,
                                             uint32_t key_blob_len, const unsigned char *data,
                                             uint32_t data_len, const unsigned char *sig,
                                             uint32_t sig_len, uint32_t *result);

KO_END_DECLS

#endif /* CR_SIGN_H */
