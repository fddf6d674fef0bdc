// Database datastore: an instance is the table pair <NAME>_PARENT (one row
// per path) and <NAME>_CHILD (one row per key) of an agent database.
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ko/ko_ds_database.h"
#include "ko_database.h"
#include "ko_ds_internal.h"

namespace {

using ko::ds::guarded;

// The statements a datastore runs again and again. Each is prepared once
// per datastore and kept between calls (reset and bound anew at every use),
// so a set or a get pays for no statement compilation.
enum class Sql : std::size_t {
  FindPath,
  MaxId,
  AddPath,
  AddValue,
  GetValue,
  HasValue,
  RemoveValue,
  RemoveValues,
  RemovePath,
  Count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Sql::Count)> kSqlFormats = {
    "SELECT ID FROM %s_PARENT WHERE PATH = ?",
    "SELECT MAX(ID) FROM %s_PARENT",
    "INSERT INTO %s_PARENT VALUES (?, ?)",
    "INSERT INTO %s_CHILD VALUES (?,?,?)",
    "SELECT VALUE FROM %s_CHILD WHERE ID = ? AND NAME = ?",
    "SELECT C.VALUE FROM %s_CHILD AS C JOIN %s_PARENT AS P ON C.ID = P.ID "
    "WHERE P.PATH = ? AND C.NAME = ?",
    "DELETE FROM %s_CHILD WHERE ID = ? AND NAME = ?",
    "DELETE FROM %s_CHILD WHERE ID = ?",
    "DELETE FROM %s_PARENT WHERE ID = ?",
};

// Statements kept per kind. Several threads may use one datastore: each use
// takes a statement out and gives it back, so no statement is run by two
// threads at once; a kind in use by every holder gets one more.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache &) = delete;
  StatementCache &operator=(const StatementCache &) = delete;
  ~StatementCache() { clear(); }

  ko_db_statement_t *take(Sql kind) {
    std::lock_guard<std::mutex> guard(lock_);
    auto &idle = idle_[static_cast<std::size_t>(kind)];
    if (idle.empty()) return nullptr;
    ko_db_statement_t *st = idle.back();
    idle.pop_back();
    return st;
  }

  // Keeps st for the next use, or releases it when enough are kept.
  void give(Sql kind, ko_db_statement_t *st) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto &idle = idle_[static_cast<std::size_t>(kind)];
      if (idle.size() < kKeptPerKind) {
        try {
          idle.push_back(st);
          return;
        } catch (const std::bad_alloc &) {
          // not kept
        }
      }
    }
    ko_db_statement_release(st);
  }

  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &idle : idle_) {
      for (ko_db_statement_t *st : idle) ko_db_statement_release(st);
      idle.clear();
    }
  }

 private:
  static constexpr std::size_t kKeptPerKind = 4;
  std::mutex lock_;
  std::array<std::vector<ko_db_statement_t *>, static_cast<std::size_t>(Sql::Count)> idle_;
};

struct Database : ko::ds::Record {
  Database(ko_db_t *handle, std::string instance);
  std::string name;
  ko_db_t *db;  // borrowed
  mutable StatementCache statements;
};

Database *db_record(ko_ds_t *ds) {
  return ko::ds::record<Database>(ds);
}

// The instance name goes into statement texts as part of table names, so it
// must be a plain identifier and nothing that could change the statement.
bool valid_instance_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The statement text of `format` with every "%s" replaced by the name.
std::string sql(const Database *d, std::string_view format) {
  std::string out;
  out.reserve(format.size() + 2 * d->name.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += d->name;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string normalised(const char *path) {
  std::string p(path);
  if (p.empty() || p.back() != '\\') p += '\\';
  return p;
}

// A prepared statement and, once run as a query, its recordset; both are
// released when it goes out of scope, a kept statement back to its
// datastore (the recordset's release puts the statement back to its start,
// so a kept statement holds no lock).
class Query {
 public:
  Query() = default;
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;
  ~Query() {
    if (rs_) ko_db_recordset_release(rs_);
    if (!st_) return;
    if (owner_)
      owner_->statements.give(kind_, st_);
    else
      ko_db_statement_release(st_);
  }

  int prepare(const Database *d, std::string_view format) {
    return ko_db_statement_create(d->db, sql(d, format).c_str(), &st_);
  }
  // One of the datastore's kept statements, prepared at its first use.
  int prepare(const Database *d, Sql kind) {
    st_ = d->statements.take(kind);
    if (!st_) {
      const int rc = prepare(d, kSqlFormats[static_cast<std::size_t>(kind)]);
      if (rc != KO_OK) return rc;
    }
    owner_ = d;
    kind_ = kind;
    return KO_OK;
  }
  int bind(int position, int32_t value) { return ko_db_statement_set_int(st_, position, value); }
  int bind(int position, const std::string &text) {
    return ko_db_statement_set_string(st_, position, 1, text.data(), text.size());
  }
  int bind(int position, const ko_variant_t *value) {
    return ko_db_statement_set_variant(st_, position, value);
  }
  int execute() { return ko_db_statement_execute(st_); }
  int query() { return ko_db_statement_execute_query(st_, &rs_); }
  int next() { return ko_db_recordset_next(rs_); }
  ko_db_recordset_t *recordset() { return rs_; }

  // Hands the statement and recordset over to a longer-lived owner (made
  // by the text form of prepare).
  void release_to(ko_db_statement_t **st, ko_db_recordset_t **rs) {
    *st = st_;
    *rs = rs_;
    st_ = nullptr;
    rs_ = nullptr;
  }

 private:
  ko_db_statement_t *st_ = nullptr;
  ko_db_recordset_t *rs_ = nullptr;
  const Database *owner_ = nullptr;  // set for a kept statement
  Sql kind_ = Sql::Count;
};

// Runs a statement that takes no values.
int run(const Database *d, std::string_view format) {
  Query q;
  int rc = q.prepare(d, format);
  return rc != KO_OK ? rc : q.execute();
}

// The ID of the path's row; 802 when there is none.
int path_id(const Database *d, const std::string &path, int32_t *id) {
  Query q;
  int rc = q.prepare(d, Sql::FindPath);
  if (rc == KO_OK) rc = q.bind(1, path);
  if (rc == KO_OK) rc = q.query();
  if (rc == KO_OK) rc = q.next();
  if (rc == KO_ERROR_NO_MORE_ITEMS) return KO_ERROR_DS_PATH_NOT_FOUND;
  if (rc == KO_OK) rc = ko_db_recordset_get_int(q.recordset(), 1, id);
  return rc;
}

// Writes a row for a new path with the next free ID. Runs inside the
// transaction of the set, so no other writer can take the same ID between
// the MAX and the INSERT.
int new_path_row(const Database *d, const std::string &path, int32_t *id) {
  int32_t max = 0;
  {
    Query q;
    int rc = q.prepare(d, Sql::MaxId);
    if (rc == KO_OK) rc = q.query();
    if (rc == KO_OK) rc = q.next();
    if (rc == KO_OK) rc = ko_db_recordset_get_int(q.recordset(), 1, &max);
    if (rc == KO_ERROR_NO_MORE_ITEMS) {
      max = 0;
    } else if (rc != KO_OK) {
      return KO_ERROR_DS_DATABASE_FAILED;
    }
  }
  Query q;
  int rc = q.prepare(d, Sql::AddPath);
  if (rc == KO_OK) rc = q.bind(1, max + 1);
  if (rc == KO_OK) rc = q.bind(2, path);
  if (rc == KO_OK) rc = q.execute();
  if (rc != KO_OK) return KO_ERROR_DS_DATABASE_FAILED;
  *id = max + 1;
  return KO_OK;
}

// Runs body inside a transaction of the database: ended when body succeeds,
// cancelled when it fails. Nests inside a transaction the caller opened.
template <class Body>
int in_transaction(const Database *d, Body &&body) {
  int rc = ko_db_transaction_begin(d->db);
  if (rc != KO_OK) return rc;
  rc = body();
  if (rc == KO_OK) rc = ko_db_transaction_end(d->db);
  if (rc != KO_OK) ko_db_transaction_cancel(d->db);
  return rc;
}

int db_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    const Database *d = db_record(ds);
    const std::string p = normalised(path);
    const std::string k(key);
    return in_transaction(d, [&] {
      int32_t id = 0;
      int rc = path_id(d, p, &id);
      if (rc != KO_OK) rc = new_path_row(d, p, &id);
      if (rc != KO_OK) return rc;
      Query q;
      rc = q.prepare(d, Sql::AddValue);
      if (rc == KO_OK) rc = q.bind(1, id);
      if (rc == KO_OK) rc = q.bind(2, k);
      if (rc == KO_OK) rc = q.bind(3, value);
      if (rc == KO_OK) rc = q.execute();
      return rc;
    });
  });
}

int read_value(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
               ko_variant_t **value, bool legacy) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    const Database *d = db_record(ds);
    int32_t id = 0;
    int rc = path_id(d, normalised(path), &id);
    if (rc != KO_OK) return rc;
    Query q;
    rc = q.prepare(d, Sql::GetValue);
    if (rc == KO_OK) rc = q.bind(1, id);
    if (rc == KO_OK) rc = q.bind(2, std::string(key));
    if (rc == KO_OK) rc = q.query();
    if (rc == KO_OK) rc = q.next();
    if (rc == KO_ERROR_NO_MORE_ITEMS) return KO_ERROR_DS_KEY_NOT_FOUND;
    if (rc != KO_OK) return rc;
    return legacy ? ko_db_recordset_get_variant_legacy(q.recordset(), 1, wanted, value)
                  : ko_db_recordset_get_variant(q.recordset(), 1, wanted, value);
  });
}

int db_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
           ko_variant_t **value) {
  return read_value(ds, path, key, wanted, value, false);
}

int db_get_legacy(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
                  ko_variant_t **value) {
  return read_value(ds, path, key, wanted, value, true);
}

int db_exists(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists) {
  if (!ds || !path || !exists) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    const Database *d = db_record(ds);
    int rc;
    if (!key) {
      int32_t id = 0;
      rc = path_id(d, normalised(path), &id);
      if (rc == KO_ERROR_DS_PATH_NOT_FOUND) {
        *exists = 0;
        return KO_OK;
      }
    } else {
      Query q;
      rc = q.prepare(d, Sql::HasValue);
      if (rc == KO_OK) rc = q.bind(1, normalised(path));
      if (rc == KO_OK) rc = q.bind(2, std::string(key));
      if (rc == KO_OK) rc = q.query();
      if (rc == KO_OK) rc = q.next();
      if (rc == KO_ERROR_NO_MORE_ITEMS) {
        *exists = 0;
        return KO_OK;
      }
    }
    if (rc == KO_OK) *exists = 1;
    return rc;
  });
}

// The IDs of the path and of every path below it. '%' and '_' in the path
// are ordinary characters: the prefix is compared as plain text.
int ids_below(const Database *d, const std::string &path, std::vector<int32_t> &ids) {
  Query q;
  int rc = q.prepare(d, "SELECT DISTINCT ID FROM %s_PARENT WHERE substr(PATH, 1, length(?1)) = ?1");
  if (rc == KO_OK) rc = q.bind(1, path);
  if (rc == KO_OK) rc = q.query();
  while (rc == KO_OK && (rc = q.next()) == KO_OK) {
    int32_t id = 0;
    rc = ko_db_recordset_get_int(q.recordset(), 1, &id);
    if (rc == KO_OK) ids.push_back(id);
  }
  return rc == KO_ERROR_NO_MORE_ITEMS ? KO_OK : rc;
}

int db_rem(ko_ds_t *ds, const char *path, const char *key) {
  if (!ds || !path) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    const Database *d = db_record(ds);
    const std::string p = normalised(path);
    if (key) {
      int32_t id = 0;
      int rc = path_id(d, p, &id);
      if (rc != KO_OK) return rc;
      Query q;
      rc = q.prepare(d, Sql::RemoveValue);
      if (rc == KO_OK) rc = q.bind(1, id);
      if (rc == KO_OK) rc = q.bind(2, std::string(key));
      if (rc == KO_OK) rc = q.execute();
      return rc;
    }
    // The whole tree goes in one transaction: a failure half-way leaves it
    // as it was.
    return in_transaction(d, [&] {
      std::vector<int32_t> ids;
      int rc = ids_below(d, p, ids);
      for (int32_t id : ids) {
        if (rc != KO_OK) break;
        Query child;
        rc = child.prepare(d, Sql::RemoveValues);
        if (rc == KO_OK) rc = child.bind(1, id);
        if (rc == KO_OK) rc = child.execute();
        if (rc != KO_OK) break;
        Query parent;
        rc = parent.prepare(d, Sql::RemovePath);
        if (rc == KO_OK) rc = parent.bind(1, id);
        if (rc == KO_OK) rc = parent.execute();
      }
      return rc;
    });
  });
}

int db_release(ko_ds_t *ds) {
  delete db_record(ds);  // the database handle stays open
  return KO_OK;
}

struct DbIterator : ko::ds::Iterator {
  DbIterator();
  ~DbIterator() {
    if (rs) ko_db_recordset_release(rs);
    if (st) ko_db_statement_release(st);
  }
  ko_db_statement_t *st = nullptr;
  ko_db_recordset_t *rs = nullptr;
};

int iterator_next(ko_ds_iterator_t *it, ko_buffer_t **name) {
  DbIterator *i = ko::ds::iterator<DbIterator>(it);
  int rc = ko_db_recordset_next(i->rs);
  if (rc != KO_OK) return rc;  // 14 at the end
  const char *text = nullptr;
  rc = ko_db_recordset_get_string(i->rs, 1, &text);
  if (rc != KO_OK) return rc;
  if (!text) text = "";
  return ko::ds::new_buffer(text, std::char_traits<char>::length(text), name);
}

int iterator_release(ko_ds_iterator_t *it) {
  delete ko::ds::iterator<DbIterator>(it);
  return KO_OK;
}

const ko_ds_iterator_methods_t kIteratorMethods = {iterator_next, iterator_release};

DbIterator::DbIterator() : Iterator(&kIteratorMethods) {}

int db_iterator_create(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                       ko_ds_iterator_t **iterator) {
  if (!ds || !path || !iterator) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    const Database *d = db_record(ds);
    const std::string p = normalised(path);
    Query q;
    int rc;
    if (sub_paths) {
      // The next component of every longer path that begins with this one.
      rc = q.prepare(d,
                     "SELECT DISTINCT substr(PATH, length(?1) + 1, "
                     "instr(substr(PATH, length(?1) + 1), '\\') - 1) FROM %s_PARENT "
                     "WHERE substr(PATH, 1, length(?1)) = ?1 AND length(PATH) > length(?1) "
                     "AND substr(PATH, -1, 1) = '\\'");
      if (rc == KO_OK) rc = q.bind(1, p);
    } else {
      int32_t id = 0;
      rc = path_id(d, p, &id);
      if (rc == KO_OK) rc = q.prepare(d, "SELECT NAME FROM %s_CHILD WHERE ID = ?");
      if (rc == KO_OK) rc = q.bind(1, id);
    }
    if (rc == KO_OK) rc = q.query();
    if (rc != KO_OK) return rc;
    auto *it = new DbIterator;
    q.release_to(&it->st, &it->rs);
    *iterator = it;
    return KO_OK;
  });
}

const ko_ds_methods_t kDatabaseMethods = {
    db_set, db_get, db_get_legacy, db_exists, db_rem, db_release, db_iterator_create,
};

Database::Database(ko_db_t *handle, std::string instance)
    : Record(&kDatabaseMethods), name(std::move(instance)), db(handle) {}

// The datastore of a handle given to the transaction functions.
const Database *as_database(ko_ds_t *ds) {
  return ds && ds->methods == &kDatabaseMethods ? db_record(ds) : nullptr;
}

}  // namespace

extern "C" {

KO_API int ko_ds_database_create(struct ko_db_s *db, const char *name, ko_ds_t **ds) {
  if (!db || !name || !ds || !valid_instance_name(name)) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Database probe(db, name);
    int rc = run(&probe,
                 "CREATE TABLE IF NOT EXISTS %s_PARENT (ID INTEGER NOT NULL UNIQUE, PATH TEXT NOT "
                 "NULL UNIQUE, PRIMARY KEY (ID) ON CONFLICT REPLACE )");
    if (rc != KO_OK) return rc;
    rc = run(&probe,
             "CREATE TABLE IF NOT EXISTS %s_CHILD (ID INTEGER NOT NULL, NAME TEXT NOT NULL, "
             "VALUE BLOB NOT NULL, PRIMARY KEY (ID, NAME) ON CONFLICT REPLACE , FOREIGN KEY (ID) "
             "REFERENCES %s_PARENT(ID)  ON UPDATE CASCADE ON DELETE CASCADE )");
    if (rc != KO_OK) return rc;
    *ds = new Database(db, name);
    return KO_OK;
  });
}

KO_API int ko_ds_database_transaction_begin(ko_ds_t *ds) {
  const Database *d = as_database(ds);
  return d ? ko_db_transaction_begin(d->db) : KO_ERROR_BAD_ARGUMENT;
}

KO_API int ko_ds_database_transaction_cancel(ko_ds_t *ds) {
  const Database *d = as_database(ds);
  return d ? ko_db_transaction_cancel(d->db) : KO_ERROR_BAD_ARGUMENT;
}

KO_API int ko_ds_database_transaction_end(ko_ds_t *ds) {
  const Database *d = as_database(ds);
  return d ? ko_db_transaction_end(d->db) : KO_ERROR_BAD_ARGUMENT;
}

KO_API int ko_ds_database_delete_instance(ko_ds_t *ds) {
  const Database *d = as_database(ds);
  if (!d) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    // Kept statements name the tables that go now.
    d->statements.clear();
    int rc = run(d, "DROP TABLE %s_PARENT ");
    if (rc == KO_OK) rc = run(d, "DROP TABLE %s_CHILD ");
    return rc;
  });
}

}  // extern "C"
