// The broker's matching time: the turn of the user who published, and for
// processes whose filters showed a cost the share of their pair of users.
#include "apps/ko_broker/ko_broker_match_budget.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ko::broker {

match_budget::process_state *match_budget::metered_state(const process_key &key) {
  auto it = processes_.find(key);
  if (it == processes_.end()) return nullptr;
  if (clock_.wall_ns() >= it->second.metered_until) {
    // A quiet minute (or never metered): the process is ordinary, and keeps
    // no more than what its last look showed.
    if (!it->second.costly_look) processes_.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool match_budget::metered(int32_t publisher, int64_t process) {
  return metered_state({process, publisher}) != nullptr;
}

void match_budget::meter(int32_t publisher, int64_t process) {
  process_state &p = processes_[{process, publisher}];
  p.metered_until = clock_.wall_ns() + kMeteredNs;
  p.costly_look = false;
}

void match_budget::forget(int64_t process) {
  processes_.erase(processes_.lower_bound({process, INT32_MIN}),
                   processes_.upper_bound({process, INT32_MAX}));
}

namespace {

// Grows a balance back at a tenth of the time passed since refilled_at, up
// to burst; computed without overflow, so a long quiet time fills it anyway.
template <typename Share>
void grow_back(Share &s, int64_t burst, uint64_t now) {
  if (now <= s.refilled_at) return;
  const uint64_t grown = (now - s.refilled_at) / match_budget::kShareDivisor;
  s.balance = grown >= static_cast<uint64_t>(burst - s.balance)
                  ? burst
                  : s.balance + static_cast<int64_t>(grown);
  s.refilled_at = now;
}

}  // namespace

void match_budget::judging(const void *publication) {
  if (publication != nullptr && publication == publication_) return;
  publication_ = publication;
  user_looks_.clear();
  publication_ns_ = 0;
}

bool match_budget::looks_costly(int32_t subscriber, uint64_t busy_ns) const {
  if (busy_ns > kCostlyNs) return true;
  auto it = user_looks_.find(subscriber);
  return (it == user_looks_.end() ? 0 : it->second) + busy_ns > kUserCostlyNs;
}

bool match_budget::costly_look(int32_t publisher, int64_t process, int32_t subscriber,
                               uint64_t busy_ns) {
  // The user's looks for this one publication, whatever they took before:
  // what many publications cost together is their publishers'.
  uint64_t &user = user_looks_[subscriber];
  user += busy_ns;
  const bool costly = busy_ns > kCostlyNs || user > kUserCostlyNs;
  const process_key key{process, publisher};
  auto it = processes_.find(key);
  if (it == processes_.end()) {
    if (costly) processes_[key].costly_look = true;
    return false;
  }
  if (costly && it->second.costly_look) {
    meter(publisher, process);
    return true;
  }
  it->second.costly_look = costly;
  if (!costly && clock_.wall_ns() >= it->second.metered_until) processes_.erase(it);
  return false;
}

unsigned match_budget::turn_packets(uint64_t busy_ns) {
  // A look costs at most a few milliseconds (its limits bound it): the
  // clamp only keeps a broken clock reading from wrapping the sum.
  const uint64_t before = publication_ns_ / kTurnPacketNs;
  publication_ns_ += std::min<uint64_t>(busy_ns, 1'000'000'000);
  const uint64_t more = publication_ns_ / kTurnPacketNs - before;
  return static_cast<unsigned>(std::min<uint64_t>(more, UINT32_MAX));
}

int64_t match_budget::balance(const pair_key &key) {
  auto it = shares_.find(key);
  if (it == shares_.end()) return kBurstNs;
  share &s = it->second;
  grow_back(s, kBurstNs, clock_.wall_ns());
  if (s.balance < kBurstNs) return s.balance;
  shares_.erase(it);
  return kBurstNs;
}

bool match_budget::allows(int32_t publisher, int64_t process, int32_t subscriber) {
  return metered_state({process, publisher}) == nullptr || balance({publisher, subscriber}) > 0;
}

bool match_budget::held_back(int32_t publisher, int32_t subscriber, uint64_t *dropped) {
  const uint64_t now = clock_.wall_ns();
  notice &n = notices_[{publisher, subscriber}];
  ++n.untold;
  if (n.told_at != 0 && now - n.told_at < kNoticeIntervalNs) return false;
  // Pairs told of a minute ago and quiet since are forgotten here, at most
  // once a minute per pair that is told.
  for (auto it = notices_.begin(); it != notices_.end();) {
    const auto here = it++;
    if (here->second.untold == 0 && now - here->second.told_at >= kNoticeIntervalNs)
      notices_.erase(here);
  }
  if (dropped != nullptr) *dropped = n.untold;
  n.untold = 0;
  n.told_at = now != 0 ? now : 1;  // 0 is never told
  return true;
}

void match_budget::charge(int32_t publisher, int64_t process, int32_t subscriber,
                          uint64_t busy_ns) {
  if (!metered(publisher, process)) return;
  const pair_key key{publisher, subscriber};
  const int64_t before = balance(key);
  share &s = shares_[key];
  if (before == kBurstNs) {
    s.balance = kBurstNs;
    s.refilled_at = clock_.wall_ns();
  }
  // One match costs at most a few milliseconds (its limits bound it): the
  // clamp only keeps a broken clock reading from wrapping the balance.
  s.balance -= static_cast<int64_t>(std::min<uint64_t>(busy_ns, 1'000'000'000));
}

}  // namespace ko::broker
