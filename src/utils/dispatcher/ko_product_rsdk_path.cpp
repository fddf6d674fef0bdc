// Linux body of the product's runtime SDK folder: the "RuntimeSdkPath" value
// of the product's "config.xml".
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ko/ko_dispatcher.h"
#include "utils/common/ko_alloc.h"
#include "utils/conf/ko_conf_file.h"

// On success the caller owns *out and frees it with std::free, as ProductGrouper::add_member does;
// on failure *out is left untouched. An unreadable file and a missing value give the same status,
// while an error in building the path is passed on.
extern "C" KO_API int ko_get_product_rsdk_path(const char *product, char **out) {
  if (product == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    ko::conf::ScopedTempBuffer path;
    const int rc = ko::conf::product_config_path(product, &path.buf);
    if (rc != KO_OK) return rc;
    std::string text;
    if (ko::conf::read_text_file(path.text(), text) != KO_OK) {
      return KO_ERROR_DISPATCHER_NO_RSDK_PATH;
    }
    std::string value;
    if (ko::conf::tag_value(text, "RuntimeSdkPath", ko::conf::kNoValueLimit, value) != KO_OK) {
      return KO_ERROR_DISPATCHER_NO_RSDK_PATH;
    }
    // One byte more for the terminator: a value of 8 characters takes 9 bytes.
    char *copy = static_cast<char *>(ko::mem_malloc(value.size() + 1));
    if (copy == nullptr) return KO_ERROR_NO_MEMORY;
    std::memcpy(copy, value.c_str(), value.size() + 1);
    *out = copy;
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
