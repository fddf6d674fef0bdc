// The mail slot of the platform, opened for one line at a time.
#ifndef KO_UTILS_LOGGER_MAIL_SLOT_PLATFORM_H
#define KO_UTILS_LOGGER_MAIL_SLOT_PLATFORM_H

#include <cstddef>

namespace ko::logger {

// False where the platform has no mail slots.
bool mail_slot_supported();
// Opens an existing slot for writing (others may read); NULL on failure.
void *mail_slot_open(const char *name);
bool mail_slot_write(void *slot, const void *data, std::size_t length);
void mail_slot_close(void *slot);

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_MAIL_SLOT_PLATFORM_H
