// The firewall exception rules without their storage: the rule texts, the
// programs they name and the rule of when a dynamic rule is rewritten. Each
// platform gives where the rules are kept and the program paths
// (ko_firewall_rules_unix.cpp, ko_firewall_rules_win.cpp).
#ifndef KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H
#define KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H

#include <cstddef>
#include <string>

#include "ko/ko_datastore.h"

namespace ko::configurator::firewall {

// The agent programs that rules name, in the order of the platforms' name
// tables.
enum class program {
  common_service,     // rules 1 to 5
  service,            // rules 6 and 7
  config,             // rule 8
  updater_engine,     // rules 9 and 10
  repository_mirror,  // rule 11
  config_command      // rule 12
};
constexpr std::size_t kProgramCount = 6;

// The agent's paths, as the configurator gave them.
struct agent_paths {
  std::string install;
  std::string data;
};

// Of the platform: opens the datastore whose section "FirewallRules" holds
// the rules (0, or the open's code). Releasing it ends the use of the rules
// (and, where that is how the store works, writes them back).
int open_rule_datastore(const agent_paths &paths, ko_ds_t **ds);
// Of the platform: opens the datastore whose section "Identifier" holds the
// identifier of the rule set.
int open_identifier_datastore(const agent_paths &paths, ko_ds_t **ds);
// Of the platform: the path of a program of the agent.
std::string program_path(const agent_paths &paths, program which);

// `name` after `folder` with one separator between them.
std::string join(const std::string &folder, char separator, const char *name);

}  // namespace ko::configurator::firewall

#endif  // KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H
