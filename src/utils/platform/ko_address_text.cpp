// Text routines on address texts: MAC text, IPv6 expansion, brackets and
// scopes, peer address comparison, the link-local and site-local tests and
// the host and port split. None of them looks anything up.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "ko/ko_net_interface.h"
#include "ko_utils_string.h"
#include "utils/platform/ko_address_text_internal.h"

namespace {

// Longest text that still leaves room for the NUL in a buffer of KO_NET_ADDRESS_TEXT_SIZE bytes.
constexpr std::size_t kMaxText = KO_NET_ADDRESS_TEXT_SIZE - 1;

int colons(std::string_view text) {
  int n = 0;
  for (char c : text) n += c == ':';
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first 16-bit group of an IPv6 text, or -1 when the text is not one
// (an IPv6 text has at least two ':'; brackets and a scope may surround it).
long first_group(const char *text) {
  std::string_view view(text);
  // Brackets and scope are cut off first: "[fe80::1%3]" becomes "fe80::1".
  if (!view.empty() && view.front() == '[') view.remove_prefix(1);
  view = view.substr(0, view.find_first_of("%]"));
  if (colons(view) < 2) return -1;
  long value = 0;
  std::size_t i = 0;
  // Reads at most four hex digits. "fe80::1" gives 0xfe80, and "::1" gives 0 because its first
  // group is empty.
  for (; i < view.size() && i < 4; ++i) {
    const int digit = hex_value(view[i]);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  // The group must end at a ':', so a fifth digit, as in "12345::1", or a non-hex character makes
  // the text no address.
  if (i == view.size() || view[i] != ':') return -1;
  return value;
}

// A literal, case-sensitive match on four characters, narrower than the numeric tests in
// ko_is_ipv6_linklocal and ko_is_ipv6_sitelocal.
bool begins_local_prefix_text(std::string_view text) {
  return text.substr(0, 4) == "fe80" || text.substr(0, 4) == "fec0";
}

// Two IPv6 texts, each without its scope, that name the same address.
bool same_ipv6(const char *a, std::string_view b) {
  std::string left(ko::platform::working_v6_text(a).text);
  std::string right(b);
  left = left.substr(0, left.find('%'));
  right = right.substr(0, right.find('%'));
  unsigned char x[16], y[16];
  // Comparing the parsed bytes lets different spellings match, such as "fe80::1" and
  // "fe80:0:0:0:0:0:0:1"; a text that does not parse matches nothing.
  return ko::platform::parse_ipv6(left, x) && ko::platform::parse_ipv6(right, y) &&
         std::memcmp(x, y, sizeof x) == 0;
}

// The scope of the interface that carries the address, when the list has it.
bool own_scope(const ko_net_interface_list_t *list, std::string_view address, uint32_t *scope) {
  // The first interface address that matches wins. Where it has no scope id of its own, the
  // interface index is used instead.
  for (const ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      if (a->family == KO_NET_FAMILY_IPV6 && same_ipv6(a->address, address)) {
        *scope = a->scope_id != 0 ? a->scope_id : i->index;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace ko::platform {

bool is_local_ipv6_text(const char *text) {
  return ko_is_ipv6_linklocal(text) || ko_is_ipv6_sitelocal(text);
}

// The result is a view into text, so text must outlive it. "[fe80::1%3]:80" gives "fe80::1" with
// bracketed set, while "[2001:db8::1%3]" keeps its "%3", because the scope is dropped only after
// the two local prefixes.
V6Text working_v6_text(const char *text) {
  V6Text result;
  std::string_view view(text);
  const std::size_t open = view.find('[');
  if (open != std::string_view::npos) {
    result.bracketed = true;
    view.remove_prefix(open + 1);
    view = view.substr(0, view.find(']'));
  }
  if (begins_local_prefix_text(view)) view = view.substr(0, view.find('%'));
  result.text = view;
  return result;
}

// out must hold KO_NET_V6_FORMAT_SIZE bytes; longer text is cut to fit. The explicit precision is
// needed because a view has no closing NUL. Empty text with brackets writes "[]".
void write_v6(std::string_view text, bool brackets, char *out) {
  if (brackets) {
    std::snprintf(out, KO_NET_V6_FORMAT_SIZE, "[%.*s]", static_cast<int>(text.size()), text.data());
  } else {
    std::snprintf(out, KO_NET_V6_FORMAT_SIZE, "%.*s", static_cast<int>(text.size()), text.data());
  }
}

}  // namespace ko::platform

extern "C" {

KO_API int ko_format_mac_address(const unsigned char *mac, char *out) {
  if (mac == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Reads exactly six bytes and writes twelve digits without separators: 00 1a 2b 3c 4d 5e becomes
  // "001A2B3C4D5E".
  std::snprintf(out, KO_NET_MAC_TEXT_SIZE, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return KO_OK;
}

// Writes the address with "::" filled in by zero groups. out must hold KO_NET_ADDRESS_TEXT_SIZE
// bytes; it may be the same buffer as text, which is copied before anything is written.
KO_API int expand_ipv6_address(char *out, const char *text) {
  if (out == nullptr || text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string copy(text, strnlen(text, kMaxText));
    if (copy.find('%') != std::string::npos && ko::platform::is_local_ipv6_text(copy.c_str())) {
      copy.erase(copy.find('%'));
    }
    std::string result;
    const std::size_t gap = copy.find("::");
    if (gap == std::string::npos) {
      result = copy;
    } else if (copy == "::") {
      result = "0:0:0:0:0:0:0:0";
    } else {
      const std::string_view head(copy.data(), gap);
      // The tail keeps the second ':' of the gap, so it can be appended directly after the zero
      // groups.
      const std::string_view tail = std::string_view(copy).substr(gap + 1);
      // A dotted IPv4 tail (::ffff:10.0.0.1) stands for two groups.
      std::string_view last = tail.substr(tail.rfind(':') + 1);
      // A scope name may contain a '.', as in "eth0.1", and must not be taken for an IPv4 tail.
      last = last.substr(0, last.find('%'));
      const int embedded_v4 = last.find('.') != std::string_view::npos ? 1 : 0;
      const int missing = 7 - colons(head) - colons(tail) - embedded_v4;
      result.assign(head);
      for (int i = 0; i < missing; ++i) result += ":0";
      if (result.size() + tail.size() <= kMaxText) result.append(tail);
    }
    // A gap at either end leaves a bare ':' there: "::1" is ":0:0:0:0:0:0:1" at this point and
    // gets its leading 0, and "fe80::" gets a trailing one.
    if (!result.empty() && result.front() == ':') result.insert(result.begin(), '0');
    if (!result.empty() && result.back() == ':') result.push_back('0');
    result.resize(std::min(result.size(), kMaxText));
    std::memcpy(out, result.c_str(), result.size() + 1);
    return KO_OK;
  } catch (const std::bad_alloc &) {
    out[0] = '\0';
    return KO_ERROR_NO_MEMORY;
  }
}

// Brackets are kept only when the caller asks for them and the input had them; they are not added
// to a bare address.
KO_API void ko_format_v6_addr(const char *text, char *out, uint8_t bracket) {
  if (text == nullptr || out == nullptr) return;
  const ko::platform::V6Text working = ko::platform::working_v6_text(text);
  ko::platform::write_v6(working.text, bracket != 0 && working.bracketed, out);
}

// Returns 1 when the text starts with one of the two local prefixes and 0 otherwise. A scope in
// the input is discarded and a new one is looked up: first from the interface that carries the
// address, then from the ids of the list.
KO_API int ko_format_v6_addr_with_scope(const ko_net_interface_list_t *list, const char *text,
                                        char *out, uint8_t bracket) {
  if (list == nullptr || text == nullptr || out == nullptr) return 0;
  const ko::platform::V6Text working = ko::platform::working_v6_text(text);
  const bool local = working.text.substr(0, 4) == "fe80" || working.text.substr(0, 4) == "fec0";
  if (!local) {
    ko_format_v6_addr(text, out, bracket);
    return 0;
  }
  const bool brackets = bracket != 0 && working.bracketed;
  try {
    const std::string address(working.text.substr(0, working.text.find('%')));
    std::string taken;
    uint32_t scope = 0;
    // With fe80::1 on an interface of index 4 and no scope id of its own, this gives "fe80::1%4".
    if (own_scope(list, address, &scope)) {
      taken = address + '%' + std::to_string(scope);
    } else {
      uint32_t *ids = nullptr;
      int count = 0;
      if (ko_net_interface_list_get_ipv6_scope_ids(list, &ids, &count) == KO_OK) {
        // The first id with which the address resolves is taken. When none does, taken stays empty
        // and out becomes "" or "[]", still with result 1.
        for (int i = 0; i < count && taken.empty(); ++i) {
          std::string candidate = address + '%' + std::to_string(ids[i]);
          if (ko::platform::numeric_host_resolves(candidate)) taken = std::move(candidate);
        }
        std::free(ids);
      }
    }
    ko::platform::write_v6(taken, brackets, out);
  } catch (const std::bad_alloc &) {
    ko::platform::write_v6({}, brackets, out);
  }
  return 1;
}

KO_API int ko_compare_with_peer_address(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return 0;
  const std::size_t pattern_len = std::strlen(pattern);
  const std::size_t text_len = std::strlen(text);
  if (pattern_len == text_len && ko_stricmp(pattern, text, text_len) == 0) return 1;

  // A suffix counts only as whole labels or address groups: "example.com"
  // accepts "www.example.com" and never "evilexample.com".
  const char *found = std::strstr(text, pattern);
  if (found != nullptr && pattern_len > 0 &&
      static_cast<std::size_t>(found - text) + pattern_len == text_len) {
    const bool boundary = found == text || found[-1] == '.' || found[-1] == ':' ||
                          pattern[0] == '.' || pattern[0] == ':';
    if (boundary) return 1;
  }

  const ko::platform::V6Text a = ko::platform::working_v6_text(pattern);
  const ko::platform::V6Text b = ko::platform::working_v6_text(text);
  // The formatted forms are compared as ko_format_v6_addr would write them.
  // A pattern with nothing left once formatted ("", "[]") matches nothing.
  const std::size_t limit = KO_NET_V6_FORMAT_SIZE - 1;
  // This step compares text, not parsed addresses: "[fe80::1%3]" matches "fe80::1", but another
  // spelling of the same address does not. The cut at limit mirrors the truncation in write_v6.
  return !a.text.empty() && a.text.substr(0, limit) == b.text.substr(0, limit) ? 1 : 0;
}

KO_API int ko_is_ipv6_linklocal(const char *text) {
  if (text == nullptr) return 0;
  char *lower = ko_str_lower(text);
  if (lower == nullptr) return 0;
  const long group = first_group(lower);
  std::free(lower);
  // The mask keeps the top ten bits, so fe80 to febf all count: fe90 & ffc0 is fe80.
  return group >= 0 && (group & 0xffc0) == 0xfe80;
}

KO_API int ko_is_ipv6_sitelocal(const char *text) {
  if (text == nullptr) return 0;
  char *lower = ko_str_lower(text);
  // A failed copy is answered like a text that is not site-local.
  if (lower == nullptr) return 0;
  const long group = first_group(lower);
  std::free(lower);
  // The same ten-bit test for fec0 to feff: fed0 & ffc0 is fec0.
  return group >= 0 && (group & 0xffc0) == 0xfec0;
}

KO_API int char_occurences_count(const char *text, char ch) {
  if (text == nullptr) return 0;
  int n = 0;
  // The loop ends at the NUL, so asking for '\0' gives 0.
  for (; *text != '\0'; ++text) n += *text == ch;
  return n;
}

KO_API void split_host_and_port(const char *text, char *host, size_t host_size, int *port) {
  if (text == nullptr || host == nullptr || port == nullptr || host_size == 0) return;
  const char *colon = std::strchr(text, ':');
  std::size_t host_len;
  if (colon == nullptr || colon[1] == '\0') {
    host_len = std::strlen(text);
    *port = 80;
  } else {
    host_len = static_cast<std::size_t>(colon - text);
    // strtol sets errno only on failure, so an old value has to be cleared to make the test below
    // meaningful. A number outside the range of int, or no number at all, gives port 0.
    errno = 0;
    const long value = std::strtol(colon + 1, nullptr, 10);
    *port = errno == 0 && value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
  }
  // A host longer than the buffer is cut, with one byte kept for the NUL.
  host_len = std::min(host_len, host_size - 1);
  std::memcpy(host, text, host_len);
  host[host_len] = '\0';
}

KO_API int ko_get_mac_from_ip(void *list, int family, const char *address, int size,
                              unsigned char *mac) {
  if (list == nullptr || address == nullptr || mac == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return KO_OK;
}

KO_API int ko_get_net_interface_from_ip(void *list, const char *address, int family,
                                        ko_net_interface_t **net_interface) {
  if (list == nullptr || address == nullptr || net_interface == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return KO_OK;
}

KO_API int convert_v6_address_to_literal(const char *address, int size, char *out) {
  if (address == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return KO_OK;
}

}  // extern "C"
