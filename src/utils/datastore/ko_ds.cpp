// The datastore interface: typed wrappers around the seven operations of
// every backend, the iterator calls and the one release function.
#include "ko_ds_internal.h"

namespace {

using ko::ds::guarded;

// Callers must have checked ds already. A backend that leaves the set slot null is reported as
// KO_ERROR_NOT_SUPPORTED, so an operation can be left out of a method table without a stub.
int call_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds->methods || !ds->methods->set) return KO_ERROR_NOT_SUPPORTED;
  return ds->methods->set(ds, path, key, value);
}

// When the backend has no get slot, value is left as the caller passed it. On success the caller
// holds the variant and owes its release.
int call_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
             ko_variant_t **value) {
  if (!ds->methods || !ds->methods->get) return KO_ERROR_NOT_SUPPORTED;
  return ds->methods->get(ds, path, key, wanted, value);
}

// A null key is allowed here and asks about the path itself; both public exists calls rely on
// this.
int call_exists(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists) {
  if (!ds->methods || !ds->methods->exists) return KO_ERROR_NOT_SUPPORTED;
  return ds->methods->exists(ds, path, key, exists);
}

// Wraps a value made by `make` in a variant, stores it and drops the variant.
template <class Make>
int set_made(ko_ds_t *ds, const char *path, const char *key, Make &&make) {
  ko_variant_t *value = nullptr;
  int rc = make(&value);
  // A failed make ends the call before the backend is reached, so nothing is stored.
  if (rc != KO_OK) return rc;
  rc = call_set(ds, path, key, value);
  // Released whether or not the store worked; rc still holds the backend's result.
  ko_variant_release(value);
  return rc;
}

// Reads the value as `wanted` and hands it to `take`, the typed getter.
template <class Take>
int get_taken(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted, Take &&take) {
  // Starting from null lets the checks below tell whether the backend handed out a variant.
  ko_variant_t *value = nullptr;
  int rc = call_get(ds, path, key, wanted, &value);
  if (rc != KO_OK) {
    // A backend may report an error after it has already filled value; without this release that
    // variant would leak.
    if (value) ko_variant_release(value);
    return rc;
  }
  // Success without a variant becomes an error here, so take never receives null.
  if (!value) return KO_ERROR_INTERNAL;
  // Must run before the release, because the typed getter reads from the variant.
  rc = take(value);
  ko_variant_release(value);
  return rc;
}

}  // namespace

extern "C" {

// The number is stored as a 64-bit variant, whichever integer getter reads it later.
KO_API int ko_ds_set_int(ko_ds_t *ds, const char *path, const char *key, int64_t value) {
  if (!ds || !path || !key) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return set_made(ds, path, key,
                    [&](ko_variant_t **v) { return ko_variant_create_from_int64(value, v); });
  });
}

// A null str is refused even when len is 0, so storing an empty string still needs a non-null
// pointer.
KO_API int ko_ds_set_str(ko_ds_t *ds, const char *path, const char *key, const char *str,
                         size_t len) {
  if (!ds || !path || !key || !str) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return set_made(ds, path, key,
                    [&](ko_variant_t **v) { return ko_variant_create_from_string(str, len, v); });
  });
}

KO_API int ko_ds_set_wstr(ko_ds_t *ds, const char *path, const char *key, const wchar_t *wstr,
                          size_t count) {
  if (!ds || !path || !key || !wstr) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return set_made(ds, path, key, [&](ko_variant_t **v) {
      return ko_variant_create_from_wstring(wstr, count, v);
    });
  });
}

// As with strings, null data with len 0 gives KO_ERROR_BAD_ARGUMENT.
KO_API int ko_ds_set_blob(ko_ds_t *ds, const char *path, const char *key, const void *data,
                          size_t len) {
  if (!ds || !path || !key || !data) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return set_made(ds, path, key,
                    [&](ko_variant_t **v) { return ko_variant_create_from_raw(data, len, v); });
  });
}

// The variant stays the caller's: unlike set_made, which drops the one it created, nothing is
// released here.
KO_API int ko_ds_set_variant(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] { return call_set(ds, path, key, value); });
}

// The wanted type goes to the backend, and the variant that comes back goes through the getter of
// the same width; an error from either step is returned.
KO_API int ko_ds_get_int16(ko_ds_t *ds, const char *path, const char *key, int16_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_INT16,
                     [&](ko_variant_t *v) { return ko_variant_get_int16(v, value); });
  });
}

KO_API int ko_ds_get_int32(ko_ds_t *ds, const char *path, const char *key, int32_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_INT32,
                     [&](ko_variant_t *v) { return ko_variant_get_int32(v, value); });
  });
}

KO_API int ko_ds_get_int64(ko_ds_t *ds, const char *path, const char *key, int64_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_INT64,
                     [&](ko_variant_t *v) { return ko_variant_get_int64(v, value); });
  });
}

KO_API int ko_ds_get_str(ko_ds_t *ds, const char *path, const char *key, ko_buffer_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_STRING,
                     [&](ko_variant_t *v) { return ko_variant_get_string_buffer(v, value); });
  });
}

// Asks the backend for the same string type as ko_ds_get_str; the wide form is produced only when
// the buffer is taken from the variant.
KO_API int ko_ds_get_wstr(ko_ds_t *ds, const char *path, const char *key, ko_wbuffer_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_STRING,
                     [&](ko_variant_t *v) { return ko_variant_get_wstring_buffer(v, value); });
  });
}

KO_API int ko_ds_get_blob(ko_ds_t *ds, const char *path, const char *key, ko_buffer_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    return get_taken(ds, path, key, KO_VARTYPE_RAW,
                     [&](ko_variant_t *v) { return ko_variant_get_raw_buffer(v, value); });
  });
}

// The backend's variant is passed straight out, so the release that get_taken does for the typed
// getters falls to the caller.
KO_API int ko_ds_get_variant(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
                             ko_variant_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] { return call_get(ds, path, key, wanted, value); });
}

KO_API int ko_ds_get_variant_legacy(ko_ds_t *ds, const char *path, const char *key,
                                    ko_vartype_t wanted, ko_variant_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  // There is no fallback to the plain get: a backend without the legacy slot gives
  // KO_ERROR_NOT_SUPPORTED.
  if (!ds->methods || !ds->methods->get_legacy) return KO_ERROR_NOT_SUPPORTED;
  return guarded([&] { return ds->methods->get_legacy(ds, path, key, wanted, value); });
}

// A null key is accepted only with a non-zero whole_path, so a forgotten key cannot remove a whole
// path. With key "a" and whole_path 1 the key still decides, and the database backend removes just
// that value.
KO_API int ko_ds_rem(ko_ds_t *ds, const char *path, const char *key, int16_t whole_path) {
  if (!ds || !path || (!key && !whole_path)) return KO_ERROR_BAD_ARGUMENT;
  if (!ds->methods || !ds->methods->rem) return KO_ERROR_NOT_SUPPORTED;
  // The flag is not passed on; a null key is what tells the backend to remove the path.
  return guarded([&] { return ds->methods->rem(ds, path, key); });
}

KO_API int ko_ds_is_path_exists(ko_ds_t *ds, const char *path, ko_bool_t *exists) {
  if (!ds || !path || !exists) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] { return call_exists(ds, path, nullptr, exists); });
}

KO_API int ko_ds_is_key_exists(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists) {
  // The key is checked here because call_exists would take a null one as a question about the
  // path.
  if (!ds || !path || !key || !exists) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] { return call_exists(ds, path, key, exists); });
}

// Bad arguments give KO_ERROR_CONDITION_FAILED in the iterator calls, not KO_ERROR_BAD_ARGUMENT.
// In the database backend a non-zero sub_paths lists the next path component, so "A\" with a
// stored "A\B\C\" yields "B", and zero lists the key names of the path.
KO_API int ko_ds_iterator_create(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                                 ko_ds_iterator_t **iterator) {
  if (!ds || !path || !iterator) return KO_ERROR_CONDITION_FAILED;
  if (!ds->methods || !ds->methods->iterator_create) return KO_ERROR_NOT_SUPPORTED;
  return guarded([&] { return ds->methods->iterator_create(ds, sub_paths, path, iterator); });
}

// Dispatches through the iterator's own method table, so no datastore is needed. The database
// backend returns KO_ERROR_NO_MORE_ITEMS at the end and leaves name unwritten.
KO_API int ko_ds_iterator_get_next(ko_ds_iterator_t *iterator, ko_buffer_t **name) {
  if (!iterator || !name || !iterator->methods) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] { return iterator->methods->get_next(iterator, name); });
}

// Needed even when the listing stops early: the database iterator owns a statement and a recordset
// that are freed only here. The iterator must not be used afterwards.
KO_API int ko_ds_iterator_release(ko_ds_iterator_t *iterator) {
  if (!iterator || !iterator->methods) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] { return iterator->methods->release(iterator); });
}

// Ends the life of ds for any backend. A database datastore also releases its kept statements but
// leaves the database handle open, so that handle should be closed only after this call.
KO_API int ko_ds_database_release(ko_ds_t *ds) {
  if (!ds) return KO_ERROR_BAD_ARGUMENT;
  if (!ds->methods || !ds->methods->release) return KO_ERROR_NOT_SUPPORTED;
  return guarded([&] { return ds->methods->release(ds); });
}

// The backend is chosen by the method table in ds, not by which release function is called.
KO_API int ko_ds_ini_release(ko_ds_t *ds) {
  return ko_ds_database_release(ds);
}

KO_API int ko_ds_registry_release(ko_ds_t *ds) {
  return ko_ds_database_release(ds);
}

}  // extern "C"
