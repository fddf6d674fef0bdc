/*
 * Maps the library's own flag bits onto dlopen's and passes the loader's handle through as an
 * opaque pointer; failures to open or close come back as a single code.
 */
#include <dlfcn.h>

#include "ko/ko_result.h"
#include "ko_utils_dl.h"

extern "C" int ko_dl_open(const char *path, int flags, void **handle) {
  if (path == nullptr || handle == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // dlopen needs either RTLD_LAZY or RTLD_NOW, so flags of 0 become RTLD_NOW with RTLD_LOCAL.
  int native = (flags & KO_DL_LAZY) != 0 ? RTLD_LAZY : RTLD_NOW;
  native |= (flags & KO_DL_GLOBAL) != 0 ? RTLD_GLOBAL : RTLD_LOCAL;
  void *h = dlopen(path, native);
  if (h == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  *handle = h;
  return KO_OK;
}

extern "C" void *ko_dl_sym(void *handle, const char *name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}

extern "C" int ko_dl_close(void *handle) {
  if (handle == nullptr) return KO_OK;
  return dlclose(handle) == 0 ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}
