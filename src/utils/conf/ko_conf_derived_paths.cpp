// The agent's folders that are derived from its install and data folders: the
// same on every platform but for the separator between the parts. The install
// and data folders themselves come from the platform files.
#include <new>
#include <string>

#include "ko/ko_conf.h"
#include "utils/conf/ko_conf_file.h"

namespace {

using namespace ko::conf;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// base, separator, sub, built from the base getter's value; out stays
// untouched when the base getter fails.
int derived(int (*base_getter)(ko_temp_buffer_t *), const char *sub, ko_temp_buffer_t *out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    ScopedTempBuffer base;
    const int rc = base_getter(&base.buf);
    if (rc != KO_OK) return rc;
    std::string path = base.text();
    if (sub != nullptr) {
      path += kSeparator;
      path += sub;
    }
    return copy_to_buffer(path, out);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

KO_API int ko_conf_get_rsdk_lib_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_install_path, nullptr, out);
}

KO_API int ko_conf_get_root_install_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_install_path, nullptr, out);
}

KO_API int ko_conf_get_lib_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_install_path, "lib", out);
}

KO_API int ko_conf_get_tools_lib_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_lib_path, "tools", out);
}

KO_API int ko_conf_get_crypto_lib_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_tools_lib_path, nullptr, out);
}

KO_API int ko_conf_get_db_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_data_path, "db", out);
}

KO_API int ko_conf_get_crlstore_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_data_path, "crlstore", out);
}

KO_API int ko_conf_get_certstore_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_data_path, "certstore", out);
}

KO_API int ko_conf_get_keystore_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_data_path, "keystore", out);
}

KO_API int ko_conf_get_logs_path(ko_temp_buffer_t *out) {
  return derived(ko_conf_get_data_path, "logs", out);
}

}  // extern "C"
