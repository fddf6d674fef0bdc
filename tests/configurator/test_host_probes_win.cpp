// The Windows host probes over replaced platform tables. The fakes stand in
// for what Wine does not reproduce: logged-on users in terminal and LSA
// sessions, a failover cluster, chassis types, drives and reverse names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_system_property.h"
#include "utils/platform/win/ko_host_probes_win.h"
#include "utils/platform/win/ko_wmi_query_win.h"

namespace {

using ko::hostwin::HCLUSENUM;
using ko::hostwin::HCLUSTER;
using ko::hostwin::HRESOURCE;

// One terminal session as the two terminal service fakes report it. An empty user is a successful
// query for a session without a user, which is different from the failure that nullptr causes.
struct Session {
  DWORD id;
  const wchar_t *user;  // nullptr: the query fails
};

// One LSA logon session. Its position in World::logons becomes the low part of its LUID, and sid
// is an index into World::sids.
struct LogonSession {
  ULONG type;
  ULONG session;
  const wchar_t *user;
  int sid;  // sessions with the same number share a SID
};

// The state of the pretended host. A test fills it in before it calls a probe, and the fakes read
// it through g_world; the cluster counters and the LSA buffers are written by the fakes
// themselves.
struct World {
  std::vector<Session> sessions;
  bool wts_enumerates = true;
  std::vector<LogonSession> logons;
  const wchar_t *workgroup = L"CORP";
  const wchar_t *computer = L"HOST1";
  BYTE battery = 128;
  DWORD drives = 0;
  std::vector<std::pair<char, UINT>> drive_types;
  bool cluster_present = true;
  bool core_resource = false;  // the database names the core resource
  DWORD cluster_state = 19;
  // Counts each open and never goes down, so zero proves that the cluster was not opened at all.
  // The next field also goes down with each close and shows whether the handles are balanced.
  int clusters_opened = 0;
  int cluster_handles_open = 0;
  // The LSA fakes hand out pointers into these three vectors instead of allocating, so the memory
  // has to live as long as the test.
  std::vector<SECURITY_LOGON_SESSION_DATA> logon_data;
  std::vector<std::vector<BYTE>> sids;
  std::vector<LUID> luids;
};
// The replaced functions have fixed platform signatures with no room for a context argument, so
// they reach the current test's World through this pointer. It is set in SetUp and valid until
// TearDown.
World *g_world = nullptr;

// Lists the sessions of the World as active ones, without their users, which have to be queried
// one by one. With wts_enumerates off, the call fails and leaves the outputs untouched.
BOOL WINAPI fake_wts_enumerate(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW *out, DWORD *count) {
  if (!g_world->wts_enumerates) return FALSE;
  // The extra element keeps the request above zero bytes when there are no sessions. The memory
  // comes from calloc because fake_wts_free returns it with free.
  auto *list = static_cast<WTS_SESSION_INFOW *>(
      std::calloc(g_world->sessions.size() + 1, sizeof(WTS_SESSION_INFOW)));
  for (std::size_t i = 0; i < g_world->sessions.size(); ++i) {
    list[i].SessionId = g_world->sessions[i].id;
    list[i].State = WTSActive;
  }
  *out = list;
  *count = static_cast<DWORD>(g_world->sessions.size());
  return TRUE;
}
// Answers for the user name only. The query fails for an unknown session and for one whose user is
// nullptr; otherwise the caller gets a copy that it has to give back through fake_wts_free.
BOOL WINAPI fake_wts_query(HANDLE, DWORD session, WTS_INFO_CLASS what, LPWSTR *buffer,
                           DWORD *bytes) {
  EXPECT_EQ(what, WTSUserName);
  for (const Session &s : g_world->sessions) {
    if (s.id != session) continue;
    if (s.user == nullptr) return FALSE;
    // n counts characters with the terminator, while the size reported to the caller is in bytes.
    const std::size_t n = std::wcslen(s.user) + 1;
    *buffer = static_cast<LPWSTR>(std::malloc(n * sizeof(wchar_t)));
    std::memcpy(*buffer, s.user, n * sizeof(wchar_t));
    *bytes = static_cast<DWORD>(n * sizeof(wchar_t));
    return TRUE;
  }
  return FALSE;
}
void WINAPI fake_wts_free(PVOID memory) {
  std::free(memory);
}

// Rebuilds the LUID list on every call. The low part of each LUID is the index of its logon, which
// is how fake_lsa_data finds the entry again.
NTSTATUS NTAPI fake_lsa_enumerate(PULONG count, PLUID *sessions) {
  World &w = *g_world;
  w.luids.clear();
  for (std::size_t i = 0; i < w.logons.size(); ++i) {
    LUID id = {};
    id.LowPart = static_cast<DWORD>(i);
    w.luids.push_back(id);
  }
  *count = static_cast<ULONG>(w.luids.size());
  *sessions = w.luids.data();
  return 0;
}
// Fills the slot that belongs to the session and returns a pointer to it. at() throws for an index
// outside the vectors, so a wrong LUID or a missing SID shows up at once.
NTSTATUS NTAPI fake_lsa_data(PLUID session, PSECURITY_LOGON_SESSION_DATA *data) {
  World &w = *g_world;
  const LogonSession &s = w.logons.at(session->LowPart);
  SECURITY_LOGON_SESSION_DATA &d = w.logon_data.at(session->LowPart);
  // The slot may still hold the values of an earlier call, so it is cleared before it is filled.
  d = {};
  d.LogonType = s.type;
  d.Session = s.session;
  d.UserName.Buffer = const_cast<PWSTR>(s.user);
  // The length of an LSA string is in bytes and leaves out the terminator. The user of a logon
  // must not be nullptr, because wcslen reads it here.
  d.UserName.Length = static_cast<USHORT>(std::wcslen(s.user) * sizeof(wchar_t));
  d.Sid = w.sids.at(s.sid).data();
  *data = &d;
  return 0;
}
// The buffers belong to the World, so there is nothing to free.
NTSTATUS NTAPI fake_lsa_free(PVOID) {
  return 0;
}

// Only the structure is allocated; its two strings point into the World's literals and must not be
// freed with it. Level 102 is checked because the buffer is a WKSTA_INFO_102, and fake_wksta_free
// deletes it as that type.
NET_API_STATUS NET_API_FUNCTION fake_wksta(LMSTR, DWORD level, LPBYTE *buffer) {
  EXPECT_EQ(level, 102u);
  auto *info = new WKSTA_INFO_102();
  info->wki102_computername = const_cast<LMSTR>(g_world->computer);
  info->wki102_langroup = const_cast<LMSTR>(g_world->workgroup);
  *buffer = reinterpret_cast<LPBYTE>(info);
  return NERR_Success;
}
NET_API_STATUS NET_API_FUNCTION fake_wksta_free(LPVOID buffer) {
  delete static_cast<WKSTA_INFO_102 *>(buffer);
  return NERR_Success;
}

BOOL WINAPI fake_power(LPSYSTEM_POWER_STATUS status) {
  *status = {};
  status->BatteryFlag = g_world->battery;
  return TRUE;
}
DWORD WINAPI fake_drives() {
  return g_world->drives;
}
// Looks at the first character of the root path only. A drive without an entry in drive_types is
// reported as having no root directory.
UINT WINAPI fake_drive_type(LPCSTR root) {
  for (const auto &[letter, type] : g_world->drive_types) {
    if (root[0] == letter) return type;
  }
  return DRIVE_NO_ROOT_DIR;
}
// The total is 100 MiB and 12345 bytes, so a disk section that shows "100.00" has cut the
// remainder. All drives get the same figures.
BOOL WINAPI fake_free_space_ex(LPCSTR, PULARGE_INTEGER available, PULARGE_INTEGER total,
                               PULARGE_INTEGER free_bytes) {
  total->QuadPart = (100ull << 20) + 12345;  // the remainder is dropped
  free_bytes->QuadPart = 40ull << 20;
  available->QuadPart = free_bytes->QuadPart;
  return TRUE;
}
// The older call fails, so sizes seen in a test can only come from the extended one above.
BOOL WINAPI fake_free_space(LPCSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD) {
  return FALSE;
}
// The failure forces ko_fqdn_get onto its fallback of host name and workgroup, whatever the
// resolver of the test machine knows.
INT WSAAPI fake_getnameinfo(const SOCKADDR *, socklen_t, PCHAR, DWORD, PCHAR, DWORD, INT) {
  return EAI_NONAME;  // no reverse name
}
bool fake_version_at_least(unsigned, unsigned) {
  return true;  // Windows 10
}

// ---- a running cluster whose database names no core resource ----
HCLUSTER const kCluster = reinterpret_cast<HCLUSTER>(0x10);
// The handle values are arbitrary, distinct numbers. The fakes compare some of them to tell which
// object is meant, and nothing is ever stored behind them.
HRESOURCE const kIpResource = reinterpret_cast<HRESOURCE>(0x20);
HCLUSENUM const kEnum = reinterpret_cast<HCLUSENUM>(0x30);
HKEY const kRoot = reinterpret_cast<HKEY>(0x40);
HKEY const kResources = reinterpret_cast<HKEY>(0x41);
HKEY const kResource = reinterpret_cast<HKEY>(0x42);
HKEY const kParameters = reinterpret_cast<HKEY>(0x43);

// Needs no cluster handle, so the state can be read before the cluster is opened.
DWORD WINAPI c_state(LPCWSTR, DWORD *state) {
  *state = g_world->cluster_state;
  return ERROR_SUCCESS;
}
HCLUSTER WINAPI c_open(LPCWSTR) {
  ++g_world->clusters_opened;
  ++g_world->cluster_handles_open;
  return kCluster;
}
BOOL WINAPI c_close(HCLUSTER) {
  --g_world->cluster_handles_open;
  return TRUE;
}
// Follows the size convention of the cluster functions: on entry *size is the room in characters
// with the terminator, on return the length without it. "NODE1" in a buffer of 64 leaves 5. The
// entry size must not be zero, and as wcsncpy writes no terminator when the text fills the buffer,
// the last character is set by hand.
void put_wide(LPWSTR out, LPDWORD size, const wchar_t *text) {
  std::wcsncpy(out, text, *size);
  out[*size - 1] = L'\0';
  *size = static_cast<DWORD>(std::wcslen(out));
}
DWORD WINAPI c_quorum(HCLUSTER, LPWSTR resource, LPDWORD resource_size, LPWSTR device,
                      LPDWORD device_size, LPDWORD) {
  put_wide(resource, resource_size, L"Witness");
  put_wide(device, device_size, L"\\\\fs1\\witness");
  return ERROR_SUCCESS;
}
DWORD WINAPI c_info(HCLUSTER, LPWSTR name, LPDWORD size, void *) {
  put_wide(name, size, L"CLUSTER1");
  return ERROR_SUCCESS;
}
HKEY WINAPI c_key(HCLUSTER, REGSAM) {
  return kRoot;
}
// Plays a small registry tree: the root holds "Resources", which holds "res-1" and, only with
// core_resource set, "res-2\\Parameters". Any other pair of key and name is not found.
LONG WINAPI c_open_key(HKEY key, LPCWSTR name, REGSAM, PHKEY out) {
  if (key == kRoot && std::wcscmp(name, L"Resources") == 0) {
    *out = kResources;
    return ERROR_SUCCESS;
  }
  if (key == kResources && std::wcscmp(name, L"res-1") == 0) {
    *out = kResource;
    return ERROR_SUCCESS;
  }
  if (key == kResources && g_world->core_resource && std::wcscmp(name, L"res-2\\Parameters") == 0) {
    *out = kParameters;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}
// One subkey is listed and then the end is reported, so the search through the resources sees
// "res-1" alone.
LONG WINAPI c_enum_key(HKEY, DWORD index, LPWSTR name, LPDWORD size, PFILETIME) {
  if (index > 0) return ERROR_NO_MORE_ITEMS;
  put_wide(name, size, L"res-1");
  return ERROR_SUCCESS;
}
// With core_resource set the values form a chain: "res-1" is the core IP resource, its DependsOn
// names "res-2", and the Address under that key's Parameters is 10.9.9.9. Without it "res-1" is
// just a disk and its other values are missing, so the database yields no address.
LONG WINAPI c_query(HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD bytes) {
  const wchar_t *value = nullptr;
  if (key == kResource && std::wcscmp(name, L"Name") == 0) {
    value = g_world->core_resource ? L"Cluster IP Address" : L"Disk";
  } else if (key == kResource && g_world->core_resource) {
    if (std::wcscmp(name, L"CoreCurrentName") == 0) value = L"1";
    if (std::wcscmp(name, L"DependsOn") == 0) value = L"res-2";
  } else if (key == kParameters && std::wcscmp(name, L"Address") == 0) {
    value = L"10.9.9.9";
  }
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  // Registry sizes are in bytes and here include the terminator. A buffer that is too small gets
  // ERROR_MORE_DATA and nothing is written to it.
  const DWORD size = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
  if (*bytes < size) return ERROR_MORE_DATA;
  *type = REG_SZ;
  std::memcpy(data, value, size);
  *bytes = size;
  return ERROR_SUCCESS;
}
LONG WINAPI c_close_key(HKEY) {
  return ERROR_SUCCESS;
}
// Only the IP address resource can be opened; any other name gives a null handle.
HRESOURCE WINAPI c_open_resource(HCLUSTER, LPCWSTR name) {
  return std::wcscmp(name, L"Cluster IP Address") == 0 ? kIpResource : nullptr;
}
BOOL WINAPI c_close_resource(HRESOURCE) {
  return TRUE;
}
// Returns the state as its result and the owning node through the buffer. NODE2 is what the tests
// expect as the host of the cluster.
int WINAPI c_resource_state(HRESOURCE, LPWSTR node, LPDWORD size, LPWSTR, LPDWORD) {
  put_wide(node, size, L"NODE2");
  return 2;  // online
}
// Checks which object types the probe asks for, since that shows which of its two ways to the
// address it took.
HCLUSENUM WINAPI c_open_enum(HCLUSTER, DWORD types) {
  // With the address from the database only the nodes are listed.
  const DWORD expected = g_world->core_resource
                             ? ko::hostwin::kClusterEnumNode
                             : ko::hostwin::kClusterEnumNode | ko::hostwin::kClusterEnumResource;
  EXPECT_EQ(types, expected);
  return kEnum;
}
// The items mix nodes and resources, so the probe has to sort them by type. With core_resource set
// only the nodes are served: index 1 maps to item 3, which is NODE2, and index 2 ends the list.
DWORD WINAPI c_enum(HCLUSENUM, DWORD index, LPDWORD type, LPWSTR name, LPDWORD size) {
  static const struct {
    DWORD type;
    const wchar_t *name;
  } items[] = {{ko::hostwin::kClusterEnumNode, L"NODE1"},
               {ko::hostwin::kClusterEnumResource, L"Cluster Name"},
               {ko::hostwin::kClusterEnumResource, L"Cluster IP Address"},
               {ko::hostwin::kClusterEnumNode, L"NODE2"}};
  static const DWORD nodes_only[] = {0, 3};
  const DWORD count = g_world->core_resource ? 2 : 4;
  if (index >= count) return ERROR_NO_MORE_ITEMS;
  const DWORD item = g_world->core_resource ? nodes_only[index] : index;
  *type = items[item].type;
  put_wide(name, size, items[item].name);
  return ERROR_SUCCESS;
}
DWORD WINAPI c_close_enum(HCLUSENUM) {
  return ERROR_SUCCESS;
}
// Answers two kinds of request: the type code returns the resource type name, any other code
// returns the property list.
DWORD WINAPI c_control(HRESOURCE, ko::hostwin::HNODE, DWORD code, LPVOID, DWORD, LPVOID out,
                       DWORD out_size, LPDWORD returned) {
  if (code == ko::hostwin::kResourceGetResourceType) {
    const wchar_t kind[] = L"IP Address";
    std::memcpy(out, kind, sizeof(kind));
    *returned = sizeof(kind);
    return ERROR_SUCCESS;
  }
  // A property list the fake finder reads back.
  const char props[] = "props";
  // Reports the size needed along with the error, so that a caller that starts with a small buffer
  // can repeat the call with a larger one.
  if (out_size < sizeof(props)) {
    *returned = sizeof(props);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, props, sizeof(props));
  *returned = sizeof(props);
  return ERROR_SUCCESS;
}
// Accepts only the bytes that c_control handed out, so a property list that was lost or damaged on
// the way is noticed. The value is allocated with LocalAlloc, to be released with LocalFree as for
// the real function.
DWORD WINAPI c_find(PVOID list, DWORD, LPCWSTR name, LPWSTR *value) {
  if (std::strcmp(static_cast<const char *>(list), "props") != 0) return ERROR_INVALID_DATA;
  if (std::wcscmp(name, L"Address") != 0) return ERROR_FILE_NOT_FOUND;
  const wchar_t address[] = L"10.1.1.100";
  *value = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, sizeof(address)));
  std::memcpy(*value, address, sizeof(address));
  return ERROR_SUCCESS;
}

// The table is filled by position, so the order here must match the order of the members in
// ClusterApi. Returning false plays a host without the cluster library and leaves the table as it
// was.
bool fake_load_cluster(ko::hostwin::ClusterApi &c) {
  if (!g_world->cluster_present) return false;
  c = {c_state,          c_open,      c_close, c_quorum,     c_info,          c_key,
       c_open_key,       c_enum_key,  c_query, c_close_key,  c_open_resource, c_close_resource,
       c_resource_state, c_open_enum, c_enum,  c_close_enum, c_control,       c_find};
  return true;
}

// ---- WMI answers ----
std::vector<ko::wmi::Object> g_wmi_objects;
bool g_wmi_runs = true;
// Ignores the query and the property names and hands over whatever the test has prepared. The
// objects are copied even when the run is reported as failed, so a probe must go by the result and
// not by the contents of out.
bool fake_wmi_run(const wchar_t *, const std::vector<std::wstring> &,
                  std::vector<ko::wmi::Object> &out) {
  out = g_wmi_objects;
  return g_wmi_runs;
}
ko::wmi::Value numbers(std::vector<long> values) {
  ko::wmi::Value v;
  v.type = 0x2003;  // VT_ARRAY | VT_I4
  v.numbers = std::move(values);
  return v;
}

// Puts the fakes into both platform tables before each test and takes them out again afterwards.
// The tables are global to the process, so tests of this fixture must not run at the same time.
class HostProbesWin : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    // Two SIDs that differ in a single byte, 21 against 22; LogonSession::sid selects one of them.
    world.sids = {{1, 1, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 5, 22, 0, 0, 0}};
    // Sets the upper limit of logons in a test: fake_lsa_data throws for a ninth one.
    world.logon_data.resize(8);
    auto &a = ko::hostwin::api();
    a.wts_enumerate_sessions = fake_wts_enumerate;
    a.wts_query_session_information = fake_wts_query;
    a.wts_free_memory = fake_wts_free;
    a.lsa_enumerate_logon_sessions = fake_lsa_enumerate;
    a.lsa_get_logon_session_data = fake_lsa_data;
    a.lsa_free_return_buffer = fake_lsa_free;
    a.net_wksta_get_info = fake_wksta;
    a.net_api_buffer_free = fake_wksta_free;
    a.get_system_power_status = fake_power;
    a.get_logical_drives = fake_drives;
    a.get_drive_type_a = fake_drive_type;
    a.get_disk_free_space_ex_a = fake_free_space_ex;
    a.get_disk_free_space_a = fake_free_space;
    a.getnameinfo = fake_getnameinfo;
    a.version_at_least = fake_version_at_least;
    a.load_cluster = fake_load_cluster;
    // Some answers are kept for the life of the process. Without this call the result of an
    // earlier test could be returned before any fake is asked.
    ko::hostwin::forget_process_values();
    ko::wmi::api().run = fake_wmi_run;
    g_wmi_objects.clear();
    g_wmi_runs = true;
  }
  void TearDown() override {
    // The real functions come back before g_world is cleared, so no installed fake is left that
    // could follow a null pointer.
    ko::hostwin::reset_api();
    ko::wmi::reset_api();
    ko::hostwin::forget_process_values();
    g_world = nullptr;
  }
  World world;
};

// Session 0 has an empty name, session 2 belongs to a window manager account and session 3 repeats
// alice, which leaves two users in session order.
TEST_F(HostProbesWin, TerminalServiceUsersWithoutWindowManagerAccounts) {
  world.sessions = {{0, L""}, {1, L"alice"}, {2, L"DWM-1"}, {3, L"alice"}, {4, L"bob"}};
  char users[128] = {0};
  ASSERT_EQ(system_property_user_name_get(users, sizeof(users)), KO_OK);
  EXPECT_STREQ(users, "alice,bob");
}

// One failed name query makes the whole terminal list fail, so the user list is not built from
// alice alone but from the logon sessions. carol is listed although the service logon and bob
// share her SID: a session that is passed over must not enter its SID in the comparison.
TEST_F(HostProbesWin, IncompleteTerminalListFallsBackToLogonSessions) {
  world.sessions = {{1, L"alice"}, {2, nullptr}};
  ko_system_property_misc_t scratch = {};
  EXPECT_EQ(loggedon_users_wts_get(&scratch), KO_ERROR_PLATFORM_CALL_FAILED);
  world.logons = {
      {2, 1, L"alice", 0},       // interactive
      {5, 0, L"SYSTEM", 1},      // service logon
      {2, 0, L"bob", 1},         // session 0 holds no user since Vista
      {10, 2, L"alice-rdp", 0},  // the same logon SID as alice
      {11, 3, L"carol", 1},
  };
  char users[128] = {0};
  ASSERT_EQ(system_property_user_name_get(users, sizeof(users)), KO_OK);
  EXPECT_STREQ(users, "alice,carol");
}

// State 19 lets the probe open the cluster. The database holds only a disk, so the address comes
// from the enumerated IP address resource and its property list, and the nodes come from the same
// enumeration.
TEST_F(HostProbesWin, RunningClusterTakesAddressAndNodesFromItsObjects) {
  ko_system_property_cluster_t section = {};
  ASSERT_EQ(system_property_cluster_get(&section), KO_OK);
  EXPECT_STREQ(section.state, "1");
  ASSERT_NE(section.ip_address, nullptr);
  EXPECT_STREQ(section.ip_address, "10.1.1.100");
  EXPECT_STREQ(section.host, "NODE2");
  EXPECT_STREQ(section.node_names, "NODE1;NODE2");
  EXPECT_STREQ(section.name, "CLUSTER1");
  EXPECT_STREQ(section.quorum_path, "\\\\fs1\\witness");
  EXPECT_EQ(section.collected, 1);
  // Each opened cluster handle was closed again by the time the probe returned.
  EXPECT_EQ(world.cluster_handles_open, 0);
  system_property_cluster_release(&section);
}

TEST_F(HostProbesWin, ClusterDatabaseNamesTheCoreAddress) {
  world.core_resource = true;
  ko_system_property_cluster_t section = {};
  ASSERT_EQ(system_property_cluster_get(&section), KO_OK);
  EXPECT_STREQ(section.ip_address, "10.9.9.9");
  EXPECT_STREQ(section.host, "NODE2");
  system_property_cluster_release(&section);
}

// Each row ends with a state code and no cluster name, and the call still succeeds: a cluster that
// is absent or stopped is an answer, not an error.
TEST_F(HostProbesWin, ClusterIsAskedPastItsStateOnlyWhenRunning) {
  struct Row {
    bool present;
    DWORD state;
    const char *code;
  } rows[] = {{true, 3, "2"}, {true, 0, "0"}, {true, 1, "3"}, {false, 19, "4"}};
  for (const Row &row : rows) {
    world.cluster_present = row.present;
    world.cluster_state = row.state;
    ko_system_property_cluster_t section = {};
    ASSERT_EQ(system_property_cluster_get(&section), KO_OK);
    EXPECT_STREQ(section.state, row.code);
    EXPECT_EQ(section.name, nullptr);
    system_property_cluster_release(&section);
  }
  // Checked after the loop, so it covers all rows together.
  EXPECT_EQ(world.clusters_opened, 0);
}

// The first two calls differ, which shows that a chassis answer is asked for anew each time. Only
// the battery answer is kept.
TEST_F(HostProbesWin, PortableFromChassisElseBatteryKeptForTheProcess) {
  char flag[4] = {0};
  g_wmi_objects = {{numbers({10})}};
  system_property_is_portable_get(flag, sizeof(flag));
  EXPECT_STREQ(flag, "1");
  g_wmi_objects = {{numbers({3, 16})}};
  system_property_is_portable_get(flag, sizeof(flag));
  EXPECT_STREQ(flag, "0");
  // Without WMI a desktop without battery says "0", and keeps saying it.
  g_wmi_runs = false;
  world.battery = 128;
  system_property_is_portable_get(flag, sizeof(flag));
  EXPECT_STREQ(flag, "0");
  // Chassis and battery would now both say "1", so the "0" that follows can only be the kept
  // value.
  g_wmi_runs = true;
  g_wmi_objects = {{numbers({10})}};
  world.battery = 1;
  system_property_is_portable_get(flag, sizeof(flag));
  EXPECT_STREQ(flag, "0");
}

// Both drives are in the mask, but D: is a CD-ROM and must appear neither in the count nor in the
// rows nor in the total.
TEST_F(HostProbesWin, FixedDrivesOnly) {
  world.drives = (1u << 2) | (1u << 3);  // C: and D:
  world.drive_types = {{'C', DRIVE_FIXED}, {'D', DRIVE_CDROM}};
  ko_system_property_disk_t section = {};
  ASSERT_EQ(system_property_disk_get(&section), KO_OK);
  EXPECT_STREQ(section.count, "1");
  ASSERT_NE(section.file_systems, nullptr);
  EXPECT_STREQ(section.file_systems[0].name, "C");
  EXPECT_STREQ(section.file_systems[0].total, "100.00");
  EXPECT_STREQ(section.file_systems[0].free, "40.00");
  EXPECT_STREQ(section.total, "100.00");
  // A second collection frees the first rows.
  ASSERT_EQ(system_property_disk_get(&section), KO_OK);
  // The rows belong to the caller; the other fields read here need no release.
  std::free(section.file_systems);
}

TEST_F(HostProbesWin, FqdnWithoutReverseNameIsHostAndWorkgroup) {
  char host[260] = {0};
  system_property_host_name_get(host, sizeof(host));
  char fqdn[260] = {0};
  ASSERT_EQ(ko_fqdn_get("192.0.2.1", fqdn, sizeof(fqdn)), KO_OK);
  EXPECT_EQ(std::string(fqdn), std::string(host) + ".CORP");
  // The workgroup changes between two calls and the second follows it, so the name is read anew.
  // "N/A" is no domain and leaves the host name alone.
  world.workgroup = L"N/A";
  ASSERT_EQ(ko_fqdn_get("192.0.2.1", fqdn, sizeof(fqdn)), KO_OK);
  EXPECT_STREQ(fqdn, host);
  char computer[260] = {0};
  system_property_computer_name_get(computer, sizeof(computer));
  EXPECT_STREQ(computer, "HOST1");
}

}  // namespace
