// Which running images failed their check, and for whom, in the bus's
// failed-validation map.
#include "core/msgbus/ko_peer_exe_failures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ko/ko_result.h"

namespace ko::msgbus {

namespace {

constexpr char kUidField[] = "uid=";

bool expired(uint32_t time, int64_t now) {
  return time == 0 || now - static_cast<int64_t>(time) > kFailureWindow;
}

// The uid a key was made for; false for a key of any other form.
bool uid_of(const char *key, int32_t *uid) {
  if (std::strncmp(key, kUidField, sizeof kUidField - 1) != 0) return false;
  char *end = nullptr;
  const long value = std::strtol(key + sizeof kUidField - 1, &end, 10);
  if (end == key + sizeof kUidField - 1 || *end != ' ') return false;
  *uid = static_cast<int32_t>(value);
  return true;
}

// The oldest of the entries offered to it (the first of equal times).
struct oldest {
  std::string key;
  uint32_t time = 0;
  bool found = false;
  void offer(const char *k, uint32_t t) {
    if (found && t >= time) return;
    key = k;
    time = t;
    found = true;
  }
};

}  // namespace

namespace {

using ull = unsigned long long;
using ll = long long;

std::string image_part(int32_t uid, const image_identity &image) {
  char part[128];
  std::snprintf(part, sizeof part, "%s%d dev=%llu ino=%llu ctime=%lld.%09lld", kUidField,
                static_cast<int>(uid), static_cast<ull>(image.dev), static_cast<ull>(image.ino),
                static_cast<ll>(image.ctime_sec), static_cast<ll>(image.ctime_nsec));
  return part;
}

std::string file_key(int32_t uid, const image_identity &image, const image_identity &sig) {
  char part[128];
  std::snprintf(part, sizeof part, " sig=%llu:%llu:%lld.%09lld", static_cast<ull>(sig.dev),
                static_cast<ull>(sig.ino), static_cast<ll>(sig.ctime_sec),
                static_cast<ll>(sig.ctime_nsec));
  return image_part(uid, image) + part;
}

std::string folder_key(int32_t uid, const image_identity &image, const signature_place &place) {
  char part[96];
  std::snprintf(part, sizeof part, " dir=%llu:%llu", static_cast<ull>(place.folder_dev),
                static_cast<ull>(place.folder_ino));
  return image_part(uid, image) + part;
}

}  // namespace

std::string failure_key(int32_t uid, const image_identity &image, const signature_place &place) {
  if (place.file_read) return file_key(uid, image, place.file);
  if (place.folder_known) return folder_key(uid, image, place);
  return "";
}

std::vector<std::string> refusing_keys(int32_t uid, const image_identity &image,
                                       const signature_place &place) {
  std::vector<std::string> keys;
  if (place.file_read) keys.push_back(file_key(uid, image, place.file));
  if (place.folder_known) keys.push_back(folder_key(uid, image, place));
  return keys;
}

bool failed_recently(ko_peer_exe_validation_failed_map_t *map, const std::string &key,
                     int64_t now) {
  uint32_t t = 0;
  if (map == nullptr || ko_peer_exe_validation_failed_map_get_value(map, key.c_str(), &t) != KO_OK)
    return false;
  if (!expired(t, now)) return true;
  ko_peer_exe_validation_failed_map_remove_entry(map, key.c_str());
  return false;
}

std::vector<std::string> recent_failures_of(const ko_peer_exe_validation_failed_map_t *map,
                                            int32_t uid, int64_t now) {
  std::vector<std::string> keys;
  ko_peer_exe_validation_failed_map_cursor_t cursor{};
  try {
    while (map != nullptr && ko_peer_exe_validation_failed_map_get_next(map, &cursor) == KO_OK) {
      int32_t owner = -1;
      if (!expired(cursor.time, now) && uid_of(cursor.path, &owner) && owner == uid)
        keys.emplace_back(cursor.path);
    }
  } catch (const std::bad_alloc &) {
    // The keys listed so far: the others are checked again.
  }
  return keys;
}

int remember_failure(ko_peer_exe_validation_failed_map_t *map, int32_t uid, const std::string &key,
                     int64_t now) {
  if (map == nullptr || key.empty()) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::vector<std::string> gone;
    oldest mine, any;
    size_t own = 0, live = 0;
    bool present = false;
    ko_peer_exe_validation_failed_map_cursor_t cursor{};
    while (ko_peer_exe_validation_failed_map_get_next(map, &cursor) == KO_OK) {
      if (key == cursor.path) {
        present = true;  // it takes the new time in its own place
        continue;
      }
      if (expired(cursor.time, now)) {
        gone.emplace_back(cursor.path);
        continue;
      }
      ++live;
      any.offer(cursor.path, cursor.time);
      int32_t owner = -1;
      if (uid_of(cursor.path, &owner) && owner == uid) {
        ++own;
        mine.offer(cursor.path, cursor.time);
      }
    }
    for (const std::string &k : gone)
      ko_peer_exe_validation_failed_map_remove_entry(map, k.c_str());
    if (!present && own >= kFailuresPerUser && mine.found) {
      ko_peer_exe_validation_failed_map_remove_entry(map, mine.key.c_str());
      --live;
      if (any.key == mine.key) any.found = false;
    }
    if (!present && live >= kFailuresTotal && any.found)
      ko_peer_exe_validation_failed_map_remove_entry(map, any.key.c_str());
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return ko_peer_exe_validation_failed_map_add_entry(map, key.c_str(), static_cast<uint32_t>(now));
}

}  // namespace ko::msgbus
