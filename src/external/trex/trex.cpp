// trex over PCRE2: expressions are compiled anchored at both ends, so a match
// always covers the whole text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "trex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <new>

// Wraps PCRE2 behind opaque handles. trex_compile makes an expression, and trex_match runs it with
// PCRE2's default limits and match data made for that call. A matcher instead keeps one match
// context and one match data block across calls, and trex_match_limited builds and drops such a
// matcher for a single run. Matching only reads the expression, whereas a matcher is written to by
// its matches.
struct trex_s {
  pcre2_code *code;
};

struct trex_matcher_s {
  pcre2_match_context *context;
  pcre2_match_data *data;
};

namespace {

// One buffer per thread, so failures on two threads cannot overwrite each other's message; the
// pointer handed out must not be freed.
thread_local char error_text[256];

void set_error(const char **error, const char *text) {
  if (error == nullptr) return;
  std::snprintf(error_text, sizeof(error_text), "%s", text);
  *error = error_text;
}

}  // namespace

extern "C" {

trex_t *trex_compile(const char *pattern, const char **error) {
  if (pattern == nullptr) {
    set_error(error, "no pattern");
    return nullptr;
  }
  int code = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_ENDANCHORED the end is a condition inside the match: a|ab on the text ab first
  // takes a, fails at the end, and backtracks to ab.
  pcre2_code *compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR message[200];
    if (pcre2_get_error_message(code, message, sizeof(message)) < 0) {
      std::strcpy(reinterpret_cast<char *>(message), "pattern does not compile");
    }
    char text[256];
    // The text fits: at most 199 message bytes, 11 for the words between and 20 digits of a 64-bit
    // offset make 230, below 256.
    std::snprintf(text, sizeof(text), "%s at offset %zu", reinterpret_cast<char *>(message),
                  static_cast<size_t>(offset));
    set_error(error, text);
    return nullptr;
  }
  auto *expression = new (std::nothrow) trex_t{compiled};
  if (expression == nullptr) {
    pcre2_code_free(compiled);
    set_error(error, "out of memory");
  }
  return expression;
}

int trex_match(const trex_t *expression, const char *text) {
  if (expression == nullptr || text == nullptr) return 0;
  // Match data is per call: one compiled expression serves many threads.
  pcre2_match_data *data = pcre2_match_data_create_from_pattern(expression->code, nullptr);
  if (data == nullptr) return 0;
  const int rc = pcre2_match(expression->code, reinterpret_cast<PCRE2_SPTR>(text),
                             std::strlen(text), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0 ? 1 : 0;
}

trex_matcher_t *trex_matcher_create(unsigned depth, unsigned heap_kib) {
  pcre2_match_context *context = pcre2_match_context_create(nullptr);
  // One pair of offsets serves every expression: a whole-text match needs
  // no captures, and too small a vector still answers a match (0).
  pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
  auto *matcher = context != nullptr && data != nullptr ? new (std::nothrow)
                                                              trex_matcher_t{context, data}
                                                        : nullptr;
  // Reached when one of the three allocations failed; both PCRE2 free functions accept null, so
  // whichever parts exist are released.
  if (matcher == nullptr) {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    return nullptr;
  }
  pcre2_set_depth_limit(context, depth);
  pcre2_set_heap_limit(context, heap_kib);
  return matcher;
}

int trex_matcher_match(trex_matcher_t *matcher, const trex_t *expression, const char *text,
                       size_t length, unsigned steps) {
  if (matcher == nullptr || expression == nullptr || text == nullptr) return TREX_NO_MATCH;
  // The context outlives the call, so the step limit is set anew before each match; depth and heap
  // limits stay from creation.
  pcre2_set_match_limit(matcher->context, steps);
  const int rc = pcre2_match(expression->code, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0,
                             matcher->data, matcher->context);
  if (rc >= 0) return TREX_MATCH;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    return TREX_OVER_LIMIT;
  // Other negative codes, errors as well as PCRE2_ERROR_NOMATCH, count as no match.
  return TREX_NO_MATCH;
}

void trex_matcher_free(trex_matcher_t *matcher) {
  if (matcher == nullptr) return;
  pcre2_match_data_free(matcher->data);
  pcre2_match_context_free(matcher->context);
  delete matcher;
}

int trex_match_limited(const trex_t *expression, const char *text, unsigned steps, unsigned depth,
                       unsigned heap_kib) {
  if (expression == nullptr || text == nullptr) return TREX_NO_MATCH;
  trex_matcher_t *matcher = trex_matcher_create(depth, heap_kib);
  // A null matcher needs no check here: the match answers TREX_NO_MATCH for it and the free
  // ignores it.
  const int rc = trex_matcher_match(matcher, expression, text, std::strlen(text), steps);
  trex_matcher_free(matcher);
  return rc;
}

void trex_free(trex_t *expression) {
  if (expression == nullptr) return;
  pcre2_code_free(expression->code);
  delete expression;
}

}  // extern "C"
