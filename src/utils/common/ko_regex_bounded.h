// Matching a whole text within limits, for expressions that other users
// choose: a match that would take more than a few thousand backtracking
// steps, backtrack deeper than ordinary topics are long, or keep more than
// a MiB to backtrack to, gives up.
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

// Backtracking steps, depth and memory one match may take. A step costs
// tens of nanoseconds, so a match gives up within about a millisecond;
// ordinary filters take a few steps per byte of a topic, and a repeated
// group one or two levels per repetition.
inline constexpr unsigned kRegexBoundedSteps = 20000;
inline constexpr unsigned kRegexBoundedDepth = 4000;
inline constexpr unsigned kRegexBoundedHeapKib = 1024;

// At most steps backtracking steps (never more than kRegexBoundedSteps);
// no_match also for NULL arguments.
regex_outcome regex_match_bounded(const ko_regex_t *regex, const char *text,
                                  unsigned steps = kRegexBoundedSteps);

}  // namespace ko

#endif  // KO_UTILS_COMMON_KO_REGEX_BOUNDED_H
