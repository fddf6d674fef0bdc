// The broker discovery file: a small ini text whose section "MsgBus" names
// the broker's process id ("msgbus_broker_pid") and the full path of its
// pipe ("msgbus_broker_id"). Every bus reads it; the broker writes it.
#ifndef KO_CORE_MSGBUS_DISCOVERY_FILE_H
#define KO_CORE_MSGBUS_DISCOVERY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ko::msgbus {

inline constexpr const char *kDiscoveryFolder = ".msgbus";
inline constexpr const char *kDiscoveryFileName = "config.ini";
inline constexpr const char *kDiscoverySection = "MsgBus";
inline constexpr const char *kDiscoveryPidKey = "msgbus_broker_pid";
inline constexpr const char *kDiscoveryIdKey = "msgbus_broker_id";
// The pipe name is kept in a 255-byte field with its terminator.
inline constexpr std::size_t kDiscoveryIdMax = 254;
// The file holds two short keys; anything larger is not a discovery file and
// is refused rather than read.
inline constexpr std::size_t kDiscoveryFileMax = 4096;

struct discovery_info {
  int64_t pid = -1;       // -1: unknown
  std::string pipe_name;  // empty: unknown
  bool section_seen = false;
};

// Parses text of length bytes (it need not be terminated; it is copied and
// terminated first). Keys that are absent, or whose value is not usable,
// leave what info held; but text without a "MsgBus" section (an emptied
// file among others) names no broker at all: info is cleared. 0, or the ini
// parser's failure.
int discovery_text_parse(const char *text, std::size_t length, discovery_info *info);

// Reads the whole file and parses it as above: 501 when it cannot be opened
// or read, is not a regular file, or is larger than kDiscoveryFileMax.
int discovery_file_read(const char *path, discovery_info *info);

// Creates the file empty, or empties it in place (watchers keep watching the
// same file), readable by every local user; 0 or 11.
int discovery_file_truncate(const char *path);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_DISCOVERY_FILE_H
