// The time the broker's i/o thread spends matching topic filters against
// publications, charged to the process that holds the filters. Ordinary
// filters cost a publication a few microseconds, however many of them a
// process holds, and never hold it back. A process shows that its filters
// are costly when one of its matches takes more than kCheapSteps
// backtracking steps, or when matching all of them took more than
// kCostlyNs for two publications in a row (once may be the machine's doing:
// a virtual processor the host took away meanwhile counts as the thread's
// time), or when the matching of all the processes of its user, which is
// never free, took more than that user's share of the thread (a burst of
// kOrdinaryBurstNs, over time a tenth): however many processes, connections
// and filters one user spreads its filters over, what they cost in all is
// that user's. From then on, until kMeteredNs pass without such a sign, the
// process is metered: what its matching costs is spent from a
// share of the thread that belongs to the pair of users (the one who
// published, the one who runs the process), a short burst and over time a
// small part of the thread, and once that share is spent the filters of
// its metered processes count as not matching until it grows back.
// Filters that backtrack without end, or publications crafted to make
// another user's filters do so, cost what that pair may spend and no more;
// starting more processes does not add to it, and only the metered
// processes of that pair miss publications meanwhile. Every other process,
// of the same user too, is served as before, until the user's processes
// together spend more than its share.
#ifndef KO_APPS_KO_BROKER_MATCH_BUDGET_H
#define KO_APPS_KO_BROKER_MATCH_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "utils/common/ko_counted_notice.h"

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
  // Signs of a process whose filters are costly: one match that needs more
  // steps than ordinary filters ever do, or more time for one publication
  // than the most filters a process may hold take when they are ordinary,
  // many times over (256 of them take some tens of microseconds, in a build
  // with sanitizers too).
  static constexpr unsigned kCheapSteps = 1000;
  static constexpr uint64_t kCostlyNs = 1'000'000;
  static constexpr uint64_t kMeteredNs = 60'000'000'000;
  // What the metered processes of a pair of users may spend at once, and
  // their share of the thread over time (a tenth).
  static constexpr int64_t kBurstNs = 5'000'000;
  static constexpr int64_t kShareDivisor = 10;
  // What the filters of one user's processes that are not metered may
  // spend at once; over time they grow back at a tenth of the thread too.
  static constexpr int64_t kOrdinaryBurstNs = 20'000'000;
  // A process that is held back is told of at most this often.
  static constexpr uint64_t kNoticeIntervalNs = 60'000'000'000;

  explicit match_budget(const match_clock &clock) : clock_(clock) {}

  // Whether process is metered now.
  bool metered(int64_t process);
  // The process showed a sign: it is metered from now on for kMeteredNs.
  void meter(int64_t process);
  // What matching all filters of a process of user subscriber that is not
  // metered cost for one publication, spent from that user's share. True
  // when it was more than kCostlyNs, as for the publication it was looked
  // at for before, or when the user's share is spent: the process is
  // metered from now on.
  bool costly_look(int64_t process, int32_t subscriber, uint64_t busy_ns);
  // Whether the filters of process, run by user subscriber, may be matched
  // against a publication of user publisher now: always when the process is
  // not metered, else while the share of that pair of users lasts. When
  // they may not and the process has not been told of in the last
  // kNoticeIntervalNs, *tell is set.
  bool allows(int32_t publisher, int64_t process, int32_t subscriber, bool *tell);
  // What matching the filters of process cost (from busy_now() readings);
  // spent from the pair's share while the process is metered.
  void charge(int32_t publisher, int64_t process, int32_t subscriber, uint64_t busy_ns);
  // The process ended: its signs go with it (the share it spent from stays
  // spent).
  void forget(int64_t process) { processes_.erase(process); }
  uint64_t busy_now() const { return clock_.busy_ns(); }

 private:
  struct process_state {
    uint64_t metered_until = 0;  // wall time; not metered from then on
    bool costly_look = false;    // the last look at it, while not metered
    counted_notice<> held_back{kNoticeIntervalNs, 1};
  };
  struct share {
    int64_t balance = kBurstNs;  // may go below 0 by one match's cost
    uint64_t refilled_at = 0;
  };
  struct ordinary_share {
    int64_t balance = kOrdinaryBurstNs;  // may go below 0 by one look's cost
    uint64_t refilled_at = 0;
  };
  using pair_key = std::pair<int32_t, int32_t>;  // (publisher, subscriber)

  // The state of a metered process; NULL when it is not metered.
  process_state *metered_state(int64_t process);
  // The balance of a pair's share, grown back up to now. A share that grew
  // back whole is dropped: a pair without one has a whole burst.
  int64_t balance(const pair_key &key);
  // Spends busy_ns from the ordinary share of user: false once it is spent.
  bool spend_ordinary(int32_t user, uint64_t busy_ns);

  const match_clock &clock_;
  std::map<int64_t, process_state> processes_;
  std::map<pair_key, share> shares_;
  std::map<int32_t, ordinary_share> ordinary_;  // by subscriber user, while spent in part
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_MATCH_BUDGET_H
