// The pid verifications under way, by the connection they were asked on.
#include "apps/ko_broker/ko_broker_pid_check_budget.h"

namespace ko::broker {

pid_check_budget::reading pid_check_budget::begin(const void *connection, uint64_t now_ns,
                                                  bool *tell, uint64_t *untold) {
  *tell = false;
  asker &a = askers_[connection];
  ++a.outstanding;
  // The 64th check under way brings the hold; checks begun while held report unchanged, so one
  // hold is answered by one release.
  if (a.held || a.outstanding < kMaxOutstanding) return reading::unchanged;
  a.held = true;
  *tell = held_.occur(now_ns, untold);
  return reading::hold;
}

pid_check_budget::reading pid_check_budget::end(const void *connection) {
  const auto it = askers_.find(connection);
  if (it == askers_.end()) return reading::unchanged;
  asker &a = it->second;
  --a.outstanding;
  reading r = reading::unchanged;
  // Held at 64, a connection is released at 32, not at 63, so reading does not flip with each
  // answer.
  if (a.held && a.outstanding <= kResumeAt) {
    a.held = false;
    r = reading::release;
  }
  // Idle connections leave the map; a dangles after this, so only r is used.
  if (a.outstanding <= 0) askers_.erase(it);
  return r;
}

int pid_check_budget::outstanding(const void *connection) const {
  const auto it = askers_.find(connection);
  return it != askers_.end() ? it->second.outstanding : 0;
}

}  // namespace ko::broker
