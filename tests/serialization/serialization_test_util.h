// Helpers of the serialization tests, beside the variant tests' own: owning
// handles of serializers and deserializers, containers from lists, hex byte
// strings and one-shot encode and decode.
#ifndef KO_TESTS_SERIALIZATION_TEST_UTIL_H
#define KO_TESTS_SERIALIZATION_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"
#include "support/handle.h"
#include "variant/variant_test_util.h"

namespace kotest {

using serializer_ptr = ko_test::Handle<ko_serializer_t, ko_serializer_destroy>;
using deserializer_ptr = ko_test::Handle<ko_deserializer_t, ko_deserializer_destroy>;

inline variant_ptr make_null() {
  return make(ko_variant_create);
}
// An array variant holding the given elements.
inline variant_ptr make_array(const std::vector<const ko_variant_t *> &elements) {
  ko_array_t *a = nullptr;
  EXPECT_EQ(ko_array_create(&a), KO_OK);
  array_ptr array(a);
  for (const ko_variant_t *e : elements) {
    EXPECT_EQ(ko_array_push(a, const_cast<ko_variant_t *>(e)), KO_OK);
  }
  return make(ko_variant_create_from_array, a);
}

// A table variant holding the entries in the order given.
inline variant_ptr make_table(
    const std::vector<std::pair<std::string, const ko_variant_t *>> &entries) {
  ko_table_t *t = nullptr;
  EXPECT_EQ(ko_table_create(&t), KO_OK);
  table_ptr table(t);
  for (const auto &[key, value] : entries) {
    EXPECT_EQ(ko_table_add_entry(t, key.c_str(), const_cast<ko_variant_t *>(value)), KO_OK);
  }
  return make(ko_variant_create_from_table, t);
}

// "cd 01 00" -> the three bytes.
inline std::string bytes(const std::string &hex) {
  std::string out;
  std::string digit;
  for (char c : hex) {
    if (c == ' ') {
      continue;
    }
    digit += c;
    if (digit.size() == 2) {
      out += static_cast<char>(std::stoi(digit, nullptr, 16));
      digit.clear();
    }
  }
  return out;
}

inline std::string hex(const std::string &data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) {
      out += ' ';
    }
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The serializer's bytes for one variant.
inline std::string encode(const ko_variant_t *v) {
  ko_serializer_t *s = nullptr;
  EXPECT_EQ(ko_serializer_create(&s), KO_OK);
  serializer_ptr owner(s);
  EXPECT_EQ(ko_serializer_add_variant(s, v), KO_OK);
  const char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ko_serializer_get(s, &data, &size), KO_OK);
  return std::string(data != nullptr ? data : "", size);
}

inline deserializer_ptr new_deserializer() {
  ko_deserializer_t *d = nullptr;
  EXPECT_EQ(ko_deserializer_create(&d), KO_OK);
  return deserializer_ptr(d);
}

inline void put(ko_deserializer_t *d, const std::string &data) {
  ASSERT_EQ(ko_deserializer_put(d, data.data(), data.size()), KO_OK);
}

// One get-next of the typed reading on a fresh deserializer holding data:
// the code, and the variant when there is one.
inline int decode_one(const std::string &data, variant_ptr *out,
                      int (*get)(ko_deserializer_t *, ko_variant_t **) = ko_deserializer_get_next) {
  deserializer_ptr d = new_deserializer();
  put(d.get(), data);
  ko_variant_t *v = nullptr;
  const int rc = get(d.get(), &v);
  out->reset(v);
  return rc;
}

inline bool equal(const ko_variant_t *a, const ko_variant_t *b) {
  ko_bool_t eq = 0;
  EXPECT_EQ(ko_variant_is_equal(a, b, &eq), KO_OK);
  return eq == 1;
}

inline ko_vartype_t type_of(const ko_variant_t *v) {
  ko_vartype_t t = -1;
  EXPECT_EQ(ko_variant_get_type(v, &t), KO_OK);
  return t;
}

}  // namespace kotest

#endif  // KO_TESTS_SERIALIZATION_TEST_UTIL_H
