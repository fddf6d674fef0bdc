/*
 * Finds a product's configuration file, loads it as text and cuts single values out of it. The
 * path comes from product_config_path, read_text_file loads what is there, and tag_value searches
 * the text for a pair of tags without parsing the document. copy_to_buffer then hands a result to
 * the C interface. Failures travel as result codes.
 */
#include "utils/conf/ko_conf_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "ko/ko_result.h"
#include "ko_utils_path.h"
#include "utils/common/ko_sysroot.h"

namespace ko::conf {

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

// Accepts a single path component of 1 to 255 bytes. Both separators are refused on every
// platform, so "a/b" and "a\b" fail alike.
bool is_safe_file_name(const char *name) {
  if (name == nullptr) return false;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 255) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

// An empty file is answered like a missing one. text may already be changed when reading fails, so
// it counts only with KO_OK.
int read_text_file(const char *path, std::string &text) {
  try {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) return KO_ERROR_NOT_FOUND;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return KO_ERROR_INTERNAL;
    text.assign(size, '\0');
    // A file that shrank after it was measured gives fewer bytes and fails here.
    if (std::fread(text.data(), 1, size, file.get()) != size) return KO_ERROR_INTERNAL;
    // The file is text: whatever follows a zero byte is not part of it.
    text.resize(std::strlen(text.c_str()));
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Takes the first opening and the first closing text, each sought from the start. In "<port>
// 80\n</port>" the raw value runs from 6 to 10; the blank and the line end go, leaving "80". value
// is written only on success.
int tag_value(const std::string &text, const char *tag, std::size_t limit, std::string &value) {
  if (tag == nullptr || std::strlen(tag) > kMaxTagLength) return KO_ERROR_BAD_ARGUMENT;
  const std::string open = std::string("<") + tag + ">";
  const std::string close = std::string("</") + tag + ">";
  const std::size_t open_at = text.find(open);
  const std::size_t close_at = text.find(close);
  if (open_at == std::string::npos || close_at == std::string::npos) return KO_ERROR_BAD_ARGUMENT;
  if (close_at < open_at) return KO_ERROR_INTERNAL;
  std::size_t begin = open_at + open.size();
  // An opening text that overlaps the first closing text leaves no value.
  if (close_at < begin) return KO_ERROR_BAD_ARGUMENT;
  std::size_t end = close_at;
  // The limit applies to the raw length, before blanks are trimmed.
  if (end - begin > limit) return KO_ERROR_BAD_ARGUMENT;
  if (end == begin) return KO_ERROR_BAD_ARGUMENT;
  while (begin < end && text[begin] == ' ') ++begin;
  if (begin == end) return KO_ERROR_BAD_ARGUMENT;
  // The first character is not a blank here, so it always stays.
  while (end - begin > 1 && (text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
  value.assign(text, begin, end - begin);
  return KO_OK;
}

// The name is checked before it becomes part of a path. Each step needs the one before it, so the
// first failure skips the rest and its code is returned.
int product_config_path(const char *product, ko_temp_buffer_t *out) {
  if (!is_safe_file_name(product)) return KO_ERROR_BAD_ARGUMENT;
  ScopedTempBuffer folder;
  ScopedTempBuffer product_folder;
  int rc = ko_sysroot_path(kProductsFolder, &folder.buf);
  if (rc == KO_OK) rc = form_path(&product_folder.buf, folder.text(), product, 0);
  if (rc == KO_OK) rc = form_path(out, product_folder.text(), kConfigFile, 0);
  return rc;
}

// The extra byte is the terminator: "80" needs 3. When the buffer cannot grow, it keeps its old
// contents.
int copy_to_buffer(const std::string &text, ko_temp_buffer_t *out) {
  ko_temp_buffer_reserve(out, text.size() + 1);
  if (ko_temp_buffer_capacity(out) < text.size() + 1) return KO_ERROR_NO_MEMORY;
  std::memcpy(ko_temp_buffer_get(out), text.c_str(), text.size() + 1);
  return KO_OK;
}

}  // namespace ko::conf
