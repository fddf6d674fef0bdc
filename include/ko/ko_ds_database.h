/* Database datastore: a named instance kept as the two tables <NAME>_PARENT
 * (one row per path: ID, PATH) and <NAME>_CHILD (one row per key: ID, NAME,
 * VALUE) of an open agent database. Paths are stored with one '\' appended
 * when they do not end with one.
 *
 * The database handle is borrowed: the caller opened it, releases the
 * datastore first and closes the handle afterwards. Iterators end with KO_ERROR_NO_MORE_ITEMS (14).
 * A set runs in one transaction of its own, nested inside the caller's when
 * one is open.
 *
 * Threads: no lock of its own; the caller serialises the operations on one
 * datastore (or leaves that to the database handle, which serialises single
 * calls). A set is two inserts: wrap it in a transaction to make it atomic
 * against other users of the same database. */
#ifndef KO_DS_DATABASE_H
#define KO_DS_DATABASE_H

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

struct ko_db_s;

/* *ds: a new datastore the caller releases with ko_ds_database_release,
 * before it closes db. name: the instance, a plain identifier of letters, digits and '_' (else
 * 1). Creates the two tables when they do not exist. */
KO_API int ko_ds_database_create(struct ko_db_s *db, const char *name, ko_ds_t **ds);
/* The database's transactions on the datastore's handle. */
KO_API int ko_ds_database_transaction_begin(ko_ds_t *ds);
KO_API int ko_ds_database_transaction_cancel(ko_ds_t *ds);
KO_API int ko_ds_database_transaction_end(ko_ds_t *ds);
/* Drops both tables; the datastore stays to be released. */
KO_API int ko_ds_database_delete_instance(ko_ds_t *ds);

KO_END_DECLS

#endif /* KO_DS_DATABASE_H */
