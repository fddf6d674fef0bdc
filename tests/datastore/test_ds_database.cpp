// The database datastore: its stored layout as other components read it
// with plain SQL, path rules, removal and iteration, the instance name,
// transactions, keys and two processes sharing one file.
#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "db_writer.h"
#include "ds_test_util.h"
#include "ko/ko_ds_database.h"

namespace {

using namespace dstest;

// Runs the SQLite-backed datastore against a file in a temporary folder, checking each outcome
// through the datastore calls, through plain SQL, or both. The fixture opens one connection and
// creates an instance named AGENT on it, so a test can change or read the two tables behind the
// datastore's back. Tests that need a keyed file or a file shared by processes do without the
// fixture and manage their own handles. In those, a datastore is released before its connection
// closes, and a new connection then reads what the file really holds.
class DatabaseDs : public ::testing::Test {
 protected:
  // The datastore is created on the open connection, so the order is fixed. Each handle goes to
  // its owner right after its check, so a later failed assertion still releases it.
  void SetUp() override {
    ko_db_t *db = nullptr;
    ASSERT_EQ(ko_db_open(file_.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db), KO_OK);
    db_.reset(db);
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_OK);
    ds_.reset(ds);
  }

  // A failed ASSERT leaves just this helper, and the calling test runs on; the path and key in the
  // message tell which set failed.
  void set(const char *path, const char *key, int64_t value) {
    ASSERT_EQ(ko_ds_set_int(ds_.get(), path, key, value), KO_OK) << path << " " << key;
  }

  // Sorts the names, so tests compare contents and not the order of iteration. The code of a
  // failed create and the code that ended the iteration both arrive in rc_or_end, so a caller
  // checks one place.
  std::vector<std::string> names(ko_bool_t sub_paths, const char *path, int *rc_or_end) {
    ko_ds_iterator_t *it = nullptr;
    int rc = ko_ds_iterator_create(ds_.get(), sub_paths, path, &it);
    if (rc != KO_OK) {
      *rc_or_end = rc;
      return {};
    }
    iterator_ptr owned(it);
    std::vector<std::string> out = drain(it, rc_or_end);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: file_ is built from dir_, and destruction runs backwards, so the
  // datastore goes first, then its connection, then the folder.
  TempDir dir_;
  std::string file_ = dir_.file("ko.db");
  db_ptr db_;
  ds_ptr ds_;
};

TEST_F(DatabaseDs, TablesHaveTheSharedLayout) {
  // SQLite keeps the text of the CREATE statement, so this comparison covers spacing too, such as
  // the two blanks before ON UPDATE.
  EXPECT_EQ(rows(db_.get(), "SELECT sql FROM sqlite_master WHERE name = 'AGENT_PARENT'"),
            (std::vector<std::string>{
                "CREATE TABLE AGENT_PARENT (ID INTEGER NOT NULL UNIQUE, PATH TEXT NOT NULL "
                "UNIQUE, PRIMARY KEY (ID) ON CONFLICT REPLACE )"}));
  EXPECT_EQ(rows(db_.get(), "SELECT sql FROM sqlite_master WHERE name = 'AGENT_CHILD'"),
            (std::vector<std::string>{
                "CREATE TABLE AGENT_CHILD (ID INTEGER NOT NULL, NAME TEXT NOT NULL, VALUE BLOB "
                "NOT NULL, PRIMARY KEY (ID, NAME) ON CONFLICT REPLACE , FOREIGN KEY (ID) "
                "REFERENCES AGENT_PARENT(ID)  ON UPDATE CASCADE ON DELETE CASCADE )"}));

  set("AGENT\\CONFIGURATION", "AgentMode", 1);
  // With the trailing backslash this is still the path of the set before it, so both keys land
  // under ID 1. The 3 is the length of "{G}".
  ASSERT_EQ(ko_ds_set_str(ds_.get(), "AGENT\\CONFIGURATION\\", "AgentGuid", "{G}", 3), KO_OK);
  set("AGENT\\OTHER", "Port", 8081);
  set("AGENT\\CONFIGURATION", "AgentMode", 2);  // replaces, keeps the ID

  // Four sets leave two path rows, both stored with a closing backslash. The second AgentMode set
  // finds ID 1 again and does not take a 3.
  EXPECT_EQ(rows(db_.get(), "SELECT ID, PATH FROM AGENT_PARENT ORDER BY ID"),
            (std::vector<std::string>{"1|AGENT\\CONFIGURATION\\", "2|AGENT\\OTHER\\"}));
  // typeof shows the storage class of each value. A BLOB column converts nothing, so a string
  // stays text and a number stays an integer.
  EXPECT_EQ(
      rows(db_.get(), "SELECT ID, NAME, typeof(VALUE), VALUE FROM AGENT_CHILD ORDER BY ID, NAME"),
      (std::vector<std::string>{"1|AgentGuid|text|{G}", "1|AgentMode|integer|2",
                                "2|Port|integer|8081"}));
}

TEST_F(DatabaseDs, ValuesRewrittenAsPlainTextReadBack) {
  set("AGENT\\CONFIGURATION", "Url", 0);
  set("AGENT\\CONFIGURATION", "Port", 0);
  // The sets above only make the rows; the updates swap their integers for text. As the column
  // converts nothing, '8443' stays text and the int32 read below has to turn it into a number.
  ASSERT_EQ(exec_sql(db_.get(), "UPDATE AGENT_CHILD SET VALUE = 'https://h/x' WHERE NAME = 'Url'"),
            KO_OK);
  ASSERT_EQ(exec_sql(db_.get(), "UPDATE AGENT_CHILD SET VALUE = '8443' WHERE NAME = 'Port'"),
            KO_OK);
  EXPECT_EQ(get_str(ds_.get(), "AGENT\\CONFIGURATION", "Url"), "https://h/x");
  int32_t port = 0;
  EXPECT_EQ(ko_ds_get_int32(ds_.get(), "AGENT\\CONFIGURATION", "Port", &port), KO_OK);
  EXPECT_EQ(port, 8443);
}

TEST_F(DatabaseDs, PathsAreNormalisedAndComparedExactly) {
  set("AGENT\\CONFIGURATION", "A", 1);
  set("", "Root", 2);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "AGENT\\CONFIGURATION\\", "A", &v), KO_OK);
  // The empty path and a lone backslash name the same root path.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "\\", "Root", &v), KO_OK);
  EXPECT_EQ(v, 2);
  // Case counts: the lower-case spelling is a different path, and it has no row.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "agent\\configuration", "A", &v),
            KO_ERROR_DS_PATH_NOT_FOUND);

  // Starts at 9, neither of the two answers, so the 0 expected below must have been written by the
  // call.
  ko_bool_t flag = 9;
  EXPECT_EQ(ko_ds_is_path_exists(ds_.get(), "AGENT", &flag), KO_OK);
  EXPECT_EQ(flag, 0);  // intermediate components have no row
  EXPECT_EQ(ko_ds_is_path_exists(ds_.get(), "AGENT\\CONFIGURATION", &flag), KO_OK);
  EXPECT_EQ(flag, 1);
  // A missing key under an existing path is an answer of 0, not an error; the value getters report
  // it as an error instead.
  EXPECT_EQ(ko_ds_is_key_exists(ds_.get(), "AGENT\\CONFIGURATION", "B", &flag), KO_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ko_ds_is_key_exists(ds_.get(), "AGENT\\CONFIGURATION\\", "A", &flag), KO_OK);
  EXPECT_EQ(flag, 1);
}

TEST_F(DatabaseDs, RemovingAPathTakesItsSubtreeAndOnlyThat) {
  set("AGENT\\CONFIGURATION", "A", 1);
  set("AGENT\\CONFIGURATION\\DEEP", "B", 2);
  set("AGENT\\CONFIGURATIONS", "C", 3);
  set("X_Y", "D", 4);
  set("XaY", "E", 5);
  set("X%", "F", 6);
  set("XZ", "G", 7);

  // The null key asks for the path itself. CONFIGURATIONS shares the leading letters but not the
  // separator: its row "AGENT\CONFIGURATIONS\" does not begin with "AGENT\CONFIGURATION\", so it
  // stays.
  ASSERT_EQ(ko_ds_rem(ds_.get(), "AGENT\\CONFIGURATION", nullptr, 1), KO_OK);
  // As a LIKE pattern, X_Y would also take XaY, and X% would take XaY and XZ; those rows are there
  // to show it.
  ASSERT_EQ(ko_ds_rem(ds_.get(), "X_Y", nullptr, 1), KO_OK);  // '_' is no wildcard
  ASSERT_EQ(ko_ds_rem(ds_.get(), "X%", nullptr, 1), KO_OK);   // nor is '%'
  // Removing a path that does not exist counts as success.
  ASSERT_EQ(ko_ds_rem(ds_.get(), "Absent", nullptr, 1), KO_OK);

  // SQLite compares text by bytes by default, so "XZ" sorts before "XaY": Z is 0x5A and a is 0x61.
  EXPECT_EQ(rows(db_.get(), "SELECT PATH FROM AGENT_PARENT ORDER BY PATH"),
            (std::vector<std::string>{"AGENT\\CONFIGURATIONS\\", "XZ\\", "XaY\\"}));
  // The keys of removed paths must be gone as well, or they would be left with an ID that a later
  // path could take.
  EXPECT_EQ(rows(db_.get(), "SELECT NAME FROM AGENT_CHILD ORDER BY NAME"),
            (std::vector<std::string>{"C", "E", "G"}));
}

TEST_F(DatabaseDs, AFailedPathRemovalLeavesEverythingInPlace) {
  set("AGENT\\A", "K", 1);
  set("AGENT\\B", "K", 2);
  // AGENT\A has ID 1 and AGENT\B has ID 2, so the trigger refuses just one of the two deletions. A
  // removal that was not all-or-nothing could lose row 1 before it failed on row 2.
  ASSERT_EQ(exec_sql(db_.get(),
                     "CREATE TRIGGER refuse BEFORE DELETE ON AGENT_PARENT WHEN OLD.ID = 2 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            KO_OK);
  EXPECT_NE(ko_ds_rem(ds_.get(), "AGENT", nullptr, 1), KO_OK);
  EXPECT_EQ(rows(db_.get(), "SELECT ID FROM AGENT_PARENT ORDER BY ID"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows(db_.get(), "SELECT ID FROM AGENT_CHILD ORDER BY ID"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(DatabaseDs, IteratorsNameSubPathsAndKeys) {
  set("AGENT\\A", "K1", 1);
  set("AGENT\\A", "K2", 1);
  set("AGENT\\A\\X", "K", 1);
  set("AGENT\\B", "K", 1);
  set("AGENTS\\C", "K", 1);
  int end = 0;
  // AGENT has no row of its own, yet its sub-paths are listed. Only the next component is named,
  // once each: A\X adds nothing beside A, and AGENTS\C belongs to another parent.
  EXPECT_EQ(names(1, "AGENT", &end), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(end, KO_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names(1, "AGENT\\A\\", &end), (std::vector<std::string>{"X"}));
  // A path without sub-paths gives an empty list and the normal end code, while keys of an absent
  // path, below, give an error.
  EXPECT_EQ(names(1, "AGENT\\B", &end), (std::vector<std::string>{}));
  EXPECT_EQ(end, KO_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names(0, "AGENT\\A", &end), (std::vector<std::string>{"K1", "K2"}));
  names(0, "AGENT\\Absent", &end);
  EXPECT_EQ(end, KO_ERROR_DS_PATH_NOT_FOUND);
}

TEST_F(DatabaseDs, InstanceNamesThatAreNoPlainIdentifierAreRefused) {
  // The name becomes part of the table names, as AGENT_PARENT shows, and SQL cannot bind a table
  // name as a parameter. So blanks, quotes, dots, dashes and semicolons have to be turned away
  // before a statement is built.
  for (const char *name : {"", "A-B", "A B", "X; DROP TABLE AGENT_PARENT; --", "A\"", "A.B"}) {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_database_create(db_.get(), name, &ds), KO_ERROR_BAD_ARGUMENT) << name;
    EXPECT_EQ(ds, nullptr);
  }
  // The refused names left no tables behind, and AGENT's own are still there.
  EXPECT_EQ(rows(db_.get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"AGENT_CHILD", "AGENT_PARENT"}));
  ko_ds_t *ds = nullptr;
  // Letters, digits and an underscore are accepted.
  ASSERT_EQ(ko_ds_database_create(db_.get(), "Scheduler_2", &ds), KO_OK);
  ko_ds_database_release(ds);
  EXPECT_EQ(ko_ds_database_create(nullptr, "AGENT", &ds), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(DatabaseDs, ASetThatFailsLeavesNoPathRow) {
  // VALUE is NOT NULL: the child insert fails after the path row was made.
  ko_variant_t *null_value = nullptr;
  ASSERT_EQ(ko_variant_create(&null_value), KO_OK);
  variant_ptr owned(null_value);
  EXPECT_NE(ko_ds_set_variant(ds_.get(), "AGENT\\NEW", "K", null_value), KO_OK);
  // The path row and the value are one unit: when the value is refused, the new path row is undone
  // with it.
  EXPECT_EQ(rows(db_.get(), "SELECT COUNT(*) FROM AGENT_PARENT"), (std::vector<std::string>{"0"}));
}

TEST_F(DatabaseDs, SetsJoinTheCallersTransaction) {
  set("AGENT\\KEPT", "K", 1);
  // A set must not commit by itself while the caller's transaction is open, or the cancel below
  // could no longer undo it.
  ASSERT_EQ(ko_ds_database_transaction_begin(ds_.get()), KO_OK);
  set("AGENT\\DROPPED", "K", 2);
  set("AGENT\\KEPT", "K", 3);
  ASSERT_EQ(ko_ds_database_transaction_cancel(ds_.get()), KO_OK);
  int64_t v = 0;
  // The cancel takes back both kinds of change: the new path is gone, and the replaced value 3 is
  // 1 again.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "AGENT\\DROPPED", "K", &v), KO_ERROR_DS_PATH_NOT_FOUND);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "AGENT\\KEPT", "K", &v), KO_OK);
  EXPECT_EQ(v, 1);

  ASSERT_EQ(ko_ds_database_transaction_begin(ds_.get()), KO_OK);
  set("AGENT\\COMMITTED", "K", 4);
  ASSERT_EQ(ko_ds_database_transaction_end(ds_.get()), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "AGENT\\COMMITTED", "K", &v), KO_OK);
  // The transaction has already ended, so a second end is refused.
  EXPECT_EQ(ko_ds_database_transaction_end(ds_.get()), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_ds_database_transaction_begin(nullptr), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(DatabaseDs, LegacyValuesReadThroughTheLegacyForm) {
  set("AGENT\\OLD", "Count", 0);
  // The older writer stored numbers as text with a type suffix, inside a
  // MessagePack str: a5 then "1235" and '5' (int32).
  ASSERT_EQ(exec_sql(db_.get(), "UPDATE AGENT_CHILD SET VALUE = x'a53132333535'"), KO_OK);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_ds_get_variant_legacy(ds_.get(), "AGENT\\OLD", "Count", KO_VARTYPE_INT32, &v),
            KO_OK);
  variant_ptr owned(v);
  int32_t n = 0;
  EXPECT_EQ(ko_variant_get_int32(v, &n), KO_OK);
  // The stored text is "12355"; without taking off the type suffix the result would be 12355.
  EXPECT_EQ(n, 1235);
}

TEST_F(DatabaseDs, DeleteInstanceDropsBothTablesOrStopsAtTheFirst) {
  ASSERT_EQ(ko_ds_database_delete_instance(ds_.get()), KO_OK);
  EXPECT_EQ(rows(db_.get(), "SELECT name FROM sqlite_master WHERE type = 'table'"),
            (std::vector<std::string>{}));
  // Releases the old datastore before a new one is created under the same name.
  ds_.reset();
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_database_create(db_.get(), "AGENT", &ds), KO_OK);
  ds_.reset(ds);
  ASSERT_EQ(exec_sql(db_.get(), "DROP TABLE AGENT_PARENT"), KO_OK);
  // SQLite's code 1, its general error, arrives added to the engine base: AGENT_PARENT no longer
  // exists to be dropped. AGENT_CHILD is still there afterwards, so the failure ended the call
  // before the second table.
  EXPECT_EQ(ko_ds_database_delete_instance(ds), KO_DB_ERROR_ENGINE_BASE + 1);
  EXPECT_EQ(rows(db_.get(), "SELECT name FROM sqlite_master WHERE type = 'table'"),
            (std::vector<std::string>{"AGENT_CHILD"}));
}

// The datastore keeps its statements between calls: none of them may keep
// the file locked once a call has returned, whatever way the call ended, and
// a datastore made again after its tables were dropped works on the new ones.
TEST_F(DatabaseDs, KeptStatementsHoldNoLockAndFollowTheTables) {
  set("A\\", "k", 1);
  int64_t n = 0;
  // The calls from here on end in different ways: a value found, a key missing, a path missing,
  // and an existence check with either answer. Each way out has to leave its statement reset.
  ASSERT_EQ(ko_ds_get_int64(ds_.get(), "A\\", "k", &n), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "A\\", "missing", &n), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "B\\", "k", &n), KO_ERROR_DS_PATH_NOT_FOUND);
  ko_bool_t exists = 0;
  ASSERT_EQ(ko_ds_is_key_exists(ds_.get(), "A\\", "k", &exists), KO_OK);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(ko_ds_is_key_exists(ds_.get(), "A\\", "missing", &exists), KO_OK);
  EXPECT_EQ(exists, 0);

  // Another connection commits a write: a lock left behind would make it wait.
  ko_db_t *other = nullptr;
  ASSERT_EQ(ko_db_open(file_.c_str(), KO_DB_MODE_READ_WRITE, &other), KO_OK);
  db_ptr other_owned(other);
  // Limits the wait to 200 ms, so a leftover lock shows up as a failed call and not as a long
  // stall.
  ASSERT_EQ(exec_sql(other, "PRAGMA busy_timeout = 200"), KO_OK);
  ASSERT_EQ(ko_db_transaction_begin(other), KO_OK);
  ASSERT_EQ(exec_sql(other, "INSERT INTO AGENT_PARENT VALUES (77, 'C\\')"), KO_OK);
  // With a rollback journal, a reader's lock can let the insert pass and block just the commit, so
  // the commit is checked as well.
  EXPECT_EQ(ko_db_transaction_end(other), KO_OK);

  ASSERT_EQ(ko_ds_database_delete_instance(ds_.get()), KO_OK);
  ko_ds_t *again = nullptr;
  ASSERT_EQ(ko_ds_database_create(db_.get(), "AGENT", &again), KO_OK);
  ds_ptr again_owned(again);
  // The first datastore is used on purpose after its tables were dropped and made again. It must
  // see the new, empty tables and answer "path not found", not fail on a statement prepared for
  // the old ones.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), "A\\", "k", &n), KO_ERROR_DS_PATH_NOT_FOUND);
  set("A\\", "k", 2);
  // Written through the first datastore and read through the second: both work on the same new
  // tables.
  ASSERT_EQ(ko_ds_get_int64(again, "A\\", "k", &n), KO_OK);
  EXPECT_EQ(n, 2);
}

TEST(DatabaseDsKey, AKeyedFileOpensOnlyWithItsKey) {
  TempDir dir;
  const std::string file = dir.file("kocmnsvc.db");
  {
    ko_db_t *db = nullptr;
    ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db), KO_OK);
    db_ptr owned(db);
    ASSERT_EQ(ko_db_provision(db), KO_OK);
    // The key is set before the datastore creates its tables, so these are written under it.
    ASSERT_EQ(ko_db_key(db, kKey, 64), KO_OK);
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_OK);
    ds_ptr owned_ds(ds);
    ASSERT_EQ(ko_ds_set_str(ds, "AGENT\\IAM", "Url", "https://secret.example", 22), KO_OK);
  }
  // The block above has closed the connection, so the file is read as it was left on disk.
  EXPECT_EQ(read_file(file).find("secret.example"), std::string::npos);
  // rfind with position 0 can match only at the start, so this says that the file does not begin
  // with SQLite's plain header.
  EXPECT_NE(read_file(file).rfind("SQLite format 3", 0), 0u);

  std::string wrong(kKey);
  // Changes one character; this relies on kKey not starting with 'f'.
  wrong[0] = 'f';
  ko_db_t *db = nullptr;
  ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_WRITE, &db), KO_OK);
  ASSERT_EQ(ko_db_key(db, wrong.c_str(), 64), KO_OK);  // fails only at the first statement
  ko_ds_t *ds = nullptr;
  // 26 is SQLite's "not a database": with the wrong key the first page makes no sense.
  EXPECT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_DB_ERROR_ENGINE_BASE + 26);
  EXPECT_EQ(ds, nullptr);
  // Closed by hand because db is used again for the next open.
  ko_db_close(db);

  ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_ONLY, &db), KO_OK);
  db_ptr owned(db);
  ASSERT_EQ(ko_db_key(db, kKey, 64), KO_OK);
  // Creating the datastore works on a read-only connection here, as its tables already exist.
  ASSERT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_OK);
  ds_ptr owned_ds(ds);
  EXPECT_EQ(get_str(ds, "AGENT\\IAM", "Url"), "https://secret.example");
}

// Starts both writers at once and answers their exit codes.
#if defined(_WIN32)
std::vector<int> run_writers(const std::string &file, int paths) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring writer(exe, n);
  // Keeps the folder with its last backslash, so the writer program is looked for beside the test
  // program.
  writer.resize(writer.find_last_of(L'\\') + 1);
  writer += L"" KO_TEST_DB_WRITER;
  // The process id keeps test runs going on at the same time from sharing one event.
  const std::string event_name = cat("ko_ds_writers_", GetCurrentProcessId());
  // A manual-reset event, not yet signalled: one SetEvent releases both writers, and one that
  // starts late still finds it set.
  HANDLE start = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  EXPECT_NE(start, nullptr);
  std::vector<HANDLE> children;
  for (int w = 0; w < 2; ++w) {
    std::wstring command = L"\"" + writer + L"\" \"";
    command.append(file.begin(), file.end());
    const std::string rest = cat("\" ", w, " ", paths, " ", event_name);
    command.append(rest.begin(), rest.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      CloseHandle(pi.hThread);
      children.push_back(pi.hProcess);
    } else {
      ADD_FAILURE() << "writer not started: " << GetLastError();
    }
  }
  SetEvent(start);
  std::vector<int> codes;
  for (HANDLE child : children) {
    // A writer that hangs is ended after 60 seconds; its exit code is then not 0, which the
    // caller's comparison reports.
    if (WaitForSingleObject(child, 60000) != WAIT_OBJECT_0) TerminateProcess(child, 99);
    DWORD code = 99;
    GetExitCodeProcess(child, &code);
    codes.push_back(static_cast<int>(code));
    CloseHandle(child);
  }
  CloseHandle(start);
  return codes;
}
#else
std::vector<int> run_writers(const std::string &file, int paths) {
  std::vector<int> codes;
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      // Without this the child would hold the pipe open itself, and its read could not see the end
      // of the pipe if the parent died.
      close(ready[1]);
      char go;
      if (read(ready[0], &go, 1) != 1) _exit(3);
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // program.
      _exit(write_paths(file.c_str(), w, paths));
    }
    if (pid > 0) children.push_back(pid);
  }
  close(ready[0]);
  // One byte for each writer: both block in read until this, so they start together.
  EXPECT_EQ(write(ready[1], "gg", 2), 2);
  close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A writer ended by a signal gives 128 plus its number, for example 137 for SIGKILL (9), so it
    // cannot pass for a 0.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}
#endif

// Each writer process writes its own paths into the same file at the same
// time. Every path must end up with its own row: a new path's ID is taken
// inside the writer's transaction, so two writers never pick the same one.
TEST(DatabaseDsProcesses, TwoWritersKeepEveryPath) {
  TempDir dir;
  const std::string file = dir.file("shared.db");
  constexpr int kPaths = 150;
  {
    ko_db_t *db = nullptr;
    ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db), KO_OK);
    db_ptr owned(db);
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_OK);
    // The tables are made beforehand, and datastore and connection are closed before the writers
    // start: a SQLite connection must not be carried across a fork.
    ko_ds_database_release(ds);
  }
  EXPECT_EQ(run_writers(file, kPaths), (std::vector<int>{0, 0}));

  ko_db_t *db = nullptr;
  ASSERT_EQ(ko_db_open(file.c_str(), KO_DB_MODE_READ_ONLY, &db), KO_OK);
  db_ptr owned(db);
  // For 150 paths per writer the row must read "300|300|1|300": no path lost, no ID used twice and
  // no gap in the numbering.
  EXPECT_EQ(rows(db, "SELECT COUNT(*), COUNT(DISTINCT ID), MIN(ID), MAX(ID) FROM AGENT_PARENT"),
            (std::vector<std::string>{cat(2 * kPaths, "|", 2 * kPaths, "|1|", 2 * kPaths)}));
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_database_create(db, "AGENT", &ds), KO_OK);
  ds_ptr owned_ds(ds);
  for (int w = 0; w < 2; ++w) {
    // A sample of five paths per writer: 0, 37, 74, 111 and 148.
    for (int i = 0; i < kPaths; i += 37) {
      const std::string path = writer_path(w, i);
      int64_t v = 0;
      EXPECT_EQ(ko_ds_get_int64(ds, path.c_str(), "K", &v), KO_OK) << path;
      EXPECT_EQ(v, writer_value(w, i));
    }
  }
}

}  // namespace
