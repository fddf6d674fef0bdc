// Linux getters of the agent's folders: the install path, the data path and
// the install time are read from the agent's own "config.xml" once per
// process; the folders derived from them are in ko_conf_derived_paths.cpp.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ko/ko_conf.h"
#include "utils/common/ko_sysroot.h"
#include "utils/conf/ko_conf_file.h"

namespace {

using namespace ko::conf;

// The caches hold the value and its terminator in 4096 bytes.
constexpr std::size_t kCachedValueLimit = 4095;

struct Cache {
  const char *tag;
  std::mutex lock;
  std::string value;  // empty until the first successful read
};

Cache g_install_path{"InstallPath", {}, {}};
Cache g_data_path{"DataPath", {}, {}};
Cache g_install_time{"InstallTime", {}, {}};

// "/etc/ko.d/" '/' "ORXAGENT3000" '/' "config.xml": the folder text already
// ends with a slash, so the path holds two of them there.
int agent_config_path(ko_temp_buffer_t *out) {
  const std::string path = std::string(kProductsFolder) + '/' + kAgentProduct + '/' + kConfigFile;
  return ko_sysroot_path(path.c_str(), out);
}

int read_cached(Cache &cache, ko_temp_buffer_t *out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string value;
    {
      // The lock makes a concurrent first read safe; afterwards it only
      // guards a copy.
      std::lock_guard<std::mutex> guard(cache.lock);
      if (cache.value.empty()) {
        ScopedTempBuffer path;
        std::string text;
        int rc = agent_config_path(&path.buf);
        if (rc == KO_OK) rc = read_text_file(path.text(), text);
        if (rc == KO_OK) rc = tag_value(text, cache.tag, kCachedValueLimit, cache.value);
        if (rc != KO_OK) {
          cache.value.clear();
          return KO_ERROR_DS_PATH_NOT_FOUND;
        }
      }
      value = cache.value;
    }
    return copy_to_buffer(value, out);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

KO_API int ko_conf_get_install_path(ko_temp_buffer_t *out) {
  return read_cached(g_install_path, out);
}

KO_API int ko_conf_get_data_path(ko_temp_buffer_t *out) {
  return read_cached(g_data_path, out);
}

KO_API int ko_conf_get_install_time(ko_temp_buffer_t *out) {
  return read_cached(g_install_time, out);
}

KO_API int ko_conf_get_install_log_path(ko_temp_buffer_t *out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_sysroot_path("/var/log/", out);
}

}  // extern "C"
