// The process-wide library context, its settings records and the
// certificate and CRL store writes.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cr_file_utils.h"
#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Keeps one library context per process and hands out counted references to it. A caller makes a
// settings record, fills in role and paths, and passes it to cr_LIB_load, which creates the
// context and takes the record over; a load with null settings joins the context that is already
// live. The last cr_LIB_unload frees the record together with the context. The functions here read
// and change global_context while holding the lock from get_global_lock, mostly by way of
// global_context_op. Certificate and CRL changes run through store_op, which takes role and
// directory from the loaded record.
cr_lib_t *global_context = nullptr;

// The static local is initialised once, with concurrent first callers waiting for it, so they
// share one lock. A null from a failed lock_create is kept too: later calls do not retry, and
// callers have to test for null.
cr_lock_t get_global_lock() {
  // Created on first use, lives until the process ends.
  static cr_lock_t lock = [] {
    cr_lock_t l = nullptr;
    return lock_create(&l) == 1 ? l : nullptr;
  }();
  return lock;
}

// The zeroed allocation leaves the paths null and their lengths 0; store_op relies on that to
// recognise a store that was never configured. The caller owns the record until a load succeeds
// with it.
cr_resource_list_t *new_resource_list(uint32_t mode) {
  auto *r = static_cast<cr_resource_list_t *>(ko::mem_calloc(1, sizeof(cr_resource_list_t)));
  if (r == nullptr) {
    log_message(CR_LOG_ERROR, "Memory allocation failure");
    return nullptr;
  }
  r->mode = mode;
  r->role = CR_ROLE_USER;
  return r;
}

// Common body of the keystore, certstore and crlstore setters; the two member pointers select
// which path and length pair is replaced.
uint32_t set_store_path(cr_resource_list_t *settings, const char *path, uint64_t len,
                        char *cr_resource_list_t::*field, uint64_t cr_resource_list_t::*field_len) {
  if (settings == nullptr || path == nullptr || len == 0) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  char *full = nullptr;
  uint64_t full_len = 0;
  uint32_t rc = create_max_path_format(path, len, &full, &full_len);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Conversion to maximum full path failed , %d", static_cast<int>(rc));
    return rc;
  }
  // The old path goes only after the new one exists, so a failed conversion leaves the record as
  // it was.
  free(settings->*field);
  settings->*field = full;
  settings->*field_len = full_len;
  return CR_OK;
}

enum class Store { kCert, kCrl };

// Log texts and missing-path status of one store, so that the error branches of store_op need not
// ask which store they serve.
struct StoreTexts {
  const char *add_role;
  const char *remove_role;
  const char *add_no_path;
  const char *remove_no_path;
  uint32_t no_path_code;
};

const StoreTexts &texts(Store store) {
  static const StoreTexts cert = {"Saving certs in certstore is allowed only in officer role",
                                  "Removing certs from certstore is allowed only in officer role",
                                  "certs path not initialized", "certs path not initialized",
                                  CR_CERTSTORE_PATH_NOT_SET};
  static const StoreTexts crl = {"Saving crls  in crlstore is allowed only in officer role",
                                 "Removing crls from crltstore is allowed only in officer role",
                                 "certs path not initialized", "crls path not initialized",
                                 CR_CRLSTORE_PATH_NOT_SET};
  return store == Store::kCert ? cert : crl;
}

// Adds (bytes non-null) or removes one file of a store directory.
uint32_t store_op(cr_lib_t *lib, Store store, const char *name, const unsigned char *bytes,
                  uint32_t len, bool add) {
  // Data is required for an add only; the remove functions pass null and 0.
  if (lib == nullptr || name == nullptr || (add && (bytes == nullptr || len == 0))) {
    return CR_BAD_PARAMETER;
  }
  // The name is joined to the store directory: it must stay inside it.
  if (!is_plain_file_name(name)) {
    log_message(CR_LOG_ERROR, "Invalid file name for the store");
    return CR_BAD_PARAMETER;
  }
  const StoreTexts &t = texts(store);
  uint32_t mode = 0;
  uint32_t role = 0;
  // Besides fetching the role, this fails when no settings are attached, so lib->settings can be
  // dereferenced below. The mode plays no part in store changes.
  if (!lib_mode_and_role(lib, &mode, &role)) return CR_BAD_PARAMETER;
  // The role is tested before the directory: a user-role caller gets CR_NOT_ALLOWED even if the
  // store has no path.
  if (role != CR_ROLE_OFFICER) {
    log_message(CR_LOG_ERROR, "%s", add ? t.add_role : t.remove_role);
    return CR_NOT_ALLOWED;
  }
  const char *dir =
      store == Store::kCert ? lib->settings->certstore_path : lib->settings->crlstore_path;
  if (dir == nullptr) {
    log_message(CR_LOG_ERROR, "%s", add ? t.add_no_path : t.remove_no_path);
    return t.no_path_code;
  }
  char path[kStorePathMax + 1];
  // One byte of the buffer is held back for the terminator, so the limit is kStorePathMax. A
  // result above it means the joined path did not fit, and no file is touched under a shortened
  // name.
  if (create_concatenated_string(path, sizeof path - 1, dir, kPathSeparator, name) >
      sizeof path - 1) {
    return CR_FAILURE;
  }
  path[sizeof path - 1] = '\0';
  return add ? write_file(path, bytes, len) : delete_file(path);
}

}  // namespace

// ---------------------------------------------------------------- settings

cr_resource_list_t *cr_get_default_resource_list(void) {
  return new_resource_list(CR_MODE_DEFAULT);
}
cr_resource_list_t *cr_get_fips140_resource_list(void) {
  return new_resource_list(CR_MODE_FIPS140);
}
cr_resource_list_t *cr_get_fips140_ssl_resource_list(void) {
  return new_resource_list(CR_MODE_FIPS140_SSL);
}

// Frees the strings but not the record. Resetting pointers and lengths makes a second call
// harmless, since free accepts null.
void free_resource_list_paths(cr_resource_list_t *settings) {
  if (settings == nullptr) return;
  char **paths[4] = {&settings->keystore_path, &settings->certstore_path, &settings->crlstore_path,
                     &settings->crypto_path};
  for (char **p : paths) {
    free(*p);
    *p = nullptr;
  }
  settings->keystore_path_len = 0;
  settings->certstore_path_len = 0;
  settings->crlstore_path_len = 0;
  settings->crypto_path_len = 0;
}

// For records that no load has taken over. After a successful load the record belongs to the
// context, and the last unload frees it.
uint32_t cr_free_resource_list(cr_resource_list_t *settings) {
  if (settings == nullptr) return CR_BAD_PARAMETER;
  cr_lock_t lock = get_global_lock();
  if (lock == nullptr || lock_lock(lock) != 1) return CR_FAILURE;
  // The comparison needs the lock because a load or unload in another thread may be changing
  // global_context.
  bool in_use = global_context != nullptr && global_context->settings == settings;
  lock_unlock(lock);
  if (in_use) return CR_NOT_ALLOWED;
  free_resource_list_paths(settings);
  free(settings);
  return CR_OK;
}

// The role is stored in the record itself, and lib_mode_and_role reads it afresh on each call, so
// the change also reaches a context already loaded with this record.
uint32_t cr_LIB_set_officer_role(cr_resource_list_t *settings) {
  if (settings == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  settings->role = CR_ROLE_OFFICER;
  return CR_OK;
}

uint32_t cr_LIB_set_keystore_path(cr_resource_list_t *settings, const char *path, uint64_t len) {
  return set_store_path(settings, path, len, &cr_resource_list_t::keystore_path,
                        &cr_resource_list_t::keystore_path_len);
}

uint32_t cr_LIB_set_certstore_path(cr_resource_list_t *settings, const char *path, uint64_t len) {
  return set_store_path(settings, path, len, &cr_resource_list_t::certstore_path,
                        &cr_resource_list_t::certstore_path_len);
}

uint32_t cr_LIB_set_crlstore_path(cr_resource_list_t *settings, const char *path, uint64_t len) {
  return set_store_path(settings, path, len, &cr_resource_list_t::crlstore_path,
                        &cr_resource_list_t::crlstore_path_len);
}

uint32_t cr_LIB_set_crypto_path(cr_resource_list_t *settings, const char *path, uint64_t len) {
  if (settings == nullptr || path == nullptr || len == 0) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  // The path may lack a terminator within len bytes, so strnlen bounds the scan. With len 10 and
  // the text "abc", n is 3 and 4 zeroed bytes are allocated, the last one serving as terminator.
  size_t n = strnlen(path, static_cast<size_t>(len));
  auto *copy = static_cast<char *>(ko::mem_calloc(n + 1, 1));
  if (copy == nullptr) {
    log_message(CR_LOG_ERROR, "Memory allocation failure");
    return CR_NO_MEMORY;
  }
  memcpy(copy, path, n);
  // Released after the copy is complete, so running out of memory keeps the previous path.
  free(settings->crypto_path);
  settings->crypto_path = copy;
  settings->crypto_path_len = len;
  return CR_OK;
}

uint32_t cr_LIB_set_logger_cb(cr_logger_cb_t callback) {
  if (callback == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  register_logger(callback);
  return CR_OK;
}

// ---------------------------------------------------------------- context

uint32_t global_context_op(int operation, cr_lib_t **lib) {
  cr_lock_t global_lock = get_global_lock();
  if (global_lock == nullptr) {
    log_message(CR_LOG_ERROR, "Unable to create lock object");
    return CR_FAILURE;
  }
  // Only the LOCK and UNLOCK operations touch the lock. CREATE, GET and DESTROY expect the caller
  // to hold it already, which lets cr_LIB_load run several of them as one step.
  switch (operation) {
    case GLOBAL_CONTEXT_LOCK:
      if (lock_lock(global_lock) != 1) {
        log_message(CR_LOG_ERROR, "Unable to lock ciphermod global context");
        return CR_FAILURE;
      }
      return CR_OK;
    case GLOBAL_CONTEXT_UNLOCK:
      if (lock_unlock(global_lock) != 1) {
        log_message(CR_LOG_ERROR, "Unable to unlock ciphermod global context");
        return CR_FAILURE;
      }
      return CR_OK;
    case GLOBAL_CONTEXT_CREATE: {
      if (lib == nullptr) return CR_FAILURE;
      if (global_context != nullptr) {
        log_message(CR_LOG_ERROR, "Multiple crypto library initialization attempt");
        return CR_ALREADY_INITIALIZED;
      }
      auto *ctx = new (std::nothrow) cr_lib_t;
      if (ctx == nullptr) {
        log_message(CR_LOG_ERROR, "Memory allocation failure");
        return CR_NO_MEMORY;
      }
      // The count stays 0 until cr_LIB_load has finished its setup and stores 1.
      ctx->refcount.store(0, std::memory_order_relaxed);
      ctx->settings = nullptr;
      global_context = ctx;
      *lib = ctx;
      return CR_OK;
    }
    case GLOBAL_CONTEXT_GET:
      if (lib == nullptr) return CR_FAILURE;
      if (global_context == nullptr) return CR_NOT_INITIALIZED;
      *lib = global_context;
      return CR_OK;
    case GLOBAL_CONTEXT_DESTROY:
      // Deletes the context only. Its settings record must be freed or detached beforehand, as the
      // pointer to it is lost here.
      delete global_context;
      global_context = nullptr;
      if (lib != nullptr) *lib = nullptr;
      return CR_OK;
    default:
      return CR_FAILURE;
  }
}

// Returns false and leaves both outputs untouched when there is no context or no settings, so
// callers preset their variables.
bool lib_mode_and_role(const cr_lib_t *lib, uint32_t *mode, uint32_t *role) {
  if (lib == nullptr || lib->settings == nullptr) return false;
  *mode = lib->settings->mode;
  *role = lib->settings->role;
  return true;
}

uint32_t LIB_get_mode_and_role(const cr_lib_t *lib, uint32_t *mode, uint32_t *role) {
  if (lib == nullptr || mode == nullptr || role == nullptr) return CR_BAD_PARAMETER;
  lib_mode_and_role(lib, mode, role);
  return CR_OK;
}

// Null settings ask for another reference to the live context and fail with CR_NOT_INITIALIZED if
// there is none. Non-null settings ask for the first load and fail with CR_ALREADY_INITIALIZED if
// a context exists; the record then stays with the caller.
uint32_t cr_LIB_load(cr_resource_list_t *settings, cr_lib_t **lib) {
  if (lib == nullptr) return CR_BAD_PARAMETER;
  uint32_t rc = global_context_op(GLOBAL_CONTEXT_LOCK, nullptr);
  if (rc != CR_OK) return rc;
  cr_lib_t *ctx = nullptr;
  // The lock is held from here to the end, so no other thread can create or destroy the context
  // between this lookup and the action chosen from it.
  bool exists = global_context_op(GLOBAL_CONTEXT_GET, &ctx) == CR_OK;
  if (settings == nullptr) {
    if (exists) {
      ctx->refcount.fetch_add(1, std::memory_order_acq_rel);
      *lib = ctx;
      rc = CR_OK;
    } else {
      *lib = nullptr;
      rc = CR_NOT_INITIALIZED;
    }
  } else if (exists) {
    *lib = nullptr;
    rc = CR_ALREADY_INITIALIZED;
  } else {
    rc = global_context_op(GLOBAL_CONTEXT_CREATE, &ctx);
    if (rc == CR_OK) {
      // Attached before the keystore key is prepared, because that step receives only the context.
      ctx->settings = settings;
      // Both FIPS resource lists have a mode other than CR_MODE_DEFAULT, so either one switches
      // FIPS on. Each later step runs only if the one before succeeded.
      if (settings->mode != CR_MODE_DEFAULT) rc = crypto_set_fips_mode(1);
      if (rc == CR_OK) rc = prepare_keystore_encryption_key(ctx);
      if (rc == CR_OK) {
        // Writers killed between writing and renaming leave temporary files
        // in the stores that no later write of theirs will take.
        for (const char *dir :
             {settings->keystore_path, settings->certstore_path, settings->crlstore_path}) {
          remove_dead_writer_files(dir);
        }
        // This is the first reference, held by the caller of this load.
        ctx->refcount.store(1, std::memory_order_release);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
        *lib = ctx;
      } else {
        ctx->settings = nullptr;  // a failed load leaves the record to the caller
        // Passing lib also sets the caller's pointer to null.
        global_context_op(GLOBAL_CONTEXT_DESTROY, lib);
      }
    } else {
      *lib = nullptr;
    }
  }
  // Every path after the lock was taken ends here, failures included; a return placed earlier
  // would leave the lock held.
  global_context_op(GLOBAL_CONTEXT_UNLOCK, nullptr);
  return rc;
}

// Gives back one reference and clears the caller's pointer. Each successful load needs one
// matching unload.
uint32_t cr_LIB_unload(cr_lib_t **lib) {
  if (lib == nullptr || *lib == nullptr) {
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = global_context_op(GLOBAL_CONTEXT_LOCK, nullptr);
  if (rc != CR_OK) return rc;
  if (*lib != global_context) {
    // Not the live context (already unloaded): nothing of it may be touched.
    global_context_op(GLOBAL_CONTEXT_UNLOCK, nullptr);
    log_message(CR_LOG_ERROR, "Bad parameter");
    return CR_BAD_PARAMETER;
  }
  cr_lib_t *ctx = *lib;
  free_keystore_encryption_key(ctx);
  // fetch_sub returns the count before the subtraction. After two loads the first unload sees 2
  // and only clears the pointer; the second sees 1 and tears the context down.
  if (ctx->refcount.fetch_sub(1, std::memory_order_acq_rel) > 1) {
    *lib = nullptr;
  } else {
    // The record given to the first load is freed here, so its creator must not use it after the
    // last unload.
    cr_resource_list_t *settings = ctx->settings;
    free_resource_list_paths(settings);
    free(settings);
    clear_keystore_secrets();
    global_context_op(GLOBAL_CONTEXT_DESTROY, lib);
  }
  global_context_op(GLOBAL_CONTEXT_UNLOCK, nullptr);
  return CR_OK;
}

uint32_t cr_LIB_perform_all_self_tests(cr_lib_t *lib) {
  return lib == nullptr ? CR_BAD_PARAMETER : CR_OK;
}

// Needs the officer role and a configured certstore path; name is a bare file name, not a path.
uint32_t cr_LIB_add_cert(cr_lib_t *lib, const char *name, const unsigned char *bytes,
                         uint32_t len) {
  return store_op(lib, Store::kCert, name, bytes, len, true);
}

uint32_t cr_LIB_remove_cert(cr_lib_t *lib, const char *name) {
  return store_op(lib, Store::kCert, name, nullptr, 0, false);
}

uint32_t cr_LIB_add_crl(cr_lib_t *lib, const char *name, const unsigned char *bytes, uint32_t len) {
  return store_op(lib, Store::kCrl, name, bytes, len, true);
}

// Follows the same role and name rules as adding, but against the crlstore directory.
uint32_t cr_LIB_remove_crl(cr_lib_t *lib, const char *name) {
  return store_op(lib, Store::kCrl, name, nullptr, 0, false);
}
