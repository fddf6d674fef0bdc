// The configurator object: its record, paths and the agent databases
// opened on demand by kind.
#include <gtest/gtest.h>

#include <string>

#include "configurator/agent_tree.h"
#include "ko/ko_datastore.h"

namespace {

using cfgtest::AgentTree;

// Drives a configurator through its method table: ko_configurator_create makes the object,
// ko_configurator_intialize_datastores says which database kinds may open, and get_datastore opens
// an enabled kind the first time it is asked for. A kind that is not enabled is no error: the call
// succeeds and hands back null handles. The setters change a record that get_paths exposes by
// pointer. The tests share one agent tree on disk, reset before each of them, and each test
// releases the configurator it made.
class ConfiguratorObject : public ::testing::Test {
 protected:
  void SetUp() override { AgentTree::get().reset(); }
};

// No datastore options are given here, so kinds 0 to 5 must answer KO_OK with null handles. A
// caller therefore has to test the handles, not just the return code.
TEST_F(ConfiguratorObject, KindsStayClosedUntilEnabledAndMemoryOpensAtOnce) {
  const ko_configurator_info_t info = cfgtest::make_info();
  ko_configurator_t *c = nullptr;
  ASSERT_EQ(ko_configurator_create(&info, &c), KO_OK);
  for (int kind = 0; kind < 6; ++kind) {
    // The datastore handle starts as a non-null dummy, so finding null afterwards proves that
    // get_datastore clears the output for a closed kind instead of leaving it alone.
    ko_configurator_datastore_t out{reinterpret_cast<ko_ds_t *>(1), nullptr};
    EXPECT_EQ(c->methods->get_datastore(c, kind, &out), KO_OK);
    EXPECT_EQ(out.datastore, nullptr);
    EXPECT_EQ(out.db, nullptr);
  }
  // Asking for closed kinds must not create a database file as a side effect.
  EXPECT_FALSE(cfgtest::fs::exists(AgentTree::get().db_file("ko.db")));
  ko_configurator_datastore_t memory{};
  // The memory kind needs no enabling: it opens on the first request even though no options were
  // set.
  EXPECT_EQ(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_MEMORY, &memory), KO_OK);
  EXPECT_NE(memory.db, nullptr);
  ko_configurator_datastore_t out{};
  // A kind outside the range gets a different code from a null pointer. The null cases below use
  // kind 0, which is valid, so the pointer alone causes the refusal.
  EXPECT_EQ(c->methods->get_datastore(c, 7, &out), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(c->methods->get_datastore(c, -1, &out), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(c->methods->get_datastore(nullptr, 0, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(c->methods->get_datastore(c, 0, nullptr), KO_ERROR_BAD_ARGUMENT);
  c->methods->release(c);
}

TEST_F(ConfiguratorObject, PathsAndRecordSetters) {
  ko_configurator_info_t info = cfgtest::make_info();
  ko_configurator_t *c = nullptr;
  EXPECT_EQ(ko_configurator_create(nullptr, &c), KO_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(ko_configurator_create(&info, &c), KO_OK);
  ko_configurator_paths_t paths{};
  ASSERT_EQ(c->methods->get_paths(c, &paths), KO_OK);
  const AgentTree &tree = AgentTree::get();
  EXPECT_EQ(std::string(paths.install_path), tree.install());
  EXPECT_EQ(std::string(paths.data_path), tree.data_configured());
  EXPECT_EQ(std::string(paths.library_path), cfgtest::below(tree.install(), "lib"));
  EXPECT_EQ(std::string(paths.tools_path), cfgtest::below(tree.install(), "lib", "tools"));
  EXPECT_EQ(c->methods->get_paths(c, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(c->methods->get_paths(nullptr, &paths), KO_ERROR_BAD_ARGUMENT);

  // Overlong text is cut and the setter still reports success: 40 characters go in and 38 are
  // kept. The paths are not fetched again, so this also shows that paths.info points at the live
  // record and not at a snapshot.
  const std::string guid(40, 'g');
  ASSERT_EQ(ko_configurator_set_guid(c, guid.c_str()), KO_OK);
  EXPECT_EQ(std::string(paths.info->AgentGuid), guid.substr(0, 38));
#ifndef _WIN32
  // The same rule with a larger limit: 300 characters go in and 259 are kept.
  ASSERT_EQ(ko_configurator_set_tenant_id(c, std::string(300, 't').c_str()), KO_OK);
  EXPECT_EQ(std::string(paths.info->TenantId).size(), 259u);
#endif
  EXPECT_EQ(ko_configurator_set_http_port(c, 80), KO_OK);
  EXPECT_EQ(ko_configurator_set_udp_port(c, 8085), KO_OK);
  EXPECT_EQ(paths.info->HttpPort, 80);
  EXPECT_EQ(paths.info->UdpPort, 8085);
  EXPECT_EQ(ko_configurator_set_guid(nullptr, "x"), KO_ERROR_BAD_ARGUMENT);
  // Three characters are refused as a key, and so are 64 characters of 'z': having 64 characters
  // is not enough, the content counts too.
  EXPECT_EQ(ko_configurator_set_database_key(c, "abc", 3), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_configurator_set_database_key(c, std::string(64, 'z').c_str(), 64),
            KO_ERROR_BAD_ARGUMENT);
  c->methods->release(c);
}

TEST_F(ConfiguratorObject, EnabledKindsOpenOnceWithTheirDatastores) {
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info(), false);
  ASSERT_NE(c, nullptr);
  ko_configurator_datastore_t first{};
  ASSERT_EQ(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_SCHEDULER, &first), KO_OK);
  EXPECT_NE(first.datastore, nullptr);
  EXPECT_NE(first.db, nullptr);
  ko_configurator_datastore_t again{};
  // A second request returns the very same pointers, so the handles belong to the configurator and
  // are shared by its callers; the test releases the configurator only.
  ASSERT_EQ(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_SCHEDULER, &again), KO_OK);
  EXPECT_EQ(again.db, first.db);
  EXPECT_EQ(again.datastore, first.datastore);
  // These kinds offer only the raw database. Their datastore stays null even when open, unlike the
  // scheduler and agent kinds, so callers must not rely on it.
  for (int kind : {KO_CONFIGURATOR_DB_POLICY, KO_CONFIGURATOR_DB_TASK, KO_CONFIGURATOR_DB_MSGBUS}) {
    ko_configurator_datastore_t out{};
    ASSERT_EQ(c->methods->get_datastore(c, kind, &out), KO_OK);
    EXPECT_NE(out.db, nullptr);
    EXPECT_EQ(out.datastore, nullptr);
  }
  // The agent database gets the agent's version on open.
  ko_configurator_datastore_t agent{};
  ASSERT_EQ(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_AGENT, &agent), KO_OK);
  ko_buffer_t *version = nullptr;
  ASSERT_EQ(ko_ds_get_str(agent.datastore, "AGENT\\CONFIGURATION", "AgentVersion", &version),
            KO_OK);
  const char *text = nullptr;
  size_t len = 0;
  // The text is compared before the buffer is released, and the buffer is the caller's to release.
  ko_buffer_get_string(version, &text, &len);
  EXPECT_STREQ(text, ko_configurator_agent_version());
  ko_buffer_release(version);

  // Closing for new options drops the handles; the next ask opens again.
  const ko_configurator_datastore_options_t none{};
  // Zeroed options enable no kind, so the scheduler request below succeeds with null handles
  // although the same kind was open a moment ago. Handles fetched earlier are not used past this
  // call.
  ASSERT_EQ(ko_configurator_intialize_datastores(c, &none), KO_OK);
  ko_configurator_datastore_t closed{};
  ASSERT_EQ(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_SCHEDULER, &closed), KO_OK);
  EXPECT_EQ(closed.db, nullptr);
  EXPECT_EQ(closed.datastore, nullptr);
  c->methods->release(c);
}

TEST_F(ConfiguratorObject, DatabaseFilesAreKeyed) {
  ko_configurator_t *c = cfgtest::open_agent(cfgtest::make_info());
  ASSERT_NE(c, nullptr);
  // The configurator is released first, so the file is then read through separate connections.
  c->methods->release(c);
  const std::string file = AgentTree::get().db_file("ko.db");
  cfgtest::DbFile keyed(file);
  EXPECT_GT(keyed.scalar("SELECT count(*) FROM AGENT_CHILD"), 0);
  // The same file opened with a null key. Every SQLite database has sqlite_master, so the -1
  // cannot come from a missing table; a count is never negative, which makes -1 a clear sign of
  // failure.
  cfgtest::DbFile plain(file, nullptr);
  EXPECT_EQ(plain.scalar("SELECT count(*) FROM sqlite_master"), -1);
}

TEST_F(ConfiguratorObject, FailedOpenLeavesTheKindClosed) {
  const ko_configurator_info_t info = cfgtest::make_info();
  ko_configurator_t *c = nullptr;
  ASSERT_EQ(ko_configurator_create(&info, &c), KO_OK);
  ko_configurator_datastore_options_t options{};
  // The task kind is enabled but may not create its file, and the freshly reset tree has none.
  // Setting the options still succeeds because opening waits until get_datastore, which is where
  // the failure shows.
  options.kinds[KO_CONFIGURATOR_DB_TASK] = {1, KO_DB_MODE_READ_WRITE};  // no creation
  ASSERT_EQ(ko_configurator_intialize_datastores(c, &options), KO_OK);
  ko_configurator_datastore_t out{};
  EXPECT_NE(c->methods->get_datastore(c, KO_CONFIGURATOR_DB_TASK, &out), KO_OK);
  EXPECT_EQ(out.db, nullptr);
  c->methods->release(c);
}

}  // namespace
