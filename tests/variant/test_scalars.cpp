// Scalar variants: which typed getters accept a value, what they give, and
// the type tests built on the same rules.
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {

// An integer value, negative or not, and the accept mask its variants carry
// whatever creator made them.
struct integer_case {
  // Tells which of the two value fields counts; the other one is 0 and must not be read.
  bool negative;
  uint64_t magnitude;  // the value itself when not negative
  // The value when negative. Two fields are needed because no single 64-bit type covers both
  // INT64_MIN and UINT64_MAX.
  int64_t signed_value;
  // One bit for each integer getter, as paired up in the boundary test below. 127 fits all eight
  // types and has 0x03FC; 128 no longer fits int8, so bit 0x0200 drops out and leaves 0x01FC.
  uint16_t mask;
};

integer_case pos(uint64_t v, uint16_t mask) {
  return {false, v, 0, mask};
}
// Negative values never carry an unsigned bit: -1 has 0x03C0, the four signed types, and -129
// loses int8 and has 0x01C0.
integer_case neg(int64_t v, uint16_t mask) {
  return {true, 0, v, mask};
}

// Every end of every range of the accept masks.
const std::vector<integer_case> kIntegerCases = {
    pos(0, 0x03FC),
    pos(127, 0x03FC),
    pos(128, 0x01FC),
    pos(255, 0x01FC),
    pos(256, 0x01DC),
    pos(32767, 0x01DC),
    pos(32768, 0x015C),
    pos(65535, 0x015C),
    pos(65536, 0x014C),
    pos(INT32_MAX, 0x014C),
    pos(uint64_t{INT32_MAX} + 1, 0x004C),
    pos(UINT32_MAX, 0x004C),
    pos(uint64_t{UINT32_MAX} + 1, 0x0044),
    pos(INT64_MAX, 0x0044),
    pos(uint64_t{INT64_MAX} + 1, 0x0004),
    pos(UINT64_MAX, 0x0004),
    neg(-1, 0x03C0),
    neg(-128, 0x03C0),
    neg(-129, 0x01C0),
    neg(-32768, 0x01C0),
    neg(-32769, 0x0140),
    neg(INT32_MIN, 0x0140),
    neg(int64_t{INT32_MIN} - 1, 0x0040),
    neg(INT64_MIN, 0x0040),
};

// std::in_range compares the true values. A plain comparison could convert -1 to a huge unsigned
// number first.
template <typename T>
bool holds(const integer_case &c) {
  return c.negative ? std::in_range<T>(c.signed_value) : std::in_range<T>(c.magnitude);
}

// Call only when holds<T>(c) is true. Otherwise the cast changes the value: 256 would become 0 as
// a uint8_t.
template <typename T>
T value_as(const integer_case &c) {
  return c.negative ? static_cast<T>(c.signed_value) : static_cast<T>(c.magnitude);
}

// std::cmp_equal keeps signs apart, so a getter that returned UINT64_MAX for a stored -1 would not
// pass as equal.
template <typename T>
bool same_value(T got, const integer_case &c) {
  return c.negative ? std::cmp_equal(got, c.signed_value) : std::cmp_equal(got, c.magnitude);
}

// Creates the variant with the creator of T when T's range holds the value.
template <typename T>
variant_ptr create_as(int (*create)(T, ko_variant_t **), const integer_case &c) {
  // The null handle means "this creator cannot express the value", and variants_of leaves it out.
  if (!holds<T>(c)) return nullptr;
  return make(create, value_as<T>(c));
}

// Makes the same value with every creator whose type can hold it: eight variants for 127, seven
// for 128, but one for UINT64_MAX, which only uint64 can hold.
std::vector<variant_ptr> variants_of(const integer_case &c) {
  std::vector<variant_ptr> out;
  auto add = [&out](variant_ptr v) {
    if (v) out.push_back(std::move(v));
  };
  add(create_as(ko_variant_create_from_uint64, c));
  add(create_as(ko_variant_create_from_int64, c));
  add(create_as(ko_variant_create_from_uint32, c));
  add(create_as(ko_variant_create_from_int32, c));
  add(create_as(ko_variant_create_from_uint16, c));
  add(create_as(ko_variant_create_from_int16, c));
  add(create_as(ko_variant_create_from_uint8, c));
  add(create_as(ko_variant_create_from_int8, c));
  return out;
}

// One typed integer getter: accepted exactly when its bit is in the mask, the
// value given unchanged, and the out-parameter untouched on refusal.
template <typename T>
void expect_getter(const ko_variant_t *v, int (*get)(const ko_variant_t *, T *), ko_vartype_t type,
                   uint16_t bit, const integer_case &c) {
  // 0x5A is 90, which fits even int8_t, so it is the same number in every width. No case has the
  // value 90, so a write on refusal cannot go unnoticed.
  const T sentinel = static_cast<T>(0x5A);
  T out = sentinel;
  const bool accepted = (c.mask & bit) != 0;
  EXPECT_EQ(get(v, &out), accepted ? KO_OK : KO_ERROR_CONDITION_FAILED) << "type " << type;
  if (accepted) {
    EXPECT_TRUE(same_value(out, c)) << "type " << type;
  } else {
    EXPECT_EQ(out, sentinel) << "type " << type;
  }
  ko_vartype_t own = -1;
  ASSERT_EQ(ko_variant_get_type(v, &own), KO_OK);
  // The type test follows the getter, not just the creator: an int32 variant holding 127 also
  // passes as uint8.
  EXPECT_EQ(ko_variant_is_type(v, type), accepted || own == type ? KO_OK : KO_ERROR_TYPE_MISMATCH);
}

// Names the value in failure messages, taken from the field that counts.
std::string describe(const integer_case &c) {
  return c.negative ? std::to_string(c.signed_value) : std::to_string(c.magnitude);
}

}  // namespace

TEST(VariantIntegers, AcceptRulesAtEveryWidthBoundaryForEveryCreator) {
  for (const auto &c : kIntegerCases) {
    SCOPED_TRACE(describe(c));
    const auto variants = variants_of(c);
    // Without this check a value that no creator could hold would skip the loop below and pass
    // untested.
    ASSERT_FALSE(variants.empty());
    // The mask depends on the value alone, so 127 created as uint64 must be as readable through
    // the int8 getter as 127 created as int8.
    for (const auto &holder : variants) {
      const ko_variant_t *v = holder.get();
      ko_vartype_t type = -1;
      ASSERT_EQ(ko_variant_get_type(v, &type), KO_OK);
      SCOPED_TRACE("created as type " + std::to_string(type));
      expect_getter(v, ko_variant_get_uint64, KO_VARTYPE_UINT64, 0x0004, c);
      expect_getter(v, ko_variant_get_uint32, KO_VARTYPE_UINT32, 0x0008, c);
      expect_getter(v, ko_variant_get_uint16, KO_VARTYPE_UINT16, 0x0010, c);
      expect_getter(v, ko_variant_get_uint8, KO_VARTYPE_UINT8, 0x0020, c);
      expect_getter(v, ko_variant_get_int64, KO_VARTYPE_INT64, 0x0040, c);
      // The bits do not follow the widths here: int16 has 0x0080 and int32 has 0x0100.
      expect_getter(v, ko_variant_get_int16, KO_VARTYPE_INT16, 0x0080, c);
      expect_getter(v, ko_variant_get_int32, KO_VARTYPE_INT32, 0x0100, c);
      expect_getter(v, ko_variant_get_int8, KO_VARTYPE_INT8, 0x0200, c);

      // No integer is readable as anything but an integer.
      double d = 7.0;
      float f = 7.0f;
      ko_bool_t b = 7;
      const char *s = nullptr;
      EXPECT_EQ(ko_variant_get_double(v, &d), KO_ERROR_CONDITION_FAILED);
      EXPECT_EQ(ko_variant_get_float(v, &f), KO_ERROR_CONDITION_FAILED);
      EXPECT_EQ(ko_variant_get_bool(v, &b), KO_ERROR_CONDITION_FAILED);
      EXPECT_EQ(ko_variant_get_string(v, &s), KO_ERROR_CONDITION_FAILED);
      // The refused getter left its out-parameter alone.
      EXPECT_EQ(d, 7.0);
      for (ko_vartype_t t :
           {KO_VARTYPE_NULL, KO_VARTYPE_DOUBLE, KO_VARTYPE_FLOAT, KO_VARTYPE_BOOL, KO_VARTYPE_TABLE,
            KO_VARTYPE_ARRAY, KO_VARTYPE_RAW, KO_VARTYPE_STRING}) {
        EXPECT_EQ(ko_variant_is_type(v, t), KO_ERROR_TYPE_MISMATCH) << t;
      }
    }
  }
}

TEST(VariantIntegers, GettersGiveTheNarrowWidthOfTheStoredValue) {
  auto u8 = make(ko_variant_create_from_uint8, uint8_t{200});
  int8_t i8 = 0;
  int16_t i16 = 0;
  uint64_t u64 = 0;
  // 200 is above the int8 maximum of 127 but fits int16, so the next getter accepts it.
  EXPECT_EQ(ko_variant_get_int8(u8.get(), &i8), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_variant_get_int16(u8.get(), &i16), KO_OK);
  EXPECT_EQ(ko_variant_get_uint64(u8.get(), &u64), KO_OK);
  EXPECT_EQ(i16, 200);
  EXPECT_EQ(u64, 200u);

  auto m1 = make(ko_variant_create_from_int64, int64_t{-1});
  EXPECT_EQ(ko_variant_get_int8(m1.get(), &i8), KO_OK);
  EXPECT_EQ(i8, -1);
  // A negative value is refused by the unsigned getter, not wrapped around to UINT64_MAX.
  EXPECT_EQ(ko_variant_get_uint64(m1.get(), &u64), KO_ERROR_CONDITION_FAILED);
}

TEST(VariantReals, DoubleIsReadableAsFloatOnlyWhenItSurvivesTheRoundTrip) {
  const struct {
    double value;
    // Whether narrowing to float and widening again gives the same double. 16777216 survives,
    // while 16777217 would come back as 16777216. FLT_MAX * 2 and 1e-300 lie outside the float
    // range, and NaN fails because it never equals itself.
    bool as_float;
  } cases[] = {
      {0.5, true},         {0.1, false},
      {-0.0, true},        {16777216.0, true},
      {16777217.0, false},  // 2^24 + 1 has no float
      {FLT_MAX, true},     {static_cast<double>(FLT_MAX) * 2, false},
      {1e300, false},      {FLT_TRUE_MIN, true},
      {1e-300, false},     {INFINITY, true},
      {-INFINITY, true},   {NAN, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    auto v = make(ko_variant_create_from_double, c.value);
    double d = 0;
    ASSERT_EQ(ko_variant_get_double(v.get(), &d), KO_OK);
    // NaN needs its own check, as EXPECT_EQ on two NaNs always fails.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(d, c.value);
    }
    // No case has the value 3, so finding it afterwards proves that a refused getter wrote
    // nothing.
    float f = 3.0f;
    EXPECT_EQ(ko_variant_get_float(v.get(), &f), c.as_float ? KO_OK : KO_ERROR_CONDITION_FAILED);
    EXPECT_EQ(ko_variant_is_type(v.get(), KO_VARTYPE_FLOAT),
              c.as_float ? KO_OK : KO_ERROR_TYPE_MISMATCH);
    if (c.as_float) {
      EXPECT_EQ(static_cast<double>(f), c.value);
    } else {
      EXPECT_EQ(f, 3.0f);
    }
    int64_t i = 0;
    // Reals are never readable as integers, not even a whole number such as 16777216.
    EXPECT_EQ(ko_variant_get_int64(v.get(), &i), KO_ERROR_CONDITION_FAILED);
  }
}

TEST(VariantReals, FloatIsAlwaysReadableAsDouble) {
  for (float value : {0.1f, -3.5f, FLT_MAX, FLT_TRUE_MIN, INFINITY}) {
    auto v = make(ko_variant_create_from_float, value);
    double d = 0;
    float f = 0;
    ASSERT_EQ(ko_variant_get_double(v.get(), &d), KO_OK);
    ASSERT_EQ(ko_variant_get_float(v.get(), &f), KO_OK);
    // Widening a float to double is exact, so even 0.1f and the smallest subnormal compare equal
    // here.
    EXPECT_EQ(d, static_cast<double>(value));
    EXPECT_EQ(f, value);
    ko_vartype_t type = -1;
    ASSERT_EQ(ko_variant_get_type(v.get(), &type), KO_OK);
    // Being readable as double does not change the type: the variant still reports float.
    EXPECT_EQ(type, KO_VARTYPE_FLOAT);
  }
}

TEST(VariantBool, StoresOneForAnyNonZeroAndStaysApartFromIntegers) {
  // 7 goes in and 1 comes out, because the value is normalised to 0 or 1.
  auto t = make(ko_variant_create_from_bool, ko_bool_t{7});
  ko_bool_t b = 0;
  ASSERT_EQ(ko_variant_get_bool(t.get(), &b), KO_OK);
  EXPECT_EQ(b, 1);
  uint8_t u8 = 9;
  EXPECT_EQ(ko_variant_get_uint8(t.get(), &u8), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(u8, 9);

  auto one = make(ko_variant_create_from_uint8, uint8_t{1});
  // The separation works both ways: an integer 1 is not readable as a bool.
  EXPECT_EQ(ko_variant_get_bool(one.get(), &b), KO_ERROR_CONDITION_FAILED);
}

TEST(VariantTypes, NullVariantAndTypeCodes) {
  unsigned int version = 0;
  ASSERT_EQ(ko_variant_get_version(&version), KO_OK);
  // Fails as soon as the reported version changes, so this constant has to change with it.
  EXPECT_EQ(version, 0x05020100u);

  auto null = make(ko_variant_create);
  ko_vartype_t type = -1;
  ASSERT_EQ(ko_variant_get_type(null.get(), &type), KO_OK);
  EXPECT_EQ(type, KO_VARTYPE_NULL);
  EXPECT_EQ(ko_variant_is_type(null.get(), KO_VARTYPE_NULL), KO_OK);
  EXPECT_EQ(ko_variant_is_type(null.get(), KO_VARTYPE_BOOL), KO_ERROR_TYPE_MISMATCH);
  uint64_t u = 0;
  // A null variant is not read as zero; the getter refuses it.
  EXPECT_EQ(ko_variant_get_uint64(null.get(), &u), KO_ERROR_CONDITION_FAILED);

  auto u8 = make(ko_variant_create_from_uint8, uint8_t{3});
  EXPECT_EQ(ko_variant_is_type(u8.get(), KO_VARTYPE_UINT32), KO_OK);
  // The codes 16 and -1 give a plain mismatch. The bad-argument error below comes from the null
  // variant, not from a type code.
  EXPECT_EQ(ko_variant_is_type(u8.get(), 16), KO_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(ko_variant_is_type(u8.get(), -1), KO_ERROR_TYPE_MISMATCH);
  EXPECT_EQ(ko_variant_is_type(nullptr, KO_VARTYPE_UINT8), KO_ERROR_BAD_ARGUMENT);

  auto str = make_string("x");
  // String and raw each pass for the other, in both directions.
  EXPECT_EQ(ko_variant_is_type(str.get(), KO_VARTYPE_RAW), KO_OK);
  auto raw = make_raw("x");
  EXPECT_EQ(ko_variant_is_type(raw.get(), KO_VARTYPE_STRING), KO_OK);
}

TEST(VariantTypes, NullArgumentsAreRefused) {
  auto v = make(ko_variant_create_from_int32, int32_t{1});
  EXPECT_EQ(ko_variant_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_variant_create_from_int32(1, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_variant_create_from_table(nullptr, nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_variant_t *out = nullptr;
  // The array is missing but the out-parameter is valid, and it must still be null after the
  // failure.
  EXPECT_EQ(ko_variant_create_from_array(nullptr, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ko_variant_get_int32(v.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  int32_t i = 0;
  EXPECT_EQ(ko_variant_get_int32(nullptr, &i), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_variant_get_type(v.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_variant_add_ref(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_variant_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_bool_t eq = 1;
  // Comparing with a null pointer is an error, unlike comparing with a variant of the null type,
  // which has an answer.
  EXPECT_EQ(ko_variant_is_equal(v.get(), nullptr, &eq), KO_ERROR_BAD_ARGUMENT);
}
