/* The agent's database library: SQLCipher databases, statements with values
 * bound by position, recordsets and transactions.
 *
 * Contract the callers rely on:
 * - Every function answers KO_OK (0) on success; KO_ERROR_BAD_ARGUMENT (1)
 *   for a null or invalid argument; KO_ERROR_NO_MEMORY (4) when memory runs
 *   out; KO_ERROR_CONDITION_FAILED (2) when the call does not fit the
 *   object's state (a getter without a current row, a provision after the
 *   first statement, an end or cancel without a transaction). A failure of
 *   the database engine answers KO_DB_ERROR_ENGINE_BASE plus the engine's
 *   primary result code (for example 2026 when the file is not a database
 *   or the key does not open it, 2005 when it stays locked by another
 *   process beyond the busy time-out).
 * - Order of use: open, provision (where used), key (where used),
 *   statements, close. A keyed database is opened by its key; a wrong key
 *   fails at the first statement.
 * - Ownership: open, statement_create, execute_query and the variant
 *   getters hand the caller a new object (closed or released by the caller;
 *   a variant with ko_variant_release). Texts of ko_db_recordset_get_string
 *   are borrowed. A bound variant is only read; the caller keeps it.
 * - Positions of bound values and columns of a recordset count from 1.
 * - ko_db_recordset_next answers KO_OK (0) while a row is current and
 *   KO_ERROR_NO_MORE_ITEMS (14) after the last row.
 * - A recordset stays usable after its statement is released, and both
 *   stay usable after ko_db_close: the engine's statement is freed when its
 *   statement and recordset are released, the connection when the database
 *   and everything made from it are. Binding a value to a statement or
 *   running it again ends the recordsets of its earlier run (their next
 *   answers KO_ERROR_CONDITION_FAILED (2)).
 * - Transactions nest: the outermost begin takes the write lock at once (so
 *   two writers never both read and then both write), an inner begin opens
 *   a savepoint that its end keeps and its cancel rolls back.
 * - Variants are stored by type: integers and booleans as integers,
 *   double and float as reals, strings as text, raw bytes as blobs, tables
 *   and arrays as blobs of their MessagePack bytes, null as NULL. Reading
 *   gives a variant that the typed getter of the wanted type accepts
 *   whenever the stored value can be read so: an integer asked for as a
 *   narrower one, a text that is wholly a number asked for as a number, a
 *   number asked for as text.
 * - One handle may be used from several threads (the engine serialises the
 *   calls); a statement and its recordsets by one thread at a time. Two
 *   processes may share a file: a locked database is waited for up to
 *   KO_DB_BUSY_TIMEOUT_MS. */
#ifndef KO_DATABASE_H
#define KO_DATABASE_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

#define KO_DB_ERROR_ENGINE_BASE 2000
#define KO_DB_BUSY_TIMEOUT_MS 10000

/* Open modes. Modes 2 and 3 create a missing file. */
#define KO_DB_MODE_READ_ONLY 1
#define KO_DB_MODE_READ_WRITE 2
#define KO_DB_MODE_READ_WRITE_CREATE 3

/* Length of the key text: the 32-byte key as hexadecimal characters. */
#define KO_DB_KEY_HEX_LENGTH 64

typedef struct ko_db_s ko_db_t;
typedef struct ko_db_statement_s ko_db_statement_t;
typedef struct ko_db_recordset_s ko_db_recordset_t;

/* Expander of texts read from a stored table or array: when it answers
 * non-zero it has stored in *expanded a text allocated with malloc, which
 * the library frees. */
typedef ko_bool_t (*ko_db_expand_cb)(const char *text, unsigned int len, char **expanded);

/* path is a file or ":memory:"; any mode but 1, 2 and 3 answers KO_ERROR_UNSUPPORTED_VALUE (8). */
KO_API int ko_db_open(const char *path, int mode, ko_db_t **db);
/* Once, right after open and before any statement (else KO_ERROR_CONDITION_FAILED (2)): sets the
 * connection up for the agent's use, with the loading of engine extensions
 * switched off for good. */
KO_API int ko_db_provision(ko_db_t *db);
/* key: exactly KO_DB_KEY_HEX_LENGTH hexadecimal characters, len their
 * count; anything else answers KO_ERROR_BAD_ARGUMENT (1). */
KO_API int ko_db_key(ko_db_t *db, const char *key, size_t len);
KO_API int ko_db_close(ko_db_t *db);

KO_API int ko_db_statement_create(ko_db_t *db, const char *sql, ko_db_statement_t **statement);
KO_API int ko_db_statement_set_int(ko_db_statement_t *statement, int position, int32_t value);
/* copy non-zero: the library keeps its own copy of the text; 0: the text
 * must stay unchanged until the statement has run. A null text of length 0
 * binds NULL. */
KO_API int ko_db_statement_set_string(ko_db_statement_t *statement, int position, int copy,
                                      const char *text, size_t len);
KO_API int ko_db_statement_set_variant(ko_db_statement_t *statement, int position,
                                       const ko_variant_t *variant);
/* Runs the statement to its end; it may run again afterwards, with the
 * values bound so far. */
KO_API int ko_db_statement_execute(ko_db_statement_t *statement);
KO_API int ko_db_statement_execute_query(ko_db_statement_t *statement,
                                         ko_db_recordset_t **recordset);
KO_API int ko_db_statement_release(ko_db_statement_t *statement);

KO_API int ko_db_recordset_next(ko_db_recordset_t *recordset);
/* NULL reads as 0; reals are truncated. */
KO_API int ko_db_recordset_get_int(ko_db_recordset_t *recordset, int column, int32_t *value);
/* The text stays valid until the next move or the release; NULL gives a
 * null text and 0. */
KO_API int ko_db_recordset_get_string(ko_db_recordset_t *recordset, int column, const char **text);
KO_API int ko_db_recordset_get_variant(ko_db_recordset_t *recordset, int column,
                                       ko_vartype_t wanted, ko_variant_t **variant);
/* Values of the older writer: the column's bytes in the legacy MessagePack
 * text form. */
KO_API int ko_db_recordset_get_variant_legacy(ko_db_recordset_t *recordset, int column,
                                              ko_vartype_t wanted, ko_variant_t **variant);
/* As ko_db_recordset_get_variant, with every text of a stored table or
 * array, and a text column itself, offered to the expander (NULL: none). */
KO_API int ko_db_recordset_get_variant_macro_expanded(ko_db_recordset_t *recordset, int column,
                                                      ko_vartype_t wanted, ko_variant_t **variant,
                                                      ko_db_expand_cb expander);
KO_API int ko_db_recordset_release(ko_db_recordset_t *recordset);

KO_API int ko_db_transaction_begin(ko_db_t *db);
KO_API int ko_db_transaction_end(ko_db_t *db);
KO_API int ko_db_transaction_cancel(ko_db_t *db);

KO_END_DECLS

#endif /* KO_DATABASE_H */
