// Default agent policies by agent mode, ports and proxy type, stored in the
// policy database of an agent tree.
#include <gtest/gtest.h>

#include <string>

#include "configurator/agent_tree.h"
#include "core/configurator/ko_configurator_internal.h"
#include "ko_client.h"

namespace {

using cfgtest::AgentTree;

// Stores the default policies with configure_default_agent_policies and reads single settings back
// from the policy database. A test calls open() to get a configurator with a given mode and ports,
// runs the configure call, then checks settings through value(). open() has to come first, because
// value() uses the raw database handle that open() causes to be opened. Calling open() again swaps
// the configurator but keeps the tree, so policies stored earlier in the test are still there.
class DefaultPolicies : public ::testing::Test {
 protected:
  void SetUp() override { AgentTree::get().reset(); }
  // The pointer is null when a test never opened a configurator or opening failed.
  void TearDown() override {
    if (c_ != nullptr) c_->methods->release(c_);
  }

  void open(int16_t mode, int32_t http = 0, int32_t udp = 0) {
    if (c_ != nullptr) c_->methods->release(c_);
    // The released pointer is overwritten at once, even by null on failure, so TearDown cannot
    // release the old object a second time.
    c_ = cfgtest::open_agent(cfgtest::make_info(mode), false);
    ASSERT_NE(c_, nullptr);
    // Port 0 stands for "not set": the stored policy then gets 8081 for HTTP and 8082 for UDP, as
    // the first test shows.
    ko_configurator_set_http_port(c_, http);
    ko_configurator_set_udp_port(c_, udp);
    ko_configurator_datastore_t policy{};
    // The handle itself is not needed; the request makes the configurator open the policy database
    // so that c_->db holds it for value().
    ASSERT_EQ(c_->methods->get_datastore(c_, KO_CONFIGURATOR_DB_POLICY, &policy), KO_OK);
  }

  // The stored value of a setting of the "General" (or "Repository")
  // default policy.
  std::string value(const char *section, const char *setting, const char *category = "General") {
    // Two identifiers are built: one selects the agent whose policies are loaded into the bag, the
    // other picks the policy inside that bag. The category also serves as the type.
    ko_policy_uri_t *agent = nullptr, *uri = nullptr;
    ko_policy_uri_create(&agent);
    ko_policy_uri_set_software_id(agent, "ORXAGENT3000");
    ko_policy_uri_create(&uri);
    ko_policy_uri_set_feature(uri, "ORXAGENTMETA");
    ko_policy_uri_set_category(uri, category);
    ko_policy_uri_set_type(uri, category);
    ko_policy_uri_set_name(uri, "My Default");
    ko_policy_bag_t *bag = nullptr;
    // The markers keep a missing setting and a value without text apart from a stored empty
    // string.
    std::string out = "<absent>";
    EXPECT_EQ(get_agent_policies(agent, c_->db[KO_CONFIGURATOR_DB_POLICY], &bag), KO_OK);
    ko_variant_t *v = nullptr;
    if (bag != nullptr && ko_policy_bag_get_value(bag, uri, section, setting, &v) == KO_OK) {
      const char *s = nullptr;
      ko_variant_get_string(v, &s);
      // The text is copied into the result before the variant is released.
      out = s == nullptr ? "<not text>" : s;
      ko_variant_release(v);
    }
    if (bag != nullptr) ko_policy_bag_release(bag);
    ko_policy_uri_release(uri);
    ko_policy_uri_release(agent);
    return out;
  }

  ko_configurator_t *c_ = nullptr;
};

TEST_F(DefaultPolicies, AgentModeZeroWithDefaultPorts) {
  open(0);
  ASSERT_EQ(configure_default_agent_policies(c_, 0), KO_OK);
  const struct {
    const char *section, *setting, *expected;
  } cases[] = {
      {"General", "ShowAgentUI", "1"},
      {"General", "bAllowUpdateSecurity", "1"},
      {"PropertyService", "IsEnabled", "0"},
      {"P2pService", "EnableServing", "0"},
      {"HttpServerService", "HttpServerPort", "8081"},
      {"UdpService", "UdpBroadcastPort", "8082"},
      {"RelayService", "IsEnabled", "0"},
      {"RepositoryService", "IsEnabled", "1"},
      {"LoggerService", "LogFormatPattern", "%d %+t %p(%P.%T) %f.%s: %m"},
      {"BranchSelection", "DefaultBranch", "Current"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(value(c.section, c.setting), c.expected) << c.section << "/" << c.setting;
  EXPECT_EQ(value("Advanced", "uiFindNearestMethod", "Repository"), "2");
  // The second argument of the configure call is stored one higher: 0 gives "1" here, and 1 gives
  // "2" in the next test.
  EXPECT_EQ(value("ProxySettings", "uiUseProxyType", "Repository"), "1");
  // The same section and setting under "General" is absent, so the two policies do not leak into
  // each other.
  EXPECT_EQ(value("Advanced", "uiFindNearestMethod"), "<absent>");
}

TEST_F(DefaultPolicies, StoredOnceUntilTheAgentModeChanges) {
  open(0, 80, 8085);
  ASSERT_EQ(configure_default_agent_policies(c_, 1), KO_OK);
  EXPECT_EQ(value("HttpServerService", "HttpServerPort"), "80");
  EXPECT_EQ(value("UdpService", "UdpBroadcastPort"), "8085");
  EXPECT_EQ(value("ProxySettings", "uiUseProxyType", "Repository"), "2");

  // Present and the mode unchanged: nothing is stored.
  open(1);
  // The new configurator has mode 1 and no ports set, so a rewrite would show 8081 and enabled
  // services. Still reading 80 and "0" proves that the stored policies were left alone.
  ASSERT_EQ(configure_default_agent_policies(c_, 0), KO_OK);
  EXPECT_EQ(value("HttpServerService", "HttpServerPort"), "80");
  EXPECT_EQ(value("PropertyService", "IsEnabled"), "0");

  // The mode alone does not trigger a rewrite; this flag does. The same call with the same
  // arguments now replaces the settings.
  c_->info.AgentModeChanged = 1;
  ASSERT_EQ(configure_default_agent_policies(c_, 0), KO_OK);
  for (const char *section : {"PropertyService", "EventService", "AHService", "HttpServerService",
                              "P2pService", "UdpService", "StatsService", "DatachannelService"})
    EXPECT_EQ(value(section, "IsEnabled"), "1") << section;
  EXPECT_EQ(value("General", "bAllowUpdateSecurity"), "0");
  EXPECT_EQ(value("Advanced", "uiFindNearestMethod", "Repository"), "0");
  // The ports are rewritten along with the mode, so the earlier 80 gives way to the default.
  EXPECT_EQ(value("HttpServerService", "HttpServerPort"), "8081");
  // Rewritten in place: still the two default policy objects.
  EXPECT_EQ(cfgtest::DbFile::db_scalar(c_->db[KO_CONFIGURATOR_DB_POLICY],
                                       "SELECT count(*) FROM KO_POLICY_OBJECT"),
            2);
}

}  // namespace
