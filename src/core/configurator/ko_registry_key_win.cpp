// Registry keys of the agent's Windows build, opened in one view.
#include "ko_registry_key_win.h"

#include <climits>
#include <cstring>

#include "ko/ko_result.h"

namespace ko::configurator::registry {

namespace {

// Opens registry keys and reads, writes and lists what lies below them, converting names and texts
// between UTF-8 and UTF-16 on the way. key::open keeps the handle together with its view, and
// sub_key adds that view's right when it opens a key further down, so later calls stay in the same
// view. text and number both decode the raw bytes that data fetches. A handle from sub_key is
// closed by the caller only when it differs from the key's own, which the destructor closes.
REGSAM view_right(view in) {
  switch (in) {
    case view::wide_64:
      return KEY_WOW64_64KEY;
    case view::narrow_32:
      return KEY_WOW64_32KEY;
    case view::process:
      break;
  }
  return 0;
}

}  // namespace

// The static is built on the first call and returned by reference, so a change made through it is
// seen by later callers.
location &agent_location() {
  static location where;
  return where;
}

std::optional<std::wstring> to_wide(const std::string &text) {
  // Handled apart because the conversion call fails on a length of 0, while an empty name or text
  // is valid here.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminator is counted: the two bytes
  // of "é" give 1. Malformed UTF-8 gives 0 instead of replacement characters, and so ends as
  // nullopt.
  const int count =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (count <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), count) !=
      count) {
    return std::nullopt;
  }
  return wide;
}

// Count is in UTF-16 units and the text needs no terminator. One unit can become three bytes, as
// "€" does, so the size is measured first. A lone surrogate makes the conversion fail.
std::optional<std::string> to_utf8(const wchar_t *text, std::size_t count) {
  if (count == 0) return std::string();
  if (count > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(count);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, utf8.data(), bytes, nullptr,
                          nullptr) != bytes) {
    return std::nullopt;
  }
  return utf8;
}

key::key(key &&other) noexcept : handle_(other.handle_), view_(other.view_) {
  // Without this both objects would close the same handle.
  other.handle_ = nullptr;
}

key &key::operator=(key &&other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is overwritten; the self-assignment test above
    // keeps a key from closing the handle it is about to keep.
    if (handle_ != nullptr) RegCloseKey(handle_);
    handle_ = other.handle_;
    view_ = other.view_;
    other.handle_ = nullptr;
  }
  return *this;
}

key::~key() {
  if (handle_ != nullptr) RegCloseKey(handle_);
}

int key::open(HKEY root, const std::string &path, view in, REGSAM access, bool create, key &out) {
  const std::optional<std::wstring> wide = to_wide(path);
  if (!wide) return KO_ERROR_DS_OPEN_FAILED;
  HKEY handle = nullptr;
  const REGSAM rights = access | view_right(in);
  const LSTATUS rc = create
                         ? RegCreateKeyExW(root, wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           rights, nullptr, &handle, nullptr)
                         : RegOpenKeyExW(root, wide->c_str(), 0, rights, &handle);
  if (rc != ERROR_SUCCESS) return KO_ERROR_DS_OPEN_FAILED;
  // Reached only on success, so a failed open leaves out as it was. Assigning an empty key closes
  // any handle out still held.
  out = key();
  out.handle_ = handle;
  out.view_ = in;
  return KO_OK;
}

// Returns null on failure, with the reason in rc. Text that is not UTF-8 leaves rc at
// ERROR_INVALID_HANDLE.
HKEY key::sub_key(const std::string &sub_path, REGSAM access, bool create, LSTATUS *rc) const {
  *rc = ERROR_INVALID_HANDLE;
  if (handle_ == nullptr) return nullptr;
  // The key's own handle is returned, so access and create have no effect here: the rights given
  // to open decide what the caller can do with it.
  if (sub_path.empty()) {
    *rc = ERROR_SUCCESS;
    return handle_;
  }
  const std::optional<std::wstring> wide = to_wide(sub_path);
  if (!wide) return nullptr;
  HKEY handle = nullptr;
  const REGSAM rights = access | view_right(view_);
  *rc = create ? RegCreateKeyExW(handle_, wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 rights, nullptr, &handle, nullptr)
               : RegOpenKeyExW(handle_, wide->c_str(), 0, rights, &handle);
  return *rc == ERROR_SUCCESS ? handle : nullptr;
}

std::optional<std::vector<BYTE>> key::data(const std::string &sub_path, const char *name) const {
  const std::optional<std::wstring> value_name = to_wide(name != nullptr ? name : "");
  if (!value_name) return std::nullopt;
  LSTATUS rc = ERROR_SUCCESS;
  HKEY handle = sub_key(sub_path, KEY_QUERY_VALUE, false, &rc);
  if (handle == nullptr) return std::nullopt;
  std::optional<std::vector<BYTE>> result;
  DWORD size = 0;
  // Without a buffer the call reports only the size of the data in bytes.
  rc = RegQueryValueExW(handle, value_name->c_str(), nullptr, nullptr, nullptr, &size);
  // The value may grow between the two calls: ask again while it does.
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
    // The spare character is not announced in got. It also keeps the buffer non-empty for a value
    // of 0 bytes, since a null data pointer would turn the read into another size query.
    std::vector<BYTE> bytes(static_cast<std::size_t>(size) + sizeof(wchar_t), 0);
    DWORD got = size;
    rc = RegQueryValueExW(handle, value_name->c_str(), nullptr, nullptr, bytes.data(), &got);
    if (rc == ERROR_SUCCESS) {
      // Cuts off the spare bytes, and more if the value shrank after it was measured.
      bytes.resize(got);
      result = std::move(bytes);
    } else if (rc == ERROR_MORE_DATA) {
      // The failed call has put the size now needed in got. After four such rounds the loop gives
      // up and the result stays empty.
      size = got;
      rc = ERROR_SUCCESS;
      continue;
    }
    break;
  }
  if (handle != handle_) RegCloseKey(handle);
  return result;
}

std::optional<std::string> key::text(const std::string &sub_path, const char *name) const {
  const std::optional<std::vector<BYTE>> bytes = data(sub_path, name);
  if (!bytes) return std::nullopt;
  // Copied out as UTF-16 units, so an odd byte count or an unaligned buffer
  // never reads past the data.
  std::wstring wide(bytes->size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), bytes->data(), wide.size() * sizeof(wchar_t));
  // Stored text may lack a terminator or hold several, so the search for the first zero is bounded
  // by the data's length.
  const std::size_t count = wcsnlen(wide.c_str(), wide.size());
  return to_utf8(wide.c_str(), count);
}

std::optional<int64_t> key::number(const std::string &sub_path, const char *name) const {
  const std::optional<std::vector<BYTE>> bytes = data(sub_path, name);
  if (!bytes) return std::nullopt;
  uint64_t value = 0;
  const std::size_t count = bytes->size() < sizeof value ? bytes->size() : sizeof value;
  // The lowest byte comes first: 2A 01 gives 0x2A + 0x100 = 298. Four bytes FF give 4294967295,
  // not -1, because the missing upper bytes stay zero.
  for (std::size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>((*bytes)[i]) << (8 * i);
  return static_cast<int64_t>(value);
}

int key::set_text(const std::string &sub_path, const char *name, const std::string &value) const {
  const std::optional<std::wstring> value_name = to_wide(name != nullptr ? name : "");
  const std::optional<std::wstring> wide = to_wide(value);
  // Both conversions are checked before sub_key runs, so text that cannot be converted does not
  // leave a new, empty sub-key behind.
  if (!value_name || !wide) return KO_ERROR_DS_WRITE_FAILED;
  // The size is in bytes and includes the terminator, as REG_SZ data should: "ab" takes (2 + 1) *
  // 2 = 6.
  const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
  if (bytes > MAXDWORD) return KO_ERROR_DS_WRITE_FAILED;
  LSTATUS rc = ERROR_SUCCESS;
  HKEY handle = sub_key(sub_path, KEY_SET_VALUE, true, &rc);
  if (handle == nullptr) return KO_ERROR_DS_DATABASE_FAILED;
  rc = RegSetValueExW(handle, value_name->c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE *>(wide->c_str()), static_cast<DWORD>(bytes));
  if (handle != handle_) RegCloseKey(handle);
  return rc == ERROR_SUCCESS ? KO_OK : KO_ERROR_DS_WRITE_FAILED;
}

int key::sub_key_names(const std::string &sub_path, std::vector<std::string> &names) const {
  LSTATUS rc = ERROR_SUCCESS;
  HKEY handle = sub_key(sub_path, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, false, &rc);
  if (handle == nullptr) return KO_ERROR_DS_PATH_NOT_FOUND;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    longest = 255;  // the longest name a key may have
  }
  // The reported length leaves out the terminator, hence the extra character.
  std::vector<wchar_t> name(static_cast<std::size_t>(longest) + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    // Set anew for each name, since the call replaces the buffer size with the length of the name
    // it read.
    DWORD count = static_cast<DWORD>(name.size());
    rc = RegEnumKeyExW(handle, index, name.data(), &count, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA && name.size() < 32768) {
      // A longer name was added meanwhile: read this index again with room
      // for the longest name a key may have.
      name.assign(32768, L'\0');
      // Offsets the loop's increment. At index 0 the unsigned value wraps round and the increment
      // brings it back to 0.
      --index;
      continue;
    }
    if (rc == ERROR_MORE_DATA) continue;  // a name too long to read is passed over
    // Either way the names gathered so far are kept and the result is KO_OK.
    if (rc != ERROR_SUCCESS) break;       // the end, or the key is gone
    if (std::optional<std::string> utf8 = to_utf8(name.data(), wcsnlen(name.data(), count))) {
      names.push_back(std::move(*utf8));
    }
  }
  if (handle != handle_) RegCloseKey(handle);
  return KO_OK;
}

}  // namespace ko::configurator::registry
