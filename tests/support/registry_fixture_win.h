// A registry fixture of the Windows runtime tests: the agent's key below
// HKEY_LOCAL_MACHINE in the 32-bit view, made fresh for a test and removed
// after it, with the path caches emptied on both sides.
#ifndef KO_TESTS_RUNTIME_REGISTRY_FIXTURE_WIN_H
#define KO_TESTS_RUNTIME_REGISTRY_FIXTURE_WIN_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "utils/conf/ko_conf_registry_win.h"

namespace ko_test {

// UTF-8 text as the registry's wide text.
inline std::wstring wide_of(const std::string &utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));
  return wide;
}

// Writes a text value below the agent's key ("" for the key itself) in the
// 32-bit view, where the agent's paths are read; false when it cannot.
inline bool write_agent_value(const std::wstring &subkey, const wchar_t *name,
                              const std::wstring &value) {
  HKEY key = nullptr;
  const std::wstring path = std::wstring(ko::conf::kAgentKey) + subkey;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const bool ok =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()), bytes) ==
      ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// Removes the agent's key with everything below it.
inline void remove_agent_key() {
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quarno", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                    &parent) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteTreeW(parent, L"Agent");
  RegCloseKey(parent);
}

class AgentRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_agent_key();
    ko::conf::forget_cached_paths();
  }
  void TearDown() override {
    remove_agent_key();
    ko::conf::forget_cached_paths();
  }

  // Sets a text value below the agent's key ("" for the key itself).
  static void set_value(const std::wstring &subkey, const wchar_t *name,
                        const std::wstring &value) {
    ASSERT_TRUE(write_agent_value(subkey, name, value));
  }
  static void remove_agent_key() { ko_test::remove_agent_key(); }
};

}  // namespace ko_test

#endif  // KO_TESTS_RUNTIME_REGISTRY_FIXTURE_WIN_H
