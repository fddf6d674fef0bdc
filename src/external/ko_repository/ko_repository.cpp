// Repository tables of the agent's policy database.
#include "ko_repository.h"

#include "ko_database.h"

namespace {

// Running these again leaves existing tables as they are, columns included. Inserting a NAME that
// is already present replaces the old row.
constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS AGENT_REPOSITORIES(NAME TEXT NOT NULL, URL TEXT NOT NULL, "
    "TYPE INTEGER NOT NULL, ENABLED INTEGER NOT NULL, ORDER_INDEX INTEGER NOT NULL, "
    "PRIMARY KEY (NAME) ON CONFLICT REPLACE)",
    "CREATE TABLE IF NOT EXISTS AGENT_REPOSITORY_SETTINGS(NAME TEXT NOT NULL, VALUE TEXT, "
    "PRIMARY KEY (NAME) ON CONFLICT REPLACE)"};

// Releases the statement whether or not it succeeded and returns the result of the execution.
int run(ko_db_t *db, const char *sql) {
  ko_db_statement_t *statement = nullptr;
  int rc = ko_db_statement_create(db, sql, &statement);
  if (rc != KO_OK) return rc;
  rc = ko_db_statement_execute(statement);
  ko_db_statement_release(statement);
  return rc;
}

}  // namespace

extern "C" int ko_repository_db_create_schema(struct ko_db_s *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // One transaction covers both tables, so a failure on the second also undoes the first.
  int rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  for (const char *sql : kSchema) {
    rc = run(db, sql);
    if (rc != KO_OK) {
      ko_db_transaction_cancel(db);
      // Returns the error of the failed statement, not the outcome of the cancel.
      return rc;
    }
  }
  return ko_db_transaction_end(db);
}
