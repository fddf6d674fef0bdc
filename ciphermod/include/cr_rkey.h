/* Run-time keys and random numbers.
 *
 * Asymmetric keys may be made or imported only as the library's mode and role
 * allow: outside CR_MODE_DEFAULT only in the officer role and only with 2048
 * bits; in CR_MODE_DEFAULT RSA keys of 1024 or 2048 bits and DSA keys of 1024
 * bits. A key's recorded length is the size of the key itself. The caller owns
 * every key handed out and frees it with cr_RKEY_free.
 *
 * Threads: a key is not locked; one thread uses it at a time, and it may be
 * read by several objects (ciphers, signers) that do not outlive it. The
 * random-number functions rely on OpenSSL's own guarded pool. */
#ifndef CR_RKEY_H
#define CR_RKEY_H

#include "cr_types.h"

KO_BEGIN_DECLS

/* Symmetric key from raw bytes for one of the cipher ids 3-8. */
KO_API uint32_t cr_RKEY_sym_import(cr_lib_t *lib, const cr_item_t *item, uint32_t alg,
                                   cr_rkey_t **rkey);
/* RSA or DSA key from its DER (CR_KEY_FORMAT_DER) or, for DSA, from the PGP
 * number blob (CR_KEY_FORMAT_PGP). */
KO_API uint32_t cr_RKEY_asym_import(cr_lib_t *lib, const cr_item_t *item, uint32_t asym_type,
                                    uint32_t key_type, uint32_t bits, uint32_t format,
                                    cr_rkey_t **rkey);
/* New key pair: public half through pub, private half through priv. */
KO_API uint32_t cr_RKEY_asym_new(cr_lib_t *lib, uint32_t asym_type, uint32_t bits, uint32_t format,
                                 cr_rkey_t **pub, cr_rkey_t **priv);
/* AES key (128 or 256 bits) derived with PBKDF2 (CR_PBKDF2_SHA1/SHA256). */
KO_API uint32_t cr_RKEY_derive_key(cr_lib_t *lib, uint32_t derivation_id, const cr_item_t *password,
                                   const cr_item_t *salt, uint32_t iterations, uint32_t bits,
                                   cr_rkey_t **rkey);
/* CR_RKEY_INFO_VALUE fills the cr_item_t that out points to; the other
 * selectors write a uint32_t to out. */
KO_API uint32_t cr_RKEY_get_info(cr_lib_t *lib, const cr_rkey_t *rkey, uint32_t selector,
                                 void *out);
KO_API uint32_t cr_RKEY_free(cr_lib_t *lib, cr_rkey_t *rkey);

/* Mixes bytes into the random pool (no entropy is credited). */
KO_API uint32_t cr_PRNG_seed(cr_lib_t *lib, const unsigned char *bytes, uint32_t len);
KO_API uint32_t cr_PRNG_gen_random_number(cr_lib_t *lib, unsigned char *buf, uint32_t len);

KO_END_DECLS

#endif /* CR_RKEY_H */
