// Connections, statements, recordsets and transactions over SQLCipher.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ko_database_internal.h"

namespace ko::db {

int engine_code(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
      return KO_OK;
    case SQLITE_NOMEM:
      return KO_ERROR_NO_MEMORY;
    default:
      return KO_DB_ERROR_ENGINE_BASE + (rc & 0xff);
  }
}

}  // namespace ko::db

namespace {

using ko::db::Connection;
using ko::db::engine_code;
using ko::db::Statement;

int exec(sqlite3 *db, const char *sql) {
  return engine_code(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

bool is_hex(const char *text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool only_blanks(const char *text) {
  for (; *text; ++text) {
    if (*text != ';' && *text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') {
      return false;
    }
  }
  return true;
}

// Puts the statement back to its start so that it holds no lock.
void finish_run(Statement &s) {
  sqlite3_reset(s.stmt);
}

// Ends the current run: recordsets of earlier runs answer 2 from now on.
void new_run(Statement &s) {
  finish_run(s);
  ++s.run;
}

bool current(const ko_db_recordset_t *rs) {
  return rs->run == rs->statement->run;
}

std::string savepoint_name(size_t level) {
  return "ko_db_level_" + std::to_string(level);
}

// Runs a transaction statement of the connection (its mutex held).
int control(Connection &c, const std::string &sql) {
  auto it = c.control.find(sql);
  if (it == c.control.end()) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(c.db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_code(rc);
    try {
      it = c.control.emplace(sql, stmt).first;
    } catch (const std::bad_alloc &) {
      // A statement nobody finalizes keeps the connection open for ever.
      sqlite3_finalize(stmt);
      throw;
    }
  }
  int rc = sqlite3_step(it->second);
  sqlite3_reset(it->second);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? KO_OK : engine_code(rc);
}

}  // namespace

extern "C" {

int ko_db_open(const char *path, int mode, ko_db_t **db) {
  if (!path || !*path || !db) return KO_ERROR_BAD_ARGUMENT;
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (mode) {
    case KO_DB_MODE_READ_ONLY:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case KO_DB_MODE_READ_WRITE:
    case KO_DB_MODE_READ_WRITE_CREATE:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    default:
      return KO_ERROR_UNSUPPORTED_VALUE;
  }
  sqlite3 *handle = nullptr;
  int rc = sqlite3_open_v2(path, &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(handle);
    return engine_code(rc);
  }
  // Another process may hold the file for a moment; wait for it rather than
  // failing at once.
  sqlite3_busy_timeout(handle, KO_DB_BUSY_TIMEOUT_MS);
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(handle);
  } catch (const std::bad_alloc &) {
    sqlite3_close_v2(handle);  // no owner took the handle
    return KO_ERROR_NO_MEMORY;
  }
  try {
    *db = new ko_db_t{std::move(connection)};
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;  // the connection's owner closed it
  }
  return KO_OK;
}

int ko_db_provision(ko_db_t *db) {
  if (!db) return KO_ERROR_BAD_ARGUMENT;
  Connection &c = *db->connection;
  std::lock_guard lock(c.mutex);
  if (c.statement_made || c.provisioned) return KO_ERROR_CONDITION_FAILED;
  // No statement of a database may load engine extensions: code from a
  // file path would run inside the agent.
  int enabled = 1;
  int rc = sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &enabled);
  if (rc != SQLITE_OK) return engine_code(rc);
  if (enabled) return KO_ERROR_INTERNAL;
  c.provisioned = true;
  return KO_OK;
}

int ko_db_key(ko_db_t *db, const char *key, size_t len) {
  if (!db || !key || len != KO_DB_KEY_HEX_LENGTH || strnlen(key, len) != len || !is_hex(key, len)) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  // Only hexadecimal digits reach the text, so it cannot be anything but
  // a raw key.
  char sql[32 + KO_DB_KEY_HEX_LENGTH];
  std::snprintf(sql, sizeof sql, "PRAGMA key = \"x'%.*s'\";", static_cast<int>(len), key);
  int rc = exec(db->connection->db, sql);
  std::memset(sql, 0, sizeof sql);
  return rc;
}

int ko_db_close(ko_db_t *db) {
  if (!db) return KO_ERROR_BAD_ARGUMENT;
  delete db;
  return KO_OK;
}

int ko_db_statement_create(ko_db_t *db, const char *sql, ko_db_statement_t **statement) {
  if (!db || !sql || !statement) return KO_ERROR_BAD_ARGUMENT;
  Connection &c = *db->connection;
  {
    std::lock_guard lock(c.mutex);
    c.statement_made = true;
  }
  sqlite3_stmt *stmt = nullptr;
  const char *tail = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &stmt, &tail);
  if (rc != SQLITE_OK) return engine_code(rc);
  // One statement per text: a second one would silently never run.
  if (!stmt || (tail && !only_blanks(tail))) {
    sqlite3_finalize(stmt);
    return KO_ERROR_BAD_ARGUMENT;
  }
  std::shared_ptr<Statement> s;
  try {
    s = std::make_shared<Statement>(db->connection, stmt);
  } catch (const std::bad_alloc &) {
    sqlite3_finalize(stmt);  // no owner took it: left alone it keeps the connection open
    return KO_ERROR_NO_MEMORY;
  }
  try {
    *statement = new ko_db_statement_t{std::move(s)};
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;  // the statement's owner finalized it
  }
  return KO_OK;
}

int ko_db_statement_set_int(ko_db_statement_t *statement, int position, int32_t value) {
  if (!statement || position < 1) return KO_ERROR_BAD_ARGUMENT;
  Statement &s = *statement->statement;
  new_run(s);
  return engine_code(sqlite3_bind_int(s.stmt, position, value));
}

int ko_db_statement_set_string(ko_db_statement_t *statement, int position, int copy,
                               const char *text, size_t len) {
  if (!statement || position < 1 || (!text && len)) return KO_ERROR_BAD_ARGUMENT;
  Statement &s = *statement->statement;
  new_run(s);
  if (!text) return engine_code(sqlite3_bind_null(s.stmt, position));
  return engine_code(sqlite3_bind_text64(s.stmt, position, text, len,
                                         copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
}

int ko_db_statement_execute(ko_db_statement_t *statement) {
  if (!statement) return KO_ERROR_BAD_ARGUMENT;
  Statement &s = *statement->statement;
  new_run(s);
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
  }
  finish_run(s);
  return rc == SQLITE_DONE ? KO_OK : engine_code(rc);
}

int ko_db_statement_execute_query(ko_db_statement_t *statement, ko_db_recordset_t **recordset) {
  if (!statement || !recordset) return KO_ERROR_BAD_ARGUMENT;
  Statement &s = *statement->statement;
  new_run(s);
  try {
    *recordset = new ko_db_recordset_t{statement->statement, s.run};
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_db_statement_release(ko_db_statement_t *statement) {
  if (!statement) return KO_ERROR_BAD_ARGUMENT;
  delete statement;
  return KO_OK;
}

int ko_db_recordset_next(ko_db_recordset_t *recordset) {
  if (!recordset) return KO_ERROR_BAD_ARGUMENT;
  if (!current(recordset)) return KO_ERROR_CONDITION_FAILED;
  if (recordset->done) return KO_ERROR_NO_MORE_ITEMS;
  Statement &s = *recordset->statement;
  int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) {
    recordset->row = true;
    return KO_OK;
  }
  recordset->row = false;
  recordset->done = true;
  finish_run(s);
  return rc == SQLITE_DONE ? KO_ERROR_NO_MORE_ITEMS : engine_code(rc);
}

int ko_db_recordset_release(ko_db_recordset_t *recordset) {
  if (!recordset) return KO_ERROR_BAD_ARGUMENT;
  // A walk left before its end still holds the engine's read lock.
  if (current(recordset) && !recordset->done) finish_run(*recordset->statement);
  delete recordset;
  return KO_OK;
}

int ko_db_transaction_begin(ko_db_t *db) {
  if (!db) return KO_ERROR_BAD_ARGUMENT;
  Connection &c = *db->connection;
  std::lock_guard lock(c.mutex);
  c.statement_made = true;
  if (sqlite3_get_autocommit(c.db)) c.levels.clear();  // the engine ended them itself
  bool savepoint = !c.levels.empty();
  try {
    // The outermost level takes the write lock at once: two writers that
    // both read first and then both tried to write would deadlock. A
    // read-only database can take no write lock and needs none.
    const bool read_only = sqlite3_db_readonly(c.db, "main") == 1;
    std::string sql = savepoint   ? "SAVEPOINT " + savepoint_name(c.levels.size())
                      : read_only ? std::string("BEGIN")
                                  : std::string("BEGIN IMMEDIATE");
    // Room for the level first: a transaction the engine opened but the
    // connection did not record could never be ended or cancelled.
    c.levels.reserve(c.levels.size() + 1);
    int rc = control(c, sql);
    if (rc != KO_OK) return rc;
    c.levels.push_back(savepoint);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_db_transaction_end(ko_db_t *db) {
  if (!db) return KO_ERROR_BAD_ARGUMENT;
  Connection &c = *db->connection;
  std::lock_guard lock(c.mutex);
  if (c.levels.empty()) return KO_ERROR_CONDITION_FAILED;
  if (sqlite3_get_autocommit(c.db)) {
    // The engine rolled the transaction back after an error of its own.
    c.levels.clear();
    return engine_code(SQLITE_ABORT);
  }
  try {
    bool savepoint = c.levels.back();
    std::string sql =
        savepoint ? "RELEASE " + savepoint_name(c.levels.size() - 1) : std::string("COMMIT");
    int rc = control(c, sql);
    if (rc != KO_OK) return rc;  // still open: the caller cancels it
    c.levels.pop_back();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_db_transaction_cancel(ko_db_t *db) {
  if (!db) return KO_ERROR_BAD_ARGUMENT;
  Connection &c = *db->connection;
  std::lock_guard lock(c.mutex);
  if (c.levels.empty()) return KO_ERROR_CONDITION_FAILED;
  if (sqlite3_get_autocommit(c.db)) {
    c.levels.clear();  // already rolled back by the engine
    return KO_OK;
  }
  try {
    bool savepoint = c.levels.back();
    int rc;
    if (savepoint) {
      std::string name = savepoint_name(c.levels.size() - 1);
      rc = control(c, "ROLLBACK TO " + name);
      if (rc == KO_OK) rc = control(c, "RELEASE " + name);
    } else {
      rc = control(c, "ROLLBACK");
    }
    if (rc != KO_OK) return rc;
    c.levels.pop_back();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

}  // extern "C"
