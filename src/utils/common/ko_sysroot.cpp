/*
 * Joins the root from the environment to an absolute path in a local string, then copies the
 * finished text with its terminator into the caller's buffer.
 */
#include "utils/common/ko_sysroot.h"

#include <cstring>
#include <new>
#include <string>

#include "ko/ko_result.h"

extern "C" int ko_sysroot_path(const char *path, ko_temp_buffer_t *out) {
  if (path == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::string result;
    const char *root = ko::sysroot_env();
    // With root "/tmp/r/" the length drops from 7 to 6 and "/etc/x" becomes "/tmp/r/etc/x"; a root
    // of slashes alone drops to 0 and leaves the path as it is.
    std::size_t root_len = root != nullptr ? std::strlen(root) : 0;
    while (root_len > 0 && root[root_len - 1] == '/') --root_len;
    if (root_len > 0 && path[0] == '/') result.assign(root, root_len);
    // The path is copied before out is touched: it may live in out itself.
    result.append(path);
    ko_temp_buffer_reserve(out, result.size() + 1);
    // The reserve reports nothing, so the capacity tells whether it grew.
    if (ko_temp_buffer_capacity(out) < result.size() + 1) return KO_ERROR_NO_MEMORY;
    std::memcpy(ko_temp_buffer_get(out), result.c_str(), result.size() + 1);
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
