// The memory of recent failed pid verifications.
#include "core/msgbus/ko_peer_failed_verdicts.h"

#include <new>

namespace ko::msgbus {

bool failed_verdict_memory::recalls(const process_identity &process, uint64_t now_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  expire(now_ns);
  return failed_at_.find(process) != failed_at_.end();
}

void failed_verdict_memory::remember(const process_identity &process, uint64_t now_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  expire(now_ns);
  if (capacity_ == 0) return;
  try {
    const auto [it, made] = failed_at_.try_emplace(process, now_ns);
    if (!made) return;
    try {
      oldest_first_.push_back(it);
    } catch (const std::bad_alloc &) {
      failed_at_.erase(it);
      return;
    }
  } catch (const std::bad_alloc &) {
    return;  // the process is checked again next time
  }
  while (oldest_first_.size() > capacity_) {
    failed_at_.erase(oldest_first_.front());
    oldest_first_.pop_front();
  }
}

size_t failed_verdict_memory::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_at_.size();
}

void failed_verdict_memory::expire(uint64_t now_ns) {
  // Entries are kept in the order they were made, each for the same time:
  // those that have reached their end are at the front.
  // (Threads read the clock before they take the lock: a time a little
  // ahead of now_ns is not an old one.)
  while (!oldest_first_.empty() && now_ns >= oldest_first_.front()->second &&
         now_ns - oldest_first_.front()->second >= lifetime_ns_) {
    failed_at_.erase(oldest_first_.front());
    oldest_first_.pop_front();
  }
}

}  // namespace ko::msgbus
