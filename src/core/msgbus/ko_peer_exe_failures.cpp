// The failed admissions an accepting process remembers.
#include "core/msgbus/ko_peer_exe_failures.h"

#include <new>

namespace ko::msgbus {

namespace {

// Turns a judged image and its signature place into keys, and keeps the time of the last failure
// for each key in failed_at_. A key names either the signature file or, with its flag false, just
// the folder's device and inode. failure_of picks a single key and refusing lists the keys to look
// up, both built by the same two helpers so that a stored failure is found again. Nothing here
// takes a lock, so calls on one object must not overlap.
failure_identity with_file(int32_t uid, const image_identity &image, const signature_place &p) {
  return failure_identity{uid, image, true, p.file};
}

failure_identity with_folder(int32_t uid, const image_identity &image, const signature_place &p) {
  return failure_identity{uid, image, false, image_identity{p.folder_dev, p.folder_ino, 0, 0}};
}

}  // namespace

std::optional<failure_identity> failure_of(int32_t uid, const image_identity &image,
                                           const signature_place &place) {
  // The file wins when both are known, so a folder key stands for failures where no file was read.
  if (place.file_read) return with_file(uid, image, place);
  if (place.folder_known) return with_folder(uid, image, place);
  return std::nullopt;
}

std::vector<failure_identity> refusing(int32_t uid, const image_identity &image,
                                       const signature_place &place) {
  std::vector<failure_identity> all;
  if (place.file_read) all.push_back(with_file(uid, image, place));
  // Listed even when a file was read: an earlier failure under the folder still refuses until it
  // expires.
  if (place.folder_known) all.push_back(with_folder(uid, image, place));
  return all;
}

bool failed_admissions::failed_recently(const failure_identity &failure, int64_t now) {
  const auto it = failed_at_.find(failure);
  if (it == failed_at_.end()) return false;
  // The limit is inclusive: a failure at 100 still counts at 105 and is dropped at 106.
  if (!expired(it->second, now)) return true;
  failed_at_.erase(it);
  return false;
}

bool failed_admissions::refuses(int32_t uid, const image_identity &image,
                                const signature_place &place, int64_t now) {
  try {
    for (const failure_identity &failure : refusing(uid, image, place))
      if (failed_recently(failure, now)) return true;
  } catch (const std::bad_alloc &) {
    // Not refused from memory: the process is checked.
  }
  return false;
}

std::vector<failure_identity> failed_admissions::recent_of(int32_t uid, int64_t now) const {
  std::vector<failure_identity> recent;
  try {
    for (const auto &[failure, time] : failed_at_)
      if (failure.uid == uid && !expired(time, now)) recent.push_back(failure);
  } catch (const std::bad_alloc &) {
    // Those listed so far: the others are checked again.
  }
  return recent;
}

bool failed_admissions::remember(const failure_identity &failure, int64_t now) {
  using entry = std::map<failure_identity, int64_t>::iterator;
  entry mine = failed_at_.end(), any = failed_at_.end();
  size_t own = 0;
  for (auto it = failed_at_.begin(); it != failed_at_.end();) {
    // The failure's own entry is spared even when expired, since it is about to get a new time.
    if (it->first != failure && expired(it->second, now)) {
      it = failed_at_.erase(it);
      continue;
    }
    if (it->first != failure) {
      if (any == failed_at_.end() || it->second < any->second) any = it;
      if (it->first.uid == failure.uid) {
        ++own;
        if (mine == failed_at_.end() || it->second < mine->second) mine = it;
      }
    }
    ++it;
  }
  if (failed_at_.find(failure) == failed_at_.end()) {
    if (own >= kFailuresPerUser && mine != failed_at_.end()) {
      // Both iterators may name one entry; erasing it through mine would leave any dangling.
      if (any == mine) any = failed_at_.end();
      failed_at_.erase(mine);
    }
    if (failed_at_.size() >= kFailuresTotal && any != failed_at_.end()) failed_at_.erase(any);
  }
  try {
    failed_at_[failure] = now;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace ko::msgbus
