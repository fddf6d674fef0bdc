#include <gtest/gtest.h>

#include "external/trex/trex.h"
#include "ko/ko_regex.h"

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
