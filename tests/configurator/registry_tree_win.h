// A registry tree of the Windows inventory and firewall tests: a key of
// its own below HKEY_LOCAL_MACHINE\Software (in both registry views) that
// stands for "Software\" while the test runs, removed after it.
#ifndef KO_TESTS_CONFIGURATOR_REGISTRY_TREE_WIN_H
#define KO_TESTS_CONFIGURATOR_REGISTRY_TREE_WIN_H

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core/configurator/ko_registry_location_win.h"

namespace ko_test {

// Gives each test a registry key of its own and points the agent's registry location at it, so
// code that builds its key paths from that location works on the test's data. SetUp names the key,
// clears leftovers and sets the location; the helpers then write and read below the key; TearDown
// deletes it and restores the default location. They share name_, so a derived fixture with its
// own SetUp has to run this one before it uses a helper.
class RegistryTree : public ::testing::Test {
 protected:
  enum class view { process, wide_64, narrow_32 };

  void SetUp() override {
    static int counter = 0;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and counter keep parallel processes and successive tests apart: the first test of
    // process 4120 gets "ko_test_4120_1_" and its name.
    name_ = L"ko_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(++counter) + L"_" + widen(info->name());
    // Process ids are reused, so a run that ended without TearDown may have left a key of this
    // name. Needs name_ to be set already.
    remove();
    // The trailing backslash belongs to the value, because it replaces the prefix "Software\" and
    // not just a key name.
    ko::configurator::agent_registry_location() = {HKEY_LOCAL_MACHINE,
                                                   "Software\\" + narrow(name_) + "\\"};
  }
  void TearDown() override {
    remove();
    ko::configurator::agent_registry_location() = {};
  }

  static REGSAM right(view in) {
    // Zero adds no view flag, which leaves the choice to Windows: the view that matches the
    // bitness of the process.
    return in == view::narrow_32 ? KEY_WOW64_32KEY : in == view::wide_64 ? KEY_WOW64_64KEY : 0;
  }

  // The full path of a key below the test's "Software\".
  std::wstring full(const std::wstring &path) const { return L"Software\\" + name_ + L"\\" + path; }
  // Where the 32-bit view keeps that key, seen from the 64-bit view.
  std::wstring redirected(const std::wstring &path) const {
    return L"Software\\Wow6432Node\\" + name_ + L"\\" + path;
  }

  void make_key(const std::wstring &path, view in = view::process) const {
    HKEY key = nullptr;
    // Creates missing parent keys too and opens a key that already exists. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full(path).c_str(), 0, nullptr, 0,
                              KEY_WRITE | right(in), nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  void set(const std::wstring &path, const wchar_t *name, DWORD type, const void *data, DWORD size,
           view in = view::process) const {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full(path).c_str(), 0, nullptr, 0,
                              KEY_WRITE | right(in), nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // EXPECT and not ASSERT, so that a failed write still reaches the RegCloseKey below.
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The stored size counts the terminating zero: "abc" is written as 4 characters, 8 bytes.
  void set_text(const std::wstring &path, const wchar_t *name, const std::wstring &value,
                view in = view::process) const {
    set(path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)),
        in);
  }
  void set_dword(const std::wstring &path, const wchar_t *name, DWORD value,
                 view in = view::process) const {
    set(path, name, REG_DWORD, &value, sizeof value, in);
  }
  void set_qword(const std::wstring &path, const wchar_t *name, uint64_t value,
                 view in = view::process) const {
    set(path, name, REG_QWORD, &value, sizeof value, in);
  }

  // A text value as stored, or nothing when the key or value is absent.
  std::optional<std::wstring> text(const std::wstring &path, const wchar_t *name,
                                   view in = view::process) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, full(path).c_str(), 0, KEY_READ | right(in), &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The query is offered one character less than the buffer holds, 4095 of 4096, so the last
    // stays zero and ends the text even if the value was stored without a terminator. A longer
    // value makes the query fail and gives nothing.
    std::vector<wchar_t> value(4096, L'\0');
    DWORD size = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    const LSTATUS rc =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(value.data());
  }

  static std::wstring widen(const std::string &text) {
    return std::wstring(text.begin(), text.end());  // ASCII test names
  }
  static std::string narrow(const std::wstring &text) {
    return std::string(text.begin(), text.end());  // ASCII key names
  }

 private:
  void remove() const {
    // On 64-bit Windows the two views of Software are separate trees, and a test may have written
    // to either.
    for (REGSAM in : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      HKEY software = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | in, &software) !=
          ERROR_SUCCESS) {
        continue;
      }
      // Results are ignored, since in SetUp the key is normally absent.
      RegDeleteTreeW(software, name_.c_str());
      RegDeleteKeyExW(software, name_.c_str(), in, 0);
      RegCloseKey(software);
    }
  }

  // The key name alone, without "Software\" or a trailing backslash.
  std::wstring name_;
};

}  // namespace ko_test

#endif  // KO_TESTS_CONFIGURATOR_REGISTRY_TREE_WIN_H
