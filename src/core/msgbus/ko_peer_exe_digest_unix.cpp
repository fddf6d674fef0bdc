// The SHA-256 of a peer's executable: limited in size, remembered by the
// file's identity.
#include "core/msgbus/ko_peer_exe_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "core/msgbus/ko_msgbus_log.h"

namespace ko::msgbus {

namespace {

// What names one version of one file. A file's owner may set its
// modification time back to anything after changing its bytes, but not its
// change time: every write, every change of its times and every new link
// or name moves that to the present, so a file whose change time is the
// same has not been changed since. The birth time tells a file apart from a later one that
// got the same inode number.
struct identity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0, born_sec = 0, born_nsec = 0;
  bool operator<(const identity &o) const {
    return std::tie(dev, ino, size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec, born_sec,
                    born_nsec) < std::tie(o.dev, o.ino, o.size, o.mtime_sec, o.mtime_nsec,
                                          o.ctime_sec, o.ctime_nsec, o.born_sec, o.born_nsec);
  }
  bool operator==(const identity &o) const { return !(*this < o) && !(o < *this); }
};

// 0 with the identity of a regular file, else 1.
int identity_of(int fd, identity *id) {
  struct statx st {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0 ||
      !S_ISREG(st.stx_mode))
    return KO_ERROR_BAD_ARGUMENT;
  id->dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id->ino = st.stx_ino;
  id->size = st.stx_size;
  id->mtime_sec = st.stx_mtime.tv_sec;
  id->mtime_nsec = st.stx_mtime.tv_nsec;
  id->ctime_sec = st.stx_ctime.tv_sec;
  id->ctime_nsec = st.stx_ctime.tv_nsec;
  // Where the file system keeps no birth time, the change time alone tells
  // a reused inode number apart.
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id->born_sec = st.stx_btime.tv_sec;
    id->born_nsec = st.stx_btime.tv_nsec;
  }
  return KO_OK;
}

// Process-wide: a digest is a fact about a file, whichever bus asks.
class digest_cache {
 public:
  bool get(const identity &id, unsigned char out[32]) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = digests_.find(id);
    if (it == digests_.end()) return false;
    std::memcpy(out, it->second.bytes, 32);
    return true;
  }
  void put(const identity &id, const unsigned char digest[32]) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      auto [it, added] = digests_.try_emplace(id);
      std::memcpy(it->second.bytes, digest, 32);
      if (!added) return;
      order_.push_back(id);
      // Oldest first out: the agent's own programs are few.
      if (order_.size() > kEntries) {
        digests_.erase(order_.front());
        order_.pop_front();
      }
    } catch (const std::bad_alloc &) {
      digests_.erase(id);  // nothing half-kept; the next check hashes again
    }
  }

 private:
  static constexpr size_t kEntries = 256;
  struct digest {
    unsigned char bytes[32];
  };
  std::mutex mutex_;
  std::map<identity, digest> digests_;
  std::deque<identity> order_;
};

digest_cache &cache() {
  static digest_cache *c = new digest_cache();  // never destroyed: pool threads may use it late
  return *c;
}

// Where the limit and kind are checked; the identity of a file to hash.
int admissible(int fd, identity *id, ko_logger_t *logger) {
  if (identity_of(fd, id) != KO_OK) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "executable <%d> is not a regular file", fd);
    return KO_ERROR_BAD_ARGUMENT;
  }
  if (id->size > kKoMsgbusMaxExecutable) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR,
                  "executable <%llu:%llu> of %llu bytes is above the limit of %llu, refused",
                  static_cast<unsigned long long>(id->dev),
                  static_cast<unsigned long long>(id->ino),
                  static_cast<unsigned long long>(id->size),
                  static_cast<unsigned long long>(kKoMsgbusMaxExecutable));
    return KO_ERROR_BUFFER_CAPACITY;
  }
  return KO_OK;
}

}  // namespace

int executable_digest(ko_msgbus_crypto_provider_t *provider, int fd, unsigned char out[32],
                      ko_logger_t *logger, bool may_read) {
  if (provider == nullptr || out == nullptr || fd < 0) return KO_ERROR_BAD_ARGUMENT;
  identity before;
  int rc = admissible(fd, &before, logger);
  if (rc != KO_OK) return rc;
  if (cache().get(before, out)) return KO_OK;
  if (!may_read) return KO_ERROR_NOT_FOUND;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "hashing executable <%llu:%llu> of %llu bytes",
                static_cast<unsigned long long>(before.dev),
                static_cast<unsigned long long>(before.ino),
                static_cast<unsigned long long>(before.size));
  rc = provider->ops->get_hash256_file(provider, fd, out);
  if (rc != KO_OK) return rc;
  // A file that changed while it was read is judged by what was read, and
  // that digest is not kept for it.
  identity after;
  if (identity_of(fd, &after) == KO_OK && after == before) cache().put(before, out);
  return KO_OK;
}

}  // namespace ko::msgbus
