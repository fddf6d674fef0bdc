// Decisions of the Windows host probes that work on values alone: the
// chassis and battery answers, the logged-on user list, the cluster state
// and node list, WMI text clean-up, disk sizes, the time zone bias and the
// name fallback of the fully qualified domain name. The Windows probes read
// the sources and hand the values in.
#ifndef KO_UTILS_PLATFORM_HOST_PROBE_RULES_H
#define KO_UTILS_PLATFORM_HOST_PROBE_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ko::hostprobe {

// The portable flag of the WMI chassis types: every element in order,
// values below 3 or above 24 and 16 passed over, 8-12 and 14 "1", any
// other "0"; the last value read decides. Empty when no value was usable.
std::string portable_from_chassis(const std::vector<int> &types);

// The portable flag of the power status's battery flag: 128 (no system
// battery) "0", 255 (unknown) "N/A", any other "1".
const char *portable_from_battery_flag(unsigned battery_flag);

// A logged-on user: the name in UTF-8 and, from the LSA path, a copy of the
// logon SID's bytes (empty from terminal services).
struct LoggedOnUser {
  std::string name;
  std::vector<std::uint8_t> sid;
};

// Names of logged-on users, each once.
class UserList {
 public:
  // drop_window_manager: Windows 8 and later, whose window-manager
  // accounts ("DWM-0" to "DWM-9") are not users.
  explicit UserList(bool drop_window_manager) : drop_window_manager_(drop_window_manager) {}
  // False when the user is dropped: an empty name, a window-manager
  // account, a name already listed, or (compare_sid) a SID already listed.
  bool add(LoggedOnUser user, bool compare_sid);
  const std::vector<LoggedOnUser> &users() const { return users_; }

 private:
  bool drop_window_manager_;
  std::vector<LoggedOnUser> users_;
};

// The user field (128 characters): the names joined with ','; a name that
// would take the text past 124 characters is left out, and then the text is
// filled with '.' up to 127 characters.
std::string join_user_names(const UserList &list);

// The cluster state code of GetNodeClusterState's answer: '4' when the call
// failed; 0 '0', 19 '1', 3 '2', 1 '3'; any other value none ('\0').
char cluster_state_code(bool call_succeeded, unsigned state);

// The cluster's node names joined with ';' within 1531 wide characters: the
// last ';' dropped when every name fitted, else "..." after the names that
// did. Empty for no names.
std::wstring join_cluster_nodes(const std::vector<std::wstring> &names);

// A WMI text made safe for the inventory record: at most 259 characters;
// control characters other than tab, line feed and carriage return, the
// characters " & ' < > and 127 to 159 (but 133) become '?'.
std::wstring clean_wmi_text(std::wstring_view text);

// True for the UUIDs that firmware reports when it has none.
bool is_placeholder_uuid(std::wstring_view uuid);

// Bytes as whole megabytes, "%.2f" (the remainder dropped).
std::string megabytes_text(std::uint64_t bytes);

// The letters of the drives in the logical-drive mask, 'A' first.
std::vector<char> drive_letters(std::uint32_t mask);

// The time zone bias in minutes: the standard bias, plus the daylight bias
// when the zone is in daylight time, 0 when the zone is not known.
// zone_id: 0 unknown, 1 standard, 2 daylight, 0xFFFFFFFF invalid.
long time_zone_bias(std::uint32_t zone_id, long bias, long daylight_bias);

// The name the host answers without a reverse name: the host name, then
// "." and the workgroup unless it is empty or "N/A"; at most 259
// characters.
std::string fqdn_fallback(std::string_view host_name, std::string_view workgroup);

// The logical processors of the processor groups' affinity masks.
int processor_count(const std::vector<std::uint64_t> &group_masks);

}  // namespace ko::hostprobe

#endif  // KO_UTILS_PLATFORM_HOST_PROBE_RULES_H
