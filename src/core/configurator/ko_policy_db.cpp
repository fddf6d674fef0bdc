// Policy tables of the policy database and the agent log table: one
// statement per function, every value bound.
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "ko/ko_policy_db.h"
#include "ko_configurator_internal.h"

namespace {

using ko::configurator::run_sql;

// A value bound to a placeholder: a text (null binds NULL), an integer or
// a variant.
struct bound {
  // Tells bind_all which one of the fields below to read; the others keep their defaults.
  enum class kind { text, integer, variant } what;
  const char *text = nullptr;
  int32_t number = 0;
  const ko_variant_t *value = nullptr;

  // The constructors are implicit so that a braced list at a call can mix texts, numbers and
  // variants. Just the pointer is kept, so the text must stay alive until the statement has run.
  bound(const char *t) : what(kind::text), text(t) {}              // NOLINT: implicit by design
  bound(int32_t n) : what(kind::integer), number(n) {}             // NOLINT
  bound(const ko_variant_t *v) : what(kind::variant), value(v) {}  // NOLINT
};

// Binds the values by position alone: the first goes to the first '?', and a value that the SQL
// tests twice must be listed twice. The first failure ends the binding and its code is returned.
int bind_all(ko_db_statement_t *statement, std::initializer_list<bound> values) {
  // Placeholders are counted from 1, not from 0.
  int position = 1;
  for (const bound &b : values) {
    int rc = KO_OK;
    switch (b.what) {
      case bound::kind::text:
        // strlen must not be called on a null pointer, so a NULL is bound with length 0.
        rc = ko_db_statement_set_string(statement, position, 1, b.text,
                                        b.text == nullptr ? 0 : std::strlen(b.text));
        break;
      case bound::kind::integer:
        rc = ko_db_statement_set_int(statement, position, b.number);
        break;
      case bound::kind::variant:
        rc = ko_db_statement_set_variant(statement, position, b.value);
        break;
    }
    if (rc != KO_OK) return rc;
    ++position;
  }
  return KO_OK;
}

// Runs a change with its values bound.
int change(ko_db_t *db, const char *sql, std::initializer_list<bound> values) {
  ko_db_statement_t *statement = nullptr;
  int rc = ko_db_statement_create(db, sql, &statement);
  if (rc != KO_OK) return rc;
  rc = bind_all(statement, values);
  // A statement with a failed bind is not run, but it is still released below, and the bind's code
  // is what the caller gets.
  if (rc == KO_OK) rc = ko_db_statement_execute(statement);
  ko_db_statement_release(statement);
  return rc;
}

// Runs a query with its values bound; the recordset goes to out.
int query(ko_db_t *db, const char *sql, std::initializer_list<bound> values,
          ko_db_recordset_t **out) {
  ko_db_statement_t *statement = nullptr;
  int rc = ko_db_statement_create(db, sql, &statement);
  if (rc != KO_OK) return rc;
  rc = bind_all(statement, values);
  if (rc == KO_OK) rc = ko_db_statement_execute_query(statement, out);
  // The caller gets the recordset alone and reads it after this release, as db_get_product_enforce
  // does; releasing the recordset is then up to the caller.
  ko_db_statement_release(statement);
  return rc;
}

// An assignment without a method or param is stored as "0" rather than NULL, because SQL's '=' is
// not true for NULL and UNIQUE treats NULLs as different. Adding, removing and looking up must all
// use this same substitute, or the rows would not be found again.
const char *or_zero(const char *text) {
  return text == nullptr ? "0" : text;
}
// Fills a placeholder whose filter is switched off by a flag beside it in the SQL, so the empty
// text does not affect the result.
const char *or_empty(const char *text) {
  return text == nullptr ? "" : text;
}

// Inserting a PO_ID that exists replaces the old row. Where foreign keys are enforced, SQLite then
// also deletes the settings and assignments of the replaced object, so an object has to be stored
// before its children. The insert in db_add_policy_object names no columns and depends on this
// column order.
constexpr const char *kCreateObject =
    "CREATE TABLE IF NOT EXISTS KO_POLICY_OBJECT(PO_ID TEXT NOT NULL UNIQUE,PO_NAME TEXT NOT "
    "NULL,PO_FEATURE TEXT NOT NULL, PO_CATEGORY\tTEXT NOT NULL, PO_TYPE TEXT\tNOT NULL, "
    "PO_DIGEST\tTEXT NOT NULL, PO_LEGACY TEXT NOT NULL, PRIMARY KEY (PO_ID) ON CONFLICT REPLACE)";
// The key is the pair of PO_ID and PSO_ID, so the same PSO_ID may occur under several policies.
// The insert in db_add_policy_settings_object relies on the column order, and kSettingsColumns
// must list the same names and NOT NULL columns.
constexpr const char *kCreateSettings =
    "CREATE TABLE IF NOT EXISTS KO_POLICY_SETTINGS_OBJECT (PO_ID TEXT NOT NULL ,PSO_ID TEXT NOT "
    "NULL, PSO_NAME\tTEXT\tNOT NULL ,PSO_DIGEST\tTEXT\tNOT NULL ,PSO_DATA\tBLOB "
    ",PSO_PARAM_INT\tTEXT ,PSO_PARAM_STR\tTEXT ,PSO_TIMESTAMP\tTEXT NOT NULL,PRIMARY KEY (PO_ID, "
    "PSO_ID) ON CONFLICT REPLACE, FOREIGN KEY (PO_ID) REFERENCES KO_POLICY_OBJECT(PO_ID) ON "
    "UPDATE CASCADE ON DELETE CASCADE )";
// All four columns together are unique, so adding the same assignment twice leaves one row. This
// comparison is case-sensitive: params "Bob" and "bob" make two rows, although the NOCASE filters
// further down match both.
constexpr const char *kCreateAssignment =
    "CREATE TABLE IF NOT EXISTS KO_POLICY_PRODUCT_ASSIGNMENT (PO_ID TEXT NOT NULL ,PPA_PRODUCT "
    "TEXT NOT NULL, PPA_METHOD\tTEXT,PPA_PARAM\tTEXT, UNIQUE(PO_ID, PPA_PRODUCT, PPA_METHOD, "
    "PPA_PARAM) ON CONFLICT REPLACE, FOREIGN KEY (PO_ID) REFERENCES KO_POLICY_OBJECT(PO_ID) ON "
    "UPDATE CASCADE ON DELETE CASCADE )";
constexpr const char *kObjectIndex =
    "CREATE INDEX IF NOT EXISTS KO_POLICY_OBJECT_IDX ON KO_POLICY_OBJECT(PO_ID, PO_NAME, "
    "PO_FEATURE, PO_CATEGORY, PO_TYPE)";
constexpr const char *kSettingsIndex =
    "CREATE INDEX IF NOT EXISTS KO_POLICY_SETTINGS_OBJECT_IDX ON "
    "KO_POLICY_SETTINGS_OBJECT(PSO_NAME, PSO_PARAM_INT, PSO_PARAM_STR)";
constexpr const char *kAssignmentIndex =
    "CREATE INDEX IF NOT EXISTS KO_POLICY_PRODUCT_ASSIGNMENT_IDX ON "
    "KO_POLICY_PRODUCT_ASSIGNMENT(PPA_PRODUCT)";

// Columns of the settings object table; those marked required are NOT NULL
// and take "0" when an older layout lacks them.
struct settings_column {
  const char *name;
  bool required;
};
// The names are put into SQL text as they stand, so they have to be plain constants. They are
// upper case because the names they are compared with have been upper-cased.
constexpr settings_column kSettingsColumns[] = {{"PO_ID", true},          {"PSO_ID", true},
                                                {"PSO_NAME", true},       {"PSO_DIGEST", true},
                                                {"PSO_DATA", false},      {"PSO_PARAM_INT", false},
                                                {"PSO_PARAM_STR", false}, {"PSO_TIMESTAMP", true}};

// The column names of the renamed table, upper-cased.
int old_settings_columns(ko_db_t *db, std::vector<std::string> *names) {
  ko_db_recordset_t *rows = nullptr;
  int rc = query(db, "PRAGMA table_info(KO_POLICY_SETTINGS_OBJECT_TMP)", {}, &rows);
  if (rc != KO_OK) return rc;
  // Running out of rows is the normal end of this loop and is turned into KO_OK at the return; any
  // other code is an error and is passed on.
  while ((rc = ko_db_recordset_next(rows)) == KO_OK) {
    const char *name = nullptr;
    // Columns are counted from 1, and the second column of SQLite's table_info is the column name.
    rc = ko_db_recordset_get_string(rows, 2, &name);
    if (rc != KO_OK) break;
    if (name == nullptr) continue;
    // SQLite ignores case in column names but the comparison in copy_settings_rows does not, so an
    // old "Pso_Id" has to become "PSO_ID" to be recognised.
    std::string upper(name);
    for (char &ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    names->push_back(upper);
  }
  ko_db_recordset_release(rows);
  return rc == KO_ERROR_NO_MORE_ITEMS ? KO_OK : rc;
}

// Copies the rows of the renamed table into the new one by column name.
// Only the known names above reach the statement text.
int copy_settings_rows(ko_db_t *db) {
  std::vector<std::string> present;
  int rc = old_settings_columns(db, &present);
  if (rc != KO_OK) return rc;
  std::string columns;
  std::string values;
  // Builds the column list and the value list in step. For an old table that lacks PSO_DIGEST and
  // PSO_DATA, the columns get "PSO_DIGEST" paired with the value '0', while PSO_DATA appears in
  // neither list.
  for (const settings_column &column : kSettingsColumns) {
    bool found = false;
    for (const std::string &name : present) found = found || name == column.name;
    // A nullable column that the old table lacks is left out of the insert, so the new rows hold
    // NULL there.
    if (!found && !column.required) continue;
    // Both lists get their separator at the same point, which keeps the nth value under the nth
    // column.
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += column.name;
    if (found) {
      // The old layout may have allowed NULL where the new one does not; without IFNULL one such
      // row would make the whole copy fail.
      values += column.required ? std::string("IFNULL(") + column.name + ", '0')" : column.name;
    } else {
      values += "'0'";
    }
  }
  // Old rows that share PO_ID and PSO_ID do not stop the copy: the table's ON CONFLICT REPLACE
  // lets the row copied later take the place of the earlier one.
  const std::string sql = "INSERT INTO KO_POLICY_SETTINGS_OBJECT (" + columns + ") SELECT " +
                          values + " FROM KO_POLICY_SETTINGS_OBJECT_TMP";
  return run_sql(db, sql.c_str());
}

// Runs the steps as one transaction: they are all kept, or cancelled at the first error, whose
// code is returned rather than the cancel's. An exception from the steps passes through without a
// cancel, so a caller whose steps can throw has to cancel by itself.
int in_transaction(ko_db_t *db, int (*steps)(ko_db_t *)) {
  int rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  rc = steps(db);
  if (rc != KO_OK) {
    ko_db_transaction_cancel(db);
    return rc;
  }
  return ko_db_transaction_end(db);
}

// The tables come before the indexes, since an index cannot be created on a missing table. IF NOT
// EXISTS leaves a table of an older layout as it is; bringing the settings table up to date is the
// work of migrate_policy_tables.
int create_policy_tables(ko_db_t *db) {
  for (const char *sql : {kCreateObject, kCreateSettings, kCreateAssignment, kObjectIndex,
                          kSettingsIndex, kAssignmentIndex}) {
    const int rc = run_sql(db, sql);
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
}

// Rebuilds the settings table by renaming it, creating it anew and copying the rows; the object
// and assignment tables are just created if missing. Creating the settings table first gives the
// rename something to work on even in an empty database. Must run in a transaction, because
// between the steps the rows are only in the renamed table.
int migrate_policy_tables(ko_db_t *db) {
  int rc = KO_OK;
  for (const char *sql : {kCreateObject, kCreateSettings, kCreateAssignment,
                          "ALTER TABLE KO_POLICY_SETTINGS_OBJECT RENAME TO "
                          "KO_POLICY_SETTINGS_OBJECT_TMP",
                          kCreateSettings}) {
    if ((rc = run_sql(db, sql)) != KO_OK) return rc;
  }
  if ((rc = copy_settings_rows(db)) != KO_OK) return rc;
  // The drop must precede the indexes. A renamed table keeps its indexes under their old names, so
  // with the old table still there IF NOT EXISTS would find the settings index name taken and the
  // new table would get no index.
  for (const char *sql : {"DROP TABLE KO_POLICY_SETTINGS_OBJECT_TMP", kObjectIndex, kSettingsIndex,
                          kAssignmentIndex}) {
    if ((rc = run_sql(db, sql)) != KO_OK) return rc;
  }
  return KO_OK;
}

// An object with this PO_NAME marks the products it is assigned to as enforcing; the product
// queries below look for it.
constexpr const char *kEnforceMarker = "__ORX_ENFORCE_YES__";
// Compared with PO_TYPE when enforcing objects are counted, and with PO_CATEGORY when product
// policies are listed, where matching objects are left out.
constexpr const char *kEnforceType = ".ORX_ENFORCE";

// Takes nine values in the order product_policies binds them. Each optional filter has its flag
// bound twice: with flag 0 the test "? = 0" is true and the filter drops out, with flag 1 the
// columns must match. The joins give no row for an object that lacks settings or an assignment.
// The leading space separates it from the caller's select list.
constexpr const char *kPoliciesTail =
    " FROM KO_POLICY_OBJECT MPO, KO_POLICY_PRODUCT_ASSIGNMENT MPPA, KO_POLICY_SETTINGS_OBJECT "
    "MPSO WHERE MPO.PO_ID = MPSO.PO_ID AND MPO.PO_ID = MPPA.PO_ID AND MPPA.PPA_PRODUCT = ? AND ( "
    "? = 0 OR (? = 1 AND MPSO.PSO_TIMESTAMP = ?)) AND ( ? = 0 OR ( ? = 1 AND MPPA.PPA_METHOD = ? "
    "AND MPPA.PPA_PARAM = ? COLLATE NOCASE)) AND MPO.PO_CATEGORY != ? COLLATE NOCASE";

int product_policies(ko_db_t *db, const char *select, const char *product, const char *timestamp,
                     const char *method, const char *param, ko_db_recordset_t **out) {
  if (db == nullptr || product == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const int32_t by_time = timestamp != nullptr ? 1 : 0;
  // The method filter needs both values; a method without a param is ignored here and policies of
  // every method are returned.
  const int32_t by_method = method != nullptr && param != nullptr ? 1 : 0;
  try {
    const std::string sql = std::string(select) + kPoliciesTail;
    return query(db, sql.c_str(),
                 {product, by_time, by_time, or_empty(timestamp), by_method, by_method,
                  or_zero(method), or_zero(param), kEnforceType},
                 out);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

// Can be called again on a database that already has the tables: existing tables, rows and indexes
// stay as they are.
KO_API int db_add_policy_instance(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return in_transaction(db, create_policy_tables);
}

KO_API int db_add_policy_instance_change_schema(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    return in_transaction(db, migrate_policy_tables);
  } catch (const std::bad_alloc &) {
    // The strings and the vector of the copy step can throw after the transaction has begun, which
    // skips the cancel in in_transaction. It is made up for here, and the exception is kept from
    // leaving the C interface.
    ko_db_transaction_cancel(db);
    return KO_ERROR_NO_MEMORY;
  }
}

// Adds the object or, for a known PO_ID, replaces it. No text may be null, as every column is NOT
// NULL.
KO_API int db_add_policy_object(ko_db_t *db, const char *po_id, const char *name,
                                const char *feature, const char *category, const char *type,
                                const char *digest, const char *legacy) {
  if (db == nullptr || po_id == nullptr || name == nullptr || feature == nullptr ||
      category == nullptr || type == nullptr || digest == nullptr || legacy == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return change(db, "INSERT INTO KO_POLICY_OBJECT VALUES(?, ?, ?, ?, ?, ?, ?)",
                {po_id, name, feature, category, type, digest, legacy});
}

// param_int and param_str may be null and are then stored as NULL. The '=' filters on these
// columns in the queries below do not match such a row. An existing pair of po_id and pso_id is
// replaced.
KO_API int db_add_policy_settings_object(ko_db_t *db, const char *po_id, const char *pso_id,
                                         const char *pso_name, const char *digest,
                                         const ko_variant_t *data, const char *param_int,
                                         const char *param_str, const char *timestamp) {
  if (db == nullptr || po_id == nullptr || pso_id == nullptr || pso_name == nullptr ||
      digest == nullptr || data == nullptr || timestamp == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return change(db, "INSERT INTO KO_POLICY_SETTINGS_OBJECT VALUES(?, ?, ?, ?, ?, ?, ?, ?) ",
                {po_id, pso_id, pso_name, digest, data, param_int, param_str, timestamp});
}

KO_API int db_add_policy_product_assignment(ko_db_t *db, const char *po_id, const char *product,
                                            const char *method, const char *param) {
  if (db == nullptr || po_id == nullptr || product == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // A null method or param is stored as "0", the value that removal and lookup search for.
  return change(db, "INSERT INTO KO_POLICY_PRODUCT_ASSIGNMENT VALUES(?, ?, ?, ?)",
                {po_id, product, or_zero(method), or_zero(param)});
}

// Changes the data under every policy that holds this PSO_ID; the by_key variant below limits it
// to one policy. Digest and timestamp stay as they were.
KO_API int db_update_policy_setting_object_data(ko_db_t *db, const ko_variant_t *data,
                                                const char *pso_id) {
  if (db == nullptr || data == nullptr || pso_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db, "UPDATE KO_POLICY_SETTINGS_OBJECT SET PSO_DATA = ? WHERE PSO_ID = ?",
                {data, pso_id});
}

// The two ids form the table's primary key, so at most one row changes.
KO_API int db_update_policy_settings_object_data_by_key(ko_db_t *db, const ko_variant_t *data,
                                                        const char *po_id, const char *pso_id) {
  if (db == nullptr || data == nullptr || po_id == nullptr || pso_id == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return change(db,
                "UPDATE KO_POLICY_SETTINGS_OBJECT SET PSO_DATA = ? WHERE PO_ID = ? AND PSO_ID = ?",
                {data, po_id, pso_id});
}

// Stamps all settings of the policies assigned to the product. A policy shared with another
// product is stamped for that one too: if P1 is assigned to A and B, a call for A also changes
// what a timestamp query for B finds.
KO_API int db_update_pso_degest_version_by_product(ko_db_t *db, const char *product,
                                                   const char *digest, const char *timestamp) {
  if (db == nullptr || product == nullptr || digest == nullptr || timestamp == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return change(db,
                "UPDATE KO_POLICY_SETTINGS_OBJECT SET PSO_DIGEST = ? , PSO_TIMESTAMP = ? WHERE "
                "PO_ID IN (SELECT MPPA.PO_ID from KO_POLICY_PRODUCT_ASSIGNMENT MPPA where "
                "MPPA.PPA_PRODUCT = ?)",
                {digest, timestamp, product});
}

// Selects the same rows as the function above but leaves their digests alone.
KO_API int db_update_pso_version_by_product(ko_db_t *db, const char *product,
                                            const char *timestamp) {
  if (db == nullptr || product == nullptr || timestamp == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db,
                "UPDATE KO_POLICY_SETTINGS_OBJECT SET PSO_TIMESTAMP = ? WHERE PO_ID IN (SELECT "
                "MPPA.PO_ID from KO_POLICY_PRODUCT_ASSIGNMENT MPPA where MPPA.PPA_PRODUCT = ?)",
                {timestamp, product});
}

// Stamps the settings of one policy, whichever products it is assigned to.
KO_API int db_update_pso_version_by_po(ko_db_t *db, const char *po_id, const char *timestamp) {
  if (db == nullptr || po_id == nullptr || timestamp == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db, "UPDATE KO_POLICY_SETTINGS_OBJECT SET PSO_TIMESTAMP = ? WHERE PO_ID = ?",
                {timestamp, po_id});
}

// Sets the digest of the object's own row; the digests of its settings are kept separately in
// PSO_DIGEST.
KO_API int db_update_po_digest(ko_db_t *db, const char *po_id, const char *digest) {
  if (db == nullptr || po_id == nullptr || digest == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db, "UPDATE KO_POLICY_OBJECT SET PO_DIGEST = ? WHERE PO_ID = ?", {digest, po_id});
}

KO_API int db_remove_policy_settings_object(ko_db_t *db, const char *po_id, const char *pso_id) {
  if (db == nullptr || po_id == nullptr || pso_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db, "DELETE FROM KO_POLICY_SETTINGS_OBJECT WHERE PO_ID = ? AND PSO_ID = ?",
                {po_id, pso_id});
}

// A null method or param removes just the rows stored without one, that is with "0"; it does not
// mean any method. The param is matched without regard to case, the method exactly.
KO_API int db_remove_policy_product_assignment(ko_db_t *db, const char *po_id, const char *product,
                                               const char *method, const char *param) {
  if (db == nullptr || po_id == nullptr || product == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return change(db,
                "DELETE FROM KO_POLICY_PRODUCT_ASSIGNMENT WHERE PO_ID = ? AND PPA_PRODUCT = ? AND "
                "PPA_METHOD = ? AND PPA_PARAM = ? COLLATE NOCASE",
                {po_id, product, or_zero(method), or_zero(param)});
}

KO_API int db_remove_policy_object(ko_db_t *db, const char *po_id) {
  if (db == nullptr || po_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The children go first and by name, so the result does not depend on foreign keys being
  // enforced. If a delete fails, the object's row is still there and the call can be repeated.
  for (const char *sql : {"DELETE FROM KO_POLICY_PRODUCT_ASSIGNMENT WHERE PO_ID = ?",
                          "DELETE FROM KO_POLICY_SETTINGS_OBJECT WHERE PO_ID = ?",
                          "DELETE FROM KO_POLICY_OBJECT WHERE PO_ID = ?"}) {
    const int rc = change(db, sql, {po_id});
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
}

KO_API int db_get_policy_data(ko_db_t *db, ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return query(db, "SELECT PSO_ID, PSO_DATA FROM KO_POLICY_SETTINGS_OBJECT", {}, out);
}

// 'user' is compared exactly, and params that differ in case are listed separately.
KO_API int db_get_ubp_assignment_user_list(ko_db_t *db, const char *product,
                                           ko_db_recordset_t **out) {
  if (db == nullptr || product == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return query(db,
               "SELECT DISTINCT MPPA.PPA_PARAM FROM KO_POLICY_PRODUCT_ASSIGNMENT MPPA WHERE "
               "MPPA.PPA_METHOD == 'user' AND MPPA.PPA_PRODUCT == ?",
               {product}, out);
}

KO_API int db_get_assignment_params(ko_db_t *db, const char *method, ko_db_recordset_t **out) {
  if (db == nullptr || method == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return query(db,
               "SELECT DISTINCT PPA_PARAM FROM KO_POLICY_PRODUCT_ASSIGNMENT WHERE PPA_METHOD = ?",
               {method}, out);
}

// A product is listed when one of its settings has the timestamp and one of its assigned objects
// has the marker name. These may be two different policies, which is why the marker is looked up
// in a subquery of its own.
KO_API int db_get_notified_product_list(ko_db_t *db, const char *timestamp,
                                        ko_db_recordset_t **out) {
  if (db == nullptr || timestamp == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return query(db,
               "SELECT DISTINCT MPPA.PPA_PRODUCT FROM KO_POLICY_OBJECT MPO, "
               "KO_POLICY_PRODUCT_ASSIGNMENT MPPA, KO_POLICY_SETTINGS_OBJECT MPSO WHERE MPO.PO_ID "
               "= MPSO.PO_ID AND MPO.PO_ID = MPPA.PO_ID AND MPSO.PSO_TIMESTAMP = ? AND "
               "MPPA.PPA_PRODUCT IN (SELECT DISTINCT PPA_PRODUCT FROM "
               "KO_POLICY_PRODUCT_ASSIGNMENT MPPA1, KO_POLICY_OBJECT MPO1 WHERE "
               "MPPA1.PO_ID=MPO1.PO_ID AND MPO1.PO_NAME = ?)",
               {timestamp, kEnforceMarker}, out);
}

KO_API int db_get_all_products(ko_db_t *db, ko_bool_t enforcing_only, ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The SQL compares the flag with 0 and 1, so any other true value has to be brought to 1; a
  // bound 2 would satisfy neither branch and return nothing.
  const int32_t flag = enforcing_only ? 1 : 0;
  return query(db,
               "SELECT DISTINCT PPA_PRODUCT FROM KO_POLICY_PRODUCT_ASSIGNMENT MPPA, "
               "KO_POLICY_OBJECT MPO WHERE MPPA.PO_ID=MPO.PO_ID AND ((? = 0) OR (? = 1 AND "
               "MPO.PO_NAME = ? ))",
               {flag, flag, kEnforceMarker}, out);
}

// Counts the pairs of assignment and enforcing object for the product, so an object assigned to it
// by two methods counts twice. *count is 0 when there are none.
KO_API int db_get_product_enforce(ko_db_t *db, const char *product, int32_t *count) {
  if (db == nullptr || product == nullptr || count == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_db_recordset_t *rows = nullptr;
  int rc = query(db,
                 "SELECT count(*) from (SELECT * FROM KO_POLICY_PRODUCT_ASSIGNMENT MPPA, "
                 "KO_POLICY_OBJECT MPO WHERE MPPA.PO_ID=MPO.PO_ID AND MPO.PO_TYPE=? AND "
                 "MPO.PO_NAME=?) output where output.PPA_PRODUCT=?",
                 {kEnforceType, kEnforceMarker, product}, &rows);
  if (rc != KO_OK) return rc;
  // count(*) gives one row even for no matches, but the recordset has to be moved to that row
  // before it can be read.
  rc = ko_db_recordset_next(rows);
  if (rc == KO_OK) rc = ko_db_recordset_get_int(rows, 1, count);
  ko_db_recordset_release(rows);
  return rc;
}

KO_API int db_get_policy_setting_object_id(ko_db_t *db, const char *product, const char *feature,
                                           const char *category, const char *type, const char *name,
                                           const char *pso_name, const char *param_int,
                                           const char *param_str, ko_db_recordset_t **out) {
  if (db == nullptr || product == nullptr || feature == nullptr || category == nullptr ||
      type == nullptr || out == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  // The four optional values filter together or not at all: with name given and pso_name null the
  // flag is 0, and the name is ignored as well.
  const int32_t all =
      name != nullptr && pso_name != nullptr && param_int != nullptr && param_str != nullptr;
  return query(db,
               "SELECT DISTINCT MPSO.PSO_ID, MPSO.PO_ID FROM KO_POLICY_OBJECT MPO, "
               "KO_POLICY_PRODUCT_ASSIGNMENT MPPA, KO_POLICY_SETTINGS_OBJECT MPSO WHERE MPO.PO_ID "
               "= MPSO.PO_ID AND MPO.PO_ID = MPPA.PO_ID AND MPPA.PPA_PRODUCT = ? AND "
               "MPO.PO_FEATURE = ? AND MPO.PO_CATEGORY = ? AND MPO.PO_TYPE = ? AND ((? = 0 ) OR "
               "(? = 1 AND MPO.PO_NAME = ? AND MPSO.PSO_NAME = ? AND MPSO.PSO_PARAM_INT = ? AND "
               "MPSO.PSO_PARAM_STR = ?))",
               {product, feature, category, type, all, all, or_empty(name), or_empty(pso_name),
                or_empty(param_int), or_empty(param_str)},
               out);
}

KO_API int db_get_product_policies_by_uri(ko_db_t *db, const char *product, const char *feature,
                                          const char *category, const char *type, const char *name,
                                          const char *pso_name, const char *param_int,
                                          const char *param_str, ko_db_recordset_t **out) {
  if (db == nullptr || product == nullptr || feature == nullptr || category == nullptr ||
      type == nullptr || name == nullptr || out == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  // Here the name is required and filters in every case; the other three values are used only when
  // all of them are given.
  const int32_t all = pso_name != nullptr && param_int != nullptr && param_str != nullptr;
  return query(db,
               "SELECT DISTINCT MPSO.PSO_DATA FROM KO_POLICY_OBJECT MPO, "
               "KO_POLICY_SETTINGS_OBJECT MPSO, KO_POLICY_PRODUCT_ASSIGNMENT MPPA WHERE MPO.PO_ID "
               "= MPPA.PO_ID AND MPO.PO_ID = MPSO.PO_ID AND MPPA.PPA_PRODUCT = ? AND "
               "MPO.PO_FEATURE = ? AND MPO.PO_CATEGORY = ? AND MPO.PO_TYPE = ? AND MPO.PO_NAME = "
               "? AND ((? = 0 ) OR (? = 1 AND MPSO.PSO_NAME = ? AND MPSO.PSO_PARAM_INT = ? AND "
               "MPSO.PSO_PARAM_STR = ?))",
               {product, feature, category, type, name, all, all, or_empty(pso_name),
                or_empty(param_int), or_empty(param_str)},
               out);
}

// Lists what identifies each setting together with its digest but without its data, so a caller
// can compare digests before fetching the data with db_get_product_policies.
KO_API int db_get_product_policies_metadata(ko_db_t *db, const char *product, const char *timestamp,
                                            const char *method, const char *param,
                                            ko_db_recordset_t **out) {
  return product_policies(db,
                          "SELECT DISTINCT MPO.PO_FEATURE, MPO.PO_CATEGORY, MPO.PO_TYPE, "
                          "MPO.PO_NAME, MPSO.PSO_NAME, MPSO.PSO_PARAM_INT, MPSO.PSO_PARAM_STR, "
                          "MPSO.PSO_DIGEST",
                          product, timestamp, method, param, out);
}

KO_API int db_get_product_policies(ko_db_t *db, const char *product, const char *timestamp,
                                   const char *method, const char *param, ko_db_recordset_t **out) {
  return product_policies(db,
                          "SELECT DISTINCT MPO.PO_FEATURE, MPO.PO_CATEGORY, MPO.PO_TYPE, "
                          "MPO.PO_NAME, MPSO.PSO_NAME, MPSO.PSO_PARAM_INT, MPSO.PSO_PARAM_STR, "
                          "MPSO.PSO_DIGEST, MPSO.PSO_DATA  ",
                          product, timestamp, method, param, out);
}

KO_API int db_get_policy_product_assignments(ko_db_t *db, const char *po_id, const char *product,
                                             const char *method, const char *param,
                                             ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const int32_t by_po = po_id != nullptr;
  const int32_t by_product = product != nullptr;
  // Unlike in product_policies, one of the two values is enough to switch the filter on, and the
  // missing one is searched as "0". So method "user" with a null param finds just the assignments
  // stored without a param.
  const int32_t by_method = method != nullptr || param != nullptr;
  return query(db,
               "SELECT DISTINCT * FROM KO_POLICY_PRODUCT_ASSIGNMENT WHERE (? = 0 OR PO_ID = ?) "
               "AND (? = 0 OR PPA_PRODUCT = ?) AND (? = 0 OR (PPA_METHOD = ? AND PPA_PARAM = ? "
               "COLLATE NOCASE))",
               {by_po, or_empty(po_id), by_product, or_empty(product), by_method, or_zero(method),
                or_zero(param)},
               out);
}

KO_API int db_get_policy_settings_objects(ko_db_t *db, const char *po_id, const char *pso_id,
                                          ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // 0 returns all rows, 1 those of one policy, 2 a single setting. A pso_id without a po_id gives
  // 0 and is ignored.
  const int32_t selector = po_id == nullptr ? 0 : (pso_id != nullptr ? 2 : 1);
  return query(db,
               "SELECT PO_ID, PSO_ID, PSO_DIGEST FROM KO_POLICY_SETTINGS_OBJECT WHERE ( (? = 0) "
               "OR (? = 1 AND  PO_ID = ?) OR (? = 2 AND PO_ID = ? AND PSO_ID = ?) ) ",
               {selector, selector, or_empty(po_id), selector, or_empty(po_id), or_empty(pso_id)},
               out);
}

KO_API int db_get_policy_objects(ko_db_t *db, const char *po_id, ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The comparison gives 1 for one policy and 0 for all, the two values the SQL tests.
  const int32_t selector = po_id != nullptr;
  return query(db,
               "SELECT PO_ID, PO_DIGEST FROM KO_POLICY_OBJECT WHERE ( (? = 0 ) OR ( ? = 1 AND "
               "PO_ID = ?) )",
               {selector, selector, or_empty(po_id)}, out);
}

// DATE_TIME is text, so the log functions below sort it as text. Callers need a fixed-width format
// with the largest unit first: "9:00" would sort after "10:00".
KO_API int ko_logger_db_schema_create(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return run_sql(db,
                 "CREATE TABLE IF NOT EXISTS AGENT_LOGS(DATE_TIME TEXT NOT NULL, SEVERITY TEXT NOT "
                 "NULL, FACILITY TEXT NOT NULL, MESSAGE TEXT NOT NULL)");
}

// Adds a row each time; the table has no unique columns, so equal entries are all kept.
KO_API int ko_logger_db_add_log(ko_db_t *db, const char *date_time, const char *severity,
                                const char *facility, const char *message) {
  if (db == nullptr || date_time == nullptr || severity == nullptr || facility == nullptr ||
      message == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return change(db, "INSERT INTO AGENT_LOGS VALUES(?, ?, ?, ?)",
                {date_time, severity, facility, message});
}

KO_API int ko_logger_db_get_logs(ko_db_t *db, ko_db_recordset_t **out) {
  if (db == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return query(db, "SELECT * FROM AGENT_LOGS ORDER BY DATE_TIME ASC", {}, out);
}

// Keeps the newest rows and deletes the rest: of five entries, a count of 3 removes the two
// oldest. ROWID tells rows apart even when their texts are equal. A count below 1 is refused; to
// SQLite a negative LIMIT means no limit, and nothing would be deleted.
KO_API int ko_logger_db_adjust_logs(ko_db_t *db, int32_t count) {
  if (db == nullptr || count < 1) return KO_ERROR_BAD_ARGUMENT;
  return change(db,
                "DELETE FROM AGENT_LOGS WHERE ROWID NOT IN (SELECT ROWID FROM AGENT_LOGS ORDER "
                "BY DATE_TIME DESC LIMIT ?)",
                {count});
}

}  // extern "C"
