// The database library as its callers rely on it: open modes, keys,
// statements with numbered values, recordsets that outlive their statement,
// nested transactions and the variant forms.
#include <fstream>

#include "ds_test_util.h"

namespace {

using namespace dstest;

// Every test runs on a fresh in-memory database that disappears with its handle, holding one table
// of keys and values. insert and read each use a statement of their own, so a value passes through
// the engine both ways before it is compared. V is declared BLOB because SQLite converts nothing
// on the way into such a column: a value keeps the storage class it was bound with.
class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    ko_db_t *db = nullptr;
    ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &db), KO_OK);
    // The handle gets its owner before the next assertion, which would otherwise leave SetUp early
    // without closing it.
    db_.reset(db);
    ASSERT_EQ(exec_sql(db, "CREATE TABLE T (K TEXT, V BLOB)"), KO_OK);
  }

  void insert(const char *key, const ko_variant_t *value) {
    ko_db_statement_t *st = nullptr;
    ASSERT_EQ(ko_db_statement_create(db_.get(), "INSERT INTO T VALUES (?, ?)", &st), KO_OK);
    // Placeholders are numbered from 1, as are the columns of a recordset.
    EXPECT_EQ(ko_db_statement_set_string(st, 1, 1, key, strlen(key)), KO_OK);
    EXPECT_EQ(ko_db_statement_set_variant(st, 2, value), KO_OK);
    EXPECT_EQ(ko_db_statement_execute(st), KO_OK);
    ko_db_statement_release(st);
  }

  // The value under key read back as `wanted`.
  variant_ptr read(const char *key, ko_vartype_t wanted) {
    ko_db_statement_t *st = nullptr;
    EXPECT_EQ(ko_db_statement_create(db_.get(), "SELECT V FROM T WHERE K = ?", &st), KO_OK);
    EXPECT_EQ(ko_db_statement_set_string(st, 1, 1, key, strlen(key)), KO_OK);
    ko_db_recordset_t *rs = nullptr;
    EXPECT_EQ(ko_db_statement_execute_query(st, &rs), KO_OK);
    // Releasing the statement before the first row is fetched is allowed: the recordset keeps
    // working without it.
    ko_db_statement_release(st);
    ko_variant_t *v = nullptr;
    // A new recordset stands before its first row, so a value can be read only after one step.
    EXPECT_EQ(ko_db_recordset_next(rs), KO_OK);
    EXPECT_EQ(ko_db_recordset_get_variant(rs, 1, wanted, &v), KO_OK);
    ko_db_recordset_release(rs);
    // The variant is used after its recordset is gone, so it has to hold its value by itself. The
    // caller owns it.
    return variant_ptr(v);
  }

  db_ptr db_;
};

TEST_F(Db, RecordsetOutlivesItsStatementAndEndsWith14) {
  ASSERT_EQ(exec_sql(db_.get(), "INSERT INTO T VALUES ('a', 1), ('b', 2)"), KO_OK);
  ko_db_statement_t *st = nullptr;
  ASSERT_EQ(ko_db_statement_create(db_.get(), "SELECT K, V FROM T ORDER BY K", &st), KO_OK);
  ko_db_recordset_t *rs = nullptr;
  ASSERT_EQ(ko_db_statement_execute_query(st, &rs), KO_OK);
  ASSERT_EQ(ko_db_statement_release(st), KO_OK);
  const char *text = nullptr;
  EXPECT_EQ(ko_db_recordset_get_string(rs, 1, &text), KO_ERROR_CONDITION_FAILED);  // no row yet
  ASSERT_EQ(ko_db_recordset_next(rs), KO_OK);
  ASSERT_EQ(ko_db_recordset_get_string(rs, 1, &text), KO_OK);
  EXPECT_STREQ(text, "a");
  ASSERT_EQ(ko_db_recordset_next(rs), KO_OK);
  int32_t n = 0;
  ASSERT_EQ(ko_db_recordset_get_int(rs, 2, &n), KO_OK);
  EXPECT_EQ(n, 2);
  // The query has two columns, so the valid numbers are 1 and 2; one past the end and zero are
  // both refused.
  EXPECT_EQ(ko_db_recordset_get_int(rs, 3, &n), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_db_recordset_get_int(rs, 0, &n), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_db_recordset_next(rs), KO_ERROR_NO_MORE_ITEMS);
  // A bare SQLite statement stepped again after its end may start over from the first row. The
  // recordset has to stay at its end.
  EXPECT_EQ(ko_db_recordset_next(rs), KO_ERROR_NO_MORE_ITEMS);
  ko_db_recordset_release(rs);
}

TEST_F(Db, ANewRunEndsTheRecordsetsOfTheLastOne) {
  ASSERT_EQ(exec_sql(db_.get(), "INSERT INTO T VALUES ('a', 1), ('b', 2)"), KO_OK);
  ko_db_statement_t *st = nullptr;
  ASSERT_EQ(ko_db_statement_create(db_.get(), "SELECT V FROM T WHERE K >= ?", &st), KO_OK);
  ASSERT_EQ(ko_db_statement_set_string(st, 1, 1, "a", 1), KO_OK);
  ko_db_recordset_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(ko_db_statement_execute_query(st, &first), KO_OK);
  ASSERT_EQ(ko_db_recordset_next(first), KO_OK);
  ASSERT_EQ(ko_db_statement_set_string(st, 1, 1, "b", 1), KO_OK);
  // Binding a new value is enough to end the earlier recordset, even before the statement runs
  // again.
  EXPECT_EQ(ko_db_recordset_next(first), KO_ERROR_CONDITION_FAILED);
  ASSERT_EQ(ko_db_statement_execute_query(st, &second), KO_OK);
  ko_db_statement_release(st);
  int32_t v = 0;
  ASSERT_EQ(ko_db_recordset_next(second), KO_OK);
  ASSERT_EQ(ko_db_recordset_get_int(second, 1, &v), KO_OK);
  // With K >= 'b' only the second row is left, so 2 comes first and the end follows.
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ko_db_recordset_next(second), KO_ERROR_NO_MORE_ITEMS);
  // A recordset that has been ended still belongs to the caller and has to be released.
  ko_db_recordset_release(first);
  ko_db_recordset_release(second);
}

TEST_F(Db, AnAggregateOverNoRowsReadsAsZero) {
  ko_db_statement_t *st = nullptr;
  ASSERT_EQ(ko_db_statement_create(db_.get(), "SELECT MAX(V) FROM T", &st), KO_OK);
  ko_db_recordset_t *rs = nullptr;
  ASSERT_EQ(ko_db_statement_execute_query(st, &rs), KO_OK);
  ko_db_statement_release(st);
  ASSERT_EQ(ko_db_recordset_next(rs), KO_OK);
  // Starts at -1 so that the 0 below must have been written by the call. MAX over an empty table
  // yields one row holding NULL, which reads as 0 without an error.
  int32_t n = -1;
  EXPECT_EQ(ko_db_recordset_get_int(rs, 1, &n), KO_OK);
  EXPECT_EQ(n, 0);
  ko_db_recordset_release(rs);
}

TEST_F(Db, ValuesAreReadAsTheWantedType) {
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_variant_create_from_int64(300, &v), KO_OK);
  // Each variant gets its owner before v is used for the next one, so none is leaked.
  variant_ptr i64(v);
  // SQLite integers are signed 64-bit, so this value lies above what the engine can hold as a
  // plain integer and must still come back unchanged.
  ASSERT_EQ(ko_variant_create_from_uint64(UINT64_MAX, &v), KO_OK);
  variant_ptr u64(v);
  ASSERT_EQ(ko_variant_create_from_bool(1, &v), KO_OK);
  variant_ptr b(v);
  variant_ptr s = make_string("text");
  variant_ptr t = make_table();
  insert("i64", i64.get());
  insert("u64", u64.get());
  insert("bool", b.get());
  insert("str", s.get());
  insert("table", t.get());

  int16_t i16 = 0;
  // The variant returned by read lives until the end of the whole expression, so its raw pointer
  // is valid during the call. 300 does not fit in one byte but does in an int16.
  EXPECT_EQ(ko_variant_get_int16(read("i64", KO_VARTYPE_INT16).get(), &i16), KO_OK);
  EXPECT_EQ(i16, 300);
  uint64_t u = 0;
  EXPECT_EQ(ko_variant_get_uint64(read("u64", KO_VARTYPE_UINT64).get(), &u), KO_OK);
  EXPECT_EQ(u, UINT64_MAX);
  ko_bool_t flag = 0;
  EXPECT_EQ(ko_variant_get_bool(read("bool", KO_VARTYPE_BOOL).get(), &flag), KO_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(equal(read("str", KO_VARTYPE_STRING).get(), s.get()));
  EXPECT_TRUE(equal(read("table", KO_VARTYPE_TABLE).get(), t.get()));
  // A string bound as a variant is plain text to a text reader.
  EXPECT_EQ(rows(db_.get(), "SELECT typeof(V), V FROM T WHERE K = 'str'"),
            (std::vector<std::string>{"text|text"}));
}

TEST_F(Db, NestedTransactionsKeepOrDropTheirOwnPart) {
  ASSERT_EQ(ko_db_transaction_begin(db_.get()), KO_OK);
  ASSERT_EQ(exec_sql(db_.get(), "INSERT INTO T VALUES ('outer', 1)"), KO_OK);
  ASSERT_EQ(ko_db_transaction_begin(db_.get()), KO_OK);
  ASSERT_EQ(exec_sql(db_.get(), "INSERT INTO T VALUES ('dropped', 2)"), KO_OK);
  // Undoes only the inner level begun last; the outer transaction and its row stay open.
  ASSERT_EQ(ko_db_transaction_cancel(db_.get()), KO_OK);
  ASSERT_EQ(ko_db_transaction_begin(db_.get()), KO_OK);
  ASSERT_EQ(exec_sql(db_.get(), "INSERT INTO T VALUES ('kept', 3)"), KO_OK);
  // Ends the second inner level and keeps its row. The next call ends the outer one.
  ASSERT_EQ(ko_db_transaction_end(db_.get()), KO_OK);
  ASSERT_EQ(ko_db_transaction_end(db_.get()), KO_OK);
  EXPECT_EQ(rows(db_.get(), "SELECT K FROM T ORDER BY K"),
            (std::vector<std::string>{"kept", "outer"}));
  // Begins and ends are balanced by now, so there is no open level to cancel.
  EXPECT_EQ(ko_db_transaction_cancel(db_.get()), KO_ERROR_CONDITION_FAILED);
}

TEST_F(Db, StatementTextsAndArgumentsAreChecked) {
  ko_db_statement_t *st = nullptr;
  // One statement per text: a second one would never run.
  EXPECT_EQ(ko_db_statement_create(db_.get(), "DELETE FROM T; DROP TABLE T", &st),
            KO_ERROR_BAD_ARGUMENT);
  // Errors of the engine are passed on as a base plus SQLite's own code; 1 is its general error,
  // given here for the misspelled keyword.
  EXPECT_EQ(ko_db_statement_create(db_.get(), "SELEKT 1", &st), KO_DB_ERROR_ENGINE_BASE + 1);
  // A closing semicolon with nothing after it does not count as a second statement.
  ASSERT_EQ(ko_db_statement_create(db_.get(), "INSERT INTO T VALUES (?, ?);", &st), KO_OK);
  EXPECT_EQ(ko_db_statement_set_int(st, 0, 1), KO_ERROR_BAD_ARGUMENT);
  // The text has two placeholders. Number 0 is refused by the library itself, while 3 reaches the
  // engine and comes back with its code.
  EXPECT_EQ(ko_db_statement_set_int(st, 3, 1), KO_DB_ERROR_ENGINE_BASE + 25);  // range
  EXPECT_EQ(ko_db_statement_set_string(st, 1, 1, nullptr, 0), KO_OK);          // NULL
  ko_db_statement_release(st);
  EXPECT_EQ(ko_db_provision(db_.get()), KO_ERROR_CONDITION_FAILED);  // statements came first
}

// A name outside ASCII names the same file on every open, whatever the
// platform's code page.
TEST(DbOpen, AFileNamedOutsideAsciiOpensAgain) {
  TempDir dir;
  // The bytes are UTF-8. A hex escape takes in every hex digit that follows, so it matters that
  // each run ends before a letter like t, a blank or a dot.
  const std::string file = dir.file("d\xc3\xa4t\xc3\xa4 \xe6\x97\xa5.db");
  ko_db_t *db = nullptr;
  ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db), KO_OK);
  db_ptr owned(db);
  ASSERT_EQ(exec_sql(db, "CREATE TABLE T (X)"), KO_OK);
  ASSERT_EQ(exec_sql(db, "INSERT INTO T VALUES (42)"), KO_OK);
  owned.reset();
  // Read-only mode does not create files, so this open succeeds only if the name leads to the file
  // written above.
  ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_ONLY, &db), KO_OK);
  owned.reset(db);
  EXPECT_EQ(rows(db, "SELECT X FROM T"), (std::vector<std::string>{"42"}));
}

TEST(DbOpen, ModesAndKeysAreChecked) {
  TempDir dir;
  ko_db_t *db = nullptr;
  EXPECT_EQ(ko_db_open(dir.file("x.db").c_str(), 4, &db), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_db_open(dir.file("absent.db").c_str(), KO_DB_MODE_READ_ONLY, &db),
            KO_DB_ERROR_ENGINE_BASE + 14);
  EXPECT_FALSE(exists(dir.file("absent.db")));
  // Read-write mode accepts a name that does not exist yet, unlike the read-only mode above.
  ASSERT_EQ(ko_db_open(dir.file("new.db").c_str(), KO_DB_MODE_READ_WRITE, &db), KO_OK);
  db_ptr owned(db);
  // Provisioning works once per handle and has to come before its first statement.
  ASSERT_EQ(ko_db_provision(db), KO_OK);
  EXPECT_EQ(ko_db_provision(db), KO_ERROR_CONDITION_FAILED);
  std::string key(kKey);
  // A key has exactly 64 characters, so 63 is refused. The next case has the right length but
  // contains a quote.
  EXPECT_EQ(ko_db_key(db, key.c_str(), 63), KO_ERROR_BAD_ARGUMENT);
  std::string quote = key;
  quote[10] = '\'';
  EXPECT_EQ(ko_db_key(db, quote.c_str(), 64), KO_ERROR_BAD_ARGUMENT);
  // The two refused attempts must not use up the handle: the good key is still accepted.
  EXPECT_EQ(ko_db_key(db, key.c_str(), 64), KO_OK);
  EXPECT_EQ(exec_sql(db, "CREATE TABLE T (X)"), KO_OK);
  owned.reset();

  // A read-only handle still reads inside a transaction, and cannot write.
  ASSERT_EQ(ko_db_open(dir.file("new.db").c_str(), KO_DB_MODE_READ_ONLY, &db), KO_OK);
  owned.reset(db);
  // The key is not remembered with the file. Each new handle has to be given it before the first
  // read.
  ASSERT_EQ(ko_db_key(db, key.c_str(), 64), KO_OK);
  ASSERT_EQ(ko_db_transaction_begin(db), KO_OK);
  // The count 0 shows that the table was found and is empty, so the key fitted.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM T"), (std::vector<std::string>{"0"}));
  // 8 is SQLite's code for a write to a read-only database. The transaction can still be ended
  // after it.
  EXPECT_EQ(exec_sql(db, "INSERT INTO T VALUES (1)"), KO_DB_ERROR_ENGINE_BASE + 8);
  EXPECT_EQ(ko_db_transaction_end(db), KO_OK);
}

#if !defined(_WIN32)
// The Windows build links the engine statically into ko_database.dll.
TEST(DbLinkage, PlainSqliteIsNotInTheProcess) {
  // On Linux this lists every file mapped into the process, so a library pulled in by another one
  // is found as well.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool cipher = false;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("libsqlite3"), std::string::npos) << line;
    if (line.find("libsqlcipher") != std::string::npos) cipher = true;
  }
  // Also guards against an empty run: if the list could not be read, the loop would check nothing
  // and this would stay false.
  EXPECT_TRUE(cipher);
}

#endif  // !_WIN32

}  // namespace
