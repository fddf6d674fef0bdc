#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "external/trex/trex.h"
#include "ko/ko_regex.h"
#include "utils/common/ko_regex_bounded.h"

namespace {

struct MatchCase {
  const char *pattern;
  const char *text;
  int expected;
};

const MatchCase kCases[] = {
    {"a.c", "abc", 1},
    {"a.c", "xabc", 0},  // a match must start at the first byte
    {"a.c", "abcx", 0},  // ... and end at the last
    {"b", "abc", 0},
    {"a|ab", "ab", 1},  // the alternative that covers the whole text is taken
    {"ko\\.msgbus\\..*", "ko.msgbus.peer_end_termination", 1},
    {"ko\\.msgbus\\..*", "xko.msgbus.x", 0},
    {".*", "", 1},
    {"[0-9]+", "123", 1},
    {"[0-9]+", "12a", 0},
    {"msgbus.resync.peer_end_termination", "msgbus.resync.peer_end_termination", 1},
};

}  // namespace

TEST(Regex, MatchesWholeTextOnly) {
  for (const MatchCase &c : kCases) {
    ko_regex_t *re = nullptr;
    ASSERT_EQ(ko_regex_create(c.pattern, &re), KO_OK) << c.pattern;
    EXPECT_EQ(ko_regex_match(re, c.text), c.expected) << c.pattern << " / " << c.text;
    EXPECT_EQ(ko_regex_release(re), KO_OK);
  }
}

// Within its limits the bounded match answers as the unbounded one does.
TEST(Regex, BoundedMatchAgreesOnOrdinaryPatterns) {
  for (const MatchCase &c : kCases) {
    ko_regex_t *re = nullptr;
    ASSERT_EQ(ko_regex_create(c.pattern, &re), KO_OK) << c.pattern;
    EXPECT_EQ(ko::regex_match_bounded(re, c.text),
              c.expected == 1 ? ko::regex_outcome::match : ko::regex_outcome::no_match)
        << c.pattern << " / " << c.text;
    ko_regex_release(re);
  }
  EXPECT_EQ(ko::regex_match_bounded(nullptr, "a"), ko::regex_outcome::no_match);
  EXPECT_EQ(trex_match_limited(nullptr, "a", 10, 10, 10), TREX_NO_MATCH);
}

// Patterns that backtrack exponentially on a topic give up soon, within a
// small part of the time the library's own limit lets the same match run
// (timed here as the reference); a pattern cannot raise the limits itself.
TEST(Regex, BoundedMatchGivesUpSoonOnBacktrackingPatterns) {
  const std::string worst = std::string(60, 'a') + "c";
  using clock = std::chrono::steady_clock;
  for (const char *pattern : {"(.*a){12}", "(*LIMIT_MATCH=100000000)(.*a){12}"}) {
    ko_regex_t *re = nullptr;
    ASSERT_EQ(ko_regex_create(pattern, &re), KO_OK) << pattern;
    auto start = clock::now();
    EXPECT_EQ(ko_regex_match(re, worst.c_str()), 0) << pattern;
    const auto reference = clock::now() - start;
    start = clock::now();
    EXPECT_EQ(ko::regex_match_bounded(re, worst.c_str()), ko::regex_outcome::over_limit) << pattern;
    const auto bounded = clock::now() - start;
    EXPECT_LT(bounded * 10, reference)
        << pattern << ": " << std::chrono::duration<double, std::milli>(bounded).count()
        << " ms bounded, " << std::chrono::duration<double, std::milli>(reference).count()
        << " ms unbounded";
    // The same pattern still matches a topic it takes few steps on.
    EXPECT_EQ(ko::regex_match_bounded(re, "aaaaaaaaaaaa"), ko::regex_outcome::match) << pattern;
    ko_regex_release(re);
  }
  // Deep backtracking gives up too: one level per character here.
  ko_regex_t *re = nullptr;
  ASSERT_EQ(ko_regex_create("(a|b)*", &re), KO_OK);
  EXPECT_EQ(ko::regex_match_bounded(re, std::string(500, 'a').c_str()), ko::regex_outcome::match);
  EXPECT_EQ(ko::regex_match_bounded(re, std::string(5000, 'a').c_str()),
            ko::regex_outcome::over_limit);
  EXPECT_EQ(ko_regex_match(re, std::string(5000, 'a').c_str()), 1) << "unbounded, it matches";
  ko_regex_release(re);
}

// One matcher for many expressions and texts in turn answers as the
// bounded match does, also after matches that gave up at each of its limits
// left their memory in it; it matches the length of text it is given.
TEST(Regex, MatcherAnswersAsTheBoundedMatchOneMatchAfterAnother) {
  ko::regex_matcher matcher;
  const std::string worst = std::string(60, 'a') + "c";
  const std::string deep(5000, 'a');
  ko_regex_t *backtracking = nullptr;
  ko_regex_t *repeated = nullptr;
  ASSERT_EQ(ko_regex_create("(.*a){12}", &backtracking), KO_OK);
  ASSERT_EQ(ko_regex_create("(a|b)*", &repeated), KO_OK);
  for (int round = 0; round < 2; ++round) {
    for (const MatchCase &c : kCases) {
      ko_regex_t *re = nullptr;
      ASSERT_EQ(ko_regex_create(c.pattern, &re), KO_OK) << c.pattern;
      EXPECT_EQ(matcher.match(re, c.text, std::strlen(c.text)), ko::regex_match_bounded(re, c.text))
          << c.pattern << " / " << c.text << " round " << round;
      ko_regex_release(re);
    }
    EXPECT_EQ(matcher.match(backtracking, worst.c_str(), worst.size()),
              ko::regex_outcome::over_limit);
    EXPECT_EQ(matcher.match(backtracking, "aaaaaaaaaaaa", 12), ko::regex_outcome::match);
    EXPECT_EQ(matcher.match(backtracking, "aaaaaaaaaaaa", 12, 1), ko::regex_outcome::over_limit)
        << "one step";
    EXPECT_EQ(matcher.match(repeated, deep.c_str(), deep.size()), ko::regex_outcome::over_limit);
    EXPECT_EQ(matcher.match(repeated, deep.c_str(), 500), ko::regex_outcome::match);
  }
  ko_regex_t *re = nullptr;
  ASSERT_EQ(ko_regex_create("a.c", &re), KO_OK);
  EXPECT_EQ(matcher.match(re, "abcx", 3), ko::regex_outcome::match);
  EXPECT_EQ(matcher.match(re, "abcx", 4), ko::regex_outcome::no_match);
  EXPECT_EQ(matcher.match(re, nullptr, 0), ko::regex_outcome::no_match);
  EXPECT_EQ(matcher.match(nullptr, "abc", 3), ko::regex_outcome::no_match);
  EXPECT_EQ(trex_matcher_match(nullptr, nullptr, "abc", 3, 10), TREX_NO_MATCH);
  trex_matcher_free(nullptr);
  ko_regex_release(re);
  ko_regex_release(backtracking);
  ko_regex_release(repeated);
}

TEST(Regex, BadPatternsAndArguments) {
  ko_regex_t *sentinel = reinterpret_cast<ko_regex_t *>(0x1);
  ko_regex_t *re = sentinel;
  EXPECT_EQ(ko_regex_create("(unclosed", &re), KO_ERROR_REGEX_COMPILE);
  EXPECT_EQ(ko_regex_create("[z-a]", &re), KO_ERROR_REGEX_COMPILE);
  EXPECT_EQ(re, sentinel);
  EXPECT_EQ(ko_regex_create(nullptr, &re), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_regex_create("a", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_regex_release(nullptr), KO_ERROR_BAD_ARGUMENT);

  ASSERT_EQ(ko_regex_create("a", &re), KO_OK);
  EXPECT_EQ(ko_regex_match(re, nullptr), 0);
  EXPECT_EQ(ko_regex_match(nullptr, "a"), 0);
  EXPECT_EQ(ko_regex_release(re), KO_OK);
}

TEST(Trex, CompileFailureDescribesTheError) {
  const char *error = nullptr;
  EXPECT_EQ(trex_compile("a(b", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error[0], '\0');
  EXPECT_EQ(trex_compile(nullptr, nullptr), nullptr);
  EXPECT_EQ(trex_match(nullptr, "a"), 0);
  trex_free(nullptr);
}
