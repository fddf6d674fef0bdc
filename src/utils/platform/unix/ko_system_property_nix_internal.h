// Pieces of the Linux probes that work on texts alone.
#ifndef KO_UTILS_PLATFORM_UNIX_SYSTEM_PROPERTY_NIX_INTERNAL_H
#define KO_UTILS_PLATFORM_UNIX_SYSTEM_PROPERTY_NIX_INTERNAL_H

#include <string>

namespace ko::sysprop {

// A kernel release split at its second '.': "5.15.0-91-generic" gives
// version "5.15" and rest "0-91-generic". False (both "N/A") with fewer than
// two '.'.
bool split_kernel_release(const std::string &release, std::string &version, std::string &rest);

// The portable flag of a chassis type number: 1-3 "0", 8-10 "1", else "N/A".
const char *portable_from_chassis_number(const std::string &text);

}  // namespace ko::sysprop

#endif  // KO_UTILS_PLATFORM_UNIX_SYSTEM_PROPERTY_NIX_INTERNAL_H
