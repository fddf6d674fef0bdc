// The compiled expression behind ko_regex_t, shared by the whole-text match
// and its bounded form.
#ifndef KO_UTILS_COMMON_KO_REGEX_INTERNAL_H
#define KO_UTILS_COMMON_KO_REGEX_INTERNAL_H

#include "external/trex/trex.h"
#include "ko/ko_regex.h"

struct ko_regex_s {
  trex_t *expression;
};

#endif  // KO_UTILS_COMMON_KO_REGEX_INTERNAL_H
