// The Windows interface scan over replaced IP Helper and Winsock calls. The
// fakes stand in for adapters Wine cannot make: several adapters sharing an
// index, down and loopback adapters, IPv6 prefixes, and an interface list
// that reports no mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_net_interface.h"
#include "utils/platform/win/ko_net_interface_win.h"

namespace {

// Runs the interface scan against invented adapters. Each fixture test fills a Fakes object with
// adapters, interface-list entries and failure switches; SetUp puts the fakes into
// ko::netscan_win::api(), and they read that object through g_fakes. The adapter functions are
// reached the way a real library's are: a load call hands out this non-null marker, and the name
// lookup returns the fake function. TearDown restores the real calls, which the last test relies
// on because it uses no fixture.
HMODULE const kFakeModule = reinterpret_cast<HMODULE>(0x1000);

sockaddr_in v4(const char *text) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(text);
  return a;
}

sockaddr_in6 v6(const char *text) {
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  // An in-out argument: the call reads the buffer size from it and writes back the size used.
  int length = sizeof(a);
  WSAStringToAddressA(const_cast<char *>(text), AF_INET6, nullptr, reinterpret_cast<sockaddr *>(&a),
                      &length);
  return a;
}

// Adapters with their addresses and prefixes, linked as IP Helper links
// them.
struct Host {
  // The linked structures point into these vectors, so an element must not move once something
  // refers to it.
  std::vector<sockaddr_in> v4s;
  std::vector<sockaddr_in6> v6s;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast;
  std::vector<IP_ADAPTER_PREFIX> prefixes;
  std::vector<IP_ADAPTER_ADDRESSES> adapters;
  std::vector<std::wstring> names;

  // Reserving up front keeps push_back from reallocating, which would leave every stored pointer
  // and returned reference dangling. The limit is 16 elements per vector; the largest test uses 10
  // unicast addresses. Raise the numbers before adding more.
  Host() {
    v4s.reserve(16);
    v6s.reserve(16);
    unicast.reserve(16);
    prefixes.reserve(16);
    adapters.reserve(16);
    names.reserve(16);
  }
  SOCKET_ADDRESS address(const char *text) {
    SOCKET_ADDRESS a = {};
    // A colon occurs only in the IPv6 texts, so it picks the family. Prefixes come through here as
    // well and share the same two vectors with the addresses.
    if (std::strchr(text, ':') != nullptr) {
      v6s.push_back(v6(text));
      a.lpSockaddr = reinterpret_cast<sockaddr *>(&v6s.back());
      a.iSockaddrLength = sizeof(sockaddr_in6);
    } else {
      v4s.push_back(v4(text));
      a.lpSockaddr = reinterpret_cast<sockaddr *>(&v4s.back());
      a.iSockaddrLength = sizeof(sockaddr_in);
    }
    return a;
  }
  // The returned reference stays usable while later adapters are added, because the reserved
  // vector does not move. Two adapters may be given the same index on purpose.
  IP_ADAPTER_ADDRESSES &adapter(const wchar_t *name, ULONG type, DWORD index, DWORD v6_index,
                                unsigned char mac_last, IF_OPER_STATUS status = IfOperStatusUp) {
    names.emplace_back(name);
    IP_ADAPTER_ADDRESSES a = {};
    a.Length = sizeof(a);
    a.IfIndex = index;
    a.Ipv6IfIndex = v6_index;
    a.IfType = type;
    a.OperStatus = status;
    // Points into the string held by names, not into the argument. A short string may keep its
    // characters inside the string object itself, so names must not reallocate either.
    a.FriendlyName = names.back().data();
    a.PhysicalAddressLength = 6;
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, mac_last};
    std::memcpy(a.PhysicalAddress, mac, 6);
    if (!adapters.empty()) adapters.back().Next = nullptr;
    adapters.push_back(a);
    // Linked only after the push, since the previous adapter has to point at the element in the
    // vector and not at the local copy.
    if (adapters.size() > 1) adapters[adapters.size() - 2].Next = &adapters.back();
    return adapters.back();
  }
  // Appends at the tail, so the scan meets the addresses in the order the test adds them, and the
  // expected positions depend on that.
  void add_address(IP_ADAPTER_ADDRESSES &a, const char *text) {
    IP_ADAPTER_UNICAST_ADDRESS u = {};
    u.Address = address(text);
    unicast.push_back(u);
    // Walking the address of each link treats an empty list and a filled one alike: the loop stops
    // at the null link to fill in.
    IP_ADAPTER_UNICAST_ADDRESS **link = &a.FirstUnicastAddress;
    while (*link != nullptr) link = &(*link)->Next;
    *link = &unicast.back();
  }
  void add_prefix(IP_ADAPTER_ADDRESSES &a, const char *text, ULONG length) {
    IP_ADAPTER_PREFIX p = {};
    p.Address = address(text);
    p.PrefixLength = length;
    prefixes.push_back(p);
    IP_ADAPTER_PREFIX **link = &a.FirstPrefix;
    while (*link != nullptr) link = &(*link)->Next;
    *link = &prefixes.back();
  }
};

// What the fakes answer with, and counters of how often they were asked. Setting the data after
// the scan has run has no effect on its result.
struct Fakes {
  Host host;
  bool fail_adapters = false;
  int adapter_calls = 0;
  std::vector<INTERFACE_INFO> entries;
  int list_calls = 0;
  IP_ADAPTER_INFO info = {};
  int loaded = 0;
  int freed = 0;
};
// The replaced calls are plain functions with no argument for test state, so they find it here. It
// must be set before any of them runs.
Fakes *g_fakes = nullptr;

ULONG WINAPI fake_get_adapters_addresses(ULONG family, ULONG flags, PVOID,
                                         PIP_ADAPTER_ADDRESSES out, PULONG size) {
  ++g_fakes->adapter_calls;
  EXPECT_EQ(family, static_cast<ULONG>(AF_UNSPEC));
  EXPECT_NE(flags & GAA_FLAG_INCLUDE_PREFIX, 0u);
  // Decided before the size is looked at, so this failure does not look like a request for a
  // larger buffer.
  if (g_fakes->fail_adapters) return ERROR_NOT_SUPPORTED;
  if (g_fakes->host.adapters.empty()) return ERROR_NO_DATA;
  // The first answer asks for a larger buffer, as a busy host's does.
  if (*size < 4096) {
    *size = 4096;
    return ERROR_BUFFER_OVERFLOW;
  }
  *out = g_fakes->host.adapters.front();
  // Copying the first adapter is enough: its Next still points into the Host's vector, where the
  // rest of the chain is walked.
  return NO_ERROR;
}

// Follows the same protocol of asking twice: a short buffer gets the needed size back, and the
// next call gets the single entry.
ULONG WINAPI fake_get_adapters_info(PIP_ADAPTER_INFO out, PULONG size) {
  if (*size < sizeof(IP_ADAPTER_INFO)) {
    *size = sizeof(IP_ADAPTER_INFO);
    return ERROR_BUFFER_OVERFLOW;
  }
  *out = g_fakes->info;
  return NO_ERROR;
}

int fake_interface_list(INTERFACE_INFO *entries, DWORD bytes, DWORD *returned) {
  ++g_fakes->list_calls;
  // The first list is too small, as on a host with many interfaces.
  if (bytes < 200 * sizeof(INTERFACE_INFO)) return WSAEFAULT;
  // The copy has no check of its own against bytes; the test for 200 entries above covers it while
  // tests list fewer than that.
  const std::size_t n = g_fakes->entries.size();
  std::memcpy(entries, g_fakes->entries.data(), n * sizeof(INTERFACE_INFO));
  *returned = static_cast<DWORD>(n * sizeof(INTERFACE_INFO));
  return 0;
}

HMODULE WINAPI fake_load_a(LPCSTR name) {
  ++g_fakes->loaded;
  return std::strcmp(name, "iphlpapi.dll") == 0 ? kFakeModule : nullptr;
}
HMODULE WINAPI fake_load_w(LPCWSTR name) {
  ++g_fakes->loaded;
  return std::wcscmp(name, L"iphlpapi.dll") == 0 ? kFakeModule : nullptr;
}
FARPROC WINAPI fake_get_proc(HMODULE, LPCSTR name) {
  if (std::strcmp(name, "GetAdaptersAddresses") == 0) {
    // The step through void * avoids compiler warnings about casting between unlike function
    // types.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(fake_get_adapters_addresses));
  }
  if (std::strcmp(name, "GetAdaptersInfo") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(fake_get_adapters_info));
  }
  return nullptr;
}
BOOL WINAPI fake_free(HMODULE) {
  ++g_fakes->freed;
  return TRUE;
}

// The broadcast field stays zero, so the broadcast texts the tests expect have to be worked out
// from address and mask.
INTERFACE_INFO entry(const char *address, const char *mask) {
  INTERFACE_INFO e = {};
  e.iiAddress.AddressIn = v4(address);
  e.iiNetmask.AddressIn = v4(mask);
  return e;
}

class NetInterfaceWin : public testing::Test {
 protected:
  // The data pointer is set before the calls are replaced, and the list is created last, so
  // whatever creation calls already meets the fakes.
  void SetUp() override {
    g_fakes = &fakes;
    auto &a = ko::netscan_win::api();
    a.load_library_a = fake_load_a;
    a.load_library_w = fake_load_w;
    a.get_proc_address = fake_get_proc;
    a.free_library = fake_free;
    a.interface_list = fake_interface_list;
    ASSERT_EQ(ko_net_interface_list_create(&list), KO_OK);
  }
  // The list is released while the fakes are still in place, so a library freed at that point
  // would still be counted.
  void TearDown() override {
    ko_net_interface_list_release(list);
    ko::netscan_win::reset_api();
    EXPECT_EQ(fakes.freed, fakes.loaded);  // every library load is undone
    g_fakes = nullptr;
  }
  Fakes fakes;
  ko_net_interface_list_t *list = nullptr;
};

std::vector<const ko_address_info_t *> addresses(const ko_net_interface_t *i) {
  std::vector<const ko_address_info_t *> all;
  for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) all.push_back(a);
  return all;
}

// Six adapters go in and two interfaces come out: index 5, merged from two adapters, and the
// tunnel at index 9.
TEST_F(NetInterfaceWin, ScanDescribesAdaptersAndMergesThoseSharingAnIndex) {
  Host &h = fakes.host;
  IP_ADAPTER_ADDRESSES &eth = h.adapter(L"Ethernet \u00e9", 6, 5, 5, 0x55);
  h.add_address(eth, "192.168.1.10");
  h.add_address(eth, "2001:db8:1::5");
  h.add_address(eth, "fe80::1");
  h.add_address(eth, "fec0::3");
  // The IPv4 prefix comes first: the IPv6 mask must not come from it.
  h.add_prefix(eth, "192.168.1.0", 24);
  // A prefix that covers just the address itself. It stands before the /64 one, so a scan that
  // took the first IPv6 match would report a mask of all ones.
  h.add_prefix(eth, "2001:db8:1::5", 128);
  h.add_prefix(eth, "2001:db8:1::", 64);
  IP_ADAPTER_ADDRESSES &loop = h.adapter(L"Loopback", 24, 1, 1, 0x01);
  h.add_address(loop, "127.0.0.1");
  IP_ADAPTER_ADDRESSES &down = h.adapter(L"Down", 6, 8, 8, 0x08, IfOperStatusDown);
  h.add_address(down, "172.16.0.8");
  IP_ADAPTER_ADDRESSES &wifi = h.adapter(L"Wi-Fi", 71, 7, 7, 0x07);
  h.add_address(wifi, "fe80::2");  // link-local only: not listed
  IP_ADAPTER_ADDRESSES &second = h.adapter(L"Ethernet 2", 6, 5, 5, 0x66);
  h.add_address(second, "10.0.0.7");
  h.add_address(second, "192.168.1.10");  // already listed on index 5
  IP_ADAPTER_ADDRESSES &tunnel = h.adapter(L"Tunnel", 131, 0, 9, 0x09);
  h.add_address(tunnel, "2001:db8:2::9");  // no prefix: no mask
  fakes.entries = {entry("192.168.1.10", "255.255.255.0"), entry("10.0.0.7", "0.0.0.0")};
  // The interface list gives 10.0.0.7 no mask; the adapter-info list has it.
  std::strcpy(fakes.info.IpAddressList.IpAddress.String, "10.0.0.7");
  std::strcpy(fakes.info.IpAddressList.IpMask.String, "255.0.0.0");

  ASSERT_EQ(ko_net_interface_list_scan(list, 1), KO_OK);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->family, KO_NET_FAMILY_BOTH);

  const ko_net_interface_t *first = list->first;
  // The wide character U+00E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_STREQ(first->name, "Ethernet \xc3\xa9");
  EXPECT_EQ(first->mac[5], 0x55);  // the first adapter's MAC stays
  EXPECT_EQ(first->index, 5);
  EXPECT_EQ(first->type, KO_NET_INTERFACE_TYPE_ETHERNET);
  const auto a = addresses(first);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_STREQ(a[0]->address, "192.168.1.10");
  EXPECT_STREQ(a[0]->netmask, "255.255.255.0");
  EXPECT_STREQ(a[0]->subnet, "192.168.1.0");
  EXPECT_STREQ(a[0]->broadcast, "192.168.1.255");
  EXPECT_EQ(a[0]->family, KO_NET_FAMILY_IPV4);
  EXPECT_STREQ(a[1]->address, "2001:db8:1::5");
  // 64 prefix bits fill four groups of 16, and the zero groups are written out, not shortened to
  // "::".
  EXPECT_STREQ(a[1]->netmask, "ffff:ffff:ffff:ffff:0:0:0:0");
  EXPECT_STREQ(a[1]->subnet, "N/A");
  EXPECT_EQ(a[1]->scope_id, 5u);
  EXPECT_EQ(a[1]->family, KO_NET_FAMILY_IPV6);
  EXPECT_STREQ(a[2]->address, "10.0.0.7");
  EXPECT_STREQ(a[2]->netmask, "255.0.0.0");
  EXPECT_STREQ(a[2]->broadcast, "10.255.255.255");

  const ko_net_interface_t *second_listed = first->next;
  EXPECT_STREQ(second_listed->name, "Tunnel");
  EXPECT_EQ(second_listed->index, 9);  // IfIndex 0: the IPv6 index
  EXPECT_EQ(second_listed->type, KO_NET_INTERFACE_TYPE_OTHER);
  ASSERT_EQ(second_listed->address_count, 1);
  EXPECT_STREQ(second_listed->first_address->netmask, "N/A");

  // One call refused for its small buffer and one that succeeds with 4096 bytes.
  EXPECT_EQ(fakes.adapter_calls, 2);
  EXPECT_GE(fakes.list_calls, 2);
}

TEST_F(NetInterfaceWin, FailuresLeaveTheListAsItWas) {
  fakes.fail_adapters = true;
  EXPECT_EQ(ko_net_interface_list_scan(list, 0), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(list->count, 0);
  ko::netscan_win::api().load_library_a = [](LPCSTR) -> HMODULE { return nullptr; };
  EXPECT_EQ(ko_net_interface_list_scan(list, 0), KO_ERROR_PLATFORM_CALL_FAILED);
  // The library load still fails here, so this result shows that the null list is rejected before
  // anything is loaded.
  EXPECT_EQ(ko_net_interface_list_scan(nullptr, 0), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(NetInterfaceWin, Ipv4DetailsOfAnAddressNoInterfaceHas) {
  fakes.entries = {entry("192.168.1.10", "255.255.255.0")};
  char mask[KO_NET_ADDRESS_TEXT_SIZE], subnet[KO_NET_ADDRESS_TEXT_SIZE],
      broadcast[KO_NET_ADDRESS_TEXT_SIZE];
  EXPECT_EQ(get_ipv4_net_details(mask, subnet, broadcast, "192.168.1.11"),
            KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(get_ipv4_net_details(mask, subnet, broadcast, "192.168.1.10"), KO_OK);
  EXPECT_STREQ(subnet, "192.168.1.0");
  // An interface list that never fits ends instead of growing without end.
  ko::netscan_win::api().interface_list = [](INTERFACE_INFO *, DWORD, DWORD *) {
    return static_cast<int>(WSAEFAULT);
  };
  EXPECT_EQ(get_ipv4_net_details(mask, subnet, broadcast, "192.168.1.10"),
            KO_ERROR_PLATFORM_CALL_FAILED);
}

// The real calls under Wine: whatever the prefix's adapters are, the scan
// answers and lists no loopback or local-scope address.
TEST(NetInterfaceWinReal, ScanOfThisHost) {
  ko_net_interface_list_t *list = nullptr;
  ASSERT_EQ(ko_net_interface_list_create(&list), KO_OK);
  const int rc = ko_net_interface_list_scan(list, 0);
  // A host may have nothing to report, so both results pass. The list is walked after either one.
  EXPECT_TRUE(rc == KO_OK || rc == KO_ERROR_PLATFORM_CALL_FAILED) << rc;
  for (const ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      EXPECT_STRNE(a->address, "127.0.0.1");
      EXPECT_FALSE(ko_is_ipv6_linklocal(a->address)) << a->address;
    }
  }
  ko_net_interface_list_release(list);
}

}  // namespace
