// The registry datastore against a key of each test's own: the stored forms
// as other programs read them, values other programs wrote, the tree
// removal on every path the system may offer and its guard, one registry
// view for every call, and names handed out as UTF-8.
//
// The program is built from the datastore's objects, so that it can replace
// the registry calls' table: a 64-bit process cannot see which view a call
// asked for, and every system it runs on has the tree delete.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ds_test_util.h"
#include "ko/ko_ds_registry.h"
#include "registry_fixture_win.h"
#include "utils/datastore/ko_ds_registry_win.h"

namespace {

using namespace dstest;
using ko::ds::RegistryPlatform;

// Puts a replacement table in place for the life of the object.
class PlatformSwap {
 public:
  explicit PlatformSwap(const RegistryPlatform *table) { ko::ds::g_registry_platform = table; }
  ~PlatformSwap() { ko::ds::g_registry_platform = &ko::ds::kDefaultRegistryPlatform; }
  PlatformSwap(const PlatformSwap &) = delete;
  PlatformSwap &operator=(const PlatformSwap &) = delete;
};

// The system as one without the tree delete, and as one without either
// delete function.
FARPROC without_tree_delete(const char *name) {
  if (std::strcmp(name, "RegDeleteTreeW") == 0) return nullptr;
  return ko::ds::kDefaultRegistryPlatform.find_function(name);
}
FARPROC without_delete_functions(const char *) {
  return nullptr;
}

const RegistryPlatform kWithoutTreeDelete = {RegOpenKeyExW, RegCreateKeyExW, without_tree_delete};
const RegistryPlatform kWithoutDeleteFunctions = {RegOpenKeyExW, RegCreateKeyExW,
                                                  without_delete_functions};

struct DeletePath {
  const char *name;
  const RegistryPlatform *table;
};
const DeletePath kDeletePaths[] = {
    {"tree_delete", &ko::ds::kDefaultRegistryPlatform},
    {"delete_key_ex", &kWithoutTreeDelete},
    {"delete_key", &kWithoutDeleteFunctions},
};

class RegistryDs : public ::testing::Test {
 protected:
  void SetUp() override { ds_ = open(); }

  ds_ptr open() {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(
        ko_ds_registry_open(HKEY_CURRENT_USER, key_.path().c_str(), 0, 1, KEY_ALL_ACCESS, &ds),
        KO_OK);
    return ds_ptr(ds);
  }

  // The type and bytes of a value as the registry holds them.
  std::pair<DWORD, std::string> raw(const std::wstring &sub, const wchar_t *name) {
    DWORD type = REG_NONE;
    std::string bytes;
    if (!key_.read_raw(sub, name, &type, &bytes)) return {REG_NONE, "<absent>"};
    return {type, bytes};
  }

  RegistryKey key_{false};
  ds_ptr ds_;
};

std::string qword(uint64_t v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

TEST_F(RegistryDs, ValuesAreStoredInTheFormsOtherProgramsRead) {
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_variant_create_from_uint32(4000000000u, &v), KO_OK);
  variant_ptr u32(v);
  ASSERT_EQ(ko_variant_create_from_bool(1, &v), KO_OK);
  variant_ptr b(v);
  variant_ptr d = make_double(0.25);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), "A\\B", "Port", 8081), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), "A\\B", "Negative", -2), KO_OK);
  ASSERT_EQ(ko_ds_set_variant(ds_.get(), "A\\B", "Unsigned", u32.get()), KO_OK);
  ASSERT_EQ(ko_ds_set_variant(ds_.get(), "A\\B", "Flag", b.get()), KO_OK);
  ASSERT_EQ(ko_ds_set_str(ds_.get(), "A\\B", "Text", "caf\xc3\xa9", 5), KO_OK);
  ASSERT_EQ(ko_ds_set_blob(ds_.get(), "A\\B", "Bytes", "\0\x01\xff", 3), KO_OK);
  ASSERT_EQ(ko_ds_set_variant(ds_.get(), "A\\B", "Ratio", d.get()), KO_OK);

  const struct Case {
    const wchar_t *name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {L"Port", REG_QWORD, qword(8081)},
      {L"Negative", REG_QWORD, qword(UINT64_MAX - 1)},
      {L"Unsigned", REG_QWORD, qword(4000000000u)},
      {L"Flag", REG_QWORD, qword(1)},
      // UTF-16 without a terminating zero character.
      {L"Text", REG_SZ, std::string("c\0a\0f\0\xe9\0", 8)},
      {L"Bytes", REG_BINARY, std::string("\0\x01\xff", 3)},
      // The variant's MessagePack bytes: a float 64 of 0.25.
      {L"Ratio", REG_BINARY, std::string("\xcb\x3f\xd0\0\0\0\0\0\0", 9)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(raw(L"A\\B", c.name), std::make_pair(c.type, c.bytes));
  }

  ko_variant_t *null_value = nullptr;
  ASSERT_EQ(ko_variant_create(&null_value), KO_OK);
  variant_ptr n(null_value);
  EXPECT_EQ(ko_ds_set_variant(ds_.get(), "A\\B", "Null", n.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(raw(L"A\\B", L"Null").second, "<absent>");
  EXPECT_EQ(ko_ds_set_int(ds_.get(), "A\\\xff", "K", 1), KO_ERROR_CONVERSION_FAILED);
}

// Values of any registry type are read as the wanted type; data shorter than
// the wanted width reads only the bytes it has, zero-extended.
TEST_F(RegistryDs, ValuesOtherProgramsWroteAreReadAsTheWantedType) {
  const uint32_t dword5 = 5, dword_max = 0xFFFFFFFFu;
  const uint64_t big = UINT64_C(1) << 40;
  key_.set_raw(L"R", L"Dword", REG_DWORD, &dword5, 4);
  key_.set_raw(L"R", L"DwordMax", REG_DWORD, &dword_max, 4);
  key_.set_raw(L"R", L"OneByte", REG_BINARY, "\x80", 1);
  key_.set_raw(L"R", L"Empty", REG_BINARY, "", 0);
  key_.set_raw(L"R", L"Big", REG_QWORD, &big, 8);
  key_.set_raw(L"R", L"Terminated", REG_SZ, L"text", 10);
  key_.set_raw(L"R", L"Odd", REG_SZ, L"ab", 3);

  const struct Case {
    const char *key;
    ko_vartype_t wanted;
    int64_t value;
  } numbers[] = {
      {"Dword", KO_VARTYPE_INT64, 5},
      {"DwordMax", KO_VARTYPE_INT64, 4294967295},
      {"DwordMax", KO_VARTYPE_UINT64, 4294967295},
      {"DwordMax", KO_VARTYPE_INT32, -1},
      {"OneByte", KO_VARTYPE_INT64, 128},
      {"OneByte", KO_VARTYPE_INT16, 128},
      {"OneByte", KO_VARTYPE_INT8, -128},
      {"Empty", KO_VARTYPE_INT64, 0},
      {"Big", KO_VARTYPE_INT32, 0},  // the first four bytes
      {"Big", KO_VARTYPE_INT64, INT64_C(1) << 40},
  };
  for (const Case &c : numbers) {
    SCOPED_TRACE(cat(c.key, " as type ", static_cast<int>(c.wanted)));
    ko_variant_t *v = nullptr;
    ASSERT_EQ(ko_ds_get_variant(ds_.get(), "R", c.key, c.wanted, &v), KO_OK);
    variant_ptr owned(v);
    int64_t got = 0;
    ASSERT_EQ(ko_variant_get_int64(v, &got), KO_OK);
    EXPECT_EQ(got, c.value);
  }
  EXPECT_EQ(get_str(ds_.get(), "R", "Terminated"), "text");
  EXPECT_EQ(get_str(ds_.get(), "R", "Odd"), "a");
  EXPECT_EQ(get_str(ds_.get(), "R", "Empty"), "");
  EXPECT_EQ(get_blob(ds_.get(), "R", "Terminated"), std::string("t\0e\0x\0t\0\0\0", 10));
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_ds_get_variant_legacy(ds_.get(), "R", "Dword", KO_VARTYPE_INT64, &v),
            KO_ERROR_NOT_SUPPORTED);
}

TEST_F(RegistryDs, MissingPathsAndValuesAreReportedByCodeAndFlag) {
  ASSERT_EQ(ko_ds_set_int(ds_.get(), "Here", "K", 1), KO_OK);
  const struct Case {
    const char *path;
    const char *key;
    int rc;
    ko_bool_t flag;
  } cases[] = {
      {"Here", "K", KO_OK, 1},
      {"Here", nullptr, KO_OK, 1},
      {"Here", "Absent", KO_ERROR_DS_KEY_NOT_FOUND, 0},
      {"Nowhere", "K", KO_ERROR_DS_KEY_NOT_FOUND, 0},
      {"Nowhere", nullptr, KO_ERROR_DS_PATH_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(cat(c.path, "/", c.key ? c.key : "(path)"));
    ko_bool_t flag = 7;
    const int rc = c.key ? ko_ds_is_key_exists(ds_.get(), c.path, c.key, &flag)
                         : ko_ds_is_path_exists(ds_.get(), c.path, &flag);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(flag, c.flag);
  }
  EXPECT_EQ(ko_ds_rem(ds_.get(), "Nowhere", "K", 0), KO_ERROR_DS_PATH_NOT_FOUND);
  ko_ds_iterator_t *it = nullptr;
  EXPECT_EQ(ko_ds_iterator_create(ds_.get(), 1, "Nowhere", &it), KO_ERROR_DS_PATH_NOT_FOUND);
}

TEST_F(RegistryDs, OpeningBindsTheNamedKeyOrTheCallersOwn) {
  RegistryKey other(false);
  ko_ds_t *ds = reinterpret_cast<ko_ds_t *>(&ds);
  EXPECT_EQ(ko_ds_registry_open(HKEY_CURRENT_USER, other.path().c_str(), 0, 0, KEY_READ, &ds),
            KO_ERROR_DS_OPEN_FAILED);
  EXPECT_EQ(ds, nullptr);
  EXPECT_FALSE(other.has_key(L""));
  EXPECT_EQ(ko_ds_registry_open(nullptr, "Software", 0, 1, KEY_READ, &ds), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_registry_open(HKEY_CURRENT_USER, "Software", 0, 1, KEY_READ, nullptr),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_registry_open(HKEY_CURRENT_USER, "Software\\\xc3", 0, 1, KEY_READ, &ds),
            KO_ERROR_CONVERSION_FAILED);

  // Without a path the datastore works below the caller's key and leaves
  // that key open at its release.
  HKEY mine = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, other.wide_path().c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &mine, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(ko_ds_registry_open(mine, nullptr, 0, 0, 0, &ds), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds, "Below", "K", 3), KO_OK);
  ASSERT_EQ(ko_ds_registry_release(ds), KO_OK);
  DWORD sub_keys = 0;
  EXPECT_EQ(RegQueryInfoKeyW(mine, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 1u);
  RegCloseKey(mine);
  DWORD type = 0;
  std::string bytes;
  EXPECT_TRUE(other.read_raw(L"Below", L"K", &type, &bytes));
  EXPECT_EQ(bytes, qword(3));
}

// A tree of keys and values, and a neighbour that must stay.
void make_tree(ko_ds_t *ds) {
  for (const char *path : {"T\\A\\B\\C", "T\\A\\D", "T", "TT", "Keep"}) {
    ASSERT_EQ(ko_ds_set_int(ds, path, "V", 1), KO_OK) << path;
  }
}

TEST_F(RegistryDs, RemovingAPathRemovesItsWholeTreeOnEveryDeletePath) {
  for (const DeletePath &dp : kDeletePaths) {
    SCOPED_TRACE(dp.name);
    make_tree(ds_.get());
    PlatformSwap swap(dp.table);
    ASSERT_EQ(ko_ds_rem(ds_.get(), "T", nullptr, 1), KO_OK);
    EXPECT_FALSE(key_.has_key(L"T"));
    EXPECT_TRUE(key_.has_key(L"TT"));
    EXPECT_TRUE(key_.has_key(L"Keep"));
    EXPECT_EQ(ko_ds_rem(ds_.get(), "T", nullptr, 1), KO_ERROR_DS_DELETE_FAILED);
  }
}

// "SOFTWARE" below the bound key stands in for the real one: the guard must
// hold whichever delete the system offers, in any spelling, and the empty
// path (the bound key's whole content) is refused as well.
TEST_F(RegistryDs, SoftwareAndTheEmptyPathAreNeverRemoved) {
  ASSERT_EQ(ko_ds_set_int(ds_.get(), "SOFTWARE\\Vendor", "V", 1), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds_.get(), "", "Top", 1), KO_OK);
  for (const DeletePath &dp : kDeletePaths) {
    SCOPED_TRACE(dp.name);
    PlatformSwap swap(dp.table);
    for (const char *path : {"SOFTWARE", "Software", "software", "SoftWare", "SOFTWARE\\", ""}) {
      EXPECT_EQ(ko_ds_rem(ds_.get(), path, nullptr, 1), KO_ERROR_DS_DELETE_FAILED) << path;
    }
    EXPECT_TRUE(key_.has_key(L"SOFTWARE\\Vendor"));
    EXPECT_EQ(raw(L"", L"Top").second, qword(1));
  }
  // A path below it is the caller's to remove.
  ASSERT_EQ(ko_ds_rem(ds_.get(), "SOFTWARE\\Vendor", nullptr, 1), KO_OK);
  EXPECT_FALSE(key_.has_key(L"SOFTWARE\\Vendor"));
}

// A delete the registry refuses is reported, not answered as done.
LSTATUS WINAPI refused_tree_delete(HKEY, LPCWSTR) {
  return ERROR_ACCESS_DENIED;
}
LSTATUS WINAPI refused_delete_key_ex(HKEY, LPCWSTR, REGSAM, DWORD) {
  return ERROR_ACCESS_DENIED;
}
FARPROC refusing_deletes(const char *name) {
  if (std::strcmp(name, "RegDeleteTreeW") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(refused_tree_delete));
  }
  return nullptr;
}
FARPROC refusing_key_deletes(const char *name) {
  if (std::strcmp(name, "RegDeleteKeyExW") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(refused_delete_key_ex));
  }
  return nullptr;
}

TEST_F(RegistryDs, RefusedDeletesAreReported) {
  const RegistryPlatform refusing[] = {
      {RegOpenKeyExW, RegCreateKeyExW, refusing_deletes},
      {RegOpenKeyExW, RegCreateKeyExW, refusing_key_deletes},
  };
  make_tree(ds_.get());
  for (const RegistryPlatform &table : refusing) {
    PlatformSwap swap(&table);
    EXPECT_EQ(ko_ds_rem(ds_.get(), "T", nullptr, 1), KO_ERROR_DS_DELETE_FAILED);
    EXPECT_TRUE(key_.has_key(L"T\\A\\B\\C"));
  }
}

// Every key the datastore opens or creates, with the rights it asked for.
std::vector<REGSAM> g_rights;
std::vector<REGSAM> g_delete_views;

LSTATUS WINAPI recording_open(HKEY parent, LPCWSTR path, DWORD options, REGSAM rights, PHKEY key) {
  g_rights.push_back(rights);
  return RegOpenKeyExW(parent, path, options, rights, key);
}
LSTATUS WINAPI recording_create(HKEY parent, LPCWSTR path, DWORD reserved, LPWSTR key_class,
                                DWORD options, REGSAM rights, const LPSECURITY_ATTRIBUTES security,
                                PHKEY key, LPDWORD disposition) {
  g_rights.push_back(rights);
  return RegCreateKeyExW(parent, path, reserved, key_class, options, rights, security, key,
                         disposition);
}
LSTATUS WINAPI recording_delete_key_ex(HKEY parent, LPCWSTR path, REGSAM view, DWORD reserved) {
  g_delete_views.push_back(view);
  return RegDeleteKeyExW(parent, path, view, reserved);
}
FARPROC recording_finder(const char *name) {
  if (std::strcmp(name, "RegDeleteKeyExW") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(recording_delete_key_ex));
  }
  return nullptr;  // the recursive delete, whose every call carries a view
}

// A 32-bit process reads back what it wrote only when every call asks for
// the view the datastore was opened with.
TEST(RegistryDsViews, EveryCallAsksForTheDatastoresView) {
  const RegistryPlatform recording = {recording_open, recording_create, recording_finder};
  for (const bool default_view : {false, true}) {
    SCOPED_TRACE(default_view ? "default view" : "64-bit view");
    RegistryKey key(default_view);
    const REGSAM expected = default_view ? 0 : KEY_WOW64_64KEY;
    PlatformSwap swap(&recording);
    g_rights.clear();
    g_delete_views.clear();
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_registry_open(HKEY_CURRENT_USER, key.path().c_str(), default_view, 1,
                                  KEY_ALL_ACCESS, &ds),
              KO_OK);
    ds_ptr owned(ds);
    ASSERT_EQ(ko_ds_set_int(ds, "P\\Q", "K", 1), KO_OK);
    int64_t v = 0;
    EXPECT_EQ(ko_ds_get_int64(ds, "P\\Q", "K", &v), KO_OK);
    ko_bool_t flag = 0;
    EXPECT_EQ(ko_ds_is_key_exists(ds, "P\\Q", "K", &flag), KO_OK);
    EXPECT_EQ(ko_ds_is_path_exists(ds, "P", &flag), KO_OK);
    ko_ds_iterator_t *it = nullptr;
    ASSERT_EQ(ko_ds_iterator_create(ds, 1, "P", &it), KO_OK);
    ko_ds_iterator_release(it);
    EXPECT_EQ(ko_ds_rem(ds, "P\\Q", "K", 0), KO_OK);
    EXPECT_EQ(ko_ds_rem(ds, "P", nullptr, 1), KO_OK);
    EXPECT_FALSE(key.has_key(L"P"));

    // open, set, get, two exists, iterator, rem of a value, and at least
    // one open of the recursive delete
    EXPECT_GE(g_rights.size(), 8u);
    for (REGSAM rights : g_rights) {
      EXPECT_EQ(rights & (KEY_WOW64_64KEY | KEY_WOW64_32KEY), expected) << std::hex << rights;
    }
    ASSERT_FALSE(g_delete_views.empty());
    for (REGSAM view : g_delete_views) EXPECT_EQ(view, expected);
  }
}

// Names come out as UTF-8 whatever the system's code page, also names
// longer than the longest one when the iterator was made.
TEST_F(RegistryDs, IteratorsHandOutUtf8Names) {
  key_.set_raw(L"N\\Caf\u00e9", L"V", REG_DWORD, "\1\0\0\0", 4);
  key_.set_raw(L"N\\\u65e5\u672c", L"V", REG_DWORD, "\1\0\0\0", 4);
  key_.set_raw(L"N", L"Gr\u00fc\u00df", REG_DWORD, "\1\0\0\0", 4);
  key_.set_raw(L"N", L"x", REG_DWORD, "\1\0\0\0", 4);

  ko_ds_iterator_t *it = nullptr;
  ASSERT_EQ(ko_ds_iterator_create(ds_.get(), 1, "N", &it), KO_OK);
  iterator_ptr sub_keys(it);
  int end = 0;
  std::vector<std::string> names = drain(it, &end);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}));
  EXPECT_EQ(end, KO_ERROR_DS_NO_MORE_ITEMS);

  ASSERT_EQ(ko_ds_iterator_create(ds_.get(), 0, "N", &it), KO_OK);
  iterator_ptr values(it);
  const std::wstring long_name(300, L'\u00e9');
  key_.set_raw(L"N", long_name.c_str(), REG_DWORD, "\1\0\0\0", 4);
  names = drain(it, &end);
  std::sort(names.begin(), names.end());
  std::string long_utf8;
  for (int i = 0; i < 300; ++i) long_utf8 += "\xc3\xa9";
  EXPECT_EQ(names, (std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f", "x", long_utf8}));
  EXPECT_EQ(end, KO_ERROR_DS_NO_MORE_ITEMS);
}

}  // namespace
