// Firewall exception rules on Windows: values "Rule_<number>" of the key
// "FirewallRules" below the agent's key "Software\Quarno\Agent\" of
// HKEY_LOCAL_MACHINE, and the identifier in its sub-key "Identifier", kept
// through registry datastores opened in the 64-bit view, so that a 32-bit
// and a 64-bit agent program keep the one rule set.
#include <windows.h>

#include <string>

#include "ko/ko_ds_registry.h"
#include "ko/ko_variant.h"
#include "ko_firewall_rules_internal.h"
#include "ko_registry_location_win.h"

namespace ko::configurator::firewall {

namespace {

constexpr char kSeparator = '\\';
constexpr const char kAgentKey[] = "Quarno\\Agent\\";
constexpr const char kRulesKey[] = "FirewallRules";
constexpr ko_bool_t kDefaultView = 0;  // the 64-bit view

int open_key(const std::string &below, ko_bool_t create, ko_ds_t **ds) {
  const registry_location &where = agent_registry_location();
  return ko_ds_registry_open(where.root, (where.software + below).c_str(), kDefaultView, create,
                             KEY_READ | KEY_WRITE, ds);
}

std::string rule_name(int number) {
  return "Rule_" + std::to_string(number);
}

class registry_rules final : public rule_store {
 public:
  explicit registry_rules(ko_ds_t *ds) : ds_(ds) {}
  ~registry_rules() override { ko_ds_registry_release(ds_); }
  std::optional<std::string> rule(int number) override {
    ko_buffer_t *stored = nullptr;
    if (ko_ds_get_str(ds_, kRulesKey, rule_name(number).c_str(), &stored) != KO_OK) {
      return std::nullopt;
    }
    const char *text = nullptr;
    size_t len = 0;
    std::optional<std::string> value;
    if (ko_buffer_get_string(stored, &text, &len) == KO_OK && text != nullptr) value = text;
    ko_buffer_release(stored);
    return value;
  }
  int set_rule(int number, const std::string &text) override {
    return ko_ds_set_str(ds_, kRulesKey, rule_name(number).c_str(), text.c_str(), text.size());
  }
  int finish() override { return KO_OK; }  // each value is stored as it is set

 private:
  ko_ds_t *ds_;
};

}  // namespace

int open_rule_store(const agent_paths &, std::unique_ptr<rule_store> &out) {
  ko_ds_t *ds = nullptr;
  const int rc = open_key(kAgentKey, 0, &ds);
  if (rc != KO_OK) return rc;
  out = std::make_unique<registry_rules>(ds);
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
  ko_ds_t *ds = nullptr;
  int rc = open_key(std::string(kAgentKey) + kRulesKey + "\\", 1, &ds);
  if (rc != KO_OK) return rc;
  rc = ko_ds_set_str(ds, "Identifier", "GUID", identifier.c_str(), identifier.size());
  ko_ds_registry_release(ds);
  return rc;
}

}  // namespace ko::configurator::firewall
