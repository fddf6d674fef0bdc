// Reads any text into an ini table, writes the table out and reads that
// back: the second table must write exactly the same text, so whatever the
// reader makes of a file survives the writer's quoting unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko_utils_ini.h"

namespace {

struct Text {
  char *data = nullptr;
  size_t size = 0;
  ~Text() { std::free(data); }
};

bool render(const char *input, size_t size, Text &out) {
  ko_ini_table_t *table = create_table();
  if (!table) return false;
  ini_read_table_from_buffer(table, input, size);
  const bool ok = ini_write_table_to_buffer(table, &out.data, &out.size) == 0;
  ini_release_table(table);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy: a read past the given length is caught.
  char *input = static_cast<char *>(std::malloc(size ? size : 1));
  if (!input) return 0;
  std::memcpy(input, data, size);
  Text first, second;
  const bool ok = render(input, size, first) && render(first.data, first.size, second);
  std::free(input);
  if (!ok) return 0;
  if (first.size != second.size || std::memcmp(first.data, second.data, first.size) != 0) {
    std::abort();
  }
  return 0;
}
