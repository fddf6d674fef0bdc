// Shares of the broker's matching time, by pairs of users.
#include "apps/ko_broker/ko_broker_match_budget.h"

#include <algorithm>

namespace ko::broker {

match_budget::pair_state *match_budget::metered(int32_t publisher, int32_t subscriber) {
  auto it = pairs_.find({publisher, subscriber});
  if (it == pairs_.end()) return nullptr;
  pair_state &s = it->second;
  const uint64_t now = clock_.wall_ns();
  if (now >= s.metered_until) {
    // A quiet minute: the pair is ordinary again.
    pairs_.erase(it);
    return nullptr;
  }
  if (now > s.refilled_at) {
    // Computed without overflow: a long quiet time fills the burst anyway.
    const uint64_t grown = (now - s.refilled_at) / kShareDivisor;
    s.balance = grown >= static_cast<uint64_t>(kBurstNs - s.balance)
                    ? kBurstNs
                    : s.balance + static_cast<int64_t>(grown);
    s.refilled_at = now;
  }
  return &s;
}

bool match_budget::allows(int32_t publisher, int32_t subscriber, bool *tell) {
  pair_state *s = metered(publisher, subscriber);
  if (s == nullptr || s->balance > 0) return true;
  const uint64_t now = clock_.wall_ns();
  if (!s->told || now - s->told_at >= kNoticeIntervalNs) {
    s->told = true;
    s->told_at = now;
    if (tell != nullptr) *tell = true;
  }
  return false;
}

void match_budget::meter(int32_t publisher, int32_t subscriber) {
  const uint64_t now = clock_.wall_ns();
  pair_state *s = metered(publisher, subscriber);
  if (s == nullptr) {
    s = &pairs_[{publisher, subscriber}];
    s->refilled_at = now;
  }
  s->metered_until = now + kMeteredNs;
}

void match_budget::charge(int32_t publisher, int32_t subscriber, uint64_t busy_ns) {
  pair_state *s = metered(publisher, subscriber);
  if (s == nullptr) return;
  // One match costs at most a few milliseconds (its limits bound it): the
  // clamp only keeps a broken clock reading from wrapping the balance.
  s->balance -= static_cast<int64_t>(std::min<uint64_t>(busy_ns, 1'000'000'000));
}

}  // namespace ko::broker
