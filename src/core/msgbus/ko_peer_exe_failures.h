// The failed admissions an accepting process remembers, to refuse the same
// at once for a while: each is kept under what was judged
// (ko_peer_identity.h), for the user it failed for. Entries expire one by
// one a fixed time after the failure that made them; the memory holds at
// most kFailuresPerUser entries of one user and kFailuresTotal in all, the
// oldest going first, so that no user can fill it or push another user's
// entries out before their time. The bus keeps one, used on its i/o thread.
#ifndef KO_CORE_MSGBUS_PEER_EXE_FAILURES_H
#define KO_CORE_MSGBUS_PEER_EXE_FAILURES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/msgbus/ko_peer_identity.h"

namespace ko::msgbus {

// How long, in seconds, an image that failed is refused at once.
inline constexpr int64_t kFailureWindow = 5;
inline constexpr size_t kFailuresPerUser = 16;
inline constexpr size_t kFailuresTotal = 256;

// What the failure of image judged with the signature file (or folder) at
// place for the user uid is remembered under; none when the place is not
// known (a failure that cannot name what it judged is not remembered).
std::optional<failure_identity> failure_of(int32_t uid, const image_identity &image,
                                           const signature_place &place);
// The failures that refuse a process of uid running image, whose signature
// file is looked for at place: that with the file found there, and that
// with the folder (a failure for want of a file there).
std::vector<failure_identity> refusing(int32_t uid, const image_identity &image,
                                       const signature_place &place);

class failed_admissions {
 public:
  // Whether failure happened no more than the window before now (seconds).
  // An expired entry is dropped; a live one is not renewed by this look.
  bool failed_recently(const failure_identity &failure, int64_t now);
  // Whether one of the failures that refuse a process of uid running image
  // (refusing above) happened within the window.
  bool refuses(int32_t uid, const image_identity &image, const signature_place &place, int64_t now);
  // The user's failures still within the window.
  std::vector<failure_identity> recent_of(int32_t uid, int64_t now) const;
  // Failure happened at now (one remembered already takes the new time).
  // Expired entries go first; then, to make room, the user's oldest entry
  // when the user holds their share, and the oldest of all when the memory
  // is full. False when there was no memory for it.
  bool remember(const failure_identity &failure, int64_t now);
  size_t size() const { return failed_at_.size(); }
  void clear() { failed_at_.clear(); }

 private:
  static bool expired(int64_t time, int64_t now) { return now - time > kFailureWindow; }

  std::map<failure_identity, int64_t> failed_at_;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_EXE_FAILURES_H
