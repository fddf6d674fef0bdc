// The pid verifications under way by the connection they were asked on: a
// connection is held back at the budget and read again once half of it is
// answered, connections count apart, and holds are told of once in a while.
#include <gtest/gtest.h>

#include <vector>

#include "apps/ko_broker/ko_broker_pid_check_budget.h"

namespace {

using ko::broker::pid_check_budget;
using reading = pid_check_budget::reading;

constexpr int kMax = pid_check_budget::kMaxOutstanding;
constexpr uint64_t kInterval = pid_check_budget::kNoticeIntervalNs;

// Begins n checks on connection at now; the changes asked for, in order.
std::vector<reading> begin_n(pid_check_budget &b, const void *connection, int n, uint64_t now,
                             int *tells = nullptr) {
  std::vector<reading> changes;
  for (int i = 0; i < n; ++i) {
    bool tell = false;
    uint64_t untold = 0;
    const reading r = b.begin(connection, now, &tell, &untold);
    if (r != reading::unchanged) changes.push_back(r);
    if (tell && tells != nullptr) ++*tells;
  }
  return changes;
}

std::vector<reading> end_n(pid_check_budget &b, const void *connection, int n) {
  std::vector<reading> changes;
  for (int i = 0; i < n; ++i) {
    const reading r = b.end(connection);
    if (r != reading::unchanged) changes.push_back(r);
  }
  return changes;
}

TEST(PidCheckBudget, HeldAtTheBudgetAndReadAgainAtHalfOfIt) {
  pid_check_budget b;
  const int a = 0;
  EXPECT_TRUE(begin_n(b, &a, kMax - 1, 0).empty());
  // The check that reaches the budget holds the connection, once: questions
  // it had read before the hold took effect only add to the count.
  EXPECT_EQ(begin_n(b, &a, 3, 0), std::vector<reading>{reading::hold});
  EXPECT_EQ(b.outstanding(&a), kMax + 2);
  EXPECT_TRUE(end_n(b, &a, kMax + 2 - pid_check_budget::kResumeAt - 1).empty());
  EXPECT_EQ(end_n(b, &a, 1), std::vector<reading>{reading::release});
  // Read again, it is held once more only at the budget.
  EXPECT_TRUE(begin_n(b, &a, kMax - pid_check_budget::kResumeAt - 1, 0).empty());
  EXPECT_EQ(begin_n(b, &a, 1, 0), std::vector<reading>{reading::hold});
  EXPECT_EQ(end_n(b, &a, kMax), std::vector<reading>{reading::release});
  EXPECT_EQ(b.outstanding(&a), 0);
  // An answer for a connection with nothing under way changes nothing.
  EXPECT_TRUE(end_n(b, &a, 1).empty());
}

TEST(PidCheckBudget, ConnectionsCountApart) {
  pid_check_budget b;
  const int a = 0, c = 0;
  EXPECT_EQ(begin_n(b, &a, kMax, 0), std::vector<reading>{reading::hold});
  EXPECT_TRUE(begin_n(b, &c, kMax - 1, 0).empty()) << "another connection of the same peer";
  EXPECT_EQ(b.outstanding(&c), kMax - 1);
  EXPECT_EQ(end_n(b, &a, kMax), std::vector<reading>{reading::release});
  EXPECT_EQ(b.outstanding(&c), kMax - 1);
}

TEST(PidCheckBudget, HoldsAreToldOfOnceInAWhile) {
  pid_check_budget b;
  const int connections[3] = {};
  int tells = 0;
  // Three connections held within one interval: one notice.
  for (const int &c : connections) begin_n(b, &c, kMax, 1000, &tells);
  EXPECT_EQ(tells, 1);
  for (const int &c : connections) end_n(b, &c, kMax);
  // Held again an interval later: the notice counts the holds left untold.
  bool tell = false;
  uint64_t untold = 0;
  begin_n(b, &connections[0], kMax - 1, 1000 + kInterval);
  EXPECT_EQ(b.begin(&connections[0], 1000 + kInterval, &tell, &untold), reading::hold);
  EXPECT_TRUE(tell);
  EXPECT_EQ(untold, 2u);
}

}  // namespace
