// Configured applications: the product folders under "/etc/ko.d/", and the
// values their "config.xml" files hold.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "ko/ko_conf.h"
#include "ko_utils_dir_iterator.h"
#include "utils/common/ko_sysroot.h"
#include "utils/conf/ko_conf_file.h"

// Owns the id texts, in the order the scans found them. Pointers from
// ko_conf_applications_get_product_id end with the list.
struct ko_conf_applications_s {
  // Each id is its own block, so the pointers handed out stay valid while
  // the list grows.
  std::vector<std::unique_ptr<char[]>> ids;
};

namespace {

// The scan doubles from here: 10, 20, 40 ids.
constexpr std::size_t kInitialCapacity = 10;

}  // namespace

extern "C" {

// Makes an empty list, which ko_conf_applications_scan fills and ko_conf_applications_release
// frees. On failure *out is not written, and the unique_ptr frees the list if the reserve throws.
KO_API int ko_conf_applications_create(ko_conf_applications_t **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    auto list = std::make_unique<ko_conf_applications_s>();
    list->ids.reserve(kInitialCapacity);
    *out = list.release();
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Appends to what the list holds, so a second scan adds the same names again. A products folder
// that cannot be opened counts as no products and gives KO_OK. Names are taken as the iterator
// gives them, without a look for a configuration file inside.
KO_API int ko_conf_applications_scan(ko_conf_applications_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko::conf::ScopedTempBuffer folder;
  if (ko_sysroot_path(ko::conf::kProductsFolder, &folder.buf) != KO_OK) return KO_OK;
  ko_filesystem_iterator_t *iterator = nullptr;
  if (ko_filesystem_iterator_create(folder.text(), &iterator) != KO_OK) return KO_OK;
  int rc = KO_OK;
  ko::conf::ScopedTempBuffer name;
  while (ko_filesystem_iterator_get_next(iterator, &name.buf) == KO_OK) {
    const std::size_t len = std::strlen(name.text());
    std::unique_ptr<char[]> id(new (std::nothrow) char[len + 1]);
    if (!id) continue;  // a name whose copy cannot be made is skipped
    std::memcpy(id.get(), name.text(), len + 1);
    try {
      // If growing throws, id still owns its copy and frees it; the ids added earlier stay in the
      // list.
      if (list->ids.size() == list->ids.capacity()) list->ids.reserve(list->ids.capacity() * 2);
      list->ids.push_back(std::move(id));
    } catch (const std::bad_alloc &) {
      // Leaves the loop instead of returning, so that the iterator is released below.
      rc = KO_ERROR_NO_MEMORY;
      break;
    } catch (const std::length_error &) {
      rc = KO_ERROR_NO_MEMORY;
      break;
    }
  }
  ko_filesystem_iterator_release(iterator);
  return rc;
}

KO_API int ko_conf_applications_get_size(const ko_conf_applications_t *list, size_t *count) {
  if (list == nullptr || count == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *count = list->ids.size();
  return KO_OK;
}

// An index past the end is not an error: the answer is KO_OK with a null id, so callers must check
// the pointer too.
KO_API int ko_conf_applications_get_product_id(const ko_conf_applications_t *list, size_t index,
                                               const char **id) {
  if (list == nullptr || id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *id = index < list->ids.size() ? list->ids[index].get() : nullptr;
  return KO_OK;
}

KO_API int ko_conf_applications_release(ko_conf_applications_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete list;
  return KO_OK;
}

// Answers 1 or 0, not a result code; a product name that is refused also gives 0.
KO_API int ko_conf_application_is_exist(const char *product) {
  ko::conf::ScopedTempBuffer path;
  if (ko::conf::product_config_path(product, &path.buf) != KO_OK) return 0;
  // With an error code the check does not throw when the file cannot be examined, and the answer
  // is then 0.
  std::error_code ec;
  return std::filesystem::exists(path.text(), ec) ? 1 : 0;
}

// Reads the file anew on each call, so a changed file takes effect at once. out is written only in
// the last step, after the value was found.
KO_API int ko_conf_application_get_property_str(const char *product, const char *tag,
                                                ko_temp_buffer_t *out) {
  if (product == nullptr || tag == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    ko::conf::ScopedTempBuffer path;
    int rc = ko::conf::product_config_path(product, &path.buf);
    if (rc != KO_OK) return rc;
    std::string text;
    rc = ko::conf::read_text_file(path.text(), text);
    if (rc == KO_ERROR_NO_MEMORY) return rc;
    // A missing or empty file, which read_text_file answers with KO_ERROR_NOT_FOUND, reaches the
    // caller as KO_ERROR_INTERNAL.
    if (rc != KO_OK) return KO_ERROR_INTERNAL;
    std::string value;
    rc = ko::conf::tag_value(text, tag, ko::conf::kNoValueLimit, value);
    if (rc != KO_OK) return rc;
    return ko::conf::copy_to_buffer(value, out);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_conf_application_get_property_int(const char *product, const char *tag, int *value) {
  if (product == nullptr || tag == nullptr || value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko::conf::ScopedTempBuffer text;
  const int rc = ko_conf_application_get_property_str(product, tag, &text.buf);
  if (rc != KO_OK) return rc;
  // Parsing stops at the first character that is no digit: "12ab" gives 12 and "ab" gives 0, both
  // with KO_OK. Where long has 64 bits, "3000000000" is cut to INT_MAX below; where it has 32,
  // strtol itself stops at the limit.
  long number = std::strtol(text.text(), nullptr, 10);
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  *value = static_cast<int>(number);
  return KO_OK;
}

}  // extern "C"
