/* trex: small regular-expression library of the runtime. An expression
 * matches a text only when it matches the whole text, from the first byte to
 * the last. Texts and patterns are zero-terminated byte strings. */
#ifndef TREX_H
#define TREX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trex_s trex_t;

/* Compiles pattern. Answers the expression, or NULL when the pattern does not
 * compile (or pattern is NULL, or memory runs out); then *error, when error is
 * not NULL, points to a description that stays valid until the next
 * trex_compile call on the same thread. A compiled expression may be matched
 * from several threads at once. */
trex_t *trex_compile(const char *pattern, const char **error);

/* Non-zero when the expression matches the whole text; 0 otherwise, also for
 * NULL arguments. */
int trex_match(const trex_t *expression, const char *text);

/* What trex_match_limited found. */
enum {
  TREX_NO_MATCH = 0,
  TREX_MATCH = 1,
  /* The match gave up at a limit: the answer is not known. */
  TREX_OVER_LIMIT = -1
};

/* trex_match within limits: the match gives up after steps backtracking
 * steps, when it backtracks depth levels deep, or when what it remembers to
 * backtrack to takes more than heap_kib KiB, and answers TREX_OVER_LIMIT. A
 * pattern may lower these limits itself, never raise them. TREX_NO_MATCH
 * also for NULL arguments or when memory runs out. */
int trex_match_limited(const trex_t *expression, const char *text, unsigned steps, unsigned depth,
                       unsigned heap_kib);

/* What trex_match_limited makes and frees in every call, kept for many:
 * the limits and the match data. A matcher serves one thread at a time; an
 * ordinary match through it allocates nothing. What a costly match needed to
 * backtrack stays allocated for the next one, within the heap limit, until
 * the matcher is freed. */
typedef struct trex_matcher_s trex_matcher_t;

/* A matcher with the depth and heap limits of trex_match_limited; NULL when
 * memory runs out. */
trex_matcher_t *trex_matcher_create(unsigned depth, unsigned heap_kib);

/* trex_match_limited through matcher, for the length bytes of text (which
 * holds no zero byte before them), with at most steps backtracking steps.
 * TREX_NO_MATCH also for NULL arguments. */
int trex_matcher_match(trex_matcher_t *matcher, const trex_t *expression, const char *text,
                       size_t length, unsigned steps);

/* Frees a matcher; NULL is ignored. */
void trex_matcher_free(trex_matcher_t *matcher);

/* Frees an expression from trex_compile; NULL is ignored. */
void trex_free(trex_t *expression);

#ifdef __cplusplus
}
#endif

#endif /* TREX_H */
