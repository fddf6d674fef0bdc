// The discovery file reader: what each text gives, starting from a bus that
// already knew a broker or from one that knew none.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/ko_broker/ko_broker_discovery.h"
#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "ko/ko_result.h"
#include "support/platform_test_util.h"

namespace {

using ko::msgbus::discovery_info;

struct Case {
  const char *what;
  std::string text;
  bool known_before;  // the bus knew pid 77 and pipe "/old" before the read
  int64_t pid;
  std::string pipe;
};

TEST(DiscoveryText, ReadsTheTwoKeysOfItsSection) {
  const std::string long_id(300, 'p');
  const Case cases[] = {
      {"both keys", "[MsgBus]\nmsgbus_broker_pid=1234\nmsgbus_broker_id=/s/p\n", false, 1234,
       "/s/p"},
      {"last line without a newline", "[MsgBus]\nmsgbus_broker_id=/s/p\nmsgbus_broker_pid=99",
       false, 99, "/s/p"},
      {"other sections and keys are ignored",
       "[Other]\nmsgbus_broker_pid=5\n[MsgBus]\nx=1\nmsgbus_broker_pid=6\nmsgbus_broker_id=/q\n",
       false, 6, "/q"},
      {"section name is case-sensitive", "[msgbus]\nmsgbus_broker_pid=5\nmsgbus_broker_id=/q\n",
       false, -1, ""},
      {"only the id keeps the earlier pid", "[MsgBus]\nmsgbus_broker_id=/new\n", true, 77, "/new"},
      {"an emptied file names no broker", "", true, -1, ""},
      {"a file without the section names no broker", "[Other]\na=b\n", true, -1, ""},
      {"a pid that is no number is not taken", "[MsgBus]\nmsgbus_broker_pid=12ab\n", false, -1, ""},
      {"a negative pid is not taken", "[MsgBus]\nmsgbus_broker_pid=-4\n", false, -1, ""},
      {"a pid past 32 bits is not taken", "[MsgBus]\nmsgbus_broker_pid=4294967297\n", false, -1,
       ""},
      {"the pipe name is cut to 254 bytes", "[MsgBus]\nmsgbus_broker_id=" + long_id + "\n", false,
       -1, std::string(254, 'p')},
  };
  for (const Case &c : cases) {
    discovery_info info;
    if (c.known_before) {
      info.pid = 77;
      info.pipe_name = "/old";
    }
    EXPECT_EQ(ko::msgbus::discovery_text_parse(c.text.data(), c.text.size(), &info), KO_OK)
        << c.what;
    EXPECT_EQ(info.pid, c.pid) << c.what;
    EXPECT_EQ(info.pipe_name, c.pipe) << c.what;
  }
}

TEST(DiscoveryText, TextWithoutTerminatorIsNotReadPastItsLength) {
  // Only the first 31 bytes are the file; what follows in memory is not.
  const std::string text = "[MsgBus]\nmsgbus_broker_pid=4321\nmsgbus_broker_pid=1\n";
  discovery_info info;
  ASSERT_EQ(ko::msgbus::discovery_text_parse(text.data(), 31, &info), KO_OK);
  EXPECT_EQ(info.pid, 4321);
}

class DiscoveryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kotest::make_temp_dir("ko_discovery_");
    path_ = dir_ + "/config.ini";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string &text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir_, path_;
};

TEST_F(DiscoveryFile, WholeFileIsReadAndLargerFilesAreRefused) {
  discovery_info info;
  EXPECT_EQ(ko::msgbus::discovery_file_read(path_.c_str(), &info), KO_ERROR_MSGBUS_IO)
      << "missing file";
  EXPECT_EQ(ko::msgbus::discovery_file_read(dir_.c_str(), &info), KO_ERROR_MSGBUS_IO) << "a folder";

  // Padding before the keys: a file near the limit is read whole.
  const std::string keys = "[MsgBus]\nmsgbus_broker_pid=42\nmsgbus_broker_id=/pipe\n";
  std::string padded =
      "; " + std::string(ko::msgbus::kDiscoveryFileMax - keys.size() - 3, 'x') + "\n" + keys;
  ASSERT_EQ(padded.size(), ko::msgbus::kDiscoveryFileMax);
  write(padded);
  EXPECT_EQ(ko::msgbus::discovery_file_read(path_.c_str(), &info), KO_OK);
  EXPECT_EQ(info.pid, 42);
  EXPECT_EQ(info.pipe_name, "/pipe");

  write(padded + "\n");  // one byte over
  discovery_info refused;
  EXPECT_EQ(ko::msgbus::discovery_file_read(path_.c_str(), &refused), KO_ERROR_MSGBUS_IO);
  EXPECT_EQ(refused.pid, -1);
}

TEST_F(DiscoveryFile, BrokerWritesInPlaceWhatBusesRead) {
  write("stale");
#if !defined(_WIN32)
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
#endif
  const std::string pipe = "/var/Quarno/.msgbus/ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_1.0x1_2";
  const std::string text = ko::broker::discovery_text(31337, pipe);
  EXPECT_LT(text.size(), 256u);
  ASSERT_EQ(ko::broker::write_discovery_file(path_, text), KO_OK);
#if !defined(_WIN32)
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "watchers watch the file itself";
  EXPECT_EQ(after.st_mode & 0777, 0644u);
#endif
  discovery_info info;
  ASSERT_EQ(ko::msgbus::discovery_file_read(path_.c_str(), &info), KO_OK);
  EXPECT_EQ(info.pid, 31337);
  EXPECT_EQ(info.pipe_name, pipe);

  // A shorter text leaves nothing of the longer one behind.
  ASSERT_EQ(ko::broker::write_discovery_file(path_, ""), KO_OK);
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);

#if !defined(_WIN32)
  // A link put in the file's place is not followed.
  const std::string target = dir_ + "/elsewhere";
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(target, path_);
  EXPECT_NE(ko::broker::write_discovery_file(path_, text), KO_OK);
  EXPECT_FALSE(std::filesystem::exists(target));
#endif
}

#if defined(_WIN32)
TEST_F(DiscoveryFile, FolderAndItsParentsAreMade) {
  const std::string folder = dir_ + "\\data\\msgbus";
  ASSERT_EQ(ko::broker::prepare_discovery_folder(folder), KO_OK);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(ko::broker::prepare_discovery_folder(folder + "\\"), KO_OK) << "an existing folder";
  write("x");
  EXPECT_NE(ko::broker::prepare_discovery_folder(path_), KO_OK) << "a file is no folder";
}
#else
TEST_F(DiscoveryFile, FolderIsMadeWritableByTheBrokerAlone) {
  const std::string folder = dir_ + "/data/.msgbus";
  ASSERT_EQ(ko::broker::prepare_discovery_folder(folder), KO_OK);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(ko::broker::prepare_discovery_folder(folder), KO_OK);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}
#endif

}  // namespace
