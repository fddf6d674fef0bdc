// One log call form for the bus units: module "msgbus".
#ifndef KO_CORE_MSGBUS_LOG_H
#define KO_CORE_MSGBUS_LOG_H

#include <string>

#include "ko/ko_logger.h"

#define KO_MSGBUS_LOG(logger, severity, ...) \
  ko_log((logger), (severity), "msgbus", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ko::msgbus {

// A path as the log shows it: a path longer than kShownPathBytes (a peer
// decides the paths of its files, up to the system's 4 KiB) is cut to its
// start and its end, the file's name, around "...".
inline constexpr size_t kShownPathBytes = 256;
inline std::string shown_path(const std::string &path) {
  if (path.size() <= kShownPathBytes) return path;
  const size_t part = (kShownPathBytes - 3) / 2;
  return path.substr(0, part) + "..." + path.substr(path.size() - part);
}

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_LOG_H
