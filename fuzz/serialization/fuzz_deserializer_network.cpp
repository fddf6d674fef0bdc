// Network reading on arbitrary chunked bytes: the length guards follow the
// chunk sizes.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kofuzz::run(data, size, ko_deserializer_network_get_next, true);
  return 0;
}
