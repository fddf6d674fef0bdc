// The resolver calls of the address routines, the same on both platforms
// (the platform's socket header and start-up come from ko_socket_api.h):
// the bytes of an IPv6 text, whether a numeric host text resolves, and
// ko_create_addrinfo_struct.
#include <cstring>
#include <string>

#include "ko/ko_net_interface.h"
#include "utils/platform/ko_address_text_internal.h"
#include "utils/platform/ko_socket_api.h"

namespace ko::platform {

bool parse_ipv6(const std::string &text, unsigned char (&bytes)[16]) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
  std::memcpy(bytes, &address, sizeof bytes);
  return true;
}

// Only numeric texts are tried: a name that merely begins with "fe80" never
// reaches the resolver.
bool numeric_host_resolves(const std::string &text) {
  socket_startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0) return false;
  freeaddrinfo(result);
  return true;
}

}  // namespace ko::platform

extern "C" {

KO_API int ko_create_addrinfo_struct(const ko_net_interface_list_t *list, const char *host,
                                     const char *service, struct addrinfo **result,
                                     uint8_t ipv4_only) {
  if (list == nullptr || host == nullptr || result == nullptr || host[0] == '\0') return -1;
  ko::platform::socket_startup();
  char scoped[KO_NET_V6_FORMAT_SIZE];
  ko_format_v6_addr_with_scope(list, host, scoped, 0);
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const char *port = service != nullptr && service[0] != '\0' ? service : nullptr;
  return getaddrinfo(scoped, port, &hints, result);
}

}  // extern "C"
