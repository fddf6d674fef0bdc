/*
 * Opens shared libraries on behalf of products and resolves their symbols into tables that callers
 * hold. A product's grouper settles its folder once, on creation, and prefixes it to the file
 * names it opens. A library must be added before its symbols can be loaded, and closing it frees
 * its tables and nulls the callers' variables. Vector room is reserved ahead of steps that would
 * be awkward to undo, so running out of memory leaves no library or table without an owner.
 */
#include "utils/dispatcher/ko_grouper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ko/ko_dispatcher.h"
#include "ko/ko_logger.h"
#include "ko_utils_dl.h"
#include "utils/common/ko_alloc.h"

namespace ko::dispatcher {

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
constexpr int kOpenFlags = 0;
#else
constexpr char kSeparator = '/';
constexpr int kOpenFlags = KO_DL_LAZY | KO_DL_GLOBAL;
#endif

}  // namespace

LibraryEntry *LibraryGrouper::find_member(const char *file) {
  if (file == nullptr) return nullptr;
  for (auto &entry : entries_) {
    if (entry->file == file) return entry.get();
  }
  return nullptr;
}

// A file already open only gains a reference. Otherwise the path is folder, separator and file, as
// in "/opt/sdk" and "liba.so" giving "/opt/sdk/liba.so"; without a folder the bare name goes to
// the loader.
int LibraryGrouper::add_member(const char *file) {
  if (LibraryEntry *entry = find_member(file)) {
    entry->ref_count.fetch_add(1, std::memory_order_acq_rel);
    return KO_OK;
  }
  try {
    auto entry = std::make_unique<LibraryEntry>();
    entry->file = file;
    std::string path;
    if (rsdk_path_) {
      path = *rsdk_path_;
      path += kSeparator;
    }
    path += file;
    // Room is made before the library opens: a push_back that threw afterwards would drop the
    // entry with its handle still open.
    entries_.reserve(entries_.size() + 1);
    log_.write(KO_LOG_SEV_INFO, "dispatcher dl_open %s %d", path.c_str(), kOpenFlags);
    const int rc = ko_dl_open(path.c_str(), kOpenFlags, &entry->handle);
    if (rc != KO_OK) {
      log_.write(KO_LOG_SEV_INFO, "dispatcher dl_open failed, error <%d>, errno<%d>", rc, errno);
      return rc;
    }
    log_.write(KO_LOG_SEV_INFO, "dispatcher dl_open success %p", entry->handle);
    entry->loaded = true;
    entry->ref_count.store(1, std::memory_order_release);
    entries_.push_back(std::move(entry));
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int LibraryGrouper::remove_member(const char *file) {
  if (file == nullptr) return KO_OK;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    LibraryEntry &entry = **it;
    if (entry.file != file || entry.ref_count.load(std::memory_order_acquire) <= 0) continue;
    // fetch_sub returns the old count: from 2 it yields 2 and the library stays open, from 1 it
    // yields 1 and the library closes.
    if (entry.ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      close_entry(entry);
      entries_.erase(it);
    }
    break;
  }
  return KO_OK;
}

// The address of the caller's variable is kept until the library closes, so the variable must live
// that long. A name that is null or not found leaves a null slot and the call still succeeds, so
// callers must check each slot before use.
int LibraryGrouper::load_sym_table(const char *file, const char *const *names, void ***table,
                                   std::size_t count) {
  if (file == nullptr || names == nullptr || table == nullptr || count == 0) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  LibraryEntry *entry = find_member(file);
  if (entry == nullptr) return KO_ERROR_BAD_ARGUMENT;
  for (void ***registered : entry->tables) {
    // A variable already registered keeps its table; the names are not resolved again.
    if (registered == table) return KO_OK;
  }
  try {
    // Reserved here so that the push_back below cannot throw and leak the new table.
    entry->tables.reserve(entry->tables.size() + 1);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  auto **addresses = static_cast<void **>(ko::mem_calloc(count, sizeof(void *)));
  if (addresses == nullptr) return KO_ERROR_NO_MEMORY;
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == nullptr) continue;
    log_.write(KO_LOG_SEV_DEBUG, "dispatcher dl_sym %p, %s", entry->handle, names[i]);
    addresses[i] = ko_dl_sym(entry->handle, names[i]);
    if (addresses[i] != nullptr) {
      log_.write(KO_LOG_SEV_DEBUG, "dispatcher dl_sym %p, %s found", entry->handle, names[i]);
    } else {
      log_.write(KO_LOG_SEV_INFO, "dispatcher dl_sym %p, %s not found, last error <%d>",
                 entry->handle, names[i], errno);
    }
  }
  entry->tables.push_back(table);
  *table = addresses;
  return KO_OK;
}

void LibraryGrouper::close_entry(LibraryEntry &entry) {
  if (!entry.loaded) return;
  entry.loaded = false;
  log_.write(KO_LOG_SEV_INFO, "dispatcher dl_close %p", entry.handle);
  ko_dl_close(entry.handle);
  entry.handle = nullptr;
  // Zeroes the caller's version variable along with the tables, as both described the library now
  // closed.
  if (entry.version != nullptr) *entry.version = 0;
  for (void ***table : entry.tables) {
    std::free(*table);
    *table = nullptr;
  }
  entry.tables.clear();
}

void LibraryGrouper::release() {
  for (auto &entry : entries_) close_entry(*entry);
  entries_.clear();
}

void ProductGrouper::init(const char *default_rsdk_path) {
  // Must come first, because release also clears the default path set below.
  release();
  if (default_rsdk_path != nullptr) {
    default_rsdk_path_ = default_rsdk_path;
  } else {
    default_rsdk_path_.reset();
  }
}

LibraryGrouper *ProductGrouper::find_member(const char *product) {
  if (product == nullptr) return nullptr;
  for (auto &member : members_) {
    if (member->product() == product) return member.get();
  }
  return nullptr;
}

int ProductGrouper::add_member(const char *product) {
  if (find_member(product) != nullptr) return KO_OK;
  try {
    std::optional<std::string> rsdk_path;
    char *own_path = nullptr;
    // A product without a path of its own falls back on the default one.
    const int rc = ko_get_product_rsdk_path(product, &own_path);
    // Takes ownership at once, so the path is freed even if copying it into the string throws.
    std::unique_ptr<char, void (*)(void *)> own(own_path, std::free);
    if (rc == KO_OK && own) {
      rsdk_path = own.get();
    } else if (default_rsdk_path_) {
      rsdk_path = default_rsdk_path_;
    }
    members_.push_back(std::make_unique<LibraryGrouper>(log_, product, std::move(rsdk_path)));
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ProductGrouper::remove_member(const char *product) {
  if (product == nullptr) return KO_OK;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if ((*it)->product() == product) {
      // Erasing destroys the grouper, whose destructor closes its libraries whatever their
      // reference counts.
      members_.erase(it);
      break;
    }
  }
  return KO_OK;
}

void ProductGrouper::release() {
  for (auto &member : members_) member->release();
  members_.clear();
  default_rsdk_path_.reset();
}

}  // namespace ko::dispatcher
