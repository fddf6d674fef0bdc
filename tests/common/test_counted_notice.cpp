// A notice told for the first few occurrences of an interval and counted
// for the rest, the count going with the next one told; places reserved
// before an occurrence is known, and given back when it does not happen.
#include <gtest/gtest.h>

#include <cstdint>

#include "utils/common/ko_counted_notice.h"

namespace {

constexpr uint64_t kInterval = 1000;

TEST(CountedNotice, TheFirstOfAnIntervalAreToldAndTheCountGoesWithTheNext) {
  ko::counted_notice<> notice(kInterval, 2);
  uint64_t untold = 99;
  EXPECT_TRUE(notice.occur(100, &untold));
  EXPECT_EQ(untold, 0u);
  EXPECT_TRUE(notice.occur(150, &untold));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(notice.occur(200 + i, &untold)) << i;
  EXPECT_TRUE(notice.quiet(100 + kInterval - 1));
  // The interval began with the first one told.
  EXPECT_FALSE(notice.quiet(100 + kInterval));
  EXPECT_TRUE(notice.occur(100 + kInterval, &untold));
  EXPECT_EQ(untold, 10u);
  EXPECT_EQ(notice.since(), 100 + kInterval);
  // A time a little before the interval's start is within it.
  EXPECT_TRUE(notice.occur(99 + kInterval, &untold));
  EXPECT_EQ(untold, 0u);
  EXPECT_FALSE(notice.occur(99 + kInterval, &untold));
}

TEST(CountedNotice, APlaceGivenBackServesAnotherOccurrence) {
  ko::counted_notice<> notice(kInterval, 1);
  const auto first = notice.reserve(10);
  ASSERT_TRUE(first.told);
  EXPECT_FALSE(notice.reserve(11).told) << "the one place is held";
  notice.withdraw(first);
  const auto second = notice.reserve(12);
  ASSERT_TRUE(second.told);
  uint64_t untold = 0;
  EXPECT_TRUE(notice.occurred(second, &untold));
  EXPECT_EQ(untold, 0u) << "an untold place that was only reserved is not counted";
  // A place of an interval that ended gives nothing back to the next.
  const auto next = notice.reserve(12 + kInterval);
  ASSERT_TRUE(next.told);
  notice.withdraw(second);
  EXPECT_FALSE(notice.reserve(12 + kInterval).told);
}

TEST(CountedNotice, KindsAreCountedApart) {
  enum { a, b };
  ko::counted_notice<2> notice(kInterval, 1);
  ko::counted_notice<2>::counts untold{};
  EXPECT_TRUE(notice.occur(0, &untold, a));
  EXPECT_FALSE(notice.occur(1, &untold, a));
  EXPECT_FALSE(notice.occur(2, &untold, b));
  EXPECT_FALSE(notice.occur(3, &untold, b));
  EXPECT_TRUE(notice.occur(kInterval, &untold, b));
  EXPECT_EQ(untold[a], 1u);
  EXPECT_EQ(untold[b], 2u);
}

}  // namespace
