// The stream the console logger writes to.
#ifndef KO_UTILS_LOGGER_CONSOLE_PLATFORM_H
#define KO_UTILS_LOGGER_CONSOLE_PLATFORM_H

#include <cstdio>

namespace ko::logger {

// The standard output when it is open, else the standard error when that
// is, else NULL.
FILE *console_stream();

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_CONSOLE_PLATFORM_H
