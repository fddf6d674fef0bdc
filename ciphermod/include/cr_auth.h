/* Authentication of signed manifests: a PKCS#7 signature in PEM form is
 * verified against the certificate and CRL store directories of the
 * settings, then yields the manifest it carries as a signed attribute and
 * the common names of its signer's certificate.
 *
 * A certificate that is itself in the certificate store is trusted whatever
 * its issuer. A missing CRL does not fail a verification; a revocation in a
 * loaded CRL does. The stores are read anew at every cr_AUTH_verify.
 *
 * A signature may carry at most 16 certificates, 4 signer records, 4
 * digest algorithms, 4 CRLs and 16 signed attributes in one signer record
 * (a real one carries one signer record); cr_AUTH_new and cr_AUTH_new_ex
 * refuse one with more (CR_FAILURE), before any verification. Chains are at
 * most 8 certificates deep.
 *
 * Threads: an auth object is used by one thread at a time; each verification
 * builds its own store, so verifications on different objects run side by
 * side. */
#ifndef CR_AUTH_H
#define CR_AUTH_H

#include "cr_types.h"

/* Options of cr_AUTH_set_option, each with one int argument (non-zero:
 * accept). */
#define CR_AUTH_OPT_ACCEPT_EXPIRED 501
#define CR_AUTH_OPT_ACCEPT_NOT_YET_VALID 502

KO_BEGIN_DECLS

typedef struct cr_auth_s cr_auth_t;
typedef struct cr_auth_result_s cr_auth_result_t;

/* Reads the whole of fd (a seekable file, left open at its end). */
/* *auth: a new object the caller frees with cr_AUTH_free. */
KO_API uint32_t cr_AUTH_new(cr_lib_t *lib, int fd, cr_auth_t **auth);
/* Parses the PEM text held by item (the item stays the caller's). */
KO_API uint32_t cr_AUTH_new_ex(cr_lib_t *lib, const cr_item_t *item, cr_auth_t **auth);
KO_API uint32_t cr_AUTH_free(cr_auth_t *auth);
KO_API uint32_t cr_AUTH_set_option(cr_auth_t *auth, int option, ...);
/* CR_OK (0) with *verified 1 when the signature verifies, CR_FAILURE (1) with
 * *verified 0 when it does not. */
KO_API uint32_t cr_AUTH_verify(cr_auth_t *auth, uint32_t *verified);
/* A new result record (after a successful verification); the caller frees
 * it with cr_AUTH_R_free. */
KO_API uint32_t cr_AUTH_get_result(cr_auth_t *auth, cr_auth_result_t **result);
KO_API uint32_t cr_AUTH_R_free(cr_auth_result_t *result);
/* The getters lend text owned by the result record. */
KO_API uint32_t cr_AUTH_R_get_manifest(const cr_auth_result_t *result, const char **manifest);
KO_API uint32_t cr_AUTH_R_get_issuer_common_name(const cr_auth_result_t *result, const char **name);
KO_API uint32_t cr_AUTH_R_get_subject_common_name(const cr_auth_result_t *result,
                                                  const char **name);

/* 1 when at least one PEM certificate could be read, else 0. */
KO_API uint32_t cr_verify_ca_bundle_file(const char *path);
KO_API uint32_t cr_verify_ca_bundle_buf(const unsigned char *buf, uint32_t len);

KO_END_DECLS

#endif /* CR_AUTH_H */
