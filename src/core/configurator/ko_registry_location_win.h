// Where the Windows build finds the agent's registry keys: below
// "Software\" of HKEY_LOCAL_MACHINE. Tests move that below a key of their
// own while no scan or rule write runs.
#ifndef KO_CORE_CONFIGURATOR_REGISTRY_LOCATION_WIN_H
#define KO_CORE_CONFIGURATOR_REGISTRY_LOCATION_WIN_H

#include <windows.h>

#include <string>

namespace ko::configurator {

struct registry_location {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::string software = "Software\\";
};

inline registry_location &agent_registry_location() {
  static registry_location where;
  return where;
}

}  // namespace ko::configurator

#endif  // KO_CORE_CONFIGURATOR_REGISTRY_LOCATION_WIN_H
