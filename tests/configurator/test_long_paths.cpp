// Agent paths that do not fit the configurator's path fields are refused.
// The agent's paths are read once per process, so this program has its
// own agent configuration: the agent's "config.xml" under KO_SYSROOT on
// Linux, the agent's registry key (32-bit view) on Windows.
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ko/ko_configurator.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The agent's key with its two paths for the life of the object.
class AgentKey {
 public:
  AgentKey(const std::wstring &install, const std::wstring &data) {
    HKEY key = nullptr;
    ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quarno\\Agent", 0, nullptr, 0,
                          KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (!ok_) return;
    ok_ = set(key, L"InstallPath64", install) && set(key, L"DataPath", data);
    RegCloseKey(key);
  }
  ~AgentKey() {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quarno", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &parent) == ERROR_SUCCESS) {
      RegDeleteTreeW(parent, L"Agent");
      RegCloseKey(parent);
    }
  }
  bool ok() const { return ok_; }

 private:
  static bool set(HKEY key, const wchar_t *name, const std::wstring &value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }
  bool ok_ = false;
};
#endif

TEST(ConfiguratorPaths, AnInstallPathWithoutRoomForItsLibraryPathIsRefused) {
#ifdef _WIN32
  // 253 characters fit a path field; "\lib" more do not.
  AgentKey key(L"C:\\" + std::wstring(250, L'i'), L"C:\\d");
  ASSERT_TRUE(key.ok());
#else
  std::string root = (fs::temp_directory_path() / "ko_long_XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  setenv("KO_SYSROOT", root.c_str(), 1);
  // 255 characters fit a path field; "/lib/tools" more do not.
  const std::string install = "/" + std::string(250, 'i');
  const fs::path conf = root + "/etc/ko.d/ORXAGENT3000/config.xml";
  fs::create_directories(conf.parent_path());
  std::ofstream(conf) << "<InstallPath>" << install << "</InstallPath><DataPath>/d</DataPath>";
#endif

  ko_configurator_info_t info{};
  ko_configurator_t *c = nullptr;
  EXPECT_EQ(ko_configurator_create(&info, &c), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ko_service_configurator_create(&c), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(c, nullptr);
#ifndef _WIN32
  fs::remove_all(root);
#endif
}

}  // namespace
