// The platform calls of the Windows interface scan, as a table that tests
// replace where Wine does not reproduce Windows (adapter prefixes, the
// interface list's masks, the adapter-info fallback).
#ifndef KO_UTILS_PLATFORM_WIN_NET_INTERFACE_WIN_H
#define KO_UTILS_PLATFORM_WIN_NET_INTERFACE_WIN_H

// clang-format off
// Winsock before windows.h, and both before the IP Helper types.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace ko::netscan_win {

using GetAdaptersAddressesFn = ULONG(WINAPI *)(ULONG family, ULONG flags, PVOID reserved,
                                               PIP_ADAPTER_ADDRESSES addresses, PULONG size);
using GetAdaptersInfoFn = ULONG(WINAPI *)(PIP_ADAPTER_INFO info, PULONG size);

struct Api {
  HMODULE(WINAPI *load_library_a)(LPCSTR name);
  HMODULE(WINAPI *load_library_w)(LPCWSTR name);
  FARPROC(WINAPI *get_proc_address)(HMODULE module, LPCSTR name);
  BOOL(WINAPI *free_library)(HMODULE module);
  // SIO_GET_INTERFACE_LIST on a UDP socket: 0 and the bytes returned, else
  // the Winsock error (WSAEFAULT when the buffer is too small).
  int (*interface_list)(INTERFACE_INFO *entries, DWORD bytes, DWORD *returned);
};

// The table the scan calls; tests replace its members and put the real one
// back with reset_api().
Api &api();
void reset_api();

}  // namespace ko::netscan_win

// The netmask, subnet and broadcast texts (KO_NET_ADDRESS_TEXT_SIZE each)
// of the local IPv4 interface with the address text: 0, or 11 when no
// local interface has it (1 for a NULL argument).
extern "C" int get_ipv4_net_details(char *netmask, char *subnet, char *broadcast,
                                    const char *address);

#endif  // KO_UTILS_PLATFORM_WIN_NET_INTERFACE_WIN_H
