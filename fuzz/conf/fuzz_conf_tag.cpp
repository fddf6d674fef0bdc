// The tag reader of the agent's "config.xml" files on arbitrary text: first
// byte the tag length, then the tag, then the file text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/ko_result.h"
#include "utils/conf/ko_conf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t tag_len = data[0] % 32;
  if (size < 1 + tag_len) return 0;
  std::string tag(reinterpret_cast<const char *>(data + 1), tag_len);
  if (tag.find('\0') != std::string::npos) return 0;
  // Files are read up to their first zero byte.
  std::string text(reinterpret_cast<const char *>(data + 1 + tag_len), size - 1 - tag_len);
  text.resize(std::char_traits<char>::length(text.c_str()));

  for (std::size_t limit : {std::size_t{4095}, std::size_t{16}, ko::conf::kNoValueLimit}) {
    std::string value;
    const int rc = ko::conf::tag_value(text, tag.c_str(), limit, value);
    if (rc != KO_OK) {
      if (rc != KO_ERROR_BAD_ARGUMENT && rc != KO_ERROR_INTERNAL) std::abort();
      continue;
    }
    // A value is a non-empty piece of the text between the tags, without
    // leading blanks and without trailing blanks or newlines.
    if (value.empty() || value.front() == ' ') std::abort();
    if (value.size() > 1 && (value.back() == ' ' || value.back() == '\n')) std::abort();
    if (value.size() > limit) std::abort();
    const std::size_t open = text.find("<" + tag + ">");
    if (open == std::string::npos || text.find(value, open) == std::string::npos) std::abort();
  }
  return 0;
}
