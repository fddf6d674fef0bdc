// IPv4 and IPv6 mask arithmetic of the Windows interface scan.
#include "utils/platform/ko_net_interface_rules.h"

#include <cstdio>

namespace ko::netscan {

// Computes the masks and subnet tests of the scan on plain values, with IPv4 addresses as 32-bit
// numbers and IPv6 addresses as 16 bytes, highest first. For an IPv6 netmask, ipv6_netmask picks a
// prefix through prefix_covers and has its length written out by ipv6_mask_text. parse_ipv4 reads
// one to three digits per octet and refuses a missing dot, a value above 255 or anything after the
// fourth octet.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string ipv4_text(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (a >> 24) & 0xff, (a >> 16) & 0xff,
                (a >> 8) & 0xff, a & 0xff);
  return text;
}

Ipv4Details ipv4_details(std::uint32_t address, std::uint32_t netmask) {
  const std::uint32_t subnet = netmask & address;
  return {ipv4_text(netmask), ipv4_text(subnet), ipv4_text(~netmask | subnet)};
}

bool prefix_covers(const Ipv6Bytes &prefix, unsigned length, const Ipv6Bytes &address) {
  if (length > 128) return false;
  const unsigned whole = length / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (prefix[i] != address[i]) return false;
  }
  const unsigned rest = length % 8;
  // Besides being a shortcut, this keeps a length of 128 from reading index 16, one past the last
  // byte.
  if (rest == 0) return true;
  // Keeps the top bits of the partly covered byte: a length of 10 leaves a rest of 2 and a mask of
  // 0xc0.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (prefix[whole] & mask) == (address[whole] & mask);
}

std::string ipv6_mask_text(unsigned length) {
  if (length >= 128) return "N/A";
  Ipv6Bytes mask{};
  for (unsigned i = 0; i < length / 8; ++i) mask[i] = 0xff;
  // A length of 20 sets two whole bytes and then 0xf0, which reads "ffff:f000:0:0:0:0:0:0".
  if (length % 8 != 0) mask[length / 8] = static_cast<std::uint8_t>(0xff << (8 - length % 8));
  std::string text;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(group, sizeof(group), i == 0 ? "%x" : ":%x",
                  (mask[2 * i] << 8) | mask[2 * i + 1]);
    text += group;
  }
  return text;
}

std::string ipv6_netmask(const Ipv6Bytes &address, const std::vector<Prefix> &prefixes) {
  for (const Prefix &prefix : prefixes) {
    if (!prefix.ipv6 || prefix.length >= 128) continue;
    // The first match wins, not the longest, so the order of the prefixes matters. A length of 0
    // covers every address and ends the search.
    if (prefix_covers(prefix.bytes, prefix.length, address)) return ipv6_mask_text(prefix.length);
  }
  return "N/A";
}

bool is_local_ipv6(const Ipv6Bytes &a) {
  // Only the top two bits of the second byte belong to a /10 prefix, so febf still counts as
  // link-local.
  return a[0] == 0xfe && ((a[1] & 0xc0) == 0x80 || (a[1] & 0xc0) == 0xc0);
}

int interface_type(unsigned if_type) {
  if (if_type == 71) return 2;
  if (if_type == 6) return 1;
  return 3;
}

}  // namespace ko::netscan
