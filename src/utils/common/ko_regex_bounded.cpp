// The bounded whole-text match. A file of its own: a program that takes it
// from the static library gets only this function, and the rest of the
// regular expressions from the library that exports them.
#include "utils/common/ko_regex_bounded.h"

#include "utils/common/ko_regex_internal.h"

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
