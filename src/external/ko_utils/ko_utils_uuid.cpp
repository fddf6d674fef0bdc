// UUID texts from the system's random source.
#include "ko_utils_uuid.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "ko/ko_result.h"

// out is written only after all random bytes are there, so a failing source leaves it untouched.
extern "C" int ko_uuid_generate(char *out, size_t size) {
  if (out == nullptr || size < KO_UUID_TEXT_LENGTH + 1) return KO_ERROR_BAD_ARGUMENT;
  uint8_t bytes[16];
  try {
    std::random_device source;
    // Each draw gives 32 bits, split into four bytes from the lowest up; four draws fill the
    // array.
    for (size_t i = 0; i < sizeof bytes; i += 4) {
      const uint32_t word = source();
      for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } catch (...) {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  // Keeps the low four bits: 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF and the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::snprintf(out, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                bytes[15]);
  return KO_OK;
}
