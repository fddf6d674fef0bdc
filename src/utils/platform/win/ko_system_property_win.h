// The platform calls of the Windows operating-system identification, as a
// table that tests replace (Wine reports the version its prefix is set to
// and holds only some of the registry values).
#ifndef KO_UTILS_PLATFORM_WIN_SYSTEM_PROPERTY_WIN_H
#define KO_UTILS_PLATFORM_WIN_SYSTEM_PROPERTY_WIN_H

#include <string>

#include "utils/platform/ko_os_identification_rules.h"

namespace ko::oswin {

struct Api {
  // The version record (the extended one when it can be read) and the
  // service pack text; false when no version call answered.
  bool (*version)(ko::osid::VersionRecord &record, std::wstring &service_pack);
  // A REG_SZ value under HKEY_LOCAL_MACHINE, opened with read access.
  bool (*registry_text)(const wchar_t *key, const wchar_t *value, std::wstring &out);
  // GetSystemWow64DirectoryW answers: the system is 64-bit.
  bool (*has_wow64)();
  // The OS type text the agent stored, through the configurator the agent
  // context names; false when there is none.
  bool (*stored_os_type)(void *agent_context, std::string &out);
};
Api &api();
void reset_api();

// Forgets the process-wide values (family name, codes, product id), so a
// test starts from a fresh process's state.
void forget_process_values();

}  // namespace ko::oswin

void get_os_type_2(void *agent_context);
void system_property_product_type_get();
void system_property_platform_code_get(void *agent_context);
void system_property_edition_code_get();
// 32 bytes each.
void system_property_os_type_text_get(char *out, void *agent_context);
void system_property_edition_text_get(char *out);

#endif  // KO_UTILS_PLATFORM_WIN_SYSTEM_PROPERTY_WIN_H
