/*
 * Counts an answer before testing the interval, so a tally handed out includes the answer that
 * triggers it.
 */
#include "apps/ko_broker/ko_broker_pid_answer_notice.h"

namespace ko::broker {

bool pid_answer_notice::answered(kind k, uint64_t now_ns, tally *told) {
  ++(k == kind::recalled ? untold_.recalled : untold_.no_process);
  if (told_ && now_ns - told_at_ < kNoticeIntervalNs) return false;
  *told = untold_;
  untold_ = tally{};
  told_ = true;
  told_at_ = now_ns;
  return true;
}

}  // namespace ko::broker
