// What the peer checks know a peer by: the kernel's identity of a version
// of a file, where a signature file was looked for, a running process, and
// what a failed admission is remembered under. Never the text of a path,
// which a peer's own mount namespace decides.
#ifndef KO_CORE_MSGBUS_PEER_IDENTITY_H
#define KO_CORE_MSGBUS_PEER_IDENTITY_H

#include <compare>
#include <cstdint>

namespace ko::msgbus {

// One version of one file: its owner can give it new names, but every new
// name, write or change of its times moves its change time to the present.
// All zero: none.
struct image_identity {
  uint64_t dev = 0, ino = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  auto operator<=>(const image_identity &) const = default;
  bool known() const { return dev != 0 || ino != 0; }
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

// One process as the kernel showed it: its pid and start time (a new
// process under a reused pid starts later), its running image (none when it
// has no image that opens) and its real ids (which the rules judge).
struct process_identity {
  int32_t pid = 0;
  uint64_t start_ticks = 0;  // start time since boot, in clock ticks
  image_identity image;
  int32_t uid = -1;
  int32_t gid = -1;
  auto operator<=>(const process_identity &) const = default;
};

// What a failed admission is remembered under: the running image judged,
// with the signature file read beside it or else the folder it was looked
// for in, for the user the kernel reports for the peer. So one user's
// failure never refuses another user's process, a file under any number of
// names in one folder is one failure, and its link in a folder with a
// signature file of its own is judged afresh.
struct failure_identity {
  int32_t uid = -1;
  image_identity image;
  bool beside_file = false;  // place is the signature file read, else the folder
  image_identity place;      // a folder by device and inode, change time 0
  auto operator<=>(const failure_identity &) const = default;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_IDENTITY_H
