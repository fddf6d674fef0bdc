// Registry datastore: a registry key, its sub-keys as paths and its values as
// keys. Paths, keys and names cross to the registry as UTF-16.
//
// Every key this datastore opens or creates asks for the same view: the
// 64-bit one unless the default view was chosen, so that a 32-bit process
// reads, finds and lists what it wrote.
#include "ko_ds_registry_win.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "ko/ko_ds_registry.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_ds_internal.h"

namespace ko::ds {

namespace {

// GetModuleHandleW finds only a module that is already loaded and takes no reference to it. A null
// answer, for the module or the function, tells remove_tree to use its fallback.
FARPROC find_advapi_function(const char *name) {
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  return advapi ? GetProcAddress(advapi, name) : nullptr;
}

}  // namespace

const RegistryPlatform kDefaultRegistryPlatform = {RegOpenKeyExW, RegCreateKeyExW,
                                                   find_advapi_function};
// Opens, creates and function lookups go through this pointer, so replacing the table redirects
// them all; the other registry calls are made directly.
const RegistryPlatform *g_registry_platform = &kDefaultRegistryPlatform;

}  // namespace ko::ds

namespace {

using ko::ds::g_registry_platform;
using ko::ds::guarded;

using DeleteTreeFn = LSTATUS(WINAPI *)(HKEY, LPCWSTR);
using DeleteKeyExFn = LSTATUS(WINAPI *)(HKEY, LPCWSTR, REGSAM, DWORD);

// The function of that name as its own type, or null.
template <class Fn>
Fn find(const char *name) {
  // Through the generic function type, which any function type converts to.
  return reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(g_registry_platform->find_function(name)));
}

// Longest path, in UTF-16 characters with the terminator, that a removal of
// a whole path takes; the recursive delete works within the classic limit.
constexpr std::size_t kRemovedPathLimit = 1024;
constexpr std::size_t kRecursivePathLimit = 260;
// The longest names the registry allows, terminator included.
constexpr DWORD kKeyNameLimit = 256;
constexpr DWORD kValueNameLimit = 16384;

// Emptying a key needs its sub-keys listed and its values deleted, hence the enumerate, query and
// set rights next to DELETE.
constexpr REGSAM kTreeDeleteRights =
    DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;

// Owns one open key and closes it on every way out, early returns and exceptions included. Copying
// is disabled because two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
  HKEY get() const { return h_; }
  // For a Key that holds nothing yet: the call writes straight into h_, and a handle already there
  // would be lost without being closed.
  PHKEY out() { return &h_; }
  // Hands the handle to a new owner; the destructor then has nothing to close.
  HKEY release() {
    HKEY h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HKEY h_ = nullptr;
};

// The bound key and the view used below it. The default view is kept because each later open,
// create or delete must ask for the same view again.
struct Registry : ko::ds::Record {
  Registry(HKEY k, bool own, ko_bool_t default_view);
  ~Registry() {
    if (owned && key) RegCloseKey(key);
  }
  // The view right every open and create of this datastore adds.
  REGSAM view() const { return default_view ? 0 : KEY_WOW64_64KEY; }

  HKEY key;
  bool owned;  // a key bound without a path stays the caller's
  ko_bool_t default_view;
};

Registry *registry(ko_ds_t *ds) {
  return ko::ds::record<Registry>(ds);
}

// The UTF-16 form of a UTF-8 text; false when it does not convert.
bool widen(const char *utf8, std::wstring &out) {
  ko_temp_buffer_t wide = KO_TEMP_BUFFER_INITIALIZER;
  const int rc = ko_convert_utf8_to_wide_char(utf8, &wide);
  // The assignment can run out of memory, and the temporary buffer has to be given back on that
  // path too.
  try {
    if (rc == KO_OK) out.assign(static_cast<const wchar_t *>(ko_temp_buffer_get(&wide)));
  } catch (...) {
    ko_temp_buffer_uninit(&wide);
    throw;
  }
  ko_temp_buffer_uninit(&wide);
  // Lack of memory is thrown rather than returned as false, so that guarded answers
  // KO_ERROR_NO_MEMORY and callers can read false as text that does not convert. Callers must
  // therefore run inside guarded.
  if (rc == KO_ERROR_NO_MEMORY) throw std::bad_alloc();
  return rc == KO_OK;
}

// The sub-key is opened relative to the bound key, with the datastore's view added to the rights.
// On success key owns the handle.
LSTATUS open_sub_key(const Registry *r, const std::wstring &path, REGSAM rights, Key &key) {
  return g_registry_platform->open_key(r->key, path.c_str(), 0, rights | r->view(), key.out());
}

// ---- stored forms ----

struct Stored {
  DWORD type = REG_NONE;
  std::string bytes;
};

// Integers of every width take eight bytes, so one can be read back at another width. An int8 of
// -1 is widened to int64 -1 and stored as eight FF bytes; read as int32, the first four again give
// -1.
void put_qword(uint64_t value, Stored &out) {
  out.type = REG_QWORD;
  out.bytes.assign(reinterpret_cast<const char *>(&value), sizeof value);  // little-endian
}

// Chooses the registry type and bytes for a variant. On failure the code is returned and out must
// not be used, as its type may already be set.
int stored_form(const ko_variant_t *value, Stored &out) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  int rc = ko_variant_get_type(value, &type);
  if (rc != KO_OK) return rc;
  switch (type) {
    case KO_VARTYPE_UINT64:
    case KO_VARTYPE_UINT32:
    case KO_VARTYPE_UINT16:
    case KO_VARTYPE_UINT8: {
      uint64_t u = 0;
      rc = ko_variant_get_uint64(value, &u);
      if (rc == KO_OK) put_qword(u, out);
      return rc;
    }
    case KO_VARTYPE_INT64:
    case KO_VARTYPE_INT32:
    case KO_VARTYPE_INT16:
    case KO_VARTYPE_INT8: {
      int64_t i = 0;
      rc = ko_variant_get_int64(value, &i);
      if (rc == KO_OK) put_qword(static_cast<uint64_t>(i), out);
      return rc;
    }
    case KO_VARTYPE_BOOL: {
      ko_bool_t b = 0;
      rc = ko_variant_get_bool(value, &b);
      // Any non-zero bool is stored as 1.
      if (rc == KO_OK) put_qword(b ? 1 : 0, out);
      return rc;
    }
    case KO_VARTYPE_DOUBLE:
    case KO_VARTYPE_FLOAT:
    case KO_VARTYPE_TABLE:
    case KO_VARTYPE_ARRAY:
      out.type = REG_BINARY;
      return ko::ds::serialize(value, out.bytes);
    case KO_VARTYPE_RAW: {
      const unsigned char *bytes = nullptr;
      std::size_t size = 0;
      rc = ko_variant_get_raw(value, &bytes, &size);
      if (rc != KO_OK) return rc;
      out.type = REG_BINARY;
      out.bytes.assign(reinterpret_cast<const char *>(bytes), size);
      return KO_OK;
    }
    case KO_VARTYPE_STRING: {
      const char *text = nullptr;
      rc = ko_variant_get_string(value, &text);
      if (rc != KO_OK) return rc;
      std::wstring wide;
      // A null text is stored like an empty one.
      if (!widen(text ? text : "", wide)) return KO_ERROR_CONVERSION_FAILED;
      // Without a terminating zero: the byte count is two per character.
      out.type = REG_SZ;
      out.bytes.assign(reinterpret_cast<const char *>(wide.data()), wide.size() * sizeof(wchar_t));
      return KO_OK;
    }
    default:
      return KO_ERROR_BAD_ARGUMENT;  // null has no stored form
  }
}

// The first `width` bytes of data as an unsigned little-endian number; data
// shorter than that reads only the bytes it has, the rest as zero.
uint64_t leading_bytes(const unsigned char *data, std::size_t size, std::size_t width) {
  uint64_t value = 0;
  // The low bytes come first in memory, so copying the front of the data cuts the number to width.
  // The bytes 34 12 read with width 4 give 0x1234, and empty data gives 0.
  std::memcpy(&value, data, size < width ? size : width);
  return value;
}

// The wanted type alone decides how the bytes are read; the type held in the registry is not
// consulted. Unsigned types come back as signed variants of the same width with the bits kept: a
// stored 200 wanted as uint8 is the byte C8, which yields an int8 of -56.
int value_of(const unsigned char *data, std::size_t size, ko_vartype_t wanted, ko_variant_t **out) {
  switch (wanted) {
    case KO_VARTYPE_UINT64:
    case KO_VARTYPE_INT64:
      return ko_variant_create_from_int64(static_cast<int64_t>(leading_bytes(data, size, 8)), out);
    case KO_VARTYPE_UINT32:
    case KO_VARTYPE_INT32:
      return ko_variant_create_from_int32(static_cast<int32_t>(leading_bytes(data, size, 4)), out);
    case KO_VARTYPE_UINT16:
    case KO_VARTYPE_INT16:
      return ko_variant_create_from_int16(static_cast<int16_t>(leading_bytes(data, size, 2)), out);
    case KO_VARTYPE_UINT8:
    case KO_VARTYPE_INT8:
    case KO_VARTYPE_BOOL:
      return ko_variant_create_from_int8(static_cast<int8_t>(leading_bytes(data, size, 1)), out);
    case KO_VARTYPE_RAW:
      return ko_variant_create_from_raw(data, size, out);
    case KO_VARTYPE_STRING: {
      // Whole characters of the data up to the first zero one; a stored text
      // need not end with one.
      const auto *text = reinterpret_cast<const wchar_t *>(data);
      // The division drops an odd last byte, so five bytes count as two characters, and the bound
      // keeps the search for a zero inside the data.
      return ko_variant_create_from_wstring(text, wcsnlen(text, size / sizeof(wchar_t)), out);
    }
    default:
      // Reached for the types that stored_form serializes: double, float, table and array.
      return ko::ds::deserialize(data, size, out);
  }
}

// ---- operations ----

int reg_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Registry *r = registry(ds);
    std::wstring wpath, wkey;
    if (!widen(path, wpath) || !widen(key, wkey)) return KO_ERROR_CONVERSION_FAILED;
    Stored stored;
    // The value is converted before any key is created, so one without a stored form leaves no
    // empty key behind.
    int rc = stored_form(value, stored);
    if (rc != KO_OK) return rc;
    // The registry takes the size as a DWORD; this check keeps the cast below from cutting it.
    if (stored.bytes.size() > MAXDWORD) return KO_ERROR_DS_WRITE_FAILED;
    Key sub;
    // Opens the key if it exists and otherwise creates it along with missing parents, so a set
    // needs no existing path.
    if (g_registry_platform->create_key(r->key, wpath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_WRITE | r->view(), nullptr, sub.out(),
                                        nullptr) != ERROR_SUCCESS) {
      return KO_ERROR_DS_DATABASE_FAILED;
    }
    if (RegSetValueExW(sub.get(), wkey.c_str(), 0, stored.type,
                       reinterpret_cast<const BYTE *>(stored.bytes.data()),
                       static_cast<DWORD>(stored.bytes.size())) != ERROR_SUCCESS) {
      return KO_ERROR_DS_WRITE_FAILED;
    }
    return KO_OK;
  });
}

int reg_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
            ko_variant_t **value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Registry *r = registry(ds);
    std::wstring wpath, wkey;
    if (!widen(path, wpath) || !widen(key, wkey)) return KO_ERROR_CONVERSION_FAILED;
    Key sub;
    if (open_sub_key(r, wpath, KEY_READ, sub) != ERROR_SUCCESS) return KO_ERROR_DS_PATH_NOT_FOUND;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size; its failure is taken as a missing
    // value.
    if (RegQueryValueExW(sub.get(), wkey.c_str(), nullptr, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
      return KO_ERROR_DS_KEY_NOT_FOUND;
    }
    // Zeroed and a character longer than the data (at least one whole
    // character, and aligned for reading text).
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = size;
    // The value can change between the two queries. If it grew, the call fails for lack of room
    // and the read is reported as failed, not cut short; if it shrank, got holds the new size and
    // only that much is used.
    if (RegQueryValueExW(sub.get(), wkey.c_str(), nullptr, nullptr,
                         reinterpret_cast<BYTE *>(buffer.data()), &got) != ERROR_SUCCESS ||
        got > size) {
      return KO_ERROR_DS_READ_FAILED;
    }
    return value_of(reinterpret_cast<const unsigned char *>(buffer.data()), got, wanted, value);
  });
}

// Absence is told by the return code as well as by *exists staying 0. With a key given, a missing
// path also answers KO_ERROR_DS_KEY_NOT_FOUND; the path code is used only when asking about the
// path itself.
int reg_exists(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists) {
  if (!ds || !path || !exists) return KO_ERROR_BAD_ARGUMENT;
  *exists = 0;
  return guarded([&] {
    Registry *r = registry(ds);
    std::wstring wpath, wkey;
    if (!widen(path, wpath) || (key && !widen(key, wkey))) return KO_ERROR_CONVERSION_FAILED;
    Key sub;
    if (open_sub_key(r, wpath, KEY_READ, sub) != ERROR_SUCCESS) {
      return key ? KO_ERROR_DS_KEY_NOT_FOUND : KO_ERROR_DS_PATH_NOT_FOUND;
    }
    if (key) {
      DWORD size = 0;
      if (RegQueryValueExW(sub.get(), wkey.c_str(), nullptr, nullptr, nullptr, &size) !=
          ERROR_SUCCESS) {
        return KO_ERROR_DS_KEY_NOT_FOUND;
      }
    }
    *exists = 1;
    return KO_OK;
  });
}

// A path whose removal would take what is not this datastore's to take: the
// bound key's whole content (the empty path), or a "SOFTWARE" key below it.
// Registry names ignore case, and a trailing separator names the same key.
bool protected_path(const std::wstring &path) {
  // Trailing separators are left out of the count: "\" ends at 0 and is protected as the empty
  // path, and "software\" ends at 8 and still matches.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == L'\\') --end;
  if (end == 0) return true;
  static constexpr wchar_t kSoftware[] = L"SOFTWARE";
  const int length = static_cast<int>(std::wcslen(kSoftware));
  // Equal lengths are required first, so only the key itself is protected: "SOFTWARE\App" has 12
  // characters against 8 and may be removed.
  return static_cast<int>(end) == length &&
         CompareStringOrdinal(path.c_str(), length, kSoftware, length, TRUE) == CSTR_EQUAL;
}

// Deletes a single key, which the registry refuses while it still has sub-keys. Only the extended
// call can be told the view; the plain one is the fallback when it is not available.
LSTATUS delete_key(HKEY parent, const std::wstring &path, bool default_view,
                   DeleteKeyExFn delete_key_ex) {
  if (delete_key_ex) {
    return delete_key_ex(parent, path.c_str(), default_view ? 0 : KEY_WOW64_64KEY, 0);
  }
  return RegDeleteKeyW(parent, path.c_str());
}

// Removes the key at path below parent with everything under it, one key at
// a time, for systems without a tree delete: 0, 12 when the key is not
// there, 11 for any other failure.
int recursive_delete(HKEY parent, std::wstring &path, bool default_view,
                     DeleteKeyExFn delete_key_ex) {
  // This also guarantees a non-empty path, which path.back() below relies on.
  if (path.size() >= kRecursivePathLimit || protected_path(path)) {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  // A key without sub-keys goes at once; only when this fails is the key opened and its content
  // walked.
  LSTATUS rc = delete_key(parent, path, default_view, delete_key_ex);
  if (rc == ERROR_SUCCESS) return KO_OK;
  Key key;
  rc = g_registry_platform->open_key(
      parent, path.c_str(), 0,
      KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | (default_view ? 0 : KEY_WOW64_64KEY), key.out());
  if (rc == ERROR_SUCCESS) {
    const std::size_t base = path.size();
    // Children are named by their full path below parent, so a separator is needed unless the path
    // already ends in one.
    if (path.back() != L'\\' && path.size() < kRecursivePathLimit - 1) path += L'\\';
    for (;;) {
      // The first sub-key each time: the one before it is gone.
      wchar_t name[kRecursivePathLimit];
      DWORD length = kRecursivePathLimit;
      // Both the end of the list and a child path that would be too long leave the loop. The
      // second delete then settles the outcome, since it fails if any sub-key remains.
      if (RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
              ERROR_SUCCESS ||
          path.size() + length >= kRecursivePathLimit) {
        break;
      }
      std::wstring child = path;
      child.append(name, length);
      // A child that cannot be removed must end the loop, as index 0 would return the same name
      // forever.
      if (recursive_delete(parent, child, default_view, delete_key_ex) != KO_OK) break;
    }
    // Takes the added separator off again, so the caller's string is unchanged.
    path.resize(base);
    // The registry keeps a deleted key until its last handle is closed, so this one is closed
    // before the delete.
    RegCloseKey(key.release());
    rc = delete_key(parent, path, default_view, delete_key_ex);
  }
  if (rc == ERROR_SUCCESS) return KO_OK;
  // A key that was missing from the start arrives here with the code of the failed open.
  return rc == ERROR_FILE_NOT_FOUND ? KO_ERROR_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
}

// Every refusal or failure, a missing path included, becomes KO_ERROR_DS_DELETE_FAILED; only
// running out of memory leaves as an exception for guarded.
int remove_tree(Registry *r, const char *path) {
  std::wstring wpath;
  if (!widen(path, wpath) || wpath.size() >= kRemovedPathLimit) return KO_ERROR_DS_DELETE_FAILED;
  if (protected_path(wpath)) return KO_ERROR_DS_DELETE_FAILED;
  // Looked up at run time so that a system without the function takes the recursive way below.
  const auto delete_tree = find<DeleteTreeFn>("RegDeleteTreeW");
  if (delete_tree) {
    Key sub;
    if (open_sub_key(r, wpath, kTreeDeleteRights, sub) != ERROR_SUCCESS) {
      return KO_ERROR_DS_DELETE_FAILED;
    }
    // The content first, then the emptied key itself.
    if (delete_tree(sub.get(), nullptr) != ERROR_SUCCESS ||
        RegDeleteKeyW(sub.get(), L"") != ERROR_SUCCESS) {
      return KO_ERROR_DS_DELETE_FAILED;
    }
    return KO_OK;
  }
  const auto delete_key_ex = find<DeleteKeyExFn>("RegDeleteKeyExW");
  // delete_key_ex may be null here; delete_key handles that case.
  return recursive_delete(r->key, wpath, r->default_view != 0, delete_key_ex) == KO_OK
             ? KO_OK
             : KO_ERROR_DS_DELETE_FAILED;
}

int reg_rem(ko_ds_t *ds, const char *path, const char *key) {
  if (!ds || !path) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Registry *r = registry(ds);
    // A null key means the whole path, whereas an empty key string names the registry key's
    // default value.
    if (!key) return remove_tree(r, path);
    std::wstring wpath, wkey;
    if (!widen(path, wpath) || !widen(key, wkey)) return KO_ERROR_CONVERSION_FAILED;
    Key sub;
    if (open_sub_key(r, wpath, KEY_WRITE, sub) != ERROR_SUCCESS) return KO_ERROR_DS_PATH_NOT_FOUND;
    return RegDeleteValueW(sub.get(), wkey.c_str()) == ERROR_SUCCESS ? KO_OK
                                                                     : KO_ERROR_DS_DELETE_FAILED;
  });
}

int reg_release(ko_ds_t *ds) {
  delete registry(ds);
  return KO_OK;
}

// ---- iterator ----

struct RegIterator : ko::ds::Iterator {
  RegIterator(HKEY k, bool subs, DWORD longest_sub_key, DWORD longest_value);
  // The iterator has a handle of its own, so it does not depend on the datastore's key staying
  // open.
  ~RegIterator() { RegCloseKey(key); }
  HKEY key;
  bool sub_paths;
  DWORD index = 0;
  DWORD longest_sub_key;
  DWORD longest_value;
};

// length goes in as the room in characters, terminator included, and comes back as the name's
// length without it. It is set anew on each call because the registry overwrites it.
LSTATUS enum_name(const RegIterator *it, std::vector<wchar_t> &name, DWORD &length) {
  length = static_cast<DWORD>(name.size());
  return it->sub_paths ? RegEnumKeyExW(it->key, it->index, name.data(), &length, nullptr, nullptr,
                                       nullptr, nullptr)
                       : RegEnumValueW(it->key, it->index, name.data(), &length, nullptr, nullptr,
                                       nullptr, nullptr);
}

int it_get_next(ko_ds_iterator_t *iterator, ko_buffer_t **out) {
  auto *it = ko::ds::iterator<RegIterator>(iterator);
  return guarded([&] {
    // The lengths recorded at creation leave out the terminator, hence the extra character.
    std::vector<wchar_t> name((it->sub_paths ? it->longest_sub_key : it->longest_value) + 1);
    DWORD length = 0;
    LSTATUS rc = enum_name(it, name, length);
    if (rc == ERROR_MORE_DATA) {
      // A longer name arrived after the iterator was made.
      name.assign(it->sub_paths ? kKeyNameLimit : kValueNameLimit, L'\0');
      rc = enum_name(it, name, length);
    }
    if (rc == ERROR_NO_MORE_ITEMS) return KO_ERROR_DS_NO_MORE_ITEMS;
    if (rc != ERROR_SUCCESS) return KO_ERROR_INTERNAL;
    // The position moves once the name has been read, so a failed read is tried again next time,
    // while a name that then fails to convert is passed over.
    ++it->index;
    // Cuts the buffer to the name and ends it properly: for "Run" the length is 3 and the vector
    // holds 4 characters.
    name.resize(length);
    name.push_back(L'\0');
    ko_temp_buffer_t utf8 = KO_TEMP_BUFFER_INITIALIZER;
    int result = ko_convert_wide_char_to_utf8(name.data(), &utf8);
    if (result == KO_OK) {
      const auto *text = static_cast<const char *>(ko_temp_buffer_get(&utf8));
      // text points into utf8, so the new buffer has to be filled before utf8 is given back.
      result = ko::ds::new_buffer(text, std::strlen(text), out);
    }
    ko_temp_buffer_uninit(&utf8);
    return result;
  });
}

int it_release(ko_ds_iterator_t *iterator) {
  delete ko::ds::iterator<RegIterator>(iterator);
  return KO_OK;
}

const ko_ds_iterator_methods_t kIteratorMethods = {it_get_next, it_release};

RegIterator::RegIterator(HKEY k, bool subs, DWORD sub_key_chars, DWORD value_chars)
    : Iterator(&kIteratorMethods),
      key(k),
      sub_paths(subs),
      longest_sub_key(sub_key_chars),
      longest_value(value_chars) {}

// Non-zero sub_paths lists the sub-keys of path, zero its value names. The key is opened with just
// the rights that listing needs.
int reg_iterator_create(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                        ko_ds_iterator_t **iterator) {
  if (!ds || !path || !iterator) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Registry *r = registry(ds);
    std::wstring wpath;
    if (!widen(path, wpath)) return KO_ERROR_CONVERSION_FAILED;
    Key sub;
    if (open_sub_key(r, wpath, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, sub) != ERROR_SUCCESS) {
      return KO_ERROR_DS_PATH_NOT_FOUND;
    }
    DWORD longest_sub_key = 0, longest_value = 0;
    // The longest names are measured once here to size the buffer of each step; it_get_next copes
    // with longer names added later.
    if (RegQueryInfoKeyW(sub.get(), nullptr, nullptr, nullptr, nullptr, &longest_sub_key, nullptr,
                         nullptr, &longest_value, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return KO_ERROR_DS_PATH_NOT_FOUND;
    }
    auto *it =
        new (std::nothrow) RegIterator(sub.get(), sub_paths != 0, longest_sub_key, longest_value);
    if (!it) return KO_ERROR_NO_MEMORY;
    // Ownership passes only once the iterator exists; if its allocation fails, sub still closes
    // the key.
    sub.release();
    *iterator = it;
    return KO_OK;
  });
}

const ko_ds_methods_t kRegistryMethods = {
    reg_set, reg_get, nullptr, reg_exists, reg_rem, reg_release, reg_iterator_create,
};

// Defined after the method table because the base record needs its address, while the table needs
// the functions that use Registry.
Registry::Registry(HKEY k, bool own, ko_bool_t dv)
    : Record(&kRegistryMethods), key(k), owned(own), default_view(dv) {}

}  // namespace

extern "C" KO_API int ko_ds_registry_open(void *root_key, const char *sub_key,
                                          ko_bool_t default_view, ko_bool_t create, uint32_t access,
                                          ko_ds_t **ds) {
  if (!ds) return KO_ERROR_BAD_ARGUMENT;
  *ds = nullptr;
  if (!root_key) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    HKEY root = static_cast<HKEY>(root_key);
    Key key;
    // Without a sub-key the datastore binds root itself: create and access play no part, and the
    // handle is left open on release.
    if (sub_key) {
      std::wstring wpath;
      if (!widen(sub_key, wpath)) return KO_ERROR_CONVERSION_FAILED;
      // The caller's access applies to this bound handle; later operations open sub-keys with
      // rights of their own.
      const REGSAM rights = access | (default_view ? 0 : KEY_WOW64_64KEY);
      const LSTATUS rc =
          create ? g_registry_platform->create_key(root, wpath.c_str(), 0, nullptr,
                                                   REG_OPTION_NON_VOLATILE, rights, nullptr,
                                                   key.out(), nullptr)
                 : g_registry_platform->open_key(root, wpath.c_str(), 0, rights, key.out());
      if (rc != ERROR_SUCCESS) return KO_ERROR_DS_OPEN_FAILED;
    }
    // Only a key opened here is owned. If the allocation fails, the local key closes it, and root
    // is left alone.
    auto *r =
        new (std::nothrow) Registry(sub_key ? key.get() : root, sub_key != nullptr, default_view);
    if (!r) return KO_ERROR_NO_MEMORY;
    // Does nothing when root was bound directly, as key is then empty.
    key.release();
    *ds = r;
    return KO_OK;
  });
}
