// Agent paths that do not fit the configurator's path fields are refused.
// The agent's paths are read once per process, so this program has its
// own agent configuration.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ko/ko_configurator.h"

namespace {

namespace fs = std::filesystem;

TEST(ConfiguratorPaths, AnInstallPathWithoutRoomForItsLibraryPathIsRefused) {
  std::string root = (fs::temp_directory_path() / "ko_long_XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  setenv("KO_SYSROOT", root.c_str(), 1);
  // 255 characters fit a path field; "/lib/tools" more do not.
  const std::string install = "/" + std::string(250, 'i');
  const fs::path conf = root + "/etc/ko.d/ORXAGENT3000/config.xml";
  fs::create_directories(conf.parent_path());
  std::ofstream(conf) << "<InstallPath>" << install << "</InstallPath><DataPath>/d</DataPath>";

  ko_configurator_info_t info{};
  ko_configurator_t *c = nullptr;
  EXPECT_EQ(ko_configurator_create(&info, &c), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ko_service_configurator_create(&c), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(c, nullptr);
  fs::remove_all(root);
}

}  // namespace
