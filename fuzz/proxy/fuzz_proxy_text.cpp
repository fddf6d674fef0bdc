// Proxy texts as the system settings and automatic configuration scripts
// give them: the list split, every entry's parse and the detection URL.
// Entries are bounded, ports are in range and hosts are never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/proxy/ko_proxy_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Wide text of any value, two bytes per character as Windows hands it.
  std::wstring text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  }
  for (const std::wstring &piece : ko::proxy_text::split_proxy_list(text)) {
    if (piece.empty()) std::abort();
    const auto entry = ko::proxy_text::parse_proxy_entry(piece);
    if (!entry) continue;
    if (entry->address.empty() || entry->address.size() > 511) std::abort();
    if (entry->port < 0 || entry->port > 65535) std::abort();
    if (entry->kind < ko::proxy_text::kKindHttp || entry->kind > ko::proxy_text::kKindAll) {
      std::abort();
    }
  }
  const auto url = ko::proxy_text::detection_url(text);
  if (url && url->size() > text.size() + 7) std::abort();
  ko::proxy_text::is_followed_config_url(text);
  return 0;
}
