// The readers of proxy variant forms on MessagePack bytes from another
// process: a configuration table, or a list array whose every element is
// read as a proxy. What a reader accepts must write back to a form that
// reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/ko_deserializer.h"
#include "ko/ko_proxy.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"
#include "support/variant_bytes.h"

namespace {

using kofuzz::bytes_of;
using kofuzz::check;

// The form of the configuration read from v, as bytes; empty when v is no
// configuration.
std::string config_round(const ko_variant_t *v) {
  ko_proxy_config_t *config = nullptr;
  if (ko_proxy_config_from_variant(v, &config) != KO_OK) return {};
  ko_variant_t *form = nullptr;
  std::string out;
  if (ko_proxy_config_as_variant(config, &form) == KO_OK) {
    out = bytes_of(form);
    ko_variant_release(form);
  }
  const char *text = nullptr;
  check(ko_proxy_config_get_exclusion_urls(config, &text) == KO_OK && text != nullptr);
  ko_proxy_config_release(config);
  return out;
}

void read_config(const ko_variant_t *v) {
  const std::string first = config_round(v);
  if (first.empty()) return;
  ko_proxy_config_t *config = nullptr;
  check(ko_proxy_config_from_variant(v, &config) == KO_OK);
  ko_variant_t *form = nullptr;
  check(ko_proxy_config_as_variant(config, &form) == KO_OK);
  check(config_round(form) == first);
  ko_variant_release(form);
  ko_proxy_config_release(config);
}

// Every element of the list read as a proxy, copied into a new list, and the
// copy read back the same.
void read_list(const ko_variant_t *v) {
  ko_proxy_list_t *list = nullptr;
  if (ko_proxy_list_from_variant(v, &list) != KO_OK) return;
  ko_proxy_list_t *copy = nullptr;
  check(ko_proxy_list_create(&copy) == KO_OK);
  size_t size = 0;
  check(ko_proxy_list_size(list, &size) == KO_OK);
  for (size_t i = 0; i < size && i < 4096; ++i) {
    ko_proxy_t *proxy = nullptr;
    const int rc = ko_proxy_list_get_proxy(list, static_cast<int>(i), &proxy);
    check(rc == KO_OK || rc == KO_ERROR_CONDITION_FAILED);
    if (rc != KO_OK) continue;
    const char *address = nullptr;
    check(ko_proxy_get_address(proxy, &address) == KO_OK);
    if (address != nullptr && *address != '\0') {
      check(std::char_traits<char>::length(address) <= KO_PROXY_MAX_ADDRESS);
      size_t before = 0, after = 0;
      ko_proxy_list_size(copy, &before);
      check(ko_proxy_list_add_proxy(copy, proxy) == KO_OK);
      ko_proxy_list_size(copy, &after);
      check(after == before + 1);
      ko_proxy_t *back = nullptr;
      check(ko_proxy_list_get_proxy(copy, static_cast<int>(before), &back) == KO_OK);
      const char *back_address = nullptr;
      check(ko_proxy_get_address(back, &back_address) == KO_OK && back_address != nullptr &&
            std::string(back_address) == address);
      ko_proxy_release(back);
      // The setter's reading of the same text: bracketed or kept, never longer
      // than the bound.
      check(ko_proxy_set_address(proxy, address) == KO_OK);
      check(ko_proxy_get_address(proxy, &address) == KO_OK &&
            std::char_traits<char>::length(address) <= KO_PROXY_MAX_ADDRESS);
    }
    ko_proxy_release(proxy);
  }
  ko_proxy_list_release(copy);
  ko_proxy_list_release(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ko_deserializer_t *reader = nullptr;
  if (ko_deserializer_create(&reader) != KO_OK) return 0;
  if (ko_deserializer_put(reader, data, size) == KO_OK) {
    for (int objects = 0; objects < 8; ++objects) {
      ko_variant_t *v = nullptr;
      const int rc = ko_deserializer_network_get_next(reader, &v);
      if (rc == KO_ERROR_DESERIALIZE_FAILED) continue;
      if (rc != KO_OK) break;
      read_config(v);
      read_list(v);
      ko_variant_release(v);
    }
  }
  ko_deserializer_destroy(reader);
  return 0;
}
