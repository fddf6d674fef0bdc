// Firewall exception rules on Linux: "ko_firewall_rules.ini" in the agent's
// data path, written back when its datastore is released; the programs lie
// in the bin folder of the install path.
#include <iterator>
#include <string>

#include "ko/ko_ds_ini.h"
#include "ko_firewall_rules_internal.h"

namespace ko::configurator::firewall {

namespace {

constexpr char kSeparator = '/';

// In the order of enum program.
constexpr const char *kProgramNames[] = {"kocmnsvc",  "kosvc",        "koconfig",
                                         "Pax_InUse", "korepomirror", "koconfigcmd"};
static_assert(std::size(kProgramNames) == kProgramCount);

// The rules and the identifier share the one file.
int open_ini(const agent_paths &paths, ko_ds_t **ds) {
  return ko_ds_ini_open(join(paths.data, kSeparator, "ko_firewall_rules.ini").c_str(), 1, ds);
}

}  // namespace

int open_rule_datastore(const agent_paths &paths, ko_ds_t **ds) {
  return open_ini(paths, ds);
}

int open_identifier_datastore(const agent_paths &paths, ko_ds_t **ds) {
  return open_ini(paths, ds);
}

std::string program_path(const agent_paths &paths, program which) {
  // The bin folder is always install path, '/', "bin", even when the
  // install path ends with '/'.
  return join(paths.install + kSeparator + "bin", kSeparator,
              kProgramNames[static_cast<std::size_t>(which)]);
}

}  // namespace ko::configurator::firewall
