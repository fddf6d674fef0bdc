// The time the broker's i/o thread spends matching topic filters against
// publications. Matching a publication is work done for the user who
// published it (the actor), against filters of the users who subscribed
// (the owners):
//  - What a publication's matching costs is charged to its publisher: it
//    counts in the publisher's turn of the i/o thread, one more packet for
//    every kTurnPacketNs, so that a user whose publications cost much to
//    match waits for its next turn sooner while every other user's packets
//    are handled. Ordinary filters cost little per filter, however many
//    there are and however many publications meet them: nothing is dropped
//    for what they cost together, whoever published.
//  - What costs much is the doing of a pair of users: the subscriber's
//    filters, the publisher's topics, or both. A process shows a cost for
//    a publisher when one of its matches against that user's publications
//    takes more than kCheapSteps backtracking steps, or, for two of that
//    user's publications in a row (once may be the machine's doing: a
//    virtual processor the host took away meanwhile counts as the thread's
//    time), when matching all of its filters took more than kCostlyNs, or
//    when the looks at all the processes of its user that are not metered
//    for that publisher took more than kUserCostlyNs for the publication
//    by the time it was looked at: however many processes, connections and
//    filters a user spreads its filters over, what they cost one
//    publication in all is bounded. From then on, until kMeteredNs pass
//    without such a sign, the process is metered for that publisher: what
//    matching that user's publications against it costs is spent from a
//    share of the thread that belongs to the pair of users (the one who
//    published, the one who runs the process), a short burst and over time
//    a small part of the thread. Once that share is spent, the metered
//    processes of the pair count as not matching that publisher's
//    publications until it grows back, and what they miss is counted and
//    told once a minute for the pair. Filters that backtrack without end,
//    or publications crafted to make another user's filters do so, cost
//    what that pair may spend and no more; starting more processes does
//    not add to it, and only the metered processes of that pair miss
//    publications meanwhile. Every other publisher's publications are
//    matched against the same process as before: one user's topics never
//    meter, nor spend the share of, another user's pair.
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
  // Signs of a process whose filters are costly: one match that needs more
  // steps than ordinary filters ever do, or more time for one publication
  // than the most filters a process may hold take when they are ordinary,
  // many times over (256 of them take some tens of microseconds, in a build
  // with sanitizers too); or more time for the processes of its user
  // together than four such processes take.
  static constexpr unsigned kCheapSteps = 1000;
  static constexpr uint64_t kCostlyNs = 1'000'000;
  static constexpr uint64_t kUserCostlyNs = 4'000'000;
  static constexpr uint64_t kMeteredNs = 60'000'000'000;
  // What the metered processes of a pair of users may spend at once, and
  // their share of the thread over time (a tenth).
  static constexpr int64_t kBurstNs = 5'000'000;
  static constexpr int64_t kShareDivisor = 10;
  // The matching of one publication that counts as one more packet of its
  // publisher's turn: a turn of the i/o thread (32 packets) holds some
  // milliseconds of a user's matching, or one publication's, whatever it
  // costs.
  static constexpr uint64_t kTurnPacketNs = 100'000;
  // What a pair's spent share made its metered processes miss is told at
  // most this often for the pair.
  static constexpr uint64_t kNoticeIntervalNs = 60'000'000'000;

  explicit match_budget(const match_clock &clock) : clock_(clock) {}

  // The looks that follow are for publication, which is only compared: the
  // same pointer for every process it is matched for in a row, never
  // another publication's meanwhile. NULL: each look is for a publication
  // of its own.
  void judging(const void *publication);
  // Whether process is metered now for the publications of publisher.
  bool metered(int32_t publisher, int64_t process);
  // The process showed a sign for publisher: it is metered for that user's
  // publications from now on for kMeteredNs.
  void meter(int32_t publisher, int64_t process);
  // What matching all filters of a process of user subscriber that is not
  // metered for publisher cost for the publication being judged (one of
  // publisher's). True when it was more than kCostlyNs, or the looks at that
  // user's processes for this publication took more than kUserCostlyNs with
  // it, as for the publication of publisher the process was looked at for
  // before: the process is metered for publisher from now on.
  bool costly_look(int32_t publisher, int64_t process, int32_t subscriber, uint64_t busy_ns);
  // Whether a look that took busy_ns would count as costly in costly_look():
  // such a look is timed once more before it counts, and the lesser time
  // counts, since a thread the machine took away meanwhile (a host that
  // ran another virtual processor, a page that had to be read) shows as
  // the look's time once but seldom twice.
  bool looks_costly(int32_t subscriber, uint64_t busy_ns) const;
  // Whether the filters of process, run by user subscriber, may be matched
  // against a publication of user publisher now: always when the process is
  // not metered for publisher, else while the share of that pair of users
  // lasts.
  bool allows(int32_t publisher, int64_t process, int32_t subscriber);
  // What matching the filters of process against a publication of
  // publisher cost (from busy_now() readings); spent from the pair's share
  // while the process is metered for publisher.
  void charge(int32_t publisher, int64_t process, int32_t subscriber, uint64_t busy_ns);
  // A publication of publisher was not matched against a metered process
  // of subscriber, the pair's share being spent: counted for the pair. True
  // when the pair is to be told of now (it was not in the last
  // kNoticeIntervalNs); *dropped is then what the pair's metered processes
  // missed since it was last told, this one included.
  bool held_back(int32_t publisher, int32_t subscriber, uint64_t *dropped);
  // A look for the publication being judged cost busy_ns: how many more
  // packets of its publisher's turn the matching of that publication has
  // cost with it.
  unsigned turn_packets(uint64_t busy_ns);
  // The process ended: its signs go with it, for every publisher (the
  // shares it spent from stay spent).
  void forget(int64_t process);
  uint64_t busy_now() const { return clock_.busy_ns(); }

 private:
  // What a process showed for the publications of one publisher.
  struct process_state {
    uint64_t metered_until = 0;  // wall time; not metered from then on
    bool costly_look = false;    // the last look at it, while not metered
  };
  using process_key = std::pair<int64_t, int32_t>;  // (process, publisher)
  struct share {
    int64_t balance = kBurstNs;  // may go below 0 by one match's cost
    uint64_t refilled_at = 0;
  };
  struct notice {
    uint64_t told_at = 0;
    uint64_t untold = 0;  // publications dropped since
  };
  using pair_key = std::pair<int32_t, int32_t>;  // (publisher, subscriber)

  // The state of a process metered for publisher; NULL when it is not.
  process_state *metered_state(const process_key &key);
  // The balance of a pair's share, grown back up to now. A share that grew
  // back whole is dropped: a pair without one has a whole burst.
  int64_t balance(const pair_key &key);

  const match_clock &clock_;
  std::map<process_key, process_state> processes_;
  std::map<pair_key, share> shares_;
  // Pairs told of in the last kNoticeIntervalNs, or with drops not told.
  std::map<pair_key, notice> notices_;
  // The publication being judged, what the looks at each subscriber user's
  // processes that are not metered cost for it, and what all its looks
  // cost.
  const void *publication_ = nullptr;
  std::map<int32_t, uint64_t> user_looks_;
  uint64_t publication_ns_ = 0;
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_MATCH_BUDGET_H
