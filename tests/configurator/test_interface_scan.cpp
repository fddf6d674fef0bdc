// The Linux interface scan, the scope look-up and the network section, each
// inside a private network namespace with veth interfaces carrying known
// addresses.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configurator_test_support.h"
#include "ko/ko_net_interface.h"
#include "ko/ko_system_property.h"
#include "support/handle.h"

namespace {

using cfgtest::PrivateNetwork;

using List = ko_test::Handle<ko_net_interface_list_t, ko_net_interface_list_release>;

// Returns a scanned list that releases itself. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value; a failed scan is therefore reported while the test goes on.
List scan(uint8_t include_all) {
  ko_net_interface_list_t *list = nullptr;
  EXPECT_EQ(ko_net_interface_list_create(&list), KO_OK);
  EXPECT_EQ(ko_net_interface_list_scan(list, include_all), KO_OK);
  return List(list);
}

// Returns the first interface of that name or nullptr. The pointer belongs to the list and must
// not be used after a rescan or after the list is gone.
const ko_net_interface_t *find_interface(const ko_net_interface_list_t *list, const char *name) {
  for (const ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    if (std::strcmp(i->name, name) == 0) return i;
  }
  return nullptr;
}

// Compares the text as the scan wrote it, so a link-local address has to be given with its scope,
// as in "fe80::2%v0", and an IPv6 address in its shortened form.
const ko_address_info_t *find_address(const ko_net_interface_t *i, const char *text) {
  for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
    if (std::strcmp(a->address, text) == 0) return a;
  }
  return nullptr;
}

// Each test gets its own network namespace, so interfaces and addresses made by one test are not
// seen by another or by the host.
class InterfaceScan : public ::testing::Test {
 protected:
  void SetUp() override { CFGTEST_REQUIRE_NAMESPACE(net); }
  PrivateNetwork net;
};

// nodad turns off duplicate address detection, so an address is usable at once instead of staying
// tentative for a while.
TEST_F(InterfaceScan, LoopbackAndLinkLocalAreListedOnlyWithIncludeAll) {
  ASSERT_TRUE(PrivateNetwork::ip("link set lo up"));
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add fe80::2/64 dev v0 nodad"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add fec0::3/64 dev v0 nodad"));

  // The loopback addresses, fe80::2 and fec0::3 are all filtered out, and an interface left
  // without an address is not listed either, so the list is empty although two interfaces have
  // addresses.
  List narrow = scan(0);
  EXPECT_EQ(narrow->count, 0);
  EXPECT_EQ(narrow->first, nullptr);

  List all = scan(1);
  const ko_net_interface_t *lo = find_interface(all.get(), "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_NE(find_address(lo, "127.0.0.1"), nullptr);
  EXPECT_NE(find_address(lo, "::1"), nullptr);
  const ko_net_interface_t *v0 = find_interface(all.get(), "v0");
  ASSERT_NE(v0, nullptr);
  const ko_address_info_t *link_local = find_address(v0, "fe80::2%v0");
  ASSERT_NE(link_local, nullptr);
  // The text carries the scope as the interface name, the field carries it as the index; both must
  // mean v0.
  EXPECT_EQ(link_local->scope_id, if_nametoindex("v0"));
  EXPECT_NE(find_address(v0, "fec0::3"), nullptr);
}

// The system reports one entry for each address, and the alias entry goes by its label "v0:1"
// instead of "v0". The scan has to bring them all together in one interface.
TEST_F(InterfaceScan, EntriesOfOneInterfaceMergeIntoOneWithAllItsAddresses) {
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("link set v0 address 02:00:00:aa:bb:01"));
  ASSERT_TRUE(PrivateNetwork::ip("addr add 10.1.2.3/24 dev v0"));
  ASSERT_TRUE(PrivateNetwork::ip("addr add 10.1.2.4/24 dev v0 label v0:1"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add ::ffff:10.9.8.7/128 dev v0 nodad"));
  ASSERT_TRUE(PrivateNetwork::ip("link set v1 down"));
  ASSERT_TRUE(PrivateNetwork::ip("addr add 10.7.7.7/24 dev v1"));  // down: not listed

  List list = scan(0);
  ASSERT_EQ(list->count, 1);
  const ko_net_interface_t *v0 = list->first;
  EXPECT_STREQ(v0->name, "v0");
  EXPECT_EQ(v0->index, if_nametoindex("v0"));
  const unsigned char mac[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01};
  EXPECT_EQ(std::memcmp(v0->mac, mac, 6), 0);
  // The two IPv4 addresses, the global IPv6 address and the mapped one. A link-local address that
  // the kernel adds by itself is not counted, because the scan runs without include_all.
  EXPECT_EQ(v0->address_count, 4);
  EXPECT_EQ(v0->family, KO_NET_FAMILY_BOTH);
  EXPECT_EQ(list->family, KO_NET_FAMILY_BOTH);
  // The scan leaves the type open; get_interface_type fills it in on request, as shown further
  // down.
  EXPECT_EQ(v0->type, KO_NET_INTERFACE_TYPE_UNKNOWN);

  const ko_address_info_t *v4 = find_address(v0, "10.1.2.3");
  ASSERT_NE(v4, nullptr);
  EXPECT_STREQ(v4->netmask, "255.255.255.0");
  EXPECT_STREQ(v4->subnet, "10.1.2.0");
  EXPECT_STREQ(v4->broadcast, "10.1.2.255");
  EXPECT_EQ(v4->family, KO_NET_FAMILY_IPV4);
  EXPECT_EQ(v4->scope_id, 0u);
  EXPECT_NE(find_address(v0, "10.1.2.4"), nullptr);  // from the alias entry

  const ko_address_info_t *v6 = find_address(v0, "2001:db8::1");
  ASSERT_NE(v6, nullptr);
  // IPv6 has neither a subnet text nor a broadcast address here, so both fields say "N/A" instead
  // of staying empty.
  EXPECT_STREQ(v6->subnet, "N/A");
  EXPECT_STREQ(v6->broadcast, "N/A");
  EXPECT_EQ(v6->scope_id, v0->index);
  // The mask is compared in expanded form, so the test does not depend on how the scan shortens a
  // run of zero groups.
  char expanded[KO_NET_ADDRESS_TEXT_SIZE];
  expand_ipv6_address(expanded, v6->netmask);
  EXPECT_STREQ(expanded, "ffff:ffff:ffff:ffff:0:0:0:0");

  const ko_address_info_t *mapped = find_address(v0, "::ffff:10.9.8.7");
  ASSERT_NE(mapped, nullptr);
  // Expansion writes out the zero groups but keeps the dotted IPv4 tail of a mapped address.
  expand_ipv6_address(expanded, mapped->address);
  EXPECT_STREQ(expanded, "0:0:0:0:0:ffff:10.9.8.7");

  // A veth is no wireless interface.
  ko_net_interface_t copy = *v0;
  // The type is looked up on a copy, so the list keeps its own value. The function needs an open
  // socket, and descriptor 0 is refused like a missing interface.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(get_interface_type(&copy, sock), KO_OK);
  EXPECT_EQ(copy.type, KO_NET_INTERFACE_TYPE_ETHERNET);
  EXPECT_EQ(get_interface_type(nullptr, sock), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(get_interface_type(&copy, 0), KO_ERROR_BAD_ARGUMENT);
  close(sock);

  // A rescan starts from an empty list: nothing is listed twice.
  ASSERT_EQ(ko_net_interface_list_rescan(list.get(), 0), KO_OK);
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(list->first->address_count, 4);
}

// Loopback is up and first in line, and the global address on v1 makes that interface a candidate
// as well. Taking the first or any IPv6 interface would give the wrong scope; only the owner of
// fe80::2, v0, is right.
TEST_F(InterfaceScan, ALinkLocalAddressTakesTheScopeOfItsOwnInterface) {
  ASSERT_TRUE(PrivateNetwork::ip("link set lo up"));  // the first IPv6 interface
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add 2001:db8::1/64 dev v1 nodad"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add fe80::2/64 dev v0 nodad"));
  List list = scan(1);
  const std::string own = "fe80::2%" + std::to_string(if_nametoindex("v0"));

  char out[KO_NET_V6_FORMAT_SIZE];
  // With 1 as the last argument the result is put in brackets, with the scope inside them. The
  // next call passes 0 and gets no brackets.
  EXPECT_EQ(ko_format_v6_addr_with_scope(list.get(), "[fe80::2]", out, 1), 1);
  EXPECT_EQ(std::string(out), "[" + own + "]");
  // The scope 99 in the input is replaced by that of the owning interface and not trusted.
  EXPECT_EQ(ko_format_v6_addr_with_scope(list.get(), "fe80::2%99", out, 0), 1);
  EXPECT_EQ(std::string(out), own);

  // An address of no local interface takes the first scope that resolves.
  EXPECT_EQ(ko_format_v6_addr_with_scope(list.get(), "fe80::77", out, 0), 1);
  // The 1 is the index of the loopback interface, the first in a new namespace.
  EXPECT_EQ(std::string(out), "fe80::77%1");

  addrinfo *result = nullptr;
  // The address is passed without a scope, and the result must still carry that of v0, or a
  // connection to a link-local address would not know its interface. The caller frees the result
  // with freeaddrinfo.
  ASSERT_EQ(ko_create_addrinfo_struct(list.get(), "fe80::2", "8080", &result, 0), 0);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->ai_family, AF_INET6);
  const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(result->ai_addr);
  EXPECT_EQ(v6->sin6_scope_id, if_nametoindex("v0"));
  EXPECT_EQ(ntohs(v6->sin6_port), 8080);
  freeaddrinfo(result);
  // A missing port is reported as an error through the return value.
  EXPECT_NE(ko_create_addrinfo_struct(list.get(), "fe80::2", nullptr, &result, 1), 0);
}

// Adds a system property object to the private network. The section is collected when a test first
// asks for it, so addresses must be set up before that call.
class NetworkSection : public InterfaceScan {
 protected:
  void SetUp() override {
    InterfaceScan::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(ko_system_property_create(&object, nullptr, nullptr), KO_OK);
  }
  // Also runs after a skipped SetUp, when object is still null.
  void TearDown() override { ko_system_property_release(object); }
  ko_system_property_t *object = nullptr;
};

// The IPv6 address is global and was added first, yet the self-assigned IPv4 address is chosen:
// the family counts more than the reach of the address.
TEST_F(NetworkSection, SelfAssignedIpv4IsPreferredToIpv6) {
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("link set v0 address 02:00:00:aa:bb:02"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add 2001:db8::5/64 dev v0 nodad"));
  ASSERT_TRUE(PrivateNetwork::ip("addr add 169.254.3.4/16 dev v0"));
  ko_system_property_network_t *network = ko_system_property_network_get(object, 0);
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->collected, 1);
  EXPECT_STREQ(network->address, "169.254.3.4");
  EXPECT_STREQ(network->expanded_address, "169.254.3.4");
  EXPECT_STREQ(network->preferred_address, "169.254.3.4");
  EXPECT_STREQ(network->subnet, "169.254.0.0");
  EXPECT_STREQ(network->subnet_mask, "255.255.0.0");
  // The hardware address is written as twelve upper-case digits without separators.
  EXPECT_STREQ(network->mac_text, "020000AABB02");
  EXPECT_STRNE(network->fqdn, "");
  ASSERT_NE(network->interfaces, nullptr);
  EXPECT_EQ(network->interfaces->count, 1);
}

// The address is kept as found and in expanded form side by side. With only IPv6 at hand, the mask
// field holds the IPv6 mask in expanded form.
TEST_F(NetworkSection, WithoutIpv4TheFirstIpv6AddressIsTaken) {
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
  ko_system_property_network_t *network = ko_system_property_network_get(object, 0);
  EXPECT_STREQ(network->address, "2001:db8::1");
  EXPECT_STREQ(network->expanded_address, "2001:db8:0:0:0:0:0:1");
  EXPECT_STREQ(network->subnet_mask, "ffff:ffff:ffff:ffff:0:0:0:0");

  EXPECT_EQ(ko_system_property_network_is_ipexist(object, "2001:db8::1"),
            KO_ERROR_PLATFORM_CALL_FAILED);  // compared in expanded form
  // A caller has to expand an address before asking for it, since the comparison is on text.
  EXPECT_EQ(ko_system_property_network_is_ipexist(object, "2001:db8:0:0:0:0:0:1"), KO_OK);
  // A null object is accepted and simply ends in "not found", the same code as for an address the
  // host lacks. A null address is a bad argument.
  EXPECT_EQ(ko_system_property_network_is_ipexist(nullptr, "2001:db8:0:0:0:0:0:2"),
            KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_system_property_network_is_ipexist(object, nullptr), KO_ERROR_BAD_ARGUMENT);
}

// Follows one object through three states of the host: a single address, a second one that would
// be preferred by order, and the loss of the first.
TEST_F(NetworkSection, TheChosenAddressSticksWhileTheHostHasIt) {
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  // Which end of the veth pair got the lower index is not assumed but looked up, because the
  // listing order decides which address a new object takes.
  const unsigned first_index = std::min(if_nametoindex("v0"), if_nametoindex("v1"));
  const std::string low = if_nametoindex("v0") == first_index ? "v0" : "v1";
  const std::string high = low == "v0" ? "v1" : "v0";
  ASSERT_TRUE(PrivateNetwork::ip("addr add 10.0.0.2/24 dev " + high));
  EXPECT_STREQ(ko_system_property_network_get(object, 0)->address, "10.0.0.2");

  // A new address on the interface listed first: a fresh object takes it,
  // the old one keeps its choice.
  ASSERT_TRUE(PrivateNetwork::ip("addr add 10.0.1.1/24 dev " + low));
  ko_system_property_t *fresh = nullptr;
  ASSERT_EQ(ko_system_property_create(&fresh, nullptr, nullptr), KO_OK);
  EXPECT_STREQ(ko_system_property_network_get(fresh, 0)->address, "10.0.1.1");
  ko_system_property_release(fresh);
  EXPECT_STREQ(ko_system_property_network_get(object, 1)->address, "10.0.0.2");

  // Once it is gone, the choice moves on.
  ASSERT_TRUE(PrivateNetwork::ip("addr del 10.0.0.2/24 dev " + high));
  EXPECT_STREQ(ko_system_property_network_get(object, 1)->address, "10.0.1.1");
}

// No interface is created, so the namespace offers no address. The getter still returns a section,
// marked as not collected, while the direct call and the full scan report the failure.
TEST_F(NetworkSection, AHostWithoutAddressesLeavesTheSectionUncollected) {
  ko_system_property_network_t *network = ko_system_property_network_get(object, 0);
  EXPECT_EQ(network->collected, 0);
  EXPECT_EQ(system_property_network_get(network), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_system_property_scan(object), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_system_property_cluster_get(object, 0)->collected, 1);  // the scan went on
}

}  // namespace
