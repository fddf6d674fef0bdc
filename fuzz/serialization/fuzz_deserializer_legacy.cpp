// Legacy reading on arbitrary chunked bytes.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kofuzz::run(data, size, ko_deserializer_get_next_legacy, false);
  return 0;
}
