// The proxy tables of the policy database: the configured proxies and the
// proxy policy. Every value reaches SQL as a bound parameter.
#include <cstring>
#include <memory>
#include <string>

#include "ko/ko_proxy_db.h"
#include "ko_database.h"
#include "utils/proxy/ko_proxy_internal.h"
#include "utils/proxy/ko_proxy_variant.h"

namespace {

using namespace ko::proxy_detail;

// Stores and reads the configured proxies and the one policy row through prepared statements. The
// database functions check their arguments, prepare one of the constant SQL texts, bind values by
// position and execute; the readers step through a recordset and let a helper fill a record from
// each row by column number. Positions count from 1 and follow the column order of the two CREATE
// statements, because the INSERT and SELECT texts name no columns, so a schema change has to be
// carried into the binders and the row readers. Creating the schema and storing a policy touch
// both tables and run in a transaction.
constexpr const char *kCreateProxies =
    "CREATE TABLE IF NOT EXISTS AGENT_PROXIES(SERVER TEXT, PORT INTEGER, PROTOCOL_TYPE INTEGER "
    "NOT NULL, FLAG INTEGER NOT NULL, USE_AUTH INTEGER NOT NULL, USER_NAME TEXT, PASSWORD TEXT, "
    "PRIMARY KEY (SERVER, PORT, PROTOCOL_TYPE, FLAG) ON CONFLICT REPLACE)";
constexpr const char *kCreateConfig =
    "CREATE TABLE IF NOT EXISTS AGENT_PROXY_CONFIG(PROXY_USAGE INTEGER NOT NULL, BYPASS_LOCAL "
    "INTEGER NOT NULL, ALLOW_USER_CONFIG INTEGER NOT NULL, EXCLUSION_LIST TEXT, "
    "SYSTEM_PROXY_HTTP_AUTH_REQD INTEGER, SYSTEM_PROXY_HTTP_USER TEXT, SYSTEM_PROXY_HTTP_PASSWD "
    "TEXT, SYSTEM_PROXY_FTP_AUTH_REQD INTEGER, SYSTEM_PROXY_FTP_USER TEXT, "
    "SYSTEM_PROXY_FTP_PASSWD TEXT, PRIMARY KEY (PROXY_USAGE, BYPASS_LOCAL, ALLOW_USER_CONFIG) ON "
    "CONFLICT REPLACE)";

// The table's conflict rule turns this into a replacement when server, port, protocol type and
// flag all match a stored row. The same server and port under flag 1 and flag 2 are two separate
// rows.
constexpr const char *kInsertProxy = "INSERT INTO  AGENT_PROXIES VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char *kDeleteProxies = "DELETE FROM AGENT_PROXIES";
// The literal has to agree with KO_PROXY_FLAG_GLOBAL, as the 2 in the local query has to agree
// with KO_PROXY_FLAG_LOCAL: rows are written with the proxy's own flag value and found again by
// these numbers.
constexpr const char *kDeleteGlobalProxies = "DELETE FROM AGENT_PROXIES WHERE FLAG = 1";
constexpr const char *kDeleteProxy =
    "DELETE FROM AGENT_PROXIES WHERE SERVER = ? AND PORT = ? AND PROTOCOL_TYPE = ? AND FLAG = ?";
constexpr const char *kSelectGlobalProxies = "SELECT * FROM AGENT_PROXIES WHERE FLAG = 1";
constexpr const char *kSelectLocalProxies = "SELECT * FROM AGENT_PROXIES WHERE FLAG = 2";
constexpr const char *kSelectProxies = "SELECT * FROM AGENT_PROXIES";
constexpr const char *kInsertConfig =
    "INSERT INTO  AGENT_PROXY_CONFIG VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The configuration is one row. Should a database hold several (written
// before a store replaced the old row), the one stored last is read.
constexpr const char *kSelectConfig =
    "SELECT * FROM AGENT_PROXY_CONFIG ORDER BY rowid DESC LIMIT 1";
constexpr const char *kDeleteConfig = "DELETE FROM AGENT_PROXY_CONFIG";

// The deleters below tie each C handle to a unique_ptr, so the many early returns on a failing
// code need no release calls of their own.
struct statement_release {
  void operator()(ko_db_statement_t *st) const { ko_db_statement_release(st); }
};
struct recordset_release {
  void operator()(ko_db_recordset_t *rs) const { ko_db_recordset_release(rs); }
};
struct config_release {
  void operator()(ko_proxy_config_t *config) const { ko_proxy_config_release(config); }
};
struct list_release {
  void operator()(ko_proxy_list_t *list) const { ko_proxy_list_release(list); }
};
struct proxy_release {
  void operator()(ko_proxy_t *proxy) const { ko_proxy_release(proxy); }
};
using statement_ptr = std::unique_ptr<ko_db_statement_t, statement_release>;
using recordset_ptr = std::unique_ptr<ko_db_recordset_t, recordset_release>;
using config_ptr = std::unique_ptr<ko_proxy_config_t, config_release>;
using list_ptr = std::unique_ptr<ko_proxy_list_t, list_release>;
using proxy_ptr = std::unique_ptr<ko_proxy_t, proxy_release>;

// Hands the new statement over only on success; on failure the caller's pointer keeps what it held
// and the code says why.
int prepare(ko_db_t *db, const char *sql, statement_ptr *statement) {
  ko_db_statement_t *made = nullptr;
  const int rc = ko_db_statement_create(db, sql, &made);
  if (rc == KO_OK) statement->reset(made);
  return rc;
}

// An absent text binds NULL.
int bind_text(ko_db_statement_t *statement, int position, const text_t &text) {
  if (!text) return ko_db_statement_set_string(statement, position, 1, nullptr, 0);
  // The length is passed along with the pointer, so an empty text is bound as a text of length 0
  // and stays distinct from an absent one.
  return ko_db_statement_set_string(statement, position, 1, text->data(), text->size());
}

int bind_flag(ko_db_statement_t *statement, int position, bool flag) {
  return ko_db_statement_set_int(statement, position, flag ? 1 : 0);
}

// Runs a statement without values.
int run(ko_db_t *db, const char *sql) {
  statement_ptr statement;
  const int rc = prepare(db, sql, &statement);
  return rc != KO_OK ? rc : ko_db_statement_execute(statement.get());
}

// Runs body inside a transaction of its own (a savepoint inside the
// caller's): kept when body answers 0, rolled back otherwise, and body's
// failure is what the caller hears.
template <typename Body>
int in_transaction(ko_db_t *db, Body &&body) {
  int rc = ko_db_transaction_begin(db);
  // When the transaction can't be opened, body does not run and there is nothing to roll back.
  if (rc != KO_OK) return rc;
  rc = body();
  if (rc != KO_OK) {
    // The result of the rollback is dropped on purpose of the contract above: body's code is the
    // one returned.
    ko_db_transaction_cancel(db);
    return rc;
  }
  // Ending the transaction can fail too, so success is reported only with its result.
  return ko_db_transaction_end(db);
}

// A copy of a text column; NULL leaves the text absent.
int read_text(ko_db_recordset_t *rs, int column, text_t *out) {
  const char *text = nullptr;
  const int rc = ko_db_recordset_get_string(rs, column, &text);
  if (rc != KO_OK) return rc;
  if (text == nullptr) {
    out->reset();
    return KO_OK;
  }
  // Copying the text may need memory, so it runs under guarded with KO_ERROR_NO_MEMORY as the
  // answer for a failed copy.
  return guarded(KO_ERROR_NO_MEMORY, [&] {
    out->emplace(text);
    return KO_OK;
  });
}

int read_flag(ko_db_recordset_t *rs, int column, bool *out) {
  std::int32_t value = 0;
  const int rc = ko_db_recordset_get_int(rs, column, &value);
  // Any value other than 0 counts as true, so a stored 2 reads as true. On failure the caller's
  // variable is left as it was.
  if (rc == KO_OK) *out = value != 0;
  return rc;
}

// Binds the four key columns at positions 1 to 4. Insert and delete share this helper, so the
// first four placeholders of both SQL texts must stay in the same order. Each step runs only while
// the previous one succeeded, and the first failure is returned.
int bind_proxy_key(ko_db_statement_t *st, const ko_proxy_t *proxy) {
  int rc = bind_text(st, 1, proxy->address);
  if (rc == KO_OK) rc = ko_db_statement_set_int(st, 2, proxy->port);
  if (rc == KO_OK) rc = ko_db_statement_set_int(st, 3, proxy->protocol_type);
  if (rc == KO_OK) rc = ko_db_statement_set_int(st, 4, proxy->flag);
  return rc;
}

// One row of AGENT_PROXIES as a proxy record.
int read_proxy_row(ko_db_recordset_t *rs, ko_proxy_t *proxy) {
  // Stays null for a NULL column. The row is then still read to the end, and it is the caller that
  // drops a proxy without an address.
  const char *server = nullptr;
  int rc = ko_db_recordset_get_string(rs, 1, &server);
  if (rc != KO_OK) return rc;
  // The address goes through the setter, so an IPv6 literal stored without
  // brackets comes back in them; a NULL server leaves the proxy without one.
  if (server != nullptr) rc = ko_proxy_set_address(proxy, server);
  if (rc == KO_OK) rc = ko_db_recordset_get_int(rs, 2, &proxy->port);
  if (rc == KO_OK) rc = ko_db_recordset_get_int(rs, 3, &proxy->protocol_type);
  if (rc == KO_OK) rc = ko_db_recordset_get_int(rs, 4, &proxy->flag);
  bool use_auth = false;
  if (rc == KO_OK) rc = read_flag(rs, 5, &use_auth);
  // Leaves for two reasons at once: a failed read returns its code, and a row without
  // authentication returns KO_OK with the credential columns unread.
  if (rc != KO_OK || !use_auth) return rc;
  // Both texts are read into locals first, so a failure on the second column can't leave the proxy
  // with a user and no password.
  text_t user, password;
  rc = read_text(rs, 6, &user);
  if (rc == KO_OK) rc = read_text(rs, 7, &password);
  if (rc != KO_OK) return rc;
  // Authentication needs both credentials; a row missing one reads as a
  // proxy without authentication.
  if (user && password) {
    proxy->user = std::move(user);
    proxy->password = std::move(password);
    proxy->use_auth = true;
  }
  return KO_OK;
}

// Fills config from the current row of AGENT_PROXY_CONFIG.
int read_config_row(ko_db_recordset_t *rs, ko_proxy_config_t *config) {
  // The usage type is read first because it decides below whether the credential columns are
  // looked at.
  int rc = ko_db_recordset_get_int(rs, 1, &config->proxy_usage_type);
  if (rc == KO_OK) rc = read_flag(rs, 2, &config->bypass_local);
  if (rc == KO_OK) rc = read_flag(rs, 3, &config->allow_local_proxy_configuration);
  if (rc == KO_OK) rc = read_text(rs, 4, &config->exclusion_urls);
  if (rc != KO_OK) return rc;
  // Only the system proxy uses these credentials; other usage types ignore
  // whatever the columns hold.
  if (config->proxy_usage_type != KO_PROXY_USAGE_TYPE_SYSTEM) return KO_OK;
  // Dereferenced without a check, so config must come with its auth object, as the one from
  // ko_proxy_config_create is expected to.
  system_auth &auth = *config->auth;
  rc = read_flag(rs, 5, &auth.http_auth_required);
  // User and password are read only when their flag is set. With HTTP flag 1 and FTP flag 0,
  // columns 6 and 7 are read while 9 and 10 are skipped.
  if (rc == KO_OK && auth.http_auth_required) {
    rc = read_text(rs, 6, &auth.http_user);
    if (rc == KO_OK) rc = read_text(rs, 7, &auth.http_password);
  }
  if (rc == KO_OK) rc = read_flag(rs, 8, &auth.ftp_auth_required);
  if (rc == KO_OK && auth.ftp_auth_required) {
    rc = read_text(rs, 9, &auth.ftp_user);
    if (rc == KO_OK) rc = read_text(rs, 10, &auth.ftp_password);
  }
  return rc;
}

int insert_config_row(ko_db_t *db, const ko_proxy_config_t *config) {
  statement_ptr statement;
  int rc = prepare(db, kInsertConfig, &statement);
  if (rc != KO_OK) return rc;
  ko_db_statement_t *st = statement.get();
  // Stands in when the configuration has no auth object, so all ten placeholders are still bound.
  // It has to outlive the reference taken on the next line.
  const system_auth none;
  const system_auth &auth = config->auth ? *config->auth : none;
  rc = ko_db_statement_set_int(st, 1, config->proxy_usage_type);
  if (rc == KO_OK) rc = bind_flag(st, 2, config->bypass_local);
  if (rc == KO_OK) rc = bind_flag(st, 3, config->allow_local_proxy_configuration);
  if (rc == KO_OK) rc = bind_text(st, 4, config->exclusion_urls);
  // The credentials are written for every usage type and whatever the flags say; it is the reader
  // that decides which of them count.
  if (rc == KO_OK) rc = bind_flag(st, 5, auth.http_auth_required);
  if (rc == KO_OK) rc = bind_text(st, 6, auth.http_user);
  if (rc == KO_OK) rc = bind_text(st, 7, auth.http_password);
  if (rc == KO_OK) rc = bind_flag(st, 8, auth.ftp_auth_required);
  if (rc == KO_OK) rc = bind_text(st, 9, auth.ftp_user);
  if (rc == KO_OK) rc = bind_text(st, 10, auth.ftp_password);
  return rc != KO_OK ? rc : ko_db_statement_execute(st);
}

// Stores every proxy of the list. An element that is not a proxy table with
// an address is no proxy of the list (it is never listed or tried either)
// and is passed over.
int insert_list_proxies(ko_db_t *db, const ko_proxy_list_t *list) {
  size_t size = 0;
  int rc = ko_proxy_list_size(list, &size);
  if (rc != KO_OK) return rc;
  // The list is indexed by int, so the loop stops after index INT32_MAX rather than let the cast
  // below turn a larger size_t into another index.
  for (size_t i = 0; i < size && i <= static_cast<size_t>(INT32_MAX); ++i) {
    ko_proxy_t *got = nullptr;
    rc = ko_proxy_list_get_proxy(list, static_cast<int>(i), &got);
    if (rc == KO_ERROR_CONDITION_FAILED) continue;  // not a table
    if (rc != KO_OK) return KO_ERROR_NO_MEMORY;
    // Takes ownership right after the successful get, so the proxy is released on each way out of
    // this pass, including the continue below.
    proxy_ptr proxy(got);
    // Needed before the insert: ko_proxy_db_add_proxy answers KO_ERROR_BAD_ARGUMENT for a proxy
    // without an address, and that would roll back the whole policy.
    if (!has_address(proxy->address)) continue;
    rc = ko_proxy_db_add_proxy(db, proxy.get());
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
}

}  // namespace

extern "C" {

// Either both tables exist afterwards or the call has changed nothing. IF NOT EXISTS makes a
// repeated call harmless to stored rows; it also means that an existing table keeps its old
// columns.
KO_API int ko_proxy_db_create_schema(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return in_transaction(db, [db] {
    const int rc = run(db, kCreateProxies);
    return rc != KO_OK ? rc : run(db, kCreateConfig);
  });
}

// Adds a proxy or, for a key already stored, replaces its row including the credentials. The
// address is required because it is part of the key and rows without one are dropped on reading.
KO_API int ko_proxy_db_add_proxy(ko_db_t *db, const ko_proxy_t *proxy) {
  if (db == nullptr || proxy == nullptr || !has_address(proxy->address))
    return KO_ERROR_BAD_ARGUMENT;
  statement_ptr statement;
  int rc = prepare(db, kInsertProxy, &statement);
  if (rc != KO_OK) return rc;
  ko_db_statement_t *st = statement.get();
  rc = bind_proxy_key(st, proxy);
  if (rc == KO_OK) rc = bind_flag(st, 5, proxy->use_auth);
  // Without use_auth both credential columns become NULL, so a user or password still held by the
  // record is not written to the database.
  const text_t none;
  if (rc == KO_OK) rc = bind_text(st, 6, proxy->use_auth ? proxy->user : none);
  if (rc == KO_OK) rc = bind_text(st, 7, proxy->use_auth ? proxy->password : none);
  return rc != KO_OK ? rc : ko_db_statement_execute(st);
}

KO_API int ko_proxy_db_remove_all_proxies(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return run(db, kDeleteProxies);
}

KO_API int ko_proxy_db_remove_all_global_proxies(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return run(db, kDeleteGlobalProxies);
}

// Only address, port, protocol type and flag select the row; the credentials play no part. A proxy
// that differs in its flag alone is left in place.
KO_API int ko_proxy_db_remove_proxy(ko_db_t *db, const ko_proxy_t *proxy) {
  if (db == nullptr || proxy == nullptr || !has_address(proxy->address))
    return KO_ERROR_BAD_ARGUMENT;
  statement_ptr statement;
  int rc = prepare(db, kDeleteProxy, &statement);
  if (rc != KO_OK) return rc;
  rc = bind_proxy_key(statement.get(), proxy);
  return rc != KO_OK ? rc : ko_db_statement_execute(statement.get());
}

KO_API int ko_proxy_db_get_all_proxies(ko_db_t *db, int flag, ko_proxy_list_t **list) {
  if (db == nullptr || list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Any flag other than the two named ones selects the proxies of both kinds.
  const char *sql = flag == KO_PROXY_FLAG_GLOBAL  ? kSelectGlobalProxies
                    : flag == KO_PROXY_FLAG_LOCAL ? kSelectLocalProxies
                                                  : kSelectProxies;
  // Declared outside the block so that the rows outlive the statement, which is released at the
  // closing brace before the walk starts.
  recordset_ptr rows;
  {
    statement_ptr statement;
    int rc = prepare(db, sql, &statement);
    if (rc != KO_OK) return rc;
    ko_db_recordset_t *rs = nullptr;
    rc = ko_db_statement_execute_query(statement.get(), &rs);
    if (rc != KO_OK) return rc;
    rows.reset(rs);
  }
  ko_proxy_list_t *made = nullptr;
  if (ko_proxy_list_create(&made) != KO_OK) return KO_ERROR_BAD_ARGUMENT;
  list_ptr found(made);
  size_t count = 0;
  int rc = KO_OK;
  // The assignment keeps the code that ended the loop for the check after it. Two rows give KO_OK
  // twice and then KO_ERROR_NO_MORE_ITEMS.
  while ((rc = ko_db_recordset_next(rows.get())) == KO_OK) {
    ko_proxy_t *record = nullptr;
    if (ko_proxy_create(&record) != KO_OK) return KO_ERROR_NO_MEMORY;
    proxy_ptr proxy(record);
    rc = read_proxy_row(rows.get(), proxy.get());
    if (rc != KO_OK) return rc;
    if (!has_address(proxy->address)) continue;
    rc = ko_proxy_list_add_proxy(found.get(), proxy.get());
    if (rc != KO_OK) return rc;
    // Counts the proxies really added, not the rows read, so a table holding only rows without an
    // address counts as empty.
    ++count;
  }
  // Only the end of the rows ends the walk well; a failing step is reported,
  // never handed out as a shorter list.
  if (rc != KO_ERROR_NO_MORE_ITEMS) return rc;
  // With nothing found the call still answers KO_OK but leaves *list untouched, so the caller
  // should set it to null beforehand. Otherwise the caller owns the list.
  if (count > 0) *list = found.release();
  return KO_OK;
}

KO_API int ko_proxy_db_add_proxy_config(ko_db_t *db, const ko_proxy_config_t *config) {
  if (db == nullptr || config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The new row replaces every stored one, whatever its usage, bypass and
  // allow columns: the policy is one row. Row and proxies are kept together
  // or not at all.
  return in_transaction(db, [db, config] {
    // The delete has to come first. The key spans usage, bypass and allow, so a stored row (1, 0,
    // 1) would survive the insert of (1, 1, 1), as the two do not conflict.
    int rc = run(db, kDeleteConfig);
    if (rc == KO_OK) rc = insert_config_row(db, config);
    // Proxies are added to those already stored; rows with other keys stay. A null list leaves
    // AGENT_PROXIES as it is.
    if (rc == KO_OK && config->proxy_list != nullptr)
      rc = insert_list_proxies(db, config->proxy_list);
    return rc;
  });
}

// Reads the policy row alone; the stored proxies are fetched separately through
// ko_proxy_db_get_all_proxies. The caller's pointer is written only on success, and the caller
// then owns the configuration.
KO_API int ko_proxy_db_get_proxy_config(ko_db_t *db, ko_proxy_config_t **config) {
  if (db == nullptr || config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_config_t *made = nullptr;
  int rc = ko_proxy_config_create(&made);
  if (rc != KO_OK) return rc;
  config_ptr read(made);
  recordset_ptr rows;
  {
    statement_ptr statement;
    rc = prepare(db, kSelectConfig, &statement);
    if (rc != KO_OK) return rc;
    ko_db_recordset_t *rs = nullptr;
    rc = ko_db_statement_execute_query(statement.get(), &rs);
    if (rc != KO_OK) return rc;
    rows.reset(rs);
  }
  rc = ko_db_recordset_next(rows.get());
  // No row is an answer of its own, KO_ERROR_NOT_FOUND, so callers can tell a missing policy from
  // a database failure.
  if (rc == KO_ERROR_NO_MORE_ITEMS) return KO_ERROR_NOT_FOUND;
  if (rc != KO_OK) return rc;
  rc = read_config_row(rows.get(), read.get());
  if (rc != KO_OK) return rc;
  *config = read.release();
  return KO_OK;
}

// Builds the policy in memory without touching the database. The caller owns the result.
KO_API int ko_proxy_db_get_default_proxy_config(ko_proxy_config_t **config) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_config_t *made = nullptr;
  int rc = ko_proxy_config_create(&made);
  if (rc != KO_OK) return rc;
  config_ptr fallback(made);
  // The text assignments may need memory; on failure fallback releases the half-filled
  // configuration.
  rc = guarded(KO_ERROR_NO_MEMORY, [&] {
    made->proxy_usage_type = KO_PROXY_USAGE_TYPE_SYSTEM;
    made->exclusion_urls.emplace("0");
    system_auth &auth = *made->auth;
    auth.http_user.emplace("0");
    auth.http_password.emplace("0");
    auth.ftp_user.emplace("0");
    auth.ftp_password.emplace("0");
    return KO_OK;
  });
  if (rc != KO_OK) return rc;
  ko_proxy_config_set_proxy_list(made, nullptr);
  *config = fallback.release();
  return KO_OK;
}

// Removes the policy row only; the proxies stored along with it remain.
KO_API int ko_proxy_db_remove_proxy_config(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return run(db, kDeleteConfig);
}

}  // extern "C"
