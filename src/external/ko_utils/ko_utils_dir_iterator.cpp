/*
 * Walks one folder with std::filesystem, keeping its place between calls. Creation only stores the
 * path; the first get_next opens the folder, and each call then moves on until an entry suits the
 * current mode, copying its name into the caller's buffer. A failed open and a finished walk are
 * both remembered, so later calls keep reporting the end. Nothing here locks, so an iterator
 * shared by threads needs outside locking.
 */
#include "ko_utils_dir_iterator.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "ko/ko_result.h"

namespace fs = std::filesystem;

struct ko_filesystem_iterator_s {
  std::string folder;
  // Created by the first get_next; stays until release.
  std::unique_ptr<fs::directory_iterator> context;
  // Keeps a folder that could not be opened from being tried again, even if it appears later.
  bool open_failed = false;
  int mode = KO_FS_ITERATOR_FOLDERS;
};

namespace {

bool suits_mode(const fs::file_status &status, int mode) {
  switch (mode) {
    case KO_FS_ITERATOR_FOLDERS:
      return fs::is_directory(status);
    case KO_FS_ITERATOR_FILES:
      return fs::is_regular_file(status);
    default:
      return true;
  }
}

}  // namespace

extern "C" int ko_filesystem_iterator_create(const char *folder, ko_filesystem_iterator_t **out) {
  if (folder == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    auto iterator = std::make_unique<ko_filesystem_iterator_s>();
    iterator->folder = folder;
    *out = iterator.release();
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

extern "C" int ko_filesystem_iterator_set_mode(ko_filesystem_iterator_t *iterator, int mode) {
  if (iterator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Entries already passed over are not revisited; the new mode applies from the current position
  // on.
  iterator->mode = mode;
  return KO_OK;
}

extern "C" int ko_filesystem_iterator_get_next(ko_filesystem_iterator_t *iterator,
                                               ko_temp_buffer_t *out) {
  if (iterator == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::error_code ec;
    if (!iterator->context) {
      if (iterator->open_failed) return KO_ERROR_NO_MORE_ITEMS;
      auto context = std::make_unique<fs::directory_iterator>(iterator->folder, ec);
      if (ec) {
        iterator->open_failed = true;
        return KO_ERROR_NO_MORE_ITEMS;
      }
      iterator->context = std::move(context);
    }
    fs::directory_iterator &it = *iterator->context;
    const fs::directory_iterator end;
    // directory_iterator never yields "." or "..".
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // fs::status follows links, so a link to a folder counts as a folder and a dangling link is
      // skipped.
      fs::file_status status = fs::status(it->path(), ec);
      if (ec || !fs::exists(status) || !suits_mode(status, iterator->mode)) continue;
      const std::string name = it->path().filename().string();
      // The name was copied first because this step replaces the entry it came from. As the
      // position moves before the buffer is filled, a name that fails for lack of memory is not
      // offered again.
      it.increment(ec);  // the next call goes on after this entry
      // An error while advancing does not spoil the name already found: it is still returned, and
      // the next call reports the end.
      if (ec) it = end;
      ko_temp_buffer_reserve(out, name.size() + 1);
      // Growth is judged by the resulting capacity: a name of 8 bytes needs 9, with its zero.
      if (ko_temp_buffer_capacity(out) < name.size() + 1) return KO_ERROR_NO_MEMORY;
      std::memcpy(ko_temp_buffer_get(out), name.c_str(), name.size() + 1);
      return KO_OK;
    }
    it = end;
    return KO_ERROR_NO_MORE_ITEMS;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::exception &) {
    return KO_ERROR_NO_MORE_ITEMS;
  }
}

extern "C" int ko_filesystem_iterator_release(ko_filesystem_iterator_t *iterator) {
  if (iterator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete iterator;
  return KO_OK;
}
