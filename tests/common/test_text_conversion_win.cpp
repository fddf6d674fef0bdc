// Windows bodies of the text conversions: exact measures, no terminator from
// the counting forms, strict converters, and paths in the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_text_conversion.h"

namespace {

// wide holds UTF-16 units here, so a character beyond 0xFFFF takes two of them.
struct Utf8Case {
  const char *name;
  std::string utf8;
  std::wstring wide;
};

// U+1F600 becomes a pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower
// ten give 0xDE00. Do not add an empty row: the test passes w - 1 and n - 1 as sizes, which would
// wrap around, and a count of zero has a meaning of its own.
const Utf8Case kValid[] = {
    {"ascii", "abc", L"abc"},
    {"two_byte", "caf\xC3\xA9", L"caf\u00E9"},
    {"three_byte", "\xE2\x82\xAC 5", L"\u20AC 5"},
    {"surrogate_pair", "a\xF0\x9F\x98\x80z", L"a\xD83D\xDE00z"},
    {"max_code_point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
    {"embedded_zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, MeasuresExactlyAndWritesNoTerminator) {
  const Utf8Case &c = GetParam();
  const size_t n = c.utf8.size(), w = c.wide.size();
  // The measure is the exact number of units plus one for a terminator, so the five bytes of the
  // "two_byte" row give 4 + 1 = 5.
  ASSERT_EQ(ko_utf8_to_wide_char(nullptr, 0, c.utf8.data(), n), static_cast<ptrdiff_t>(w + 1));
  std::vector<wchar_t> wide(w + 1, L'#');
  // The destination size is w without room for a terminator, and that is enough. The '#' left at
  // wide[w] proves that none was written, so a caller who needs one must add it.
  ASSERT_EQ(ko_utf8_to_wide_char(wide.data(), w, c.utf8.data(), n), static_cast<ptrdiff_t>(w));
  EXPECT_EQ(std::wstring(wide.data(), w), c.wide);
  EXPECT_EQ(wide[w], L'#');
  // One unit short fails outright instead of returning a cut text.
  EXPECT_EQ(ko_utf8_to_wide_char(wide.data(), w - 1, c.utf8.data(), n), -1);

  ASSERT_EQ(ko_wide_char_to_utf8(nullptr, 0, c.wide.data(), w), static_cast<ptrdiff_t>(n + 1));
  std::vector<char> back(n + 1, '#');
  // The way back follows the same rule: n bytes suffice although the measure was n + 1, and the
  // byte after them stays as it was.
  ASSERT_EQ(ko_wide_char_to_utf8(back.data(), n, c.wide.data(), w), static_cast<ptrdiff_t>(n));
  EXPECT_EQ(std::string(back.data(), n), c.utf8);
  EXPECT_EQ(back[n], '#');
  EXPECT_EQ(ko_wide_char_to_utf8(back.data(), n - 1, c.wide.data(), w), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8ToWide, ::testing::ValuesIn(kValid),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadUtf8 {
  const char *name;
  std::string bytes;
};

// Adjacent literals keep a hex escape from swallowing the letters after it, since c, d, b and a
// are hex digits too.
const BadUtf8 kInvalid[] = {
    {"lone_continuation",
     "ab\x80"
     "cd"},
    {"invalid_byte_ff",
     "a\xFF"
     "b"},
    {"overlong_nul", "\xC0\x80"},
    {"overlong_three_byte", "\xE0\x80\xAF"},
    {"surrogate_high", "\xED\xA0\x80"},
    {"above_max", "\xF4\x90\x80\x80"},
    {"truncated_at_end", "ok\xE2\x82"},
    {"bad_continuation",
     "\xE2\x82"
     "a"},
};

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(InvalidUtf8, FailsWholeConversion) {
  const std::string &bytes = GetParam().bytes;
  // Bad input is already reported while measuring, so a caller learns of it before it allocates
  // anything.
  EXPECT_EQ(ko_utf8_to_wide_char(nullptr, 0, bytes.data(), bytes.size()), -1);
  std::vector<wchar_t> wide(bytes.size() + 1, L'#');
  // The destination has room to spare, so only the bytes can cause the failure. As nothing is
  // written, a caller must go by the result and not by the contents.
  EXPECT_EQ(ko_utf8_to_wide_char(wide.data(), wide.size(), bytes.data(), bytes.size()), -1);
  EXPECT_EQ(wide[0], L'#');  // output untouched on failure

  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_convert_utf8_to_wide_char(bytes.c_str(), &out), KO_ERROR_CONVERSION_FAILED);
  ko_temp_buffer_uninit(&out);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8, ::testing::ValuesIn(kInvalid),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TextConversion, CountZeroMeansUpToTheTerminator) {
  EXPECT_EQ(ko_wide_char_to_utf8(nullptr, 0, L"ab", 2), 3);
  // Measures the same as the explicit count of 2, because both results include one place for the
  // terminator.
  EXPECT_EQ(ko_wide_char_to_utf8(nullptr, 0, L"ab", 0), 3);  // a, b and the terminator
  char utf8[8];
  std::memset(utf8, '#', sizeof(utf8));
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, sizeof(utf8), L"ab", 2), 2);
  EXPECT_EQ(std::string(utf8, 3), "ab#");
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, 1, L"ab", 2), -1);
  // With a real destination a count of zero does not mean "up to the terminator". A caller who
  // measured that way must pass the real length when converting.
  EXPECT_EQ(ko_wide_char_to_utf8(utf8, sizeof(utf8), L"ab", 0), 0);  // nothing converted
  EXPECT_EQ(utf8[2], '#');

  // Five bytes hold three characters, so the measure is 4 whether the length is given or found
  // from the terminator.
  EXPECT_EQ(ko_utf8_to_wide_char(nullptr, 0, "\xC3\xA9t\xC3\xA9", 0), 4);  // 3 and the NUL
  EXPECT_EQ(ko_utf8_to_wide_char(nullptr, 0, "\xC3\xA9t\xC3\xA9", 5), 4);
  wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 4, "x", 0), 0);
  EXPECT_EQ(wide[0], L'#');
  EXPECT_EQ(ko_utf8_to_wide_char(wide, 4, nullptr, 1), -1);
}

TEST(TextConversion, UnpairedSurrogatesAreNotText) {
  // The high half is followed by 'k' instead of a low half, and the low half below has nothing
  // before it, so neither forms a pair.
  const wchar_t lone_high[] = {L'o', wchar_t(0xD800), L'k', 0};
  const wchar_t lone_low[] = {wchar_t(0xDFFF), 0};
  for (const wchar_t *text : {lone_high, lone_low}) {
    EXPECT_EQ(ko_wide_char_to_utf8(nullptr, 0, text, std::wcslen(text)), -1);
    ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
    EXPECT_EQ(ko_convert_wide_char_to_utf8(text, &out), KO_ERROR_CONVERSION_FAILED);
    ko_temp_buffer_uninit(&out);
  }
}

TEST(TextConversion, TempBufferFormsTakeExactHeapBlocks) {
  const std::string ascii(300, 'x');
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_convert_utf8_to_wide_char(ascii.c_str(), &wide), KO_OK);
  // The capacity is in bytes: 301 units of two bytes each make 602, past the inline 256, so an
  // exact block is reserved.
  EXPECT_EQ(ko_temp_buffer_capacity(&wide), 602u);  // 300 characters and the zero
  const auto *w = static_cast<const wchar_t *>(ko_temp_buffer_get(&wide));
  EXPECT_EQ(std::wstring(w), std::wstring(300, L'x'));

  ko_temp_buffer_t back = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_convert_wide_char_to_utf8(w, &back), KO_OK);
  // One byte per ASCII character and the terminator, again without slack.
  EXPECT_EQ(ko_temp_buffer_capacity(&back), 301u);
  EXPECT_EQ(std::string(static_cast<const char *>(ko_temp_buffer_get(&back))), ascii);

  // An empty text stays in the inline area and is the empty text.
  ko_temp_buffer_t empty = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_convert_wide_char_to_utf8(L"", &empty), KO_OK);
  EXPECT_STREQ(static_cast<const char *>(ko_temp_buffer_get(&empty)), "");

  EXPECT_EQ(ko_convert_utf8_to_wide_char(nullptr, &wide), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_convert_wide_char_to_utf8(L"x", nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_temp_buffer_uninit(&wide);
  ko_temp_buffer_uninit(&back);
  ko_temp_buffer_uninit(&empty);
}

// The ANSI forms of a few texts in the code pages a test prefix may run in.
struct AnsiCase {
  // A row is used only when this equals the ANSI code page of the running process.
  UINT code_page;
  const char *utf8;
  const char *ansi;  // NULL: the code page cannot hold the text
};

// The same character can be valid in one row and refused in another: the Cyrillic letter is the
// single byte C6 in 1251 but has no place in 1252. Rows without an ANSI form demand a failure,
// since a replacement character or a similar letter would name a different file.
const AnsiCase kAnsi[] = {
    {1252, "C:\\Temp\\caf\xC3\xA9", "C:\\Temp\\caf\xE9"},
    {1252, "C:\\\xE2\x82\xAC", "C:\\\x80"},
    {1252, "C:\\\xD0\x96", nullptr},  // Cyrillic Zhe
    {1252, "C:\\\xC4\x80", nullptr},  // A with macron: no best-fit "A"
    {1251, "C:\\\xD0\x96", "C:\\\xC6"},
    {1251, "C:\\caf\xC3\xA9", nullptr},
    {932, "C:\\\xE6\x97\xA5", "C:\\\x93\xFA"},  // the CJK sign for day
};

TEST(PathConversion, AnsiCodePageTable) {
  const UINT acp = GetACP();
  // Counts the rows that applied, so that a run under a code page without rows fails instead of
  // passing with nothing checked.
  int checked = 0;
  for (const AnsiCase &c : kAnsi) {
    if (c.code_page != acp) continue;
    ++checked;
    char dst[64];
    if (c.ansi == nullptr) {
      EXPECT_EQ(ko_path_convert_utf8_to_ansi_char(dst, sizeof(dst), c.utf8), -1) << c.utf8;
      // After a refusal the destination is an empty text, not the part of the path that could be
      // converted.
      EXPECT_STREQ(dst, "");
      continue;
    }
    ASSERT_EQ(ko_path_convert_utf8_to_ansi_char(dst, sizeof(dst), c.utf8), 0) << c.utf8;
    EXPECT_STREQ(dst, c.ansi);
    // dst can be reused because the input is now the table's own literal, not the result above.
    ASSERT_EQ(ko_path_convert_ansi_char_to_utf8(dst, sizeof(dst), c.ansi), 0) << c.utf8;
    EXPECT_STREQ(dst, c.utf8);
  }
  EXPECT_GT(checked, 0) << "no cases for the ANSI code page " << acp;
}

TEST(PathConversion, PathLimitAndShortDestinations) {
  using Fn = int (*)(char *, size_t, const char *);
  for (Fn fn : {ko_path_convert_ansi_char_to_utf8, ko_path_convert_utf8_to_ansi_char}) {
    // Much larger than the longest path, so the refusal of 260 characters below comes from the
    // path limit and not from lack of room.
    std::vector<char> dst(400, '#');
    // 259 characters and the terminator make 260, the Windows MAX_PATH; one character more is
    // refused.
    const std::string longest(259, 'p');
    ASSERT_EQ(fn(dst.data(), dst.size(), longest.c_str()), 0);
    EXPECT_EQ(std::string(dst.data()), longest);
    EXPECT_EQ(dst[399], '\0');  // zero-padded to len
    EXPECT_EQ(fn(dst.data(), dst.size(), std::string(260, 'p').c_str()), -1);
    EXPECT_EQ(fn(dst.data(), dst.size(), ""), -1);

    // A result that does not fit with its terminator is refused, never left
    // unterminated.
    char small[4] = {'#', '#', '#', '#'};
    // Four characters need five bytes, so this fails, while "abc" below fills the array exactly
    // with its terminator.
    EXPECT_EQ(fn(small, sizeof(small), "abcd"), -1);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(fn(small, sizeof(small), "abc"), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(fn(nullptr, 4, "a"), -1);
    EXPECT_EQ(fn(small, 4, nullptr), -1);
  }
}

}  // namespace
