// The platform calls of the Windows host probes, as tables that tests
// replace where Wine does not reproduce Windows: terminal-services and LSA
// logon sessions, the workstation record, power status, drives, name
// resolution, and the failover cluster interface, which is loaded at run
// time because most hosts do not carry it.
#ifndef KO_UTILS_PLATFORM_WIN_HOST_PROBES_WIN_H
#define KO_UTILS_PLATFORM_WIN_HOST_PROBES_WIN_H

// clang-format off
// Winsock before windows.h; the LSA types after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <lm.h>
#include <ntsecapi.h>
#include <wtsapi32.h>
// clang-format on

#include <cstddef>

#include "ko/ko_system_property.h"

namespace ko::hostwin {

// The cluster interface is loaded at run time, so its handles and codes
// are declared here rather than taken from its header.
using HCLUSTER = struct cluster_handle_s *;
using HRESOURCE = struct cluster_resource_s *;
using HCLUSENUM = struct cluster_enum_s *;
using HNODE = struct cluster_node_s *;
inline constexpr DWORD kClusterEnumNode = 0x1;
inline constexpr DWORD kClusterEnumResource = 0x4;
inline constexpr DWORD kResourceGetResourceType = 0x0100002D;
inline constexpr DWORD kResourceGetPrivateProperties = 0x01000081;
inline constexpr int kResourceStateUnknown = -1;

struct ClusterApi {
  DWORD(WINAPI *get_node_cluster_state)(LPCWSTR node, DWORD *state);
  HCLUSTER(WINAPI *open_cluster)(LPCWSTR name);
  BOOL(WINAPI *close_cluster)(HCLUSTER cluster);
  DWORD(WINAPI *get_cluster_quorum_resource)
  (HCLUSTER cluster, LPWSTR resource, LPDWORD resource_size, LPWSTR device, LPDWORD device_size,
   LPDWORD log_size);
  DWORD(WINAPI *get_cluster_information)
  (HCLUSTER cluster, LPWSTR name, LPDWORD name_size, void *version);
  HKEY(WINAPI *get_cluster_key)(HCLUSTER cluster, REGSAM access);
  LONG(WINAPI *cluster_reg_open_key)(HKEY key, LPCWSTR sub_key, REGSAM access, PHKEY result);
  LONG(WINAPI *cluster_reg_enum_key)
  (HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, PFILETIME written);
  LONG(WINAPI *cluster_reg_query_value)
  (HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD data_size);
  LONG(WINAPI *cluster_reg_close_key)(HKEY key);
  HRESOURCE(WINAPI *open_cluster_resource)(HCLUSTER cluster, LPCWSTR name);
  BOOL(WINAPI *close_cluster_resource)(HRESOURCE resource);
  int(WINAPI *get_cluster_resource_state)(HRESOURCE resource, LPWSTR node, LPDWORD node_size,
                                          LPWSTR group, LPDWORD group_size);
  HCLUSENUM(WINAPI *cluster_open_enum)(HCLUSTER cluster, DWORD types);
  DWORD(WINAPI *cluster_enum)
  (HCLUSENUM handle, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_size);
  DWORD(WINAPI *cluster_close_enum)(HCLUSENUM handle);
  DWORD(WINAPI *cluster_resource_control)
  (HRESOURCE resource, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
   LPDWORD returned);
  // From the resource utility library; the value is freed with LocalFree.
  DWORD(WINAPI *res_util_find_sz_property)(PVOID list, DWORD size, LPCWSTR name, LPWSTR *value);
};

struct Api {
  BOOL(WINAPI *wts_enumerate_sessions)
  (HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW *sessions, DWORD *count);
  BOOL(WINAPI *wts_query_session_information)
  (HANDLE server, DWORD session, WTS_INFO_CLASS what, LPWSTR *buffer, DWORD *bytes);
  void(WINAPI *wts_free_memory)(PVOID memory);
  NTSTATUS(NTAPI *lsa_enumerate_logon_sessions)(PULONG count, PLUID *sessions);
  NTSTATUS(NTAPI *lsa_get_logon_session_data)(PLUID session, PSECURITY_LOGON_SESSION_DATA *data);
  NTSTATUS(NTAPI *lsa_free_return_buffer)(PVOID buffer);
  NET_API_STATUS(NET_API_FUNCTION *net_wksta_get_info)(LMSTR server, DWORD level, LPBYTE *buffer);
  NET_API_STATUS(NET_API_FUNCTION *net_api_buffer_free)(LPVOID buffer);
  BOOL(WINAPI *get_system_power_status)(LPSYSTEM_POWER_STATUS status);
  DWORD(WINAPI *get_logical_drives)();
  UINT(WINAPI *get_drive_type_a)(LPCSTR root);
  BOOL(WINAPI *get_disk_free_space_ex_a)
  (LPCSTR root, PULARGE_INTEGER available, PULARGE_INTEGER total, PULARGE_INTEGER free_bytes);
  BOOL(WINAPI *get_disk_free_space_a)
  (LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector, LPDWORD free_clusters,
   LPDWORD total_clusters);
  INT(WSAAPI *getaddrinfo)(PCSTR node, PCSTR service, const ADDRINFOA *hints, PADDRINFOA *result);
  INT(WSAAPI *getnameinfo)
  (const SOCKADDR *address, socklen_t length, PCHAR host, DWORD host_size, PCHAR service,
   DWORD service_size, INT flags);
  // VerifyVersionInfoW: NT of at least this version.
  bool (*version_at_least)(unsigned major, unsigned minor);
  // Loads the cluster interface; false when the host does not carry it.
  bool (*load_cluster)(ClusterApi &out);
};

Api &api();
void reset_api();
// Forgets the values kept for the process (portable flag, version tests).
void forget_process_values();

}  // namespace ko::hostwin

// The logged-on users into the section (0), or 11 when terminal services
// give no complete list.
int loggedon_users_wts_get(ko_system_property_misc_t *section);
// The logged-on users of the LSA logon sessions into out (128 bytes).
int loggedon_users_lsa_get(char *out);
int system_property_workgroup_get(char *out, std::size_t size);
int cluster_info_by_cluster_database_get(const ko::hostwin::ClusterApi &cluster,
                                         ko::hostwin::HCLUSTER handle,
                                         ko_system_property_cluster_t *section);
void cluster_info_by_cluster_object_get(const ko::hostwin::ClusterApi &cluster,
                                        ko::hostwin::HCLUSTER handle, bool ip_found,
                                        ko_system_property_cluster_t *section);

#endif  // KO_UTILS_PLATFORM_WIN_HOST_PROBES_WIN_H
