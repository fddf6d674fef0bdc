// In-place INI parser. The text ends at its first zero byte or after length
// bytes, whichever comes first; nothing past that is read or written.
#include "ko/ko_ini_parser.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

namespace {

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Returns the first position in [p, end) holding c, or end.
char *find(char *p, char *end, char c) {
  void *hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return hit != nullptr ? static_cast<char *>(hit) : end;
}

class IniParser {
 public:
  IniParser(char *text, std::size_t length, ko_ini_parser_cb_t cb, void *user)
      : text_(text), end_(text + strnlen(text, length)), cb_(cb), user_(user) {
    // A zero inside the range ends every string the callback gets; without
    // one, the value of the last line would run past the buffer.
    terminated_ = end_ < text + length;
  }

  int run() {
    trim_trailing_space();
    char *p = text_;
    while (true) {
      while (p < end_ && is_space(*p)) ++p;
      if (p == end_) return KO_OK;
      if (*p == '#') {
        p = find(p, end_, '\n');
        if (p == end_) return KO_OK;
      } else if (*p == '[') {
        if (!section_header(&p)) return KO_OK;
      } else if (section_ == nullptr) {
        ++p;  // outside any section, characters are skipped one by one
      } else {
        int result;
        if (!entry(&p, &result)) return result;
      }
    }
  }

 private:
  void trim_trailing_space() {
    while (end_ > text_ && is_space(end_[-1])) {
      *--end_ = '\0';
      terminated_ = true;
    }
  }

  // Reads "[name]" at *p. False when the text ends inside it.
  bool section_header(char **p) {
    char *q = *p + 1;
    if (q == end_) return false;
    if (*q == '\n') {  // "[" alone: the line is skipped
      *p = q;
      return true;
    }
    while (q < end_ && *q != ']' && *q != '\n') ++q;
    if (q == end_) return false;
    if (*q == ']') {
      *q = '\0';
      section_ = *p + 1;
    }
    *p = q + 1;  // a newline before ']' skips the line and keeps the section
    return true;
  }

  // Reads "key = value" at *p and calls back. False when the parse ends, with
  // its answer in *result.
  bool entry(char **p, int *result) {
    char *key = *p;
    char *q = key;
    while (q < end_ && *q != '=' && *q != '\n') ++q;
    if (q == end_) {  // a last key without '=' is ignored
      *result = KO_OK;
      return false;
    }
    if (*q == '\n') {
      *result = KO_ERROR_INTERNAL;
      return false;
    }
    *q = '\0';
    for (char *k = q; k > key && is_space(k[-1]);) *--k = '\0';

    char *value = q + 1;
    char *line_end = find(value, end_, '\n');
    const bool last = line_end == end_;
    if (!last) *line_end = '\0';
    while (value < line_end && is_space(*value)) ++value;
    char *value_end = line_end;
    while (value_end > value && is_space(value_end[-1])) *--value_end = '\0';

    if (last) {
      // The callback's answer does not matter: the text ends here.
      if (terminated_) {
        cb_(section_, key, value, user_);
      } else {
        const std::string copy(value, value_end);
        cb_(section_, key, copy.c_str(), user_);
      }
      *result = KO_OK;
      return false;
    }
    if (cb_(section_, key, value, user_) != 0) {
      *result = KO_OK;
      return false;
    }
    *p = line_end + 1;
    return true;
  }

  char *text_;
  char *end_;
  bool terminated_ = false;
  const char *section_ = nullptr;
  ko_ini_parser_cb_t cb_;
  void *user_;
};

}  // namespace

extern "C" KO_API int ko_ini_parser_start(char *text, size_t length, ko_ini_parser_cb_t cb,
                                          void *user) {
  if (text == nullptr || length == 0 || cb == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    return IniParser(text, length, cb, user).run();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
