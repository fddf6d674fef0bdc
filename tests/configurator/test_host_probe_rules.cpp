// Decisions of the Windows host probes and the address arithmetic of the
// Windows interface scan, on values alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/platform/ko_host_probe_rules.h"
#include "utils/platform/ko_net_interface_rules.h"

namespace {

using namespace ko::hostprobe;
using namespace ko::netscan;

// Each row pairs the chassis types of a host with the answer expected for them. Types such as 16,
// 25 and 30 decide nothing: {3, 16} is still "0" from the 3, and {16} alone gives the empty text,
// as does a list without types. A deciding 9 outweighs the 3 before it in {3, 9}, and in {11, 16,
// 2} the "1" survives the undecided types that follow.
TEST(HostProbeRules, PortableFromChassisTypes) {
  struct Row {
    std::vector<int> types;
    const char *answer;
  };
  const Row rows[] = {
      {{10}, "1"},          {{3, 16}, "0"}, {{16}, ""},         {{}, ""},
      {{1, 2, 25, 30}, ""}, {{14}, "1"},    {{8, 3}, "0"},      {{3, 9}, "1"},
      {{12, 13}, "0"},      {{24}, "0"},    {{11, 16, 2}, "1"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(portable_from_chassis(row.types), row.answer);
  }
  // The battery flag is the second source for the same question. 128 is the Windows value for "no
  // system battery" and 255 for "unknown status", so only the latter gives "N/A"; the two other
  // flags tested come from a host with a battery and count as portable.
  EXPECT_STREQ(portable_from_battery_flag(128), "0");
  EXPECT_STREQ(portable_from_battery_flag(255), "N/A");
  EXPECT_STREQ(portable_from_battery_flag(1), "1");
  EXPECT_STREQ(portable_from_battery_flag(8), "1");
}

// add() returns whether the entry was taken, so the expectations follow the list step by step.
// With true in the constructor, "DWM-1" is refused but "DWM-x" is kept: the prefix alone is not
// enough to drop a name. An empty name and a repeated one are refused too.
TEST(HostProbeRules, UserListDropsWindowManagerAccountsAndRepeats) {
  UserList later(true);
  EXPECT_TRUE(later.add({"alice", {}}, false));
  EXPECT_FALSE(later.add({"DWM-1", {}}, false));
  EXPECT_FALSE(later.add({"alice", {}}, false));
  EXPECT_FALSE(later.add({"", {}}, false));
  EXPECT_TRUE(later.add({"DWM-x", {}}, false));
  EXPECT_EQ(join_user_names(later), "alice,DWM-x");

  // With false in the constructor, "DWM-1" is an ordinary user name and stays in the list.
  UserList older(false);
  EXPECT_TRUE(older.add({"DWM-1", {}}, false));
  EXPECT_EQ(join_user_names(older), "DWM-1");
}

// The last argument of add() turns the SID comparison on for that one call. "DOMAIN\\bob" differs
// from "bob" as text and is refused by its SID alone, while carol carries the same SID and is
// taken because her call does not ask for the comparison.
TEST(HostProbeRules, UserListComparesSidsOnlyWhenAsked) {
  const std::vector<std::uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  UserList list(true);
  EXPECT_TRUE(list.add({"bob", sid}, true));
  // The same logon under another name form.
  EXPECT_FALSE(list.add({"DOMAIN\\bob", sid}, true));
  EXPECT_TRUE(list.add({"carol", sid}, false));
  EXPECT_TRUE(list.add({"dave", {9, 9}}, true));
  EXPECT_EQ(join_user_names(list), "bob,carol,dave");
}

// 60 + 1 + 60 + 1 + 1 gives 123 characters up to "c". Another comma and ten letters would make
// 134, so the last name is left out whole: its comma stays as character 124 and the three dots end
// the text at 127, which leaves room for the terminator in a field of 128.
TEST(HostProbeRules, JoinedUsersStayWithinTheField) {
  UserList list(false);
  const std::string long_name(60, 'a');
  list.add({long_name, {}}, false);
  list.add({std::string(60, 'b'), {}}, false);
  list.add({"c", {}}, false);  // 122 + 1 fits
  list.add({std::string(10, 'd'), {}}, false);
  const std::string joined = join_user_names(list);
  ASSERT_EQ(joined.size(), 127u);
  EXPECT_EQ(joined.substr(0, 124), long_name + "," + std::string(60, 'b') + ",c,");
  EXPECT_EQ(joined.substr(124), "...");
  EXPECT_EQ(join_user_names(UserList(false)), "");
}

// The first argument tells whether the cluster functions are there at all. Without them the code
// is '4' even for state 19, so the state counts only when the first argument is true. A state
// outside the table gives the null character, not a digit.
TEST(HostProbeRules, ClusterStateCodes) {
  EXPECT_EQ(cluster_state_code(false, 19), '4');
  EXPECT_EQ(cluster_state_code(true, 0), '0');
  EXPECT_EQ(cluster_state_code(true, 19), '1');
  EXPECT_EQ(cluster_state_code(true, 3), '2');
  EXPECT_EQ(cluster_state_code(true, 1), '3');
  EXPECT_EQ(cluster_state_code(true, 7), '\0');
}

// The second long name would bring the text to 2007 characters, so it is replaced by the dots as a
// whole and never cut in the middle. What was joined before it, including its separator, stays.
TEST(HostProbeRules, ClusterNodesJoinWithinTheirLimit) {
  EXPECT_EQ(join_cluster_nodes({L"node1", L"node2"}), L"node1;node2");
  EXPECT_EQ(join_cluster_nodes({}), L"");
  const std::wstring big(1000, L'n');
  const std::wstring joined = join_cluster_nodes({big, L"short", big});
  EXPECT_EQ(joined, big + L";short;...");
}

// Markup characters and control characters become '?' one for one, so the length does not change.
// Tab, line feed, carriage return and 0x85 are the control characters seen to pass. A text of 400
// characters is cut to 259, one less than a buffer of 260 with its terminator.
TEST(HostProbeRules, WmiTextsAreCleaned) {
  EXPECT_EQ(clean_wmi_text(L"A<b>&\"c'\t\n\r"), L"A?b???c?\t\n\r");
  EXPECT_EQ(clean_wmi_text(std::wstring(L"x\x01y\x7f\x85\x9f", 6)), L"x?y?\x85?");
  EXPECT_EQ(clean_wmi_text(std::wstring(400, L'z')).size(), 259u);
  // An identifier made of zeros only or of F digits only identifies no machine, so both forms must
  // be recognised as placeholders.
  EXPECT_TRUE(is_placeholder_uuid(L"00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(is_placeholder_uuid(L"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"));
  EXPECT_FALSE(is_placeholder_uuid(L"4C4C4544-0042-3510-8052-B4C04F4E3732"));
}

TEST(HostProbeRules, DisksTimeZoneNamesAndProcessors) {
  EXPECT_EQ(megabytes_text(0), "0.00");
  // The size is 3 MiB plus one byte less than another, and the rest is dropped instead of rounded:
  // the result is "3.00", not "4.00".
  EXPECT_EQ(megabytes_text(1048576u * 3 + 1048575u), "3.00");
  EXPECT_EQ(megabytes_text(512ull << 30), "524288.00");
  // Bit 0 stands for A, so 0b1100 with bits 2 and 3 set gives C and D. Bit 25 is Z, and bit 26
  // lies past the alphabet and yields no letter.
  EXPECT_EQ(drive_letters(0b1100), (std::vector<char>{'C', 'D'}));
  EXPECT_EQ(drive_letters(1u << 25 | 1u), (std::vector<char>{'A', 'Z'}));
  EXPECT_EQ(drive_letters(1u << 26), std::vector<char>{});
  // The first argument is the result of the Windows time zone call. For 2, daylight time, the
  // second bias is added: -60 + -60 = -120. For 1, standard time, the base bias stands alone, and
  // for 0xFFFFFFFF, the failure value, the bias is 0.
  EXPECT_EQ(time_zone_bias(2, -60, -60), -120);
  EXPECT_EQ(time_zone_bias(1, -60, -60), -60);
  EXPECT_EQ(time_zone_bias(0xFFFFFFFFu, -60, -60), 0);
  // The workgroup is appended only when it says something: "N/A" and the empty text both leave the
  // bare host name, without a trailing dot. The result is limited to 259 characters.
  EXPECT_EQ(fqdn_fallback("host", "WORKGROUP"), "host.WORKGROUP");
  EXPECT_EQ(fqdn_fallback("host", "N/A"), "host");
  EXPECT_EQ(fqdn_fallback("host", ""), "host");
  EXPECT_EQ(fqdn_fallback(std::string(300, 'h'), "W").size(), 259u);
  // Two processor groups of 40 and 24 logical processors.
  EXPECT_EQ(processor_count({(1ull << 40) - 1, (1ull << 24) - 1}), 64);
  // One full group has all 64 bits set, the largest mask a group can have.
  EXPECT_EQ(processor_count({~0ull}), 64);
}

TEST(NetInterfaceRules, Ipv4Details) {
  const auto address = parse_ipv4("192.168.1.10");
  const auto mask = parse_ipv4("255.255.255.0");
  ASSERT_TRUE(address && mask);
  const Ipv4Details d = ipv4_details(*address, *mask);
  EXPECT_EQ(d.netmask, "255.255.255.0");
  EXPECT_EQ(d.subnet, "192.168.1.0");
  EXPECT_EQ(d.broadcast, "192.168.1.255");
  const Ipv4Details odd = ipv4_details(*parse_ipv4("10.1.2.3"), *parse_ipv4("255.240.0.0"));
  EXPECT_EQ(odd.subnet, "10.0.0.0");
  EXPECT_EQ(odd.broadcast, "10.15.255.255");
  // The parser wants exactly four numbers up to 255 with nothing around them; even a trailing
  // blank makes it fail.
  for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

// Builds an address from its leading bytes; those not given stay zero, so {0xfe, 0x80} is fe80::.
// The list may hold sixteen values at most, the length of an IPv6 address.
Ipv6Bytes bytes(std::initializer_list<int> head) {
  Ipv6Bytes b{};
  int i = 0;
  for (int v : head) b[i++] = static_cast<std::uint8_t>(v);
  return b;
}

// Both the host route and the interface's own prefix cover the address, and the host route comes
// first in the list. The mask must still come from the 64-bit prefix, so a length of 128 is passed
// over.
TEST(NetInterfaceRules, Ipv6NetmaskComesFromACoveringIpv6Prefix) {
  const Ipv6Bytes address = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  Prefix v4;  // an IPv4 prefix listed first never gives the IPv6 mask
  v4.ipv6 = false;
  v4.length = 24;
  Prefix other;  // another network's prefix
  other.ipv6 = true;
  other.bytes = bytes({0xfe, 0x80});
  other.length = 10;
  Prefix host;  // the host route
  host.ipv6 = true;
  host.bytes = address;
  host.length = 128;
  Prefix own;
  own.ipv6 = true;
  own.bytes = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1});
  own.length = 64;
  EXPECT_EQ(ipv6_netmask(address, {v4, other, host, own}), "ffff:ffff:ffff:ffff:0:0:0:0");
  // Without the 64-bit prefix no usable one is left: the first is IPv4, the second covers another
  // network and the third is the host route.
  EXPECT_EQ(ipv6_netmask(address, {v4, other, host}), "N/A");
  EXPECT_EQ(ipv6_netmask(address, {}), "N/A");
  EXPECT_EQ(ipv6_mask_text(0), "0:0:0:0:0:0:0:0");
  // 65 bits fill four groups and set the top bit of the fifth, hence 8000. With 127 bits only the
  // last bit is clear, hence fffe.
  EXPECT_EQ(ipv6_mask_text(65), "ffff:ffff:ffff:ffff:8000:0:0:0");
  EXPECT_EQ(ipv6_mask_text(127), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
  EXPECT_EQ(ipv6_mask_text(128), "N/A");
  // The two addresses first differ in the 48th bit, the last bit of the sixth byte (0 against 1).
  // Comparing 47 bits therefore succeeds and comparing 48 fails, which checks lengths that are no
  // multiple of eight.
  EXPECT_TRUE(prefix_covers(bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0}), 47, address));
  EXPECT_FALSE(prefix_covers(bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0}), 48, address));
}

// Two neighbouring ranges count as local: fe80::/10, whose second byte runs from 0x80 to 0xbf, and
// fec0::/10 from 0xc0 to 0xff. 0x7f lies just below the first.
TEST(NetInterfaceRules, LocalScopeIsReadFromTheAddressBytes) {
  EXPECT_TRUE(is_local_ipv6(bytes({0xfe, 0x80})));
  EXPECT_TRUE(is_local_ipv6(bytes({0xfe, 0xbf})));  // still fe80::/10
  EXPECT_TRUE(is_local_ipv6(bytes({0xfe, 0xc0})));
  EXPECT_TRUE(is_local_ipv6(bytes({0xfe, 0xff})));
  EXPECT_FALSE(is_local_ipv6(bytes({0xfe, 0x7f})));
  // A global address whose text holds "fe80" is not local.
  EXPECT_FALSE(is_local_ipv6(bytes({0x20, 0x01, 0x0d, 0xb8, 0xfe, 0x80})));
  EXPECT_EQ(interface_type(71), 2);
  EXPECT_EQ(interface_type(6), 1);
  EXPECT_EQ(interface_type(131), 3);
}

}  // namespace
