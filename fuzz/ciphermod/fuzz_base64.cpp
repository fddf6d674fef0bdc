// Decodes arbitrary text in one call and in pieces of every size the input
// suggests; both must give the same bytes and never write past the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ciphermod_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint32_t piece = 1 + data[0] % 17;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const uint32_t len = static_cast<uint32_t>(size - 1);

  std::vector<unsigned char> whole(len);
  uint32_t used = 0;
  uint32_t n = Base64Decode(text, len, whole.data(), len, nullptr, &used);
  if (n > len || used > len) abort();
  whole.resize(n);

  std::vector<unsigned char> pieced;
  uint32_t state = 0;
  uint32_t pos = 0;
  while (pos < len) {
    uint32_t chunk = len - pos < piece ? len - pos : piece;
    unsigned char out[32];
    uint32_t taken = 0;
    uint32_t w = Base64Decode(text + pos, chunk, out, sizeof out, &state, &taken);
    if (w > sizeof out || taken > chunk || taken == 0) abort();
    pieced.insert(pieced.end(), out, out + w);
    pos += taken;
  }
  if (pieced != whole) abort();

  // Encoding the decoded bytes gives text that decodes back to them.
  std::vector<char> enc(4 * ((whole.size() + 2) / 3) + 1);
  uint32_t e = Base64Encode(whole.data(), static_cast<uint32_t>(whole.size()), enc.data(),
                            static_cast<uint32_t>(enc.size()), nullptr, nullptr);
  std::vector<unsigned char> back(whole.size() + 1);
  uint32_t b = Base64Decode(enc.data(), e, back.data(), static_cast<uint32_t>(back.size()), nullptr,
                            nullptr);
  if (b != whole.size() || (b > 0 && memcmp(back.data(), whole.data(), b) != 0)) abort();
  return 0;
}
