// The time the broker's i/o thread spends matching topic filters against
// publications, shared out by pairs of users: the user who published and
// the user whose process registered the filters. Ordinary filters cost a
// publication a few microseconds and are never held back. A pair shows it
// is not ordinary when one of its matches takes more than kCheapSteps
// backtracking steps, or when one process of it has more than kFreeFilters
// filters looked at for one publication; from then on, until
// kMeteredNs pass without such a sign, the pair is metered: it may spend a
// short burst, and over time a small share of the thread, and once it
// spent that its filters count as not matching until the share grows back.
// Filters that backtrack without end, or publications crafted to make
// another user's filters do so, cost what that pair may spend and no more,
// and only that pair's publications miss their subscribers meanwhile.
#ifndef KO_APPS_KO_BROKER_MATCH_BUDGET_H
#define KO_APPS_KO_BROKER_MATCH_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace ko::broker {

// The clocks the budget reads, in nanoseconds.
class match_clock {
 public:
  virtual ~match_clock() = default;
  // A monotonic clock: how time passes.
  virtual uint64_t wall_ns() const = 0;
  // The time the calling thread ran: what a match cost. Time in which the
  // thread was not running (another process had the processor) is not
  // charged, where the platform tells.
  virtual uint64_t busy_ns() const = 0;
};

// The system's clocks (platform bodies beside system_view()).
const match_clock &system_match_clock();

class match_budget {
 public:
  // Signs of a pair that is not ordinary.
  static constexpr unsigned kCheapSteps = 1000;
  static constexpr size_t kFreeFilters = 32;
  static constexpr uint64_t kMeteredNs = 60'000'000'000;
  // What a metered pair may spend at once, and its share of the thread
  // over time (a tenth).
  static constexpr int64_t kBurstNs = 5'000'000;
  static constexpr int64_t kShareDivisor = 10;
  // A pair that runs out is told of at most this often.
  static constexpr uint64_t kNoticeIntervalNs = 60'000'000'000;

  explicit match_budget(const match_clock &clock) : clock_(clock) {}

  // Whether the filters of subscriber's processes may be matched against a
  // publication of publisher now. When they may not and it has not been
  // told in the last kNoticeIntervalNs, *tell is set.
  bool allows(int32_t publisher, int32_t subscriber, bool *tell);
  // The pair showed a sign: it is metered from now on for kMeteredNs.
  void meter(int32_t publisher, int32_t subscriber);
  // What matching for that pair cost (from busy_now() readings); counted
  // while it is metered.
  void charge(int32_t publisher, int32_t subscriber, uint64_t busy_ns);
  uint64_t busy_now() const { return clock_.busy_ns(); }

 private:
  struct pair_state {
    uint64_t metered_until = 0;  // wall time; 0: not metered
    int64_t balance = kBurstNs;  // may go below 0 by one match's cost
    uint64_t refilled_at = 0;
    uint64_t told_at = 0;
    bool told = false;
  };
  // The metered state of a pair, refilled up to now; NULL when the pair is
  // not metered.
  pair_state *metered(int32_t publisher, int32_t subscriber);

  const match_clock &clock_;
  std::map<std::pair<int32_t, int32_t>, pair_state> pairs_;
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_MATCH_BUDGET_H
