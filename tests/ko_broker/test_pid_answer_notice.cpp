// The answers to pid verifications told together: the first at once, the
// next ones counted, by why they got no check, until the interval has
// passed since the last line.
#include <gtest/gtest.h>

#include "apps/ko_broker/ko_broker_pid_answer_notice.h"

namespace {

using ko::broker::pid_answer_notice;
using kind = pid_answer_notice::kind;

constexpr uint64_t kInterval = pid_answer_notice::kNoticeIntervalNs;

TEST(PidAnswerNotice, ToldAtOnceThenAtMostOncePerInterval) {
  pid_answer_notice notice;
  pid_answer_notice::tally told;
  ASSERT_TRUE(notice.answered(kind::recalled, 5, &told));
  EXPECT_EQ(told.recalled, 1u);
  EXPECT_EQ(told.no_process, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(notice.answered(kind::recalled, 6 + i, &told));
  EXPECT_FALSE(notice.answered(kind::no_process, 5 + kInterval - 1, &told));
  // The line that comes due tells every answer since the last one.
  ASSERT_TRUE(notice.answered(kind::no_process, 5 + kInterval, &told));
  EXPECT_EQ(told.recalled, 3u);
  EXPECT_EQ(told.no_process, 2u);
  EXPECT_FALSE(notice.answered(kind::recalled, 5 + 2 * kInterval - 1, &told));
  ASSERT_TRUE(notice.answered(kind::recalled, 5 + 3 * kInterval, &told));
  EXPECT_EQ(told.recalled, 2u);
  EXPECT_EQ(told.no_process, 0u);
}

}  // namespace
