// The broker discovery file reader over arbitrary text: it never reads past
// the text, and what it keeps is either unknown or a positive pid and a pipe
// name within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ko::msgbus::discovery_info info;
  if (size > 0 && data[0] & 1) {
    info.pid = 77;
    info.pipe_name = "/earlier";
  }
  const int rc =
      ko::msgbus::discovery_text_parse(reinterpret_cast<const char *>(data), size, &info);
  if (rc == KO_OK) {
    if (info.pid != -1 && (info.pid <= 0 || info.pid > INT32_MAX)) std::abort();
    if (info.pipe_name.size() > ko::msgbus::kDiscoveryIdMax) std::abort();
  }
  return 0;
}
