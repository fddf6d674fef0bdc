// Regular expressions that match a whole text, over trex.
#include "ko/ko_regex.h"

#include <new>

#include "external/trex/trex.h"

#include "utils/common/ko_regex_internal.h"

extern "C" {

// Puts a trex expression behind a handle with KO_ result codes: create compiles the pattern, match
// answers 1 or 0, and release frees both layers. *out is written only on success.
KO_API int ko_regex_create(const char *pattern, ko_regex_t **out) {
  if (pattern == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *regex = new (std::nothrow) ko_regex_t{nullptr};
  if (regex == nullptr) return KO_ERROR_NO_MEMORY;
  const char *error = nullptr;
  regex->expression = trex_compile(pattern, &error);
  if (regex->expression == nullptr) {
    delete regex;
    return KO_ERROR_REGEX_COMPILE;
  }
  *out = regex;
  return KO_OK;
}

KO_API int ko_regex_match(const ko_regex_t *regex, const char *text) {
  if (regex == nullptr || text == nullptr) return 0;
  return trex_match(regex->expression, text) != 0 ? 1 : 0;
}

KO_API int ko_regex_release(ko_regex_t *regex) {
  if (regex == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The expression goes first, as the wrapper holds the only pointer to it.
  trex_free(regex->expression);
  delete regex;
  return KO_OK;
}

}  // extern "C"
