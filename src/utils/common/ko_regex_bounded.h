// Matching a whole text within limits, for expressions that other users
// choose: a match that would take longer than a few thousand backtracking
// steps, or backtrack deeper than the longest ordinary topic, gives up.
// Whatever matches within the limits matches with ko_regex_match too.
#ifndef KO_UTILS_COMMON_KO_REGEX_BOUNDED_H
#define KO_UTILS_COMMON_KO_REGEX_BOUNDED_H

#include "ko/ko_regex.h"

namespace ko {

enum class regex_outcome {
  no_match,
  match,
  over_limit,  // gave up: the answer is not known
};

// Backtracking steps and depth one match may take. A step costs tens of
// nanoseconds, so a match gives up within about a millisecond; ordinary
// filters take a few steps per byte of a topic.
inline constexpr unsigned kRegexBoundedSteps = 20000;
inline constexpr unsigned kRegexBoundedDepth = 1000;

// no_match also for NULL arguments.
regex_outcome regex_match_bounded(const ko_regex_t *regex, const char *text);

}  // namespace ko

#endif  // KO_UTILS_COMMON_KO_REGEX_BOUNDED_H
