// File URLs turned into local paths, on arbitrary text.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/network/ko_network_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string url(reinterpret_cast<const char *>(data), size);
  std::string path;
  if (ko_local_url_path(url.c_str(), &path) == KO_OK && path.find('\0') != std::string::npos)
    __builtin_trap();  // a decoded path never holds a NUL
  return 0;
}
