/* The library context: one per process, shared by reference count.
 *
 * A settings record made by one of the cr_get_*_resource_list functions and
 * filled with the setters is handed to the first cr_LIB_load; from then on the
 * library uses that very record (later setter calls change the live
 * settings) and the last cr_LIB_unload frees it. A record that was never
 * loaded successfully stays the caller's and is freed with
 * cr_free_resource_list.
 *
 * Threads: cr_LIB_load and cr_LIB_unload run under the boundary's recursive
 * process-wide lock; the other functions take no lock. Settings are changed
 * and the logger callback is set while no other thread uses the library. */
#ifndef CR_LIB_H
#define CR_LIB_H

#include "cr_types.h"

KO_BEGIN_DECLS

KO_API cr_resource_list_t *cr_get_default_resource_list(void);
KO_API cr_resource_list_t *cr_get_fips140_resource_list(void);
KO_API cr_resource_list_t *cr_get_fips140_ssl_resource_list(void);
/* Frees a record that the library does not use (CR_NOT_ALLOWED (15) for the record
 * of the live context). */
KO_API uint32_t cr_free_resource_list(cr_resource_list_t *settings);

KO_API uint32_t cr_LIB_set_officer_role(cr_resource_list_t *settings);
/* Store directories must exist; they are kept in their absolute form. */
KO_API uint32_t cr_LIB_set_keystore_path(cr_resource_list_t *settings, const char *path,
                                         uint64_t len);
KO_API uint32_t cr_LIB_set_certstore_path(cr_resource_list_t *settings, const char *path,
                                          uint64_t len);
KO_API uint32_t cr_LIB_set_crlstore_path(cr_resource_list_t *settings, const char *path,
                                         uint64_t len);
KO_API uint32_t cr_LIB_set_crypto_path(cr_resource_list_t *settings, const char *path,
                                       uint64_t len);

/* The first callback registered in the process stays. */
KO_API uint32_t cr_LIB_set_logger_cb(cr_logger_cb_t callback);

/* Keystore passphrase and salt: exactly 32 printable ASCII characters each,
 * used as their 32 bytes. A later call replaces the pair and drops the
 * derived keystore key. The copies are wiped when replaced, at the last
 * unload and at exit. */
KO_API uint32_t cr_LIB_set_keystore_secrets(const char *passphrase, size_t passphrase_len,
                                            const char *salt, size_t salt_len);

/* With settings: creates the context (CR_ALREADY_INITIALIZED (19) when one
 * exists). Without: shares the existing context (CR_NOT_INITIALIZED (24) when
 * none exists). */
/* *lib: a reference on the process's context, dropped with cr_LIB_unload. */
KO_API uint32_t cr_LIB_load(cr_resource_list_t *settings, cr_lib_t **lib);
/* Drops one reference and sets *lib to null. */
KO_API uint32_t cr_LIB_unload(cr_lib_t **lib);
KO_API uint32_t cr_LIB_perform_all_self_tests(cr_lib_t *lib);

/* Certificate and CRL stores (officer role). name is a plain file name: one
 * that is empty, "." or "..", or holds a '/', is refused. */
KO_API uint32_t cr_LIB_add_cert(cr_lib_t *lib, const char *name, const unsigned char *bytes,
                                uint32_t len);
KO_API uint32_t cr_LIB_remove_cert(cr_lib_t *lib, const char *name);
KO_API uint32_t cr_LIB_add_crl(cr_lib_t *lib, const char *name, const unsigned char *bytes,
                               uint32_t len);
KO_API uint32_t cr_LIB_remove_crl(cr_lib_t *lib, const char *name);

KO_END_DECLS

#endif /* CR_LIB_H */
