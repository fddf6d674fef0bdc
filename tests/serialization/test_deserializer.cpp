// The typed reading: what each MessagePack kind becomes, streaming over
// arbitrary chunk boundaries, objects that cannot become variants, and the
// guards against bytes that are not MessagePack or claim too much.

#include <cstring>

#include "serialization_test_util.h"
#include "utils/serialization/ko_deserializer_space.h"

namespace kotest {
namespace {

// Takes every object the deserializer can give; the final code is left in
// *last (402 or 403 when the stream is healthy).
std::vector<variant_ptr> drain(ko_deserializer_t *d, int *last) {
  std::vector<variant_ptr> out;
  for (;;) {
    ko_variant_t *v = nullptr;
    *last = ko_deserializer_get_next(d, &v);
    if (*last != KO_OK) {
      EXPECT_EQ(v, nullptr);
      return out;
    }
    out.emplace_back(v);
  }
}

TEST(Deserializer, EachKindBecomesItsVariant) {
  variant_ptr v;
  ASSERT_EQ(decode_one(bytes("c0"), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_NULL);

  ASSERT_EQ(decode_one(bytes("c3"), &v), KO_OK);
  ko_bool_t b = 0;
  ASSERT_EQ(ko_variant_get_bool(v.get(), &b), KO_OK);
  EXPECT_EQ(b, 1);

  // Every integer form: non-negative values are uint64, negative int64.
  struct Int {
    const char *hex;
    bool negative;
    int64_t value;
  };
  const Int ints[] = {
      {"07", false, 7},
      {"cc c8", false, 200},
      {"cd 01 00", false, 256},
      {"ce 00 01 00 00", false, 65536},
      {"cf 00 00 00 01 00 00 00 00", false, int64_t{1} << 32},
      {"d0 05", false, 5},
      {"d3 00 00 00 00 00 00 00 09", false, 9},
      {"fb", true, -5},
      {"d0 80", true, -128},
      {"d1 80 00", true, -32768},
      {"d2 80 00 00 00", true, INT32_MIN},
      {"d3 80 00 00 00 00 00 00 00", true, INT64_MIN},
  };
  for (const Int &c : ints) {
    ASSERT_EQ(decode_one(bytes(c.hex), &v), KO_OK) << c.hex;
    EXPECT_EQ(type_of(v.get()), c.negative ? KO_VARTYPE_INT64 : KO_VARTYPE_UINT64) << c.hex;
    int64_t got = 0;
    ASSERT_EQ(ko_variant_get_int64(v.get(), &got), KO_OK) << c.hex;
    EXPECT_EQ(got, c.value) << c.hex;
  }
  ASSERT_EQ(decode_one(bytes("cf ff ff ff ff ff ff ff ff"), &v), KO_OK);
  uint64_t u = 0;
  ASSERT_EQ(ko_variant_get_uint64(v.get(), &u), KO_OK);
  EXPECT_EQ(u, UINT64_MAX);

  // Both float widths are doubles.
  ASSERT_EQ(decode_one(bytes("ca 3f c0 00 00"), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_DOUBLE);
  double d = 0;
  ASSERT_EQ(ko_variant_get_double(v.get(), &d), KO_OK);
  EXPECT_EQ(d, 1.5);
  ASSERT_EQ(decode_one(bytes("cb 3f b9 99 99 99 99 99 9a"), &v), KO_OK);
  ASSERT_EQ(ko_variant_get_double(v.get(), &d), KO_OK);
  EXPECT_EQ(d, 0.1);

  // A str ends at its first NUL; a bin keeps every byte, none included.
  ASSERT_EQ(decode_one(bytes("a3 61 00 62"), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_STRING);
  const char *s = nullptr;
  ASSERT_EQ(ko_variant_get_string(v.get(), &s), KO_OK);
  EXPECT_STREQ(s, "a");
  for (const char *h : {"c4 03 61 00 62", "c4 00"}) {
    ASSERT_EQ(decode_one(bytes(h), &v), KO_OK) << h;
    EXPECT_EQ(type_of(v.get()), KO_VARTYPE_RAW);
    const unsigned char *raw = nullptr;
    size_t size = 0;
    ASSERT_EQ(ko_variant_get_raw(v.get(), &raw, &size), KO_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw), size), bytes(h).substr(2)) << h;
  }

  // A later equal key replaces an earlier one.
  ASSERT_EQ(decode_one(bytes("83 a1 6b 01 a1 6a 92 c0 c2 a1 6b 02"), &v), KO_OK);
  variant_ptr nil = make_null();
  variant_ptr f = make(ko_variant_create_from_bool, ko_bool_t{0});
  variant_ptr two = make(ko_variant_create_from_uint8, uint8_t{2});
  variant_ptr j = make_array({nil.get(), f.get()});
  EXPECT_TRUE(equal(v.get(), make_table({{"k", two.get()}, {"j", j.get()}}).get()));
}

TEST(Deserializer, NarrowVariantsReadBackThroughTheirOwnGetters) {
  variant_ptr v;
  ASSERT_EQ(decode_one(encode(make(ko_variant_create_from_uint16, uint16_t{7}).get()), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_UINT64);
  uint16_t u16 = 0;
  ASSERT_EQ(ko_variant_get_uint16(v.get(), &u16), KO_OK);
  EXPECT_EQ(u16, 7);

  ASSERT_EQ(decode_one(encode(make(ko_variant_create_from_int8, int8_t{-5}).get()), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_INT64);
  int8_t i8 = 0;
  ASSERT_EQ(ko_variant_get_int8(v.get(), &i8), KO_OK);
  EXPECT_EQ(i8, -5);

  ASSERT_EQ(decode_one(encode(make(ko_variant_create_from_float, 0.5f).get()), &v), KO_OK);
  EXPECT_EQ(type_of(v.get()), KO_VARTYPE_DOUBLE);
  float fl = 0;
  ASSERT_EQ(ko_variant_get_float(v.get(), &fl), KO_OK);
  EXPECT_EQ(fl, 0.5f);
}

TEST(Deserializer, EmptyAndPartialBuffers) {
  deserializer_ptr d = new_deserializer();
  ko_variant_t *v = reinterpret_cast<ko_variant_t *>(1);
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(ko_deserializer_put(d.get(), "x", 0), KO_OK);
  EXPECT_EQ(ko_deserializer_put(d.get(), nullptr, 0), KO_OK);
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA);

  // A header cut anywhere, or a body cut short, waits for more.
  for (const char *h : {"cd 01", "a3 61 62", "92 01", "81 a1 61", "dc 00", "c7 01"}) {
    deserializer_ptr p = new_deserializer();
    put(p.get(), bytes(h));
    EXPECT_EQ(ko_deserializer_get_next(p.get(), &v), KO_ERROR_DESERIALIZE_NEED_MORE_DATA) << h;
    EXPECT_EQ(ko_deserializer_get_next(p.get(), &v), KO_ERROR_DESERIALIZE_NEED_MORE_DATA) << h;
  }

  // Two objects in one put, then nothing.
  put(d.get(), bytes("01 02"));
  int last = 0;
  EXPECT_EQ(drain(d.get(), &last).size(), 2u);
  EXPECT_EQ(last, KO_ERROR_DESERIALIZE_NO_DATA);

  // A reset drops a partial object.
  put(d.get(), bytes("92 01"));
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NEED_MORE_DATA);
  ASSERT_EQ(ko_deserializer_reset(d.get()), KO_OK);
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA);
  put(d.get(), bytes("03"));
  ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK);
  variant_ptr owner(v);
  EXPECT_TRUE(equal(v, make(ko_variant_create_from_uint8, uint8_t{3}).get()));
}

// One stream of several objects, put in two pieces at every split point and
// one byte at a time, always gives the same objects in order.
TEST(Deserializer, StreamSplitAnywhereGivesTheSameObjects) {
  variant_ptr i = make(ko_variant_create_from_int32, int32_t{-70000});
  variant_ptr s = make_string(std::string(40, 's'));
  variant_ptr r = make_raw(std::string("\x00\xc1\xff", 3));
  variant_ptr d = make(ko_variant_create_from_double, 2.25);
  variant_ptr arr = make_array({i.get(), s.get(), r.get()});
  variant_ptr inner = make_table({{"r", r.get()}, {"d", d.get()}});
  variant_ptr t = make_table({{"list", arr.get()}, {"inner", inner.get()}, {"n", i.get()}});
  variant_ptr nil = make_null();
  const std::vector<const ko_variant_t *> objects = {t.get(), s.get(), d.get(), arr.get(),
                                                     nil.get()};
  std::string stream;
  for (const ko_variant_t *o : objects) {
    stream += encode(o);
  }

  auto check = [&](const std::vector<variant_ptr> &got, const std::string &how) {
    ASSERT_EQ(got.size(), objects.size()) << how;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_TRUE(equal(got[k].get(), objects[k])) << how << ", object " << k;
    }
  };
  for (size_t split = 0; split <= stream.size(); ++split) {
    deserializer_ptr des = new_deserializer();
    int last = 0;
    put(des.get(), stream.substr(0, split));
    std::vector<variant_ptr> got = drain(des.get(), &last);
    EXPECT_TRUE(last == KO_ERROR_DESERIALIZE_NEED_MORE_DATA ||
                last == KO_ERROR_DESERIALIZE_NO_DATA);
    put(des.get(), stream.substr(split));
    for (variant_ptr &v : drain(des.get(), &last)) {
      got.push_back(std::move(v));
    }
    EXPECT_EQ(last, KO_ERROR_DESERIALIZE_NO_DATA);
    check(got, "split at " + std::to_string(split));
  }

  deserializer_ptr des = new_deserializer();
  std::vector<variant_ptr> got;
  int last = 0;
  for (size_t k = 0; k < stream.size(); ++k) {
    put(des.get(), stream.substr(k, 1));
    for (variant_ptr &v : drain(des.get(), &last)) {
      got.push_back(std::move(v));
    }
    EXPECT_NE(last, KO_ERROR_INTERNAL);
  }
  check(got, "byte by byte");
}

// Bytes written into the room the reader gives and counted as received read
// exactly as the same bytes put: in pieces of any size, a room given up
// unused or half used, and a stream that cannot be read.
TEST(Deserializer, BytesReceivedIntoItsRoomReadAsPut) {
  variant_ptr big = make_raw(std::string(70000, 'r'));
  variant_ptr small = make(ko_variant_create_from_int32, int32_t{-5});
  variant_ptr t = make_table({{"big", big.get()}, {"n", small.get()}});
  const std::string stream = encode(t.get()) + encode(small.get()) + encode(big.get());
  auto receive = [](ko_deserializer_t *d, const std::string &data) {
    void *space = nullptr;
    size_t room = 0;
    ASSERT_EQ(ko_deserializer_receive_space(d, data.size(), &space, &room), KO_OK);
    ASSERT_GE(room, data.size());
    std::memcpy(space, data.data(), data.size());
    ASSERT_EQ(ko_deserializer_received(d, data.size()), KO_OK);
  };
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, stream.size()}) {
    deserializer_ptr d = new_deserializer();
    std::vector<variant_ptr> got;
    int last = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      receive(d.get(), stream.substr(at, piece));
      // A room given and not used changes nothing.
      void *space = nullptr;
      size_t room = 0;
      ASSERT_EQ(ko_deserializer_receive_space(d.get(), 0, &space, &room), KO_OK);
      if (at % 2 == 0) {
        ASSERT_EQ(ko_deserializer_received(d.get(), 0), KO_OK);
      }
      for (variant_ptr &v : drain(d.get(), &last)) got.push_back(std::move(v));
      EXPECT_NE(last, KO_ERROR_INTERNAL) << "piece " << piece;
    }
    ASSERT_EQ(got.size(), 3u) << "piece " << piece;
    EXPECT_TRUE(equal(got[0].get(), t.get())) << "piece " << piece;
    EXPECT_TRUE(equal(got[1].get(), small.get())) << "piece " << piece;
    EXPECT_TRUE(equal(got[2].get(), big.get())) << "piece " << piece;
  }

  deserializer_ptr d = new_deserializer();
  EXPECT_EQ(ko_deserializer_received(d.get(), 0), KO_ERROR_BAD_ARGUMENT);  // no room given
  void *space = nullptr;
  size_t room = 0;
  ASSERT_EQ(ko_deserializer_receive_space(d.get(), 10, &space, &room), KO_OK);
  EXPECT_EQ(ko_deserializer_received(d.get(), room + 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_received(d.get(), 0), KO_OK);
  // Bytes of a stream that cannot be read are dropped, as a put drops them.
  receive(d.get(), bytes("c1"));
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_INTERNAL);
  receive(d.get(), bytes("01"));
  EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_INTERNAL);
  ASSERT_EQ(ko_deserializer_reset(d.get()), KO_OK);
  receive(d.get(), bytes("01"));
  ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK);
  variant_ptr one(v);
  EXPECT_TRUE(equal(v, make(ko_variant_create_from_uint8, uint8_t{1}).get()));
}

TEST(Deserializer, ExtensionObjectsFailTheirWholeObjectOnly) {
  const char *cases[] = {
      "d4 01 05",                                                     // fixext 1 alone
      "81 a1 6b d6 02 00 00 00 00",                                   // map value
      "93 c7 02 07 aa bb 01 02",                                      // first element of an array
      "92 01 d8 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // last element
      "91 81 a1 6b 91 d5 09 aa bb",                                   // deep inside
  };
  for (const char *h : cases) {
    deserializer_ptr d = new_deserializer();
    put(d.get(), bytes(h) + bytes("2a"));
    ko_variant_t *v = reinterpret_cast<ko_variant_t *>(1);
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_FAILED) << h;
    EXPECT_EQ(v, nullptr) << h;
    // The failed object is consumed; the one after it reads normally.
    ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK) << h;
    variant_ptr owner(v);
    EXPECT_TRUE(equal(v, make(ko_variant_create_from_uint8, uint8_t{42}).get())) << h;
  }
}

// An object that cannot become a variant is told so only once all of it is
// there: before that the reader waits, whatever it has seen of it.
TEST(Deserializer, AFailingObjectStillArrivingWaitsForTheRest) {
  for (const char *h : {"93 d4 01 05 01", "82 a1 6b 81 a0 01 a1 6c", "92 c7 02 07 aa bb"}) {
    deserializer_ptr d = new_deserializer();
    put(d.get(), bytes(h));
    ko_variant_t *v = nullptr;
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NEED_MORE_DATA) << h;
    put(d.get(), bytes("02 2a"));
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_FAILED) << h;
    ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK) << h;
    variant_ptr owner(v);
    EXPECT_TRUE(equal(v, make(ko_variant_create_from_uint8, uint8_t{42}).get())) << h;
  }
}

TEST(Deserializer, MapKeysMustBeNonEmptyText) {
  variant_ptr v;
  EXPECT_EQ(decode_one(bytes("81 a0 01"), &v), KO_ERROR_DESERIALIZE_FAILED);
  EXPECT_EQ(decode_one(bytes("81 a1 00 01"), &v), KO_ERROR_DESERIALIZE_FAILED);
  EXPECT_EQ(decode_one(bytes("81 05 01"), &v), KO_ERROR_DESERIALIZE_FAILED);
  EXPECT_EQ(decode_one(bytes("81 c4 01 61 01"), &v), KO_ERROR_DESERIALIZE_FAILED);
  EXPECT_EQ(v, nullptr);
}

// Keys in any order make the same table; a key given again replaces its
// value, and a key ends at a NUL within it, as the table's own calls do.
TEST(Deserializer, MapKeysInAnyOrderRepeatedOrCutAtANul) {
  variant_ptr v;
  ASSERT_EQ(decode_one(bytes("85 a1 62 01 a1 61 02 a1 63 05 a1 62 03 a3 61 00 7a 04"), &v), KO_OK);
  auto four = make(ko_variant_create_from_uint64, uint64_t{4});
  auto three = make(ko_variant_create_from_uint64, uint64_t{3});
  auto five = make(ko_variant_create_from_uint64, uint64_t{5});
  auto want = make_table({{"c", five.get()}, {"a", four.get()}, {"b", three.get()}});
  EXPECT_TRUE(equal(v.get(), want.get()));
}

// 0xc1 is no MessagePack item: the reader says so instead of waiting for
// more data, keeps saying so, and works again after a reset.
TEST(Deserializer, InvalidBytesAnswerAFailureUntilReset) {
  for (const char *h : {"c1", "92 01 c1", "81 c1 01", "81 a1 61 c1"}) {
    deserializer_ptr d = new_deserializer();
    put(d.get(), bytes("07") + bytes(h));
    ko_variant_t *v = nullptr;
    ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK) << h;  // the object before it
    ko_variant_release(v);
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_INTERNAL) << h;
    EXPECT_EQ(v, nullptr);
    put(d.get(), bytes("01"));
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_INTERNAL) << h;
    EXPECT_EQ(ko_deserializer_network_get_next(d.get(), &v), KO_ERROR_INTERNAL) << h;

    ASSERT_EQ(ko_deserializer_reset(d.get()), KO_OK);
    EXPECT_EQ(ko_deserializer_get_next(d.get(), &v), KO_ERROR_DESERIALIZE_NO_DATA) << h;
    put(d.get(), bytes("a2 6f 6b"));
    ASSERT_EQ(ko_deserializer_get_next(d.get(), &v), KO_OK) << h;
    variant_ptr owner(v);
    const char *s = nullptr;
    ASSERT_EQ(ko_variant_get_string(v, &s), KO_OK);
    EXPECT_STREQ(s, "ok");
  }
}

// Declared lengths and counts beyond the bounds fail at once, before their
// bytes could be buffered; up to the bounds they wait for the bytes.
TEST(Deserializer, DeclaredSizesBeyondTheBoundsFailAtOnce) {
  const uint32_t max = KO_DESERIALIZER_MAX_OBJECT_SIZE;
  auto be32 = [](uint32_t n) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) {
      s[k] = static_cast<char>(n >> (24 - 8 * k));
    }
    return s;
  };
  struct Case {
    std::string data;
    int expected;
  };
  const Case cases[] = {
      {bytes("db") + be32(max - 5), KO_ERROR_DESERIALIZE_NEED_MORE_DATA},  // exactly the bound
      {bytes("db") + be32(max - 4), KO_ERROR_INTERNAL},
      {bytes("db ff ff ff ff"), KO_ERROR_INTERNAL},
      {bytes("c6 ff ff ff ff"), KO_ERROR_INTERNAL},
      {bytes("c9 ff ff ff ff 01"), KO_ERROR_INTERNAL},
      {bytes("91 db ff ff ff ff"), KO_ERROR_INTERNAL},
      {bytes("dd ff ff ff ff"), KO_ERROR_INTERNAL},
      {bytes("df ff ff ff ff"), KO_ERROR_INTERNAL},
      {bytes("dd") + be32(KO_DESERIALIZER_MAX_VALUES - 1), KO_ERROR_DESERIALIZE_NEED_MORE_DATA},
      {bytes("dd") + be32(KO_DESERIALIZER_MAX_VALUES), KO_ERROR_INTERNAL},
      {bytes("df") + be32(KO_DESERIALIZER_MAX_VALUES / 2), KO_ERROR_INTERNAL},
      // Items count across nested containers: the first array's nils use up
      // all but one of the values one object may hold.
      {bytes("92 dd") + be32(KO_DESERIALIZER_MAX_VALUES - 4) +
           std::string(KO_DESERIALIZER_MAX_VALUES - 4, '\xc0') + bytes("dd 00 00 00 01"),
       KO_ERROR_DESERIALIZE_NEED_MORE_DATA},
      {bytes("92 dd") + be32(KO_DESERIALIZER_MAX_VALUES - 4) +
           std::string(KO_DESERIALIZER_MAX_VALUES - 4, '\xc0') + bytes("dd 00 00 00 02"),
       KO_ERROR_INTERNAL},
  };
  for (const Case &c : cases) {
    variant_ptr v;
    EXPECT_EQ(decode_one(c.data, &v), c.expected) << hex(c.data);
  }
}

TEST(Deserializer, NestingDeeperThanTheBoundFails) {
  auto nested = [](int levels) { return std::string(levels, '\x91') + bytes("c0"); };
  variant_ptr v;
  ASSERT_EQ(decode_one(nested(KO_DESERIALIZER_MAX_DEPTH), &v), KO_OK);
  EXPECT_EQ(encode(v.get()), nested(KO_DESERIALIZER_MAX_DEPTH));
  EXPECT_EQ(decode_one(nested(KO_DESERIALIZER_MAX_DEPTH + 1), &v), KO_ERROR_INTERNAL);
  // An empty container counts as a level too.
  EXPECT_EQ(decode_one(std::string(KO_DESERIALIZER_MAX_DEPTH, '\x91') + bytes("90"), &v),
            KO_ERROR_INTERNAL);
  // Maps as well; the failure comes before the rest of the bytes.
  std::string maps;
  for (int k = 0; k <= KO_DESERIALIZER_MAX_DEPTH; ++k) {
    maps += bytes("81 a1 6b");
  }
  EXPECT_EQ(decode_one(maps, &v), KO_ERROR_INTERNAL);
}

TEST(Deserializer, NullArgumentsAnswerBadArgument) {
  deserializer_ptr d = new_deserializer();
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_deserializer_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_destroy(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_put(nullptr, "a", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_put(d.get(), nullptr, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_reset(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_get_next(nullptr, &v), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_get_next(d.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_network_get_next(d.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_get_next_legacy(nullptr, &v), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_get_next_macro_expanded(d.get(), &v, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_deserializer_get_next_macro_expanded_legacy(d.get(), &v, nullptr),
            KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace kotest
