// The Windows scan of the host's interfaces: the IP Helper adapter list,
// with each IPv4 address's mask from the Winsock interface list (and the
// adapter-info list when that reports no mask) and each IPv6 address's mask
// from the adapter's IPv6 prefixes. Loopback and down adapters, and
// link-local and site-local IPv6 addresses, are always left out. The
// resolver calls are shared (ko_host_resolve.cpp); Winsock's start-up for
// them is here.
#include "utils/platform/win/ko_net_interface_win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ko/ko_net_interface.h"
#include "utils/platform/ko_net_interface_rules.h"
#include "utils/platform/win/ko_socket_api_win.h"
#include "utils/platform/win/ko_win_text.h"

namespace ko::netscan_win {
namespace {

// Turns the adapter list of IP Helper into interface records, going from
// ko_net_interface_initialize through build_interface to describe, which accepts or refuses one
// address at a time. For an IPv4 address describe calls get_ipv4_net_details, which starts
// Winsock, finds the address again in the socket's interface list and works out its mask, subnet
// and broadcast. IPv6 masks come from the prefixes of the same adapter. System libraries and the
// interface list are reached through the replaceable table g_api, so a test must change the table
// before it starts a scan.
int real_interface_list(INTERFACE_INFO *entries, DWORD bytes, DWORD *returned) {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // Zero means success to the caller, so a failure that left no error code still has to return a
    // nonzero one.
    return error != 0 ? error : WSAENOTSOCK;
  }
  int rc = 0;
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, entries, bytes, returned, nullptr, nullptr) ==
      SOCKET_ERROR) {
    // The error is read before closesocket, which can overwrite the thread's last Winsock error.
    rc = WSAGetLastError();
    if (rc == 0) rc = WSAEINVAL;
  }
  closesocket(s);
  return rc;
}

Api real_api() {
  return {LoadLibraryA, LoadLibraryW, GetProcAddress, FreeLibrary, real_interface_list};
}

Api g_api = real_api();

}  // namespace

Api &api() {
  return g_api;
}

void reset_api() {
  g_api = real_api();
}

}  // namespace ko::netscan_win

namespace {

using ko::netscan_win::api;

// Skip anycast and multicast entries; include the prefixes.
constexpr ULONG kAdapterFlags = 0x16;
// First guess in bytes; fetch_list moves on to the size the system asks for when this is too
// small.
constexpr ULONG kFirstAdapterBuffer = 448;
constexpr ULONG kFirstInfoBuffer = 704;
constexpr DWORD kFirstInterfaceEntries = 128;
// The last size tried: the count doubles from 128 to 32768, nine tries in all, and 65536 ends the
// search.
constexpr DWORD kMostInterfaceEntries = 32768;
constexpr int kSoftwareLoopback = 24;
constexpr int kHostTextSize = 1025;
// More than two tries, because the list can grow between the call that reports the size and the
// call that fills it.
constexpr int kBufferAttempts = 4;

// Pairs with the malloc in fetch_list; the default delete must not be used on that memory.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
// Owns the whole block. The later nodes and the texts they point to lie in the same block as the
// first node, so they are valid just as long as this owner lives.
template <typename T>
using Buffer = std::unique_ptr<T, FreeDeleter>;

// Calls an IP Helper list function, growing the buffer to the size it asks
// for; nothing on any other failure or when memory runs out.
template <typename T, typename Call>
Buffer<T> fetch_list(ULONG size, Call call) {
  for (int attempt = 0; attempt < kBufferAttempts; ++attempt) {
    Buffer<T> buffer(static_cast<T *>(std::malloc(size)));
    if (buffer == nullptr) return nullptr;
    // The call writes the size it needs back into size, and the next round allocates that much.
    // With 448 bytes offered and 2000 needed, the second round allocates 2000.
    const ULONG rc = call(buffer.get(), &size);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_BUFFER_OVERFLOW || size == 0) return nullptr;
  }
  return nullptr;
}

// Bounded by the field's 16 bytes, so a field without a terminator is not read past its end.
std::string text_of(const char (&field)[16]) {
  return std::string(field, strnlen(field, sizeof(field)));
}

// The mask GetAdaptersInfo gives the adapter whose first address is the
// text (the last such adapter); nothing when none has it.
std::optional<std::uint32_t> adapter_info_mask(const std::string &address) {
  auto &table = api();
  HMODULE lib = table.load_library_w(L"iphlpapi.dll");
  if (lib == nullptr) return std::nullopt;
  std::optional<std::uint32_t> mask;
  auto get_info = reinterpret_cast<ko::netscan_win::GetAdaptersInfoFn>(
      reinterpret_cast<void *>(table.get_proc_address(lib, "GetAdaptersInfo")));
  if (get_info != nullptr) {
    Buffer<IP_ADAPTER_INFO> info = fetch_list<IP_ADAPTER_INFO>(
        kFirstInfoBuffer, [&](IP_ADAPTER_INFO *b, ULONG *size) { return get_info(b, size); });
    for (const IP_ADAPTER_INFO *a = info.get(); a != nullptr; a = a->Next) {
      if (text_of(a->IpAddressList.IpAddress.String) != address) continue;
      const auto parsed = ko::netscan::parse_ipv4(text_of(a->IpAddressList.IpMask.String));
      // A mask text that does not parse leaves the mask of an earlier matching adapter in place.
      if (parsed) mask = parsed;
    }
  }
  table.free_library(lib);
  return mask;
}

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
  ko::wintext::put(field, N, text);
}

// Returns false for a null or non-IPv6 address and then leaves bytes untouched. The 16 bytes stay
// in network order.
bool ipv6_bytes(const SOCKADDR *sa, ko::netscan::Ipv6Bytes &bytes) {
  if (sa == nullptr || sa->sa_family != AF_INET6) return false;
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
  std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
  return true;
}

std::vector<ko::netscan::Prefix> prefixes_of(const IP_ADAPTER_ADDRESSES *adapter) {
  std::vector<ko::netscan::Prefix> prefixes;
  for (const IP_ADAPTER_PREFIX *p = adapter->FirstPrefix; p != nullptr; p = p->Next) {
    ko::netscan::Prefix prefix;
    prefix.length = p->PrefixLength;
    // IPv4 prefixes stay in the list too, with ipv6 false; bytes are filled here just for IPv6
    // ones.
    prefix.ipv6 = ipv6_bytes(p->Address.lpSockaddr, prefix.bytes);
    prefixes.push_back(prefix);
  }
  return prefixes;
}

// Fills the address record from one unicast entry; false when the address
// is passed over.
bool describe(const IP_ADAPTER_ADDRESSES *adapter, const IP_ADAPTER_UNICAST_ADDRESS *unicast,
              ko_address_info_t *address) {
  const SOCKADDR *sa = unicast->Address.lpSockaddr;
  if (sa == nullptr) return false;
  const int family = sa->sa_family;
  if (family != AF_INET && family != AF_INET6) return false;
  char host[kHostTextSize] = {0};
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // NI_NUMERICHOST makes this a plain conversion to text, with no name lookup on the network. The
  // length has to match the family.
  if (getnameinfo(sa, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return false;
  // Must come before the IPv4 step, which reads this text as the address to search for.
  put(address->address, host);
  if (family == AF_INET) {
    // An IPv4 address that the adapter list has but the Winsock interface list lacks is refused
    // here.
    if (get_ipv4_net_details(address->netmask, address->subnet, address->broadcast,
                             address->address) != KO_OK) {
      return false;
    }
    address->family = KO_NET_FAMILY_IPV4;
    address->scope_id = 0;
    return true;
  }
  ko::netscan::Ipv6Bytes bytes;
  ipv6_bytes(sa, bytes);
  // By now the record already holds the address text; returning false is enough, since
  // build_interface releases a refused record.
  if (ko::netscan::is_local_ipv6(bytes)) return false;
  address->family = KO_NET_FAMILY_IPV6;
  address->scope_id = adapter->Ipv6IfIndex;
  put(address->subnet, "N/A");
  put(address->broadcast, "N/A");
  put(address->netmask, ko::netscan::ipv6_netmask(bytes, prefixes_of(adapter)));
  return true;
}

// The interface of one adapter; KO_ERROR_NO_MEMORY when a record cannot be
// made (nothing is left allocated then).
int build_interface(const IP_ADAPTER_ADDRESSES *adapter, ko_net_interface_t **out) {
  ko_net_interface_t *made = nullptr;
  if (ko_net_interface_create(&made) != KO_OK) return KO_ERROR_NO_MEMORY;
  made->type = ko::netscan::interface_type(adapter->IfType);
  const std::wstring_view name =
      adapter->FriendlyName != nullptr ? std::wstring_view(adapter->FriendlyName) : L"";
  ko::wintext::put_utf8(made->name, sizeof(made->name), name);
  // The copy is cut to the record's field, so a longer hardware address loses its tail instead of
  // overrunning it.
  const ULONG mac_length = adapter->PhysicalAddressLength < KO_NET_MAC_SIZE
                               ? adapter->PhysicalAddressLength
                               : KO_NET_MAC_SIZE;
  std::memcpy(made->mac, adapter->PhysicalAddress, mac_length);
  for (const IP_ADAPTER_UNICAST_ADDRESS *u = adapter->FirstUnicastAddress; u != nullptr;
       u = u->Next) {
    ko_address_info_t *address = nullptr;
    if (ko_address_info_create(&address) != KO_OK) {
      ko_net_interface_release(made);
      return KO_ERROR_NO_MEMORY;
    }
    // One refused address does not end the adapter; the loop goes on with the next.
    if (!describe(adapter, u, address)) {
      ko_address_info_release(address);
      continue;
    }
    ko_net_interface_add_address(made, &address);
  }
  // IfIndex is zero when the adapter has no IPv4 interface. With IfIndex 0 and Ipv6IfIndex 7 the
  // record gets 7.
  made->index =
      static_cast<uint16_t>(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex);
  *out = made;
  return KO_OK;
}

}  // namespace

namespace ko::platform {

void socket_startup() {
  // Threads that arrive during the first start-up wait in call_once until it has ended, so none
  // goes on to use Winsock too early.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace ko::platform

extern "C" {

// The three texts are written just when a match is found; on an error return they keep what they
// held.
int get_ipv4_net_details(char *netmask, char *subnet, char *broadcast, const char *address) {
  if (netmask == nullptr || subnet == nullptr || broadcast == nullptr || address == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko::platform::socket_startup();
  const std::string wanted(address, strnlen(address, KO_NET_ADDRESS_TEXT_SIZE - 1));
  std::vector<INTERFACE_INFO> entries;
  DWORD returned = 0;
  for (DWORD count = kFirstInterfaceEntries;; count *= 2) {
    if (count > kMostInterfaceEntries) return KO_ERROR_PLATFORM_CALL_FAILED;
    try {
      // Allocation failure is turned into an error code here, because this function has C linkage
      // and its callers expect codes.
      entries.assign(count, INTERFACE_INFO{});
    } catch (const std::bad_alloc &) {
      return KO_ERROR_PLATFORM_CALL_FAILED;
    }
    returned = 0;
    const int rc = api().interface_list(
        entries.data(), static_cast<DWORD>(entries.size() * sizeof(INTERFACE_INFO)), &returned);
    if (rc == 0) break;
    // WSAEFAULT is the one error that a larger buffer can cure; others end the search at once.
    if (rc != WSAEFAULT) return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  // Counts whole entries and never more than the buffer holds, whatever byte count came back.
  const std::size_t n = std::min<std::size_t>(returned / sizeof(INTERFACE_INFO), entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The list holds addresses in network order; they are turned to host order for the text and
    // mask helpers.
    const std::uint32_t own = ntohl(entries[i].iiAddress.AddressIn.sin_addr.s_addr);
    if (ko::netscan::ipv4_text(own) != wanted) continue;
    std::uint32_t mask = ntohl(entries[i].iiNetmask.AddressIn.sin_addr.s_addr);
    if (mask == 0) {
      // Some adapters report no mask in the interface list.
      if (const auto fallback = adapter_info_mask(wanted)) mask = *fallback;
    }
    // The mask is still zero here when the adapter-info list had none either.
    const ko::netscan::Ipv4Details details = ko::netscan::ipv4_details(own, mask);
    ko::wintext::put(netmask, KO_NET_ADDRESS_TEXT_SIZE, details.netmask);
    ko::wintext::put(subnet, KO_NET_ADDRESS_TEXT_SIZE, details.subnet);
    ko::wintext::put(broadcast, KO_NET_ADDRESS_TEXT_SIZE, details.broadcast);
    return KO_OK;
  }
  return KO_ERROR_PLATFORM_CALL_FAILED;
}

KO_API int ko_net_interface_initialize(ko_net_interface_list_t *list, uint8_t include_all) {
  (void)include_all;  // loopback and local-scope addresses are always left out
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko::platform::socket_startup();
  auto &table = api();
  HMODULE lib = table.load_library_a("iphlpapi.dll");
  if (lib == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  auto get_addresses = reinterpret_cast<ko::netscan_win::GetAdaptersAddressesFn>(
      reinterpret_cast<void *>(table.get_proc_address(lib, "GetAdaptersAddresses")));
  if (get_addresses == nullptr) {
    table.free_library(lib);
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  Buffer<IP_ADAPTER_ADDRESSES> adapters = fetch_list<IP_ADAPTER_ADDRESSES>(
      kFirstAdapterBuffer, [&](IP_ADAPTER_ADDRESSES *b, ULONG *size) {
        return get_addresses(AF_UNSPEC, kAdapterFlags, nullptr, b, size);
      });
  // The library can go now, since the list lies in memory allocated by fetch_list and not in the
  // library.
  table.free_library(lib);
  if (adapters == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;

  for (const IP_ADAPTER_ADDRESSES *a = adapters.get(); a != nullptr; a = a->Next) {
    // Just the down state is refused; adapters in other states, such as dormant or testing, go on
    // to the address check.
    if (a->IfType == kSoftwareLoopback || a->OperStatus == IfOperStatusDown) continue;
    ko_net_interface_t *made = nullptr;
    if (build_interface(a, &made) != KO_OK) {
      // Empties the whole list, so the caller gets no partial scan.
      ko_net_interface_list_reset(list);
      return KO_ERROR_NO_MEMORY;
    }
    // An adapter whose addresses were all refused, or that had none, is left out. The scan still
    // succeeds when no adapter remains.
    if (made->address_count == 0) {
      ko_net_interface_release(made);
      continue;
    }
    ko_net_interface_list_add_interface(list, &made);
  }
  return KO_OK;
}

}  // extern "C"
