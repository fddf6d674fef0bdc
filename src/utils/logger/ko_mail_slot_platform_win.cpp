// Mail slots: the collecting process owns the slot; a writer opens it by name
// for each line and closes it after.
#include "utils/logger/ko_log_platform.h"

#include <windows.h>

namespace ko::logger {

bool mail_slot_supported() {
  return true;
}

void *mail_slot_open(const char *name) {
  const HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool mail_slot_write(void *slot, const void *data, std::size_t length) {
  if (slot == nullptr || length > MAXDWORD) return false;
  DWORD written = 0;
  return WriteFile(static_cast<HANDLE>(slot), data, static_cast<DWORD>(length), &written,
                   nullptr) &&
         written == length;
}

void mail_slot_close(void *slot) {
  if (slot != nullptr) CloseHandle(static_cast<HANDLE>(slot));
}

}  // namespace ko::logger
