// The SID of an auth info (attribute 2, Windows) as text, for tests to
// compare with what the trust store and the process tokens hold.
#ifndef KO_TESTS_SUPPORT_AUTH_INFO_SID_WIN_H
#define KO_TESTS_SUPPORT_AUTH_INFO_SID_WIN_H

#include <winsock2.h>
//
#include <windows.h>
//
#include <sddl.h>

#include <string>

#include "ko/ko_message.h"

namespace kotest {

// The string form of a SID; "" for NULL or one that cannot be converted.
inline std::string sid_string(const void *sid) {
  char *text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(const_cast<PSID>(sid), &text)) return "";
  std::string out = text;
  LocalFree(text);
  return out;
}

// Attribute 2 of the info as text; "" when it has none.
inline std::string auth_info_sid(const ko_message_auth_info_t *info) {
  const void *sid = nullptr;
  if (ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SID, &sid) != KO_OK) return "";
  return sid_string(sid);
}

}  // namespace kotest

#endif  // KO_TESTS_SUPPORT_AUTH_INFO_SID_WIN_H
