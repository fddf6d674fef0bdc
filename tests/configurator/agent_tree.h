// Helpers of the agent configurator tests: one installed agent tree per
// process (the agent's paths are read once per process), configurators with
// every database open, and reads of the real database files. On Linux the
// tree lies under KO_SYSROOT with the agent's "config.xml"; on Windows its
// folders are named by the agent's registry key, which the tree writes in
// the 32-bit view and removes when the process ends (the CTest tests that
// use the key hold its resource lock).
#ifndef KO_TESTS_CONFIGURATOR_AGENT_TREE_H
#define KO_TESTS_CONFIGURATOR_AGENT_TREE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ko/ko_configurator.h"
#include "ko_database.h"

namespace cfgtest {

namespace fs = std::filesystem;

// A hex key for the database files, as the agent key hash would give it.
inline constexpr const char *kDbKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The separator of the agent's paths.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// The parts joined with the separator: below("a", "b") is "a/b" on Linux.
template <class... Parts>
std::string below(std::string path, const Parts &...parts) {
  ((path += kSep, path += parts), ...);
  return path;
}

class AgentTree {
 public:
  static AgentTree &get() {
    static AgentTree tree;
    return tree;
  }
  const std::string &root() const { return root_; }
  // As the agent's configuration gives them: the data path ends with the
  // separator.
  std::string install() const { return below(root_, "opt", "agent"); }
  std::string data_configured() const { return data() + kSep; }
  std::string data() const { return below(root_, "var", "agent"); }
  std::string db_file(const char *name) const { return below(data(), "db", name); }

  // Removes every database and rule file of earlier tests.
  void reset() const {
    std::error_code ec;
    fs::remove_all(data(), ec);
    fs::create_directories(data());
  }

 private:
#ifdef _WIN32
  static constexpr const wchar_t *kAgentKey = L"Software\\Quarno\\Agent";

  AgentTree() {
    root_ = (fs::temp_directory_path() / ("ko_agent_" + std::to_string(GetCurrentProcessId())))
                .string();
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(data());
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
      std::abort();
    }
    set_text(key, L"InstallPath64", install());
    set_text(key, L"DataPath", data_configured());
    RegCloseKey(key);
  }
  ~AgentTree() {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quarno", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &parent) == ERROR_SUCCESS) {
      RegDeleteTreeW(parent, L"Agent");
      RegCloseKey(parent);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void set_text(HKEY key, const wchar_t *name, const std::string &utf8) {
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), count);
    if (RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(wide.c_str()),
                       static_cast<DWORD>(wide.size() * sizeof(wchar_t))) != ERROR_SUCCESS) {
      std::abort();
    }
  }
#else
  AgentTree() {
    std::string pattern = (fs::temp_directory_path() / "ko_agent_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    setenv("KO_SYSROOT", root_.c_str(), 1);
    const fs::path conf = root_ + "/etc/ko.d/ORXAGENT3000/config.xml";
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "<Configuration><InstallPath>" << install() << "</InstallPath><DataPath>"
                        << data_configured() << "</DataPath></Configuration>\n";
    fs::create_directories(data());
  }
  ~AgentTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
#endif
  std::string root_;
};

inline ko_configurator_info_t make_info(int16_t agent_mode = 0, int32_t seq = 0) {
  ko_configurator_info_t info{};
  info.AgentMode = agent_mode;
  info.CryptoMode = 1;
  info.CryptoRole = 2;
  info.VDIMode = 0;
  info.VpackSeqNumber = seq;
  return info;
}

inline ko_configurator_datastore_options_t all_enabled() {
  ko_configurator_datastore_options_t options{};
  for (auto &kind : options.kinds) kind = {1, KO_DB_MODE_READ_WRITE_CREATE};
  return options;
}

// A configurator whose databases (kinds 0 to 5) are open and keyed.
inline ko_configurator_t *open_agent(const ko_configurator_info_t &info, bool all = true) {
  ko_configurator_t *c = nullptr;
  EXPECT_EQ(ko_configurator_create(&info, &c), KO_OK);
  if (c == nullptr) return nullptr;
  EXPECT_EQ(ko_configurator_set_database_key(c, kDbKey, std::strlen(kDbKey)), KO_OK);
  const ko_configurator_datastore_options_t options = all_enabled();
  EXPECT_EQ(ko_configurator_intialize_datastores(c, &options), KO_OK);
  if (all) {
    for (int kind = 0; kind < 6; ++kind) {
      ko_configurator_datastore_t out{};
      EXPECT_EQ(c->methods->get_datastore(c, kind, &out), KO_OK) << kind;
    }
  }
  return c;
}

// An agent database file opened on its own, keyed as the configurator
// keys it.
class DbFile {
 public:
  explicit DbFile(const std::string &path, const char *key = kDbKey) {
    EXPECT_EQ(ko_db_open(path.c_str(), KO_DB_MODE_READ_WRITE, &db_), KO_OK) << path;
    if (db_ != nullptr && key != nullptr) {
      EXPECT_EQ(ko_db_key(db_, key, 64), KO_OK);
    }
  }
  ~DbFile() {
    if (db_ != nullptr) ko_db_close(db_);
  }
  DbFile(const DbFile &) = delete;
  DbFile &operator=(const DbFile &) = delete;
  ko_db_t *get() const { return db_; }

  // The first column of the first row as an integer (-1 when the query
  // fails).
  int scalar(const char *sql) const { return db_scalar(db_, sql); }
  static int db_scalar(ko_db_t *db, const char *sql) {
    ko_db_statement_t *st = nullptr;
    if (ko_db_statement_create(db, sql, &st) != KO_OK) return -1;
    ko_db_recordset_t *rows = nullptr;
    int value = -1;
    if (ko_db_statement_execute_query(st, &rows) == KO_OK) {
      int32_t v = 0;
      if (ko_db_recordset_next(rows) == KO_OK && ko_db_recordset_get_int(rows, 1, &v) == KO_OK)
        value = v;
      ko_db_recordset_release(rows);
    }
    ko_db_statement_release(st);
    return value;
  }
  bool has_table(const std::string &table) const {
    const std::string sql =
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'";
    return scalar(sql.c_str()) == 1;
  }
  int exec(const char *sql) const {
    ko_db_statement_t *st = nullptr;
    int rc = ko_db_statement_create(db_, sql, &st);
    if (rc != KO_OK) return rc;
    rc = ko_db_statement_execute(st);
    ko_db_statement_release(st);
    return rc;
  }

 private:
  ko_db_t *db_ = nullptr;
};

}  // namespace cfgtest

#endif  // KO_TESTS_CONFIGURATOR_AGENT_TREE_H
