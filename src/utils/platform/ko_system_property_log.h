// The log call of the system property code: module "koconfigurator",
// through the logger in g_system_property_logger.
#ifndef KO_UTILS_PLATFORM_SYSTEM_PROPERTY_LOG_H
#define KO_UTILS_PLATFORM_SYSTEM_PROPERTY_LOG_H

#include "ko/ko_logger.h"

namespace ko::sysprop {

// Logs through the current g_system_property_logger, holding a reference on
// it for the call, so that an object released meanwhile cannot take the
// logger away under it. Nothing when there is no logger.
void log(int severity, const char *source, int line, const char *function, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

}  // namespace ko::sysprop

#define KO_SYSPROP_LOG(source, severity, ...) \
  ko::sysprop::log((severity), (source), __LINE__, __func__, __VA_ARGS__)

#endif  // KO_UTILS_PLATFORM_SYSTEM_PROPERTY_LOG_H
