// The name service's answers to pid verifications that got no check of
// their own: the process failed its check moments ago (the bus answers from
// its memory of failures), or the request names no running process. A peer
// may ask for those as fast as it can send, so they get no line each: they
// are counted and told together, the first at once and then at most once
// every kNoticeIntervalNs.
#ifndef KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H
#define KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H

#include <cstdint>

namespace ko::broker {

class pid_answer_notice {
 public:
  static constexpr uint64_t kNoticeIntervalNs = 10'000'000'000;

  enum class kind { recalled, no_process };
  struct tally {
    uint64_t recalled = 0;
    uint64_t no_process = 0;
  };

  // One more such answer, at now_ns (a monotonic clock). True when the line
  // is due: *told then holds the answers since the last line, this one
  // included.
  bool answered(kind k, uint64_t now_ns, tally *told);

 private:
  bool told_ = false;
  uint64_t told_at_ = 0;
  tally untold_;
};

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_PID_ANSWER_NOTICE_H
