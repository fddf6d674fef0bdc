// Objects of the database library. The engine's connection and statements
// are shared: a statement keeps its connection alive, a recordset its
// statement, so either may outlive the handle it was made from.
#ifndef KO_EXTERNAL_KO_DATABASE_INTERNAL_H
#define KO_EXTERNAL_KO_DATABASE_INTERNAL_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ko_database.h"

namespace ko::db {

struct Connection {
  explicit Connection(sqlite3 *handle) : db(handle) {}
  ~Connection() {
    for (auto &entry : control) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  sqlite3 *db;
  std::mutex mutex;  // guards the fields below
  bool statement_made = false;
  bool provisioned = false;
  // One entry per open transaction level: false for the outermost
  // transaction, true for a savepoint inside it.
  std::vector<bool> levels;
  // The transaction statements, prepared once: a datastore set opens and
  // closes a level for every value.
  std::map<std::string, sqlite3_stmt *> control;
};

struct Statement {
  Statement(std::shared_ptr<Connection> c, sqlite3_stmt *s) : connection(std::move(c)), stmt(s) {}
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  std::shared_ptr<Connection> connection;
  sqlite3_stmt *stmt;
  uint64_t run = 0;  // counts the runs; a recordset belongs to one run
};

// Maps an engine result code to the library's numbering.
int engine_code(int rc);

}  // namespace ko::db

struct ko_db_s {
  std::shared_ptr<ko::db::Connection> connection;
};

struct ko_db_statement_s {
  std::shared_ptr<ko::db::Statement> statement;
};

struct ko_db_recordset_s {
  std::shared_ptr<ko::db::Statement> statement;
  uint64_t run;
  bool row = false;   // a row is current
  bool done = false;  // the last row has been passed
};

#endif  // KO_EXTERNAL_KO_DATABASE_INTERNAL_H
