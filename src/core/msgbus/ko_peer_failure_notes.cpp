// How the failed admissions of each user are told in the log.
#include "core/msgbus/ko_peer_failure_notes.h"

#include <chrono>
#include <new>

namespace ko::msgbus {

bool failure_notes::quiet(int32_t uid, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = notes_.find(uid);
  return it != notes_.end() && quiet_locked(it->second, now_ms);
}

bool failure_notes::on_failure(int32_t uid, int64_t now_ms, uint64_t *untold) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = notes_.find(uid);
  if (it == notes_.end()) {
    // Past the bound, the user whose last told failure is oldest goes (a
    // user who fails again is then told in full once more).
    if (notes_.size() >= users_) {
      auto oldest = notes_.begin();
      for (auto n = notes_.begin(); n != notes_.end(); ++n)
        if (n->second.since < oldest->second.since) oldest = n;
      notes_.erase(oldest);
    }
    try {
      it = notes_.emplace(uid, note()).first;
    } catch (const std::bad_alloc &) {
      *untold = 0;
      return true;
    }
  }
  note &n = it->second;
  if (quiet_locked(n, now_ms)) {
    ++n.untold;
    return false;
  }
  if (!in_interval(n, now_ms)) {
    n.since = now_ms;
    n.told = 0;
  }
  ++n.told;
  *untold = n.untold;
  n.untold = 0;
  return true;
}

int64_t failure_notes::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

failure_notes &failure_notes::of_process() {
  // Never destroyed: the i/o threads of buses may outlive static
  // destructors.
  static failure_notes *notes = new failure_notes();
  return *notes;
}

}  // namespace ko::msgbus
