// Raw and string variants, byte buffers, wide buffers and the UTF-8 / wide
// round trips between them.
#include <cstring>
#include <cwchar>
#include <string>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {

// Copies by size, not up to a NUL, so embedded zero bytes survive. The copy also lets callers pass
// a temporary variant, which is gone once their statement ends. A failed get leaves data null and
// gives "".
std::string raw_bytes(const ko_variant_t *v) {
  const unsigned char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ko_variant_get_raw(v, &data, &size), KO_OK);
  return data != nullptr ? std::string(reinterpret_cast<const char *>(data), size) : "";
}

// Takes the length from the buffer's byte size, because the count from ko_wbuffer_get_string ends
// at the first zero character. For "a", zero, euro sign that count would be 1, while the size
// covers all 3. The getter hands over a reference, which hold gives back.
std::wstring wide_of(const ko_variant_t *v) {
  ko_wbuffer_t *wb = nullptr;
  EXPECT_EQ(ko_variant_get_wstring_buffer(v, &wb), KO_OK);
  if (wb == nullptr) return L"";
  wbuffer_ptr hold(wb);
  const wchar_t *text = nullptr;
  size_t count = 0;
  size_t size = 0;
  EXPECT_EQ(ko_wbuffer_get_string(wb, &text, &count), KO_OK);
  EXPECT_EQ(ko_wbuffer_size(wb, &size), KO_OK);
  // The buffer holds exactly the converted characters.
  EXPECT_EQ(size % sizeof(wchar_t), 0u);
  return std::wstring(text, size / sizeof(wchar_t));
}

// A text of 300 astral-plane characters, long enough to leave the inline area
// of the temp buffers.
constexpr std::size_t kLongAstralChars = 300;
std::wstring long_astral_text() {
  std::wstring text;
  // Cycles through the 64 code points from U+1F600 to U+1F63F. Each takes four bytes in UTF-8,
  // which the round-trip test relies on for its expected size.
  for (std::size_t i = 0; i < kLongAstralChars; ++i) append_code_point(text, 0x1F600 + i % 64);
  return text;
}

}  // namespace

TEST(StringVariants, TextEndsAtTheFirstNulWithinLen) {
  // The length is an upper limit: 10 is more than "abc" has, so the read must end at its NUL,
  // while 2 below cuts the text short.
  EXPECT_EQ(raw_bytes(make(ko_variant_create_from_string, "abc", size_t{10}).get()), "abc");
  EXPECT_EQ(raw_bytes(make(ko_variant_create_from_string, "abc", size_t{2}).get()), "ab");
  EXPECT_EQ(raw_bytes(make(ko_variant_create_from_string, "a\0bc", size_t{4}).get()), "a");
  auto empty = make(ko_variant_create_from_string, "xyz", size_t{0});
  EXPECT_EQ(raw_bytes(empty.get()), "");
  EXPECT_EQ(variant_text(empty.get()), "");

  ko_variant_t *out = nullptr;
  EXPECT_EQ(ko_variant_create_from_string(nullptr, 3, &out), KO_ERROR_BAD_ARGUMENT);
  // For raw data a null pointer is refused even with a size of 0.
  EXPECT_EQ(ko_variant_create_from_raw(nullptr, 0, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST(RawVariants, KeepEveryByteAndReadAsTextUpToTheFirstNul) {
  // The explicit length keeps the zero byte and the 0xFF after it; without it the string would end
  // at "ab".
  const std::string bytes("ab\0\xff", 4);
  auto raw = make_raw(bytes);
  EXPECT_EQ(raw_bytes(raw.get()), bytes);
  EXPECT_EQ(variant_text(raw.get()), "ab");

  ko_buffer_t *buffer = nullptr;
  ASSERT_EQ(ko_variant_get_string_buffer(raw.get(), &buffer), KO_OK);
  buffer_ptr hold(buffer);
  const char *text = nullptr;
  size_t len = 0;
  ASSERT_EQ(ko_buffer_get_string(buffer, &text, &len), KO_OK);
  // The text length stops at the NUL, while the size below still counts all four bytes.
  EXPECT_EQ(len, 2u);
  size_t size = 0;
  ASSERT_EQ(ko_buffer_size(buffer, &size), KO_OK);
  EXPECT_EQ(size, 4u);

  auto empty = make_raw("");
  EXPECT_EQ(raw_bytes(empty.get()), "");
  EXPECT_EQ(variant_text(empty.get()), "");

  auto number = make(ko_variant_create_from_int32, int32_t{1});
  const unsigned char *data = nullptr;
  EXPECT_EQ(ko_variant_get_raw(number.get(), &data, &size), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_variant_get_raw_buffer(number.get(), &buffer), KO_ERROR_CONDITION_FAILED);
  ko_wbuffer_t *wb = nullptr;
  EXPECT_EQ(ko_variant_get_wstring_buffer(number.get(), &wb), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(wb, nullptr);
}

TEST(ByteBuffers, CreateSetAndCompare) {
  ko_buffer_t *b = nullptr;
  ASSERT_EQ(ko_buffer_create(&b, 4), KO_OK);
  buffer_ptr hold(b);
  const unsigned char *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(ko_buffer_get_raw(b, &data, &size), KO_OK);
  // An ASSERT, because the loop below reads size + 2 bytes through data.
  ASSERT_EQ(size, 4u);
  // Zero-filled, and two zero bytes after the data.
  for (size_t i = 0; i < size + 2; ++i) EXPECT_EQ(data[i], 0) << i;

  const unsigned char full[] = {'w', 'x', 'y', 'z', '!'};
  EXPECT_EQ(ko_buffer_set(b, full, 4), KO_OK);
  // The literal's written zero and its implicit terminator make six bytes, so this also checks the
  // two zeros behind the data. The data pointer was fetched before the set, which therefore has to
  // write in place.
  EXPECT_EQ(std::memcmp(data, "wxyz\0", 6), 0);
  // Five bytes do not fit into four. The set is refused as a whole, with no truncated copy.
  EXPECT_EQ(ko_buffer_set(b, full, 5), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(std::memcmp(data, "wxyz", 4), 0);
  // A null source is accepted when the size is 0, and the old content stays.
  EXPECT_EQ(ko_buffer_set(b, nullptr, 0), KO_OK);
  EXPECT_EQ(std::memcmp(data, "wxyz", 4), 0);
  // A shorter set clears what was there before.
  EXPECT_EQ(ko_buffer_set(b, full, 2), KO_OK);
  EXPECT_EQ(std::memcmp(data, "wx\0\0", 4), 0);
  const char *text = nullptr;
  size_t len = 0;
  ASSERT_EQ(ko_buffer_get_string(b, &text, &len), KO_OK);
  EXPECT_EQ(len, 2u);

  ko_buffer_t *other = nullptr;
  ASSERT_EQ(ko_buffer_create(&other, 4), KO_OK);
  buffer_ptr hold_other(other);
  // Starts as the opposite of the expected answer, so a call that failed to write it would show.
  ko_bool_t eq = 1;
  ASSERT_EQ(ko_buffer_is_equal(b, other, &eq), KO_OK);
  EXPECT_EQ(eq, 0);
  ASSERT_EQ(ko_buffer_set(other, full, 2), KO_OK);
  ASSERT_EQ(ko_buffer_is_equal(b, other, &eq), KO_OK);
  EXPECT_EQ(eq, 1);
  ko_buffer_t *longer = nullptr;
  ASSERT_EQ(ko_buffer_create(&longer, 5), KO_OK);
  buffer_ptr hold_longer(longer);
  ASSERT_EQ(ko_buffer_set(longer, full, 2), KO_OK);
  ASSERT_EQ(ko_buffer_is_equal(b, longer, &eq), KO_OK);
  // Both hold the text "wx", but the sizes are 4 and 5. Equality covers the whole buffer, not just
  // the text.
  EXPECT_EQ(eq, 0);

  EXPECT_EQ(ko_buffer_create(nullptr, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_buffer_set(nullptr, full, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_buffer_get_string(b, nullptr, &len), KO_ERROR_BAD_ARGUMENT);
}

TEST(ByteBuffers, SizesBeyondTheSizeFieldAreRefused) {
  ko_buffer_t *b = nullptr;
  EXPECT_EQ(ko_buffer_create(&b, size_t{UINT32_MAX} + 1), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(b, nullptr);
  ko_wbuffer_t *wb = nullptr;
  // The limit applies to bytes, not characters. With a four-byte wchar_t this asks for 1073741824
  // characters, which is exactly 2^32 bytes.
  EXPECT_EQ(ko_wbuffer_create(&wb, size_t{UINT32_MAX} / sizeof(wchar_t) + 1), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(wb, nullptr);
}

TEST(WideBuffers, SizesCountWholeWideCharacters) {
  ko_wbuffer_t *wb = nullptr;
  ASSERT_EQ(ko_wbuffer_create(&wb, 5), KO_OK);
  wbuffer_ptr hold(wb);
  size_t size = 0;
  ASSERT_EQ(ko_wbuffer_size(wb, &size), KO_OK);
  // The size is in bytes, while create, set and get_string count wide characters.
  EXPECT_EQ(size, 5 * sizeof(wchar_t));
  const wchar_t *text = nullptr;
  size_t count = 9;
  ASSERT_EQ(ko_wbuffer_get_string(wb, &text, &count), KO_OK);
  EXPECT_EQ(count, 0u);
  // Zero-filled, with two zero characters after the five.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(text[i], L'\0') << i;

  // \U takes exactly eight hex digits, so the b and the d that follow stay separate characters.
  // The text has at least six wide characters, also where an astral one takes a single wchar_t, so
  // the call with 6 below stays inside it.
  const wchar_t five[] = L"\U0001F600b\U00010348de!";
  EXPECT_EQ(ko_wbuffer_set(wb, five, 5), KO_OK);
  ASSERT_EQ(ko_wbuffer_get_string(wb, &text, &count), KO_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::wmemcmp(text, five, 5), 0);
  EXPECT_EQ(text[5], L'\0');
  EXPECT_EQ(text[6], L'\0');
  EXPECT_EQ(ko_wbuffer_set(wb, five, 6), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(std::wmemcmp(text, five, 5), 0);
  EXPECT_EQ(ko_wbuffer_set(wb, five, 2), KO_OK);
  ASSERT_EQ(ko_wbuffer_get_string(wb, &text, &count), KO_OK);
  // The three characters behind the new two were cleared, so the count drops from 5 to 2.
  EXPECT_EQ(count, 2u);

  ko_wbuffer_t *other = nullptr;
  ASSERT_EQ(ko_wbuffer_create(&other, 5), KO_OK);
  wbuffer_ptr hold_other(other);
  ASSERT_EQ(ko_wbuffer_set(other, five, 2), KO_OK);
  ko_bool_t eq = 0;
  ASSERT_EQ(ko_wbuffer_is_equal(wb, other, &eq), KO_OK);
  EXPECT_EQ(eq, 1);
  ASSERT_EQ(ko_wbuffer_set(other, L"\U0001F601", 1), KO_OK);
  ASSERT_EQ(ko_wbuffer_is_equal(wb, other, &eq), KO_OK);
  EXPECT_EQ(eq, 0);
}

TEST(WideText, RoundTripKeepsAstralCharacters) {
  const std::wstring wide = L"a\U0001F600b\u20AC\U00010348";
  auto v = make(ko_variant_create_from_wstring, wide.c_str(), wide.size());
  // The literal is split before the b because a \x escape takes every hex digit that follows;
  // "\x80b" would be read as one number.
  EXPECT_EQ(variant_text(v.get()),
            "a\xF0\x9F\x98\x80"
            "b\xE2\x82\xAC\xF0\x90\x8D\x88");
  EXPECT_EQ(wide_of(v.get()), wide);

  const std::wstring longer = long_astral_text();
  auto big = make(ko_variant_create_from_wstring, longer.c_str(), longer.size());
  // 300 characters of four bytes each make 1200 bytes.
  EXPECT_EQ(variant_text(big.get()).size(), 4 * kLongAstralChars);
  EXPECT_EQ(wide_of(big.get()), longer);
}

TEST(WideText, CreatorStopsAtCountOrAtTheFirstZeroCharacter) {
  const wchar_t text[] = L"a\U0001F600\0tail";
  // The count ends right after the astral character, so here the count is the limit. The next call
  // passes 7 and has to stop at the zero instead.
  EXPECT_EQ(variant_text(make(ko_variant_create_from_wstring, text, 1 + kWidePerAstral).get()),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(variant_text(make(ko_variant_create_from_wstring, text, size_t{7}).get()),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(variant_text(make(ko_variant_create_from_wstring, text, size_t{1}).get()), "a");
  EXPECT_EQ(variant_text(make(ko_variant_create_from_wstring, text, size_t{0}).get()), "");
  // The count of 5 reaches past this one-character literal, so the zero has to be found before
  // anything behind it is read.
  EXPECT_EQ(variant_text(make(ko_variant_create_from_wstring, L"", size_t{5}).get()), "");
}

TEST(WideText, CharactersThatAreNotUnicodeTextFailTheCreator) {
  for (wchar_t bad : not_unicode_wide_chars()) {
    SCOPED_TRACE(static_cast<long>(bad));
    // The bad character sits between good ones: the creator must fail altogether and not return
    // "ok" as a partial text.
    const wchar_t text[] = {L'o', L'k', bad, L'z', L'\0'};
    ko_variant_t *out = nullptr;
    EXPECT_EQ(ko_variant_create_from_wstring(text, 4, &out), KO_ERROR_INTERNAL);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(WideText, InvalidUtf8FailsTheWideGetter) {
  const char *const cases[] = {
      "ok\xC3",            // cut short
      "a\xFF\x62",         // never valid
      "\xC0\x80",          // overlong NUL
      "\xED\xA0\x80",      // a surrogate
      "x\xF0\x9F\x98",     // four-byte form cut short
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80",              // lone continuation byte
  };
  for (const char *bytes : cases) {
    SCOPED_TRACE(bytes);
    // String and raw variants accept these bytes when created. The error comes only from the
    // conversion, and both kinds must give it.
    for (auto &v : {make_string(bytes), make_raw(bytes)}) {
      ko_wbuffer_t *wb = nullptr;
      EXPECT_EQ(ko_variant_get_wstring_buffer(v.get(), &wb), KO_ERROR_INTERNAL);
      EXPECT_EQ(wb, nullptr);
    }
  }
}

TEST(WideText, GetterConvertsEveryByteOfTheBuffer) {
  // A raw value converts past its NULs; an empty one gives an empty buffer.
  auto raw = make_raw(std::string("a\0\xE2\x82\xAC", 5));
  // The length of 3 is needed here as well, since the expected text has a zero in the middle.
  EXPECT_EQ(wide_of(raw.get()), std::wstring(L"a\0\u20AC", 3));
  auto empty = make_string("");
  EXPECT_EQ(wide_of(empty.get()), L"");
}
