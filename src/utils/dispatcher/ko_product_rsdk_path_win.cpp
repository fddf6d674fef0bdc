// Windows body of the product's runtime SDK folder: the "RuntimeSdkPath64"
// value of the product's key below the agent's registry key.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ko/ko_dispatcher.h"
#include "utils/common/ko_alloc.h"
#include "utils/conf/ko_conf_file.h"
#include "utils/conf/ko_conf_registry_win.h"

namespace {

constexpr DWORD kValueBytes = 512;

}  // namespace

extern "C" KO_API int ko_get_product_rsdk_path(const char *product, char **out) {
  if (product == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The product names one key below Applications: a '\' in it would reach
  // another key of the registry.
  if (!ko::conf::is_safe_file_name(product)) return KO_ERROR_BAD_ARGUMENT;
  try {
    const std::string key_name = std::string(ko::conf::kApplicationsKey) + product;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
      return KO_ERROR_DISPATCHER_NO_RSDK_PATH;
    }
    char value[kValueBytes + 1] = {};
    DWORD type = 0, size = kValueBytes;
    const LSTATUS rc = RegQueryValueExA(key, "RuntimeSdkPath64", nullptr, &type,
                                        reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return KO_ERROR_DISPATCHER_NO_RSDK_PATH;
    }
    value[size] = '\0';  // a stored value need not end in a zero
    const std::size_t len = std::strlen(value);
    char *copy = static_cast<char *>(ko::mem_malloc(len + 1));
    if (copy == nullptr) return KO_ERROR_NO_MEMORY;
    std::memcpy(copy, value, len + 1);
    *out = copy;
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
