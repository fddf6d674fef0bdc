// The folder part of a path.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ko_utils_folder.h"
#include "utils/common/ko_alloc.h"

namespace {

#ifdef _WIN32
bool is_separator(char c) {
  return c == '/' || c == '\\';
}
#else
bool is_separator(char c) {
  return c == '/';
}
#endif

char *copy_of(std::string_view text) {
  char *out = static_cast<char *>(ko::mem_malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" char *ko_dirname(const char *path) {
  if (!path) return nullptr;
  // For "/usr/lib/" the trailing slash goes, the scan back stops with last at 5, and "/usr/" is
  // trimmed to "/usr".
  std::string_view p(path);
  while (p.size() > 1 && is_separator(p.back())) p.remove_suffix(1);
  std::size_t last = p.size();
  while (last > 0 && !is_separator(p[last - 1])) --last;
  // No separator is left, as for "lib" or an empty path.
  if (last == 0) return copy_of(".");
  // The trimming keeps at least one character, so "/usr" yields "/" and not an empty text.
  std::string_view folder = p.substr(0, last);
  while (folder.size() > 1 && is_separator(folder.back())) folder.remove_suffix(1);
  return copy_of(folder);
}
