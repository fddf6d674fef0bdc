// Deep equality of variants, arrays and tables, across types.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {

// Wraps the items in an array variant. The array takes its own reference on each item and the
// returned variant one on the array, so the tree stays alive after items and a are gone. An empty
// list gives an empty array.
variant_ptr array_of(std::vector<variant_ptr> items) {
  auto a = new_array();
  for (auto &item : items) EXPECT_EQ(ko_array_push(a.get(), item.get()), KO_OK);
  return make(ko_variant_create_from_array, a.get());
}

// The table counterpart of array_of, with the same ownership. Entries are added in the order
// given, which lets a case build the same table in two insertion orders. A repeated key would
// replace the earlier value.
variant_ptr table_of(std::vector<std::pair<std::string, variant_ptr>> entries) {
  auto t = new_table();
  for (auto &[key, value] : entries) {
    EXPECT_EQ(ko_table_add_entry(t.get(), key.c_str(), value.get()), KO_OK);
  }
  return make(ko_variant_create_from_table, t.get());
}

// Collects handles by moving them, so no reference counts change. A vector built from a braced
// list would have to copy its elements instead.
template <typename... V>
std::vector<variant_ptr> list(V... items) {
  std::vector<variant_ptr> out;
  (out.push_back(std::move(items)), ...);
  return out;
}

// Builds the two-entry list for table_of by moving, for the same reason as list.
std::vector<std::pair<std::string, variant_ptr>> entries(std::string k1, variant_ptr v1,
                                                         std::string k2, variant_ptr v2) {
  std::vector<std::pair<std::string, variant_ptr>> out;
  out.emplace_back(std::move(k1), std::move(v1));
  out.emplace_back(std::move(k2), std::move(v2));
  return out;
}

bool equal(const ko_variant_t *a, const ko_variant_t *b) {
  // Neither valid answer, so a call that returns KO_OK without writing the result is caught by the
  // check below.
  ko_bool_t eq = 7;
  EXPECT_EQ(ko_variant_is_equal(a, b, &eq), KO_OK);
  EXPECT_TRUE(eq == 0 || eq == 1);
  return eq == 1;
}

}  // namespace

TEST(VariantEquality, AcrossTypes) {
  // Integers compare by value, whatever their width or sign: int64 -1 and uint64 max share their
  // bits but differ. Integers, reals and bools never equal one another, so double 1 is not int32
  // 1. A float is compared as the double it widens to, so float 0.1 differs from double 0.1. Raw
  // and string compare by bytes, and a trailing NUL counts.
  const struct {
    const char *name;
    // Functions rather than finished variants, so each pair is built inside the loop, under the
    // trace that names its case, and is released before the next one.
    std::function<variant_ptr()> a, b;
    // The expected answer, for both argument orders.
    bool equal;
  } cases[] = {
      {"int32 5 / uint64 5", [] { return i32(5); },
       [] { return make(ko_variant_create_from_uint64, uint64_t{5}); }, true},
      {"uint8 5 / int16 5", [] { return make(ko_variant_create_from_uint8, uint8_t{5}); },
       [] { return make(ko_variant_create_from_int16, int16_t{5}); }, true},
      {"int64 -1 / int8 -1", [] { return make(ko_variant_create_from_int64, int64_t{-1}); },
       [] { return make(ko_variant_create_from_int8, int8_t{-1}); }, true},
      {"int64 -1 / uint64 max", [] { return make(ko_variant_create_from_int64, int64_t{-1}); },
       [] { return make(ko_variant_create_from_uint64, UINT64_MAX); }, false},
      {"int32 1 / int32 2", [] { return i32(1); }, [] { return i32(2); }, false},
      {"double 1 / int32 1", [] { return make(ko_variant_create_from_double, 1.0); },
       [] { return i32(1); }, false},
      {"float 0.5 / double 0.5", [] { return make(ko_variant_create_from_float, 0.5f); },
       [] { return make(ko_variant_create_from_double, 0.5); }, true},
      {"float 0.1 / double 0.1", [] { return make(ko_variant_create_from_float, 0.1f); },
       [] { return make(ko_variant_create_from_double, 0.1); }, false},
      {"float 0.1 / double of float 0.1", [] { return make(ko_variant_create_from_float, 0.1f); },
       [] { return make(ko_variant_create_from_double, static_cast<double>(0.1f)); }, true},
      {"two NaN doubles", [] { return make(ko_variant_create_from_double, double{NAN}); },
       [] { return make(ko_variant_create_from_double, double{NAN}); }, false},
      {"bool 1 / bool 7", [] { return make(ko_variant_create_from_bool, ko_bool_t{1}); },
       [] { return make(ko_variant_create_from_bool, ko_bool_t{7}); }, true},
      {"bool 1 / uint8 1", [] { return make(ko_variant_create_from_bool, ko_bool_t{1}); },
       [] { return make(ko_variant_create_from_uint8, uint8_t{1}); }, false},
      {"null / null", [] { return make(ko_variant_create); },
       [] { return make(ko_variant_create); }, true},
      {"null / bool 0", [] { return make(ko_variant_create); },
       [] { return make(ko_variant_create_from_bool, ko_bool_t{0}); }, false},
      {"raw ab / string ab", [] { return make_raw("ab"); }, [] { return make_string("ab"); }, true},
      {"raw ab NUL / string ab", [] { return make_raw(std::string("ab\0", 3)); },
       [] { return make_string("ab"); }, false},
      {"string ab / string ac", [] { return make_string("ab"); }, [] { return make_string("ac"); },
       false},
      {"string 1 / int32 1", [] { return make_string("1"); }, [] { return i32(1); }, false},
      {"empty table / empty array", [] { return table_of({}); }, [] { return array_of({}); },
       false},
      {"empty arrays", [] { return array_of({}); }, [] { return array_of({}); }, true},
      {"empty tables", [] { return table_of({}); }, [] { return table_of({}); }, true},
      {"[int32 5] / [uint8 5]", [] { return array_of(list(i32(5))); },
       [] { return array_of(list(make(ko_variant_create_from_uint8, uint8_t{5}))); }, true},
      {"[1, 2] / [1]", [] { return array_of(list(i32(1), i32(2))); },
       [] { return array_of(list(i32(1))); }, false},
      {"[1, 2] / [2, 1]", [] { return array_of(list(i32(1), i32(2))); },
       [] { return array_of(list(i32(2), i32(1))); }, false},
      {"same entries, other insertion order",
       [] { return table_of(entries("a", i32(1), "b", make_string("x"))); },
       [] { return table_of(entries("b", make_string("x"), "a", i32(1))); }, true},
      {"same keys, one value differs", [] { return table_of(entries("a", i32(1), "b", i32(2))); },
       [] { return table_of(entries("a", i32(1), "b", i32(3))); }, false},
      {"same count, other keys", [] { return table_of(entries("a", i32(1), "b", i32(2))); },
       [] { return table_of(entries("a", i32(1), "c", i32(2))); }, false},
      {"int value / double value under one key",
       [] { return table_of(entries("a", i32(1), "b", i32(2))); },
       [] { return table_of(entries("a", make(ko_variant_create_from_double, 1.0), "b", i32(2))); },
       false},
      {"nested containers compare deeply",
       [] {
         // Key "l" holds [1, []] and key "t" an empty table, so the comparison has to pass through
         // a table into an array and on into another array.
         return table_of(entries("l", array_of(list(i32(1), array_of({}))), "t", table_of({})));
       },
       [] {
         // The same tree with a uint16 1 in place of the int32 1: the rule that width does not
         // matter also holds for nested elements.
         return table_of(entries(
             "l", array_of(list(make(ko_variant_create_from_uint16, uint16_t{1}), array_of({}))),
             "t", table_of({})));
       },
       true},
      {"nested containers differ deep down",
       [] { return array_of(list(array_of(list(make_string("x"))))); },
       [] { return array_of(list(array_of(list(make_string("y"))))); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The two sides are separate variants, so the answer has to come from their contents and not
    // from comparing pointers.
    auto a = c.a();
    auto b = c.b();
    EXPECT_EQ(equal(a.get(), b.get()), c.equal);
    // Swapping the sides must not change the answer, for instance when one array is only the
    // beginning of the other.
    EXPECT_EQ(equal(b.get(), a.get()), c.equal);
  }
}

TEST(VariantEquality, AVariantEqualsItselfEvenWhenItHoldsNaN) {
  auto nan = make(ko_variant_create_from_double, double{NAN});
  // Two separate NaN variants are unequal in the table above, yet one variant equals itself.
  // Identity therefore has to be settled before the values are compared.
  EXPECT_TRUE(equal(nan.get(), nan.get()));
}

TEST(VariantEquality, ContainerFormsAnswerLikeTheVariantForm) {
  auto a = new_array();
  auto b = new_array();
  // Starts at 0 because two empty arrays must give 1.
  ko_bool_t eq = 0;
  ASSERT_EQ(ko_array_is_equal(a.get(), b.get(), &eq), KO_OK);
  EXPECT_EQ(eq, 1);
  auto five = i32(5);
  ASSERT_EQ(ko_array_push(a.get(), five.get()), KO_OK);
  ASSERT_EQ(ko_array_is_equal(a.get(), b.get(), &eq), KO_OK);
  EXPECT_EQ(eq, 0);
  // A null operand is an error, not an answer of "unequal".
  EXPECT_EQ(ko_array_is_equal(a.get(), nullptr, &eq), KO_ERROR_BAD_ARGUMENT);

  auto t1 = new_table();
  auto t2 = new_table();
  ASSERT_EQ(ko_table_add_entry(t1.get(), "k", five.get()), KO_OK);
  ASSERT_EQ(ko_table_is_equal(t1.get(), t2.get(), &eq), KO_OK);
  // t2 is still empty, so the key "k" has no partner there.
  EXPECT_EQ(eq, 0);
  // The same value in another width: the container form applies the variant rules to its values.
  auto five_u8 = make(ko_variant_create_from_uint8, uint8_t{5});
  ASSERT_EQ(ko_table_add_entry(t2.get(), "k", five_u8.get()), KO_OK);
  ASSERT_EQ(ko_table_is_equal(t1.get(), t2.get(), &eq), KO_OK);
  EXPECT_EQ(eq, 1);
  EXPECT_EQ(ko_table_is_equal(nullptr, t2.get(), &eq), KO_ERROR_BAD_ARGUMENT);
}
