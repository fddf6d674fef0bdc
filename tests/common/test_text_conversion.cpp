/*
 * Checks the conversions between UTF-8 and wide text where one wchar_t holds a whole code point,
 * and the path conversions beside them. A call with a null destination returns an upper bound with
 * the terminator included; the call that converts writes a terminator but leaves it out of its
 * result. Bad input or a short destination gives -1 and an empty text. The temp buffer forms
 * report the same outcomes as status codes and find the room themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_text_conversion.h"

namespace {

struct Utf8Case {
  const char *name;
  std::string utf8;
  std::wstring wide;
};

// The rows sit on the borders of the valid ranges: 0xD7FF and 0xE000 enclose the surrogates, and
// 0x10FFFF is the last code point. The row with an embedded zero gives its length, because a
// string built from the bare literal would end at "a".
const Utf8Case kValid[] = {
    {"empty", "", L""},
    {"ascii", "abc", L"abc"},
    {"two_byte", "caf\xC3\xA9", L"caf\u00E9"},
    {"three_byte", "\xE2\x82\xAC 5", L"\u20AC 5"},
    {"last_before_surrogates", "\xED\x9F\xBF", std::wstring(1, wchar_t(0xD7FF))},
    {"first_after_surrogates", "\xEE\x80\x80", std::wstring(1, wchar_t(0xE000))},
    {"non_bmp", "a\xF0\x9F\x98\x80z", std::wstring(L"a") + wchar_t(0x1F600) + L"z"},
    {"max_code_point", "\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
    {"embedded_zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

struct BadUtf8 {
  const char *name;
  std::string bytes;
};

// Some literals are split because a hex escape takes every hex digit that follows, so "\x80cd"
// would be read as one escape. Overlong rows spell a small value in too many bytes, as C0 80 does
// for zero, and F4 90 80 80 would decode to 0x110000, one past the maximum.
const BadUtf8 kInvalid[] = {
    {"lone_continuation",
     "ab\x80"
     "cd"},
    {"invalid_byte_ff",
     "a\xFF"
     "b"},
    {"overlong_nul", "\xC0\x80"},
    {"overlong_two_byte", "\xC1\xBF"},
    {"overlong_three_byte", "\xE0\x80\xAF"},
    {"overlong_four_byte", "\xF0\x80\x80\xAF"},
    {"surrogate_high", "\xED\xA0\x80"},
    {"surrogate_low", "\xED\xBF\xBF"},
    {"above_max", "\xF4\x90\x80\x80"},
    {"lead_f5", "\xF5\x80\x80\x80"},
    {"truncated_at_end", "ok\xE2\x82"},
    {"truncated_four_byte", "\xF0\x9F\x98"},
    {"bad_continuation",
     "\xE2\x82"
     "a"},
};

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, ConvertsAndRoundTrips) {
  const Utf8Case &c = GetParam();
  const size_t n = c.utf8.size();
  // A UTF-8 byte yields at most one wide character, so the bound is the byte count plus the
  // terminator. The "two_byte" row has 5 bytes and measures 6, although it needs only 5 places.
  ASSERT_EQ(ko_utf8_to_wide_char(nullptr, 0, c.utf8.data(), n), static_cast<ptrdiff_t>(n + 1));
  std::vector<wchar_t> wide(n + 1, L'#');
  ASSERT_EQ(ko_utf8_to_wide_char(wide.data(), wide.size(), c.utf8.data(), n),
            static_cast<ptrdiff_t>(c.wide.size()));
  EXPECT_EQ(std::wstring(wide.data(), c.wide.size()), c.wide);
  // The vector was filled with '#', so a zero here was written by the call.
  EXPECT_EQ(wide[c.wide.size()], L'\0');

  // Four bytes is the most a code point takes. The four characters of the "two_byte" row give 4 *
  // 4 + 1 = 17, while the conversion itself returns 5.
  const size_t budget = 4 * c.wide.size() + 1;
  ASSERT_EQ(ko_wide_char_to_utf8(nullptr, 0, c.wide.data(), c.wide.size()),
            static_cast<ptrdiff_t>(budget));
  std::vector<char> back(budget, '#');
  ASSERT_EQ(ko_wide_char_to_utf8(back.data(), back.size(), c.wide.data(), c.wide.size()),
            static_cast<ptrdiff_t>(n));
  EXPECT_EQ(std::string(back.data(), n), c.utf8);
  EXPECT_EQ(back[n], '\0');
}

// The row name becomes part of the test name, so it has to be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Utf8ToWide, ::testing::ValuesIn(kValid),
                         [](const auto &info) { return std::string(info.param.name); });

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(InvalidUtf8, FailsWholeConversion) {
  const std::string &bytes = GetParam().bytes;
  // One place per byte and one for the terminator is always enough, so the -1 below can only come
  // from the bytes themselves.
  std::vector<wchar_t> wide(bytes.size() + 1, L'#');
  EXPECT_EQ(ko_utf8_to_wide_char(wide.data(), wide.size(), bytes.data(), bytes.size()), -1);
  EXPECT_EQ(wide[0], L'\0');  // never a shortened text

  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_convert_utf8_to_wide_char(bytes.c_str(), &out), KO_ERROR_CONVERSION_FAILED);
  ko_temp_buffer_uninit(&out);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8, ::testing::ValuesIn(kInvalid),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TextConversion, DestinationSizes) {
  wchar_t wide[4];
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 4, "abc", 3), 3);
  EXPECT_EQ(std::wstring(wide), L"abc");
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 3, "abc", 3), -1);  // no room for the terminator
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 2, "abc", 3), -1);
  // A size of zero with a real pointer counts as a destination that is too short; measuring takes
  // a null pointer.
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 0, "abc", 3), -1);

  const wchar_t text[] = {L'a', wchar_t(0x20AC), 0};
  EXPECT_EQ(ko_wide_char_to_utf8(nullptr, 0, text, 2), 9);
  char utf8[5];
  // One byte for 'a', three for the euro sign and the terminator fill the five bytes exactly.
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, 5, text, 2), 4);
  EXPECT_STREQ(utf8, "a\xE2\x82\xAC");
  // The four text bytes would fit but not the terminator, so the call fails and empties the
  // destination.
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, 4, text, 2), -1);
  EXPECT_EQ(utf8[0], '\0');
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, 1, text, 0), 0);
}

TEST(TextConversion, WideTextThatIsNotUnicodeFails) {
  // The two ends of the surrogate range, the first value past the last code point, and a value
  // that is negative where wchar_t is signed, which a check against the upper limit alone would
  // let through.
  const wchar_t bad[] = {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000),
                         static_cast<wchar_t>(-1)};
  for (wchar_t w : bad) {
    // Two good characters come first, so output has already been produced when the bad one is met,
    // and it must not remain.
    const wchar_t text[] = {L'o', L'k', w, L'!', 0};
    char utf8[32] = "#";
    EXPECT_EQ(ko_wide_char_to_utf8(utf8, sizeof(utf8), text, 4), -1) << std::hex << +w;
    EXPECT_EQ(utf8[0], '\0');
    ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
    EXPECT_EQ(ko_convert_wide_char_to_utf8(text, &out), KO_ERROR_CONVERSION_FAILED);
    ko_temp_buffer_uninit(&out);
  }
}

TEST(TextConversion, TempBufferFormsGrowForLongText) {
  std::string utf8;
  for (int i = 0; i < 200; ++i) utf8 += "\xC3\xA9";  // 400 bytes, 200 characters
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_convert_utf8_to_wide_char(utf8.c_str(), &wide), KO_OK);
  // The room follows the upper bound of 400 bytes plus the terminator, not the 200 characters that
  // come out.
  EXPECT_GE(ko_temp_buffer_capacity(&wide), 401 * sizeof(wchar_t));
  const auto *w = static_cast<const wchar_t *>(ko_temp_buffer_get(&wide));
  EXPECT_EQ(std::wstring(w), std::wstring(200, wchar_t(0xE9)));

  ko_temp_buffer_t back = KO_TEMP_BUFFER_INITIALIZER;
  // w points into wide, so wide must not be reserved again or released before this conversion and
  // the comparison are done.
  ASSERT_EQ(ko_convert_wide_char_to_utf8(w, &back), KO_OK);
  EXPECT_EQ(std::string(static_cast<const char *>(ko_temp_buffer_get(&back))), utf8);

  EXPECT_EQ(ko_convert_utf8_to_wide_char(nullptr, &wide), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_convert_wide_char_to_utf8(L"x", nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_temp_buffer_uninit(&wide);
  ko_temp_buffer_uninit(&back);
}

TEST(PathConversion, CopiesOnlyWhatFitsWithTerminator) {
  using Fn = int (*)(char *, size_t, const char *);
  // Both directions keep the same contract here, and for these ASCII paths the output equals the
  // input.
  for (Fn fn : {ko_path_convert_ansi_char_to_utf8, ko_path_convert_utf8_to_ansi_char}) {
    char dst[8];
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(fn(dst, sizeof(dst), "/a/b"), KO_OK);
    EXPECT_EQ(std::memcmp(dst, "/a/b\0\0\0\0", 8), 0);  // zero-padded
    EXPECT_EQ(fn(dst, sizeof(dst), "/123456"), KO_OK);  // 7 characters and the zero
    EXPECT_STREQ(dst, "/123456");
    // Eight characters need nine bytes. The destination still holds "/123456" from the call
    // before, so the check below shows that a refusal clears it.
    EXPECT_EQ(fn(dst, sizeof(dst), "/1234567"), KO_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(fn(dst, 0, "/"), KO_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(fn(nullptr, 8, "/"), KO_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(fn(dst, 8, nullptr), KO_ERROR_BAD_ARGUMENT);
  }
}

}  // namespace
