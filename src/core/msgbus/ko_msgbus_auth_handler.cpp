// The trust store over the agent database library (see the header).
#include "core/msgbus/ko_msgbus_auth_handler.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_conf.h"
#include "ko/ko_dispatcher.h"
#include "ko_database.h"

// Keeps the trust rows of bus processes in a database table and reads them back by pid and
// creation time. A handler holds either a database it was given or a path; in the second case each
// operation opens, keys and closes the file itself. Reads go through query_row, writes through
// run_in_transaction, and both kinds bracket their work with open_store and close_store. The
// creation time is turned into text by the same function for writing and for searching, so the two
// compare equal.
const char kKoMsgbusAuthInfoTable[] =
    "CREATE TABLE IF NOT EXISTS KO_MSGBUS_AUTH_INFO(PID INTEGER, TRUST_LEVEL INTEGER, EXE_PATH "
    "TEXT, SUBJECT_NAME TEXT, SIGNER_NAME TEXT, GID INTEGER, UID INTEGER, SID TEXT, "
    "INSTNACE_COUNT INTEGER, CREATION_TIME TEXT, PRIMARY KEY (PID) ON CONFLICT REPLACE)";

// db_set decides for the handler's whole life whether the given database or the file at db_path is
// used. The logger and provider are plain pointers that the handler does not free, so they must
// outlive it.
struct ko_msgbus_auth_handler_s {
  ko_db_t *db = nullptr;  // the bus's, borrowed
  bool db_set = false;
  ko_logger_t *logger = nullptr;
  ko_msgbus_s *bus = nullptr;
  ko_msgbus_crypto_provider_s *provider = nullptr;
  std::string db_path;
};

namespace {

// Counts the terminating zero, so the longest path that fits has 259 characters.
constexpr size_t kMaxPath = 260;

// The creation time as the text the row keeps (64 bits do not fit the
// library's integer binding).
std::string time_text(uint64_t t) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes hold it with its
  // terminating zero.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, t);
  return text;
}

int bind_text(ko_db_statement_t *s, int position, const std::string &text) {
  return ko_db_statement_set_string(s, position, 1, text.c_str(), text.size());
}

// The database for one statement: the bus's, or the file opened (read-only
// for a reader) and keyed with the agent key hash, under the dispatcher
// lock.
int open_store(ko_msgbus_auth_handler_t *h, ko_db_t **db, bool write = false) {
  // A given database is handed back as it is: it is neither locked, provisioned nor keyed here, so
  // it must already be usable.
  if (h->db_set) {
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_DEBUG, "msgbus DB is already set");
    *db = h->db;
    return KO_OK;
  }
  if (!write) KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_DEBUG, "Opening msgbus DB in read only mode");
  ko_dispatcher_t *dispatcher = nullptr;
  // The lock is held across opening, provisioning and keying, and is released on success and
  // failure alike before the result is looked at.
  ko_dispatcher_lock(&dispatcher);
  ko_db_t *opened = nullptr;
  int rc =
      ko_db_open(h->db_path.c_str(), write ? KO_DB_MODE_READ_WRITE : KO_DB_MODE_READ_ONLY, &opened);
  char hash[64];
  // Each step runs only while rc is still KO_OK, so the first error skips the rest and is the one
  // returned. A handler without a provider cannot obtain the key hash and therefore cannot use the
  // file.
  if (rc == KO_OK)
    rc = h->provider != nullptr ? h->provider->ops->get_agent_key_hash_encoded(h->provider, hash)
                                : KO_ERROR_BAD_ARGUMENT;
  if (rc == KO_OK) rc = ko_db_provision(opened);
  if (rc == KO_OK) rc = ko_db_key(opened, hash, sizeof hash);
  ko_dispatcher_unlock(dispatcher);
  if (rc != KO_OK) {
    // The caller's pointer is not set on failure, so a database that opened but could not be keyed
    // has to be closed here.
    if (opened != nullptr) ko_db_close(opened);
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_WARNING,
                  "Unable to open msgbus auth info db at <%s>, rc = <%ld>", h->db_path.c_str(),
                  static_cast<long>(rc));
    return rc;
  }
  *db = opened;
  return KO_OK;
}

// Counterpart of every successful open_store. It closes only what open_store opened; a given
// database stays open for its owner.
void close_store(ko_msgbus_auth_handler_t *h, ko_db_t *db) {
  if (!h->db_set && db != nullptr) ko_db_close(db);
}

// Runs one query by pid and creation time; on a row of that process, read
// is called with the recordset. found tells whether there was one.
template <typename Read>
int query_row(ko_msgbus_auth_handler_t *h, const char *sql, int32_t pid, uint64_t creation_time,
              bool *found, Read read) {
  *found = false;
  ko_db_t *db = nullptr;
  int rc = open_store(h, &db);
  if (rc != KO_OK) return rc;
  ko_db_statement_t *s = nullptr;
  ko_db_recordset_t *rows = nullptr;
  rc = ko_db_statement_create(db, sql, &s);
  // The SQL passed in must have the pid as its first placeholder and the creation time as its
  // second.
  if (rc == KO_OK) rc = ko_db_statement_set_int(s, 1, pid);
  if (rc == KO_OK) rc = bind_text(s, 2, time_text(creation_time));
  if (rc == KO_OK) rc = ko_db_statement_execute_query(s, &rows);
  if (rc == KO_OK) {
    rc = ko_db_recordset_next(rows);
    // An empty result is an answer, not an error: for a row stored with pid 4120 and time 100, a
    // query for pid 4120 and time 200 returns KO_OK with found false.
    if (rc == KO_ERROR_NO_MORE_ITEMS) {
      rc = KO_OK;
    } else if (rc == KO_OK) {
      *found = true;
      rc = read(rows);
    }
  }
  // Released in reverse order of creation, recordset, statement, database, and also reached after
  // a failure, which is why each pointer is tested.
  if (rows != nullptr) ko_db_recordset_release(rows);
  if (s != nullptr) ko_db_statement_release(s);
  close_store(h, db);
  return rc;
}

// Runs one statement as a unit: it is committed only if creating, binding and executing all
// succeed, otherwise it is cancelled. bind is a plain function pointer, so lambdas passed here
// cannot capture and get their values through data.
int run_in_transaction(ko_db_t *db, const char *sql, int (*bind)(ko_db_statement_t *, void *),
                       void *data) {
  int rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  ko_db_statement_t *s = nullptr;
  rc = ko_db_statement_create(db, sql, &s);
  if (rc == KO_OK) rc = bind(s, data);
  if (rc == KO_OK) rc = ko_db_statement_execute(s);
  // The statement is released before the transaction is ended or cancelled, on both paths.
  if (s != nullptr) ko_db_statement_release(s);
  if (rc != KO_OK) {
    ko_db_transaction_cancel(db);
    return rc;
  }
  // The commit's own result is returned, so a failure at this last step reaches the caller too.
  return ko_db_transaction_end(db);
}

// Carries the arguments of set_info through the void pointer to the bind functions. The text
// pointers are still the caller's, which is enough because the statement runs before set_info
// returns.
struct row_values {
  int32_t pid;
  std::string creation_time;
  const char *exe_path, *issuer, *subject, *sid;
};

// Building a std::string from a null pointer is undefined, so a missing name or SID is stored as
// empty text.
std::string or_empty(const char *text) {
  return text != nullptr ? text : "";
}

}  // namespace

// Only records the settings; in path mode a missing or unreadable file shows up at the first
// query, not here. db_path is required even when a database is given. On failure the caller's
// handler pointer is left untouched.
int ko_msgbus_auth_handler_create(const char *db_path, void *database, ko_logger_t *logger,
                                  ko_msgbus_crypto_provider_s *provider,
                                  ko_msgbus_auth_handler_t **handler) {
  if (db_path == nullptr || handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *h = new (std::nothrow) ko_msgbus_auth_handler_s();
  if (h == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The object comes from a non-throwing new, but copying the path can still throw; catching it
  // here frees the object and keeps the exception from leaving the function.
  try {
    h->db_path = db_path;
  } catch (const std::bad_alloc &) {
    delete h;
    return KO_ERROR_BAD_ARGUMENT;
  }
  if (database != nullptr) {
    h->db = static_cast<ko_db_t *>(database);
    h->db_set = true;
  }
  h->logger = logger;
  h->provider = provider;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Configuring auth info from db = <%s>", db_path);
  *handler = h;
  return KO_OK;
}

int create_auth_handler(ko_msgbus_s *bus, ko_msgbus_auth_handler_t **handler) {
  if (bus == nullptr || handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *handler = nullptr;
  ko_temp_buffer_t data = KO_TEMP_BUFFER_INITIALIZER;
  int rc = ko_conf_get_data_path(&data);
  char path[kMaxPath];
  if (rc == KO_OK) {
    const int n = std::snprintf(path, sizeof path, "%s%c%s%c%s",
                                static_cast<const char *>(ko_temp_buffer_get(&data)), '\\', "db",
                                '\\', "msgbus.db");
    // snprintf returns the length it needed, so a result of 260 or more means the path was cut.
    // The fixed part, "\db\msgbus.db", takes 13 characters: a data path of 246 characters gives
    // 259 and fits, one of 247 gives 260 and is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) rc = KO_ERROR_BAD_ARGUMENT;
  }
  // The path has been copied out by now, so the buffer is freed once for success and failure.
  ko_temp_buffer_uninit(&data);
  if (rc != KO_OK) return KO_ERROR_BAD_ARGUMENT;
  rc = ko_msgbus_auth_handler_create(path, bus->msgbus_db, bus->logger, bus->crypto_provider,
                                     handler);
  if (rc == KO_OK) (*handler)->bus = bus;
  return rc;
}

// Accepts null. A database given at creation is not closed here.
int ko_msgbus_auth_handler_release(ko_msgbus_auth_handler_t *handler) {
  delete handler;
  return KO_OK;
}

int ko_msgbus_auth_handler_set_info(ko_msgbus_auth_handler_t *h, int32_t pid,
                                    uint64_t creation_time, const char *exe_path,
                                    const char *issuer, const char *subject, int32_t, int32_t,
                                    const char *sid) {
  if (h == nullptr || pid == 0) return KO_ERROR_BAD_ARGUMENT;
  ko_db_t *db = nullptr;
  // Writing needs the read-write mode; the two getters use the read-only default.
  int rc = open_store(h, &db, true);
  if (rc != KO_OK) return rc;
  row_values v{pid, time_text(creation_time), exe_path, issuer, subject, sid};
  if (exe_path != nullptr) {
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_INFO, "Adding <%s>:<%d> auth info reference", exe_path,
                  pid);
    // The table's primary key is the pid with replace on conflict, so inserting for a reused pid
    // discards the ended process's row instead of failing, and the count starts again at 1.
    rc = run_in_transaction(
        db, "INSERT INTO KO_MSGBUS_AUTH_INFO VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        [](ko_db_statement_t *s, void *d) {
          // The path is taken without or_empty because this branch runs only when it is not null.
          auto *r = static_cast<row_values *>(d);
          const std::string path = r->exe_path, issuer = or_empty(r->issuer),
                            subject = or_empty(r->subject), sid = or_empty(r->sid);
          int e = ko_db_statement_set_int(s, 1, r->pid);
          if (e == KO_OK) e = ko_db_statement_set_int(s, 2, 1);
          if (e == KO_OK) e = bind_text(s, 3, path);
          if (e == KO_OK) e = bind_text(s, 4, issuer);
          if (e == KO_OK) e = bind_text(s, 5, subject);
          if (e == KO_OK) e = ko_db_statement_set_int(s, 6, 0);
          if (e == KO_OK) e = ko_db_statement_set_int(s, 7, 0);
          if (e == KO_OK) e = bind_text(s, 8, sid);
          if (e == KO_OK) e = ko_db_statement_set_int(s, 9, 1);
          if (e == KO_OK) e = bind_text(s, 10, r->creation_time);
          return e;
        },
        &v);
  } else {
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_INFO, "Updating the <%d> auth info reference", pid);
    // Both pid and creation time must match, so a later process with the same pid cannot raise the
    // count of the old row.
    rc = run_in_transaction(
        db,
        "UPDATE KO_MSGBUS_AUTH_INFO SET INSTNACE_COUNT = INSTNACE_COUNT + 1 "
        "WHERE PID = ? AND CREATION_TIME = ?",
        [](ko_db_statement_t *s, void *d) {
          auto *r = static_cast<row_values *>(d);
          int e = ko_db_statement_set_int(s, 1, r->pid);
          if (e == KO_OK) e = bind_text(s, 2, r->creation_time);
          return e;
        },
        &v);
  }
  close_store(h, db);
  return rc;
}

// The level is set to unknown before the query, so a process without a row yields KO_OK and
// unknown; found is not passed on to the caller.
int ko_msgbus_auth_handler_get_trust_level(ko_msgbus_auth_handler_t *h, int32_t pid,
                                           uint64_t creation_time, int32_t *level) {
  if (h == nullptr || level == nullptr || pid == 0) return KO_ERROR_BAD_ARGUMENT;
  *level = KO_TRUST_LEVEL_UNKNOWN;
  bool found = false;
  const int rc = query_row(
      h, "SELECT TRUST_LEVEL FROM KO_MSGBUS_AUTH_INFO WHERE PID = ? AND CREATION_TIME = ?", pid,
      creation_time, &found,
      [level](ko_db_recordset_t *rows) { return ko_db_recordset_get_int(rows, 1, level); });
  // Reset once more because a failed read may already have written to level.
  if (rc != KO_OK) {
    *level = KO_TRUST_LEVEL_UNKNOWN;
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_WARNING,
                  "Error retrieving trust level from auth info db for pid = <%u>, rc=<%ld>",
                  static_cast<unsigned>(pid), static_cast<long>(rc));
    return rc;
  }
  KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_DEBUG,
                "Successfully get trust level of pid <%d> , truest level : <%d>", pid, *level);
  return KO_OK;
}

int ko_msgbus_auth_handler_get_sid(ko_msgbus_auth_handler_t *h, int32_t pid, uint64_t creation_time,
                                   std::string *sid, bool *found) {
  if (h == nullptr || sid == nullptr || found == nullptr || pid == 0) return KO_ERROR_BAD_ARGUMENT;
  sid->clear();
  const int rc =
      query_row(h, "SELECT SID FROM KO_MSGBUS_AUTH_INFO WHERE PID = ? AND CREATION_TIME = ?", pid,
                creation_time, found, [sid](ko_db_recordset_t *rows) {
                  const char *text = nullptr;
                  const int e = ko_db_recordset_get_string(rows, 1, &text);
                  // Copied while the recordset is still alive, since query_row releases it right
                  // after this returns. A null column leaves sid empty although found is true, so
                  // an empty sid alone does not mean that there is no row.
                  if (e == KO_OK && text != nullptr) *sid = text;
                  return e;
                });
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_WARNING,
                  "Error retrieving sid from auth info db for pid = <%u>, rc=<%ld>",
                  static_cast<unsigned>(pid), static_cast<long>(rc));
    return rc;
  }
  if (*found)
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_TRACE,
                  "Successfully get sid of pid <%d> from trust store, sid : <%s>", pid,
                  sid->c_str());
  return KO_OK;
}
