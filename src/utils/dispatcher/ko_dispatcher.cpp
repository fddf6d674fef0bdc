// The library dispatcher: one per process, created by the first initialize
// and freed by the deinitialize that drops the last reference. Creation and
// destruction happen under one process-wide lock, so concurrent initialize
// and deinitialize calls always agree on one dispatcher, and a dispatcher
// ended by its last deinitialize is made afresh by the next initialize.
#include "ko/ko_dispatcher.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "ko/ko_logger.h"
#include "ko_utils_dl.h"
#include "utils/conf/ko_conf_file.h"
#include "utils/dispatcher/ko_grouper.h"

namespace {

constexpr const char kModule[] = "dispatcher";
constexpr std::size_t kLogMessageSize = 2048;
constexpr std::size_t kSymbolNameSize = 256;

class HookLog final : public ko::dispatcher::Log {
 public:
  void write(int severity, const char *format, ...) override {
    va_list args;
    va_start(args, format);
    vwrite(severity, kModule, format, args);
    va_end(args);
  }

  void vwrite(int severity, const char *module, const char *format, va_list args) {
    // Without a hook nothing is formatted.
    if (hook == nullptr) return;
    char message[kLogMessageSize];
    std::vsnprintf(message, sizeof(message), format, args);
    hook(severity, module, message, user_data);
  }

  ko_dispatcher_log_cb_t hook = nullptr;
  void *user_data = nullptr;
};

}  // namespace

struct ko_dispatcher_methods_t {
  int (*init)(ko_dispatcher_t *dispatcher, const char *default_rsdk_path);
  int (*load)(ko_dispatcher_t *dispatcher, const char *group, const char *product,
              const char *library_file, unsigned int *version, const char *const *names,
              void ***table, std::size_t count);
  int (*unload)(ko_dispatcher_t *dispatcher, const char *product, const char *library_file);
  int (*deinit)(ko_dispatcher_t *dispatcher);
};

struct ko_dispatcher_s {
  const ko_dispatcher_methods_t *methods = nullptr;
  std::recursive_mutex mutex;
  std::atomic<int> ref_count{0};
  // The hook is read and changed only with the mutex held.
  HookLog log;
  ko::dispatcher::ProductGrouper products{log};
};

namespace {

std::mutex g_singleton_lock;
ko_dispatcher_s *g_singleton = nullptr;  // guarded by g_singleton_lock

const char *text_or_null(const char *text) {
  return text != nullptr ? text : "(null)";
}

int dispatcher_init(ko_dispatcher_t *dispatcher, const char *default_rsdk_path) {
  try {
    dispatcher->products.init(default_rsdk_path);
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Calls "<group>_get_version" of the library with the caller's version
// variable; when it answers 0 the library remembers the variable, which is
// reset to 0 when the library is closed.
void load_version(ko_dispatcher_t *dispatcher, ko::dispatcher::LibraryEntry &entry,
                  const char *group, unsigned int *version) {
  char name[kSymbolNameSize];
  const int len = std::snprintf(name, sizeof(name), "%s%s", group, "_get_version");
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof(name)) {
    dispatcher->log.write(KO_LOG_SEV_ERROR, "dispatcher version function name of %s too long",
                          group);
    return;
  }
  dispatcher->log.write(KO_LOG_SEV_DEBUG, "dispatcher dl_sym %p, %s", entry.handle, name);
  auto fn = reinterpret_cast<ko_dispatcher_version_fn_t>(ko_dl_sym(entry.handle, name));
  if (fn == nullptr) {
    dispatcher->log.write(KO_LOG_SEV_INFO, "dispatcher dl_sym %p, %s not found, last error <%d>",
                          entry.handle, name, errno);
    return;
  }
  dispatcher->log.write(KO_LOG_SEV_DEBUG, "dispatcher dl_sym %p, %s found", entry.handle, name);
  if (fn(version) == 0) entry.version = version;
}

int load_steps(ko_dispatcher_t *dispatcher, const char *group, const char *product,
               const char *library_file, const char *const *names, void ***table, std::size_t count,
               ko::dispatcher::LibraryEntry **loaded) {
  auto &log = dispatcher->log;
  // Both names become one entry of a folder: nothing may lead out of it.
  if (!ko::conf::is_safe_file_name(product) || !ko::conf::is_safe_file_name(library_file)) {
    log.write(KO_LOG_SEV_ERROR, "ko_dispatcher_load refuses product <%s> library <%s>", product,
              library_file);
    return KO_ERROR_BAD_ARGUMENT;
  }
  if (table == nullptr || names == nullptr || count == 0) return KO_ERROR_BAD_ARGUMENT;
  int rc = dispatcher->products.add_member(product);
  if (rc != KO_OK) {
    log.write(KO_LOG_SEV_ERROR, "ko_grouper_add_member failed <%d>", rc);
    return rc;
  }
  ko::dispatcher::LibraryGrouper *libraries = dispatcher->products.find_member(product);
  if (libraries == nullptr) {
    log.write(KO_LOG_SEV_ERROR, "ko_grouper_find_member for product failed <%d>",
              KO_ERROR_BAD_ARGUMENT);
    return KO_ERROR_BAD_ARGUMENT;
  }
  rc = libraries->add_member(library_file);
  if (rc != KO_OK) {
    log.write(KO_LOG_SEV_ERROR, "ko_grouper_add_member library failed <%d>", rc);
    return rc;
  }
  ko::dispatcher::LibraryEntry *entry = libraries->find_member(library_file);
  if (entry == nullptr) {
    log.write(KO_LOG_SEV_ERROR, "ko_grouper_find_member library failed <%d>",
              KO_ERROR_BAD_ARGUMENT);
    return KO_ERROR_BAD_ARGUMENT;
  }
  *loaded = entry;
  if (*table != nullptr) {
    log.write(KO_LOG_SEV_DEBUG, "sym_addr_table is not null");
    return KO_OK;
  }
  log.write(KO_LOG_SEV_DEBUG, "ko_grouper_load_sym_table");
  // A library that was open already got a reference from add_member above; a
  // new table of the same caller does not keep it.
  int refs = entry->ref_count.load(std::memory_order_acquire);
  if (refs > 1) entry->ref_count.fetch_sub(1, std::memory_order_acq_rel);
  rc = libraries->load_sym_table(library_file, names, table, count);
  if (rc != KO_OK) log.write(KO_LOG_SEV_ERROR, "ko_grouper_load_sym_table failed <%d>", rc);
  return rc;
}

int dispatcher_load(ko_dispatcher_t *dispatcher, const char *group, const char *product,
                    const char *library_file, unsigned int *version, const char *const *names,
                    void ***table, std::size_t count) {
  dispatcher->log.write(KO_LOG_SEV_INFO, "ko_dispatcher_load %p %s:%s:%s",
                        static_cast<void *>(dispatcher), text_or_null(group), text_or_null(product),
                        text_or_null(library_file));
  ko::dispatcher::LibraryEntry *entry = nullptr;
  const int rc = load_steps(dispatcher, group, product, library_file, names, table, count, &entry);
  if (entry != nullptr && version != nullptr && *version == 0 && group != nullptr) {
    load_version(dispatcher, *entry, group, version);
  }
  dispatcher->log.write(KO_LOG_SEV_INFO, "ko_dispatcher_load returns <%d>", rc);
  return rc;
}

int dispatcher_unload(ko_dispatcher_t *dispatcher, const char *product, const char *library_file) {
  if (product == nullptr || library_file == nullptr) return KO_ERROR_DISPATCHER_UNLOAD_FAILED;
  ko::dispatcher::LibraryGrouper *libraries = dispatcher->products.find_member(product);
  if (libraries == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return libraries->remove_member(library_file);
}

int dispatcher_deinit(ko_dispatcher_t *dispatcher) {
  dispatcher->products.release();
  return KO_OK;
}

const ko_dispatcher_methods_t kMethods = {dispatcher_init, dispatcher_load, dispatcher_unload,
                                          dispatcher_deinit};

// A reference on the dispatcher that exists now, or NULL; for the calls that
// use the dispatcher without creating it.
ko_dispatcher_t *acquire_existing() {
  std::lock_guard<std::mutex> guard(g_singleton_lock);
  if (g_singleton == nullptr) return nullptr;
  g_singleton->ref_count.fetch_add(1, std::memory_order_acq_rel);
  return g_singleton;
}

}  // namespace

extern "C" {

KO_API int ko_dispatcher_initialize(const char *default_rsdk_path, ko_dispatcher_t **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    if (g_singleton != nullptr) {
      g_singleton->ref_count.fetch_add(1, std::memory_order_acq_rel);
      *out = g_singleton;
      return KO_OK;
    }
  }
  // A new dispatcher is made and initialised before it is published, so the
  // process-wide lock is never held while a dispatcher's own lock is taken
  // (the order is always dispatcher lock, then process-wide lock).
  auto *made = new (std::nothrow) ko_dispatcher_s();
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  made->methods = &kMethods;
  int rc;
  {
    std::lock_guard<std::recursive_mutex> lock(made->mutex);
    rc = made->methods->init(made, default_rsdk_path);
  }
  if (rc != KO_OK) {
    delete made;
    return KO_ERROR_DISPATCHER_INIT_FAILED;
  }
  ko_dispatcher_s *unused = made;
  {
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    if (g_singleton == nullptr) {
      g_singleton = made;
      unused = nullptr;
    }
    g_singleton->ref_count.fetch_add(1, std::memory_order_acq_rel);
    *out = g_singleton;
  }
  // Another thread published its dispatcher first; this one never held a
  // library.
  delete unused;
  return KO_OK;
}

KO_API int ko_dispatcher_deinitialize(ko_dispatcher_t *dispatcher) {
  if (dispatcher == nullptr) return KO_ERROR_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    // A dispatcher that already ended holds no reference any more.
    if (dispatcher != g_singleton) return KO_OK;
    if (dispatcher->ref_count.load(std::memory_order_acquire) <= 0) return KO_OK;
    // Pinned, so that it stays while this call waits for its lock.
    dispatcher->ref_count.fetch_add(1, std::memory_order_acq_rel);
  }
  bool last = false;
  {
    std::lock_guard<std::recursive_mutex> lock(dispatcher->mutex);
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    last = dispatcher->ref_count.fetch_sub(2, std::memory_order_acq_rel) == 2;
    if (last) {
      // Closed while still published: a concurrent initialize waits and then
      // sees every table variable cleared.
      dispatcher->methods->deinit(dispatcher);
      g_singleton = nullptr;
    }
  }
  if (last) delete dispatcher;
  return KO_OK;
}

KO_API int ko_dispatcher_lock(ko_dispatcher_t **out) {
  if (out == nullptr) return KO_OK;
  const int rc = ko_dispatcher_initialize(nullptr, out);
  if (rc == KO_OK) (*out)->mutex.lock();
  return rc;
}

KO_API int ko_dispatcher_unlock(ko_dispatcher_t *dispatcher) {
  if (dispatcher == nullptr) return KO_OK;
  dispatcher->mutex.unlock();
  return ko_dispatcher_deinitialize(dispatcher);
}

KO_API int ko_dispatcher_load_library(const char *group, const char *product,
                                      const char *library_file, unsigned int *version,
                                      const char *const *names, void ***table, size_t count) {
  if (product == nullptr || library_file == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_dispatcher_t *dispatcher = acquire_existing();
  if (dispatcher == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = KO_ERROR_DISPATCHER_LOAD_FAILED;
  if (dispatcher->methods != nullptr && dispatcher->methods->load != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(dispatcher->mutex);
    rc = dispatcher->methods->load(dispatcher, group, product, library_file, version, names, table,
                                   count);
    if (rc != KO_OK) rc = KO_ERROR_DISPATCHER_LOAD_FAILED;
  }
  ko_dispatcher_deinitialize(dispatcher);
  return rc;
}

KO_API int ko_dispatcher_unload_library(const char *product, const char *library_file) {
  if (product == nullptr || library_file == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_dispatcher_t *dispatcher = acquire_existing();
  if (dispatcher == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = KO_ERROR_DISPATCHER_UNLOAD_FAILED;
  if (dispatcher->methods != nullptr && dispatcher->methods->unload != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(dispatcher->mutex);
    rc = dispatcher->methods->unload(dispatcher, product, library_file);
    if (rc != KO_OK) rc = KO_ERROR_DISPATCHER_UNLOAD_FAILED;
  }
  ko_dispatcher_deinitialize(dispatcher);
  return rc;
}

KO_API int ko_dispatcher_set_logger_cb(ko_dispatcher_t *dispatcher, ko_dispatcher_log_cb_t hook,
                                       void *user_data) {
  if (dispatcher == nullptr) return KO_OK;
  std::lock_guard<std::recursive_mutex> lock(dispatcher->mutex);
  dispatcher->log.hook = hook;
  dispatcher->log.user_data = user_data;
  return KO_OK;
}

KO_API void ko_dispatcher_internal_log_function(int severity, const char *module,
                                                const char *format, ...) {
  if (format == nullptr) return;
  ko_dispatcher_t *dispatcher = acquire_existing();
  if (dispatcher == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(dispatcher->mutex);
    va_list args;
    va_start(args, format);
    dispatcher->log.vwrite(severity, module, format, args);
    va_end(args);
  }
  ko_dispatcher_deinitialize(dispatcher);
}

}  // extern "C"
