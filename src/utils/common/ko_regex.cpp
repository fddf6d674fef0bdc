// Regular expressions that match a whole text, over trex.
#include "ko/ko_regex.h"

#include <new>

#include "utils/common/ko_regex_bounded.h"

#include "external/trex/trex.h"

struct ko_regex_s {
  trex_t *expression;
};

namespace ko {

regex_outcome regex_match_bounded(const ko_regex_t *regex, const char *text, unsigned steps) {
  if (regex == nullptr || text == nullptr) return regex_outcome::no_match;
  if (steps > kRegexBoundedSteps) steps = kRegexBoundedSteps;
  switch (trex_match_limited(regex->expression, text, steps, kRegexBoundedDepth,
                             kRegexBoundedHeapKib)) {
    case TREX_MATCH:
      return regex_outcome::match;
    case TREX_OVER_LIMIT:
      return regex_outcome::over_limit;
    default:
      return regex_outcome::no_match;
  }
}

}  // namespace ko

extern "C" {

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
  trex_free(regex->expression);
  delete regex;
  return KO_OK;
}

}  // extern "C"
