// A short memory of the broker's pid verifications that failed, so that a
// peer who asks about the same failing process again and again (each such
// check fails fast, and each would write its lines to the log) gets the
// answer without a new check. Only failures are kept: a pass also depends
// on the signature file's content at the time it is read, which nobody
// looks at when answering from memory.
//
// An entry is one process as the kernel showed it: its pid and start time
// (a new process under a reused pid starts later), its running image (the
// file its /proc/<pid>/exe opens, by device, inode and change time, so an
// exec or a rewritten file is a different image; none when it has no image
// that opens) and its real ids (which the rules judge). Entries leave one by one as they reach
// their lifetime, and at most a capacity of them is kept, the oldest leaving first.
#ifndef KO_CORE_MSGBUS_PEER_FAILED_VERDICTS_H
#define KO_CORE_MSGBUS_PEER_FAILED_VERDICTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace ko::msgbus {

struct process_identity {
  int32_t pid = 0;
  uint64_t start_ticks = 0;  // start time since boot, in clock ticks
  uint64_t device = 0;       // device and inode 0: no image
  uint64_t inode = 0;
  int64_t change_sec = 0;
  int64_t change_nsec = 0;
  int32_t uid = -1;
  int32_t gid = -1;

  auto tied() const {
    return std::tie(pid, start_ticks, device, inode, change_sec, change_nsec, uid, gid);
  }
  bool operator<(const process_identity &o) const { return tied() < o.tied(); }
  bool operator==(const process_identity &o) const { return tied() == o.tied(); }
};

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
