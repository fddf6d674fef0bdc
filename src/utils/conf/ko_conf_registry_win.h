// The agent's registry key on Windows, read for the install and data paths
// and for a product's runtime SDK folder.
#ifndef KO_UTILS_CONF_REGISTRY_WIN_H
#define KO_UTILS_CONF_REGISTRY_WIN_H

namespace ko::conf {

// Key of the agent below HKEY_LOCAL_MACHINE, read in the 32-bit view.
inline constexpr wchar_t kAgentKey[] = L"Software\\Quarno\\Agent\\";
inline constexpr char kApplicationsKey[] = "Software\\Quarno\\Agent\\Applications\\";

// Empties the process-wide caches of the install and data paths, so that a
// test can read the registry again.
void forget_cached_paths();

}  // namespace ko::conf

#endif  // KO_UTILS_CONF_REGISTRY_WIN_H
