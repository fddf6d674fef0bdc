// The registry calls of the registry datastore that tests replace: every
// open and create of a key (they carry the registry view), and the look-up
// of the delete functions that not every system has. A 64-bit process under
// test cannot see which view a call asked for, nor run on a system without
// the tree delete; the table lets the tests watch and withhold them.
#ifndef KO_UTILS_DATASTORE_DS_REGISTRY_WIN_H
#define KO_UTILS_DATASTORE_DS_REGISTRY_WIN_H

#include <windows.h>

namespace ko::ds {

struct RegistryPlatform {
  LSTATUS(WINAPI *open_key)(HKEY parent, LPCWSTR path, DWORD options, REGSAM rights, PHKEY key);
  LSTATUS(WINAPI *create_key)
  (HKEY parent, LPCWSTR path, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM rights,
   const LPSECURITY_ATTRIBUTES security, PHKEY key, LPDWORD disposition);
  // The function of that name in "advapi32.dll", or null when the system
  // has none.
  FARPROC (*find_function)(const char *name);
};

extern const RegistryPlatform kDefaultRegistryPlatform;
// The table in use; tests set it while no datastore call runs and put the
// default back.
extern const RegistryPlatform *g_registry_platform;

}  // namespace ko::ds

#endif  // KO_UTILS_DATASTORE_DS_REGISTRY_WIN_H
