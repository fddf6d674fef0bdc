// Reading the agent's "config.xml" files: the files are read as plain text and
// a tag's value is the text between the first opening and the first closing
// text of the tag, wherever they stand.
#ifndef KO_UTILS_CONF_FILE_H
#define KO_UTILS_CONF_FILE_H

#include <cstddef>
#include <string>

#include "ko/ko_temp_buffer.h"

namespace ko::conf {

// A temp buffer released when it goes out of scope.
struct ScopedTempBuffer {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  ScopedTempBuffer() = default;
  ScopedTempBuffer(const ScopedTempBuffer &) = delete;
  ScopedTempBuffer &operator=(const ScopedTempBuffer &) = delete;
  ~ScopedTempBuffer() { ko_temp_buffer_uninit(&buf); }
  const char *text() { return static_cast<const char *>(ko_temp_buffer_get(&buf)); }
};

// Folder of the product folders, before KO_SYSROOT is applied.
inline constexpr const char kProductsFolder[] = "/etc/ko.d/";
inline constexpr const char kAgentProduct[] = "ORXAGENT3000";
inline constexpr const char kConfigFile[] = "config.xml";

// Longest tag name; "</" name ">" and its terminator fill 256 bytes.
inline constexpr std::size_t kMaxTagLength = 252;
// No limit on the length of a value.
inline constexpr std::size_t kNoValueLimit = static_cast<std::size_t>(-1);

// True when name can stand for one entry of a folder: not empty, not "." or
// "..", no '/' or '\', at most 255 bytes.
bool is_safe_file_name(const char *name);

// The whole file as text, up to its first zero byte. 0; 12 when the file does
// not exist or is empty; 3 when it cannot be read whole; 4 on no memory.
int read_text_file(const char *path, std::string &text);

// The trimmed value of tag in text. 0; 1 when either tag text is missing,
// the raw value is longer than limit, or the value is empty or blank; 3 when
// the first closing text stands before the first opening text; 1 for a tag
// name longer than kMaxTagLength.
int tag_value(const std::string &text, const char *tag, std::size_t limit, std::string &value);

// The path of the product's "config.xml" (KO_SYSROOT applied). 0; 1 for a
// refused product id; 4 on no memory.
int product_config_path(const char *product, ko_temp_buffer_t *out);

// Copies text and its terminator into out. 0, or 4 when out cannot grow.
int copy_to_buffer(const std::string &text, ko_temp_buffer_t *out);

}  // namespace ko::conf

#endif  // KO_UTILS_CONF_FILE_H
