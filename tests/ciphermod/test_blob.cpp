// The DSA number blob: bit counts, the writer's layout and checksum, and the
// reader's bounds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cr_internal.h"
#include "cr_pgp_blob.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

// Checks the helpers that measure and pack big-endian numbers for the blob, then the writer, then
// the reader. A number is stored as a two-byte bit count followed by just enough bytes to hold
// that many bits, so the bit count decides where the next number starts. The writer test pins the
// exact bytes and the reader test feeds hand-built blobs, so a layout change has to be made in
// both.
TEST(CrBlob, SignificantBitsAndBytes) {
  // Leading zero bits don't count: low is 0x01FF, one bit in the first byte plus eight in the
  // second, hence 9.
  const unsigned char one[] = {0, 0, 1}, zero[] = {0, 0}, top[] = {0x80, 0}, low[] = {0x01, 0xff};
  EXPECT_EQ(bniBits(one, 3), 1u);
  EXPECT_EQ(bniNorm(one, 3), 1u);
  EXPECT_EQ(bniBits(zero, 2), 0u);
  EXPECT_EQ(bniBits(top, 2), 16u);
  EXPECT_EQ(bniBits(low, 2), 9u);
  for (unsigned v = 1; v < 256; ++v) {
    unsigned char b = static_cast<unsigned char>(v);
    // Independent count by shifting until nothing is left: 5 gives 5, 2, 1, 0, so 3 bits.
    unsigned bits = 0;
    while ((v >> bits) != 0) ++bits;
    EXPECT_EQ(bniBits(&b, 1), bits) << v;
  }
}

TEST(CrBlob, WriterLayoutAndChecksum) {
  Bytes p(128, 0x11), q(20, 0x22), g(128, 0x33), y(128, 0x44), x(20, 0);
  // Sets the top bit so that p is exactly 1024 bits and its count reads 0x0400; with 0x11 in front
  // it would be 1021.
  p[0] = 0x80;
  x[0] = 0x80;  // 160 bits: count 0x00A0
  // 20 value bytes summing to 3000: 0x80 + 19 bytes that bring it there.
  unsigned sum = 0x80;
  for (size_t i = 1; i < 20; ++i) {
    // The last byte takes the remainder: 3000 - 128 - 2700 = 172, which still fits a byte.
    x[i] = static_cast<unsigned char>(i < 19 ? 150 : 3000 - 0x80 - 18 * 150);
    sum += x[i];
  }
  ASSERT_EQ(sum, 3000u);
  unsigned char *pub = nullptr, *priv = nullptr;
  uint32_t publen = 0, privlen = 0;
  ASSERT_EQ(create_PGP_format_from_POQGYX(p.data(), 128, q.data(), 20, g.data(), 128, y.data(), 128,
                                          nullptr, 0, CR_KEY_PUBLIC, &pub, &publen),
            CR_OK);
  ASSERT_EQ(create_PGP_format_from_POQGYX(p.data(), 128, q.data(), 20, g.data(), 128, y.data(), 128,
                                          x.data(), 20, CR_KEY_PRIVATE, &priv, &privlen),
            CR_OK);
  // Four two-byte counts plus the values: 8 + 404 = 412 bytes.
  EXPECT_EQ(publen, 4u * 2 + 128 + 20 + 128 + 128);
  EXPECT_EQ(pub[0], 0x04);  // 1024 bits
  EXPECT_EQ(pub[1], 0x00);
  // The private tail adds x's 20 bytes and 5 more: usage octet, two-byte count and two-byte
  // checksum.
  EXPECT_EQ(privlen, publen + 20 + 5);
  EXPECT_EQ(0, memcmp(priv, pub, publen));
  EXPECT_EQ(priv[publen], 0);  // usage octet
  EXPECT_EQ(priv[publen + 1], 0x00);
  EXPECT_EQ(priv[publen + 2], 0xA0);
  // 0x00 + 0xA0 + 3000 = 3160 = 0x0C58
  EXPECT_EQ(priv[privlen - 2], 0x0C);
  EXPECT_EQ(priv[privlen - 1], 0x58);
  // Asking for a private blob without x is a parameter error.
  EXPECT_EQ(create_PGP_format_from_POQGYX(p.data(), 128, q.data(), 20, g.data(), 128, y.data(), 128,
                                          nullptr, 0, CR_KEY_PRIVATE, &priv, &privlen),
            CR_BAD_PARAMETER);
  free(pub);
  free(priv);
}

// Reader bounds: each row is a blob and the status it answers.
TEST(CrBlob, ReaderBounds) {
  // p: count 8 (1 byte), q: count 8, g: count 8, y: count 16 (2 bytes).
  const Bytes pub = {0, 8, 0xAA, 0, 8, 0xBB, 0, 8, 0xCC, 0, 16, 0xDD, 0xEE};
  Bytes priv = pub;
  // The tail is usage octet 0, count 8, x = 0x77, then two checksum bytes.
  priv.insert(priv.end(), {0, 0, 8, 0x77, 0x00, 0x77});
  Bytes y_past_end(pub.begin(), pub.end() - 1);
  Bytes no_checksum(priv.begin(), priv.end() - 2);
  // Ends right after x's count, which still promises one byte.
  Bytes no_x(priv.begin(), priv.end() - 3);
  // 0xFFFF bits round up to (65535 + 7) / 8 = 8192 bytes.
  Bytes huge_count = {0xFF, 0xFF};
  struct Row {
    const char *what;
    Bytes blob;
    uint32_t type;
    uint32_t expected;
  } rows[] = {
      {"public", pub, CR_KEY_PUBLIC, CR_OK},
      {"private", priv, CR_KEY_PRIVATE, CR_OK},
      {"one byte", Bytes{0}, CR_KEY_PUBLIC, CR_FAILURE},
      {"y one byte past the end", y_past_end, CR_KEY_PUBLIC, CR_FAILURE},
      {"checksum missing", no_checksum, CR_KEY_PRIVATE, CR_OK},
      {"x value missing", no_x, CR_KEY_PRIVATE, CR_FAILURE},
      {"public blob read as private", pub, CR_KEY_PRIVATE, CR_FAILURE},
      {"count 0xFFFF without its 8192 bytes", huge_count, CR_KEY_PUBLIC, CR_FAILURE},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const unsigned char *p, *q, *g, *y, *x = nullptr;
    uint32_t pl, ql, gl, yl, xl = 0;
    EXPECT_EQ(get_PQGYX_from_PGP_format(&p, &pl, &q, &ql, &g, &gl, &y, &yl, &x, &xl, r.type,
                                        r.blob.data(), static_cast<uint32_t>(r.blob.size())),
              r.expected);
    if (r.expected == CR_OK) {
      EXPECT_EQ(pl, 1u);
      EXPECT_EQ(*p, 0xAA);
      EXPECT_EQ(yl, 2u);
      EXPECT_EQ(y[1], 0xEE);
      if (r.type == CR_KEY_PRIVATE) {
        EXPECT_EQ(xl, 1u);
        EXPECT_EQ(*x, 0x77);
      } else {
        EXPECT_EQ(x, nullptr);
      }
    }
  }
  // A zero count is a value of no bytes; 0xFFFF bits are 8192 bytes.
  Bytes zero = {0, 0, 0, 0, 0, 0, 0, 0};
  // Room for p's count, its 8192 bytes, and three zero counts for q, g and y.
  Bytes big(2 + 8192 + 6, 0);
  big[0] = 0xFF;
  big[1] = 0xFF;
  const unsigned char *p, *q, *g, *y, *x;
  uint32_t pl, ql, gl, yl, xl;
  ASSERT_EQ(get_PQGYX_from_PGP_format(&p, &pl, &q, &ql, &g, &gl, &y, &yl, &x, &xl, CR_KEY_PUBLIC,
                                      zero.data(), 8),
            CR_OK);
  EXPECT_EQ(pl + ql + gl + yl, 0u);
  ASSERT_EQ(get_PQGYX_from_PGP_format(&p, &pl, &q, &ql, &g, &gl, &y, &yl, &x, &xl, CR_KEY_PUBLIC,
                                      big.data(), static_cast<uint32_t>(big.size())),
            CR_OK);
  EXPECT_EQ(pl, 8192u);
  // Eight bytes are also too few for p, which alone would give CR_FAILURE, so this status shows
  // that the null output is caught first.
  EXPECT_EQ(get_PQGYX_from_PGP_format(nullptr, &pl, &q, &ql, &g, &gl, &y, &yl, &x, &xl,
                                      CR_KEY_PUBLIC, big.data(), 8),
            CR_BAD_PARAMETER);
}

}  // namespace
