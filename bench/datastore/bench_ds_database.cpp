// Sets and gets of small integer values through the database datastore,
// against the same rows written and read with raw prepared SQLCipher
// statements in the same run. Both sides write one batch per transaction
// and read each value on its own; both files have the same tables.
//
// At the end the run prints the ratios: datastore time per value / raw time
// per value, for 1k and 10k values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ko/ko_ds_database.h"
#include "ko_database.h"

namespace {

// Times sets and gets of integers through the datastore and through hand-prepared statements, each
// on its own database file in one temporary directory. names() gives the path and key of every
// index, so both sides touch the same rows in the same order. datastore() and raw() open their
// file on first use, which is why main sets g_dir before anything else. main then writes all rows
// to both files, so the measured sets write over existing values and the gets find every row.
constexpr int kMaxValues = 10000;
// 10000 values spread over 100 paths, so the parent table stays small while the child table holds
// one row for each value.
constexpr int kKeysPerPath = 100;

// The table names start with the same AGENT that is passed to ko_ds_database_create.
const char kCreateParent[] =
    "CREATE TABLE IF NOT EXISTS AGENT_PARENT (ID INTEGER NOT NULL UNIQUE, PATH TEXT NOT NULL "
    "UNIQUE, PRIMARY KEY (ID) ON CONFLICT REPLACE )";
// The conflict rule on (ID, NAME) lets a plain INSERT replace a value that is already there, so
// repeated sets need no separate update.
const char kCreateChild[] =
    "CREATE TABLE IF NOT EXISTS AGENT_CHILD (ID INTEGER NOT NULL, NAME TEXT NOT NULL, VALUE "
    "BLOB NOT NULL, PRIMARY KEY (ID, NAME) ON CONFLICT REPLACE , FOREIGN KEY (ID) REFERENCES "
    "AGENT_PARENT(ID)  ON UPDATE CASCADE ON DELETE CASCADE )";

std::string g_dir;

struct Names {
  std::vector<std::string> paths, keys;  // per value index
};

const Names &names() {
  // Built once and kept until the program ends, which the statements rely on: they bind these
  // strings without copying them.
  static const Names n = [] {
    Names x;
    for (int i = 0; i < kMaxValues; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "AGENT\\P%d\\", i / kKeysPerPath);
      x.paths.emplace_back(text);
      std::snprintf(text, sizeof text, "K%d", i % kKeysPerPath);
      x.keys.emplace_back(text);
    }
    return x;
  }();
  return n;
}

void check(bool ok, const char *what) {
  // Ends the process on the first failure, inside the measured loops too, so no rate is printed
  // for values that were not written or read.
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    abort();
  }
}

// Plain handles with no destructor; main releases them at the end.
struct Datastore {
  ko_db_t *db = nullptr;
  ko_ds_t *ds = nullptr;
};

Datastore &datastore() {
  static Datastore d = [] {
    Datastore x;
    check(ko_db_open((g_dir + "/ds.db").c_str(), KO_DB_MODE_READ_WRITE_CREATE, &x.db) == KO_OK,
          "open");
    check(ko_ds_database_create(x.db, "AGENT", &x.ds) == KO_OK, "create");
    return x;
  }();
  return d;
}

// The raw side: the statements the datastore runs, prepared once.
struct Raw {
  sqlite3 *db = nullptr;
  sqlite3_stmt *find_id = nullptr, *max_id = nullptr, *add_path = nullptr, *add_value = nullptr,
               *get_value = nullptr;

  void prepare(const char *sql, sqlite3_stmt **st) {
    check(sqlite3_prepare_v2(db, sql, -1, st, nullptr) == SQLITE_OK, sql);
  }
  int path_id(const std::string &path) {
    // SQLITE_STATIC makes SQLite read the caller's bytes in place, so path must live until the
    // statement has been reset.
    sqlite3_bind_text(find_id, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    // 0 stands for an unknown path; it cannot clash with a real one, as raw_set_all numbers them
    // from 1.
    int id = sqlite3_step(find_id) == SQLITE_ROW ? sqlite3_column_int(find_id, 0) : 0;
    // A statement that has been stepped refuses new bindings until it is reset, so this has to
    // happen before the next lookup.
    sqlite3_reset(find_id);
    return id;
  }
};

Raw &raw() {
  static Raw r = [] {
    Raw x;
    check(sqlite3_open_v2((g_dir + "/raw.db").c_str(), &x.db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
          "raw open");
    // The tables come before the prepare calls, which fail on a table that does not exist.
    check(sqlite3_exec(x.db, kCreateParent, nullptr, nullptr, nullptr) == SQLITE_OK, "parent");
    check(sqlite3_exec(x.db, kCreateChild, nullptr, nullptr, nullptr) == SQLITE_OK, "child");
    x.prepare("SELECT ID FROM AGENT_PARENT WHERE PATH = ?", &x.find_id);
    x.prepare("SELECT MAX(ID) FROM AGENT_PARENT", &x.max_id);
    x.prepare("INSERT INTO AGENT_PARENT VALUES (?, ?)", &x.add_path);
    x.prepare("INSERT INTO AGENT_CHILD VALUES (?,?,?)", &x.add_value);
    x.prepare("SELECT VALUE FROM AGENT_CHILD WHERE ID = ? AND NAME = ?", &x.get_value);
    return x;
  }();
  return r;
}

void ds_set_all(int n) {
  Datastore &d = datastore();
  const Names &nm = names();
  // All n values share one transaction, as in raw_set_all, so a batch carries the cost of one
  // commit on both sides.
  check(ko_ds_database_transaction_begin(d.ds) == KO_OK, "begin");
  for (int i = 0; i < n; ++i) {
    check(ko_ds_set_int(d.ds, nm.paths[i].c_str(), nm.keys[i].c_str(), i) == KO_OK, "set");
  }
  check(ko_ds_database_transaction_end(d.ds) == KO_OK, "end");
}

void raw_set_all(int n) {
  Raw &r = raw();
  const Names &nm = names();
  // IMMEDIATE takes the write lock here instead of at the first insert.
  check(sqlite3_exec(r.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  for (int i = 0; i < n; ++i) {
    const std::string &path = nm.paths[i];
    const std::string &key = nm.keys[i];
    // Looked up for every value, although 100 neighbours share a path; keeping the ID between
    // values would spare the raw side a query.
    int id = r.path_id(path);
    if (id == 0) {
      // MAX on an empty table returns one row holding NULL, which reads as 0, so the first path
      // gets ID 1; after a highest ID of 7 the next is 8.
      id = (sqlite3_step(r.max_id) == SQLITE_ROW ? sqlite3_column_int(r.max_id, 0) : 0) + 1;
      sqlite3_reset(r.max_id);
      sqlite3_bind_int(r.add_path, 1, id);
      sqlite3_bind_text(r.add_path, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      check(sqlite3_step(r.add_path) == SQLITE_DONE, "raw path");
      sqlite3_reset(r.add_path);
    }
    sqlite3_bind_int(r.add_value, 1, id);
    sqlite3_bind_text(r.add_value, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // A BLOB column does not convert what it is given, so the number stays an integer and
    // BM_RawGet can read it as one.
    sqlite3_bind_int64(r.add_value, 3, i);
    check(sqlite3_step(r.add_value) == SQLITE_DONE, "raw value");
    sqlite3_reset(r.add_value);
  }
  check(sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
}

void BM_DatastoreSet(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) ds_set_all(n);
  // Counts values, not batches: 3 passes of 1000 make 3000 items, so rates at both sizes are per
  // value.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RawSet(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) raw_set_all(n);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_DatastoreGet(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Datastore &d = datastore();
  const Names &nm = names();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      int64_t v = 0;
      check(ko_ds_get_int64(d.ds, nm.paths[i].c_str(), nm.keys[i].c_str(), &v) == KO_OK, "get");
      sum += v;
    }
    // Using the sum keeps the compiler from dropping the values read.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RawGet(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Raw &r = raw();
  const Names &nm = names();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      const std::string &key = nm.keys[i];
      // Each value takes two queries, path to ID and then ID and name to value.
      int id = r.path_id(nm.paths[i]);
      sqlite3_bind_int(r.get_value, 1, id);
      sqlite3_bind_text(r.get_value, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      check(sqlite3_step(r.get_value) == SQLITE_ROW, "raw get");
      sum += sqlite3_column_int64(r.get_value, 0);
      // The reset comes after the column has been read, because it ends the row.
      sqlite3_reset(r.get_value);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The argument may not exceed kMaxValues, as names() holds no more entries. Both sides need the
// same arguments for the ratios to find their pairs.
BENCHMARK(BM_DatastoreSet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatastoreGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps the values per second of each run, to print the ratios of the time
// per value at the end.
class RatioReporter : public kobench::RateReporter {
 public:
  RatioReporter() : RateReporter("items_per_second") {}
  void PrintRatios() const {
    std::printf("\ndatastore / raw statements, time per value:\n");
    for (const char *op : {"Set", "Get"}) {
      for (const char *n : {"1000", "10000"}) {
        // Rebuilds the registered names, such as BM_DatastoreSet/1000, so renaming a benchmark or
        // changing its sizes has to be repeated here. At 500,000 values per second against
        // 1,000,000 raw, the ratio is 2.00. A run left out by a filter gives no line.
        const auto r = time_ratio(std::string("BM_Datastore") + op + "/" + n,
                                  std::string("BM_Raw") + op + "/" + n);
        if (r) std::printf("  %s %5s values: %.2f\n", op, n, *r);
      }
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ko_ds_bench_XXXXXX").string();
  // mkdtemp writes the final name into the string's own buffer, so tmpl holds the real directory
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_dir = tmpl;
  // Both files hold every row before the first measured read.
  ds_set_all(kMaxValues);
  // These two fills also open the files, create the raw tables and build the names, which keeps
  // that work out of the timed loops.
  raw_set_all(kMaxValues);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  // The datastore was created on the database handle, so it is released before that handle is
  // closed.
  ko_ds_database_release(datastore().ds);
  ko_db_close(datastore().db);
  sqlite3_close_v2(raw().db);
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and the program still returns 0.
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
