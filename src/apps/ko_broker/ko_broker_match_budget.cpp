// Shares of the broker's matching time, by pairs of users.
#include "apps/ko_broker/ko_broker_match_budget.h"

#include <algorithm>

namespace ko::broker {

match_budget::pair_state &match_budget::state(int32_t publisher, int32_t subscriber) {
  const uint64_t now = clock_.wall_ns();
  auto [it, added] = pairs_.try_emplace({publisher, subscriber});
  pair_state &s = it->second;
  if (added) {
    s.refilled_at = now;
    return s;
  }
  if (now > s.refilled_at) {
    // Computed without overflow: a long quiet time fills the burst anyway.
    const uint64_t grown = (now - s.refilled_at) / kShareDivisor;
    s.balance = grown >= static_cast<uint64_t>(kBurstNs - s.balance)
                    ? kBurstNs
                    : s.balance + static_cast<int64_t>(grown);
    s.refilled_at = now;
  }
  return s;
}

bool match_budget::allows(int32_t publisher, int32_t subscriber, bool *tell) {
  pair_state &s = state(publisher, subscriber);
  if (s.balance > 0) return true;
  const uint64_t now = clock_.wall_ns();
  if (!s.told || now - s.told_at >= kNoticeIntervalNs) {
    s.told = true;
    s.told_at = now;
    if (tell != nullptr) *tell = true;
  }
  return false;
}

void match_budget::charge(int32_t publisher, int32_t subscriber, uint64_t busy_ns) {
  pair_state &s = state(publisher, subscriber);
  // One match costs at most a few milliseconds (its limits bound it): the
  // clamp only keeps a broken clock reading from wrapping the balance.
  const int64_t cost = static_cast<int64_t>(std::min<uint64_t>(busy_ns, 1'000'000'000));
  s.balance -= cost;
}

}  // namespace ko::broker
