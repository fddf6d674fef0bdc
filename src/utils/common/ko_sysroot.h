// Every fixed system path of the runtime (/etc/ko.d/, /var/Quarno/.msgbus/,
// the host files the inventory reads, ...) is formed through this helper, so
// that tests and staged installs can run against a tree of their own.
#ifndef KO_UTILS_COMMON_SYSROOT_H
#define KO_UTILS_COMMON_SYSROOT_H

#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

extern "C" {

// Puts the value of the environment variable KO_SYSROOT in front of the
// absolute path when that variable is set and not empty (joined with one '/');
// otherwise, and for relative paths, out receives the path unchanged.
// 0; 1 for NULL arguments; 4 when out cannot grow to hold the result.
int ko_sysroot_path(const char *path, ko_temp_buffer_t *out);

}  // extern "C"

namespace ko {

// The value of KO_SYSROOT, or NULL when it is not set or may not be trusted
// (the process runs with raised privileges). Platform body.
const char *sysroot_env();

}  // namespace ko

#endif  // KO_UTILS_COMMON_SYSROOT_H
