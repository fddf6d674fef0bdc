/*
 * Checks the size, capacity and reference rules of a byte buffer through its C interface. The
 * fixture gives each of its tests a new buffer of capacity 8 and drops one reference afterwards,
 * so a test that adds a reference must release it itself. Writes must fit the present capacity,
 * which changes only through an explicit reserve. Refused calls are followed by checks that size,
 * capacity or content stayed the same.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ko/ko_bytebuffer.h"

namespace {

struct BytebufferTest : ::testing::Test {
  ko_bytebuffer_t *bb = nullptr;
  void SetUp() override { ASSERT_EQ(ko_bytebuffer_create(8, &bb), KO_OK); }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, when there may be no buffer to
    // release.
    if (bb != nullptr) {
      EXPECT_EQ(ko_bytebuffer_release(bb), KO_OK);
    }
  }
};

}  // namespace

TEST(Bytebuffer, CreateRefusesBadArguments) {
  ko_bytebuffer_t *bb = nullptr;
  EXPECT_EQ(ko_bytebuffer_create(0, &bb), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_create(8, nullptr), KO_ERROR_BAD_ARGUMENT);
  // The failed allocation leaves the caller's pointer untouched, here still null.
  EXPECT_EQ(ko_bytebuffer_create(SIZE_MAX, &bb), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(bb, nullptr);
}

TEST(Bytebuffer, NullBufferAnswers) {
  const char b = 'x';
  EXPECT_EQ(ko_bytebuffer_add_ref(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_reserve(nullptr, 4), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_set_bytes(nullptr, 0, &b, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_append_bytes(nullptr, &b, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_shrink(nullptr, 0), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_bytebuffer_get_bytes(nullptr), nullptr);
  // These getters have no error code, so SIZE_MAX marks a null buffer; 0 would look like an empty
  // one.
  EXPECT_EQ(ko_bytebuffer_get_size(nullptr), SIZE_MAX);
  EXPECT_EQ(ko_bytebuffer_get_capacity(nullptr), SIZE_MAX);
}

TEST_F(BytebufferTest, CapacityRulesSequence) {
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 0u);
  EXPECT_EQ(ko_bytebuffer_get_capacity(bb), 8u);
  EXPECT_EQ(ko_bytebuffer_append_bytes(bb, "abcde", 5), KO_OK);
  // 5 + 4 = 9 exceeds 8: the append is refused whole, with no partial copy and no growth.
  EXPECT_EQ(ko_bytebuffer_append_bytes(bb, "fghi", 4), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 5u);
  // Writing at 6 when the size is 5 leaves a gap at byte 5, which must read as zero; the size
  // becomes 6 + 2 = 8.
  EXPECT_EQ(ko_bytebuffer_set_bytes(bb, 6, "XY", 2), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 8u);
  EXPECT_EQ(std::memcmp(ko_bytebuffer_get_bytes(bb), "abcde\0XY", 8), 0);
  EXPECT_EQ(ko_bytebuffer_shrink(bb, 3), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 3u);
  // Capacity cannot go below the size: 2 is less than the 3 bytes in use.
  EXPECT_EQ(ko_bytebuffer_reserve(bb, 2), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(ko_bytebuffer_get_capacity(bb), 8u);
  EXPECT_EQ(ko_bytebuffer_shrink(bb, 9), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(ko_bytebuffer_shrink(bb, 8), KO_OK);  // a size may also grow up to capacity
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 8u);
}

TEST_F(BytebufferTest, SetBytesInsideUsedAreaKeepsSize) {
  ASSERT_EQ(ko_bytebuffer_append_bytes(bb, "abcdef", 6), KO_OK);
  EXPECT_EQ(ko_bytebuffer_set_bytes(bb, 1, "ZZ", 2), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 6u);
  EXPECT_EQ(std::memcmp(ko_bytebuffer_get_bytes(bb), "aZZdef", 6), 0);
}

TEST_F(BytebufferTest, ReserveGrowsZeroedAndShrinksDownToSize) {
  ASSERT_EQ(ko_bytebuffer_append_bytes(bb, "abcdefgh", 8), KO_OK);
  // Drops "cdefgh" from the used area only. After the reserve those places must read as zero, so
  // old content does not come back.
  ASSERT_EQ(ko_bytebuffer_shrink(bb, 2), KO_OK);
  EXPECT_EQ(ko_bytebuffer_reserve(bb, 64), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_capacity(bb), 64u);
  const unsigned char *bytes = ko_bytebuffer_get_bytes(bb);
  EXPECT_EQ(std::memcmp(bytes, "ab", 2), 0);
  for (size_t i = 2; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(ko_bytebuffer_reserve(bb, 2), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_capacity(bb), 2u);
  EXPECT_EQ(ko_bytebuffer_reserve(bb, 0), KO_ERROR_BAD_ARGUMENT);
  // A failed reserve must keep the old storage, as the capacity and content checks below show.
  EXPECT_EQ(ko_bytebuffer_reserve(bb, SIZE_MAX), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(ko_bytebuffer_get_capacity(bb), 2u);
  EXPECT_EQ(std::memcmp(ko_bytebuffer_get_bytes(bb), "ab", 2), 0);
}

TEST_F(BytebufferTest, OffsetsAndLengthsThatWouldWrapAreRefused) {
  const char src[4] = {1, 2, 3, 4};
  ASSERT_EQ(ko_bytebuffer_append_bytes(bb, src, 2), KO_OK);
  // A plain sum check would let the wrapping pairs through: SIZE_MAX + 2 becomes 1 and (SIZE_MAX -
  // 3) + 8 becomes 4. {9, 0} writes nothing but starts past capacity 8, and {7, 2} ends at 9
  // without wrapping.
  struct {
    size_t offset, len;
  } cases[] = {{SIZE_MAX, 2}, {1, SIZE_MAX}, {SIZE_MAX, 1}, {9, 0}, {SIZE_MAX - 3, 8}, {7, 2}};
  for (const auto &c : cases) {
    EXPECT_EQ(ko_bytebuffer_set_bytes(bb, c.offset, src, c.len), KO_ERROR_BUFFER_CAPACITY)
        << c.offset << "+" << c.len;
  }
  // The append starts at size 2, so these lengths would wrap to 1 and 0.
  EXPECT_EQ(ko_bytebuffer_append_bytes(bb, src, SIZE_MAX), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(ko_bytebuffer_append_bytes(bb, src, SIZE_MAX - 1), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 2u);
  EXPECT_EQ(ko_bytebuffer_set_bytes(bb, 8, src, 0), KO_OK);  // empty write at the end
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 8u);
  EXPECT_EQ(ko_bytebuffer_set_bytes(bb, 0, nullptr, 1), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(BytebufferTest, SecondReleaseAfterAddRefFrees) {
  ASSERT_EQ(ko_bytebuffer_add_ref(bb), KO_OK);
  EXPECT_EQ(ko_bytebuffer_release(bb), KO_OK);
  // Still alive: writing is valid (the sanitizer would flag a freed object).
  EXPECT_EQ(ko_bytebuffer_append_bytes(bb, "z", 1), KO_OK);
  EXPECT_EQ(ko_bytebuffer_get_size(bb), 1u);
  // TearDown's release is the last one and frees it.
}
