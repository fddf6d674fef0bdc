// Shares of the broker's matching time: processes whose filters showed a
// cost spend from the share of their pair of users.
#include "apps/ko_broker/ko_broker_match_budget.h"

#include <algorithm>

namespace ko::broker {

match_budget::process_state *match_budget::metered_state(int64_t process) {
  auto it = processes_.find(process);
  if (it == processes_.end()) return nullptr;
  if (clock_.wall_ns() >= it->second.metered_until) {
    // A quiet minute (or never metered): the process is ordinary, and keeps
    // no more than what its last look showed.
    if (!it->second.costly_look) processes_.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool match_budget::metered(int64_t process) {
  return metered_state(process) != nullptr;
}

void match_budget::meter(int64_t process) {
  process_state &p = processes_[process];
  p.metered_until = clock_.wall_ns() + kMeteredNs;
  p.costly_look = false;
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

bool match_budget::spend_ordinary(int32_t user, uint64_t busy_ns) {
  const uint64_t now = clock_.wall_ns();
  const auto [it, made] = ordinary_.try_emplace(user);
  ordinary_share &s = it->second;
  if (made)
    s.refilled_at = now;
  else
    grow_back(s, kOrdinaryBurstNs, now);
  s.balance -= static_cast<int64_t>(std::min<uint64_t>(busy_ns, 1'000'000'000));
  if (s.balance > 0) return true;
  // Spent: it grows back from here while the user's processes are metered.
  return false;
}

bool match_budget::costly_look(int64_t process, int32_t subscriber, uint64_t busy_ns) {
  if (!spend_ordinary(subscriber, busy_ns)) {
    meter(process);
    return true;
  }
  const bool costly = busy_ns > kCostlyNs;
  auto it = processes_.find(process);
  if (it == processes_.end()) {
    if (costly) processes_[process].costly_look = true;
    return false;
  }
  if (costly && it->second.costly_look) {
    meter(process);
    return true;
  }
  it->second.costly_look = costly;
  if (!costly && clock_.wall_ns() >= it->second.metered_until) processes_.erase(it);
  return false;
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

bool match_budget::allows(int32_t publisher, int64_t process, int32_t subscriber, bool *tell) {
  process_state *p = metered_state(process);
  if (p == nullptr || balance({publisher, subscriber}) > 0) return true;
  uint64_t untold = 0;
  if (p->held_back.occur(clock_.wall_ns(), &untold) && tell != nullptr) *tell = true;
  return false;
}

void match_budget::charge(int32_t publisher, int64_t process, int32_t subscriber,
                          uint64_t busy_ns) {
  if (!metered(process)) return;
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
