// Address texts come from peers and settings: every routine on them must
// stay within its output whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ko/ko_net_interface.h"

// Splits the input at its first zero byte and passes the text part to the address routines in
// turn, with the pattern used only in the peer comparison. The return values of those routines are
// ignored; what is checked here is that the expanded address and the host end within their
// buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input is "pattern\0text".
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::size_t split = input.find('\0');
  const std::string pattern = input.substr(0, split);
  // Without a zero byte, pattern and text are both the whole input.
  const std::string text = split == std::string::npos ? pattern : input.substr(split + 1);

  char expanded[KO_NET_ADDRESS_TEXT_SIZE];
  expand_ipv6_address(expanded, text.c_str());
  if (std::strlen(expanded) >= sizeof(expanded)) __builtin_trap();

  char formatted[KO_NET_V6_FORMAT_SIZE];
  ko_format_v6_addr(text.c_str(), formatted, 1);
  ko_format_v6_addr(text.c_str(), formatted, 0);

  ko_compare_with_peer_address(pattern.c_str(), text.c_str());
  ko_is_ipv6_linklocal(text.c_str());
  ko_is_ipv6_sitelocal(text.c_str());
  char_occurences_count(text.c_str(), ':');

  // Seven characters and the terminator fit, so a host such as "localhost" is already too long.
  char host[8];
  int port = 0;
  split_host_and_port(text.c_str(), host, sizeof(host), &port);
  if (std::strlen(host) >= sizeof(host)) __builtin_trap();

  ko_net_interface_list_t *list = nullptr;
  if (ko_net_interface_list_create(&list) == KO_OK) {
    ko_format_v6_addr_with_scope(list, text.c_str(), formatted, 1);
    ko_net_interface_list_release(list);
  }
  return 0;
}
