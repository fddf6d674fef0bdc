// The agent's install and data paths on Windows: read from the registry once
// per process, refused when their UTF-8 form does not fit the cache.
#include <gtest/gtest.h>

#include <string>

#include "ko/ko_conf.h"
#include "support/registry_fixture_win.h"

namespace {

using ko_test::AgentRegistry;

std::string get(int (*getter)(ko_temp_buffer_t *), int *rc) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  *rc = getter(&out);
  std::string text = *rc == KO_OK ? static_cast<const char *>(ko_temp_buffer_get(&out)) : "";
  ko_temp_buffer_uninit(&out);
  return text;
}

std::string get_ok(int (*getter)(ko_temp_buffer_t *)) {
  int rc = 0;
  std::string text = get(getter, &rc);
  EXPECT_EQ(rc, KO_OK);
  return text;
}

TEST_F(AgentRegistry, PathsAreReadOnceAndDerivedWithBackslashes) {
  set_value(L"", L"InstallPath64", L"C:\\Program Files\\Quarno\\Agent");
  set_value(L"", L"DataPath", L"C:\\ProgramData\\Quarno\\Donn\u00E9es");
  EXPECT_EQ(get_ok(ko_conf_get_install_path), "C:\\Program Files\\Quarno\\Agent");
  EXPECT_EQ(get_ok(ko_conf_get_data_path),
            "C:\\ProgramData\\Quarno\\Donn\xC3\xA9"
            "es");
  EXPECT_EQ(get_ok(ko_conf_get_tools_lib_path), "C:\\Program Files\\Quarno\\Agent\\lib\\tools");
  EXPECT_EQ(get_ok(ko_conf_get_keystore_path),
            "C:\\ProgramData\\Quarno\\Donn\xC3\xA9"
            "es\\keystore");

  // A changed value is not seen: the first read is kept for the process.
  set_value(L"", L"InstallPath64", L"D:\\elsewhere");
  EXPECT_EQ(get_ok(ko_conf_get_install_path), "C:\\Program Files\\Quarno\\Agent");
}

TEST_F(AgentRegistry, MissingOrOversizedValuesAnswer802AndAreNotCached) {
  int rc = 0;
  get(ko_conf_get_data_path, &rc);
  EXPECT_EQ(rc, KO_ERROR_DS_PATH_NOT_FOUND);  // no key at all

  // "C:" and 129 two-byte characters: 260 bytes of UTF-8, no room for the zero.
  set_value(L"", L"DataPath", L"C:" + std::wstring(129, L'\u00E9'));
  get(ko_conf_get_data_path, &rc);
  EXPECT_EQ(rc, KO_ERROR_DS_PATH_NOT_FOUND);

  // 259 bytes and the terminator fit exactly; the failures before were not
  // kept.
  const std::wstring longest = L"C:\\" + std::wstring(256, L'd');
  set_value(L"", L"DataPath", longest);
  EXPECT_EQ(get_ok(ko_conf_get_data_path), std::string(longest.begin(), longest.end()));

  EXPECT_EQ(ko_conf_get_data_path(nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_conf_get_install_time(&out), KO_ERROR_NOT_SUPPORTED);
  ko_temp_buffer_uninit(&out);
}

}  // namespace
