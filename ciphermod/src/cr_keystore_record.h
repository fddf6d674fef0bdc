// The keystore: one encrypted record per asymmetric key in the keystore
// directory, the persistent key handle and the record text, and the
// conversion between handles and run-time keys. Functions answer status
// codes unless their comment says they answer 1 for success and 0 for
// failure.
#pragma once

#include <cstdint>
#include <string>

#include "cr_internal.h"

// Longest key file path (the joined directory, separator and identifier).
constexpr size_t kKeyFilePathMax = 2046;
// Largest key file, and so largest record text.
constexpr uint32_t kKeyRecordMax = 8192;

struct keystore_key_t {
  cr_item_t *key = nullptr;  // key value (owned)
  std::string identifier;
  uint32_t cipher = 0;     // key class
  uint32_t type = 0;       // key type
  uint32_t length = 0;     // bits
  uint32_t asymtype = 0;   // asymmetric type
  uint32_t algorithm = 0;  // symmetric algorithm id
  uint32_t keyformat = 0;  // key format
  uint32_t mode = 0;       // 1 when written outside CR_MODE_DEFAULT
  std::string directory;
};

uint32_t keystore_key_new(const char *directory, const char *identifier, keystore_key_t **handle);
uint32_t keystore_key_exists(const char *directory, const char *identifier, uint32_t *state);
uint32_t keystore_key_read(cr_lib_t *lib, keystore_key_t *handle);
uint32_t keystore_key_write(cr_lib_t *lib, keystore_key_t *handle);
uint32_t keystore_key_remove(keystore_key_t *handle);
uint32_t keystore_key_free(keystore_key_t *handle);
uint32_t keystore_key_get_key(const keystore_key_t *handle, cr_item_t **item);
uint32_t keystore_key_set_key(keystore_key_t *handle, const cr_item_t *item);

uint32_t keystore_key_get_cipher(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_cipher(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_keytype(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_keytype(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_keylength(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_keylength(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_asymmetric_keytype(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_asymmetric_keytype(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_algorithm_id(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_algorithm_id(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_key_format(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_key_format(keystore_key_t *handle, uint32_t value);
uint32_t keystore_key_get_lib_mode(const keystore_key_t *handle, uint32_t *value);
uint32_t keystore_key_set_lib_mode(keystore_key_t *handle, uint32_t value);

// Record encryption under the keystore key and IV (AES-256-CBC, PKCS#7
// padding). *out is malloc'd; the caller frees it.
uint32_t encrypt_buffer_using_keystore_key(cr_lib_t *lib, const unsigned char *in, uint32_t len,
                                           unsigned char **out, uint32_t *outlen);
uint32_t decrypt_buffer_using_keystore_key(cr_lib_t *lib, const unsigned char *in, uint32_t len,
                                           unsigned char **out, uint32_t *outlen);

// The record text of a handle, exactly as stored before encryption.
// 0, 1 (value too large), 9 (no key value), 4.
uint32_t format_key_record(const keystore_key_t *handle, std::string *text);
// Parses a record text into the handle (CR_KEY_RECORD_UNREADABLE when
// malformed). text need not be terminated.
uint32_t parse_key_record(const char *text, size_t len, keystore_key_t *handle);

// Path of the key file (1/0). Refuses identifiers that would leave the
// directory and paths longer than kKeyFilePathMax.
int get_key_file_name(const char *directory, const char *identifier, std::string *path);

uint32_t rkey_to_keystore_key(cr_lib_t *lib, const cr_rkey_t *rkey, keystore_key_t *handle);
uint32_t keystore_key_to_rkey(cr_lib_t *lib, const keystore_key_t *handle, cr_rkey_t **rkey);

// Mode switch check: when the library-mode flag of the first keystore file
// disagrees with the current mode, the officer's keystore is emptied and a
// user's load is refused (CR_ALREADY_INITIALIZED).
uint32_t get_last_lib_mode(cr_lib_t *lib, int *switched);
uint32_t check_mode_switch(cr_lib_t *lib);
