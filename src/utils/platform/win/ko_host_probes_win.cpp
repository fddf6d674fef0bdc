// Windows bodies of the host probes: processor count, the miscellaneous
// section's single probes (portable flag, names, description, time zone,
// language, time, users), the fully qualified domain name, the cluster
// section and the disk section.
#include "utils/platform/win/ko_host_probes_win.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/platform/ko_host_probe_rules.h"
#include "utils/platform/ko_system_property_log.h"
#include "utils/platform/win/ko_socket_api_win.h"
#include "utils/platform/win/ko_system_property_win.h"
#include "utils/platform/win/ko_win_text.h"
#include "utils/platform/win/ko_wmi_query_win.h"

namespace {

using ko::hostwin::HCLUSENUM;
using ko::hostwin::HCLUSTER;
using ko::hostwin::HRESOURCE;

// Label passed to KO_SYSPROP_LOG by the probes below, except the processor count, which logs under
// kCommonSource. Neither label is this file's own path, so a search of the log has to use these
// texts.
constexpr const char kSource[] = "src/utils/platform/win/ko_system_property_win";
constexpr const char kCommonSource[] = "src/utils/platform/ko_system_property_common";
// Size that loggedon_users_lsa_get assumes for its output buffer. Whoever calls it must supply at
// least this many bytes.
constexpr std::size_t kUserField = 128;
// Upper bound, in bytes and with the terminator, for host, computer, workgroup and qualified
// names. Output sizes above it are cut down to it.
constexpr std::size_t kNameText = 260;
constexpr DWORD kClusterRunning = 19;
// Counted in wide characters, not bytes, as the cluster calls expect for their name buffers.
constexpr DWORD kClusterName = 256;
// Counted in bytes, because registry queries measure that way: 4096 bytes hold 2048 wide
// characters.
constexpr DWORD kClusterValueBytes = 4096;

// Asks whether the system is at least major.minor. The major number is weighed first, so 6.2 asked
// on a 10.0 system holds although 0 is below 2. Each field tested needs both its condition in the
// mask and its flag in the final call.
bool real_version_at_least(unsigned major, unsigned minor) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_PLATFORMID, VER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_PLATFORMID, mask) !=
         FALSE;
}

template <typename T>
bool resolve(HMODULE module, const char *name, T &out) {
  // The detour through void * keeps compilers from warning about a cast between unrelated function
  // pointer types. T has to match the export's real signature, since nothing checks it here.
  out = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return out != nullptr;
}

// The cluster interface stays loaded once found: its handles may be in use.
bool real_load_cluster(ko::hostwin::ClusterApi &c) {
  HMODULE clus = LoadLibraryW(L"clusapi.dll");
  if (clus == nullptr) return false;
  HMODULE res = LoadLibraryW(L"resutils.dll");
  // The chain stops at the first missing export and leaves the later pointers untouched, so the
  // table may be used only when this function returns true.
  bool ok = resolve(clus, "GetNodeClusterState", c.get_node_cluster_state) &&
            resolve(clus, "OpenCluster", c.open_cluster) &&
            resolve(clus, "CloseCluster", c.close_cluster) &&
            resolve(clus, "GetClusterQuorumResource", c.get_cluster_quorum_resource) &&
            resolve(clus, "GetClusterInformation", c.get_cluster_information) &&
            resolve(clus, "GetClusterKey", c.get_cluster_key) &&
            resolve(clus, "ClusterRegOpenKey", c.cluster_reg_open_key) &&
            resolve(clus, "ClusterRegEnumKey", c.cluster_reg_enum_key) &&
            resolve(clus, "ClusterRegQueryValue", c.cluster_reg_query_value) &&
            resolve(clus, "ClusterRegCloseKey", c.cluster_reg_close_key) &&
            resolve(clus, "OpenClusterResource", c.open_cluster_resource) &&
            resolve(clus, "CloseClusterResource", c.close_cluster_resource) &&
            resolve(clus, "GetClusterResourceState", c.get_cluster_resource_state) &&
            resolve(clus, "ClusterOpenEnum", c.cluster_open_enum) &&
            resolve(clus, "ClusterEnum", c.cluster_enum) &&
            resolve(clus, "ClusterCloseEnum", c.cluster_close_enum) &&
            resolve(clus, "ClusterResourceControl", c.cluster_resource_control);
  // resutils.dll is optional. Without it the pointer is null, the load still succeeds, and
  // cluster_info_by_cluster_object_get skips reading the address from a resource's private
  // properties.
  if (res == nullptr || !resolve(res, "ResUtilFindSzProperty", c.res_util_find_sz_property)) {
    c.res_util_find_sz_property = nullptr;
  }
  // Both libraries are released only on failure. From then on the pointers already stored in c
  // refer to unloaded code.
  if (!ok) {
    if (res != nullptr) FreeLibrary(res);
    FreeLibrary(clus);
  }
  return ok;
}

// Builds the table of system calls that the probes go through. Calls made directly, such as
// gethostname, GetLocalTime and GetDynamicTimeZoneInformation, are not in it, so replacing table
// entries does not affect them.
ko::hostwin::Api real_api() {
  ko::hostwin::Api a;
  a.wts_enumerate_sessions = WTSEnumerateSessionsW;
  a.wts_query_session_information = WTSQuerySessionInformationW;
  a.wts_free_memory = WTSFreeMemory;
  a.lsa_enumerate_logon_sessions = LsaEnumerateLogonSessions;
  a.lsa_get_logon_session_data = LsaGetLogonSessionData;
  a.lsa_free_return_buffer = LsaFreeReturnBuffer;
  a.net_wksta_get_info = NetWkstaGetInfo;
  a.net_api_buffer_free = NetApiBufferFree;
  a.get_system_power_status = GetSystemPowerStatus;
  a.get_logical_drives = GetLogicalDrives;
  a.get_drive_type_a = GetDriveTypeA;
  a.get_disk_free_space_ex_a = GetDiskFreeSpaceExA;
  a.get_disk_free_space_a = GetDiskFreeSpaceA;
  // The list this returns is released with a direct freeaddrinfo call in ko_fqdn_get, so a
  // replacement has to return memory that freeaddrinfo accepts.
  a.getaddrinfo = ::getaddrinfo;
  a.getnameinfo = ::getnameinfo;
  a.version_at_least = real_version_at_least;
  a.load_cluster = real_load_cluster;
  return a;
}

// The one table shared by the probes. It can be changed through ko::hostwin::api() and is put back
// by reset_api().
ko::hostwin::Api g_api = real_api();

// Answers kept for the life of the process. An empty portable text or an empty optional means "not
// asked yet", which keeps a stored false apart from no answer.
struct ProcessValues {
  std::string portable;  // cached power-status answer
  std::optional<bool> windows8_or_later;
  std::optional<bool> vista_or_later;
};
ProcessValues g_values;

// Asks for version 6.2 once and then repeats the stored answer. Both user listings pass the result
// to their UserList.
bool windows8_or_later() {
  if (!g_values.windows8_or_later) g_values.windows8_or_later = g_api.version_at_least(6, 2);
  return *g_values.windows8_or_later;
}

// Asks for version 6.0 once. loggedon_users_lsa_get needs it to decide whether session 0 can
// belong to a person.
bool vista_or_later() {
  if (!g_values.vista_or_later) g_values.vista_or_later = g_api.version_at_least(6, 0);
  return *g_values.vista_or_later;
}

// Copies the text with its terminator into malloc memory, because the section fields are released
// with std::free. Gives null when memory runs out, so callers must accept a null field.
char *heap_text(const std::string &text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Replaces an owned text. The field must be null or hold malloc memory on entry, which is why
// sections are zeroed before they are filled. It may be null afterwards if the allocation failed.
void set_text(char *&field, const std::string &text) {
  std::free(field);
  field = heap_text(text);
}

// A wide text as UTF-8, or "N/A" with the log line when it cannot be
// converted.
std::string utf8_or_na(std::wstring_view text, int severity, const char *failure) {
  const auto converted = ko::wintext::utf8(text);
  if (converted) return *converted;
  KO_SYSPROP_LOG(kSource, severity, "%s", failure);
  return "N/A";
}

// The level-102 workstation record's two names; false when the call fails.
bool workstation_names(std::wstring *computer, std::wstring *group) {
  LPBYTE buffer = nullptr;
  // The level and the record type belong together: 102 makes the buffer a WKSTA_INFO_102, the type
  // used in the cast below.
  if (g_api.net_wksta_get_info(nullptr, 102, &buffer) != NERR_Success || buffer == nullptr) {
    return false;
  }
  const auto *info = reinterpret_cast<const WKSTA_INFO_102 *>(buffer);
  // Either output may be null when the caller wants only the other name. A name missing from the
  // record leaves its output unchanged, and the result is still true.
  if (computer != nullptr && info->wki102_computername != nullptr) {
    computer->assign(info->wki102_computername);
  }
  if (group != nullptr && info->wki102_langroup != nullptr) group->assign(info->wki102_langroup);
  // The names have been copied into the strings by now; the record's own pointers die with this
  // buffer.
  g_api.net_api_buffer_free(buffer);
  return true;
}

// Gives the socket host name or "N/A". Winsock has to be started before gethostname, hence the
// first call.
std::string host_name() {
  ko::platform::socket_startup();
  char name[kNameText] = {0};
  // One byte less than the buffer is offered, so the zero-filled last byte stays as a terminator
  // whatever the call writes.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                   "gethostname api failed with return code %d, setting it to NA ",
                   WSAGetLastError());
    return "N/A";
  }
  return name;
}

// Gives the langroup name, which holds the domain on a joined machine and the workgroup otherwise,
// cut to 259 bytes. A failed call or conversion gives "N/A", but a record without the name gives
// an empty text.
std::string workgroup() {
  std::wstring group;
  if (!workstation_names(nullptr, &group)) return "N/A";
  const auto converted = ko::wintext::utf8(group);
  return converted ? converted->substr(0, kNameText - 1) : "N/A";
}

// A cluster registry text value (bounded); nothing when it is missing.
std::optional<std::wstring> cluster_value(const ko::hostwin::ClusterApi &c, HKEY key,
                                          const wchar_t *name) {
  // One wide character more than the query may fill: 4096 / 2 + 1 = 2049, so the last one stays
  // zero. A value larger than 4096 bytes makes the query fail and counts as missing.
  std::vector<wchar_t> data(kClusterValueBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  DWORD bytes = kClusterValueBytes;
  if (c.cluster_reg_query_value(key, name, &type, reinterpret_cast<LPBYTE>(data.data()), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // A value that exists but is not text comes back as an empty string, not as nothing, so callers
  // that test only for presence still accept it.
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::wstring();
  // Registry text may be stored without a terminator, so the byte count bounds the scan: 30 bytes
  // allow 15 characters. The scan stops at the first zero, so a REG_MULTI_SZ yields just its first
  // string.
  const std::size_t count = std::min<std::size_t>(bytes, kClusterValueBytes) / sizeof(wchar_t);
  return std::wstring(data.data(), wcsnlen(data.data(), count));
}

// The node that owns the resource; nothing when it cannot be read.
std::optional<std::wstring> owner_node(const ko::hostwin::ClusterApi &c, HRESOURCE resource) {
  wchar_t node[kClusterName] = {0};
  DWORD size = kClusterName;
  // The state itself is of no interest; the call is made for the node name it also returns. The
  // unknown state is how it reports failure.
  if (c.get_cluster_resource_state(resource, node, &size, nullptr, nullptr) ==
      ko::hostwin::kResourceStateUnknown) {
    return std::nullopt;
  }
  return std::wstring(node, wcsnlen(node, kClusterName));
}

// Runs a resource control code that takes no input and returns its output bytes, or an empty
// vector on failure. The buffer starts at 1024 bytes and grows to the size the call asks for: a
// reply of 3000 bytes fails once, then fits on the second attempt.
std::vector<unsigned char> resource_control(const ko::hostwin::ClusterApi &c, HRESOURCE resource,
                                            DWORD code) {
  std::vector<unsigned char> out(1024);
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD returned = 0;
    const DWORD rc = c.cluster_resource_control(resource, nullptr, code, nullptr, 0, out.data(),
                                                static_cast<DWORD>(out.size()), &returned);
    if (rc == ERROR_SUCCESS) {
      // Cuts the buffer to what was really written, so callers can use size() as the length of the
      // data.
      out.resize(std::min<std::size_t>(returned, out.size()));
      return out;
    }
    // Retrying makes sense only if the call asks for more than it was given. Sizes above 1048576
    // bytes are refused, and the attempt limit ends the loop if the data keeps growing between
    // calls.
    if (rc != ERROR_MORE_DATA || returned <= out.size() || returned > (1u << 20)) break;
    out.resize(returned);
  }
  return {};
}

}  // namespace

namespace ko::hostwin {

// Gives the live table by reference, so an assignment to a member takes effect at the next probe
// call.
Api &api() {
  return g_api;
}

// Restores the system calls but leaves the stored answers alone. An answer obtained through a
// replaced call stays until forget_process_values() is called.
void reset_api() {
  g_api = real_api();
}

// Drops the stored portable flag and version answers, so the next probe asks the system again.
void forget_process_values() {
  g_values = ProcessValues();
}

}  // namespace ko::hostwin

// Lists users by asking terminal services for the user name of each session. It either handles the
// whole list or fails: one failed query gives up with an error and leaves user_names unwritten,
// which sends system_property_user_name_get to the LSA listing.
int loggedon_users_wts_get(ko_system_property_misc_t *section) {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!g_api.wts_enumerate_sessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) ||
      sessions == nullptr) {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  // The array is allocated even if it has no entries, so it is released here too before reporting
  // failure.
  if (count == 0) {
    g_api.wts_free_memory(sessions);
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  ko::hostprobe::UserList list(windows8_or_later());
  for (DWORD i = 0; i < count; ++i) {
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    if (!g_api.wts_query_session_information(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId,
                                             WTSUserName, &name, &bytes) ||
        name == nullptr) {
      g_api.wts_free_memory(sessions);
      return KO_ERROR_PLATFORM_CALL_FAILED;
    }
    // The returned size is in bytes and is halved for the scan. The copy is taken before name is
    // released on the next line.
    const std::wstring text(name, wcsnlen(name, bytes / sizeof(wchar_t)));
    g_api.wts_free_memory(name);
    // Sessions without a logged-on user report an empty name and are left out, as are names that
    // cannot be converted.
    if (const auto converted = ko::wintext::utf8(text); converted && !converted->empty()) {
      // This source supplies no SID, so the entry's second member stays empty. The LSA listing
      // passes SIDs and the opposite flag.
      list.add({*converted, {}}, false);
    }
  }
  g_api.wts_free_memory(sessions);
  ko::wintext::put(section->user_names, sizeof(section->user_names),
                   ko::hostprobe::join_user_names(list));
  return KO_OK;
}

// Lists users from the LSA logon sessions and writes up to kUserField bytes to out. It returns
// KO_OK even when the enumeration fails, with "N/A" as the text, so it serves as the last resort
// after the terminal services listing.
int loggedon_users_lsa_get(char *out) {
  ULONG count = 0;
  PLUID sessions = nullptr;
  if (g_api.lsa_enumerate_logon_sessions(&count, &sessions) != 0 || sessions == nullptr) {
    ko::wintext::put(out, kUserField, "N/A");
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                   "LsaEnumerateLogonSessions call failed, but setting user_name to N/A");
    return KO_OK;
  }
  ko::hostprobe::UserList list(windows8_or_later());
  const bool vista = vista_or_later();
  for (ULONG i = 0; i < count; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    // A session whose data cannot be read is skipped and the rest still count, unlike in the
    // terminal services listing.
    if (g_api.lsa_get_logon_session_data(&sessions[i], &data) != 0 || data == nullptr) continue;
    const ULONG type = data->LogonType;
    // Keeps logons made by a person at the console or over remote desktop, including those checked
    // against cached credentials. Service, batch and network logons are dropped.
    const bool interactive = type == Interactive || type == RemoteInteractive ||
                             type == CachedInteractive || type == CachedRemoteInteractive;
    // From Vista on, session 0 is reserved for services, so logons there are ignored. On older
    // systems the console user works in session 0 and has to be kept.
    if (interactive && data->UserName.Buffer != nullptr && data->UserName.Length > 0 &&
        (!vista || data->Session != 0)) {
      // UserName is a counted string that need not end in zero, and Length is in bytes: 10 bytes
      // make a name of 5 characters.
      const std::wstring name(data->UserName.Buffer, data->UserName.Length / sizeof(wchar_t));
      ko::hostprobe::LoggedOnUser user;
      if (const auto converted = ko::wintext::utf8(name)) user.name = *converted;
      // The SID is copied byte by byte because it lives inside data, which is released at the end
      // of this pass. GetLengthSid is meaningful only for a valid SID, so the validity test comes
      // first.
      if (data->Sid != nullptr && IsValidSid(data->Sid)) {
        const auto *bytes = static_cast<const std::uint8_t *>(data->Sid);
        user.sid.assign(bytes, bytes + GetLengthSid(data->Sid));
      }
      if (!user.name.empty()) list.add(std::move(user), true);
    }
    g_api.lsa_free_return_buffer(data);
  }
  g_api.lsa_free_return_buffer(sessions);
  ko::wintext::put(out, kUserField, ko::hostprobe::join_user_names(list));
  return KO_OK;
}

int system_property_workgroup_get(char *out, std::size_t size) {
  ko::wintext::put(out, size, workgroup());
  return KO_OK;
}

// Follows the cluster registry to the host node and the IP address. A key under Resources that has
// both CoreCurrentName and Name is opened as a resource to learn its owner node; its DependsOn
// value names another key there, whose Parameters\Address is the address. Returns 1 once an
// address was read, else 0. If several resources match, the last one read wins, since set_text
// replaces earlier values.
int cluster_info_by_cluster_database_get(const ko::hostwin::ClusterApi &c, HCLUSTER handle,
                                         ko_system_property_cluster_t *section) {
  HKEY root = c.get_cluster_key(handle, KEY_READ);
  if (root == nullptr) return 0;
  HKEY resources = nullptr;
  if (c.cluster_reg_open_key(root, L"Resources", KEY_READ, &resources) != ERROR_SUCCESS) {
    c.cluster_reg_close_key(root);
    return 0;
  }
  int found = 0;
  for (DWORD i = 0;; ++i) {
    wchar_t name[kClusterName] = {0};
    // Set again on each pass, because the enumeration overwrites it with the length of the name it
    // returned.
    DWORD size = kClusterName;
    FILETIME written;
    if (c.cluster_reg_enum_key(resources, i, name, &size, &written) != ERROR_SUCCESS) break;
    HKEY resource = nullptr;
    if (c.cluster_reg_open_key(resources, name, KEY_READ, &resource) != ERROR_SUCCESS) continue;
    const auto core = cluster_value(c, resource, L"CoreCurrentName");
    const auto display = cluster_value(c, resource, L"Name");
    // Only the presence of CoreCurrentName matters; its content is not used. Name is what the
    // resource is opened by.
    if (core && display) {
      if (HRESOURCE opened = c.open_cluster_resource(handle, display->c_str())) {
        if (const auto node = owner_node(c, opened)) {
          set_text(section->host,
                   utf8_or_na(*node, KO_LOG_SEV_INFO,
                              "ko_wide_char_to_utf8 api for ClusterNodeActingAsHostToCluster "
                              "failed, setting into NA"));
        }
        c.close_cluster_resource(opened);
      }
      // DependsOn can list several resources, and cluster_value returns the first. An empty value
      // is rejected, since it would build the path "\Parameters" with no resource in front.
      const auto depends = cluster_value(c, resource, L"DependsOn");
      HKEY parameters = nullptr;
      if (depends && !depends->empty() &&
          c.cluster_reg_open_key(resources, (*depends + L"\\Parameters").c_str(), KEY_READ,
                                 &parameters) == ERROR_SUCCESS) {
        if (const auto address = cluster_value(c, parameters, L"Address")) {
          set_text(section->ip_address,
                   utf8_or_na(*address, KO_LOG_SEV_ERROR,
                              "ko_wide_char_to_utf8 api for cluster ip address failed, setting "
                              "into NA"));
          // Set even if the address could not be converted and was stored as "N/A"; the object
          // search then leaves resources out.
          found = 1;
        }
        c.cluster_reg_close_key(parameters);
      }
    }
    c.cluster_reg_close_key(resource);
  }
  c.cluster_reg_close_key(resources);
  c.cluster_reg_close_key(root);
  return found;
}

// Collects the node names and fills whatever the registry search left open. Nodes are enumerated
// in both cases; resources are added only when no address was found, so with ip_found set this
// function does not touch host or ip_address.
void cluster_info_by_cluster_object_get(const ko::hostwin::ClusterApi &c, HCLUSTER handle,
                                        bool ip_found, ko_system_property_cluster_t *section) {
  const DWORD types = ip_found
                          ? ko::hostwin::kClusterEnumNode
                          : (ko::hostwin::kClusterEnumNode | ko::hostwin::kClusterEnumResource);
  HCLUSENUM items = c.cluster_open_enum(handle, types);
  if (items == nullptr) return;
  std::vector<std::wstring> nodes;
  DWORD rc = ERROR_SUCCESS;
  for (DWORD i = 0;; ++i) {
    wchar_t name[kClusterName] = {0};
    DWORD size = kClusterName;
    DWORD type = 0;
    rc = c.cluster_enum(items, i, &type, name, &size);
    if (rc != ERROR_SUCCESS) break;
    const std::wstring item(name, wcsnlen(name, kClusterName));
    if (type == ko::hostwin::kClusterEnumNode) {
      nodes.push_back(item);
      continue;
    }
    // Only the resource with exactly this name is examined; the others are passed over without
    // being opened.
    if (type != ko::hostwin::kClusterEnumResource || item != L"Cluster IP Address") continue;
    HRESOURCE resource = c.open_cluster_resource(handle, item.c_str());
    if (resource == nullptr) continue;
    const std::vector<unsigned char> kind =
        resource_control(c, resource, ko::hostwin::kResourceGetResourceType);
    // The reply is raw bytes read as wide text. A failed control call gives an empty vector, hence
    // an empty text, and the type comparison below then fails.
    const std::wstring kind_text(
        reinterpret_cast<const wchar_t *>(kind.data()),
        wcsnlen(reinterpret_cast<const wchar_t *>(kind.data()), kind.size() / sizeof(wchar_t)));
    if (kind_text == L"IP Address") {
      // Null means the field is still unset. A value the registry search stored, even "N/A", is
      // kept, and the same holds for host below.
      if (section->ip_address == nullptr && c.res_util_find_sz_property != nullptr) {
        std::vector<unsigned char> props =
            resource_control(c, resource, ko::hostwin::kResourceGetPrivateProperties);
        LPWSTR address = nullptr;
        if (!props.empty() &&
            c.res_util_find_sz_property(props.data(), static_cast<DWORD>(props.size()), L"Address",
                                        &address) == ERROR_SUCCESS &&
            address != nullptr) {
          set_text(section->ip_address,
                   utf8_or_na(address, KO_LOG_SEV_ERROR,
                              "ko_wide_char_to_utf8 api for cluster ip address failed."));
          // ResUtilFindSzProperty allocates the text it returns, and the caller has to release it
          // with LocalFree. The UTF-8 copy has been made by then.
          LocalFree(address);
        }
      }
      if (section->host == nullptr) {
        if (const auto node = owner_node(c, resource)) {
          set_text(section->host,
                   utf8_or_na(*node, KO_LOG_SEV_INFO,
                              "ko_wide_char_to_utf8 api for ClusterNodeActingAsHostToCluster "
                              "failed."));
        }
      }
    }
    c.close_cluster_resource(resource);
  }
  c.cluster_close_enum(items);
  // Nodes are stored only if the enumeration ran to its regular end. After any other error the
  // list could be partial, so node_names stays null and can later become "N/A".
  if (rc == ERROR_NO_MORE_ITEMS && !nodes.empty()) {
    set_text(section->node_names,
             utf8_or_na(ko::hostprobe::join_cluster_nodes(nodes), KO_LOG_SEV_INFO,
                        "ko_wide_char_to_utf8 api for ClusterNodes failed."));
  }
}

extern "C" {

// Counts processors from the affinity masks of the cores, which covers systems with more than one
// processor group. Returns 0 if the core query fails; only when the function is absent from
// kernel32 does it fall back to GetSystemInfo.
KO_API int get_actual_cpu_count(void) {
  using Query = BOOL(WINAPI *)(LOGICAL_PROCESSOR_RELATIONSHIP,
                               PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PDWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  Query query = nullptr;
  if (kernel == nullptr) {
    KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_ERROR, "Couldn't load Kernel32.dll (%d)",
                   static_cast<int>(GetLastError()));
  } else {
    // Looked up at run time, so the program still starts on systems whose kernel32 lacks this
    // export.
    query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "GetLogicalProcessorInformationEx")));
  }
  if (query == nullptr) {
    KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_TRACE, "GetLogicalProcessorInformationEx unavailable");
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
  }
  DWORD size = 0;
  // The first call passes no buffer and is meant to fail, reporting the size needed. Success,
  // another error or a zero size is therefore treated as unexpected.
  const BOOL first = query(RelationProcessorCore, nullptr, &size);
  // Read at once, before another call can replace the thread's last error.
  const DWORD error = GetLastError();
  if (first || error != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_ERROR,
                   "Unexpected GetLogicalProcessorInformationEx return value %d, %u, or %u",
                   static_cast<int>(first), static_cast<unsigned>(error),
                   static_cast<unsigned>(size));
    return 0;
  }
  std::vector<unsigned char> buffer(size);
  if (!query(RelationProcessorCore,
             reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &size)) {
    KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_ERROR,
                   "Unexpected GetLogicalProcessorInformationEx error %u",
                   static_cast<unsigned>(GetLastError()));
    return 0;
  }
  std::vector<std::uint64_t> masks;
  // Entries vary in length, so the walk advances by each entry's own Size rather than by sizeof. A
  // zero Size would loop forever and one reaching past the data would read outside the buffer;
  // both end the walk.
  for (DWORD offset = 0; offset < size;) {
    const auto *entry =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data() + offset);
    if (entry->Size == 0 || offset + entry->Size > size) break;
    if (entry->Relationship == RelationProcessorCore) {
      const GROUP_AFFINITY *groups = entry->Processor.GroupMask;
      const auto *end = reinterpret_cast<const unsigned char *>(entry) + entry->Size;
      for (WORD g = 0; g < entry->Processor.GroupCount; ++g) {
        // Checks that the whole group record lies inside its entry before reading it, so
        // GroupCount alone is not relied on.
        if (reinterpret_cast<const unsigned char *>(groups + g + 1) > end) break;
        const GROUP_AFFINITY &affinity = groups[g];
        // The trace shows the low 32 bits of the mask; the full mask is what gets stored for
        // counting.
        KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_TRACE, "Processor %d/group %d/mask %08x",
                       static_cast<int>(masks.size()), static_cast<int>(affinity.Group),
                       static_cast<unsigned>(affinity.Mask));
        masks.push_back(affinity.Mask);
      }
    }
    offset += entry->Size;
  }
  const int total = ko::hostprobe::processor_count(masks);
  KO_SYSPROP_LOG(kCommonSource, KO_LOG_SEV_TRACE, "total CPU count = %d", total);
  return total;
}

// Tries three sources in order: the stored battery answer, system_property_is_portable_get_win,
// then the power status. Only the battery answer is stored, so the second source is asked again on
// each call until the third has been needed. A failed power query gives "N/A" and is not stored,
// which lets a later call try again.
KO_API int system_property_is_portable_get(char *out, size_t size) {
  if (out == nullptr || size == 0) return KO_OK;
  if (!g_values.portable.empty()) {
    ko::wintext::put(out, size, g_values.portable);
    return KO_OK;
  }
  char answer[4] = {0};
  if (system_property_is_portable_get_win(answer) == 0) {
    ko::wintext::put(out, size, answer);
    return KO_OK;
  }
  SYSTEM_POWER_STATUS status = {};
  if (!g_api.get_system_power_status(&status)) {
    ko::wintext::put(out, size, "N/A");
    return KO_OK;
  }
  g_values.portable = ko::hostprobe::portable_from_battery_flag(status.BatteryFlag);
  ko::wintext::put(out, size, g_values.portable);
  return KO_OK;
}

// Domain and workgroup share one field of the workstation record, so both getters return the same
// text.
KO_API int system_property_domain_name_get(char *out, size_t size) {
  return system_property_workgroup_get(out, size);
}

// Reads the name from the workstation record rather than from the socket layer, so it can differ
// from system_property_host_name_get. The output is "N/A" if the record cannot be read.
KO_API int system_property_computer_name_get(char *out, size_t size) {
  std::wstring name;
  if (!workstation_names(&name, nullptr)) {
    ko::wintext::put(out, size, "N/A");
    return KO_OK;
  }
  const std::string text = utf8_or_na(
      name, KO_LOG_SEV_ERROR, "ko_wide_char_to_utf8 api for computer name failed, setting into NA");
  ko::wintext::put(out, size < kNameText ? size : kNameText, text);
  return KO_OK;
}

// Reads the description from the server service's registry parameters. A missing value gives
// "N/A", and at most 2048 bytes of the caller's buffer are used.
KO_API int system_property_computer_description_get(char *out, size_t size) {
  std::wstring comment;
  if (!ko::oswin::api().registry_text(L"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\"
                                      L"parameters",
                                      L"srvcomment", comment)) {
    ko::wintext::put(out, size, "N/A");
    return KO_OK;
  }
  ko::wintext::put(out, size < 2048 ? size : 2048,
                   utf8_or_na(comment, KO_LOG_SEV_ERROR,
                              "ko_wide_char_to_utf8 api for computer description failed, setting "
                              "into NA"));
  return KO_OK;
}

KO_API int system_property_time_zone_info_get(char *out, size_t size) {
  DYNAMIC_TIME_ZONE_INFORMATION zone = {};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
    ko::wintext::put(out, size, "N/A");
    return KO_OK;
  }
  // The key name is the zone's registry name and does not change with the display language, unlike
  // the standard and daylight names in the same record. The scan is bounded by the array length in
  // wide characters.
  const std::wstring key(zone.TimeZoneKeyName,
                         wcsnlen(zone.TimeZoneKeyName, sizeof(zone.TimeZoneKeyName) / 2));
  const std::string text =
      utf8_or_na(key, KO_LOG_SEV_ERROR,
                 "ko_wide_char_to_utf8 api for system time zone failed, setting into NA");
  ko::wintext::put(out, size < 128 ? size : 128, text);
  // A failed conversion has already been logged by utf8_or_na, so only a real name is reported
  // here.
  if (text != "N/A") {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG,
                   "Timezone of the system from the GetDynamicTimeZoneInformation api is %s",
                   text.c_str());
  }
  return KO_OK;
}

// The return code tells whether daylight time is in force, so it goes to the helper together with
// both biases. The record starts zeroed, which keeps the biases defined if the call fails.
KO_API int system_property_time_zone_bias_get(char *out, size_t size) {
  DYNAMIC_TIME_ZONE_INFORMATION zone = {};
  const DWORD id = GetDynamicTimeZoneInformation(&zone);
  std::snprintf(out, size, "%ld", ko::hostprobe::time_zone_bias(id, zone.Bias, zone.DaylightBias));
  return KO_OK;
}

KO_API int system_property_lang_id_get(char *out, size_t size) {
  // Four hexadecimal digits with leading zeros: US English, 0x0409, gives "0409".
  std::snprintf(out, size, "%04x", static_cast<unsigned>(GetUserDefaultLangID()));
  return KO_OK;
}

// Writes local time, not UTC, as month/day/year and a 24-hour clock with padded fields: month 3,
// day 7 starts as "03/07".
KO_API int system_property_system_time_get(char *out, size_t size) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::snprintf(out, size, "%02d/%02d/%04d %02d:%02d:%02d", now.wMonth, now.wDay, now.wYear,
                now.wHour, now.wMinute, now.wSecond);
  return KO_OK;
}

// Tries terminal services first and the LSA listing if that fails. Both write into a scratch
// section, of which only user_names is cleared and read; its other members stay uninitialized.
KO_API int system_property_user_name_get(char *out, size_t size) {
  ko_system_property_misc_t scratch;
  std::memset(scratch.user_names, 0, sizeof(scratch.user_names));
  if (loggedon_users_wts_get(&scratch) != KO_OK) loggedon_users_lsa_get(scratch.user_names);
  ko::wintext::put(out, size, scratch.user_names);
  return KO_OK;
}

KO_API int system_property_host_name_get(char *out, size_t size) {
  ko::wintext::put(out, size, host_name());
  return KO_OK;
}

// Resolves the address and looks up the name of the first result. Without an address, or when
// either lookup fails, it builds the text from host name and workgroup, so the only error it
// returns is for a missing output buffer.
KO_API int ko_fqdn_get(const char *address, char *out, size_t size) {
  if (out == nullptr || size == 0) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t limit = size < kNameText ? size : kNameText;
  ko::platform::socket_startup();
  if (address != nullptr && address[0] != '\0') {
    ADDRINFOA hints = {};
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOA found = nullptr;
    const int rc = g_api.getaddrinfo(address, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "getaddrinfo api failed with return code %d. ", rc);
    } else {
      char name[kNameText] = {0};
      // NI_NAMEREQD makes the lookup fail when no name exists. Without it the numeric address
      // would come back and pass for a qualified name.
      const int name_rc =
          g_api.getnameinfo(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen), name,
                            sizeof(name), nullptr, 0, NI_NAMEREQD);
      // The name has been copied to the local buffer, so the list can be released here for both
      // outcomes.
      freeaddrinfo(found);
      if (name_rc == 0 && name[0] != '\0') {
        ko::wintext::put(out, limit, name);
        return KO_OK;
      }
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "getnameinfo api failed with return code %d ",
                     name_rc);
    }
  }
  ko::wintext::put(out, limit, ko::hostprobe::fqdn_fallback(host_name(), workgroup()));
  return KO_OK;
}

// Fills the section in stages: node state first, then, on a node of a running cluster, quorum path
// and name, registry search and object search. Old content is released before the memset, which
// would otherwise lose the pointers, so the section must be zeroed or filled by an earlier call on
// entry.
KO_API int system_property_cluster_get(ko_system_property_cluster_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  system_property_cluster_release(section);
  std::memset(section, 0, sizeof(*section));
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {0};
  DWORD computer_size = MAX_COMPUTERNAME_LENGTH + 1;
  ko::hostwin::ClusterApi cluster = {};
  HCLUSTER handle = nullptr;
  if (GetComputerNameW(computer, &computer_size)) {
    DWORD state = 0;
    const bool loaded = g_api.load_cluster(cluster);
    const bool answered =
        loaded && cluster.get_node_cluster_state(computer, &state) == ERROR_SUCCESS;
    // Only the first character is written; the terminator comes from the memset above. If the
    // computer name could not be read, state stays empty.
    section->state[0] = ko::hostprobe::cluster_state_code(answered, state);
    // The cluster itself is asked only on a node of a running cluster.
    if (answered && state == kClusterRunning) handle = cluster.open_cluster(nullptr);
  }
  if (handle != nullptr) {
    wchar_t resource[kClusterName] = {0};
    wchar_t device[MAX_PATH + 1] = {0};
    DWORD resource_size = kClusterName;
    // The device buffer has one character more than is offered here, so it stays terminated.
    DWORD device_size = MAX_PATH;
    // Not used afterwards, but the quorum call requires a place to store it.
    DWORD log_size = 0;
    std::string quorum = "N/A";
    if (cluster.get_cluster_quorum_resource(handle, resource, &resource_size, device, &device_size,
                                            &log_size) == ERROR_SUCCESS &&
        device[0] != L'\0') {
      quorum = utf8_or_na(std::wstring(device, wcsnlen(device, MAX_PATH)), KO_LOG_SEV_ERROR,
                          "ko_wide_char_to_utf8 api for cluster node name failed, setting into NA");
    }
    set_text(section->quorum_path, quorum);
    wchar_t name[kClusterName] = {0};
    DWORD name_size = kClusterName;
    std::string cluster_name = "N/A";
    if (cluster.get_cluster_information(handle, name, &name_size, nullptr) == ERROR_SUCCESS) {
      cluster_name =
          utf8_or_na(std::wstring(name, wcsnlen(name, kClusterName)), KO_LOG_SEV_ERROR,
                     "ko_wide_char_to_utf8 api for cluster name failed, setting into NA");
    }
    set_text(section->name, cluster_name);
    // The registry search has to run first: its result decides whether the object search looks at
    // resources, and the fields it set are not overwritten there.
    const int ip_found = cluster_info_by_cluster_database_get(cluster, handle, section);
    cluster_info_by_cluster_object_get(cluster, handle, ip_found != 0, section);
    cluster.close_cluster(handle);
  }
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "Cluster state is: %s", section->state);
  // For state '1' each text that is still null becomes "N/A". With any other state no defaults are
  // filled in, so readers of the section must accept null texts.
  if (section->state[0] == '1') {
    for (char **text : {&section->ip_address, &section->name, &section->host, &section->quorum_path,
                        &section->node_names}) {
      if (*text == nullptr) *text = heap_text("N/A");
    }
    // heap_text can give null when memory is short, and null must not reach a %s.
    auto shown = [](const char *t) { return t != nullptr ? t : "N/A"; };
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "KO_PROPERTY_CLUSTER_IP_ADDR [%s]",
                   shown(section->ip_address));
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "KO_PROPERTY_CLUSTER_NAME [%s]", shown(section->name));
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "KO_PROPERTY_CLUSTER_HOST [%s]", shown(section->host));
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "KO_PROPERTY_CLUSTER_QUORUM_PATH [%s]",
                   shown(section->quorum_path));
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "KO_PROPERTY_CLUSTER_NODES [%s]",
                   shown(section->node_names));
  }
  section->collected = 1;
  return KO_OK;
}

// Lists the fixed drives with their sizes and the sums over all of them. The old row array is
// released first, so the section must be zeroed or filled by an earlier call on entry.
KO_API int system_property_disk_get(ko_system_property_disk_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  std::free(section->file_systems);
  std::memset(section, 0, sizeof(*section));
  std::vector<char> fixed;
  // GetLogicalDrives sets one bit per letter from A upward, so a mask of 12 stands for C and D.
  // Removable, network and optical drives are filtered out below.
  for (char letter : ko::hostprobe::drive_letters(g_api.get_logical_drives())) {
    const char root[4] = {letter, ':', '\\', '\0'};
    if (g_api.get_drive_type_a(root) == DRIVE_FIXED) fixed.push_back(letter);
  }
  // With no fixed drive the array stays null and count becomes "0"; readers must go by count
  // before they touch the rows.
  if (!fixed.empty()) {
    section->file_systems = static_cast<ko_system_property_file_system_t *>(
        std::calloc(fixed.size(), sizeof(ko_system_property_file_system_t)));
    if (section->file_systems == nullptr) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                     "memory allocation for filesysteminfo failed, setting it default zero file "
                     "systems");
      // Keeps the section consistent with its null array. This path returns KO_OK but leaves
      // collected at 0.
      ko::wintext::put(section->count, sizeof(section->count), "0");
      ko::wintext::put(section->total, sizeof(section->total), "0");
      ko::wintext::put(section->free, sizeof(section->free), "0");
      return KO_OK;
    }
  }
  std::uint64_t total_sum = 0;
  std::uint64_t free_sum = 0;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const char root[4] = {fixed[i], ':', '\\', '\0'};
    ko_system_property_file_system_t &row = section->file_systems[i];
    std::snprintf(row.name, sizeof(row.name), "%c", fixed[i]);
    std::uint64_t total = 0;
    std::uint64_t free_bytes = 0;
    ULARGE_INTEGER available, all, unused;
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    // The third output is the free space of the whole volume, while available is what the calling
    // user may take under a quota. The whole-volume figure is reported, so it matches total.
    if (g_api.get_disk_free_space_ex_a(root, &available, &all, &unused)) {
      total = all.QuadPart;
      free_bytes = unused.QuadPart;
    } else if (g_api.get_disk_free_space_a(root, &sectors, &bytes, &free_clusters, &clusters)) {
      // Widening the first factor makes the product 64-bit: 8 sectors of 512 bytes times 2000000
      // clusters is 8192000000, more than a DWORD holds. If both calls fail, the drive keeps its
      // row with sizes of zero.
      total = std::uint64_t{sectors} * bytes * clusters;
      free_bytes = std::uint64_t{sectors} * bytes * free_clusters;
    }
    ko::wintext::put(row.total, sizeof(row.total), ko::hostprobe::megabytes_text(total));
    ko::wintext::put(row.free, sizeof(row.free), ko::hostprobe::megabytes_text(free_bytes));
    // The sums are kept in bytes and converted once at the end, so rounding in the single rows
    // does not add up.
    total_sum += total;
    free_sum += free_bytes;
  }
  ko::wintext::put(section->total, sizeof(section->total),
                   ko::hostprobe::megabytes_text(total_sum));
  ko::wintext::put(section->free, sizeof(section->free), ko::hostprobe::megabytes_text(free_sum));
  std::snprintf(section->count, sizeof(section->count), "%d", static_cast<int>(fixed.size()));
  section->collected = 1;
  return KO_OK;
}

}  // extern "C"
