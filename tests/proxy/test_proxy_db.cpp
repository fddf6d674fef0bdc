// The proxy tables in a real SQLCipher file: the exact layout, storing,
// reading and deleting proxies and the policy, failures that leave the
// earlier state, and refused arguments.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ko/ko_proxy_db.h"
#include "ko_database.h"
#include "proxy_test_util.h"
#include "support/handle.h"
#include "support/temp_dir.h"

namespace {

using namespace proxytest;

// Runs the proxy table functions against a temporary database file opened with this fixed test
// key. Data goes in through the functions or through plain SQL, and is checked both as raw rows
// and as the records the reading functions hand back, so that an error in writing cannot hide
// behind a matching one in reading. The ProxyTables fixture gives its tests a fresh file with both
// tables created; FailingStore builds on it with a trigger that breaks a store half way. A
// database must be keyed straight after opening, before its first statement.
constexpr const char *kKey = "8f3a0c61d2b94e7fa5106c2e9d3b7a41c0e5f68d2a9b4c7e1f3d5a6b8c0e2f41";

using db_ptr = ko_test::Handle<ko_db_t, ko_db_close>;

using kotest::TempDir;

// SQLCipher needs the key before anything touches the file, so opening and keying are kept in one
// step. The default mode creates a missing file; the read-only mode needs one that exists.
db_ptr open_keyed(const std::string &path, int mode = KO_DB_MODE_READ_WRITE_CREATE) {
  ko_db_t *db = nullptr;
  EXPECT_EQ(ko_db_open(path.c_str(), mode, &db), KO_OK);
  EXPECT_EQ(ko_db_key(db, kKey, KO_DB_KEY_HEX_LENGTH), KO_OK);
  return db_ptr(db);
}

// Answers the first failing code, from preparing or from running the statement. This lets the
// tests write rows that the proxy functions themselves would not produce.
int exec_sql(ko_db_t *db, const std::string &sql) {
  ko_db_statement_t *st = nullptr;
  int rc = ko_db_statement_create(db, sql.c_str(), &st);
  if (rc != KO_OK) return rc;
  rc = ko_db_statement_execute(st);
  ko_db_statement_release(st);
  return rc;
}

// Every row of a query, its columns as text joined with '|'.
std::vector<std::string> rows(ko_db_t *db, const std::string &sql) {
  std::vector<std::string> out;
  ko_db_statement_t *st = nullptr;
  EXPECT_EQ(ko_db_statement_create(db, sql.c_str(), &st), KO_OK) << sql;
  if (st == nullptr) return out;
  ko_db_recordset_t *rs = nullptr;
  EXPECT_EQ(ko_db_statement_execute_query(st, &rs), KO_OK) << sql;
  // The record set is read after its statement handle is gone, so it must keep by itself what it
  // needs.
  ko_db_statement_release(st);
  while (rs != nullptr && ko_db_recordset_next(rs) == KO_OK) {
    std::string row;
    // Columns count from 1, and the first one that cannot be read ends the row, so the helper
    // works for any number of columns. A row of seven stops at column 8.
    for (int col = 1;; ++col) {
      const char *text = nullptr;
      if (ko_db_recordset_get_string(rs, col, &text) != KO_OK) break;
      if (col > 1) row += '|';
      // An SQL NULL prints as NULL, which looks the same as a stored text "NULL"; expected rows
      // should not rely on telling them apart.
      row += text ? text : "NULL";
    }
    out.push_back(row);
  }
  if (rs != nullptr) ko_db_recordset_release(rs);
  return out;
}

using strings = std::vector<std::string>;

class ProxyTables : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_keyed(dir_.file("kopolicy.db"));
    ASSERT_EQ(ko_proxy_db_create_schema(db()), KO_OK);
  }
  ko_db_t *db() { return db_.get(); }

  // The order is fixed by the key columns, so comparisons do not depend on the order of storing. A
  // row reads server, port, protocol type, flag, use_auth, user, password.
  strings proxy_rows() {
    return rows(db(), "SELECT * FROM AGENT_PROXIES ORDER BY SERVER, PORT, PROTOCOL_TYPE, FLAG");
  }
  strings config_rows() { return rows(db(), "SELECT * FROM AGENT_PROXY_CONFIG"); }

  // The temporary proxy lives until the whole statement ends, so its raw pointer is valid during
  // the call. A failed assertion leaves only this helper, not the test that called it.
  void add(const proxy_fields &f) {
    ASSERT_EQ(ko_proxy_db_add_proxy(db(), make_proxy(f).get()), KO_OK);
  }

  // The proxies read with a flag; none when no list is handed out.
  std::vector<proxy_fields> read_proxies(int flag) {
    // An address that is no list and is never read through. Starting from it rather than from null
    // tells an untouched out-parameter from one set to null.
    ko_proxy_list_t *sentinel = reinterpret_cast<ko_proxy_list_t *>(&sentinel_);
    ko_proxy_list_t *l = sentinel;
    EXPECT_EQ(ko_proxy_db_get_all_proxies(db(), flag, &l), KO_OK);
    std::vector<proxy_fields> out;
    if (l == sentinel) return out;  // nothing stored: the out-parameter is untouched
    list_ptr list(l);
    // A list that is handed out holds at least one proxy; having none is shown by leaving the
    // parameter alone.
    EXPECT_GT(list_size(l), 0u);
    for (size_t i = 0; i < list_size(l); ++i) out.push_back(proxy_at(l, static_cast<int>(i)));
    return out;
  }

  // The pointer starts as null, so when nothing is handed out the caller gets an empty handle to
  // compare with nullptr.
  config_ptr read_config(int expected_rc = KO_OK) {
    ko_proxy_config_t *c = nullptr;
    EXPECT_EQ(ko_proxy_db_get_proxy_config(db(), &c), expected_rc);
    return config_ptr(c);
  }

  // Declared before the database handle, so it is destroyed after it: the file is closed before
  // its directory goes.
  TempDir dir_;
  db_ptr db_;
  int sentinel_ = 0;
};

// The scope id is 0 in both samples because the table has no column for it, so another value would
// not survive a round trip. The password is plain text to these functions and is expected back
// exactly as given.
const proxy_fields kGlobal = {
    "proxy.example.net",  8080, true, "alice", "enc:pw", KO_PROXY_TYPE_HTTP,
    KO_PROXY_FLAG_GLOBAL, 0};
// The brackets are part of the sample because an IPv6 server reads back with them. Credentials are
// null, as they are for a proxy read without authentication.
const proxy_fields kLocal = {
    "[fe80::1]", 3128, false, "<null>", "<null>", KO_PROXY_TYPE_BOTH, KO_PROXY_FLAG_LOCAL, 0};

TEST(ProxySchema, ExactLayoutInAnEncryptedFile) {
  TempDir dir;
  const std::string path = dir.file("kopolicy.db");
  {
    // The block closes this connection before the file is read as bytes and opened again.
    db_ptr db = open_keyed(path);
    ASSERT_EQ(ko_proxy_db_create_schema(db.get()), KO_OK);
    ASSERT_EQ(ko_proxy_db_create_schema(db.get()), KO_OK);  // IF NOT EXISTS
  }
  // Encrypted: the file does not begin with the plain database header.
  std::ifstream in(path, std::ios::binary);
  // The plain header is 16 bytes including its final zero, which is why the length is given
  // explicitly in the comparison. SQLCipher keeps its salt in these bytes instead.
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  // Opening again with the same key shows that the layout reached the file and can be read back
  // without write access.
  db_ptr db = open_keyed(path, KO_DB_MODE_READ_ONLY);
  // Each row reads position, name, type, not-null flag, default and place in the primary key.
  // "0|SERVER|TEXT|0|NULL|1" is column 0, may be null, has no default and comes first in the key.
  // SQLite allows null in such key columns, so rows without a server or port can exist.
  EXPECT_EQ(rows(db.get(), "PRAGMA table_info(AGENT_PROXIES)"),
            (strings{"0|SERVER|TEXT|0|NULL|1", "1|PORT|INTEGER|0|NULL|2",
                     "2|PROTOCOL_TYPE|INTEGER|1|NULL|3", "3|FLAG|INTEGER|1|NULL|4",
                     "4|USE_AUTH|INTEGER|1|NULL|0", "5|USER_NAME|TEXT|0|NULL|0",
                     "6|PASSWORD|TEXT|0|NULL|0"}));
  // Only the three key columns are mandatory; a policy may leave out the exclusion list and all
  // credentials.
  EXPECT_EQ(
      rows(db.get(), "PRAGMA table_info(AGENT_PROXY_CONFIG)"),
      (strings{"0|PROXY_USAGE|INTEGER|1|NULL|1", "1|BYPASS_LOCAL|INTEGER|1|NULL|2",
               "2|ALLOW_USER_CONFIG|INTEGER|1|NULL|3", "3|EXCLUSION_LIST|TEXT|0|NULL|0",
               "4|SYSTEM_PROXY_HTTP_AUTH_REQD|INTEGER|0|NULL|0",
               "5|SYSTEM_PROXY_HTTP_USER|TEXT|0|NULL|0", "6|SYSTEM_PROXY_HTTP_PASSWD|TEXT|0|NULL|0",
               "7|SYSTEM_PROXY_FTP_AUTH_REQD|INTEGER|0|NULL|0",
               "8|SYSTEM_PROXY_FTP_USER|TEXT|0|NULL|0",
               "9|SYSTEM_PROXY_FTP_PASSWD|TEXT|0|NULL|0"}));
  // The stored creation texts, which keep the replace-on-conflict keys.
  EXPECT_EQ(rows(db.get(), "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (strings{"CREATE TABLE AGENT_PROXIES(SERVER TEXT, PORT INTEGER, PROTOCOL_TYPE "
                     "INTEGER NOT NULL, FLAG INTEGER NOT NULL, USE_AUTH INTEGER NOT NULL, "
                     "USER_NAME TEXT, PASSWORD TEXT, PRIMARY KEY (SERVER, PORT, PROTOCOL_TYPE, "
                     "FLAG) ON CONFLICT REPLACE)",
                     "CREATE TABLE AGENT_PROXY_CONFIG(PROXY_USAGE INTEGER NOT NULL, BYPASS_LOCAL "
                     "INTEGER NOT NULL, ALLOW_USER_CONFIG INTEGER NOT NULL, EXCLUSION_LIST TEXT, "
                     "SYSTEM_PROXY_HTTP_AUTH_REQD INTEGER, SYSTEM_PROXY_HTTP_USER TEXT, "
                     "SYSTEM_PROXY_HTTP_PASSWD TEXT, SYSTEM_PROXY_FTP_AUTH_REQD INTEGER, "
                     "SYSTEM_PROXY_FTP_USER TEXT, SYSTEM_PROXY_FTP_PASSWD TEXT, PRIMARY KEY "
                     "(PROXY_USAGE, BYPASS_LOCAL, ALLOW_USER_CONFIG) ON CONFLICT REPLACE)"}));
}

TEST(ProxySchema, AFailingCreationIsReported) {
  TempDir dir;
  const std::string path = dir.file("readonly.db");
  {
    db_ptr db = open_keyed(path);
    // A read-only open cannot create a file, so one is written first, with an unrelated table and
    // none of the proxy ones.
    ASSERT_EQ(exec_sql(db.get(), "CREATE TABLE OTHER(X)"), KO_OK);
  }
  db_ptr db = open_keyed(path, KO_DB_MODE_READ_ONLY);
  const int rc = ko_proxy_db_create_schema(db.get());
  EXPECT_NE(rc, KO_OK);
  // Engine errors come back as the base plus the engine's own code, which keeps them apart from
  // the library's codes.
  EXPECT_GT(rc, KO_DB_ERROR_ENGINE_BASE);
  EXPECT_TRUE(rows(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE 'AGENT%'").empty());
}

// The steps build on each other: each expected list is the whole table after that step. Server,
// port, protocol type and flag form the key, so changed credentials replace the row while a new
// flag or type adds one.
TEST_F(ProxyTables, StoringReplacesByKey) {
  struct step {
    const char *what;
    proxy_fields proxy;
    strings expected;
  };
  // Replacing swaps the whole row. When the proxy comes without authentication, bob's name and
  // password must be gone rather than left beside use_auth 0. The last two numbers of each proxy
  // are protocol type and flag.
  const step steps[] = {
      {"first proxy", kGlobal, {"proxy.example.net|8080|0|1|1|alice|enc:pw"}},
      {"the same again", kGlobal, {"proxy.example.net|8080|0|1|1|alice|enc:pw"}},
      {"same key, new credentials",
       {"proxy.example.net", 8080, true, "bob", "enc:other", 0, 1},
       {"proxy.example.net|8080|0|1|1|bob|enc:other"}},
      {"same key without authentication",
       {"proxy.example.net", 8080, false, "<null>", "<null>", 0, 1},
       {"proxy.example.net|8080|0|1|0|NULL|NULL"}},
      {"another flag adds a row",
       {"proxy.example.net", 8080, false, "<null>", "<null>", 0, 2},
       {"proxy.example.net|8080|0|1|0|NULL|NULL", "proxy.example.net|8080|0|2|0|NULL|NULL"}},
      {"another protocol type adds a row",
       {"proxy.example.net", 8080, false, "<null>", "<null>", 1, 2},
       {"proxy.example.net|8080|0|1|0|NULL|NULL", "proxy.example.net|8080|0|2|0|NULL|NULL",
        "proxy.example.net|8080|1|2|0|NULL|NULL"}},
  };
  for (const auto &s : steps) {
    add(s.proxy);
    EXPECT_EQ(proxy_rows(), s.expected) << s.what;
  }
}

// Flag 1 selects the global proxies and 2 the local ones; 0 and 7 both return everything. Finding
// no match is a success that hands out no list, not an error.
TEST_F(ProxyTables, ReadingSelectsByFlag) {
  EXPECT_TRUE(read_proxies(KO_PROXY_FLAG_GLOBAL).empty());  // empty table: 0, no list
  add(kLocal);
  EXPECT_TRUE(read_proxies(KO_PROXY_FLAG_GLOBAL).empty());  // only local ones stored
  add(kGlobal);
  const proxy_fields second_global = {
      "192.0.2.4", 3128, false, "<null>", "<null>", KO_PROXY_TYPE_FTP, KO_PROXY_FLAG_GLOBAL, 0};
  add(second_global);

  EXPECT_EQ(read_proxies(KO_PROXY_FLAG_GLOBAL),
            (std::vector<proxy_fields>{kGlobal, second_global}));
  EXPECT_EQ(read_proxies(KO_PROXY_FLAG_LOCAL), (std::vector<proxy_fields>{kLocal}));
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{kLocal, kGlobal, second_global}));
  EXPECT_EQ(read_proxies(7).size(), 3u);
}

// Seven rows go in and five come back. Rows with a null or empty server are left out, an IPv6
// server gains brackets, a null port reads as 0 and an overlong server is cut to the maximum.
TEST_F(ProxyTables, RowsWrittenByOthersReadSafely) {
  const std::string long_server(5000, 's');
  ASSERT_EQ(exec_sql(db(),
                     "INSERT INTO AGENT_PROXIES VALUES"
                     " ('a.example.net', 1, 0, 2, 1, 'user', NULL),"  // no password
                     " ('b.example.net', 2, 0, 2, 1, NULL, 'pw'),"    // no user
                     " ('fe80::5', 3, 0, 2, 0, 'u', 'p'),"            // no brackets
                     " (NULL, 4, 0, 2, 0, NULL, NULL),"               // no server
                     " ('', 5, 0, 2, 0, NULL, NULL),"                 // empty server
                     " ('c.example.net', NULL, 0, 2, 1, 'u', 'p'),"   // no port
                     " ('" +
                         long_server + "', 6, 0, 2, 0, NULL, NULL)"),
            KO_OK);
  const std::vector<proxy_fields> got = read_proxies(KO_PROXY_FLAG_LOCAL);
  // Credentials count only as a pair: with user or password missing, use_auth reads as false and
  // both texts are null. The third row has both texts but its flag is 0, so they are not read
  // either.
  const std::vector<proxy_fields> expected = {
      {"a.example.net", 1, false, "<null>", "<null>", 0, 2},
      {"b.example.net", 2, false, "<null>", "<null>", 0, 2},
      {"[fe80::5]", 3, false, "<null>", "<null>", 0, 2},
      {"c.example.net", 0, true, "u", "p", 0, 2},
      {long_server.substr(0, KO_PROXY_MAX_ADDRESS), 6, false, "<null>", "<null>", 0, 2},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(ProxyTables, Deleting) {
  add(kGlobal);
  add(kLocal);
  const proxy_fields other_global = {"other.example.net", 80, false, "<null>", "<null>", 0, 1};
  add(other_global);

  // The key is server, port, protocol type and flag: a near_miss miss deletes nothing.
  proxy_fields near_miss = kGlobal;
  // Only the flag differs from the stored proxy. Removing it still answers success, since deleting
  // nothing is no error.
  near_miss.flag = KO_PROXY_FLAG_LOCAL;
  ASSERT_EQ(ko_proxy_db_remove_proxy(db(), make_proxy(near_miss).get()), KO_OK);
  EXPECT_EQ(proxy_rows().size(), 3u);
  ASSERT_EQ(ko_proxy_db_remove_proxy(db(), make_proxy(kGlobal).get()), KO_OK);
  // The other global proxy stays, so the removal went by the full key and not by the flag.
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{kLocal, other_global}));

  // Stored again so that two global proxies are there for the next call, which must take both and
  // leave the local one.
  add(kGlobal);
  ASSERT_EQ(ko_proxy_db_remove_all_global_proxies(db()), KO_OK);
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{kLocal}));
  ASSERT_EQ(ko_proxy_db_remove_all_proxies(db()), KO_OK);
  EXPECT_TRUE(proxy_rows().empty());
}

// A policy with the given usage and the credentials of both parts set.
config_ptr policy(int usage, bool bypass, bool allow, const char *exclusion) {
  config_ptr config = make_config();
  ko_proxy_config_t *c = config.get();
  EXPECT_EQ(ko_proxy_config_set_proxy_usage_type(c, usage), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_bypass_local(c, bypass), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_allow_local_proxy_configuration(c, allow), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_exclusion_urls(c, exclusion), KO_OK);
  // Type 0 fills the HTTP columns and type 1 the FTP columns, so "hu" and "fu" appear in that
  // order in a stored row.
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 0, 1, "hu", "enc:hp"), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 1, 1, "fu", "enc:fp"), KO_OK);
  return config;
}

// Proxies added through this handle belong to the policy and are stored with it. The list is
// released here and the proxy at the end of its statement, so neither may depend on the helper's
// own handles.
void add_to_list(ko_proxy_config_t *config, const proxy_fields &f) {
  ko_proxy_list_t *list = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config, &list), KO_OK);
  EXPECT_EQ(ko_proxy_list_add_proxy(list, make_proxy(f).get()), KO_OK);
  ko_proxy_list_release(list);
}

// Gives the three values as one text, such as "1:hu/enc:hp", or "0:<null>/<null>" when nothing is
// set.
std::string auth_of(const ko_proxy_config_t *config, int type) {
  ko_bool_t required = 0;
  const char *user = nullptr, *password = nullptr;
  EXPECT_EQ(
      ko_proxy_config_get_system_proxy_authentication(config, type, &required, &user, &password),
      KO_OK);
  return std::to_string(required) + ":" + text_or_null(user) + "/" + text_or_null(password);
}

TEST_F(ProxyTables, StoringAPolicyWritesItsRowAndItsProxies) {
  config_ptr config = policy(KO_PROXY_USAGE_TYPE_SYSTEM, true, false, "*.corp");
  add_to_list(config.get(), kGlobal);
  add_to_list(config.get(), kLocal);
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), config.get()), KO_OK);
  // The leading 1|1|0 is usage type system, bypass on and local configuration not allowed.
  EXPECT_EQ(config_rows(), (strings{"1|1|0|*.corp|1|hu|enc:hp|1|fu|enc:fp"}));
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{kGlobal, kLocal}));

  config_ptr back = read_config();
  ASSERT_NE(back, nullptr);
  // Each variable starts with a value other than the expected one, so a getter that answers
  // success without writing is noticed.
  int usage = -1;
  ko_bool_t bypass = 0, allow = 1;
  const char *exclusion = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_usage_type(back.get(), &usage), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_bypass_local(back.get(), &bypass), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_allow_local_proxy_configuration(back.get(), &allow), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(back.get(), &exclusion), KO_OK);
  EXPECT_EQ(usage, KO_PROXY_USAGE_TYPE_SYSTEM);
  EXPECT_EQ(bypass, 1);
  EXPECT_EQ(allow, 0);
  EXPECT_STREQ(exclusion, "*.corp");
  EXPECT_EQ(auth_of(back.get(), 0), "1:hu/enc:hp");
  EXPECT_EQ(auth_of(back.get(), 1), "1:fu/enc:fp");
  // The proxies are read separately: the policy comes back with an empty list.
  ko_proxy_list_t *list = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(back.get(), &list), KO_OK);
  list_ptr owned(list);
  EXPECT_EQ(list_size(list), 0u);
}

// The keys are (1,1,1) and (2,0,0), so the table's replace-on-conflict rule does not remove the
// first row. The store has to clear the earlier policy itself.
TEST_F(ProxyTables, ALaterPolicyReplacesTheEarlierOne) {
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), policy(1, true, true, "first").get()), KO_OK);
  // Other usage, bypass and allow values: another key, still one policy.
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), policy(2, false, false, nullptr).get()), KO_OK);
  // The credentials are written even for usage type 2; it is the reading that leaves them out.
  EXPECT_EQ(config_rows(), (strings{"2|0|0|NULL|1|hu|enc:hp|1|fu|enc:fp"}));

  // Usage type 2 reads back without system proxy credentials, whatever the
  // columns hold; a NULL exclusion list reads as the empty text.
  config_ptr back = read_config();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(auth_of(back.get(), 0), "0:<null>/<null>");
  EXPECT_EQ(auth_of(back.get(), 1), "0:<null>/<null>");
  const char *exclusion = nullptr;
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(back.get(), &exclusion), KO_OK);
  EXPECT_STREQ(exclusion, "");
}

// The last row written has key (1,1,0), which sorts between (0,1,1) and (2,0,0). Picking the first
// or last row by key would therefore give a wrong answer.
TEST_F(ProxyTables, SeveralStoredRowsReadTheLastWritten) {
  // Rows of an older writer that kept one row per key.
  ASSERT_EQ(exec_sql(db(),
                     "INSERT INTO AGENT_PROXY_CONFIG VALUES"
                     " (2, 0, 0, 'older', 0, NULL, NULL, 0, NULL, NULL),"
                     " (0, 1, 1, 'newer', 0, NULL, NULL, 0, NULL, NULL),"
                     " (1, 1, 0, 'newest', 1, 'u', NULL, 0, 'x', 'y')"),
            KO_OK);
  // Read several times because reading must neither change the rows nor vary in its choice.
  for (int i = 0; i < 3; ++i) {
    config_ptr back = read_config();
    ASSERT_NE(back, nullptr);
    const char *exclusion = nullptr;
    ASSERT_EQ(ko_proxy_config_get_exclusion_urls(back.get(), &exclusion), KO_OK);
    EXPECT_STREQ(exclusion, "newest");
    // A NULL password column is no password; the ftp flag is off, so its
    // texts are not read.
    EXPECT_EQ(auth_of(back.get(), 0), "1:<null>/<null>");
    EXPECT_EQ(auth_of(back.get(), 1), "0:<null>/<null>");
  }
}

TEST_F(ProxyTables, NoPolicyStoredAndTheDefault) {
  EXPECT_EQ(read_config(KO_ERROR_NOT_FOUND), nullptr);
  // A policy with nothing set is still a policy: it is stored as a row of zeros and nulls, and
  // does not count as not found.
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), make_config().get()), KO_OK);
  EXPECT_EQ(config_rows(), (strings{"0|0|0|NULL|0|NULL|NULL|0|NULL|NULL"}));
  ASSERT_EQ(ko_proxy_db_remove_proxy_config(db()), KO_OK);
  EXPECT_EQ(read_config(KO_ERROR_NOT_FOUND), nullptr);

  ko_proxy_config_t *c = nullptr;
  // The default is made without a database and does not depend on what is stored.
  ASSERT_EQ(ko_proxy_db_get_default_proxy_config(&c), KO_OK);
  config_ptr fallback(c);
  int usage = -1;
  ko_bool_t bypass = 1, allow = 1;
  const char *exclusion = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_usage_type(c, &usage), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_bypass_local(c, &bypass), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_allow_local_proxy_configuration(c, &allow), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(c, &exclusion), KO_OK);
  EXPECT_EQ(usage, KO_PROXY_USAGE_TYPE_SYSTEM);
  EXPECT_EQ(bypass, 0);
  EXPECT_EQ(allow, 0);
  // The default texts are "0", not empty or null, and the same holds for the user and password
  // checked next. Code that tests for an empty text will not recognise them.
  EXPECT_STREQ(exclusion, "0");
  EXPECT_EQ(auth_of(c, 0), "0:0/0");
  EXPECT_EQ(auth_of(c, 1), "0:0/0");
  ko_proxy_list_t *list = nullptr;
  // The default policy has no proxy list at all, unlike a stored policy, which reads back with an
  // empty one. Asking for the list is refused, so there is nothing to release.
  EXPECT_EQ(ko_proxy_config_get_proxy_list(c, &list), KO_ERROR_BAD_ARGUMENT);
}

// A store that fails half way: the database refuses one proxy row, after the
// policy row and the first proxy were written.
class FailingStore : public ProxyTables {
 protected:
  void SetUp() override {
    // The tables must exist before a trigger can be attached to one of them.
    ProxyTables::SetUp();
    // ABORT undoes only the statement that failed and leaves the transaction's earlier writes in
    // place. What the store has written up to then disappears only if the store undoes it.
    ASSERT_EQ(exec_sql(db(),
                       "CREATE TRIGGER REFUSE BEFORE INSERT ON AGENT_PROXIES "
                       "WHEN NEW.SERVER = 'refused.example.net' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              KO_OK);
    config_ptr earlier = policy(KO_PROXY_USAGE_TYPE_CONFIGURED, false, true, "earlier");
    add_to_list(earlier.get(), kGlobal);
    ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), earlier.get()), KO_OK);
    // Taken once the earlier policy is in place, as the state that a failed store must return to.
    before_config_ = config_rows();
    before_proxies_ = proxy_rows();

    failing_ = policy(KO_PROXY_USAGE_TYPE_SYSTEM, true, false, "later");
    // The order matters: this proxy is accepted before the next is refused, so there is a proxy
    // row to undo as well as the policy row.
    add_to_list(failing_.get(), kLocal);
    add_to_list(failing_.get(), {"refused.example.net", 1, false, "<null>", "<null>", 0, 1});
  }

  strings before_config_, before_proxies_;
  config_ptr failing_;
};

TEST_F(FailingStore, LeavesTheEarlierPolicyWhole) {
  const int rc = ko_proxy_db_add_proxy_config(db(), failing_.get());
  EXPECT_EQ(rc, KO_DB_ERROR_ENGINE_BASE + 19);  // the engine's constraint failure
  // Storing a policy also removes the earlier one, so equal rows show that this removal was undone
  // along with the new writes.
  EXPECT_EQ(config_rows(), before_config_);
  EXPECT_EQ(proxy_rows(), before_proxies_);
}

// The store runs inside a transaction that the caller opened. Undoing the whole transaction would
// also lose the caller's row and leave nothing for the caller to end.
TEST_F(FailingStore, InsideTheCallersTransactionUndoesOnlyItsOwnPart) {
  ASSERT_EQ(ko_db_transaction_begin(db()), KO_OK);
  add({"callers.example.net", 9, false, "<null>", "<null>", 0, 2});
  EXPECT_NE(ko_proxy_db_add_proxy_config(db(), failing_.get()), KO_OK);
  ASSERT_EQ(ko_db_transaction_end(db()), KO_OK);  // the caller's transaction is still open
  EXPECT_EQ(config_rows(), before_config_);
  strings expected = before_proxies_;
  // Goes to the front because the rows are sorted by server and "callers" comes before "proxy".
  expected.insert(expected.begin(), "callers.example.net|9|0|2|0|NULL|NULL");
  EXPECT_EQ(proxy_rows(), expected);
}

TEST_F(ProxyTables, ListElementsThatAreNoProxiesAreNotStored) {
  config_ptr config = policy(1, false, false, nullptr);
  add_to_list(config.get(), kGlobal);
  // A list read from another process may hold anything.
  ko_proxy_list_t *list = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &list), KO_OK);
  list_ptr owned(list);
  ko_variant_t *form = nullptr;
  ASSERT_EQ(ko_proxy_list_to_variant(list, &form), KO_OK);
  variant_ptr owned_form(form);
  ko_array_t *array = nullptr;
  ASSERT_EQ(ko_variant_get_array(form, &array), KO_OK);
  array_ptr owned_array(array);
  ko_variant_t *number = nullptr, *empty_table = nullptr;
  ko_table_t *table = nullptr;
  // The two strays differ in kind: the number 5 is not a table, and the other is a table without a
  // single field, so without an address.
  ASSERT_EQ(ko_variant_create_from_int32(5, &number), KO_OK);
  ASSERT_EQ(ko_table_create(&table), KO_OK);
  ASSERT_EQ(ko_variant_create_from_table(table, &empty_table), KO_OK);
  ko_table_release(table);
  ASSERT_EQ(ko_array_push(array, number), KO_OK);
  ASSERT_EQ(ko_array_push(array, empty_table), KO_OK);
  // Pushing does not take over the caller's handle, so each created value is still released here.
  ko_variant_release(number);
  ko_variant_release(empty_table);

  // The strays are passed over and do not make the store fail, so the proper proxy beside them is
  // still saved.
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), config.get()), KO_OK);
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{kGlobal}));
}

// The texts hold quotes and SQL that would end a literal and run if they were joined into a
// statement. Reading them back unchanged, with both tables still there, shows they were handled as
// values.
TEST_F(ProxyTables, HostileTextsStayValues) {
  const proxy_fields tricky = {"x'); DROP TABLE AGENT_PROXIES; --",    1, true, "o'brien",
                               "pw\"; DELETE FROM AGENT_PROXY_CONFIG", 0, 1};
  add(tricky);
  config_ptr config = policy(1, false, false, "'; DROP TABLE AGENT_PROXY_CONFIG; --");
  ASSERT_EQ(ko_proxy_db_add_proxy_config(db(), config.get()), KO_OK);
  // As a value this matches no server, so nothing is removed. Joined into the statement, its
  // condition would be true for every row.
  ASSERT_EQ(ko_proxy_db_remove_proxy(
                db(), make_proxy({"' OR 1=1 --", 1, false, "<null>", "<null>", 0, 1}).get()),
            KO_OK);
  EXPECT_EQ(read_proxies(0), (std::vector<proxy_fields>{tricky}));
  config_ptr back = read_config();
  ASSERT_NE(back, nullptr);
  const char *exclusion = nullptr;
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(back.get(), &exclusion), KO_OK);
  EXPECT_STREQ(exclusion, "'; DROP TABLE AGENT_PROXY_CONFIG; --");
}

TEST_F(ProxyTables, RefusedArguments) {
  proxy_ptr proxy = make_proxy(kGlobal);
  // The empty record leaves the address null, while the next one sets it to an empty text. Adding
  // refuses both.
  proxy_ptr no_address = make_proxy({});
  proxy_ptr empty_address = make_proxy({""});
  config_ptr config = make_config();
  ko_proxy_list_t *list = nullptr;
  ko_proxy_config_t *out = nullptr;
  // The calls run in order while the array is filled, and the index printed on a failure names the
  // entry.
  const int answers[] = {
      ko_proxy_db_create_schema(nullptr),
      ko_proxy_db_add_proxy(nullptr, proxy.get()),
      ko_proxy_db_add_proxy(db(), nullptr),
      ko_proxy_db_add_proxy(db(), no_address.get()),
      ko_proxy_db_add_proxy(db(), empty_address.get()),
      ko_proxy_db_remove_all_proxies(nullptr),
      ko_proxy_db_remove_all_global_proxies(nullptr),
      ko_proxy_db_remove_proxy(nullptr, proxy.get()),
      ko_proxy_db_remove_proxy(db(), nullptr),
      ko_proxy_db_remove_proxy(db(), no_address.get()),
      ko_proxy_db_get_all_proxies(nullptr, 1, &list),
      ko_proxy_db_get_all_proxies(db(), 1, nullptr),
      ko_proxy_db_add_proxy_config(nullptr, config.get()),
      ko_proxy_db_add_proxy_config(db(), nullptr),
      ko_proxy_db_get_proxy_config(nullptr, &out),
      ko_proxy_db_get_proxy_config(db(), nullptr),
      ko_proxy_db_get_default_proxy_config(nullptr),
      ko_proxy_db_remove_proxy_config(nullptr),
  };
  for (size_t i = 0; i < std::size(answers); ++i) EXPECT_EQ(answers[i], KO_ERROR_BAD_ARGUMENT) << i;
  // Refused calls leave their out-parameters alone, and the empty tables below show that they
  // wrote nothing either.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(proxy_rows().empty());
  EXPECT_TRUE(config_rows().empty());
}

// An empty proxy table answers success and a missing policy answers not found. A missing table
// must give an engine error instead, so that a damaged database is not taken for one without
// settings.
TEST_F(ProxyTables, MissingTablesAreReportedNotHidden) {
  ASSERT_EQ(exec_sql(db(), "DROP TABLE AGENT_PROXIES"), KO_OK);
  ASSERT_EQ(exec_sql(db(), "DROP TABLE AGENT_PROXY_CONFIG"), KO_OK);
  ko_proxy_list_t *list = nullptr;
  ko_proxy_config_t *config = nullptr;
  EXPECT_GT(ko_proxy_db_get_all_proxies(db(), 0, &list), KO_DB_ERROR_ENGINE_BASE);
  EXPECT_GT(ko_proxy_db_get_proxy_config(db(), &config), KO_DB_ERROR_ENGINE_BASE);
  EXPECT_GT(ko_proxy_db_add_proxy(db(), make_proxy(kGlobal).get()), KO_DB_ERROR_ENGINE_BASE);
  // This policy has no proxies, so the error comes from the policy table and not from storing a
  // proxy.
  EXPECT_GT(ko_proxy_db_add_proxy_config(db(), make_config().get()), KO_DB_ERROR_ENGINE_BASE);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(config, nullptr);
}

}  // namespace
