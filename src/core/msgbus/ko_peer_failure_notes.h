// How the failed admissions of each user are told in the log. A user who
// connects over and over from programs that fail (fresh hard links, long
// paths) would otherwise have every failure written in full, several lines
// each: the first kTold failures of a user in an interval are told in full,
// and the checks of that user that start after them within the interval
// log nothing; their failures are counted, and the count is told with the
// user's next failure that is told in full.
#ifndef KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H
#define KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace ko::msgbus {

class failure_notes {
 public:
  static constexpr int64_t kIntervalMs = 10000;
  static constexpr unsigned kTold = 4;
  static constexpr size_t kUsers = 1024;

  explicit failure_notes(int64_t interval_ms = kIntervalMs, size_t users = kUsers)
      : interval_ms_(interval_ms), users_(users) {}

  // Whether a check of uid that starts at now_ms (a monotonic clock) logs
  // nothing: kTold failures of uid were told in full in the interval that
  // began with the first of them.
  bool quiet(int32_t uid, int64_t now_ms);
  // A failure of uid at now_ms: true when it is told in full, and then
  // *untold is how many failures of uid were counted since the last one
  // told; false when it is only counted.
  bool on_failure(int32_t uid, int64_t now_ms, uint64_t *untold);

  // The same at the present time of the monotonic clock.
  bool quiet(int32_t uid) { return quiet(uid, now_ms()); }
  bool on_failure(int32_t uid, uint64_t *untold) { return on_failure(uid, now_ms(), untold); }

  // The notes of the process's peer checks.
  static failure_notes &of_process();

 private:
  static int64_t now_ms();
  struct note {
    int64_t since = 0;  // when the interval of the told ones began
    unsigned told = 0;  // told in full in that interval
    uint64_t untold = 0;
  };
  bool in_interval(const note &n, int64_t now_ms) const {
    return n.told > 0 && now_ms - n.since < interval_ms_;
  }
  bool quiet_locked(const note &n, int64_t now_ms) const {
    return in_interval(n, now_ms) && n.told >= kTold;
  }

  const int64_t interval_ms_;
  const size_t users_;
  std::mutex lock_;
  std::map<int32_t, note> notes_;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H
