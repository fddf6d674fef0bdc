// The behaviour every datastore shares, run through the one interface
// against each backend (and the mapper in front of a database datastore).
// Where the backends differ by design, the backend's row says how.
#include <functional>

#include "ds_test_util.h"
#include "ko/ko_ds_database.h"
#include "ko/ko_ds_ini.h"
#include "ko/ko_ds_registry.h"
#include "ko/ko_ds_xml.h"
#if defined(_WIN32)
#include "registry_fixture_win.h"
#endif

namespace {

using namespace dstest;

// The storage a backend keeps its values in, and how to open a datastore
// over it; reopening releases the datastore first, so the next one sees
// only what reached the storage.
class Store {
 public:
  virtual ~Store() = default;
  // The caller owns the datastore handed out and releases it before the next open, close or
  // destruction of the store, because a store may hold something the datastore still uses.
  virtual ko_ds_t *open() = 0;
  // Does nothing by default: a store that keeps just a path or a key between opens has nothing to
  // let go of.
  virtual void close() {}
};

// Keeps the database handle itself, since the datastore works on that handle and does not open the
// file. Each open closes the old handle and makes a new one on the same file, so values pass from
// one datastore to the next through the file alone.
class DatabaseStore : public Store {
 public:
  explicit DatabaseStore(const TempDir &dir) : file_(dir.file("agent.db")) {}
  ~DatabaseStore() override { close(); }
  ko_ds_t *open() override {
    // The call is virtual: when MapperStore::open comes through here, it runs MapperStore::close,
    // which finds its target already empty and the handle already closed.
    close();
    EXPECT_EQ(ko_db_open(file_.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db_), KO_OK);
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_database_create(db_, "AGENT", &ds), KO_OK);
    return ds;
  }
  void close() override {
    if (db_) ko_db_close(db_);
    // Cleared so that a second close does nothing. That happens in ordinary use: open closes
    // first, and both destructors of a MapperStore close.
    db_ = nullptr;
  }

 protected:
  std::string file_;
  ko_db_t *db_ = nullptr;
};

// A mapper with one database registration; it owns the datastore it routes
// to and hands out itself.
class MapperStore : public DatabaseStore {
 public:
  using DatabaseStore::DatabaseStore;
  // Closes here because the base destructor can reach only DatabaseStore::close; that one then
  // runs again and finds no handle.
  ~MapperStore() override { close(); }
  ko_ds_t *open() override {
    close();
    // The database datastore stays with the store while the caller gets the mapper. The caller's
    // release of the mapper therefore leaves this one alive until the next close.
    target_.reset(DatabaseStore::open());
    ko_ds_t *mapper = nullptr;
    EXPECT_EQ(ko_ds_mapper_create(&mapper), KO_OK);
    EXPECT_EQ(ko_ds_mapper_ds_add(mapper, KO_DS_MAPPER_TYPE_DATABASE, target_.get(), "db"), KO_OK);
    return mapper;
  }
  void close() override {
    // The target works on db_, so it goes before the base class closes that handle.
    target_.reset();
    DatabaseStore::close();
  }

 private:
  ds_ptr target_;
};

// Holds just the file name; each open builds a datastore from whatever the file contains, and the
// first one starts without a file in the fresh folder.
class IniStore : public Store {
 public:
  explicit IniStore(const TempDir &dir) : file_(dir.file("settings.ini")) {}
  ko_ds_t *open() override {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_ini_open(file_.c_str(), 0, &ds), KO_OK);
    return ds;
  }

 private:
  std::string file_;
};

class XmlStore : public Store {
 public:
  explicit XmlStore(const TempDir &dir) : file_(dir.file("config.xml")) {}
  ko_ds_t *open() override {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_xml_open(file_.c_str(), &ds), KO_OK);
    return ds;
  }

 private:
  std::string file_;
};

#if defined(_WIN32)
// A registry datastore bound to a key of the test's own below
// HKEY_CURRENT_USER, in the 64-bit view or in the default one.
class RegistryStore : public Store {
 public:
  // The same flag goes to the key and to the datastore, so that the clean-up removes the key from
  // the registry view the datastore wrote to.
  explicit RegistryStore(bool default_view) : key_(default_view), default_view_(default_view) {}
  ko_ds_t *open() override {
    ko_ds_t *ds = nullptr;
    // RegistryKey removes leftovers but creates nothing, so the first open in a test has to
    // succeed on a key that does not exist yet.
    EXPECT_EQ(ko_ds_registry_open(HKEY_CURRENT_USER, key_.path().c_str(), default_view_, 1,
                                  KEY_ALL_ACCESS, &ds),
              KO_OK);
    return ds;
  }

 private:
  RegistryKey key_;
  ko_bool_t default_view_;
};
#endif

// One row of expectations per backend; the tests compare against these fields and do not ask which
// backend they run on. Rows are filled by position, so a new field or a changed order means
// changing every row, and neighbouring bools swapped by mistake still compile.
struct Backend {
  // Also the suffix of the test names, so it must be unique and made of letters, digits and
  // underscores, as GoogleTest demands.
  const char *name;
  // A factory and not a store, because each test needs storage of its own. The registry rows
  // ignore the folder.
  std::function<std::unique_ptr<Store>(const TempDir &)> make;
  const char *prefix;       // put in front of every path
  int missing_path;         // get under a path that does not exist
  int missing_key_removed;  // rem of a key that is not there
  bool exists;              // provides exists
  bool iterates;            // provides iterator_create
  bool legacy;              // provides get_legacy
  bool binary;              // raw bytes with zeros and doubles, tables survive
  int no_more;              // what an iterator answers after the last name
};

// The four bools read exists, iterates, legacy, binary. The xml row's false, true, false, false
// thus means: no exists call, an iterator, no legacy read, and no zero bytes, doubles or tables. A
// no_more of 0 stands in rows without an iterator, where it is not compared.
const Backend kBackends[] = {
    {"database", [](const TempDir &d) { return std::make_unique<DatabaseStore>(d); }, "",
     KO_ERROR_DS_PATH_NOT_FOUND, KO_OK, true, true, true, true, KO_ERROR_NO_MORE_ITEMS},
    {"mapper", [](const TempDir &d) { return std::make_unique<MapperStore>(d); }, "MDBH\\",
     KO_ERROR_DS_PATH_NOT_FOUND, KO_OK, false, false, false, true, 0},
    {"ini", [](const TempDir &d) { return std::make_unique<IniStore>(d); }, "",
     KO_ERROR_DS_PATH_NOT_FOUND, KO_ERROR_DS_KEY_NOT_FOUND, false, false, false, true, 0},
    {"xml", [](const TempDir &d) { return std::make_unique<XmlStore>(d); }, "",
     KO_ERROR_DS_KEY_NOT_FOUND, KO_OK, false, true, false, false, KO_ERROR_NO_MORE_ITEMS},
#if defined(_WIN32)
    // Removing a value that is not there is a failed delete; a missing key
    // is reported by a code and by the flag.
    {"registry_64bit_view", [](const TempDir &) { return std::make_unique<RegistryStore>(false); },
     "", KO_ERROR_DS_PATH_NOT_FOUND, KO_ERROR_DS_DELETE_FAILED, true, true, false, true,
     KO_ERROR_DS_NO_MORE_ITEMS},
    {"registry_default_view", [](const TempDir &) { return std::make_unique<RegistryStore>(true); },
     "", KO_ERROR_DS_PATH_NOT_FOUND, KO_ERROR_DS_DELETE_FAILED, true, true, false, true,
     KO_ERROR_DS_NO_MORE_ITEMS},
#endif
};

// GoogleTest finds this by argument lookup and prints the name in its messages; without it a
// parameter would show as a dump of its bytes.
void PrintTo(const Backend &backend, std::ostream *os) {
  *os << backend.name;
}

class Backends : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().make(dir_);
    ds_.reset(store_->open());
    ASSERT_NE(ds_, nullptr);
  }
  // The datastore goes before the store, whose destructor may close the database handle under it.
  // Both are gone before dir_ deletes the folder, which on Windows could fail on a file still
  // open.
  void TearDown() override {
    ds_.reset();
    store_.reset();
  }

  // Test paths go through here so that the mapper can route them: "Agent" becomes "MDBH\Agent" for
  // the mapper and stays "Agent" for the others.
  std::string p(const std::string &path) const { return GetParam().prefix + path; }

  // A fresh datastore over what the previous one left in the storage.
  void reopen() {
    // Needed although the next line resets too: there open() runs before the old pointer is
    // released, and would close the database handle while the old datastore still used it.
    ds_.reset();
    ds_.reset(store_->open());
    ASSERT_NE(ds_, nullptr);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  ds_ptr ds_;
};

TEST_P(Backends, IntegersReadBackAtEveryWidthThatHoldsThem) {
  const std::string path = p("Agent\\Settings");
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "Port", 8081), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "Offset", -42), KO_OK);
  // 2^40 = 1099511627776 is beyond 32 bits, so it is read back through the 64-bit getter alone.
  // INT64_C widens the 1 first; shifting a plain int by 40 is undefined.
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "Big", INT64_C(1) << 40), KO_OK);
  reopen();
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  EXPECT_EQ(ko_ds_get_int16(ds_.get(), path.c_str(), "Port", &i16), KO_OK);
  EXPECT_EQ(i16, 8081);
  EXPECT_EQ(ko_ds_get_int32(ds_.get(), path.c_str(), "Offset", &i32), KO_OK);
  EXPECT_EQ(i32, -42);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), path.c_str(), "Big", &i64), KO_OK);
  EXPECT_EQ(i64, INT64_C(1) << 40);
}

TEST_P(Backends, TextReadsBackAsUtf8AndWide) {
  const std::string path = p("Agent\\Identity");
  // Two-byte UTF-8 letters together with the characters that XML must escape.
  const std::string text = "h\xc3\xa9llo <w\xc3\xb6rld> & \"more\"";
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "Name", text.c_str(), text.size()), KO_OK);
  // The length counts wide characters, not bytes: 4 here, read back below as 5 bytes of UTF-8.
  ASSERT_EQ(ko_ds_set_wstr(ds_.get(), path.c_str(), "Wide", L"caf\u00e9", 4), KO_OK);
  // The length bounds the text; so does its first NUL.
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "Cut", "abcdef", 3), KO_OK);
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "Nul", "ab\0cd", 5), KO_OK);
  reopen();
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "Name"), text);
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "Wide"), "caf\xc3\xa9");
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "Cut"), "abc");
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "Nul"), "ab");
  ko_wbuffer_t *w = nullptr;
  ASSERT_EQ(ko_ds_get_wstr(ds_.get(), path.c_str(), "Name", &w), KO_OK);
  wbuffer_ptr owned(w);
  const wchar_t *wide = nullptr;
  size_t count = 0;
  ASSERT_EQ(ko_wbuffer_get_string(w, &wide, &count), KO_OK);
  EXPECT_EQ(std::wstring(wide, count), L"h\u00e9llo <w\u00f6rld> & \"more\"");
}

TEST_P(Backends, ASecondSetReplacesTheValueAndKeepsTheOthers) {
  const std::string path = p("Agent");
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "A", "one", 3), KO_OK);
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "B", "two", 3), KO_OK);
  ASSERT_EQ(ko_ds_set_str(ds_.get(), path.c_str(), "A", "three", 5), KO_OK);
  reopen();
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "A"), "three");
  EXPECT_EQ(get_str(ds_.get(), path.c_str(), "B"), "two");
}

TEST_P(Backends, MissingPathsAndKeysAnswerTheirCodes) {
  const std::string path = p("Agent");
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "A", 1), KO_OK);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), path.c_str(), "Absent", &v), KO_ERROR_DS_KEY_NOT_FOUND);
  // Backends differ here: xml reports a missing key even when the whole path is absent, the others
  // a missing path.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), p("Nowhere").c_str(), "A", &v), GetParam().missing_path);
  EXPECT_EQ(ko_ds_rem(ds_.get(), path.c_str(), "Absent", 0), GetParam().missing_key_removed);
}

TEST_P(Backends, RemovingAKeyLeavesItsNeighbours) {
  const std::string path = p("Agent");
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "A", 1), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "B", 2), KO_OK);
  // The whole-path flag does not widen the removal of a named key.
  ASSERT_EQ(ko_ds_rem(ds_.get(), path.c_str(), "A", 1), KO_OK);
  reopen();
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), path.c_str(), "A", &v), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), path.c_str(), "B", &v), KO_OK);
  EXPECT_EQ(v, 2);
}

TEST_P(Backends, RemovingAPathRemovesItsKeys) {
  const std::string path = p("Agent");
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "A", 1), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), p("Other").c_str(), "A", 2), KO_OK);
  // A null key means the whole path, and is refused unless the flag confirms it.
  EXPECT_EQ(ko_ds_rem(ds_.get(), path.c_str(), nullptr, 0), KO_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(ko_ds_rem(ds_.get(), path.c_str(), nullptr, 1), KO_OK);
  reopen();
  int64_t v = 0;
  // The path itself must be gone, not just emptied, hence the code for a missing path and not the
  // one for a missing key.
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), path.c_str(), "A", &v), GetParam().missing_path);
  EXPECT_EQ(ko_ds_get_int64(ds_.get(), p("Other").c_str(), "A", &v), KO_OK);
}

TEST_P(Backends, BlobsReadBackAsStored) {
  const std::string path = p("Agent");
  const std::string text = "plain bytes";
  ASSERT_EQ(ko_ds_set_blob(ds_.get(), path.c_str(), "Text", text.data(), text.size()), KO_OK);
  // The length is given because the first byte is zero and would end the string at once. The 11
  // bytes also hold a line break, '=' and brackets, which have a meaning in an INI file.
  const std::string binary("\x00\x01\xff\n\r=[]\"\\x", 11);
  ASSERT_EQ(ko_ds_set_blob(ds_.get(), path.c_str(), "Bin", binary.data(), binary.size()), KO_OK);
  reopen();
  EXPECT_EQ(get_blob(ds_.get(), path.c_str(), "Text"), text);
  // The XML datastore keeps the text up to the first zero byte.
  EXPECT_EQ(get_blob(ds_.get(), path.c_str(), "Bin"), GetParam().binary ? binary : "");
}

TEST_P(Backends, DoublesAndTablesRoundTripWhereTheyHaveAForm) {
  const std::string path = p("Agent");
  variant_ptr d = make_double(0.25);
  variant_ptr t = make_table();
  // A backend without a form for these values must refuse the set, not store something close to
  // it; nothing is then left to read back.
  const int expected = GetParam().binary ? KO_OK : KO_ERROR_UNSUPPORTED_VALUE;
  ASSERT_EQ(ko_ds_set_variant(ds_.get(), path.c_str(), "Ratio", d.get()), expected);
  ASSERT_EQ(ko_ds_set_variant(ds_.get(), path.c_str(), "Record", t.get()), expected);
  if (!GetParam().binary) return;
  reopen();
  ko_variant_t *out = nullptr;
  ASSERT_EQ(ko_ds_get_variant(ds_.get(), path.c_str(), "Ratio", KO_VARTYPE_DOUBLE, &out), KO_OK);
  // Takes ownership before out is reused for the table below; otherwise the first variant would
  // leak.
  variant_ptr got_d(out);
  EXPECT_TRUE(equal(got_d.get(), d.get()));
  ASSERT_EQ(ko_ds_get_variant(ds_.get(), path.c_str(), "Record", KO_VARTYPE_TABLE, &out), KO_OK);
  variant_ptr got_t(out);
  EXPECT_TRUE(equal(got_t.get(), t.get()));
}

TEST_P(Backends, OperationsABackendLacksAnswerNotSupported) {
  const std::string path = p("Agent");
  ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), "A", 1), KO_OK);
  // Neither 0 nor 1, so a 1 afterwards proves that the call wrote the flag.
  ko_bool_t flag = 9;
  int rc = ko_ds_is_key_exists(ds_.get(), path.c_str(), "A", &flag);
  if (GetParam().exists) {
    EXPECT_EQ(rc, KO_OK);
    EXPECT_EQ(flag, 1);
  } else {
    EXPECT_EQ(rc, KO_ERROR_NOT_SUPPORTED);
  }
  ko_variant_t *v = nullptr;
  rc = ko_ds_get_variant_legacy(ds_.get(), path.c_str(), "A", KO_VARTYPE_INT64, &v);
  variant_ptr owned(v);
  // Checks only whether the operation is provided; a backend that has it may answer any other
  // code.
  EXPECT_EQ(rc != KO_ERROR_NOT_SUPPORTED, GetParam().legacy);
  ko_ds_iterator_t *it = nullptr;
  rc = ko_ds_iterator_create(ds_.get(), 0, path.c_str(), &it);
  iterator_ptr owned_it(it);
  EXPECT_EQ(rc == KO_OK, GetParam().iterates);
  if (!GetParam().iterates) {
    EXPECT_EQ(rc, KO_ERROR_NOT_SUPPORTED);
  }
}

// The backends that provide an iterator.
class IteratingBackends : public Backends {};

// Filters the rows before the tests are made, so a backend without an iterator gets no test at all
// instead of a skipped one.
std::vector<Backend> iterating() {
  std::vector<Backend> out;
  for (const Backend &b : kBackends) {
    if (b.iterates) out.push_back(b);
  }
  return out;
}

TEST_P(IteratingBackends, KeyIteratorNamesEveryKeyThenEndsWithTheBackendsCode) {
  const std::string path = p("Agent\\Keys");
  for (const char *key : {"One", "Two", "Three"}) {
    ASSERT_EQ(ko_ds_set_int(ds_.get(), path.c_str(), key, 1), KO_OK);
  }
  reopen();
  ko_ds_iterator_t *it = nullptr;
  ASSERT_EQ(ko_ds_iterator_create(ds_.get(), 0, path.c_str(), &it), KO_OK);
  iterator_ptr owned(it);
  int end = 0;
  std::vector<std::string> names = drain(it, &end);
  // Sorted because the order of the names is left to the backend; "Three" comes before "Two" as
  // 'h' sorts before 'w'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Three", "Two"}));
  EXPECT_EQ(end, GetParam().no_more);
  ko_buffer_t *b = nullptr;
  // Asking again after the end must repeat the same code.
  EXPECT_EQ(ko_ds_iterator_get_next(it, &b), GetParam().no_more);
}

TEST_P(Backends, RequiredArgumentsAreChecked) {
  const std::string path = p("Agent");
  ko_ds_t *ds = ds_.get();
  int64_t v = 0;
  ko_bool_t flag = 0;
  ko_ds_iterator_t *it = nullptr;
  EXPECT_EQ(ko_ds_set_int(ds, nullptr, "A", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_set_str(ds, path.c_str(), nullptr, "x", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_set_variant(ds, path.c_str(), "A", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_get_int64(ds, path.c_str(), "A", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_is_path_exists(ds, nullptr, &flag), KO_ERROR_BAD_ARGUMENT);
  // Runs on every backend, so the null path must be noticed before a backend without an iterator
  // can answer KO_ERROR_NOT_SUPPORTED. The iterator calls use a different code for bad arguments
  // than the rest.
  EXPECT_EQ(ko_ds_iterator_create(ds, 0, nullptr, &it), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_ds_iterator_get_next(nullptr, nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_ds_rem(nullptr, path.c_str(), "A", 0), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_get_int64(nullptr, path.c_str(), "A", &v), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_database_release(nullptr), KO_ERROR_BAD_ARGUMENT);
}

#ifndef _WIN32
TEST(Registry, IsNotProvidedOnThisPlatform) {
  // A non-null value that is never dereferenced; it lets the test see that the failing open resets
  // the output to null.
  ko_ds_t *ds = reinterpret_cast<ko_ds_t *>(&ds);
  EXPECT_EQ(ko_ds_registry_open(nullptr, "Software", 0, 1, 0, &ds), KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ds, nullptr);
  EXPECT_EQ(ko_ds_registry_open(nullptr, "Software", 0, 1, 0, nullptr), KO_ERROR_BAD_ARGUMENT);
}
#endif

INSTANTIATE_TEST_SUITE_P(AllBackends, Backends, ::testing::ValuesIn(kBackends),
                         [](const auto &info) { return std::string(info.param.name); });
// A suite of its own: the tests written for Backends are not run a second time here, although the
// fixture derives from it.
INSTANTIATE_TEST_SUITE_P(AllBackends, IteratingBackends, ::testing::ValuesIn(iterating()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
