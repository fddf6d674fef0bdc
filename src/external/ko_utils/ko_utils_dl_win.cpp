// Dynamic loading with the Windows loader.
#include <windows.h>

#include "ko/ko_result.h"
#include "ko_utils_dl.h"

namespace {

constexpr size_t kErrorTextMin = 260;

}  // namespace

extern "C" int ko_dl_open(const char *path, int flags, void **handle) {
  if (path == nullptr || handle == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The library's flags have no meaning for this loader: it binds every
  // import at load and keeps each module's symbols apart. A DLL named by a
  // full path has its own dependencies searched beside it.
  (void)flags;
  HMODULE h = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != 0 ? static_cast<int>(err) : KO_ERROR_PLATFORM_CALL_FAILED;
  }
  *handle = h;
  return KO_OK;
}

extern "C" void *ko_dl_sym(void *handle, const char *name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

extern "C" int ko_dl_close(void *handle) {
  if (handle == nullptr) return KO_OK;
  return FreeLibrary(static_cast<HMODULE>(handle)) ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
}

extern "C" int ko_dl_error(char *buffer, size_t size) {
  if (buffer == nullptr || size < kErrorTextMin) return KO_ERROR_BAD_ARGUMENT;
  const DWORD err = GetLastError();
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                 static_cast<DWORD>(size > 0xFFFF ? 0xFFFF : size), nullptr);
  if (n == 0) buffer[0] = '\0';
  return KO_OK;
}
