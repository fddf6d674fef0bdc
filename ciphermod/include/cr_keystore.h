/* The keystore: asymmetric run-time keys kept across processes, one
 * encrypted file per key identifier in the keystore directory of the
 * settings. Records are encrypted under the key derived from the keystore
 * passphrase and salt (cr_LIB_set_keystore_secrets); without them nothing
 * can be stored or read.
 *
 * An identifier names a file inside the keystore directory: an empty one,
 * "." or "..", or one holding a '/', answers CR_BAD_PARAMETER (9). Replacing a
 * record is atomic: a reader or a crash sees the old or the new record.
 *
 * Threads: records are guarded across processes by whole-file locks
 * (readers shared, writers exclusive); cr_RKEY_destroy and cr_RKEY_zeroize
 * take none. The derived keystore key is one process-wide value: two threads
 * that derive it at once derive the same key. */
#ifndef CR_KEYSTORE_H
#define CR_KEYSTORE_H

#include "cr_types.h"

KO_BEGIN_DECLS

/* Stores rkey under identifier, replacing an existing record. Symmetric keys
 * are refused (CR_NOT_ALLOWED (15)); outside CR_MODE_DEFAULT only the officer may
 * store. */
KO_API uint32_t cr_RKEY_to_persist(cr_lib_t *lib, const cr_rkey_t *rkey, const char *identifier);
/* *state becomes CR_PERSIST_KEY_ABSENT (27) or CR_PERSIST_KEY_PRESENT (28). */
KO_API uint32_t cr_RKEY_persist_exists(cr_lib_t *lib, const char *identifier, uint32_t *state);
/* A new run-time key rebuilt from the record (CR_PERSIST_KEY_ABSENT (27) when
 * there is none); the caller frees it with cr_RKEY_free. */
KO_API uint32_t cr_RKEY_from_persist(cr_lib_t *lib, const char *identifier, cr_rkey_t **rkey);
/* Removes the record; outside CR_MODE_DEFAULT only the officer may. */
KO_API uint32_t cr_RKEY_destroy(cr_lib_t *lib, const char *identifier);
/* Removes every file of the keystore directory (officer role only,
 * CR_BAD_PARAMETER (9) otherwise). */
KO_API uint32_t cr_RKEY_zeroize(cr_lib_t *lib);

KO_END_DECLS

#endif /* CR_KEYSTORE_H */
