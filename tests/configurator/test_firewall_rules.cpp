// Firewall exception rules in "ko_firewall_rules.ini" of the agent's data
// path: their texts, when they are rewritten, and the identifier.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "configurator/agent_tree.h"
#include "ko_utils_ini.h"

namespace {

using cfgtest::AgentTree;

// Runs the firewall rule functions against a configurator on a fresh agent tree and checks the ini
// file they leave behind. Constant rules and port-dependent dynamic rules share the
// "FirewallRules" section, while a GUID in "Identifier" is renewed when the dynamic rules change.
// The helpers read the file anew on each call, so the checks see what was really written and not
// state held in memory.
class FirewallRules : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentTree::get().reset();
    ASSERT_EQ(ko_configurator_create(&info_, &c_), KO_OK);
  }
  void TearDown() override { c_->methods->release(c_); }

  static std::string file() { return AgentTree::get().data() + "/ko_firewall_rules.ini"; }

  // The entries of one section of the rule file.
  static std::map<std::string, std::string> section(const char *name) {
    std::map<std::string, std::string> out;
    ko_ini_table_t *table = create_table();
    ini_read_table_from_file(table, file().c_str());
    for (int i = 0; i <= 12; ++i) {
      const std::string key =
          std::string(name) == "Identifier" ? "GUID" : "Rule_" + std::to_string(i);
      // The zeroed buffer is one byte larger than the size passed on, which leaves room for the
      // terminator.
      char value[512] = {};
      // An entry counts only if its value can be read and the entry check also succeeds.
      if (ini_get_entry_value(table, name, key.c_str(), value, sizeof value - 1) >= 0 &&
          ini_check_entry(table, name, key.c_str()))
        out[key] = value;
      if (key == "GUID") break;
    }
    ini_release_table(table);
    return out;
  }
  // Indexing the map yields an empty string when no identifier is stored.
  static std::string guid() { return section("Identifier")["GUID"]; }
  static void write_rule(const char *key, const char *text) {
    ko_ini_table_t *table = create_table();
    ini_read_table_from_file(table, file().c_str());
    // The table was filled from the file first, so the other rules and the identifier survive the
    // change. With no file name given, the write goes back to the file that was read.
    ini_create_entry(table, "FirewallRules", key, text, std::strlen(text), 0);
    ini_write_table_to_file(table, nullptr);
    ini_release_table(table);
  }

  ko_configurator_info_t info_ = cfgtest::make_info();
  ko_configurator_t *c_ = nullptr;
};

TEST_F(FirewallRules, ConstantRulesNameTheAgentPrograms) {
  ASSERT_EQ(ko_firewall_exceptions_add_constant_rules(c_), KO_OK);
  const std::string bin = AgentTree::get().install() + "/bin/";
  // After the program comes 0 for TCP or 1 for UDP. A rule bound to a port ends in that port and
  // 0, as in "8083,0"; a rule without one leaves the field empty and ends in 1.
  const std::map<std::string, std::string> expected = {
      {"Rule_1", "Allow Agent HTTP Server," + bin + "kocmnsvc,0,,,,,1"},
      {"Rule_2", "Allow Agent UDP Client," + bin + "kocmnsvc,1,,,,,1"},
      {"Rule_5", "Allow Agent Compat Relay Discovery," + bin + "kocmnsvc,1,,,,8083,0"},
      {"Rule_6", "Allow Agent TCP Traffic," + bin + "kosvc,0,,,,,1"},
      {"Rule_7", "Allow Agent UDP Traffic," + bin + "kosvc,1,,,,,1"},
      {"Rule_8", "Allow Agent Provisioning," + bin + "koconfig,0,,,,,1"},
      {"Rule_9", "Allow Agent Updater Engine TCP Traffic," + bin + "Pax_InUse,0,,,,,1"},
      {"Rule_10", "Allow Agent Updater Engine UDP Traffic," + bin + "Pax_InUse,1,,,,,1"},
      {"Rule_11", "Allow Agent Repository Mirror," + bin + "korepomirror,0,,,,,1"},
      {"Rule_12", "Allow Agent Provisioning," + bin + "koconfigcmd,0,,,,,1"},
  };
  // Rules 3 and 4 are missing from the expected map because they depend on ports and belong to the
  // dynamic call.
  EXPECT_EQ(section("FirewallRules"), expected);
  // Adding constant rules creates no identifier.
  EXPECT_EQ(guid(), "");
  EXPECT_EQ(ko_firewall_exceptions_add_constant_rules(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_firewall_exceptions_remove_constant_rules(), KO_OK);
  EXPECT_EQ(ko_firewall_exceptions_remove_dynamic_rules(), KO_OK);
}

TEST_F(FirewallRules, DynamicRulesAreRewrittenOnlyWhenTheyDiffer) {
  const std::string program = AgentTree::get().install() + "/bin/kocmnsvc";
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, "8081", "8082"), KO_OK);
  auto rules = section("FirewallRules");
  EXPECT_EQ(rules["Rule_3"], "Allow Agent Wakeup," + program + ",0,,,,8081,0");
  EXPECT_EQ(rules["Rule_4"], "Allow Agent UDP Discovery," + program + ",1,,,,8082,0");
  const std::string first = guid();
  // The usual text form of a GUID without braces: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);

  // Same ports, same texts: the unchanged identifier shows that nothing was renewed.
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, "8081", "8082"), KO_OK);
  EXPECT_EQ(guid(), first);

  // One differing rule is enough to renew the identifier, here only the UDP port.
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, "8081", "9000"), KO_OK);
  rules = section("FirewallRules");
  EXPECT_EQ(rules["Rule_4"], "Allow Agent UDP Discovery," + program + ",1,,,,9000,0");
  const std::string second = guid();
  EXPECT_NE(second, first);

  // A stored text that is only the beginning of the new one is rewritten.
  write_rule("Rule_3", "Allow Agent Wakeup,");
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, "8081", "9000"), KO_OK);
  EXPECT_EQ(section("FirewallRules")["Rule_3"], "Allow Agent Wakeup," + program + ",0,,,,8081,0");
  EXPECT_NE(guid(), second);
}

TEST_F(FirewallRules, PortsThatWouldChangeTheRuleAreRefused) {
  // A comma would add a field to the rule, and a line break would end the entry and could start
  // another section. Each bad port is tried in both positions beside a good one.
  for (const char *port : {"80,1", "80\n[Other]", "80\r"}) {
    EXPECT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, port, "8082"), KO_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, "8081", port), KO_ERROR_BAD_ARGUMENT);
  }
  // Both ports are checked before anything is written, so a good port beside a bad one leaves no
  // file either.
  EXPECT_FALSE(cfgtest::fs::exists(file()));
  EXPECT_EQ(ko_firewall_exceptions_add_dynamic_rules(c_, nullptr, "1"), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(FirewallRules, AFileThatCannotBeWrittenIsReported) {
  // A folder under the file's name makes the write fail whatever rights the test runs with, which
  // read-only permissions would not do for a privileged user.
  cfgtest::fs::create_directories(file());  // a folder where the file belongs
  EXPECT_NE(ko_firewall_exceptions_add_constant_rules(c_), KO_OK);
  EXPECT_NE(ko_firewall_exceptions_add_dynamic_rules(c_, "1", "2"), KO_OK);
}

}  // namespace
