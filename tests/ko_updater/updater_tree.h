// Fixtures of the updater tests: one installed agent tree per process (the
// agent's paths are read once per process), the common-services database
// "kocmnsvc.db" made with the "AGENT" datastore's tables, the agent key in
// the keystore of the data path, and a service control that records what
// the updates ask of it.
#ifndef KO_TESTS_KO_UPDATER_UPDATER_TREE_H
#define KO_TESTS_KO_UPDATER_UPDATER_TREE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/ko_updater/ko_updater.h"
#include "ciphermod.h"
#include "ko/ko_datastore.h"
#include "ko/ko_ds_database.h"
#include "ko/ko_variant.h"
#include "ko_database.h"
#include "ko_updater/log_lines.h"
#include "support/file_release.h"
#include "support/platform_test_util.h"

#if defined(_WIN32)
#include <windows.h>

#include "support/registry_fixture_win.h"
#endif

namespace updtest {

namespace fs = std::filesystem;

// The keystore secrets of the test deployment: 32 printable characters each.
inline constexpr char kPassphrase[] = "updater-test-passphrase-00000001";
inline constexpr char kSalt[] = "updater-test-salt-00000000000001";

#if defined(_WIN32)
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

inline std::string join(const std::string &a, const std::string &b) {
  return a + kSep + b;
}

// The agent tree: install and data paths named by the agent's configuration
// (config.xml under KO_SYSROOT on Linux, the agent's registry key on
// Windows).
class AgentTree {
 public:
  static AgentTree &get() {
    static AgentTree tree;
    return tree;
  }
  const std::string &root() const { return root_; }
  std::string install() const { return join(root_, "agent"); }
  std::string data() const { return join(root_, "data"); }
  std::string db_file() const { return join(join(data(), "DB"), "kocmnsvc.db"); }
  std::string keystore() const { return join(data(), "keystore"); }
  // The file the deployment names in KO_KEYSTORE_SECRETS_FILE.
  std::string secrets_file() const { return join(root_, "keystore_secrets"); }

  // Removes the database of an earlier test; the keystore stays.
  // The databases of the updater that the last test ran may be held for a
  // moment after it ended: they are removed once they are free.
  void reset() const {
    std::error_code ec;
    ko_test::remove_all_released(fs::u8path(join(data(), "DB")), ec);
    fs::create_directories(fs::u8path(join(data(), "DB")));
  }

 private:
  AgentTree() : root_(kotest::make_temp_dir("ko_updater_")) {
    fs::create_directories(fs::u8path(install()));
    fs::create_directories(fs::u8path(keystore()));
    fs::create_directories(fs::u8path(join(data(), "certstore")));
    fs::create_directories(fs::u8path(join(data(), "crlstore")));
    std::ofstream(fs::u8path(secrets_file()), std::ios::binary) << kPassphrase << '\n'
                                                                << kSalt << '\n';
#if defined(_WIN32)
    set_agent_value(L"InstallPath64", install());
    set_agent_value(L"DataPath", data());
#else
    kotest::set_env("KO_SYSROOT", root_.c_str());
    const fs::path conf = root_ + "/etc/ko.d/ORXAGENT3000/config.xml";
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "<Configuration><InstallPath>" << install() << "</InstallPath><DataPath>"
                        << data() << "</DataPath></Configuration>\n";
#endif
  }
  ~AgentTree() {
#if defined(_WIN32)
    ko_test::remove_agent_key();
#endif
    std::error_code ec;
    fs::remove_all(fs::u8path(root_), ec);
  }
#if defined(_WIN32)
  static void set_agent_value(const wchar_t *name, const std::string &value) {
    ASSERT_TRUE(ko_test::write_agent_value(L"", name, ko_test::wide_of(value)));
  }
#endif
  std::string root_;
};

// The agent key in the keystore of the data path, made once per process,
// and its hash: the key of the agent databases. The boundary's context of
// the process stays loaded, so the updater's crypto object shares it.
class AgentKey {
 public:
  static AgentKey &get() {
    static AgentKey key;
    return key;
  }
  const std::string &hash() const { return hash_; }

 private:
  AgentKey() {
    AgentTree &tree = AgentTree::get();
    if (cr_LIB_set_keystore_secrets(kPassphrase, 32, kSalt, 32) != CR_OK) std::abort();
    cr_resource_list_t *settings = cr_get_default_resource_list();
    const std::string keystore = tree.keystore();
    if (settings == nullptr ||
        cr_LIB_set_keystore_path(settings, keystore.c_str(), keystore.size()) != CR_OK ||
        cr_LIB_set_officer_role(settings) != CR_OK || cr_LIB_load(settings, &lib_) != CR_OK)
      std::abort();
    cr_rkey_t *pub = nullptr, *priv = nullptr;
    if (cr_RKEY_asym_new(lib_, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv) != CR_OK ||
        cr_RKEY_to_persist(lib_, priv, KO_CRYPTO_AGENT_KEY_ID) != CR_OK)
      std::abort();
    cr_RKEY_free(lib_, priv);
    cr_RKEY_free(lib_, pub);
    ko_crypto_ctx_t *ctx = nullptr;
    ko_crypto_t *crypto = nullptr;
    ko_bytebuffer_t *out = nullptr;
    if (ko_crypto_ctx_create(&ctx) != KO_OK || ko_crypto_create(&crypto) != KO_OK ||
        ko_crypto_initialize(ctx, crypto) != KO_OK || ko_bytebuffer_create(64, &out) != KO_OK ||
        ko_crypto_get_agent_private_key_hash_hex_encode(crypto, out) != KO_OK)
      std::abort();
    hash_.assign(reinterpret_cast<const char *>(ko_bytebuffer_get_bytes(out)),
                 ko_bytebuffer_get_size(out));
    ko_bytebuffer_release(out);
    ko_crypto_release(crypto);
    ko_crypto_ctx_release(ctx);
  }
  cr_lib_t *lib_ = nullptr;  // kept for the life of the process
  std::string hash_;
};

// A key for the database files when the test does not go through the
// crypto library.
inline constexpr char kDbKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline const char kRegistrationName[] = "RegistrationTokenUrl";
inline const char kAccessName[] = "AccessTokenUrl";
inline const char kIamPath[] = "IAMCredentials\\";

// The common-services database, keyed, with the "AGENT" datastore's tables.
class CmnsvcDb {
 public:
  explicit CmnsvcDb(const std::string &key = kDbKey) {
    const std::string path = AgentTree::get().db_file();
    EXPECT_EQ(ko_db_open(path.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db_), KO_OK) << path;
    EXPECT_EQ(ko_db_key(db_, key.c_str(), key.size()), KO_OK);
    EXPECT_EQ(ko_ds_database_create(db_, "AGENT", &ds_), KO_OK);
  }
  ~CmnsvcDb() {
    if (ds_ != nullptr) ko_ds_database_release(ds_);
    if (db_ != nullptr) ko_db_close(db_);
  }
  CmnsvcDb(const CmnsvcDb &) = delete;
  CmnsvcDb &operator=(const CmnsvcDb &) = delete;

  // A text value below a path, as the common-services component stores it.
  void set(const std::string &path, const char *name, const std::string &value) {
    EXPECT_EQ(ko_ds_set_str(ds_, path.c_str(), name, value.c_str(), value.size()), KO_OK);
  }
  // The identity-service entry with the URLs given.
  void set_iam(const std::optional<std::string> &registration,
               const std::optional<std::string> &access) {
    if (registration) set(kIamPath, kRegistrationName, *registration);
    if (access) set(kIamPath, kAccessName, *access);
  }
  int exec(const char *sql) {
    ko_db_statement_t *st = nullptr;
    int rc = ko_db_statement_create(db_, sql, &st);
    if (rc == KO_OK) rc = ko_db_statement_execute(st);
    if (st != nullptr) ko_db_statement_release(st);
    return rc;
  }

 private:
  ko_db_t *db_ = nullptr;
  ko_ds_t *ds_ = nullptr;
};

// What the database holds, read on its own after the updater closed it:
// path -> (ID, {name -> value}).
struct Entry {
  int id = 0;
  std::map<std::string, std::string> values;
  bool operator==(const Entry &o) const { return id == o.id && values == o.values; }
};
inline std::map<std::string, Entry> read_db(const std::string &key = kDbKey) {
  std::map<std::string, Entry> out;
  ko_db_t *db = nullptr;
  EXPECT_EQ(ko_db_open(AgentTree::get().db_file().c_str(), KO_DB_MODE_READ_ONLY, &db), KO_OK);
  EXPECT_EQ(ko_db_key(db, key.c_str(), key.size()), KO_OK);
  ko_db_statement_t *st = nullptr;
  EXPECT_EQ(ko_db_statement_create(db,
                                   "SELECT P.PATH, P.ID, C.NAME, C.VALUE FROM AGENT_PARENT P "
                                   "LEFT JOIN AGENT_CHILD C ON C.ID = P.ID",
                                   &st),
            KO_OK);
  ko_db_recordset_t *rows = nullptr;
  EXPECT_EQ(ko_db_statement_execute_query(st, &rows), KO_OK);
  while (rows != nullptr && ko_db_recordset_next(rows) == KO_OK) {
    const char *path = nullptr, *name = nullptr, *value = nullptr;
    int32_t id = 0;
    ko_db_recordset_get_string(rows, 1, &path);
    ko_db_recordset_get_int(rows, 2, &id);
    ko_db_recordset_get_string(rows, 3, &name);
    ko_db_recordset_get_string(rows, 4, &value);
    Entry &e = out[path != nullptr ? path : ""];
    e.id = id;
    if (name != nullptr) e.values[name] = value != nullptr ? value : "";
  }
  if (rows != nullptr) ko_db_recordset_release(rows);
  ko_db_statement_release(st);
  ko_db_close(db);
  return out;
}

// A service control that records the calls of a restart.
struct RecordingService {
  static inline std::vector<std::string> calls;
  static inline int start_result = KO_OK;
  static inline int stop_result = KO_OK;
  static inline int saved_token = 0;

  static void reset() {
    calls.clear();
    start_result = KO_OK;
    stop_result = KO_OK;
  }
  static const ko_updater_service_control_t *table() {
    static const ko_updater_service_control_t t = {
        [](ko_updater_context_t *) { calls.push_back("check"); },
        [](ko_updater_context_t *, void **saved) {
          calls.push_back("disable");
          *saved = &saved_token;
        },
        [](ko_updater_context_t *, void *saved) {
          calls.push_back(saved == &saved_token ? "restore" : "restore-wrong");
        },
        [](ko_updater_context_t *) {
          calls.push_back("stop");
          return stop_result;
        },
        [](ko_updater_context_t *) {
          calls.push_back("start");
          return start_result;
        }};
    return &t;
  }
};

}  // namespace updtest

#endif  // KO_TESTS_KO_UPDATER_UPDATER_TREE_H
