// Firewall exception rules on Windows: values "Rule_<number>" of the key
// "FirewallRules" below the agent's key "Software\Quarno\Agent\" of
// HKEY_LOCAL_MACHINE, and the identifier in its sub-key "Identifier". Every
// key is opened in the 64-bit view, so that a 32-bit and a 64-bit agent
// program keep the one rule set.
#include <windows.h>

#include <string>

#include "ko/ko_result.h"
#include "ko_firewall_rules_internal.h"
#include "ko_registry_key_win.h"

namespace ko::configurator::firewall {

namespace {

namespace reg = ko::configurator::registry;

constexpr char kSeparator = '\\';
constexpr const char kAgentKey[] = "Quarno\\Agent\\";
constexpr const char kRulesKey[] = "FirewallRules";
constexpr reg::view kView = reg::view::wide_64;

std::string rule_name(int number) {
  return "Rule_" + std::to_string(number);
}

class registry_rules final : public rule_store {
 public:
  explicit registry_rules(reg::key agent) : agent_(std::move(agent)) {}
  std::optional<std::string> rule(int number) override {
    return agent_.text(kRulesKey, rule_name(number).c_str());
  }
  int set_rule(int number, const std::string &text) override {
    return agent_.set_text(kRulesKey, rule_name(number).c_str(), text);
  }
  int finish() override { return KO_OK; }  // each value is stored as it is set

 private:
  reg::key agent_;
};

}  // namespace

int open_rule_store(const agent_paths &, std::unique_ptr<rule_store> &out) {
  const reg::location &where = reg::agent_location();
  reg::key agent;
  const int rc = reg::key::open(where.root, where.software + kAgentKey, kView, KEY_READ | KEY_WRITE,
                                false, agent);
  if (rc != KO_OK) return rc;
  out = std::make_unique<registry_rules>(std::move(agent));
  return KO_OK;
}

std::string program_path(const agent_paths &paths, program which) {
  const char *name = "kocmnsvc.exe";
  bool x86 = false;
  switch (which) {
    case program::common_service:
      break;
    case program::service:
      name = "kosvc.exe";
      break;
    case program::config:
      name = "koconfig.exe";
      break;
    case program::updater_engine:
      name = "Pelvrun_InUse.exe";
      x86 = true;
      break;
    case program::repository_mirror:
      name = "korepomirror.exe";
      x86 = true;
      break;
    case program::config_command:
      name = "koconfigCmd.exe";
      break;
  }
  const std::string folder = x86 ? join(paths.install, kSeparator, "x86") : paths.install;
  return join(folder, kSeparator, name);
}

int store_identifier(const agent_paths &, const std::string &identifier) {
  const reg::location &where = reg::agent_location();
  reg::key rules;
  const int rc = reg::key::open(where.root, where.software + kAgentKey + kRulesKey + "\\", kView,
                                KEY_READ | KEY_WRITE, true, rules);
  if (rc != KO_OK) return rc;
  return rules.set_text("Identifier", "GUID", identifier);
}

}  // namespace ko::configurator::firewall
