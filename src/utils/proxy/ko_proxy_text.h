// Proxy texts of the system settings, read without calling the platform:
// the split of a proxy list into entries, the parse of one entry
// ("[scheme=][scheme://]host[:port]", IPv6 hosts in brackets), the URL
// that automatic detection asks about, and which automatic configuration
// URLs the detection follows.
#ifndef KO_UTILS_PROXY_TEXT_H
#define KO_UTILS_PROXY_TEXT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ko::proxy_text {

// Entry kinds by scheme; "all" is an entry without scheme.
inline constexpr int kKindHttp = 0;
inline constexpr int kKindFtp = 1;
inline constexpr int kKindHttps = 2;
inline constexpr int kKindAll = 3;

struct ProxyEntry {
  std::wstring address;
  int port = 0;
  int kind = kKindAll;
};

// The pieces of a proxy list between the separators ',', ';', blank, tab,
// line feed and carriage return; empty pieces are left out.
std::vector<std::wstring> split_proxy_list(std::wstring_view text);

// One entry; nothing when it is to be skipped (a scheme of 15 characters or
// more, a scheme other than http, ftp or https, or no host). The port is the
// entry's, else 80, 21 or 443 by scheme (80 without scheme); a port text
// that is not a number gives 0, as does one above 65535.
std::optional<ProxyEntry> parse_proxy_entry(std::wstring_view entry);

// The URL automatic detection asks about: an http or https URL as it is, any
// other scheme replaced by http, "http://" put in front of a URL without
// scheme. Nothing for URLs of 512 characters or more.
std::optional<std::wstring> detection_url(std::wstring_view url);

// True for an automatic configuration URL the detection follows: an http or
// https URL with a host (a local file or any other scheme is not followed).
bool is_followed_config_url(std::wstring_view url);

}  // namespace ko::proxy_text

#endif  // KO_UTILS_PROXY_TEXT_H
