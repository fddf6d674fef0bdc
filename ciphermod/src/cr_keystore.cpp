// The public keystore functions: store, test, load, destroy and zeroize
// persistent keys.
#include "cr_keystore.h"

#include <cstdlib>
#include <memory>

#include "cr_file_utils.h"
#include "cr_keystore_record.h"

namespace {

struct HandleFree {
  void operator()(keystore_key_t *h) const {
    if (keystore_key_free(h) != CR_OK)
      log_message(CR_LOG_ERROR, "Freeing the perisist key handle failed");
  }
};
using HandlePtr = std::unique_ptr<keystore_key_t, HandleFree>;

// The officer rule of key management: outside the default mode only the
// officer may change the keystore.
bool management_allowed(const cr_lib_t *lib) {
  uint32_t mode = 0;
  uint32_t role = 0;
  lib_mode_and_role(lib, &mode, &role);
  return mode == CR_MODE_DEFAULT || role == CR_ROLE_OFFICER;
}

const char *keystore_path(const cr_lib_t *lib) {
  return lib->settings != nullptr ? lib->settings->keystore_path : nullptr;
}

bool bad_identifier(const char *identifier) {
  if (is_plain_file_name(identifier)) return false;
  log_message(CR_LOG_ERROR, "Invalid key identifier");
  return true;
}

// Existence of the identifier's file: CR_OK with *state set, or the code
// the public functions answer.
uint32_t existence(const cr_lib_t *lib, const char *identifier, uint32_t *state) {
  const char *dir = keystore_path(lib);
  if (dir == nullptr) {
    log_message(CR_LOG_ERROR, "Keystore path not initialized");
    return CR_KEYSTORE_PATH_NOT_SET;
  }
  return keystore_key_exists(dir, identifier, state) == CR_OK ? CR_OK : CR_FAILURE;
}

}  // namespace

uint32_t cr_RKEY_to_persist(cr_lib_t *lib, const cr_rkey_t *rkey, const char *identifier) {
  if (lib == nullptr || rkey == nullptr || identifier == nullptr) return CR_BAD_PARAMETER;
  if (bad_identifier(identifier)) return CR_BAD_PARAMETER;
  if (!management_allowed(lib)) {
    log_message(CR_LOG_ERROR, "Saving keys in keystore is allowed only in officer role");
    return CR_NOT_ALLOWED;
  }
  if (rkey->key_class == CR_KEY_SYMMETRIC) {
    log_message(CR_LOG_ERROR, "Saving symmetric keys is not allowed");
    return CR_NOT_ALLOWED;
  }
  const char *dir = keystore_path(lib);
  if (dir == nullptr) return CR_KEYSTORE_PATH_NOT_SET;
  return guarded([&]() -> uint32_t {
    keystore_key_t *raw = nullptr;
    if (keystore_key_new(dir, identifier, &raw) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to create the persist key handle");
      return CR_FAILURE;
    }
    HandlePtr handle(raw);
    if (rkey_to_keystore_key(lib, rkey, handle.get()) != CR_OK) {
      log_message(CR_LOG_ERROR, "Converting RKEY to persist key handle failed");
      return CR_FAILURE;
    }
    if (keystore_key_write(lib, handle.get()) != CR_OK) {
      log_message(CR_LOG_ERROR, "Writing into keystore failed");
      return CR_FAILURE;
    }
    return CR_OK;
  });
}

uint32_t cr_RKEY_persist_exists(cr_lib_t *lib, const char *identifier, uint32_t *state) {
  if (lib == nullptr || state == nullptr) return CR_BAD_PARAMETER;
  if (identifier != nullptr && bad_identifier(identifier)) return CR_BAD_PARAMETER;
  return existence(lib, identifier, state);
}

uint32_t cr_RKEY_from_persist(cr_lib_t *lib, const char *identifier, cr_rkey_t **rkey) {
  if (lib == nullptr || rkey == nullptr) return CR_BAD_PARAMETER;
  if (identifier != nullptr && bad_identifier(identifier)) return CR_BAD_PARAMETER;
  uint32_t state = 0;
  uint32_t rc = existence(lib, identifier, &state);
  if (rc != CR_OK) return rc;
  if (state == CR_PERSIST_KEY_ABSENT) return CR_PERSIST_KEY_ABSENT;
  return guarded([&]() -> uint32_t {
    keystore_key_t *raw = nullptr;
    if (keystore_key_new(keystore_path(lib), identifier, &raw) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to create the persist key handle");
      return CR_FAILURE;
    }
    HandlePtr handle(raw);
    if (keystore_key_read(lib, handle.get()) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to read from keystore for this identifier");
      return CR_FAILURE;
    }
    if (keystore_key_to_rkey(lib, handle.get(), rkey) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to convert persistent key handle to RKEY ");
      return CR_FAILURE;
    }
    return CR_OK;
  });
}

uint32_t cr_RKEY_destroy(cr_lib_t *lib, const char *identifier) {
  if (lib == nullptr) return CR_BAD_PARAMETER;
  if (identifier != nullptr && bad_identifier(identifier)) return CR_BAD_PARAMETER;
  if (!management_allowed(lib)) {
    log_message(CR_LOG_ERROR, "Deleting keys from keystore is allowed only in officer role");
    return CR_NOT_ALLOWED;
  }
  uint32_t state = 0;
  uint32_t rc = existence(lib, identifier, &state);
  if (rc != CR_OK) return rc;
  if (state == CR_PERSIST_KEY_ABSENT) return CR_PERSIST_KEY_ABSENT;
  return guarded([&]() -> uint32_t {
    keystore_key_t *raw = nullptr;
    if (keystore_key_new(keystore_path(lib), identifier, &raw) != CR_OK) return CR_FAILURE;
    HandlePtr handle(raw);
    if (keystore_key_remove(handle.get()) != CR_OK) {
      log_message(CR_LOG_ERROR, "Removing the perisist key handle failed");
    }
    return CR_OK;
  });
}

uint32_t cr_RKEY_zeroize(cr_lib_t *lib) {
  if (lib == nullptr) return CR_BAD_PARAMETER;
  if (lib->settings == nullptr || lib->settings->keystore_path == nullptr) {
    return CR_KEYSTORE_PATH_NOT_SET;
  }
  if (lib->settings->role != CR_ROLE_OFFICER) {
    log_message(CR_LOG_ERROR, "Key zeroization is only allowed in officer role");
    return CR_BAD_PARAMETER;
  }
  return delete_files_in_folder(lib->settings->keystore_path, lib->settings->keystore_path_len) ==
                 CR_OK
             ? CR_OK
             : CR_FAILURE;
}

uint32_t get_last_lib_mode(cr_lib_t *lib, int *switched) {
  if (lib == nullptr || switched == nullptr || lib->settings == nullptr) return CR_BAD_PARAMETER;
  const cr_resource_list_t *s = lib->settings;
  char *name = nullptr;
  uint32_t rc = get_any_valid_files_in_folder(s->keystore_path, s->keystore_path_len, &name);
  if (rc != CR_OK) return rc;
  if (name == nullptr) {
    *switched = -1;
    return CR_OK;
  }
  return guarded([&]() -> uint32_t {
    std::unique_ptr<char, decltype(&free)> owned(name, free);
    keystore_key_t *raw = nullptr;
    uint32_t r = keystore_key_new(s->keystore_path, name, &raw);
    if (r != CR_OK) return r;
    std::unique_ptr<keystore_key_t, decltype(&keystore_key_free)> handle(raw, keystore_key_free);
    uint32_t flag = 0;
    r = keystore_key_read(lib, handle.get());
    if (r == CR_OK) r = keystore_key_get_lib_mode(handle.get(), &flag);
    if (r != CR_OK) return r;
    if (flag > 1) return CR_FAILURE;
    const bool default_mode = s->mode == CR_MODE_DEFAULT;
    if ((flag == 0 && !default_mode) || (flag == 1 && default_mode)) *switched = 1;
    return CR_OK;
  });
}

uint32_t check_mode_switch(cr_lib_t *lib) {
  if (lib == nullptr || lib->settings == nullptr) return CR_BAD_PARAMETER;
  if (lib->settings->keystore_path == nullptr) {
    log_message(CR_LOG_DEBUG, "Keystore is not initialized.");
    return CR_OK;
  }
  int switched = 0;
  if (get_last_lib_mode(lib, &switched) != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to get the last mode of library");
    return CR_FAILURE;
  }
  if (switched != 1) return CR_OK;
  if (lib->settings->role != CR_ROLE_OFFICER) {
    log_message(CR_LOG_ERROR, "Mode switching in user role is not allowed");
    return CR_ALREADY_INITIALIZED;
  }
  if (delete_files_in_folder(lib->settings->keystore_path, lib->settings->keystore_path_len) !=
      CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to clear the files in keystore");
    return CR_FAILURE;
  }
  return CR_OK;
}
