// Linux has no mail slots: the mail-slot logger cannot be created here.
#include "utils/logger/ko_log_platform.h"

namespace ko::logger {

bool mail_slot_supported() {
  return false;
}
void *mail_slot_open(const char *) {
  return nullptr;
}
bool mail_slot_write(void *, const void *, std::size_t) {
  return false;
}
void mail_slot_close(void *) {}

}  // namespace ko::logger
