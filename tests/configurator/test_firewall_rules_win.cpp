// The Windows firewall exception rules, stored as values of the agent's
// "FirewallRules" key in the 64-bit view of a registry tree made for each
// test, and read back.
#include <string>

#include "ko/ko_configurator.h"
#include "registry_tree_win.h"

namespace {

// The agent's install path ends with '\': no separator is doubled. The
// paths are cached for the process, so every test gives the same ones.
constexpr const char kInstall[] = "C:\\Program Files\\Agent\\";

int get_paths(ko_configurator_t *, ko_configurator_paths_t *out) {
  *out = {};
  out->install_path = kInstall;
  out->data_path = "C:\\ProgramData\\Agent";
  return KO_OK;
}

const ko_configurator_methods_t kMethods = {nullptr, get_paths, nullptr};

class FirewallRulesWin : public ko_test::RegistryTree {
 protected:
  void SetUp() override {
    RegistryTree::SetUp();
    configurator_.methods = &kMethods;
  }
  std::optional<std::wstring> rule(int number, view in = view::wide_64) const {
    return text(L"Quarno\\Agent\\FirewallRules", (L"Rule_" + std::to_wstring(number)).c_str(), in);
  }
  std::optional<std::wstring> guid() const {
    return text(L"Quarno\\Agent\\FirewallRules\\Identifier", L"GUID", view::wide_64);
  }

  ko_configurator_t configurator_{};
};

TEST_F(FirewallRulesWin, ConstantRulesNameTheWindowsPrograms) {
  make_key(L"Quarno\\Agent", view::wide_64);
  ASSERT_EQ(ko_firewall_exceptions_add_constant_rules(&configurator_), KO_OK);
  const struct {
    int number;
    const wchar_t *text;
  } expected[] = {
      {1, L"Allow Agent HTTP Server,C:\\Program Files\\Agent\\kocmnsvc.exe,0,,,,,1"},
      {2, L"Allow Agent UDP Client,C:\\Program Files\\Agent\\kocmnsvc.exe,1,,,,,1"},
      {5, L"Allow Agent Compat Relay Discovery,C:\\Program Files\\Agent\\kocmnsvc.exe,1,,,,8083,0"},
      {6, L"Allow Agent TCP Traffic,C:\\Program Files\\Agent\\kosvc.exe,0,,,,,1"},
      {7, L"Allow Agent UDP Traffic,C:\\Program Files\\Agent\\kosvc.exe,1,,,,,1"},
      {8, L"Allow Agent Provisioning,C:\\Program Files\\Agent\\koconfig.exe,0,,,,,1"},
      {9,
       L"Allow Agent Updater Engine TCP Traffic,C:\\Program Files\\Agent\\x86\\Pelvrun_InUse.exe,"
       L"0,,,,,1"},
      {10,
       L"Allow Agent Updater Engine UDP Traffic,C:\\Program Files\\Agent\\x86\\"
       L"Pelvrun_InUse.exe,1,,,,,1"},
      {11,
       L"Allow Agent Repository Mirror,C:\\Program Files\\Agent\\x86\\korepomirror.exe,0,,,,,1"},
      {12, L"Allow Agent Provisioning,C:\\Program Files\\Agent\\koconfigCmd.exe,0,,,,,1"},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.number);
    EXPECT_EQ(rule(e.number).value_or(L"(none)"), e.text);
  }
  // The dynamic rules and the identifier are not the constant rules' part.
  EXPECT_FALSE(rule(3));
  EXPECT_FALSE(rule(4));
  EXPECT_FALSE(guid());
  // Every key is the 64-bit view's: nothing lands in the 32-bit view.
  EXPECT_FALSE(rule(1, view::narrow_32));
}

TEST_F(FirewallRulesWin, WithoutTheAgentKeyNothingIsWritten) {
  EXPECT_EQ(ko_firewall_exceptions_add_constant_rules(&configurator_), KO_ERROR_DS_OPEN_FAILED);
  EXPECT_EQ(ko_firewall_exceptions_add_dynamic_rules(&configurator_, "80", "8082"),
            KO_ERROR_DS_OPEN_FAILED);
  EXPECT_FALSE(rule(1));
  EXPECT_FALSE(rule(3));
  EXPECT_FALSE(guid());
}

TEST_F(FirewallRulesWin, DynamicRulesRenewTheIdentifierOnlyWhenTheyChange) {
  make_key(L"Quarno\\Agent", view::wide_64);
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(&configurator_, "8081", "8082"), KO_OK);
  EXPECT_EQ(rule(3).value_or(L"(none)"),
            L"Allow Agent Wakeup,C:\\Program Files\\Agent\\kocmnsvc.exe,0,,,,8081,0");
  EXPECT_EQ(rule(4).value_or(L"(none)"),
            L"Allow Agent UDP Discovery,C:\\Program Files\\Agent\\kocmnsvc.exe,1,,,,8082,0");
  const std::optional<std::wstring> first = guid();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);

  // The same ports again: nothing is written, the identifier stays.
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(&configurator_, "8081", "8082"), KO_OK);
  EXPECT_EQ(guid(), first);

  // A new UDP port rewrites rule 4 alone and renews the identifier.
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(&configurator_, "8081", "9000"), KO_OK);
  EXPECT_EQ(rule(3).value_or(L"(none)"),
            L"Allow Agent Wakeup,C:\\Program Files\\Agent\\kocmnsvc.exe,0,,,,8081,0");
  EXPECT_EQ(rule(4).value_or(L"(none)"),
            L"Allow Agent UDP Discovery,C:\\Program Files\\Agent\\kocmnsvc.exe,1,,,,9000,0");
  ASSERT_TRUE(guid());
  EXPECT_NE(guid(), first);
}

// A stored rule that is only the beginning of the new text is not the same
// rule: it is rewritten.
TEST_F(FirewallRulesWin, StoredPrefixOfTheNewRuleIsRewritten) {
  set_text(L"Quarno\\Agent\\FirewallRules", L"Rule_3",
           L"Allow Agent Wakeup,C:\\Program Files\\Agent\\kocmnsvc.exe,0,,,,80", view::wide_64);
  ASSERT_EQ(ko_firewall_exceptions_add_dynamic_rules(&configurator_, "8081", "8082"), KO_OK);
  EXPECT_EQ(rule(3).value_or(L"(none)"),
            L"Allow Agent Wakeup,C:\\Program Files\\Agent\\kocmnsvc.exe,0,,,,8081,0");
  EXPECT_TRUE(guid());
}

TEST_F(FirewallRulesWin, RefusedArgumentsWriteNothing) {
  make_key(L"Quarno\\Agent", view::wide_64);
  EXPECT_EQ(ko_firewall_exceptions_add_constant_rules(nullptr), KO_ERROR_BAD_ARGUMENT);
  const struct {
    ko_configurator_t *configurator;
    const char *http;
    const char *udp;
  } cases[] = {
      {nullptr, "80", "81"},
      {&configurator_, nullptr, "81"},
      {&configurator_, "80", nullptr},
      {&configurator_, "80,1", "81"},
      {&configurator_, "80", "81\r\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ko_firewall_exceptions_add_dynamic_rules(c.configurator, c.http, c.udp),
              KO_ERROR_BAD_ARGUMENT);
  }
  EXPECT_FALSE(rule(3));
  EXPECT_FALSE(guid());
  EXPECT_EQ(ko_firewall_exceptions_remove_constant_rules(), KO_OK);
  EXPECT_EQ(ko_firewall_exceptions_remove_dynamic_rules(), KO_OK);
}

}  // namespace
