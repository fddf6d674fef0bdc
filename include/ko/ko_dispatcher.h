/* The library dispatcher: the process-wide registry through which libraries
 * are opened at run time by product and file name, from the product's
 * runtime SDK folder (the "RuntimeSdkPath" of the product's "config.xml").
 *
 * A caller hands a table of function names and the address of its own table
 * variable; the dispatcher fills the variable with an array of addresses
 * (element i for name i, NULL where the library lacks the name), remembers
 * the variable, and when the library is closed frees the array and sets the
 * variable back to NULL, so the caller loads again on next use. Libraries are
 * reference counted per product and file name.
 *
 * Callers check and fill their tables between ko_dispatcher_lock and
 * ko_dispatcher_unlock; the lock is recursive, so load and unload may be
 * called while it is held. The dispatcher logs only through the hook set with
 * ko_dispatcher_set_logger_cb (module "dispatcher").
 *
 * Ownership: *out of initialize and lock is the process's one dispatcher
 * with a new reference, dropped by deinitialize or unlock. The names array
 * is read during the load; the table is the dispatcher's and stays valid
 * until the library is closed, when the variable is set back to NULL.
 *
 * Threads: every entry point runs under the dispatcher's process-wide
 * recursive lock and may be called from any thread; the singleton is
 * created once even when several threads initialize at once. A caller reads
 * its table only between lock and unlock, since another thread's unload may
 * free it. */
#ifndef KO_DISPATCHER_H
#define KO_DISPATCHER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_dispatcher_s ko_dispatcher_t;

/* severity uses the numbering of ko_log (2 Error, 5 Info, 6 Debug). */
typedef void (*ko_dispatcher_log_cb_t)(int severity, const char *module, const char *message,
                                       void *user_data);

/* A library's version function, named "<group>_get_version". */
typedef int (*ko_dispatcher_version_fn_t)(unsigned int *version);

/* Takes one reference on the process's dispatcher, creating it when there is
 * none (then with the default runtime SDK path, which may be NULL, for
 * products that have none of their own). KO_ERROR_BAD_ARGUMENT (1) when out is NULL;
 * KO_ERROR_NO_MEMORY (4) on no memory; KO_ERROR_DISPATCHER_INIT_FAILED (701) when initialising
 * fails. Safe from any thread; after the last deinitialize a later initialize creates a new
 * dispatcher. */
KO_API int ko_dispatcher_initialize(const char *default_rsdk_path, ko_dispatcher_t **out);
/* Drops one reference; the last one closes every library and frees the
 * dispatcher. KO_ERROR_BAD_ARGUMENT (1) for NULL; 0 otherwise (also when nothing is held). */
KO_API int ko_dispatcher_deinitialize(ko_dispatcher_t *dispatcher);
/* Takes a reference (as initialize without a default path) and the
 * dispatcher's recursive lock; initialize's status. A NULL out answers 0 and
 * locks nothing. */
KO_API int ko_dispatcher_lock(ko_dispatcher_t **out);
/* Releases the lock and the reference that lock took. NULL answers 0. */
KO_API int ko_dispatcher_unlock(ko_dispatcher_t *dispatcher);

/* Opens library_file for product (or adds a reference when it is open) and,
 * when *table is NULL, resolves the count names into a new table in *table.
 * When version is not NULL and holds 0, "<group>_get_version" of the library
 * is called with it. product and library_file each name one entry of a
 * folder: empty, ".", ".." or a name holding '/' or '\' is refused.
 * KO_ERROR_BAD_ARGUMENT (1) for NULL product or library_file, or when no dispatcher exists;
 * KO_ERROR_DISPATCHER_LOAD_FAILED (703) for any other failure (a refused name, a library that does
 * not open, NULL names or table, count 0); else 0. */
KO_API int ko_dispatcher_load_library(const char *group, const char *product,
                                      const char *library_file, unsigned int *version,
                                      const char *const *names, void ***table, size_t count);
/* Drops one reference of the library; the last one closes it and clears
 * every table variable filled from it; a library that is not open is left
 * alone (0). KO_ERROR_BAD_ARGUMENT (1) for NULL arguments or when no dispatcher exists;
 * KO_ERROR_DISPATCHER_UNLOAD_FAILED (704) when the product was never loaded. */
KO_API int ko_dispatcher_unload_library(const char *product, const char *library_file);

/* Sets the log hook and its data (a NULL dispatcher is ignored); 0. */
KO_API int ko_dispatcher_set_logger_cb(ko_dispatcher_t *dispatcher, ko_dispatcher_log_cb_t hook,
                                       void *user_data);
/* Formats the message (at most 2047 bytes) and hands it to the hook, when a
 * dispatcher and a hook exist; else does nothing. */
KO_API void ko_dispatcher_internal_log_function(int severity, const char *module,
                                                const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* The "RuntimeSdkPath" of the product's "config.xml" as a new text that the
 * caller frees with free(). KO_ERROR_BAD_ARGUMENT (1) for NULL arguments or a refused product id;
 * KO_ERROR_NO_MEMORY (4) on no memory; KO_ERROR_DISPATCHER_NO_RSDK_PATH (706) when the file or the
 * tag is missing or the value is empty. */
KO_API int ko_get_product_rsdk_path(const char *product, char **out);

KO_END_DECLS

#endif /* KO_DISPATCHER_H */
