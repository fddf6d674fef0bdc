// Proxy list texts of the system settings: entries, their parse, and the
// URLs that automatic detection works with.
#include "utils/proxy/ko_proxy_text.h"

#include <algorithm>
#include <cwctype>

namespace ko::proxy_text {
namespace {

constexpr std::size_t kEntryLimit = 511;
constexpr std::size_t kSchemeLimit = 15;
constexpr std::size_t kPortTextLimit = 19;
constexpr std::size_t kUrlLimit = 512;
constexpr std::size_t kUrlSchemeLimit = 99;

bool equals_ignore_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // Characters are compared one to one after lowering, which is why unequal lengths can be refused
  // first.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_web_scheme(std::wstring_view scheme) {
  return equals_ignore_case(scheme, L"http") || equals_ignore_case(scheme, L"https");
}

// The leading digits of a port text; 0 without digits or past 65535.
int port_value(std::wstring_view text) {
  text = text.substr(0, kPortTextLimit);
  long value = 0;
  std::size_t i = 0;
  // Reading stops at the first character that is not a digit, so "8080/x" gives 8080 and "x80"
  // gives 0.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Checking after each digit keeps value at 655359 or less, so it cannot overflow a 32-bit
    // long.
    if (value > 65535) return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

std::vector<std::wstring> split_proxy_list(std::wstring_view text) {
  std::vector<std::wstring> entries;
  constexpr std::wstring_view kSeparators = L",; \t\n\r";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of(kSeparators, pos);
    const std::size_t stop = end == std::wstring_view::npos ? text.size() : end;
    // Neighbouring separators give stop == pos and add nothing: in "a; b" the blank at 2 is
    // skipped and "b" is taken from 3.
    if (stop > pos) entries.emplace_back(text.substr(pos, stop - pos));
    // After the last piece pos is one past the size, which ends the loop before any further
    // search.
    pos = stop + 1;
  }
  return entries;
}

std::optional<ProxyEntry> parse_proxy_entry(std::wstring_view entry) {
  // A longer entry is cut here, not refused.
  std::wstring_view rest = entry.substr(0, kEntryLimit);
  ProxyEntry parsed;
  int port = 80;
  const std::size_t equals = rest.find(L'=');
  if (equals != std::wstring_view::npos) {
    const std::wstring_view scheme = rest.substr(0, equals);
    if (scheme.size() >= kSchemeLimit) return std::nullopt;
    rest.remove_prefix(equals + 1);
    if (equals_ignore_case(scheme, L"http")) {
      parsed.kind = kKindHttp;
    } else if (equals_ignore_case(scheme, L"ftp")) {
      parsed.kind = kKindFtp;
      port = 21;
    } else if (equals_ignore_case(scheme, L"https")) {
      parsed.kind = kKindHttps;
      port = 443;
    } else {
      return std::nullopt;
    }
  }
  // This form is tested before the plain "://", which would match as well and leave the '[' in the
  // host.
  const std::size_t bracketed = rest.find(L"://[");
  if (bracketed != std::wstring_view::npos) {
    rest.remove_prefix(bracketed + 4);
  } else if (const std::size_t url = rest.find(L"://"); url != std::wstring_view::npos) {
    rest.remove_prefix(url + 3);
  } else if (!rest.empty() && rest.front() == L'[') {
    rest.remove_prefix(1);
  }
  std::wstring_view host = rest;
  // The bracket tests must precede the colon test. "[fe80::1]:8080" arrives as "fe80::1]:8080" and
  // gives host "fe80::1" and port 8080; split at its last colon, a bare "fe80::1" would give host
  // "fe80:" and port 1.
  if (const std::size_t close = rest.rfind(L"]:"); close != std::wstring_view::npos) {
    host = rest.substr(0, close);
    port = port_value(rest.substr(close + 2));
  } else if (const std::size_t bracket = rest.find(L']'); bracket != std::wstring_view::npos) {
    // A bracketed IPv6 host without port: its colons are not a port.
    host = rest.substr(0, bracket);
  } else if (const std::size_t colon = rest.rfind(L':'); colon != std::wstring_view::npos) {
    host = rest.substr(0, colon);
    // An empty port text, as in "proxy:", replaces the default with 0.
    port = port_value(rest.substr(colon + 1));
  }
  // Entries such as ":8080" or "http=" end here.
  if (host.empty()) return std::nullopt;
  parsed.address.assign(host);
  parsed.port = port;
  return parsed;
}

std::optional<std::wstring> detection_url(std::wstring_view url) {
  if (url.size() >= kUrlLimit) return std::nullopt;
  const std::size_t sep = url.find(L"://");
  if (sep == std::wstring_view::npos) return L"http://" + std::wstring(url);
  if (is_web_scheme(url.substr(0, std::min(sep, kUrlSchemeLimit)))) return std::wstring(url);
  return L"http://" + std::wstring(url.substr(sep + 3));
}

bool is_followed_config_url(std::wstring_view url) {
  const std::size_t sep = url.find(L"://");
  // Unlike detection_url, a URL without a scheme is refused here, not completed.
  if (sep == std::wstring_view::npos || !is_web_scheme(url.substr(0, sep))) return false;
  const std::wstring_view after = url.substr(sep + 3);
  return !after.empty() && after.front() != L'/' && after.front() != L'?' && after.front() != L'#';
}

}  // namespace ko::proxy_text
