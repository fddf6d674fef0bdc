/* PKCS#10 certificate requests in PEM form, and the TLS entry points.
 *
 * A request collects subject entries in the order they are set and the
 * public half of a run-time key, and is signed with the matching private
 * run-time key under SHA-256. The TLS entry points are not supported: each
 * answers CR_NOT_ALLOWED (15) without looking at its arguments.
 *
 * Threads: a request is used by one thread at a time; the key given with
 * option 308 is borrowed and outlives the request. */
#ifndef CR_REQ_H
#define CR_REQ_H

#include "cr_types.h"

/* Options of cr_REQ_set_option. 301-306 take a NUL-terminated ASCII text
 * (const char *), 308 a const cr_rkey_t * whose public half the request
 * carries; 307 is accepted and changes nothing. */
#define CR_REQ_OPT_COUNTRY 301
#define CR_REQ_OPT_STATE 302
#define CR_REQ_OPT_LOCALITY 303
#define CR_REQ_OPT_ORGANIZATION 304
#define CR_REQ_OPT_ORG_UNIT 305
#define CR_REQ_OPT_COMMON_NAME 306
#define CR_REQ_OPT_RESERVED 307
#define CR_REQ_OPT_PUBLIC_KEY 308

KO_BEGIN_DECLS

typedef struct cr_req_s cr_req_t;
typedef struct cr_ssl_s cr_ssl_t;

/* *req: a new request the caller frees with cr_REQ_free. */
KO_API uint32_t cr_REQ_new(cr_lib_t *lib, cr_req_t **req);
KO_API uint32_t cr_REQ_free(cr_req_t *req);
KO_API uint32_t cr_REQ_set_option(cr_req_t *req, int option, ...);
/* Signs the request with key and hands out its PEM text in a new item
 * (without a terminating NUL); the caller frees it with cr_ITEM_free. */
KO_API uint32_t cr_REQ_generate(cr_req_t *req, const cr_rkey_t *key, cr_item_t **out);

KO_API uint32_t cr_SSL_new(cr_lib_t *lib, cr_ssl_t **ssl);
KO_API uint32_t cr_SSL_free(cr_ssl_t *ssl);
KO_API uint32_t cr_SSL_set_option(cr_ssl_t *ssl, int option, ...);
KO_API uint32_t cr_SSL_check_connection(cr_ssl_t *ssl);
KO_API uint32_t cr_SSL_read(cr_ssl_t *ssl, unsigned char *buf, uint32_t len, uint32_t *read);
KO_API uint32_t cr_SSL_write(cr_ssl_t *ssl, const unsigned char *buf, uint32_t len,
                             uint32_t *written);
KO_API uint32_t cr_SSL_get_error(cr_ssl_t *ssl, int ret, int *error);
KO_API uint32_t cr_SSL_connect(cr_ssl_t *ssl);
KO_API uint32_t cr_SSL_shutdown(cr_ssl_t *ssl);
KO_API uint32_t cr_SSL_get_shutdown_status(cr_ssl_t *ssl, int *status);
KO_API uint32_t cr_SSL_data_pending(cr_ssl_t *ssl, uint32_t *pending);
KO_API uint32_t cr_SSL_do_handshake(cr_ssl_t *ssl);
KO_API uint32_t cr_SSL_is_init_finished(cr_ssl_t *ssl, int *finished);
KO_API uint32_t cr_SSL_bio_read(cr_ssl_t *ssl, unsigned char *buf, uint32_t len, uint32_t *read);
KO_API uint32_t cr_SSL_bio_write(cr_ssl_t *ssl, const unsigned char *buf, uint32_t len,
                                 uint32_t *written);

KO_END_DECLS

#endif /* CR_REQ_H */
