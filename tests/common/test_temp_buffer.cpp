/*
 * Checks a buffer that starts in a 256-byte inline area and moves to a heap block when more is
 * reserved. The heap field decides where the data lives: null means the inline area, anything else
 * is the block in use. The usual order is initialize, reserve, get, uninit, and uninit brings the
 * buffer back to its empty inline state. The tests read the fields directly to see which storage
 * is in use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko/ko_temp_buffer.h"

namespace {

// A global because the free function receives only the block and has no place for a context; a
// test must reset it before counting.
int g_frees = 0;
void counting_free(void *block) {
  ++g_frees;
  std::free(block);
}

bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

TEST(TempBuffer, FreshBufferUsesInlineAreaAndReserveWithinItAllocatesNothing) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_temp_buffer_capacity(&buf), 256u);
  EXPECT_EQ(ko_temp_buffer_get(&buf), static_cast<void *>(buf.inline_area.bytes));
  // 256 is the largest request that still fits inline; the next test asks for 257, the first size
  // that allocates.
  ko_temp_buffer_reserve(&buf, 256);
  EXPECT_EQ(buf.heap, nullptr);
  EXPECT_EQ(ko_temp_buffer_get(&buf), static_cast<void *>(buf.inline_area.bytes));
  ko_temp_buffer_uninit(&buf);
}

TEST(TempBuffer, GrowingGivesExactZeroedBlockWithoutCopying) {
  ko_temp_buffer_t buf;
  ko_temp_buffer_init(&buf);
  // The marker bytes would show up in the new block if growing copied the old contents.
  std::memset(ko_temp_buffer_get(&buf), 'x', 256);
  ko_temp_buffer_reserve(&buf, 257);
  ASSERT_NE(buf.heap, nullptr);
  EXPECT_EQ(ko_temp_buffer_capacity(&buf), 257u);
  EXPECT_EQ(ko_temp_buffer_get(&buf), buf.heap);
  EXPECT_TRUE(all_zero(ko_temp_buffer_get(&buf), 257));

  // A smaller or equal request keeps the block; a larger one replaces it.
  void *block = buf.heap;
  ko_temp_buffer_reserve(&buf, 100);
  ko_temp_buffer_reserve(&buf, 257);
  EXPECT_EQ(buf.heap, block);
  std::memset(ko_temp_buffer_get(&buf), 'y', 257);
  // Growing again drops the 'y' bytes as well, so a caller has to reserve first and fill
  // afterwards.
  ko_temp_buffer_reserve(&buf, 1000);
  EXPECT_EQ(ko_temp_buffer_capacity(&buf), 1000u);
  EXPECT_TRUE(all_zero(ko_temp_buffer_get(&buf), 1000));
  ko_temp_buffer_uninit(&buf);
}

TEST(TempBuffer, FailedReserveLeavesBufferAsItWas) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  ko_temp_buffer_reserve(&buf, 300);
  std::memcpy(ko_temp_buffer_get(&buf), "kept", 5);
  void *block = buf.heap;
  // No allocation of this size can succeed. The failure shows in the capacity, which stays at 300,
  // so that is what a caller can compare with its request.
  ko_temp_buffer_reserve(&buf, SIZE_MAX);
  EXPECT_EQ(buf.heap, block);
  EXPECT_EQ(ko_temp_buffer_capacity(&buf), 300u);
  EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&buf)), "kept");
  ko_temp_buffer_uninit(&buf);
}

TEST(TempBuffer, UninitFreesThroughStoredFunctionOnce) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  ko_temp_buffer_reserve(&buf, 4096);
  ASSERT_NE(buf.heap, nullptr);
  // Replaced only after the block exists. counting_free ends in std::free, so it suits only blocks
  // that std::free may release.
  buf.inline_area.free_fn = counting_free;
  g_frees = 0;
  ko_temp_buffer_uninit(&buf);
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(buf.heap, nullptr);
  EXPECT_EQ(ko_temp_buffer_capacity(&buf), 256u);
  EXPECT_TRUE(all_zero(buf.inline_area.bytes, 256));
  // The first call set heap to null, so a repeated uninit finds nothing to free and the count
  // stays at 1.
  ko_temp_buffer_uninit(&buf);
  EXPECT_EQ(g_frees, 1);
}

TEST(TempBuffer, AddressOfTakesDepositedMallocBlockAndUninitFreesIt) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  ko_temp_buffer_reserve(&buf, 512);  // released by address_of
  // Gives out the address of the heap field for a callee to store its own block in. The old block
  // is released first because the store would overwrite the only pointer to it. The deposited
  // block must come from malloc, since uninit frees it.
  void **slot = ko_temp_buffer_address_of(&buf);
  ASSERT_EQ(slot, &buf.heap);
  EXPECT_EQ(buf.heap, nullptr);
  char *deposit = static_cast<char *>(std::malloc(32));
  std::strcpy(deposit, "deposited");
  *slot = deposit;
  EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&buf)), "deposited");
  ko_temp_buffer_uninit(&buf);  // the leak checker sees it freed
  EXPECT_EQ(buf.heap, nullptr);
}

TEST(TempBuffer, CopyTakesSourceCapacityAndData) {
  ko_temp_buffer_t src = KO_TEMP_BUFFER_INITIALIZER;
  ko_temp_buffer_t dst = KO_TEMP_BUFFER_INITIALIZER;
  // The destination starts larger than the source, so the check for 300 below shows that copy
  // takes over the smaller capacity too.
  ko_temp_buffer_reserve(&dst, 2000);
  ko_temp_buffer_reserve(&src, 300);
  // Byte 300 keeps the zero from reserve, so the comparison of 300 bytes covers the terminator as
  // well.
  std::memset(ko_temp_buffer_get(&src), 'a', 299);
  ko_temp_buffer_copy(&dst, &src);
  EXPECT_EQ(ko_temp_buffer_capacity(&dst), 300u);
  // The two buffers must not share a block, as each is released by its own uninit.
  EXPECT_NE(ko_temp_buffer_get(&dst), ko_temp_buffer_get(&src));
  EXPECT_EQ(std::memcmp(ko_temp_buffer_get(&dst), ko_temp_buffer_get(&src), 300), 0);

  // Inline source into a heap destination goes back to the inline area.
  ko_temp_buffer_t small = KO_TEMP_BUFFER_INITIALIZER;
  std::strcpy(static_cast<char *>(ko_temp_buffer_get(&small)), "short");
  ko_temp_buffer_copy(&dst, &small);
  EXPECT_EQ(dst.heap, nullptr);
  EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&dst)), "short");

  ko_temp_buffer_copy(&src, &src);  // copying onto itself keeps the data
  EXPECT_EQ(static_cast<char *>(ko_temp_buffer_get(&src))[0], 'a');
  ko_temp_buffer_uninit(&src);
  ko_temp_buffer_uninit(&dst);
  ko_temp_buffer_uninit(&small);
}
