// How many of the name service's pid verifications one connection may have
// under way. A peer may ask as often as it likes, but once kMaxOutstanding
// of the questions it asked on one connection are being checked, the broker
// reads nothing more from that connection until no more than kResumeAt of
// them remain: the rest wait with the peer (back-pressure). Nothing is
// refused, so a server with a burst of new clients has every one of them
// checked in turn; and since each check is spent from the share of the
// user who asked, a user who keeps asking on many connections and
// processes waits for their own checks only. What a connection holds in
// the broker stays bounded meanwhile.
#ifndef KO_APPS_KO_BROKER_PID_CHECK_BUDGET_H
#define KO_APPS_KO_BROKER_PID_CHECK_BUDGET_H

#include <cstdint>
#include <map>

#include "utils/common/ko_counted_notice.h"

namespace ko::broker {

class pid_check_budget {
 public:
  static constexpr int kMaxOutstanding = 64;
  static constexpr int kResumeAt = kMaxOutstanding / 2;
  // Connections held back are told of at most this often, all together.
  static constexpr uint64_t kNoticeIntervalNs = 60'000'000'000;

  // What the connection's reading is to do after a change of its count.
  enum class reading { unchanged, hold, release };

  // A check asked on connection has been queued, at now_ns (a monotonic
  // clock). When the connection is to stop reading and a notice is due,
  // *tell is set, with *untold the holds since the last notice (this one
  // excluded).
  reading begin(const void *connection, uint64_t now_ns, bool *tell, uint64_t *untold);
  // A check asked on connection has been answered.
  reading end(const void *connection);
  // The checks of connection under way.
  int outstanding(const void *connection) const;

 private:
  struct asker {
    int outstanding = 0;
    bool held = false;
  };
  std::map<const void *, asker> askers_;
  counted_notice<> held_{kNoticeIntervalNs, 1};
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_PID_CHECK_BUDGET_H
