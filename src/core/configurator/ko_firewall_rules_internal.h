// The firewall exception rules without their storage: the rule texts, the
// programs they name and the rule of when a dynamic rule is rewritten. Each
// platform gives the rule store and the program paths
// (ko_firewall_rules_unix.cpp, ko_firewall_rules_win.cpp).
#ifndef KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H
#define KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H

#include <memory>
#include <optional>
#include <string>

namespace ko::configurator::firewall {

// The agent programs that rules name.
enum class program {
  common_service,     // rules 1 to 5
  service,            // rules 6 and 7
  config,             // rule 8
  updater_engine,     // rules 9 and 10
  repository_mirror,  // rule 11
  config_command      // rule 12
};

// The agent's paths, as the configurator gave them.
struct agent_paths {
  std::string install;
  std::string data;
};

// Where the rules are kept; released (and, where that is how the store
// works, written back) by finish.
class rule_store {
 public:
  virtual ~rule_store() = default;
  // The stored text of "Rule_<number>", or nothing.
  virtual std::optional<std::string> rule(int number) = 0;
  virtual int set_rule(int number, const std::string &text) = 0;
  // Ends the use of the store; the first failure of its writes.
  virtual int finish() = 0;
};

// Of the platform: opens the rule store (0, or the open's code).
int open_rule_store(const agent_paths &paths, std::unique_ptr<rule_store> &out);
// Of the platform: the path of a program of the agent.
std::string program_path(const agent_paths &paths, program which);
// Of the platform: stores the identifier of a new rule set.
int store_identifier(const agent_paths &paths, const std::string &identifier);

// `name` after `folder` with one separator between them.
std::string join(const std::string &folder, char separator, const char *name);

}  // namespace ko::configurator::firewall

#endif  // KO_CORE_CONFIGURATOR_FIREWALL_RULES_INTERNAL_H
