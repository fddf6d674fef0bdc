// Address-text routines and the interface list records, from tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ko/ko_net_interface.h"

namespace {

// Feeds literal addresses to the expand, format, compare and split routines and checks the exact
// text or code they answer, then builds interface records by hand to check how a list merges them
// without scanning the machine. The helpers expand and format wrap the calls that fill a caller's
// buffer; address and interface_with make heap records. Such a record belongs to the test until it
// is added to an interface or list, which takes it over and sets the test's pointer to null.
std::string expand(const char *text) {
  char out[KO_NET_ADDRESS_TEXT_SIZE];
  EXPECT_EQ(expand_ipv6_address(out, text), KO_OK);
  return out;
}

std::string format(const char *text, uint8_t bracket) {
  char out[KO_NET_V6_FORMAT_SIZE];
  // Filled with a visible character so that an output left unwritten or unterminated does not pass
  // as an empty text.
  std::memset(out, 'x', sizeof(out));
  ko_format_v6_addr(text, out, bracket);
  return out;
}

TEST(AddressText, ExpandIpv6) {
  const struct {
    const char *text;
    const char *expanded;
  } cases[] = {
      {"fe80::1", "fe80:0:0:0:0:0:0:1"},
      {"1::2:3", "1:0:0:0:0:0:2:3"},
      {"fe80::", "fe80:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"fe80::5%eth0", "fe80:0:0:0:0:0:0:5"},
      {"febf::5%eth0", "febf:0:0:0:0:0:0:5"},  // all of fe80::/10 is link-local
      {"fec0::5%2", "fec0:0:0:0:0:0:0:5"},
      {"ff02::1%eth0", "ff02:0:0:0:0:0:0:1%eth0"},  // the scope of other addresses stays
      {"2001:db8::1", "2001:db8:0:0:0:0:0:1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1"},
      // An embedded IPv4 tail stands for two groups.
      {"::ffff:10.9.8.7", "0:0:0:0:0:ffff:10.9.8.7"},
      {"64:ff9b::192.0.2.1", "64:ff9b:0:0:0:0:192.0.2.1"},
      {"192.168.1.10", "192.168.1.10"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.text), c.expanded) << c.text;

  // Long hostile input stays within the output.
  const std::string colons(500, ':');
  // Only the bound is checked here, not the text: the result has to be terminated within the
  // buffer, whatever was cut.
  EXPECT_LT(expand(colons.c_str()).size(), size_t{KO_NET_ADDRESS_TEXT_SIZE});
  const std::string long_text = "1::" + std::string(400, 'f');
  EXPECT_LT(expand(long_text.c_str()).size(), size_t{KO_NET_ADDRESS_TEXT_SIZE});
  char out[KO_NET_ADDRESS_TEXT_SIZE];
  EXPECT_EQ(expand_ipv6_address(nullptr, "::1"), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(expand_ipv6_address(out, nullptr), KO_ERROR_BAD_ARGUMENT);
}

// The bracket flag keeps brackets that the input had and never adds them. What follows the closing
// bracket, such as ":443", is dropped, and a missing closing bracket is tolerated. In
// "[fe80::1%2]" the scope goes with either flag value.
TEST(AddressText, FormatV6RemovesBracketsAndLocalScopes) {
  const struct {
    const char *text;
    uint8_t bracket;
    const char *out;
  } cases[] = {
      {"[fe80::1%2]", 1, "[fe80::1]"},
      {"[fe80::1%2]", 0, "fe80::1"},
      {"FE80::1%2", 0, "FE80::1%2"},   // the prefix test is case-sensitive here
      {"fec0::1%eth0", 1, "fec0::1"},  // not bracketed: no brackets added
      {"[2001:db8::1]:443", 1, "[2001:db8::1]"},
      {"[2001:db8::1", 0, "2001:db8::1"},
      {"ff02::1%3", 0, "ff02::1%3"},
      {"10.0.0.1", 1, "10.0.0.1"},
  };
  for (const auto &c : cases) EXPECT_EQ(format(c.text, c.bracket), c.out) << c.text;

  // The output never runs past its size.
  const std::string huge(5000, 'a');
  // The 16 extra bytes show an overrun. The 5000 characters are cut to the size less one, the
  // terminator takes the last byte of the size, and the byte after it must still be 'x'.
  char out[KO_NET_V6_FORMAT_SIZE + 16];
  std::memset(out, 'x', sizeof(out));
  ko_format_v6_addr(huge.c_str(), out, 0);
  EXPECT_EQ(std::strlen(out), size_t{KO_NET_V6_FORMAT_SIZE - 1});
  EXPECT_EQ(out[KO_NET_V6_FORMAT_SIZE], 'x');
  ko_format_v6_addr(nullptr, out, 0);  // nothing happens
}

TEST(AddressText, FormatWithScopeOutsideLocalRanges) {
  ko_net_interface_list_t *list = nullptr;
  ASSERT_EQ(ko_net_interface_list_create(&list), KO_OK);
  char out[KO_NET_V6_FORMAT_SIZE];
  EXPECT_EQ(ko_format_v6_addr_with_scope(list, "10.0.0.1", out, 1), 0);
  EXPECT_STREQ(out, "10.0.0.1");
  // The new list holds no interfaces, so a link-local address finds no scope: the answer is 1 and
  // the output is empty. The IPv4 address above needs no scope and is copied with answer 0.
  EXPECT_EQ(ko_format_v6_addr_with_scope(list, "fe80::1", out, 0), 1);
  EXPECT_STREQ(out, "");  // no interface gives a scope
  EXPECT_EQ(ko_format_v6_addr_with_scope(nullptr, "fe80::1", out, 0), 0);
  addrinfo *result = nullptr;
  // Failure is -1 here, not a KO_ERROR code. An empty host and a null list are both refused, so
  // there is no result to free.
  EXPECT_EQ(ko_create_addrinfo_struct(list, "", nullptr, &result, 0), -1);
  EXPECT_EQ(ko_create_addrinfo_struct(nullptr, "127.0.0.1", nullptr, &result, 0), -1);
  ko_net_interface_list_release(list);
}

// The pattern comes first and has to equal the text or be its tail, starting at a label or group
// boundary. "example.com" is the tail of "evilexample.com" but follows an 'l', so it fails; "1::1"
// fails in "2001::1" because a digit precedes it. Only the first occurrence is tried, which is why
// "a.b" does not match "a.b.c.a.b". A pattern that is empty, or empty once its bracket is removed,
// matches nothing.
TEST(AddressText, ComparePeerAddress) {
  const struct {
    const char *pattern;
    const char *text;
    int match;
  } cases[] = {
      {"Example.COM", "example.com", 1},
      {"b.c", "a.b.c", 1},
      {"example.com", "www.example.com", 1},
      {"example.com", "evilexample.com", 0},  // whole labels only
      {".example.com", "www.example.com", 1},
      {"a.b", "a.b.c.a.b", 0},   // the first occurrence does not end the text
      {"0.0.1", "10.0.0.1", 1},  // whole groups of an IPv4 text
      {"0.1", "10.0.0.01", 0},
      {"1::1", "2001::1", 0},  // whole IPv6 groups only
      {"db8::1", "2001:db8::1", 1},
      {"fe80::1", "[fe80::1%eth0]", 1},  // equal once formatted
      {"[2001:db8::5]", "2001:db8::5", 1},
      {"example.com", "example.org", 0},
      {"", "x", 0},
      {"", "[]", 0},
      {"[", "[]", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ko_compare_with_peer_address(c.pattern, c.text), c.match)
        << c.pattern << " vs " << c.text;
  }
  EXPECT_EQ(ko_compare_with_peer_address(nullptr, "x"), 0);
  EXPECT_EQ(ko_compare_with_peer_address("x", nullptr), 0);
}

// Only the first group decides, and it needs all four digits and a colon after it: "2001:fe80::1"
// has the prefix in the wrong group, "fe8::1" is a different number, and "fe80.example.com" is a
// host name. The rows with febf and feff are the upper ends of the two ranges.
TEST(AddressText, LinkLocalAndSiteLocalLookAtThePrefix) {
  const struct {
    const char *text;
    int link_local;
    int site_local;
  } cases[] = {
      {"fe80::1", 1, 0},      {"FE80::1%eth0", 1, 0},     {"[fe80::1%2]", 1, 0},
      {"febf:1::1", 1, 0},    {"fec0::1", 0, 1},          {"feff::1", 0, 1},
      {"2001:fe80::1", 0, 0}, {"2001:db8::fec0", 0, 0},   {"fe8::1", 0, 0},
      {"fe80", 0, 0},         {"fe80.example.com", 0, 0}, {"::1", 0, 0},
  };
  for (const auto &c : cases) {
    // Both sides are reduced to yes or no, so the routines may answer any nonzero value for yes.
    EXPECT_EQ(ko_is_ipv6_linklocal(c.text) != 0, c.link_local != 0) << c.text;
    EXPECT_EQ(ko_is_ipv6_sitelocal(c.text) != 0, c.site_local != 0) << c.text;
  }
  EXPECT_EQ(ko_is_ipv6_linklocal(nullptr), 0);
}

// Port 80 is the default when there is no colon or nothing after it; in the latter case the colon
// stays in the host, as "srv:" shows. A port that is not a number or is too large gives 0 and the
// host is still cut at the colon.
TEST(AddressText, SplitHostAndPortIsBoundedByTheHostSize) {
  const struct {
    const char *text;
    const char *host;
    int port;
  } cases[] = {
      {"srv:8443", "srv", 8443}, {"srv", "srv", 80}, {"srv:", "srv:", 80},
      {"srv:abc", "srv", 0},     {":25", "", 25},    {"srv:99999999999", "srv", 0},
  };
  for (const auto &c : cases) {
    char host[64];
    // Starts at a value no row expects, so a port that was never written fails the check.
    int port = -1;
    split_host_and_port(c.text, host, sizeof(host), &port);
    EXPECT_STREQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // The array has six bytes but the call is told five: four characters and the terminator fit,
  // giving "aver", and the sixth byte must stay 'x'. The port is still read from the full text,
  // beyond the part of the host that was cut.
  char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  char guard = 'g';
  int port = 0;
  split_host_and_port("averylonghostname:1", small, 5, &port);
  EXPECT_STREQ(small, "aver");
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(guard, 'g');
  EXPECT_EQ(port, 1);
}

TEST(AddressText, MacTextCountsAndReservedLookUps) {
  const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xcd, 0xef, 0x09};
  char text[KO_NET_MAC_TEXT_SIZE];
  ASSERT_EQ(ko_format_mac_address(mac, text), KO_OK);
  // Each byte gives two uppercase digits with no separator, so 0x09 becomes "09" and six bytes
  // make 12 characters.
  EXPECT_STREQ(text, "001A2BCDEF09");
  EXPECT_EQ(ko_format_mac_address(nullptr, text), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(char_occurences_count("a:b::c", ':'), 3);
  EXPECT_EQ(char_occurences_count(nullptr, ':'), 0);

  // The look-ups below are checked for their return codes alone. The dummy is just a non-null
  // pointer, and the contents of out, found and literal are not examined.
  int dummy = 0;
  unsigned char out[6];
  ko_net_interface_t *found = nullptr;
  char literal[8];
  EXPECT_EQ(ko_get_mac_from_ip(&dummy, 1, "1.2.3.4", 6, out), KO_OK);
  EXPECT_EQ(ko_get_mac_from_ip(&dummy, 1, nullptr, 6, out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_get_net_interface_from_ip(&dummy, "1.2.3.4", 1, &found), KO_OK);
  EXPECT_EQ(ko_get_net_interface_from_ip(nullptr, "1.2.3.4", 1, &found), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(convert_v6_address_to_literal("::1", 8, literal), KO_OK);
  EXPECT_EQ(convert_v6_address_to_literal("::1", 8, nullptr), KO_ERROR_BAD_ARGUMENT);
}

// The caller owns the record until ko_net_interface_add_address takes it. The scope matters for
// IPv6 and stays 0 otherwise.
ko_address_info_t *address(const char *text, int family, uint32_t scope = 0) {
  ko_address_info_t *a = nullptr;
  EXPECT_EQ(ko_address_info_create(&a), KO_OK);
  std::snprintf(a->address, sizeof(a->address), "%s", text);
  a->family = family;
  a->scope_id = scope;
  return a;
}

// The index is what a list merges by; the name is only carried along.
ko_net_interface_t *interface_with(uint16_t index, const char *name) {
  ko_net_interface_t *i = nullptr;
  EXPECT_EQ(ko_net_interface_create(&i), KO_OK);
  i->index = index;
  std::snprintf(i->name, sizeof(i->name), "%s", name);
  return i;
}

// A next family of 0 resets the record; other values are combined as bits, so 1 and 2 give 3 while
// 2 and 2 stay 2. The list and the single interface have to follow the same rule.
TEST(InterfaceList, FamilyMergeRule) {
  const struct {
    int current, next, merged;
  } cases[] = {{0, 1, 1}, {1, 2, 3}, {2, 1, 3}, {3, 0, 0}, {1, 3, 3},
               {3, 1, 3}, {2, 2, 2}, {1, 0, 0}, {3, 3, 3}};
  for (const auto &c : cases) {
    ko_net_interface_list_t list{};
    list.family = c.current;
    ASSERT_EQ(ko_net_interface_list_set_family(&list, c.next), KO_OK);
    EXPECT_EQ(list.family, c.merged) << c.current << "+" << c.next;
    ko_net_interface_t one{};
    one.family = c.current;
    ko_net_interface_set_ipfamily(&one, c.next);
    EXPECT_EQ(one.family, c.merged);
  }
  EXPECT_EQ(ko_net_interface_list_set_family(nullptr, 1), KO_ERROR_BAD_ARGUMENT);
}

TEST(InterfaceList, InterfacesMergeByIndexAndAddressesByText) {
  ko_net_interface_list_t *list = nullptr;
  ASSERT_EQ(ko_net_interface_list_create(&list), KO_OK);

  ko_net_interface_t *first = interface_with(2, "eth0");
  ko_address_info_t *a = address("10.0.0.1", KO_NET_FAMILY_IPV4);
  // Passed by address because the call takes the record over and nulls the pointer. That holds for
  // a dropped duplicate as well, so the test must not free it in either case.
  ASSERT_EQ(ko_net_interface_add_address(first, &a), KO_OK);
  EXPECT_EQ(a, nullptr);
  a = address("10.0.0.1", KO_NET_FAMILY_IPV4);  // duplicate: dropped
  ASSERT_EQ(ko_net_interface_add_address(first, &a), KO_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(first->address_count, 1);
  ASSERT_EQ(ko_net_interface_list_add_interface(list, &first), KO_OK);
  EXPECT_EQ(first, nullptr);

  // Shares index 2 with eth0, so adding it creates no second entry: its IPv6 address moves to
  // eth0, its repeated IPv4 address is dropped, and the alias itself is used up.
  ko_net_interface_t *alias = interface_with(2, "eth0:1");
  a = address("2001:db8::1", KO_NET_FAMILY_IPV6, 2);
  ko_net_interface_add_address(alias, &a);
  a = address("10.0.0.1", KO_NET_FAMILY_IPV4);
  ko_net_interface_add_address(alias, &a);
  ASSERT_EQ(ko_net_interface_list_add_interface(list, &alias), KO_OK);
  EXPECT_EQ(alias, nullptr);

  ko_net_interface_t *v4only = interface_with(3, "eth1");
  a = address("10.1.0.1", KO_NET_FAMILY_IPV4);
  ko_net_interface_add_address(v4only, &a);
  ko_net_interface_list_add_interface(list, &v4only);

  // Three interfaces were added with indexes 2, 2 and 3, which leaves two entries. They are read
  // through the list because the test's own pointers are null by now.
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(list->first->name, "eth0");  // the listed interface keeps its name
  EXPECT_EQ(list->first->address_count, 2);
  EXPECT_EQ(list->first->family, KO_NET_FAMILY_BOTH);
  int family = 0;
  ASSERT_EQ(ko_get_system_network_family(list, &family), KO_OK);
  EXPECT_EQ(family, KO_NET_FAMILY_BOTH);

  uint32_t *ids = nullptr;
  int count = 0;
  ASSERT_EQ(ko_net_interface_list_get_ipv6_scope_ids(list, &ids, &count), KO_OK);
  // Only the IPv6 address with scope 2 contributes; the IPv4 addresses have no scope to report.
  // The array is allocated by the call and freed by the caller.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], 2u);
  std::free(ids);

  // Reset empties the list but keeps it usable, as the interface added next shows. The family has
  // to return to 0, or the old IPv6 bit would survive into the new contents.
  ASSERT_EQ(ko_net_interface_list_reset(list), KO_OK);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->family, 0);
  ko_net_interface_t *only_v4 = interface_with(4, "eth2");
  a = address("10.2.0.1", KO_NET_FAMILY_IPV4);
  ko_net_interface_add_address(only_v4, &a);
  ko_net_interface_list_add_interface(list, &only_v4);
  // Cleared after the free above, so that the null check below proves the failed call handed out
  // no array.
  ids = nullptr;
  EXPECT_EQ(ko_net_interface_list_get_ipv6_scope_ids(list, &ids, &count),
            KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ids, nullptr);

  // A null record and a null pointer to the record are separate cases, and both are refused.
  ko_net_interface_t *none = nullptr;
  EXPECT_EQ(ko_net_interface_list_add_interface(list, &none), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_net_interface_list_add_interface(list, nullptr), KO_ERROR_BAD_ARGUMENT);
  // Also ends the life of eth2, which the test handed over and does not free itself.
  EXPECT_EQ(ko_net_interface_list_release(list), KO_OK);
  EXPECT_EQ(ko_net_interface_list_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_net_interface_list_scan(nullptr, 0), KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
