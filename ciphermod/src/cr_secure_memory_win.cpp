// Windows body of the secret memory: committed pages of their own, locked
// in memory when the working set allows it, so they stay out of the page
// file.
#include <windows.h>

#include <openssl/crypto.h>

#include "cr_secure_memory.h"

void *secure_alloc(size_t size) {
  if (size == 0) return nullptr;
  void *p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) return nullptr;
  (void)VirtualLock(p, size);  // best effort: the working set may be too small
  return p;                    // committed pages come zero-filled
}

void secure_free(void *p, size_t size) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, size);
  VirtualUnlock(p, size);
  VirtualFree(p, 0, MEM_RELEASE);
}
