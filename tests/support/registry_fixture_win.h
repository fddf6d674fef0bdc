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
    HKEY key = nullptr;
    const std::wstring path = std::wstring(ko::conf::kAgentKey) + subkey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()), bytes),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static void remove_agent_key() {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quarno", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &parent) != ERROR_SUCCESS) {
      return;
    }
    RegDeleteTreeW(parent, L"Agent");
    RegCloseKey(parent);
  }
};

}  // namespace ko_test

#endif  // KO_TESTS_RUNTIME_REGISTRY_FIXTURE_WIN_H
