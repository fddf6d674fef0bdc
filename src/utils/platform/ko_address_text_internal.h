// Pieces of the address-text routines shared with the platform scan code.
#ifndef KO_UTILS_PLATFORM_ADDRESS_TEXT_INTERNAL_H
#define KO_UTILS_PLATFORM_ADDRESS_TEXT_INTERNAL_H

#include <string>
#include <string_view>

namespace ko::platform {

// An address text as the v6 formatting sees it: without its brackets and,
// when it begins with "fe80" or "fec0", without its scope. The view points
// into the text it was made from.
struct V6Text {
  std::string_view text;
  bool bracketed = false;
};
V6Text working_v6_text(const char *text);

// Writes text, in brackets when asked, into an output of
// KO_NET_V6_FORMAT_SIZE bytes (cut to fit).
void write_v6(std::string_view text, bool brackets, char *out);

// A link-local (fe80::/10) or site-local (fec0::/10) IPv6 text.
bool is_local_ipv6_text(const char *text);

// Resolver pieces of the scope routine (ko_host_resolve.cpp): the 16 bytes of an IPv6 text (false
// when it is none), and whether a numeric host text with its scope resolves.
bool parse_ipv6(const std::string &text, unsigned char (&bytes)[16]);
bool numeric_host_resolves(const std::string &text);

}  // namespace ko::platform

#endif  // KO_UTILS_PLATFORM_ADDRESS_TEXT_INTERNAL_H
