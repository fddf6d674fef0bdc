/* Status codes, constants and handle types of the cryptographic boundary.
 * Every public cr_ function answers one of the CR_ status codes below; the
 * boundary never answers a KO_ code. */
#ifndef CR_TYPES_H
#define CR_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"

/* Status codes */
#define CR_OK 0u
#define CR_FAILURE 1u
#define CR_NO_MEMORY 4u
#define CR_BAD_PARAMETER 9u
#define CR_KEY_VALUE_UNAVAILABLE 11u
#define CR_KEY_LENGTH_NOT_ALLOWED 14u
#define CR_NOT_ALLOWED 15u
#define CR_INVALID_ALGORITHM 16u
#define CR_OPERATION_FAILED 17u
#define CR_ALREADY_INITIALIZED 19u
#define CR_KEY_RECORD_UNREADABLE 20u
#define CR_NO_KEY_DATA 21u
#define CR_ITEMS_EQUAL 22u
#define CR_ITEMS_DIFFER 23u
#define CR_NOT_INITIALIZED 24u
#define CR_BUFFER_TOO_SMALL 25u
#define CR_PERSIST_KEY_ABSENT 27u
#define CR_PERSIST_KEY_PRESENT 28u
#define CR_KEYSTORE_PATH_NOT_SET 29u
#define CR_KEY_RECORD_ENCRYPT_FAILED 35u
#define CR_CERTSTORE_PATH_NOT_SET 201u
#define CR_CRLSTORE_PATH_NOT_SET 202u

/* Log severities handed to the logger callback */
#define CR_LOG_ERROR 1
#define CR_LOG_INFO 2
#define CR_LOG_DEBUG 4

/* Symmetric and RSA cipher algorithms */
#define CR_ALG_AES128_CBC 3u
#define CR_ALG_AES256_CBC 4u
#define CR_ALG_AES128_ECB 5u
#define CR_ALG_AES256_ECB 6u
#define CR_ALG_3DES_ECB 7u
#define CR_ALG_3DES_CBC 8u
#define CR_ALG_RSA_PKCS1 9u

/* Digests */
#define CR_DIGEST_SHA1 3u
#define CR_DIGEST_SHA256 4u
#define CR_DIGEST_SHA512 5u

/* HMAC */
#define CR_HMAC_SHA1 401u
#define CR_HMAC_SHA256 403u

/* Cipher directions */
#define CR_ENCRYPT 1u
#define CR_DECRYPT 2u

/* Info selectors of ciphers and digests */
#define CR_INFO_BLOCK_SIZE 3u
#define CR_INFO_KEY_CLASS 4u

/* Key classes, asymmetric types, key types and key formats */
#define CR_KEY_SYMMETRIC 101u
#define CR_KEY_ASYMMETRIC 102u
#define CR_ASYM_RSA 103u
#define CR_ASYM_DSA 104u
#define CR_KEY_PUBLIC 105u
#define CR_KEY_PRIVATE 106u
#define CR_KEY_FORMAT_PGP 107u
#define CR_KEY_FORMAT_DER 108u

/* Run-time key info selectors */
#define CR_RKEY_INFO_VALUE 301u
#define CR_RKEY_INFO_TYPE 302u
#define CR_RKEY_INFO_LENGTH 303u
#define CR_RKEY_INFO_CLASS 304u
#define CR_RKEY_INFO_ASYM_TYPE 305u
#define CR_RKEY_INFO_ALGORITHM 306u

/* Key derivation */
#define CR_PBKDF2_SHA1 501u
#define CR_PBKDF2_SHA256 503u

/* Operating modes and user roles */
#define CR_MODE_FIPS140 1000u
#define CR_MODE_DEFAULT 1001u
#define CR_MODE_FIPS140_SSL 1002u
#define CR_ROLE_USER 2000u
#define CR_ROLE_OFFICER 2001u

KO_BEGIN_DECLS

/* Opaque handles. */
typedef struct cr_item_s cr_item_t;
typedef struct cr_rkey_s cr_rkey_t;
typedef struct cr_cipher_s cr_cipher_t;
typedef struct cr_digest_s cr_digest_t;
typedef struct cr_hmac_s cr_hmac_t;
typedef struct cr_lib_s cr_lib_t;
typedef struct cr_resource_list_s cr_resource_list_t;

/* The process-wide log sink: severity is one of CR_LOG_*, text holds at most
 * 2047 characters and is only valid during the call. */
typedef void (*cr_logger_cb_t)(int severity, const char *text);

KO_END_DECLS

#endif /* CR_TYPES_H */
