// Matching a whole text within limits, for expressions that other users
// choose: a match that would take more than a few thousand backtracking
// steps, backtrack deeper than ordinary topics are long, or keep more than
// a MiB to backtrack to, gives up.
// Whatever matches within the limits matches with ko_regex_match too.
#ifndef KO_UTILS_COMMON_KO_REGEX_BOUNDED_H
#define KO_UTILS_COMMON_KO_REGEX_BOUNDED_H

#include <cstddef>

#include "ko/ko_regex.h"

typedef struct trex_matcher_s trex_matcher_t;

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

// The bounded match for many expressions and texts in turn, on one thread
// at a time: it keeps what each match would make and free again, so that
// an ordinary match costs only its steps. What a costly match needed to
// backtrack stays allocated (within kRegexBoundedHeapKib) until the
// matcher goes.
class regex_matcher {
 public:
  regex_matcher();
  ~regex_matcher();
  regex_matcher(const regex_matcher &) = delete;
  regex_matcher &operator=(const regex_matcher &) = delete;

  // As regex_match_bounded, for the length bytes of text.
  regex_outcome match(const ko_regex_t *regex, const char *text, size_t length,
                      unsigned steps = kRegexBoundedSteps);

 private:
  trex_matcher_t *matcher_;
};

}  // namespace ko

#endif  // KO_UTILS_COMMON_KO_REGEX_BOUNDED_H
