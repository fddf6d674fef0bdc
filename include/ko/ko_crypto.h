/* The agent's crypto library: set-up and tear-down of a crypto object over
 * the cryptographic boundary (ciphermod), SHA-256 digests, hexadecimal
 * decoding, verification of signature files with the manifest they carry
 * and the signer's names, the agent key hash and the decryption of stored
 * secrets.
 *
 * Contract the callers rely on:
 * - Every function answers 0 on success, 1 for a null or invalid argument,
 *   4 when memory runs out; any other value is a failure of the operation
 *   (11 when the boundary refuses it).
 * - A context collects the settings (modes, role, store folders); a crypto
 *   object is made with ko_crypto_create, becomes usable with
 *   ko_crypto_initialize (context, object) and is torn down with
 *   ko_crypto_deinitialize then ko_crypto_release. The context may be
 *   released right after initialize. Folders that are empty or missing are
 *   left unset; the operations that need them then fail.
 * - The boundary keeps one library context per process: the first crypto
 *   object initialised in a process fixes its store folders, later ones
 *   share it.
 * - Objects are not locked: one thread uses one object at a time.
 * - The agent key is the RSA private key kept in the keystore under
 *   KO_CRYPTO_AGENT_KEY_ID; the keystore's passphrase and salt are the
 *   deployment's (cr_LIB_set_keystore_secrets) and must be set before it is
 *   read. Its hash is the SHA-256 of the key's DER form as 64 lower-case hex
 *   characters.
 * - Stored secrets are Base64 text of the secret encrypted with the agent's
 *   public key (RSA, PKCS#1 v1.5 padding). */
#ifndef KO_CRYPTO_H
#define KO_CRYPTO_H

#include <stddef.h>

#include "ko/ko_bytebuffer.h"
#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_crypto_s ko_crypto_t;
typedef struct ko_crypto_ctx_s ko_crypto_ctx_t;
typedef struct ko_crypto_hash_s ko_crypto_hash_t;
typedef struct ko_crypto_cms_s ko_crypto_cms_t;
typedef struct ko_crypto_decrypt_s ko_crypto_decrypt_t;
struct ko_logger_s;

#define KO_CRYPTO_HASH_SHA256 1
#define KO_CRYPTO_SHA256_LENGTH 32
#define KO_CRYPTO_AGENT_KEY_HASH_LENGTH 64
#define KO_CRYPTO_AGENT_KEY_ID "ko.agent.private_key"

/* Settings. Modes and role: 0 default; fips mode 1 asks for the FIPS
 * provider, role 1 for the officer role (store writes). */
KO_API int ko_crypto_ctx_create(ko_crypto_ctx_t **ctx);
KO_API int ko_crypto_ctx_set_fips_mode(ko_crypto_ctx_t *ctx, int mode);
KO_API int ko_crypto_ctx_set_agent_mode(ko_crypto_ctx_t *ctx, int mode);
KO_API int ko_crypto_ctx_set_role(ko_crypto_ctx_t *ctx, int role);
/* The logger is borrowed; it is not used by this library. */
KO_API int ko_crypto_ctx_set_logger(ko_crypto_ctx_t *ctx, struct ko_logger_s *logger);
/* The folders are copied; NULL or "" leaves the folder unset. */
KO_API int ko_crypto_ctx_set_keystore(ko_crypto_ctx_t *ctx, const char *folder);
KO_API int ko_crypto_ctx_set_certstore(ko_crypto_ctx_t *ctx, const char *folder);
KO_API int ko_crypto_ctx_set_crlstore(ko_crypto_ctx_t *ctx, const char *folder);
KO_API int ko_crypto_ctx_set_crypto_lib_path(ko_crypto_ctx_t *ctx, const char *folder);
KO_API int ko_crypto_ctx_release(ko_crypto_ctx_t *ctx);

KO_API int ko_crypto_create(ko_crypto_t **crypto);
/* 2 when the object is initialised already. */
KO_API int ko_crypto_initialize(ko_crypto_ctx_t *ctx, ko_crypto_t *crypto);
KO_API int ko_crypto_deinitialize(ko_crypto_t *crypto);
KO_API int ko_crypto_release(ko_crypto_t *crypto);

/* Appends the 64 hex characters of the agent key hash to out (grown when
 * its capacity is short). 12 when there is no agent key. */
KO_API int ko_crypto_get_agent_private_key_hash_hex_encode(ko_crypto_t *crypto,
                                                           ko_bytebuffer_t *out);

/* algorithm KO_CRYPTO_HASH_SHA256 only (else 8). The digest (32 bytes) is
 * appended to out; a hash is finished by its final and may then be fed
 * again from the start. */
KO_API int ko_crypto_hash_create(ko_crypto_t *crypto, int algorithm, ko_crypto_hash_t **hash);
KO_API int ko_crypto_hash_buffer(ko_crypto_hash_t *hash, const void *data, size_t length,
                                 ko_bytebuffer_t *out);
KO_API int ko_crypto_hash_data_update(ko_crypto_hash_t *hash, const void *data, size_t length);
KO_API int ko_crypto_hash_data_final(ko_crypto_hash_t *hash, ko_bytebuffer_t *out);
KO_API int ko_crypto_hash_release(ko_crypto_hash_t *hash);

/* Decodes length hex digits (either case) into out. 1 when the length is
 * odd, a character is not a hex digit or the bytes exceed capacity; out is
 * then left in an undefined state. */
KO_API int ko_crypto_hex_decode(const char *hex, size_t length, unsigned char *out,
                                size_t capacity);

/* A signature file: a PEM PKCS#7 signature carrying the manifest as a
 * signed attribute. verify answers 0 with *verified 1 when it verifies
 * against the certificate and CRL stores, 0 with *verified 0 when it does
 * not, and 10 when the bytes are not a signature. The getters lend texts
 * owned by the CMS object (valid until the next verify or release); they
 * answer 12 before a successful verification. A CMS object reads nothing of
 * the crypto object it was made from: it may be used on another thread
 * while that object is, for as long as that object stays initialised. */
KO_API int ko_crypto_cms_create(ko_crypto_t *crypto, ko_crypto_cms_t **cms);
KO_API int ko_crypto_cms_verify(ko_crypto_cms_t *cms, const ko_bytebuffer_t *signature,
                                int *verified);
KO_API int ko_crypto_cms_get_auth_manifest(ko_crypto_cms_t *cms, const char **manifest);
KO_API int ko_crypto_cms_get_issuer_name(ko_crypto_cms_t *cms, const char **issuer);
KO_API int ko_crypto_cms_get_subject_name(ko_crypto_cms_t *cms, const char **subject);
KO_API int ko_crypto_cms_release(ko_crypto_cms_t *cms);

/* kind 0: the agent key. The plain bytes are appended to out (grown when
 * its capacity is short). 10 for text that is not Base64 or does not
 * decrypt. */
KO_API int ko_crypto_decrypt_create(ko_crypto_t *crypto, int kind, ko_crypto_decrypt_t **decryptor);
KO_API int ko_crypto_decode_and_decrypt(ko_crypto_decrypt_t *decryptor, const char *text,
                                        size_t length, ko_bytebuffer_t *out);
KO_API int ko_crypto_decrypt_release(ko_crypto_decrypt_t *decryptor);

KO_END_DECLS

#endif /* KO_CRYPTO_H */
