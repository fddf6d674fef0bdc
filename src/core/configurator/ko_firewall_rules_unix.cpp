// Firewall exception rules on Linux: "ko_firewall_rules.ini" in the agent's
// data path, section "FirewallRules", written back when the rules are done;
// the programs lie in the bin folder of the install path.
#include <string>

#include "ko/ko_ds_ini.h"
#include "ko_firewall_rules_internal.h"

namespace ko::configurator::firewall {

namespace {

constexpr char kSeparator = '/';
constexpr const char *kSection = "FirewallRules";

int open_ini(const agent_paths &paths, ko_ds_t **ds) {
  return ko_ds_ini_open(join(paths.data, kSeparator, "ko_firewall_rules.ini").c_str(), 1, ds);
}

std::string rule_key(int number) {
  return "Rule_" + std::to_string(number);
}

class ini_rules final : public rule_store {
 public:
  explicit ini_rules(ko_ds_t *ds) : ds_(ds) {}
  ~ini_rules() override {
    if (ds_ != nullptr) ko_ds_ini_release(ds_);
  }
  std::optional<std::string> rule(int number) override {
    ko_buffer_t *stored = nullptr;
    if (ko_ds_get_str(ds_, kSection, rule_key(number).c_str(), &stored) != KO_OK) {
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
    return ko_ds_set_str(ds_, kSection, rule_key(number).c_str(), text.c_str(), text.size());
  }
  // The release writes the file.
  int finish() override {
    ko_ds_t *ds = ds_;
    ds_ = nullptr;
    return ko_ds_ini_release(ds);
  }

 private:
  ko_ds_t *ds_;
};

}  // namespace

int open_rule_store(const agent_paths &paths, std::unique_ptr<rule_store> &out) {
  ko_ds_t *ds = nullptr;
  const int rc = open_ini(paths, &ds);
  if (rc != KO_OK) return rc;
  out = std::make_unique<ini_rules>(ds);
  return KO_OK;
}

std::string program_path(const agent_paths &paths, program which) {
  const char *name = "kocmnsvc";
  switch (which) {
    case program::common_service:
      break;
    case program::service:
      name = "kosvc";
      break;
    case program::config:
      name = "koconfig";
      break;
    case program::updater_engine:
      name = "Pax_InUse";
      break;
    case program::repository_mirror:
      name = "korepomirror";
      break;
    case program::config_command:
      name = "koconfigcmd";
      break;
  }
  // The bin folder is always install path, '/', "bin", even when the
  // install path ends with '/'.
  return join(paths.install + kSeparator + "bin", kSeparator, name);
}

int store_identifier(const agent_paths &paths, const std::string &identifier) {
  ko_ds_t *ds = nullptr;
  int rc = open_ini(paths, &ds);
  if (rc != KO_OK) return rc;
  rc = ko_ds_set_str(ds, "Identifier", "GUID", identifier.c_str(), identifier.size());
  const int written = ko_ds_ini_release(ds);
  return rc != KO_OK ? rc : written;
}

}  // namespace ko::configurator::firewall
