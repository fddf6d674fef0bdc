// The name service's answers to pid verifications that got no check of
// their own: the process failed its check moments ago (the bus answers from
// its memory of failures), or the request names no running process. A peer
// may ask for those as fast as it can send, so they get no line each: they
// are counted by kind and told together (ko_counted_notice.h), the first at
// once and then at most once every kNoticeIntervalNs.
#ifndef KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H
#define KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H

#include <cstddef>
#include <cstdint>

#include "utils/common/ko_counted_notice.h"

namespace ko::broker {

struct pid_answer_notice : counted_notice<2> {
  static constexpr uint64_t kNoticeIntervalNs = 10'000'000'000;
  enum kind : size_t { recalled, no_process };
  pid_answer_notice() : counted_notice<2>(kNoticeIntervalNs, 1) {}
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H
