// The network reading's length guards, the legacy text form with its type
// suffixes, the expander, and a round trip of randomized variants.

#include <cstring>
#include <random>

#include "serialization_test_util.h"

namespace kotest {
namespace {

std::string str_object(const std::string &text) {
  return encode(make_string(text).get());
}

// Starts from a non-null marker so that a failed call has to prove it wrote null to its output. On
// success the new variant is handed to out, which releases whatever it held before.
int network_next(ko_deserializer_t *d, variant_ptr *out) {
  ko_variant_t *v = reinterpret_cast<ko_variant_t *>(1);
  const int rc = ko_deserializer_network_get_next(d, &v);
  if (rc != KO_OK) {
    EXPECT_EQ(v, nullptr);
    // EXPECT_EQ does not stop the test, so the marker is cleared here; otherwise a failing check
    // would pass the bogus pointer to out, whose owner would later try to release it.
    v = nullptr;
  }
  out->reset(v);
  return rc;
}

TEST(NetworkReading, LengthsAreComparedWithTheLatestPut) {
  const std::string twenty = str_object(std::string(20, 'x'));  // 21 bytes
  variant_ptr v;
  {
    // The last 8 bytes arrive in a put of 8.
    deserializer_ptr d = new_deserializer();
    // The header byte and 12 of the 20 characters go in first, which leaves 21 - 13 = 8 bytes
    // outstanding.
    put(d.get(), twenty.substr(0, 13));
    EXPECT_EQ(network_next(d.get(), &v), KO_ERROR_DESERIALIZE_NEED_MORE_DATA);
    put(d.get(), twenty.substr(13));
    // All 21 bytes are present by now, yet the text length 20 is compared with the 8 bytes of the
    // last put and is refused. The next call finds no data, so the refused object has been
    // consumed.
    EXPECT_EQ(network_next(d.get(), &v), KO_ERROR_DESERIALIZE_FAILED);
    EXPECT_EQ(network_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA);
  }
  {
    // Whole, in a put of 30 bytes; a put of 0 bytes does not change the
    // length compared with.
    deserializer_ptr d = new_deserializer();
    // The nine filler bytes only enlarge the put: 20 is below 30, so the string passes. Were the
    // empty put counted, 20 would be compared with 0 and refused.
    put(d.get(), twenty + std::string(9, '\x01'));
    put(d.get(), "");
    ASSERT_EQ(network_next(d.get(), &v), KO_OK);
    EXPECT_EQ(variant_text(v.get()), std::string(20, 'x'));
    // The typed reading of the same bytes has no such guard.
    deserializer_ptr t = new_deserializer();
    // This is the same 13 and 8 byte split that the network reading refuses above.
    put(t.get(), twenty.substr(0, 13));
    put(t.get(), twenty.substr(13));
    ko_variant_t *raw = nullptr;
    ASSERT_EQ(ko_deserializer_get_next(t.get(), &raw), KO_OK);
    ko_variant_release(raw);
  }

  // Table of single-put cases: the put is exactly the object's bytes.
  struct Case {
    const char *name;
    std::string data;
    int expected;
  };
  // A length has to be below the size of the put: "a1 61" announces 1 in a put of 2. An empty str
  // is accepted as a value, but an empty bin and an empty map key are refused, and a refused item
  // fails the container around it.
  const Case cases[] = {
      {"empty str", bytes("a0"), KO_OK},
      {"str of put length - 1", bytes("a1 61"), KO_OK},
      {"empty bin", bytes("c4 00"), KO_ERROR_DESERIALIZE_FAILED},
      {"bin", bytes("c4 02 01 02"), KO_OK},
      {"empty map key", bytes("81 a0 01"), KO_ERROR_DESERIALIZE_FAILED},
      {"map key", bytes("81 a1 6b 01"), KO_OK},
      {"bin in array", bytes("92 01 c4 00"), KO_ERROR_DESERIALIZE_FAILED},
      {"bad entry in map", bytes("82 a1 61 01 a1 62 c4 00"), KO_ERROR_DESERIALIZE_FAILED},
      {"ext", bytes("d4 01 01"), KO_ERROR_DESERIALIZE_FAILED},
  };
  for (const Case &c : cases) {
    deserializer_ptr d = new_deserializer();
    put(d.get(), c.data);
    EXPECT_EQ(network_next(d.get(), &v), c.expected) << c.name;
  }

  // A map key as long as the latest put is refused.
  deserializer_ptr d = new_deserializer();
  // The 7 bytes are cut into 3 and 4, and the key "keys" is 4 long. Together with the accepted
  // "put length - 1" case this pins the limit: equal to the put is already too long.
  const std::string key_map = bytes("81 a4 6b 65 79 73 01");
  put(d.get(), key_map.substr(0, 3));
  put(d.get(), key_map.substr(3));  // 4 bytes
  EXPECT_EQ(network_next(d.get(), &v), KO_ERROR_DESERIALIZE_FAILED);
}

int legacy_one(const std::string &data, variant_ptr *out) {
  return decode_one(data, out, ko_deserializer_get_next_legacy);
}

// A str object of any bytes, NULs included.
std::string legacy_str(const std::string &text) {
  // The length has to fit the single byte that follows d9, so 255 is the longest text this helper
  // can frame.
  EXPECT_LT(text.size(), 256u);
  // Up to 31 the length sits in the low five bits of the header, as in 0xa0 | 31 = 0xbf. From 32
  // on it needs its own byte, so 32 gives d9 20.
  const std::string header = text.size() < 32
                                 ? std::string(1, static_cast<char>(0xa0 | text.size()))
                                 : bytes("d9") + std::string(1, static_cast<char>(text.size()));
  return header + text;
}

// Copies the wide characters as they lie in memory, without a terminator. Both the byte order and
// the size of wchar_t are the platform's own, so the result must not be written as fixed bytes in
// a test.
std::string wide_bytes(const std::wstring &w) {
  return std::string(reinterpret_cast<const char *>(w.data()), w.size() * sizeof(wchar_t));
}

TEST(LegacyReading, SuffixesGiveTheVariantType) {
  struct Case {
    std::string text;  // the str's bytes, suffix included
    ko_vartype_t type;
    std::string value;  // decimal for numbers, bytes for strings and raw
  };
  // For numbers the last character picks the type and the rest is parsed: "1235" is "123" with
  // '5', an int32. Strings and raw buffers lose two characters, and the first of these picks the
  // form: '0' for text ending at the first NUL, '1' for wide characters turned into UTF-8, '2' for
  // raw bytes with NULs kept. Narrow types wrap: 70000 - 65536 = 4464 as uint16, and 256 becomes 0
  // as uint8.
  const Case cases[] = {
      {"1235", KO_VARTYPE_INT32, "123"},
      {"0x105", KO_VARTYPE_INT32, "16"},
      {"0175", KO_VARTYPE_INT32, "15"},  // leading 0: octal
      {"-75", KO_VARTYPE_INT32, "-7"},
      {"3001", KO_VARTYPE_UINT64, "300"},
      {"0xffffffffffffffff1", KO_VARTYPE_UINT64, "18446744073709551615"},
      {"-92233720368547758082", KO_VARTYPE_INT64, "-9223372036854775808"},
      {"42", KO_VARTYPE_INT64, "4"},
      {"42949672954", KO_VARTYPE_UINT32, "4294967295"},
      {"700007", KO_VARTYPE_UINT16, "4464"},  // cut to 16 bits
      {"0x107", KO_VARTYPE_UINT16, "0"},      // decimal only: stops at x
      {"-28", KO_VARTYPE_INT16, "-2"},
      {"2569", KO_VARTYPE_UINT8, "0"},
      {"-5a", KO_VARTYPE_INT8, "-5"},
      {"12xyz5", KO_VARTYPE_INT32, "12"},  // stops at the first non-digit
      {"abc5", KO_VARTYPE_INT32, "0"},     // no number at all
      {"5", KO_VARTYPE_INT32, "0"},        // suffix only
      {"abc0X", KO_VARTYPE_STRING, "abc"},
      {"abc00", KO_VARTYPE_STRING, "abc"},  // '0' is no number suffix
      {std::string("a\0b0X", 5), KO_VARTYPE_STRING, "a"},
      {"0X", KO_VARTYPE_STRING, ""},
      {std::string("a\0b2X", 5), KO_VARTYPE_RAW, std::string("a\0b", 3)},
      {"2X", KO_VARTYPE_RAW, ""},
      {wide_bytes(L"h\u00e9") + "1X", KO_VARTYPE_STRING, "h\xc3\xa9"},
      {wide_bytes(L"hi") + "\x01" + "1X", KO_VARTYPE_STRING, "hi"},  // partial char ignored
  };
  for (const Case &c : cases) {
    variant_ptr v;
    ASSERT_EQ(legacy_one(legacy_str(c.text), &v), KO_OK) << hex(c.text);
    EXPECT_EQ(type_of(v.get()), c.type) << hex(c.text);
    std::string got;
    // Strings are also read with their size, so a string that ran on past its NUL would show up as
    // three bytes instead of "a".
    if (c.type == KO_VARTYPE_STRING || c.type == KO_VARTYPE_RAW) {
      const unsigned char *data = nullptr;
      size_t size = 0;
      ASSERT_EQ(ko_variant_get_raw(v.get(), &data, &size), KO_OK);
      got.assign(reinterpret_cast<const char *>(data), size);
    } else if (ko_variant_is_type(v.get(), KO_VARTYPE_UINT64) == KO_OK) {
      // The largest unsigned case, 18446744073709551615, does not fit an int64_t, hence the
      // separate getter.
      uint64_t u = 0;
      ASSERT_EQ(ko_variant_get_uint64(v.get(), &u), KO_OK);
      got = std::to_string(u);
    } else {
      int64_t i = 0;
      ASSERT_EQ(ko_variant_get_int64(v.get(), &i), KO_OK);
      got = std::to_string(i);
    }
    EXPECT_EQ(got, c.value) << hex(c.text);
  }

  // Floating point: '3' double, '6' float.
  variant_ptr v;
  // The text splits into "2.5" and the suffix '3'. 2.5 is exact in binary, so the comparison needs
  // no tolerance.
  ASSERT_EQ(legacy_one(legacy_str("2.53"), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_DOUBLE);
  double d = 0;
  ASSERT_EQ(ko_variant_get_double(v.get(), &d), KO_OK);
  EXPECT_EQ(d, 2.5);
  ASSERT_EQ(legacy_one(legacy_str("0.16"), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_FLOAT);
  float f = 0;
  ASSERT_EQ(ko_variant_get_float(v.get(), &f), KO_OK);
  EXPECT_EQ(f, 0.1f);
  ASSERT_EQ(legacy_one(legacy_str("1e3006"), &v), KO_OK);  // beyond float: infinity
  ASSERT_EQ(ko_variant_get_float(v.get(), &f), KO_OK);
  EXPECT_TRUE(f > 3.4e38f);
}

TEST(LegacyReading, RefusedObjects) {
  // A text suffix takes two characters, so a lone "0" or "x" is refused while a lone "5" above
  // still counts as a number suffix. Ordinary MessagePack integers, doubles, bin and ext objects
  // are refused as well, since this form carries such values inside strs. The wide case holds the
  // surrogate 0xd800 on a little-endian machine, which stands for no character by itself.
  const std::string refused[] = {
      legacy_str(""),
      legacy_str("0"),
      legacy_str("x"),
      legacy_str("abcqX"),  // neither number nor text suffix
      bytes("05"),
      bytes("d0 fb"),
      bytes("cb 3f e0 00 00 00 00 00 00"),
      bytes("c4 01 61"),
      bytes("d4 01 01"),
      bytes("92 c0 05"),                                      // one bad element fails the array
      legacy_str(std::string("\x00\xd8\x00\x00", 4) + "1X"),  // no Unicode character
  };
  for (const std::string &data : refused) {
    // A fresh owner for every case starts out null, so the check below shows that a refusal
    // delivers nothing.
    variant_ptr v;
    EXPECT_EQ(legacy_one(data, &v), KO_ERROR_DESERIALIZE_FAILED) << hex(data);
    EXPECT_EQ(v, nullptr);
  }
  variant_ptr v;
  // Nil, booleans and arrays keep their normal MessagePack form here: 93 opens three elements, c0
  // is nil, c3 true and 90 an empty array.
  ASSERT_EQ(legacy_one(bytes("93 c0 c3 90"), &v), KO_OK);
  variant_ptr nil = make_null();
  variant_ptr t = make(ko_variant_create_from_bool, ko_bool_t{1});
  variant_ptr empty = make_array({});
  EXPECT_TRUE(equal(v.get(), make_array({nil.get(), t.get(), empty.get()}).get()));
}

TEST(LegacyReading, MapKeysCarryTheirKindInOneSuffix) {
  const std::string value = legacy_str("75");  // int32 7
  variant_ptr seven = make(ko_variant_create_from_int32, int32_t{7});
  variant_ptr v;

  // A key drops one character where a string value drops two: "name0" becomes the key "name".
  ASSERT_EQ(legacy_one(bytes("81") + legacy_str("name0") + value, &v), KO_OK);
  EXPECT_TRUE(equal(v.get(), make_table({{"name", seven.get()}}).get()));

  ASSERT_EQ(legacy_one(bytes("81") + legacy_str(wide_bytes(L"k\u00e9") + "1") + value, &v), KO_OK);
  EXPECT_TRUE(equal(v.get(), make_table({{"k\xc3\xa9", seven.get()}}).get()));

  // An entry whose key is no str is skipped, a nested key included.
  ASSERT_EQ(
      legacy_one(bytes("83 05") + value + bytes("91 c0") + value + legacy_str("a0") + value, &v),
      KO_OK);
  // The header 83 counts three entries. For the two skipped ones the key and the value must both
  // be stepped over, or the reader would take a value for the next key and never reach "a".
  EXPECT_TRUE(equal(v.get(), make_table({{"a", seven.get()}}).get()));

  const std::string refused[] = {
      bytes("81") + legacy_str("name7") + value,  // neither '0' nor '1'
      bytes("81") + legacy_str("") + value,
      bytes("81") + legacy_str("0") + value,         // empty key text
      bytes("81") + legacy_str("k0") + bytes("05"),  // the value fails
      bytes("81 91 05") + value,                     // a bad item inside a skipped key is not read
  };
  // The loop stops at 4 because the fifth entry of the array is one that succeeds; it is checked
  // separately below and yields an empty table.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(legacy_one(refused[k], &v), KO_ERROR_DESERIALIZE_FAILED) << hex(refused[k]);
  }
  ASSERT_EQ(legacy_one(refused[4], &v), KO_OK);
  EXPECT_TRUE(equal(v.get(), make_table({}).get()));
}

// Expanders: strings offered, results taken over and freed.
std::vector<std::string> offered;
// Records every offer, then answers 1 with a new buffer for texts that begin with '$', or 0 with
// the output left untouched. "$HOME" becomes "<HOME>".
ko_bool_t expand_dollar(const char *text, unsigned int len, char **expanded) {
  offered.emplace_back(text, len);
  // The length is tested first so that text[0] is not read from an empty string.
  if (len == 0 || text[0] != '$') {
    return 0;
  }
  const std::string out = "<" + std::string(text + 1, len - 1) + ">";
  *expanded = static_cast<char *>(std::malloc(out.size() + 1));
  // The copy takes size + 1 bytes to include the terminating NUL, 7 for "<HOME>". The buffer comes
  // from malloc because the receiver frees it.
  std::memcpy(*expanded, out.c_str(), out.size() + 1);
  return 1;
}

TEST(Expander, EveryStrIsOfferedAndExpansionsReplaceIt) {
  // The list is a global shared with the callback, so it is emptied before offers are counted.
  offered.clear();
  variant_ptr a = make_string("$HOME");
  variant_ptr b = make_string("plain");
  variant_ptr inner = make_array({a.get(), b.get()});
  variant_ptr t = make_table({{"k", inner.get()}, {"$x", a.get()}});
  deserializer_ptr d = new_deserializer();
  put(d.get(), encode(t.get()));
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_deserializer_get_next_macro_expanded(d.get(), &v, expand_dollar), KO_OK);
  variant_ptr owner(v);
  variant_ptr ea = make_string("<HOME>");
  variant_ptr expected_inner = make_array({ea.get(), b.get()});
  // Keys are not expanded.
  EXPECT_TRUE(equal(v, make_table({{"k", expected_inner.get()}, {"$x", ea.get()}}).get()));
  // The serializer writes keys in byte order, so "$x" comes before "k": the first "$HOME" is the
  // value of "$x", the other two are the array's elements. The key "$x" itself is not among the
  // offers.
  EXPECT_EQ(offered, (std::vector<std::string>{"$HOME", "$HOME", "plain"}));

  // The legacy form never calls it.
  offered.clear();
  put(d.get(), legacy_str("$HOME0X"));
  ASSERT_EQ(ko_deserializer_get_next_macro_expanded_legacy(d.get(), &v, expand_dollar), KO_OK);
  // Releases the variant from the first reading and takes over the second one, which v now points
  // to.
  owner.reset(v);
  EXPECT_EQ(variant_text(v), "$HOME");
  EXPECT_TRUE(offered.empty());
}

// Random trees of every variant type survive the trip through the
// serializer and the typed reading.
class RandomVariants {
 public:
  // A fixed seed makes a failing round repeatable. The distributions are left to the standard
  // library's implementation, so another library may build different trees from the same seed.
  explicit RandomVariants(uint32_t seed) : rng_(seed) {}

  variant_ptr make_value(int depth) {
    // Kinds 12 to 15 are containers. From depth 4 on only the leaves 0 to 11 can be drawn, which
    // ends the recursion after at most four nested containers.
    const int kinds = depth < 4 ? 16 : 12;
    switch (pick(kinds)) {
      case 0:
        return make_null();
      case 1:
        return make(ko_variant_create_from_bool, static_cast<ko_bool_t>(pick(2)));
      case 2:
        // The cast keeps the low bits of the drawn value, so negative and small numbers turn up in
        // the narrow types as well.
        return make(ko_variant_create_from_uint8, static_cast<uint8_t>(bits()));
      case 3:
        return make(ko_variant_create_from_int8, static_cast<int8_t>(bits()));
      case 4:
        return make(ko_variant_create_from_uint16, static_cast<uint16_t>(bits()));
      case 5:
        return make(ko_variant_create_from_int16, static_cast<int16_t>(bits()));
      case 6:
        return make(ko_variant_create_from_uint32, static_cast<uint32_t>(bits()));
      case 7:
        return make(ko_variant_create_from_int32, static_cast<int32_t>(bits()));
      case 8:
        return pick(2) ? make(ko_variant_create_from_uint64, bits())
                       : make(ko_variant_create_from_int64, static_cast<int64_t>(bits()));
      case 9:
        // The range excludes NaN, which would not compare equal to itself, and its width of 2e300
        // stays within what the distribution allows for a double.
        return pick(2) ? make(ko_variant_create_from_double,
                              std::uniform_real_distribution<double>(-1e300, 1e300)(rng_))
                       : make(ko_variant_create_from_float,
                              std::uniform_real_distribution<float>(-1e30f, 1e30f)(rng_));
      case 10:
        // The usual limit of 40 crosses the str header change at 32, and the limit of 300, drawn
        // one time in three, crosses the one at 256.
        return make_string(text(pick(3) == 0 ? 300 : 40));
      case 11:
        return make_raw(blob());
      case 12:
      case 13: {
        // Holds the children alive while elements carries plain pointers to them; dropping it
        // early would leave make_array with dangling pointers.
        std::vector<variant_ptr> owned;
        std::vector<const ko_variant_t *> elements;
        // Usually 0 to 5 elements, but one time in ten up to 69, past the 15 that fit a one-byte
        // array header.
        for (int n = pick(pick(10) == 0 ? 70 : 6); n > 0; --n) {
          owned.push_back(make_value(depth + 1));
          elements.push_back(owned.back().get());
        }
        return make_array(elements);
      }
      default: {
        std::vector<variant_ptr> owned;
        std::vector<std::pair<std::string, const ko_variant_t *>> entries;
        for (int n = pick(pick(10) == 0 ? 40 : 6); n > 0; --n) {
          owned.push_back(make_value(depth + 1));
          std::string key = text(12);
          // A drawn length of 0 is replaced so that no table gets an empty key.
          if (key.empty()) {
            key = "k";
          }
          entries.emplace_back(key, owned.back().get());
        }
        return make_table(entries);
      }
    }
  }

 private:
  // Gives 0 to n - 1, as the distribution includes both ends; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Values spread over every width, not only the widest.
  uint64_t bits() { return rng_() >> pick(64); }
  std::string text(int max) {
    std::string s(static_cast<size_t>(pick(max + 1)), 'a');
    for (char &c : s) {
      c = static_cast<char>(1 + pick(255));  // any byte but NUL
    }
    return s;
  }
  std::string blob() {
    // One time in eight the limit is 70000, so some buffers pass 65535 bytes and need the
    // four-byte length.
    std::string s(static_cast<size_t>(pick(pick(8) == 0 ? 70000 : 64)), '\0');
    for (char &c : s) {
      c = static_cast<char>(pick(256));
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(RoundTrip, RandomVariantsReadBackEqual) {
  RandomVariants gen(20261215);
  for (int round = 0; round < 300; ++round) {
    variant_ptr original = gen.make_value(0);
    const std::string data = encode(original.get());
    deserializer_ptr d = new_deserializer();
    // In two chunks, to exercise a resumed scan as well.
    const size_t split = data.size() / 3;
    put(d.get(), data.substr(0, split));
    ko_variant_t *v = nullptr;
    int rc = ko_deserializer_get_next(d.get(), &v);
    if (rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA || rc == KO_ERROR_DESERIALIZE_NO_DATA) {
      put(d.get(), data.substr(split));
      rc = ko_deserializer_get_next(d.get(), &v);
    }
    ASSERT_EQ(rc, KO_OK) << "round " << round;
    variant_ptr copy(v);
    EXPECT_TRUE(equal(original.get(), copy.get())) << "round " << round;
    // Nothing may be left over: the reading has to consume exactly the bytes that the serializer
    // wrote.
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA);
  }
}

}  // namespace
}  // namespace kotest
