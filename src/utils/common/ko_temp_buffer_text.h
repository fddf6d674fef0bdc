// The text that a function filling a temp buffer gives (a configuration
// path, say), as a string: empty when the function fails.
#ifndef KO_UTILS_COMMON_TEMP_BUFFER_TEXT_H
#define KO_UTILS_COMMON_TEMP_BUFFER_TEXT_H

#include <string>

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

namespace ko {

inline std::string temp_buffer_text(int (*fill)(ko_temp_buffer_t *)) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  std::string text;
  if (fill(&buf) == KO_OK) text = static_cast<const char *>(ko_temp_buffer_get(&buf));
  ko_temp_buffer_uninit(&buf);
  return text;
}

}  // namespace ko

#endif
