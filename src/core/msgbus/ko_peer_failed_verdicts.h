// A short memory of the broker's pid verifications that failed, so that a
// peer who asks about the same failing process again and again (each such
// check fails fast, and each would write its lines to the log) gets the
// answer without a new check. Only failures are kept: a pass also depends
// on the signature file's content at the time it is read, which nobody
// looks at when answering from memory.
//
// An entry is one process as the kernel showed it (process_identity,
// ko_peer_identity.h): an exec or a rewritten image is another. Entries
// leave one by one as they reach their lifetime, and at most a capacity of
// them is kept, the oldest leaving first.
#ifndef KO_CORE_MSGBUS_PEER_FAILED_VERDICTS_H
#define KO_CORE_MSGBUS_PEER_FAILED_VERDICTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "core/msgbus/ko_peer_identity.h"

namespace ko::msgbus {

// Safe to use from several threads.
class failed_verdict_memory {
 public:
  static constexpr uint64_t kLifetimeNs = 1'000'000'000;
  static constexpr size_t kCapacity = 4096;

  explicit failed_verdict_memory(size_t capacity = kCapacity, uint64_t lifetime_ns = kLifetimeNs)
      : capacity_(capacity), lifetime_ns_(lifetime_ns) {}

  // Whether process failed its check less than the lifetime before now_ns
  // (a monotonic clock).
  bool recalls(const process_identity &process, uint64_t now_ns);
  // Process failed its check at now_ns. A process already remembered keeps
  // the time of its first failure. Without memory for it, nothing is kept.
  void remember(const process_identity &process, uint64_t now_ns);
  size_t size() const;

  // Taken around fork, so that a child does not inherit it held.
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

 private:
  void expire(uint64_t now_ns);

  const size_t capacity_;
  const uint64_t lifetime_ns_;
  mutable std::mutex lock_;
  std::map<process_identity, uint64_t> failed_at_;
  std::deque<std::map<process_identity, uint64_t>::iterator> oldest_first_;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_FAILED_VERDICTS_H
