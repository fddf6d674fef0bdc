// How the failed admissions of each user are told in the log. A user who
// connects over and over from programs that fail (fresh hard links, long
// paths, many connections at once) would otherwise have every failure
// written in full, several lines each. Each user has a notice of their own
// (ko_counted_notice.h): a check of the user's peer reserves a place among
// the kTold of an interval told in full before it begins, and writes its
// lines only while it holds one; a check without one writes nothing, and
// its failure is counted and the count told with the user's next failure
// told in full. A check that passes gives its place back, and so does a
// refusal of a failure remembered (told when it happened): it is counted.
#ifndef KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H
#define KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "utils/common/ko_counted_notice.h"

namespace ko::msgbus {

class failure_notes {
 public:
  static constexpr uint64_t kIntervalNs = 10'000'000'000;
  static constexpr unsigned kTold = 4;
  static constexpr size_t kUsers = 1024;
  using notice = counted_notice<>;
  using place = notice::place;

  explicit failure_notes(uint64_t interval_ns = kIntervalNs, size_t users = kUsers)
      : interval_ns_(interval_ns), users_(users) {}

  // A check of uid's peer begins at now_ns (a monotonic clock): its place,
  // told when it may write its lines.
  place begin(int32_t uid, uint64_t now_ns);
  // The check ended: one that failed is told in full (true, with *untold
  // the failures of uid only counted since the one told before) or counted
  // (false); one that passed gives its place back (false).
  bool end(int32_t uid, const place &p, bool failed, uint64_t *untold);

  // The check's failure is a repeat of one already told (a refusal from
  // the memory of failures): its place is given back, and its failure is
  // only counted.
  void only_count(int32_t uid, place *p);

  // The same at the present time of the monotonic clock.
  place begin(int32_t uid) { return begin(uid, now_ns()); }

  // The notes of the process's peer checks.
  static failure_notes &of_process();

 private:
  static uint64_t now_ns();
  // The notice of uid, made (past the bound, in place of the user whose
  // interval began longest ago) when it has none; null without memory.
  notice *notice_of(int32_t uid);

  const uint64_t interval_ns_;
  const size_t users_;
  std::mutex lock_;
  std::map<int32_t, notice> notices_;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_FAILURE_NOTES_H
