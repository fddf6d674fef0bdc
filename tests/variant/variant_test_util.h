// Helpers shared by the variant tests: owning handles that release on scope
// exit, short creators and a look at reference counts.
#ifndef KO_TESTS_VARIANT_TEST_UTIL_H
#define KO_TESTS_VARIANT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ko/ko_variant.h"
#include "support/handle.h"
#include "utils/variant/ko_variant_internal.h"

namespace kotest {

// Wide characters per astral-plane character: a surrogate pair where wchar_t
// is UTF-16 (Windows), one where it is UCS-4 (Linux).
constexpr std::size_t kWidePerAstral = sizeof(wchar_t) == 2 ? 2 : 1;

inline void append_code_point(std::wstring &text, char32_t cp) {
  if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
    cp -= 0x10000;
    text += static_cast<wchar_t>(0xD800 + (cp >> 10));
    text += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    text += static_cast<wchar_t>(cp);
  }
}

// Wide characters that are not Unicode text in this platform's wide form:
// lone surrogates, and with UCS-4 also values beyond U+10FFFF.
inline std::vector<wchar_t> not_unicode_wide_chars() {
  std::vector<wchar_t> bad = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF)};
  if (sizeof(wchar_t) == 4) {
    bad.push_back(static_cast<wchar_t>(0x110000));
    bad.push_back(static_cast<wchar_t>(-1));
  }
  return bad;
}

using variant_ptr = ko_test::Handle<ko_variant_t, ko_variant_release>;
using table_ptr = ko_test::Handle<ko_table_t, ko_table_release>;
using array_ptr = ko_test::Handle<ko_array_t, ko_array_release>;
using buffer_ptr = ko_test::Handle<ko_buffer_t, ko_buffer_release>;
using wbuffer_ptr = ko_test::Handle<ko_wbuffer_t, ko_wbuffer_release>;

// Current reference count of any of the library's objects.
template <typename T>
std::int32_t refs(const T *object) {
  return object->refs.load();
}

// Runs a creator of the form int (..., ko_variant_t **out) and expects success.
template <typename Create, typename... Args>
variant_ptr make(Create create, Args... args) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(create(args..., &v), KO_OK);
  return variant_ptr(v);
}

inline variant_ptr i32(int32_t v) {
  return make(ko_variant_create_from_int32, v);
}
inline variant_ptr i64(int64_t v) {
  return make(ko_variant_create_from_int64, v);
}

// The value of an integer variant.
inline int64_t int_of(const ko_variant_t *v) {
  int64_t out = 0;
  EXPECT_EQ(ko_variant_get_int64(v, &out), KO_OK);
  return out;
}

inline variant_ptr make_string(const std::string &s) {
  return make(ko_variant_create_from_string, s.c_str(), s.size());
}

inline variant_ptr make_raw(const std::string &bytes) {
  return make(ko_variant_create_from_raw, static_cast<const void *>(bytes.data()), bytes.size());
}

inline table_ptr new_table() {
  ko_table_t *t = nullptr;
  EXPECT_EQ(ko_table_create(&t), KO_OK);
  return table_ptr(t);
}

inline array_ptr new_array() {
  ko_array_t *a = nullptr;
  EXPECT_EQ(ko_array_create(&a), KO_OK);
  return array_ptr(a);
}

inline std::string variant_text(const ko_variant_t *v) {
  const char *s = nullptr;
  EXPECT_EQ(ko_variant_get_string(v, &s), KO_OK);
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace kotest

#endif  // KO_TESTS_VARIANT_TEST_UTIL_H
