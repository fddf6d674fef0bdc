// Chassis, users, cluster, WMI text, disk, time zone and name decisions of
// the Windows host probes.
#include "utils/platform/ko_host_probe_rules.h"

#include <bit>
#include <cstdio>
#include <utility>

namespace ko::hostprobe {
namespace {

// Pure functions that turn values already read from Windows into the short texts and codes of the
// host answers. Nothing is kept between calls except in UserList, which filters users as they are
// added and is later read by join_user_names. The limits count characters without a terminator.
// The two joining functions test a name against their limit before appending it, while the other
// texts are simply cut.
constexpr std::size_t kUserJoinLimit = 124;
constexpr std::size_t kUserFieldFill = 127;
constexpr std::size_t kClusterNodesLimit = 1531;
constexpr std::size_t kWmiTextLimit = 259;
constexpr std::size_t kNameLimit = 259;

// Only one digit after the dash is tested, so "DWM-12" matches as well as "DWM-1". The size test
// has to come first so that name[4] exists.
bool is_window_manager_account(const std::string &name) {
  return name.size() >= 5 && name.compare(0, 4, "DWM-") == 0 && name[4] >= '0' && name[4] <= '9';
}

}  // namespace

std::string portable_from_chassis(const std::vector<int> &types) {
  const char *answer = "";
  for (int type : types) {
    if (type < 3 || type > 24 || type == 16) continue;
    const bool portable = (type >= 8 && type <= 12) || type == 14;
    // A later usable value overwrites an earlier one: {10, 3} gives "0", and {3, 10, 16} gives "1"
    // because 16 is passed over.
    answer = portable ? "1" : "0";
  }
  return answer;
}

const char *portable_from_battery_flag(unsigned battery_flag) {
  if (battery_flag == 128) return "0";
  if (battery_flag == 255) return "N/A";
  return "1";
}

bool UserList::add(LoggedOnUser user, bool compare_sid) {
  if (user.name.empty()) return false;
  if (drop_window_manager_ && is_window_manager_account(user.name)) return false;
  for (const LoggedOnUser &listed : users_) {
    if (listed.name == user.name) return false;
    // An empty incoming SID is not compared, as otherwise two users without a SID would count as
    // the same one.
    if (compare_sid && !user.sid.empty() && listed.sid == user.sid) return false;
  }
  users_.push_back(std::move(user));
  return true;
}

std::string join_user_names(const UserList &list) {
  std::string text;
  bool overflow = false;
  for (const LoggedOnUser &user : list.users()) {
    // The comma is not counted, so text can reach 125 characters. That is below 127, so the resize
    // further down can only add dots. The loop goes on after a name is left out, because a shorter
    // one may still fit.
    if (user.name.size() + text.size() > kUserJoinLimit) {
      overflow = true;
      continue;
    }
    text += user.name;
    text += ',';
  }
  if (overflow) {
    text.resize(kUserFieldFill, '.');
  } else if (!text.empty()) {
    text.pop_back();
  }
  return text;
}

char cluster_state_code(bool call_succeeded, unsigned state) {
  if (!call_succeeded) return '4';
  switch (state) {
    case 0:
      return '0';
    case 19:
      return '1';
    case 3:
      return '2';
    case 1:
      return '3';
    default:
      return '\0';
  }
}

std::wstring join_cluster_nodes(const std::vector<std::wstring> &names) {
  std::wstring text;
  bool last_fitted = true;
  for (const std::wstring &name : names) {
    // The 1 is for the ';'. Unlike in the user list, the first name that does not fit ends the
    // list.
    if (text.size() + name.size() + 1 > kClusterNodesLimit) {
      last_fitted = false;
      break;
    }
    text += name;
    text += L';';
  }
  // Also taken when the very first name is too long, so the result is then empty and has no "...".
  if (text.empty()) return text;
  if (last_fitted) {
    text.pop_back();
  } else {
    text += L"...";
  }
  return text;
}

std::wstring clean_wmi_text(std::wstring_view text) {
  std::wstring clean(text.substr(0, kWmiTextLimit));
  for (wchar_t &c : clean) {
    const unsigned long code = static_cast<unsigned long>(c);
    const bool control = code < 0x20 && c != L'\t' && c != L'\n' && c != L'\r';
    const bool markup = c == L'"' || c == L'&' || c == L'\'' || c == L'<' || c == L'>';
    const bool c1 = code >= 127 && code <= 159 && code != 133;
    if (control || markup || c1) c = L'?';
  }
  return clean;
}

bool is_placeholder_uuid(std::wstring_view uuid) {
  return uuid == L"00000000-0000-0000-0000-000000000000" ||
         uuid == L"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
}

std::string megabytes_text(std::uint64_t bytes) {
  char text[32];
  // The division is done on integers before the cast: 1572864 bytes give "1.00", not "1.50".
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(bytes / 1048576u));
  return text;
}

std::vector<char> drive_letters(std::uint32_t mask) {
  std::vector<char> letters;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for 'A', so a mask of 0xC gives 'C' and 'D'.
    if (mask & (1u << i)) letters.push_back(static_cast<char>('A' + i));
  }
  return letters;
}

long time_zone_bias(std::uint32_t zone_id, long bias, long daylight_bias) {
  if (zone_id == 0xFFFFFFFFu) return 0;
  // With a bias of 300 and a daylight bias of -60, zone id 2 gives 240 and zone id 1 gives 300.
  return zone_id == 2 ? bias + daylight_bias : bias;
}

std::string fqdn_fallback(std::string_view host_name, std::string_view workgroup) {
  std::string name(host_name);
  if (!workgroup.empty() && workgroup != "N/A") {
    name += '.';
    name += workgroup;
  }
  if (name.size() > kNameLimit) name.resize(kNameLimit);
  return name;
}

int processor_count(const std::vector<std::uint64_t> &group_masks) {
  int count = 0;
  for (std::uint64_t mask : group_masks) count += std::popcount(mask);
  return count;
}

}  // namespace ko::hostprobe
