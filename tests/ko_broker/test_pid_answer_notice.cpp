// The answers to pid verifications told together: the first at once, the
// next ones counted, by why they got no check, until the interval has
// passed since the last line.
#include <gtest/gtest.h>

#include "apps/ko_broker/ko_broker_pid_answer_notice.h"

namespace {

using ko::broker::pid_answer_notice;

constexpr uint64_t kInterval = pid_answer_notice::kNoticeIntervalNs;

TEST(PidAnswerNotice, ToldAtOnceThenAtMostOncePerInterval) {
  pid_answer_notice notice;
  pid_answer_notice::counts untold{};
  ASSERT_TRUE(notice.occur(5, &untold, pid_answer_notice::recalled));
  EXPECT_EQ(untold, (pid_answer_notice::counts{0, 0}));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(notice.occur(6 + i, &untold, pid_answer_notice::recalled));
  EXPECT_FALSE(notice.occur(5 + kInterval - 1, &untold, pid_answer_notice::no_process));
  // The line that comes due tells every answer counted since the last one.
  ASSERT_TRUE(notice.occur(5 + kInterval, &untold, pid_answer_notice::no_process));
  EXPECT_EQ(untold, (pid_answer_notice::counts{3, 1}));
  EXPECT_FALSE(notice.occur(5 + 2 * kInterval - 1, &untold, pid_answer_notice::recalled));
  ASSERT_TRUE(notice.occur(5 + 3 * kInterval, &untold, pid_answer_notice::recalled));
  EXPECT_EQ(untold, (pid_answer_notice::counts{1, 0}));
}

}  // namespace
