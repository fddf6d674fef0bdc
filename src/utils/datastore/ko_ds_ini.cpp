// Ini-file datastore: the whole file as an ini table in memory, written back
// when the datastore is released.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ko/ko_ds_ini.h"
#include "ko/ko_text_conversion.h"
#include "ko_ds_internal.h"
#include "ko_utils_file.h"
#include "ko_utils_folder.h"
#include "ko_utils_ini.h"
#include "ko_utils_replace.h"

namespace {

using ko::ds::guarded;

// Longest path the platform's file calls take, terminator included.
constexpr std::size_t kMaxPath = 260;

struct Ini : ko::ds::Record {
  explicit Ini(ko_ini_table_t *t, int flag);
  ~Ini() { ini_release_table(table); }
  std::mutex lock;
  int write_back;
  ko_ini_table_t *table;
};

Ini *ini_record(ko_ds_t *ds) {
  return ko::ds::record<Ini>(ds);
}

// The entry's bytes for a value; 806 for a value that has no stored form.
int stored_form(const ko_variant_t *value, std::string &out) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  if (ko_variant_get_type(value, &type) != KO_OK) return KO_ERROR_DS_WRITE_FAILED;
  if (ko::ds::is_integer_or_bool(type)) {
    return ko::ds::integer_text(value, type, out) == KO_OK ? KO_OK : KO_ERROR_DS_WRITE_FAILED;
  }
  switch (type) {
    case KO_VARTYPE_DOUBLE:
    case KO_VARTYPE_FLOAT:
    case KO_VARTYPE_TABLE:
    case KO_VARTYPE_ARRAY:
      return ko::ds::serialize(value, out) == KO_OK ? KO_OK : KO_ERROR_DS_WRITE_FAILED;
    case KO_VARTYPE_RAW:
    case KO_VARTYPE_STRING: {
      const unsigned char *bytes = nullptr;
      std::size_t size = 0;
      if (ko_variant_get_raw(value, &bytes, &size) != KO_OK) return KO_ERROR_DS_WRITE_FAILED;
      out.assign(reinterpret_cast<const char *>(bytes), size);
      return KO_OK;
    }
    default:
      return KO_ERROR_DS_WRITE_FAILED;  // null has no stored form
  }
}

int ini_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  Ini *ini = ini_record(ds);
  // The file is written back even when this set fails.
  std::lock_guard guard(ini->lock);
  ini->write_back = 1;
  return guarded([&] {
    if (!ini_check_section(ini->table, path) && !ini_create_section(ini->table, path)) {
      return KO_ERROR_DS_WRITE_FAILED;
    }
    std::string bytes;
    int rc = stored_form(value, bytes);
    if (rc != KO_OK) return rc;
    if (!ini_create_entry(ini->table, path, key, bytes.data(), bytes.size(), 0)) {
      return KO_ERROR_DS_WRITE_FAILED;
    }
    return KO_OK;
  });
}

// The entry's bytes, read under the lock.
int read_entry(Ini *ini, const char *path, const char *key, std::vector<char> &bytes) {
  std::lock_guard guard(ini->lock);
  if (!ini_check_section(ini->table, path)) return KO_ERROR_DS_PATH_NOT_FOUND;
  if (!ini_check_entry(ini->table, path, key)) return KO_ERROR_DS_KEY_NOT_FOUND;
  long long length = ini_get_entry_value(ini->table, path, key, nullptr, 0);
  if (length < 0) return KO_ERROR_DS_READ_FAILED;
  bytes.assign(static_cast<std::size_t>(length) + 1, '\0');
  if (ini_get_entry_value(ini->table, path, key, bytes.data(), bytes.size()) != length) {
    return KO_ERROR_DS_READ_FAILED;
  }
  bytes.pop_back();  // the terminator stays readable through data()
  return KO_OK;
}

int ini_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
            ko_variant_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    std::vector<char> bytes;
    int rc = read_entry(ini_record(ds), path, key, bytes);
    if (rc != KO_OK) return rc;
    const std::size_t size = bytes.size();
    bytes.push_back('\0');
    if (ko::ds::is_integer_or_bool(wanted)) {
      return ko::ds::integer_from_text(bytes.data(), wanted, value);
    }
    if (wanted == KO_VARTYPE_RAW) return ko_variant_create_from_raw(bytes.data(), size, value);
    if (wanted == KO_VARTYPE_STRING) {
      return ko_variant_create_from_string(bytes.data(), size, value);
    }
    return ko::ds::deserialize(bytes.data(), size, value);
  });
}

int ini_rem(ko_ds_t *ds, const char *path, const char *key) {
  if (!ds || !path) return KO_ERROR_BAD_ARGUMENT;
  Ini *ini = ini_record(ds);
  std::lock_guard guard(ini->lock);
  ini->write_back = 1;
  if (!ini_check_section(ini->table, path)) return KO_ERROR_DS_PATH_NOT_FOUND;
  if (key) {
    if (!ini_check_entry(ini->table, path, key)) return KO_ERROR_DS_KEY_NOT_FOUND;
    return ini_delete_entry(ini->table, path, key) ? KO_OK : KO_ERROR_DS_DELETE_FAILED;
  }
  return ini_delete_section(ini->table, path) ? KO_OK : KO_ERROR_DS_DELETE_FAILED;
}

int ini_release(ko_ds_t *ds) {
  Ini *ini = ini_record(ds);
  int rc = KO_OK;
  {
    std::lock_guard guard(ini->lock);
    // A file that cannot be written is reported: its changes are lost.
    if (ini->write_back) rc = ini_write_table_to_file(ini->table, nullptr);
  }
  delete ini;
  return rc;
}

const ko_ds_methods_t kIniMethods = {
    ini_set, ini_get, nullptr, nullptr, ini_rem, ini_release, nullptr,
};

Ini::Ini(ko_ini_table_t *t, int flag) : Record(&kIniMethods), write_back(flag), table(t) {}

// Creates the file's folder when the file does not exist yet.
int prepare_folder(const char *path) {
  ko_stat_t st;
  if (ko_fstat(path, &st) != KO_ERROR_NOT_FOUND) return KO_OK;
  std::unique_ptr<char, decltype(&std::free)> folder(ko_dirname(path), &std::free);
  if (!folder || ko_mkpath(folder.get()) != KO_OK) return KO_ERROR_DS_CREATE_FAILED;
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_ds_ini_open(const char *path, int write_back, ko_ds_t **ds) {
  if (!path || !ds) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    // A path the platform cannot take whole is refused before anything is
    // created; it is never cut short. The file calls below take the UTF-8
    // path itself (on Windows they reach the system as UTF-16, and the code
    // page form would name another file), so the converted form is only
    // the check.
    char converted[kMaxPath];
    if (ko_path_convert_utf8_to_ansi_char(converted, sizeof converted, path) != KO_OK) {
      return KO_ERROR_CONVERSION_FAILED;
    }
    const char *file = path;
    int rc = prepare_folder(file);
    if (rc != KO_OK) return rc;
    ko_ini_table_t *table = create_table();
    if (!table) return KO_ERROR_DS_CREATE_FAILED;
    auto *ini = new (std::nothrow) Ini(table, write_back);
    if (!ini) {
      ini_release_table(table);
      return KO_ERROR_NO_MEMORY;
    }
    // A missing file gives an empty table. A file that cannot be read
    // whole is refused: writing back what could be read would drop the rest.
    ko_remove_dead_writer_files(file);
    rc = ini_read_table_from_file(table, file);
    if (rc != KO_OK && rc != KO_ERROR_NOT_FOUND) {
      delete ini;
      return rc == KO_ERROR_NO_MEMORY ? rc : KO_ERROR_DS_READ_FAILED;
    }
    *ds = ini;
    return KO_OK;
  });
}

}  // extern "C"
