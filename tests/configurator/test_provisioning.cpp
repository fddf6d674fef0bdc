// Schema and configuration provisioning on an agent tree under
// KO_SYSROOT, read back from the real database files.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "configurator/agent_tree.h"
#include "ko/ko_datastore.h"
#include "ko/ko_ds_database.h"

namespace {

using cfgtest::AgentTree;
using cfgtest::DbFile;

// Provisions an agent in a test directory tree and then opens the resulting database files
// separately to see what was really written. A run goes through provision(), which opens an agent
// from a record, configures it and releases it; the stored_ helpers then read single values from
// "ko.db". Tests change stored values between runs to see what a later run keeps, raises or
// refuses. The tree is shared by the whole process, so the fixture resets it before each test.
constexpr const char *kConfig = "AGENT\\CONFIGURATION";

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override { AgentTree::get().reset(); }

  // One provisioning run with the record, as the setup tools make it.
  int provision(const ko_configurator_info_t &info, ko_bool_t proxy_type = 0) {
    ko_configurator_t *c = cfgtest::open_agent(info);
    if (c == nullptr) return -1;
    const int rc = ko_configurator_configure_agent_policies(c, proxy_type);
    // The data path and the sequence number are copied out before the release, because the
    // configurator must not be used after it.
    last_data_path_ = c->data_path;
    last_seq_ = c->info.VpackSeqNumber;
    c->methods->release(c);
    return rc;
  }

  // A value of "AGENT\CONFIGURATION" read from the agent database file.
  std::string stored_text(const char *key, const char *path = kConfig) {
    DbFile file(AgentTree::get().db_file("ko.db"));
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_database_create(file.get(), "AGENT", &ds), KO_OK);
    // The marker is returned when the key can't be read, so a test can tell a missing value from
    // an empty one.
    std::string value = "<absent>";
    ko_buffer_t *text = nullptr;
    if (ds != nullptr && ko_ds_get_str(ds, path, key, &text) == KO_OK) {
      const char *s = nullptr;
      size_t len = 0;
      ko_buffer_get_string(text, &s, &len);
      value.assign(s, len);
      ko_buffer_release(text);
    }
    if (ds != nullptr) ko_ds_database_release(ds);
    return value;
  }
  int64_t stored_number(const char *key) {
    DbFile file(AgentTree::get().db_file("ko.db"));
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_database_create(file.get(), "AGENT", &ds), KO_OK);
    // This start value stays if the key can't be read, so an absent number is not mistaken for a
    // stored 0.
    int64_t value = -12345;
    if (ds != nullptr) {
      ko_ds_get_int64(ds, kConfig, key, &value);
      ko_ds_database_release(ds);
    }
    return value;
  }
  // Puts a number into the agent database between two runs, as if an earlier run had left it
  // there.
  void store_number(const char *key, int64_t value) {
    DbFile file(AgentTree::get().db_file("ko.db"));
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(file.get(), "AGENT", &ds), KO_OK);
    EXPECT_EQ(ko_ds_set_int(ds, kConfig, key, value), KO_OK);
    ko_ds_database_release(ds);
  }

  std::string last_data_path_;
  int32_t last_seq_ = 0;
};

TEST_F(Provisioning, CreatesEveryTableAndRunsTwice) {
  ko_configurator_info_t info = cfgtest::make_info(0, 0);
  std::strcpy(info.AgentGuid, "{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(provision(info), KO_OK);
  {
    DbFile task(AgentTree::get().db_file("kotask.db"));
    // These two rows are planted between the runs. The task must survive the second run, while the
    // message bus entry must be gone after it. The block closes both files before provisioning
    // opens them again.
    EXPECT_EQ(task.exec("INSERT INTO KO_ORX_TASK VALUES('t1','1','n','d','ty','p',NULL,'0')"),
              KO_OK);
    DbFile bus(AgentTree::get().db_file("msgbus.db"));
    EXPECT_EQ(bus.exec("INSERT INTO KO_MSGBUS_AUTH_INFO(PID, TRUST_LEVEL) VALUES(42, 1)"), KO_OK);
  }
  ASSERT_EQ(provision(info), KO_OK);

  const struct {
    const char *file;
    // Unused places in the array are null and are skipped below. "kopolicy.db" has six tables to
    // check and so takes two entries.
    const char *tables[4];
  } expected[] = {
      {"ko.db", {"AGENT_PARENT", "AGENT_CHILD", "AGENT_LOGS"}},
      {"kopolicy.db",
       {"KO_POLICY_OBJECT", "KO_POLICY_SETTINGS_OBJECT", "KO_POLICY_PRODUCT_ASSIGNMENT",
        "AGENT_PROXIES"}},
      {"kopolicy.db", {"AGENT_PROXY_CONFIG", "AGENT_REPOSITORIES"}},
      {"kotask.db", {"KO_ORX_TASK", "KO_ORX_TASK_ASSIGNMENT"}},
      {"msgbus.db", {"KO_MSGBUS_SERVICES", "KO_MSGBUS_SUBSCRIBERS", "KO_MSGBUS_AUTH_INFO"}},
      {"kocmnsvc.db", {"P2P_CONTENT", "AGENT_STATS", "AGENT_PARENT", "AGENT_CHILD"}},
  };
  for (const auto &db : expected) {
    DbFile file(AgentTree::get().db_file(db.file));
    for (const char *table : db.tables) {
      if (table != nullptr) {
        EXPECT_TRUE(file.has_table(table)) << db.file << " " << table;
      }
    }
  }
  DbFile task(AgentTree::get().db_file("kotask.db"));
  EXPECT_EQ(task.scalar("SELECT count(*) FROM KO_ORX_TASK"), 1);
  DbFile bus(AgentTree::get().db_file("msgbus.db"));
  EXPECT_EQ(bus.scalar("SELECT count(*) FROM KO_MSGBUS_AUTH_INFO"), 0);
  DbFile cmnsvc(AgentTree::get().db_file("kocmnsvc.db"));
  EXPECT_FALSE(cmnsvc.has_table("KO_MSGBUS_SERVICES"));
  // The defaults were stored once: the second run found them.
  DbFile policy(AgentTree::get().db_file("kopolicy.db"));
  EXPECT_EQ(policy.scalar("SELECT count(*) FROM KO_POLICY_OBJECT"), 2);

  EXPECT_EQ(stored_text("AgentGuid"), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(stored_text("TenantId"), "<absent>");
  EXPECT_EQ(stored_text("AgentSoftwareId"), "ORXAGENT3000");
  EXPECT_EQ(stored_text("AgentVersion"), ko_configurator_agent_version());
  EXPECT_EQ(stored_number("CryptoRole"), 2);
  // The record offers 0 on both runs. The first run stores 1, the second finds that 1 and stores
  // 2.
  EXPECT_EQ(stored_number("VpackSeqNumber"), 2);
}

TEST_F(Provisioning, DataPathKeepsItsSlashWhileDerivedPathsDropIt) {
  ASSERT_EQ(provision(cfgtest::make_info()), KO_OK);
  const AgentTree &tree = AgentTree::get();
  // The data path is stored exactly as it was configured, whereas the logs, db and rsdk paths are
  // built from the form without the slash. The configurator's own data_path has that shorter form
  // as well.
  EXPECT_EQ(stored_text("AgentDataPath"), tree.data_configured());
  EXPECT_EQ(stored_text("AgentInstallPath"), tree.install());
  EXPECT_EQ(stored_text("AgentLogsPath"), cfgtest::below(tree.data(), "logs"));
  EXPECT_EQ(stored_text("AgentDbPath"), cfgtest::below(tree.data(), "db"));
  EXPECT_EQ(stored_text("RuntimeSdkPath"), cfgtest::below(tree.data(), "rsdk"));
  EXPECT_EQ(last_data_path_, tree.data());
}

TEST_F(Provisioning, SequenceNumberKeepsSixtyFourBitsOrIsRefused) {
  ASSERT_EQ(provision(cfgtest::make_info(0, 5)), KO_OK);
  EXPECT_EQ(stored_number("VpackSeqNumber"), 6);
  store_number("VpackSeqNumber", 9);
  // The stored 9 wins over the smaller 5 in the record, and the run writes 10. The record itself
  // ends up with 9, the number before the step up.
  ASSERT_EQ(provision(cfgtest::make_info(0, 5)), KO_OK);
  EXPECT_EQ(stored_number("VpackSeqNumber"), 10);
  EXPECT_EQ(last_seq_, 9);
  // A negative number in the record leaves the stored one alone, so 10 stays 10.
  ASSERT_EQ(provision(cfgtest::make_info(0, -1)), KO_OK);
  EXPECT_EQ(stored_number("VpackSeqNumber"), 10);

  // The last number the record can hold is written; beyond it the run is
  // refused and the stored number stays.
  store_number("VpackSeqNumber", INT32_MAX - 1);
  ASSERT_EQ(provision(cfgtest::make_info(0, 0)), KO_OK);
  EXPECT_EQ(stored_number("VpackSeqNumber"), INT32_MAX);
  // 2 to the power of 40 doesn't fit the 32-bit field of the record. Cutting it down would
  // silently give a wrong number, so the run must fail and leave the stored value as it is.
  store_number("VpackSeqNumber", int64_t{1} << 40);
  EXPECT_EQ(provision(cfgtest::make_info(0, 0)), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(stored_number("VpackSeqNumber"), int64_t{1} << 40);
}

TEST_F(Provisioning, StatusDefaultsAreWrittenOnlyWhenAbsent) {
  ASSERT_EQ(provision(cfgtest::make_info()), KO_OK);
  EXPECT_EQ(stored_text("PropertyVersion", "AGENT\\SERVICES\\PROPERTY\\PROPERTIES"), "0");
  EXPECT_EQ(stored_text("LastPolicyUpdateTime", "AGENT\\SERVICES\\POLICY\\DATA"), "0");
  {
    DbFile file(AgentTree::get().db_file("ko.db"));
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(file.get(), "AGENT", &ds), KO_OK);
    // Replaces the default "0" with "7", which the next run must leave in place because the key
    // now exists.
    ASSERT_EQ(ko_ds_set_str(ds, "AGENT\\SERVICES\\PROPERTY\\PROPERTIES", "PropertyVersion", "7", 1),
              KO_OK);
    ko_ds_database_release(ds);
  }
  ASSERT_EQ(provision(cfgtest::make_info()), KO_OK);
  EXPECT_EQ(stored_text("PropertyVersion", "AGENT\\SERVICES\\PROPERTY\\PROPERTIES"), "7");
}

TEST_F(Provisioning, SchemaFailsWithoutTheCommonServicesDatabase) {
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info(), false);
  ASSERT_NE(c, nullptr);
  // Opens every datastore but kind 3, so the schema call finds no handle for that one.
  for (int kind : {0, 1, 2, 4}) {
    ko_configurator_datastore_t out{};
    ASSERT_EQ(c->methods->get_datastore(c, kind, &out), KO_OK);
  }
  EXPECT_EQ(ko_configurator_configure_database_schema(c), KO_ERROR_BAD_ARGUMENT);
  // The call fails as a whole, but the tables made before it reached the missing database stay.
  // The policy and task tables are therefore expected to exist.
  ko_db_t *policy = c->db[KO_CONFIGURATOR_DB_POLICY];
  for (const char *table : {"KO_POLICY_OBJECT", "AGENT_REPOSITORIES", "AGENT_PROXIES"}) {
    const std::string sql =
        std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'";
    EXPECT_EQ(DbFile::db_scalar(policy, sql.c_str()), 1) << table;
  }
  EXPECT_EQ(DbFile::db_scalar(c->db[KO_CONFIGURATOR_DB_TASK],
                              "SELECT count(*) FROM sqlite_master WHERE name = 'KO_ORX_TASK'"),
            1);
  EXPECT_EQ(ko_configurator_configure_database_schema(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_configurator_configure_agent_policies(nullptr, 0), KO_ERROR_BAD_ARGUMENT);
  c->methods->release(c);
}

TEST_F(Provisioning, AgentModeChangeRewritesTheDefaults) {
  ASSERT_EQ(provision(cfgtest::make_info(0)), KO_OK);
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info(1));
  ASSERT_NE(c, nullptr);
  // The first run stored mode 0 and this record asks for 1. The difference is flagged in the
  // record, and the new mode is written over the stored one.
  ASSERT_EQ(ko_configurator_configure_agent_policies(c, 0), KO_OK);
  EXPECT_EQ(c->info.AgentModeChanged, 1);
  c->methods->release(c);
  EXPECT_EQ(stored_number("AgentMode"), 1);
}

#ifndef _WIN32
mode_t mode_of(const std::string &path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission and special bits. A file that can't be
  // examined gives 0, which matches none of the modes expected below.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(Provisioning, DatabasesWithIdentityOrCredentialsAreNotWorldReadable) {
  ASSERT_EQ(provision(cfgtest::make_info()), KO_OK);
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info(), false);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ko_configurator_reconfigure_datastores_permissions(c), KO_OK);
  for (const char *file : {"ko.db", "kopolicy.db", "kocmnsvc.db"})
    EXPECT_EQ(mode_of(AgentTree::get().db_file(file)), 0640u) << file;

  // A link in place of a database is not followed.
  const std::string policy = AgentTree::get().db_file("kopolicy.db");
  // The link points to a file with mode 0644. If the call followed it, that file would change to
  // 0640; instead the call reports a failure and the mode stays.
  const std::string elsewhere = AgentTree::get().root() + "/elsewhere";
  { std::ofstream(elsewhere) << "x"; }
  // The mode is set explicitly because the one a new file gets depends on the umask of the
  // process.
  chmod(elsewhere.c_str(), 0644);
  ASSERT_EQ(unlink(policy.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), policy.c_str()), 0);
  EXPECT_EQ(ko_configurator_reconfigure_datastores_permissions(c), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(ko_configurator_reconfigure_datastores_permissions(nullptr), KO_ERROR_BAD_ARGUMENT);
  c->methods->release(c);
}
#else
// The Windows agent's database files keep the rights of the agent's data
// folder: the call changes nothing and succeeds.
TEST_F(Provisioning, DatabasePermissionsAreLeftToTheDataFolder) {
  ASSERT_EQ(provision(cfgtest::make_info()), KO_OK);
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info(), false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ko_configurator_reconfigure_datastores_permissions(c), KO_OK);
  EXPECT_EQ(ko_configurator_reconfigure_datastores_permissions(nullptr), KO_ERROR_BAD_ARGUMENT);
  c->methods->release(c);
}
#endif

}  // namespace
