// The serializer's bytes: every variant type at each boundary between two
// MessagePack widths, key order, nesting bounds and the buffer's life cycle.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "serialization_test_util.h"

namespace kotest {
namespace {

// Holds a way to make the variant rather than the variant itself, so each one is created and
// released within its own turn of the loop. The hex text must match the output of hex(), lower
// case with single spaces.
struct Golden {
  std::string name;
  std::function<variant_ptr()> make;
  std::string hex;
};

// T is deduced from the value alone, so each row spells out the exact type, as in int16_t{-33}.
// The braces also reject a constant that does not fit it.
template <typename Create, typename T>
std::function<variant_ptr()> of(Create create, T value) {
  // Captures by value because the lambda outlives this call; references to the parameters would
  // dangle by the time the table is run.
  return [=] { return make(create, value); };
}

TEST(Serializer, ScalarsTakeTheWidthOfTheirTypeAndValue) {
  const auto u8 = ko_variant_create_from_uint8;
  const auto u16 = ko_variant_create_from_uint16;
  const auto u32 = ko_variant_create_from_uint32;
  const auto u64 = ko_variant_create_from_uint64;
  const auto i8 = ko_variant_create_from_int8;
  const auto i16 = ko_variant_create_from_int16;
  const auto i32 = ko_variant_create_from_int32;
  const auto i64 = ko_variant_create_from_int64;
  // Integers take the shortest form their value allows, whatever type they came from. Non-negative
  // values of signed types use the unsigned forms, so int16 200 is cc c8. Negative ones down to
  // -32 fit one byte (e0), -33 needs d0 df, and -129 is 0xff7f, hence d1 ff 7f. Floating point
  // values are not narrowed: 0.5 takes nine bytes as a double and five as a float.
  const std::vector<Golden> cases = {
      {"null", [] { return make_null(); }, "c0"},
      {"true", of(ko_variant_create_from_bool, ko_bool_t{1}), "c3"},
      {"false", of(ko_variant_create_from_bool, ko_bool_t{0}), "c2"},
      {"u8 0", of(u8, uint8_t{0}), "00"},
      {"u8 127", of(u8, uint8_t{127}), "7f"},
      {"u8 128", of(u8, uint8_t{128}), "cc 80"},
      {"u8 200", of(u8, uint8_t{200}), "cc c8"},
      {"u8 255", of(u8, uint8_t{255}), "cc ff"},
      {"u16 127", of(u16, uint16_t{127}), "7f"},
      {"u16 255", of(u16, uint16_t{255}), "cc ff"},
      {"u16 256", of(u16, uint16_t{256}), "cd 01 00"},
      {"u16 65535", of(u16, uint16_t{65535}), "cd ff ff"},
      {"u32 127", of(u32, uint32_t{127}), "7f"},
      {"u32 128", of(u32, uint32_t{128}), "cc 80"},
      {"u32 65535", of(u32, uint32_t{65535}), "cd ff ff"},
      {"u32 65536", of(u32, uint32_t{65536}), "ce 00 01 00 00"},
      {"u32 max", of(u32, uint32_t{0xffffffff}), "ce ff ff ff ff"},
      {"u64 5", of(u64, uint64_t{5}), "05"},
      {"u64 256", of(u64, uint64_t{256}), "cd 01 00"},
      {"u64 2^32-1", of(u64, uint64_t{0xffffffff}), "ce ff ff ff ff"},
      {"u64 2^32", of(u64, uint64_t{1} << 32), "cf 00 00 00 01 00 00 00 00"},
      {"u64 max", of(u64, UINT64_MAX), "cf ff ff ff ff ff ff ff ff"},
      {"i8 127", of(i8, int8_t{127}), "7f"},
      {"i8 -32", of(i8, int8_t{-32}), "e0"},
      {"i8 -33", of(i8, int8_t{-33}), "d0 df"},
      {"i8 -128", of(i8, int8_t{-128}), "d0 80"},
      {"i16 -32768", of(i16, int16_t{-32768}), "d1 80 00"},
      {"i16 -129", of(i16, int16_t{-129}), "d1 ff 7f"},
      {"i16 -128", of(i16, int16_t{-128}), "d0 80"},
      {"i16 -100", of(i16, int16_t{-100}), "d0 9c"},
      {"i16 -33", of(i16, int16_t{-33}), "d0 df"},
      {"i16 -32", of(i16, int16_t{-32}), "e0"},
      {"i16 127", of(i16, int16_t{127}), "7f"},
      {"i16 128", of(i16, int16_t{128}), "cc 80"},
      {"i16 200", of(i16, int16_t{200}), "cc c8"},
      {"i16 255", of(i16, int16_t{255}), "cc ff"},
      {"i16 256", of(i16, int16_t{256}), "cd 01 00"},
      {"i16 32767", of(i16, int16_t{32767}), "cd 7f ff"},
      {"i32 min", of(i32, INT32_MIN), "d2 80 00 00 00"},
      {"i32 -32769", of(i32, int32_t{-32769}), "d2 ff ff 7f ff"},
      {"i32 -32768", of(i32, int32_t{-32768}), "d1 80 00"},
      {"i32 -129", of(i32, int32_t{-129}), "d1 ff 7f"},
      {"i32 -128", of(i32, int32_t{-128}), "d0 80"},
      {"i32 -33", of(i32, int32_t{-33}), "d0 df"},
      {"i32 -1", of(i32, int32_t{-1}), "ff"},
      {"i32 255", of(i32, int32_t{255}), "cc ff"},
      {"i32 65535", of(i32, int32_t{65535}), "cd ff ff"},
      {"i32 65536", of(i32, int32_t{65536}), "ce 00 01 00 00"},
      {"i32 max", of(i32, INT32_MAX), "ce 7f ff ff ff"},
      {"i64 min", of(i64, INT64_MIN), "d3 80 00 00 00 00 00 00 00"},
      {"i64 -2^31-1", of(i64, int64_t{INT32_MIN} - 1), "d3 ff ff ff ff 7f ff ff ff"},
      {"i64 -2^31", of(i64, int64_t{INT32_MIN}), "d2 80 00 00 00"},
      {"i64 -32769", of(i64, int64_t{-32769}), "d2 ff ff 7f ff"},
      {"i64 -32768", of(i64, int64_t{-32768}), "d1 80 00"},
      {"i64 -33", of(i64, int64_t{-33}), "d0 df"},
      {"i64 -32", of(i64, int64_t{-32}), "e0"},
      {"i64 128", of(i64, int64_t{128}), "cc 80"},
      {"i64 65536", of(i64, int64_t{65536}), "ce 00 01 00 00"},
      {"i64 2^32-1", of(i64, int64_t{0xffffffff}), "ce ff ff ff ff"},
      {"i64 2^32", of(i64, int64_t{1} << 32), "cf 00 00 00 01 00 00 00 00"},
      {"i64 max", of(i64, INT64_MAX), "cf 7f ff ff ff ff ff ff ff"},
      {"double 0.5", of(ko_variant_create_from_double, 0.5), "cb 3f e0 00 00 00 00 00 00"},
      {"double -2", of(ko_variant_create_from_double, -2.0), "cb c0 00 00 00 00 00 00 00"},
      {"float 0.5", of(ko_variant_create_from_float, 0.5f), "ca 3f 00 00 00"},
      {"float inf", of(ko_variant_create_from_float, std::numeric_limits<float>::infinity()),
       "ca 7f 80 00 00"},
  };
  for (const Golden &c : cases) {
    variant_ptr v = c.make();
    // Stops here on a failed creation, before a null variant reaches the serializer.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(hex(encode(v.get())), c.hex) << c.name;
  }
}

// Length-prefixed forms: the header at each width boundary, then the body.
TEST(Serializer, StringsAndRawBuffersAtEachLengthBoundary) {
  struct Case {
    size_t n;
    const char *str_header;
    const char *bin_header;
  };
  // A str has a one-byte header up to length 31; a bin has no such form and starts with c4 even
  // when empty. Both move to two length bytes at 256 and to four at 65536.
  const Case cases[] = {
      {0, "a0", "c4 00"},
      {3, "a3", "c4 03"},
      {31, "bf", "c4 1f"},
      {32, "d9 20", "c4 20"},
      {255, "d9 ff", "c4 ff"},
      {256, "da 01 00", "c5 01 00"},
      {65535, "da ff ff", "c5 ff ff"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00"},
  };
  for (const Case &c : cases) {
    std::string body(c.n, 'x');
    for (size_t i = 0; i < c.n; ++i) {
      // The running alphabet makes a lost or shifted byte visible, which a body of equal
      // characters could hide.
      body[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(encode(make_string(body).get()), bytes(c.str_header) + body) << c.n;
    EXPECT_EQ(encode(make_raw(body).get()), bytes(c.bin_header) + body) << c.n;
  }
  // A raw buffer keeps its NUL bytes.
  EXPECT_EQ(hex(encode(make_raw(std::string("a\0b", 3)).get())), "c4 03 61 00 62");
}

TEST(Serializer, ArraysAndTablesAtEachCountBoundary) {
  struct Case {
    size_t n;
    const char *array_header;
    const char *map_header;
  };
  // Counts have no form with a single count byte: 15 still fits the header, and 16 goes straight
  // to two bytes.
  const Case cases[] = {
      {0, "90", "80"},
      {1, "91", "81"},
      {15, "9f", "8f"},
      {16, "dc 00 10", "de 00 10"},
      {65535, "dc ff ff", "de ff ff"},
      {65536, "dd 00 01 00 00", "df 00 01 00 00"},
  };
  // Arrays grow one slot per push, so the widest counts are checked on
  // tables only: both headers come from the same width rule.
  const size_t max_array = 16;
  variant_ptr nil = make_null();
  for (const Case &c : cases) {
    if (c.n <= max_array) {
      // One null variant fills every slot, so the body is simply the byte c0 repeated n times.
      std::vector<const ko_variant_t *> elements(c.n, nil.get());
      EXPECT_EQ(encode(make_array(elements).get()),
                bytes(c.array_header) + std::string(c.n, '\xc0'))
          << c.n;
    }

    // Keys k00000, k00001, ... sort as they are numbered.
    std::vector<std::pair<std::string, const ko_variant_t *>> entries;
    std::string body;
    for (size_t i = 0; i < c.n; ++i) {
      char key[32];
      // The zero padding makes byte order agree with numeric order; without it "k10" would sort
      // before "k2". Five digits suffice for the highest index, 65535.
      std::snprintf(key, sizeof key, "k%05zu", i);
      entries.emplace_back(key, nil.get());
      // The key is always 6 characters, hence the fixed header a6, followed by the nil value c0.
      body += bytes("a6") + key + "\xc0";
    }
    EXPECT_EQ(encode(make_table(entries).get()), bytes(c.map_header) + body) << c.n;
  }
}

TEST(Serializer, TableKeysAreWrittenInByteOrderWhateverTheInsertionOrder) {
  variant_ptr one = make(ko_variant_create_from_int32, int32_t{1});
  EXPECT_EQ(hex(encode(make_table({{"a", one.get()}}).get())), "81 a1 61 01");

  // The two-byte UTF-8 key comes last only if bytes are compared as unsigned: 0xc3 is 195, but
  // would be negative as a signed char and sort first.
  const std::vector<std::string> keys = {"b", "a", "B", "ab", "\xc3\xa9", "a0"};
  // Byte order: "B" < "a" < "a0" < "ab" < "b" < "\xc3\xa9".
  const std::string expected =
      bytes("86 a1 42 c0 a1 61 c0 a2 61 30 c0 a2 61 62 c0 a1 62 c0 a2 c3 a9 c0");
  variant_ptr nil = make_null();
  std::vector<std::pair<std::string, const ko_variant_t *>> entries;
  for (const std::string &k : keys) {
    entries.emplace_back(k, nil.get());
  }
  EXPECT_EQ(hex(encode(make_table(entries).get())), hex(expected));
  // Feeds the same keys in the opposite order; the output must not change by a byte.
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(hex(encode(make_table(entries).get())), hex(expected));
}

TEST(Serializer, NestedContainersAreWrittenDepthFirst) {
  variant_ptr neg = make(ko_variant_create_from_int8, int8_t{-5});
  variant_ptr s = make_string("hi");
  variant_ptr inner = make_array({neg.get(), s.get()});
  // The temporary null lives until the end of this full statement, so its pointer is still valid
  // while make_table runs.
  variant_ptr t = make_table({{"z", inner.get()}, {"a", make_null().get()}});
  // The outer 92 opens two elements. The table follows with "a" before "z", and the inner array 92
  // fb a2 68 69, where fb is -5, is written out in full both times although it is the same
  // variant.
  EXPECT_EQ(hex(encode(make_array({t.get(), inner.get()}).get())),
            "92 82 a1 61 c0 a1 7a 92 fb a2 68 69 92 fb a2 68 69");
}

TEST(Serializer, ObjectsFollowOneAnotherUntilReset) {
  ko_serializer_t *s = nullptr;
  ASSERT_EQ(ko_serializer_create(&s), KO_OK);
  serializer_ptr owner(s);
  // Starts at a value other than 0 so that the check below proves the call really stored the
  // length.
  size_t size = 99;
  const char *data = nullptr;
  ASSERT_EQ(ko_serializer_length(s, &size), KO_OK);
  EXPECT_EQ(size, 0u);

  variant_ptr a = make_string("abc");
  variant_ptr b = make(ko_variant_create_from_uint16, uint16_t{300});
  ASSERT_EQ(ko_serializer_add_variant(s, a.get()), KO_OK);
  ASSERT_EQ(ko_serializer_add_variant(s, b.get()), KO_OK);
  ASSERT_EQ(ko_serializer_length(s, &size), KO_OK);
  // "abc" takes a header and three characters, 4 bytes; 300 is 0x012c and takes cd with two bytes,
  // 3 in all.
  EXPECT_EQ(size, 4u + 3u);
  ASSERT_EQ(ko_serializer_get(s, &data, &size), KO_OK);
  EXPECT_EQ(hex(std::string(data, size)), "a3 61 62 63 cd 01 2c");

  ASSERT_EQ(ko_serializer_reset(s), KO_OK);
  ASSERT_EQ(ko_serializer_length(s, &size), KO_OK);
  EXPECT_EQ(size, 0u);
  // Nothing written since the reset: no bytes, whatever storage is kept.
  ASSERT_EQ(ko_serializer_get(s, &data, &size), KO_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(ko_serializer_add_variant(s, b.get()), KO_OK);
  // Pointer and size are fetched again after each addition; the test does not rely on an earlier
  // pointer staying valid.
  ASSERT_EQ(ko_serializer_get(s, &data, &size), KO_OK);
  EXPECT_EQ(hex(std::string(data, size)), "cd 01 2c");

  // Growth past the first 8192 bytes keeps what was written.
  std::string big(20000, 'q');
  variant_ptr r = make_raw(big);
  ASSERT_EQ(ko_serializer_add_variant(s, r.get()), KO_OK);
  ASSERT_EQ(ko_serializer_get(s, &data, &size), KO_OK);
  EXPECT_EQ(std::string(data, size), bytes("cd 01 2c c5 4e 20") + big);
}

TEST(Serializer, NestingBeyondTheReadersBoundIsRefused) {
  // Wraps a null in the given number of arrays. The new array is complete before the assignment
  // releases the old v, so the inner value lives on through the reference held by the array around
  // it.
  auto nest = [](int levels) {
    variant_ptr v = make_null();
    for (int i = 0; i < levels; ++i) {
      v = make_array({v.get()});
    }
    return v;
  };
  // Each level adds one header byte 91 and the null adds c0, so two levels give 91 91 c0, three
  // bytes. This also shows that the bound itself is still accepted.
  EXPECT_EQ(encode(nest(KO_SERIALIZER_MAX_DEPTH).get()).size(), KO_SERIALIZER_MAX_DEPTH + 1u);

  ko_serializer_t *s = nullptr;
  ASSERT_EQ(ko_serializer_create(&s), KO_OK);
  serializer_ptr owner(s);
  // One level more than the bound is enough for the refusal.
  EXPECT_EQ(ko_serializer_add_variant(s, nest(KO_SERIALIZER_MAX_DEPTH + 1).get()),
            KO_ERROR_BAD_ARGUMENT);

  // A cycle through two arrays ends in the same refusal instead of running
  // off the stack.
  ko_array_t *a = nullptr;
  ko_array_t *b = nullptr;
  ASSERT_EQ(ko_array_create(&a), KO_OK);
  ASSERT_EQ(ko_array_create(&b), KO_OK);
  variant_ptr va = make(ko_variant_create_from_array, a);
  variant_ptr vb = make(ko_variant_create_from_array, b);
  // From here each array holds a reference to the other, so following the elements never reaches
  // an end.
  ASSERT_EQ(ko_array_push(a, vb.get()), KO_OK);
  ASSERT_EQ(ko_array_push(b, va.get()), KO_OK);
  // Clears the serializer after the refused call, so the cycle is tried from an empty state.
  ASSERT_EQ(ko_serializer_reset(s), KO_OK);
  EXPECT_EQ(ko_serializer_add_variant(s, va.get()), KO_ERROR_BAD_ARGUMENT);
  variant_ptr nil = make_null();
  // Replaces the only element of b; positions count from 1. Without this the two arrays would keep
  // each other alive after all the releases below.
  ASSERT_EQ(ko_array_set_element_at(b, 1, nil.get()), KO_OK);  // break the cycle
  // The references from ko_array_create still belong to the test, and the variants made from the
  // arrays hold their own, so both have to be given up.
  ko_array_release(a);
  ko_array_release(b);
}

TEST(Serializer, NullArgumentsAnswerBadArgument) {
  ko_serializer_t *s = nullptr;
  ASSERT_EQ(ko_serializer_create(&s), KO_OK);
  serializer_ptr owner(s);
  variant_ptr v = make_null();
  const char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ko_serializer_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_add_variant(nullptr, v.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_add_variant(s, nullptr), KO_ERROR_BAD_ARGUMENT);
  // Both outputs are required: leaving out either the data pointer or the size is refused, even
  // though the other one is valid.
  EXPECT_EQ(ko_serializer_get(s, nullptr, &size), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_get(s, &data, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_length(nullptr, &size), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_reset(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_serializer_destroy(nullptr), KO_ERROR_BAD_ARGUMENT);
  // The serializer is still usable after the refused calls, and its length of 0 shows that none of
  // them wrote anything.
  EXPECT_EQ(ko_serializer_length(s, &size), KO_OK);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace kotest
