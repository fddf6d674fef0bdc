// The one logger of the network library. It is held with a reference and
// replaced under a lock, so a log call on one thread and a change of logger
// on another never meet a destroyed logger.
#ifndef KO_CORE_NETWORK_KO_NET_LOG_H
#define KO_CORE_NETWORK_KO_NET_LOG_H

#include "ko/ko_logger.h"

// Replaces the library logger (a reference is taken on the new one and the
// old one's is dropped). NULL silences the library.
void ko_net_set_logger(ko_logger_t *logger);
// The library logger with one reference for the caller, or NULL.
ko_logger_t *ko_net_acquire_logger();
// Asks the logger's log stack to print and remove the kept "curl" entries.
void ko_net_dump_curl_log_stack();

void ko_net_log(int severity, const char *module, const char *file, int line, const char *function,
                const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

#define NET_LOG(severity, ...) \
  ko_net_log(KO_LOG_SEV_##severity, "network", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CURL_LOG(severity, ...) \
  ko_net_log(KO_LOG_SEV_##severity, "curl", __FILE__, __LINE__, __func__, __VA_ARGS__)

#endif  // KO_CORE_NETWORK_KO_NET_LOG_H
