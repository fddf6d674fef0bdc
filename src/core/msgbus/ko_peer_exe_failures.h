// Which running images failed their check, and for whom: the peer checks
// keep them in the bus's failed-validation map. An entry names what was
// judged: the image's file by its identity (device, inode, change time),
// the signature file read beside the path it runs under (its identity too)
// or, when there was none to read, the folder it was looked for in, and the
// peer's kernel uid. So one user's failure never refuses another user's
// process, a file under any number of names (hard links) in one folder is
// one entry, and its link in a folder with a signature file of its own is
// judged afresh. Entries expire one by one a fixed time after the failure that made
// them; the map holds at most kFailuresPerUser entries of one uid and
// kFailuresTotal in all, the oldest going first, so that no user can fill
// it or push another user's entries out before their time.
#ifndef KO_CORE_MSGBUS_PEER_EXE_FAILURES_H
#define KO_CORE_MSGBUS_PEER_EXE_FAILURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/msgbus/ko_peer_exe_validation_failed_map.h"

namespace ko::msgbus {

// One version of one file: its owner can give it new names, but every new
// name, write or change of its times moves its change time to the present.
struct image_identity {
  uint64_t dev = 0, ino = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const image_identity &) const = default;
};

// Where a check looked for the signature file beside the image: the file
// it read, or, when there was none to read there, the folder itself, by
// device and inode alone (a file put there later changes neither, so a
// failure for want of one still holds when one appears).
struct signature_place {
  bool folder_known = false;
  uint64_t folder_dev = 0, folder_ino = 0;
  bool file_read = false;
  image_identity file;
};

// How long, in seconds, an image that failed is refused at once.
inline constexpr int64_t kFailureWindow = 5;
inline constexpr size_t kFailuresPerUser = 16;
inline constexpr size_t kFailuresTotal = 256;

// The map's key of the failure of image judged with the signature file
// (or folder) at place for the user uid; "" when the place is not known (a
// failure that cannot name what it judged is not remembered).
std::string failure_key(int32_t uid, const image_identity &image, const signature_place &place);
// The keys whose failure refuses a process of uid running image, whose
// signature file is looked for at place: that of the file found there, and
// that of the folder (a failure for want of a file there).
std::vector<std::string> refusing_keys(int32_t uid, const image_identity &image,
                                       const signature_place &place);

// Whether key failed no more than the window before now. An expired entry
// is dropped; a live one is not renewed by this look.
bool failed_recently(ko_peer_exe_validation_failed_map_t *map, const std::string &key, int64_t now);

// The keys of the user's entries that are still within the window.
std::vector<std::string> recent_failures_of(const ko_peer_exe_validation_failed_map_t *map,
                                            int32_t uid, int64_t now);

// Records key (made for uid) as failed at now. Expired entries go first;
// then, to make room, the user's oldest entry when the user holds their
// share, and the oldest of all when the map is full. The map's code.
int remember_failure(ko_peer_exe_validation_failed_map_t *map, int32_t uid, const std::string &key,
                     int64_t now);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_EXE_FAILURES_H
