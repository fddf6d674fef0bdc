// The bounded whole-text match and its matcher. A file of their own: a
// program that takes them from the static library gets only these, and the
// rest of the regular expressions from the library that exports them.
#include "utils/common/ko_regex_bounded.h"

#include "utils/common/ko_regex_internal.h"

namespace ko {

namespace {

regex_outcome outcome_of(int rc) {
  switch (rc) {
    case TREX_MATCH:
      return regex_outcome::match;
    case TREX_OVER_LIMIT:
      return regex_outcome::over_limit;
    default:
      return regex_outcome::no_match;
  }
}

}  // namespace

regex_outcome regex_match_bounded(const ko_regex_t *regex, const char *text, unsigned steps) {
  if (regex == nullptr || text == nullptr) return regex_outcome::no_match;
  if (steps > kRegexBoundedSteps) steps = kRegexBoundedSteps;
  return outcome_of(
      trex_match_limited(regex->expression, text, steps, kRegexBoundedDepth, kRegexBoundedHeapKib));
}

regex_matcher::regex_matcher()
    : matcher_(trex_matcher_create(kRegexBoundedDepth, kRegexBoundedHeapKib)) {}

regex_matcher::~regex_matcher() {
  trex_matcher_free(matcher_);
}

regex_outcome regex_matcher::match(const ko_regex_t *regex, const char *text, size_t length,
                                   unsigned steps) {
  if (regex == nullptr || text == nullptr) return regex_outcome::no_match;
  if (steps > kRegexBoundedSteps) steps = kRegexBoundedSteps;
  // Without a matcher of its own (no memory when it was made), each match
  // makes its own.
  if (matcher_ == nullptr) return regex_match_bounded(regex, text, steps);
  return outcome_of(trex_matcher_match(matcher_, regex->expression, text, length, steps));
}

}  // namespace ko
