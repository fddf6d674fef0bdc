// Windows getters of the agent's folders: the install and data paths come
// from the agent's registry key once per process; the folders derived from
// them, with '\' between the parts, are in ko_conf_derived_paths.cpp.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ko/ko_conf.h"
#include "ko/ko_text_conversion.h"
#include "utils/conf/ko_conf_file.h"
#include "utils/conf/ko_conf_registry_win.h"

namespace {

using namespace ko::conf;

// The cache holds the UTF-8 value and its terminator in 260 bytes.
constexpr std::size_t kCacheBytes = MAX_PATH;
constexpr DWORD kValueBytes = 520;  // 260 wide characters

struct Cache {
  const wchar_t *value_name;
  std::mutex lock;
  std::string value;  // empty until the first successful read
};

Cache g_install_path{L"InstallPath64", {}, {}};
Cache g_data_path{L"DataPath", {}, {}};

// The value as UTF-8, or false on any failure.
bool read_registry_value(const wchar_t *name, std::string &out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  // One character more than the value may fill, so the text always ends.
  wchar_t value[kValueBytes / sizeof(wchar_t) + 1] = {};
  DWORD type = 0, size = kValueBytes;
  const LSTATUS rc =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  value[size / sizeof(wchar_t)] = L'\0';
  // A value of fewer than two bytes is converted up to its terminator.
  const std::size_t count = size < 2 ? 0 : wcsnlen(value, size / sizeof(wchar_t));
  const ptrdiff_t needed = ko_wide_char_to_utf8(nullptr, 0, value, count);
  if (needed < 1 || static_cast<std::size_t>(needed) > kCacheBytes) return false;
  char utf8[kCacheBytes];
  const ptrdiff_t n = ko_wide_char_to_utf8(utf8, sizeof(utf8), value, count);
  if (n < 0 || (count != 0 && n == 0)) return false;
  out.assign(utf8, static_cast<std::size_t>(n));
  return true;
}

int read_cached(Cache &cache, ko_temp_buffer_t *out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string value;
    {
      std::lock_guard<std::mutex> guard(cache.lock);
      if (cache.value.empty()) {
        std::string read;
        if (!read_registry_value(cache.value_name, read) || read.empty()) {
          return KO_ERROR_DS_PATH_NOT_FOUND;
        }
        cache.value = std::move(read);
      }
      value = cache.value;
    }
    return copy_to_buffer(value, out);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // namespace

namespace ko::conf {

void forget_cached_paths() {
  for (Cache *cache : {&g_install_path, &g_data_path}) {
    std::lock_guard<std::mutex> guard(cache->lock);
    cache->value.clear();
  }
}

}  // namespace ko::conf

extern "C" {

KO_API int ko_conf_get_install_path(ko_temp_buffer_t *out) {
  return read_cached(g_install_path, out);
}

KO_API int ko_conf_get_data_path(ko_temp_buffer_t *out) {
  return read_cached(g_data_path, out);
}

// The install time and the install log folder are kept on Linux only.
KO_API int ko_conf_get_install_time(ko_temp_buffer_t *out) {
  return out == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_ERROR_NOT_SUPPORTED;
}

KO_API int ko_conf_get_install_log_path(ko_temp_buffer_t *out) {
  return out == nullptr ? KO_ERROR_BAD_ARGUMENT : KO_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
