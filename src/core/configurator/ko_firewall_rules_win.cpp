// Firewall exception rules on Windows: values "Rule_<number>" of the key
// "FirewallRules" below the agent's key "Software\Quarno\Agent\" of
// HKEY_LOCAL_MACHINE, and the identifier in its sub-key "Identifier", kept
// through registry datastores opened in the 64-bit view, so that a 32-bit
// and a 64-bit agent program keep the one rule set. Each value is stored as
// it is set.
#include <windows.h>

#include <iterator>
#include <string>

#include "ko/ko_ds_registry.h"
#include "ko_firewall_rules_internal.h"
#include "ko_registry_location_win.h"

namespace ko::configurator::firewall {

namespace {

constexpr char kSeparator = '\\';
constexpr const char kAgentKey[] = "Quarno\\Agent\\";
constexpr const char kRulesKey[] = "FirewallRules";
constexpr ko_bool_t kDefaultView = 0;  // the 64-bit view

// In the order of enum program.
constexpr const char *kProgramNames[] = {"kocmnsvc.exe",     "kosvc.exe",
                                         "koconfig.exe",     "Pelvrun_InUse.exe",
                                         "korepomirror.exe", "koconfigCmd.exe"};
static_assert(std::size(kProgramNames) == kProgramCount);

int open_key(const std::string &below, ko_bool_t create, ko_ds_t **ds) {
  const registry_location &where = agent_registry_location();
  return ko_ds_registry_open(where.root, (where.software + below).c_str(), kDefaultView, create,
                             KEY_READ | KEY_WRITE, ds);
}

}  // namespace

int open_rule_datastore(const agent_paths &, ko_ds_t **ds) {
  return open_key(kAgentKey, 0, ds);
}

int open_identifier_datastore(const agent_paths &, ko_ds_t **ds) {
  return open_key(std::string(kAgentKey) + kRulesKey + "\\", 1, ds);
}

std::string program_path(const agent_paths &paths, program which) {
  // The updater engine and the repository mirror are the agent's 32-bit
  // programs, in the x86 folder.
  const bool x86 = which == program::updater_engine || which == program::repository_mirror;
  const std::string folder = x86 ? join(paths.install, kSeparator, "x86") : paths.install;
  return join(folder, kSeparator, kProgramNames[static_cast<std::size_t>(which)]);
}

}  // namespace ko::configurator::firewall
