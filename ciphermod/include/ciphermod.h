/* The whole public interface of the cryptographic boundary.
 *
 * Ownership: every cr_*_new, cr_*_import, cr_*_copy and cr_*_from_persist
 * function hands the caller a new object that the caller frees with the
 * matching cr_*_free (the library context with cr_LIB_unload). Objects made
 * from a run-time key borrow it: the key outlives them. Texts handed out by
 * getters are borrowed from the object that holds them.
 *
 * Threads: the process-wide library context is reached under one recursive
 * global lock, which serialises cr_LIB_load and cr_LIB_unload; every other
 * call reads the context and its settings without a lock, so no thread
 * unloads, or changes the live settings record, while others still use the
 * library. OpenSSL's own locking is installed from the first load to the
 * last unload. Objects (items, keys, ciphers, digests, MACs, sign, auth and
 * request objects) are not locked: one thread uses one object at a time, and
 * different objects run on different threads at once. The logger callback
 * is set once, before the boundary is used from several threads. */
#ifndef CIPHERMOD_H
#define CIPHERMOD_H

#include "cr_auth.h"
#include "cr_cipher.h"
#include "cr_item.h"
#include "cr_keystore.h"
#include "cr_lib.h"
#include "cr_req.h"
#include "cr_rkey.h"
#include "cr_sign.h"
#include "cr_types.h"

#endif /* CIPHERMOD_H */
