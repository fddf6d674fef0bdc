// A registry key of a datastore test's own: below HKEY_CURRENT_USER\Software,
// named after the process and the running test, made fresh and removed with
// everything below it at the end. Values are written and read here with the
// plain registry calls, so a test sees what the datastore really stored.
#ifndef KO_TESTS_DATASTORE_REGISTRY_FIXTURE_WIN_H
#define KO_TESTS_DATASTORE_REGISTRY_FIXTURE_WIN_H

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

namespace dstest {

class RegistryKey {
 public:
  // default_view clear works in the 64-bit view, as the datastore does.
  explicit RegistryKey(bool default_view) : view_(default_view ? 0 : KEY_WOW64_64KEY) {
    static std::atomic<unsigned> counter{0};
    std::string name =
        "ko_ds_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += "_";
      for (const char *c = info->name(); *c; ++c) {
        name += (*c == '/' || *c == '\\') ? '_' : *c;
      }
    }
    path_ = "Software\\" + name;
    wide_.assign(path_.begin(), path_.end());
    remove();
  }
  ~RegistryKey() { remove(); }
  RegistryKey(const RegistryKey &) = delete;
  RegistryKey &operator=(const RegistryKey &) = delete;

  // Below HKEY_CURRENT_USER, UTF-8 and UTF-16.
  const std::string &path() const { return path_; }
  const std::wstring &wide_path() const { return wide_; }
  REGSAM view() const { return view_; }

  // Writes a value below the key ("" for the key itself), creating sub-keys.
  void set_raw(const std::wstring &sub, const wchar_t *name, DWORD type, const void *data,
               DWORD size) const {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, full(sub).c_str(), 0, nullptr, 0,
                              KEY_WRITE | view_, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The type and bytes of a value; false when it is not there.
  bool read_raw(const std::wstring &sub, const wchar_t *name, DWORD *type,
                std::string *bytes) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, full(sub).c_str(), 0, KEY_READ | view_, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    DWORD size = 0;
    bool found = RegQueryValueExW(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS;
    if (found) {
      bytes->assign(size, '\0');
      found = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE *>(bytes->data()),
                               &size) == ERROR_SUCCESS;
      bytes->resize(size);
    }
    RegCloseKey(key);
    return found;
  }

  bool has_key(const std::wstring &sub) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, full(sub).c_str(), 0, KEY_READ | view_, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

 private:
  std::wstring full(const std::wstring &sub) const {
    return sub.empty() ? wide_ : wide_ + L"\\" + sub;
  }
  void remove() const {
    RegDeleteTreeW(HKEY_CURRENT_USER, wide_.c_str());
    RegDeleteKeyExW(HKEY_CURRENT_USER, wide_.c_str(), view_, 0);
  }

  REGSAM view_;
  std::string path_;
  std::wstring wide_;
};

}  // namespace dstest

#endif  // KO_TESTS_DATASTORE_REGISTRY_FIXTURE_WIN_H
