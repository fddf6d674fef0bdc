// URL splitting, the IP record and the formatted URL on arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/network/ko_url_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int formatting = data[0] & 1;
  std::string url(reinterpret_cast<const char *>(data + 1), size - 1);
  ko_url_info_t *info = nullptr;
  if (ko_url_utils_url_info_create(url.c_str(), formatting, &info) == KO_OK) {
    const char *formatted = nullptr;
    if (ko_url_utils_get_formatted_url(info, &formatted) == KO_OK && strlen(formatted) == 0)
      __builtin_trap();  // a formatted URL always holds at least "://" and '/'
    ko_url_utils_is_ip(info);
    ko_url_utils_url_info_release(info);
  }
  ko_url_ip_address_t *ip = nullptr;
  if (ko_url_utils_ip_address_create(url.c_str(), formatting, &ip) == KO_OK)
    ko_url_utils_ip_address_release(ip);
  is_ipv4(url.c_str());
  return 0;
}
