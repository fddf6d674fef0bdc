// POSIX body of the secret memory: an anonymous mapping, locked in memory
// and excluded from core dumps when the process is allowed to.
#include <openssl/crypto.h>
#include <sys/mman.h>

#include "cr_secure_memory.h"

void *secure_alloc(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)mlock(p, size);  // best effort: the limit may be 0 for this user
#ifdef MADV_DONTDUMP
  (void)madvise(p, size, MADV_DONTDUMP);
#endif
  return p;
}

void secure_free(void *p, size_t size) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, size);
  munlock(p, size);
  munmap(p, size);
}
