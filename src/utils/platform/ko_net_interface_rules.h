// Address arithmetic of the Windows interface scan that works on values
// alone: IPv4 netmask, subnet and broadcast texts, the IPv6 netmask of an
// adapter's prefixes, the local-scope test on address bytes and the
// interface type. The scan reads the adapters and hands the values in.
#ifndef KO_UTILS_PLATFORM_NET_INTERFACE_RULES_H
#define KO_UTILS_PLATFORM_NET_INTERFACE_RULES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ko::netscan {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// A dotted IPv4 text as a number (the first octet in the high byte);
// nothing for a text that is not four decimal octets.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(std::uint32_t address);

struct Ipv4Details {
  std::string netmask;
  std::string subnet;     // netmask AND address
  std::string broadcast;  // NOT netmask OR (netmask AND address)
};
Ipv4Details ipv4_details(std::uint32_t address, std::uint32_t netmask);

// One prefix entry of an adapter: its family (true for IPv6), its address
// bytes (IPv6 only) and its length.
struct Prefix {
  bool ipv6 = false;
  Ipv6Bytes bytes{};
  unsigned length = 0;
};

// True when the first length bits of address equal those of prefix.
bool prefix_covers(const Ipv6Bytes &prefix, unsigned length, const Ipv6Bytes &address);

// The netmask of an IPv6 address in expanded text: from the first IPv6
// prefix of the adapter that covers the address and is shorter than 128
// bits (IPv4 prefixes never count); "N/A" when there is none.
std::string ipv6_netmask(const Ipv6Bytes &address, const std::vector<Prefix> &prefixes);

// The mask of the first length bits in expanded text ("ffff:ffff:0:0:..."),
// "N/A" for a length of 128 or more.
std::string ipv6_mask_text(unsigned length);

// Link-local (fe80::/10) or site-local (fec0::/10) address bytes.
bool is_local_ipv6(const Ipv6Bytes &address);

// Interface type of the adapter's IfType: 71 wireless (2), 6 ethernet (1),
// any other 3.
int interface_type(unsigned if_type);

}  // namespace ko::netscan

#endif  // KO_UTILS_PLATFORM_NET_INTERFACE_RULES_H
