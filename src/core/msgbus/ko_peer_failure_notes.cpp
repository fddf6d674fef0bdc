// How the failed admissions of each user are told in the log.
#include "core/msgbus/ko_peer_failure_notes.h"

#include <chrono>
#include <new>

namespace ko::msgbus {

failure_notes::notice *failure_notes::notice_of(int32_t uid) {
  auto it = notices_.find(uid);
  if (it != notices_.end()) return &it->second;
  // Past the bound, the user whose interval began longest ago goes (a user
  // who fails again is then told in full once more).
  if (notices_.size() >= users_ && !notices_.empty()) {
    auto oldest = notices_.begin();
    for (auto n = notices_.begin(); n != notices_.end(); ++n)
      if (n->second.since() < oldest->second.since()) oldest = n;
    notices_.erase(oldest);
  }
  try {
    return &notices_.emplace(uid, notice(interval_ns_, kTold)).first->second;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

failure_notes::place failure_notes::begin(int32_t uid, uint64_t now_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  notice *n = notice_of(uid);
  // Without memory for the user's notice, the check is told.
  return n != nullptr ? n->reserve(now_ns) : place{true, 0};
}

bool failure_notes::end(int32_t uid, const place &p, bool failed, uint64_t *untold) {
  std::lock_guard<std::mutex> guard(lock_);
  *untold = 0;
  notice *n = notice_of(uid);
  if (n == nullptr) return failed && p.told;
  if (!failed) {
    n->withdraw(p);
    return false;
  }
  return n->occurred(p, untold);
}

void failure_notes::only_count(int32_t uid, place *p) {
  std::lock_guard<std::mutex> guard(lock_);
  notice *n = notice_of(uid);
  if (n != nullptr) n->withdraw(*p);
  *p = place{};
}

uint64_t failure_notes::now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

failure_notes &failure_notes::of_process() {
  // Never destroyed: the i/o threads of buses may outlive static
  // destructors.
  static failure_notes *notes = new failure_notes();
  return *notes;
}

}  // namespace ko::msgbus
