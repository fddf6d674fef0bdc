// One log call form for the bus units: module "msgbus".
#ifndef KO_CORE_MSGBUS_LOG_H
#define KO_CORE_MSGBUS_LOG_H

#include "ko/ko_logger.h"

#define KO_MSGBUS_LOG(logger, severity, ...) \
  ko_log((logger), (severity), "msgbus", __FILE__, __LINE__, __func__, __VA_ARGS__)

#endif  // KO_CORE_MSGBUS_LOG_H
