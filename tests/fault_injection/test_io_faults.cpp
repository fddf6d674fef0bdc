// Files whose writes fail for real: a log linked to /dev/full, writes cut
// short by a file size limit, and folders that cannot be written. The error
// is reported where the interface reports one, and nothing written before is
// lost.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ciphermod.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_logger.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ko_io_fault_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Makes folder read-only for this process: no entry can be made, renamed or
// removed in it, while the files it holds keep their own permissions.
// Permissions do not stop root, so a root process first gives up the
// capabilities that pass over them. Call it in a child process only.
bool make_read_only(const std::string &folder) {
  if (chmod(folder.c_str(), 0555) != 0) return false;
  if (geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Limits the size of any file this process writes to limit bytes; a write
// past it is cut short, then fails, instead of killing the process.
bool limit_file_size(rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit r {
    limit, limit
  };
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

int log_line(ko_logger_t *logger, const std::string &text) {
  return ko_log(logger, KO_LOG_SEV_ERROR, "io", __FILE__, __LINE__, __func__, "%s", text.c_str());
}

// The log call answers success whatever became of the line; a log on a full
// device must neither hang nor stop the logger once the device is gone.
TEST(LogWriteFaults, LogLinkedToAFullDevice) {
  TempDir dir;
  ASSERT_EQ(symlink("/dev/full", dir.file("full.log").c_str()), 0);
  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "full", nullptr, &logger), KO_OK);
  int rc = kotest::run_bounded([&] {
    for (int i = 0; i < 3; ++i)
      if (log_line(logger, "into the full device") != KO_OK) return 1;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "the log call failed or hung on a full device";
  // The device goes away: the next line makes a real log of that name.
  ASSERT_EQ(unlink(dir.file("full.log").c_str()), 0);
  EXPECT_EQ(log_line(logger, "after the full device"), KO_OK);
  ko_file_logger_release(logger);
  std::string text = read_file(dir.file("full.log"));
  EXPECT_EQ(count_of(text, "after the full device"), 1u) << text;
}

// Writes cut short by the file size limit keep every line written before,
// and a writer without the limit appends after them.
TEST(LogWriteFaults, ShortWritesKeepEarlierLines) {
  TempDir dir;
  const std::string long_line(300, 'L');
  int rc = kotest::run_bounded([&] {
    ko_logger_t *logger = nullptr;
    if (ko_file_logger_create(dir.path().c_str(), "short", nullptr, &logger) != KO_OK) return 10;
    for (int i = 0; i < 3; ++i)
      if (log_line(logger, "kept line " + std::to_string(i)) != KO_OK) return 11;
    struct stat st {};
    if (stat(dir.file("short.log").c_str(), &st) != 0) return 12;
    if (!limit_file_size(static_cast<rlim_t>(st.st_size) + 100)) return 13;
    for (int i = 0; i < 3; ++i)
      if (log_line(logger, long_line) != KO_OK) return 14;
    ko_file_logger_release(logger);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::string text = read_file(dir.file("short.log"));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(count_of(text, "kept line " + std::to_string(i) + "\n"), 1u) << text;

  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "short", nullptr, &logger), KO_OK);
  EXPECT_EQ(log_line(logger, "after the limit"), KO_OK);
  ko_file_logger_release(logger);
  text = read_file(dir.file("short.log"));
  EXPECT_EQ(count_of(text, "kept line 2\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "after the limit\n"), 1u) << text;
}

// A rotation the folder refuses keeps the live log with everything in it and
// still appends the line.
TEST(LogWriteFaults, RotationInAReadOnlyFolder) {
  TempDir dir;
  {
    // A log already at the one-megabyte limit.
    std::ofstream out(dir.file("rot.log"), std::ios::binary);
    out << "first line\n" << std::string(1 << 20, '.') << "\n";
  }
  int rc = kotest::run_bounded([&] {
    ko_logger_t *logger = nullptr;
    if (ko_file_logger_create(dir.path().c_str(), "rot", nullptr, &logger) != KO_OK) return 10;
    ko_file_logger_policy_t *policy = nullptr;
    if (ko_file_logger_get_policy(logger, &policy) != KO_OK) return 11;
    policy->rollover = 1;
    policy->max_size = 1;
    policy->max_backups = 2;
    if (ko_file_logger_set_policy(logger, policy) != KO_OK) return 12;
    if (!make_read_only(dir.path())) return 13;
    if (log_line(logger, "past the limit") != KO_OK) return 14;
    ko_file_logger_release(logger);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(dir.file("rot.log.1")));
  std::string text = read_file(dir.file("rot.log"));
  EXPECT_EQ(text.rfind("first line\n", 0), 0u);
  EXPECT_EQ(count_of(text, "past the limit\n"), 1u);
}

// A loaded boundary with a keystore folder holding one record.
class KeystoreWriteFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    static const char pass[] = "0123456789abcdefghijklmnopqrstuv";
    static const char salt[] = "The salt of the keystore, 32 ch!";
    ASSERT_EQ(cr_LIB_set_keystore_secrets(pass, 32, salt, 32), CR_OK);
    settings_ = cr_get_default_resource_list();
    ASSERT_NE(settings_, nullptr);
    ASSERT_EQ(cr_LIB_set_keystore_path(settings_, dir_.path().c_str(), dir_.path().size()), CR_OK);
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
    for (cr_rkey_t **priv : {&stored_, &other_}) {
      cr_rkey_t *pub = nullptr;
      ASSERT_EQ(cr_RKEY_asym_new(lib_, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, priv), CR_OK);
      cr_RKEY_free(lib_, pub);
    }
    ASSERT_EQ(cr_RKEY_to_persist(lib_, stored_, "agent"), CR_OK);
  }
  void TearDown() override {
    if (lib_ == nullptr) return;
    cr_RKEY_free(lib_, stored_);
    cr_RKEY_free(lib_, other_);
    EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
  }

  std::vector<unsigned char> value(const cr_rkey_t *key) {
    cr_item_t *item = nullptr;
    EXPECT_EQ(cr_ITEM_new(&item), CR_OK);
    EXPECT_EQ(cr_RKEY_get_info(lib_, key, CR_RKEY_INFO_VALUE, item), CR_OK);
    uint32_t len = 0;
    cr_ITEM_get_len(item, &len);
    std::vector<unsigned char> bytes(len);
    if (len > 0) cr_ITEM_get_data(item, bytes.data());
    cr_ITEM_free(item);
    return bytes;
  }
  // The record on disk still holds the key stored first.
  void expect_first_record() {
    cr_rkey_t *back = nullptr;
    ASSERT_EQ(cr_RKEY_from_persist(lib_, "agent", &back), CR_OK);
    EXPECT_EQ(value(back), value(stored_));
    cr_RKEY_free(lib_, back);
  }
  // Replaces the record in a child under restrict; answers the write's code.
  int replace_in_child(const std::function<bool()> &restrict) {
    return kotest::run_bounded(
        [&] {
          if (!restrict()) return 100;
          return static_cast<int>(cr_RKEY_to_persist(lib_, other_, "agent"));
        },
        60);
  }

  TempDir dir_;
  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
  cr_rkey_t *stored_ = nullptr;
  cr_rkey_t *other_ = nullptr;
};

TEST_F(KeystoreWriteFaults, ReadOnlyFolder) {
  EXPECT_EQ(replace_in_child([&] { return make_read_only(dir_.path()); }),
            static_cast<int>(CR_FAILURE));
  expect_first_record();
}

TEST_F(KeystoreWriteFaults, ShortWrites) {
  // Room for a part of a record only.
  EXPECT_EQ(replace_in_child([] { return limit_file_size(64); }), static_cast<int>(CR_FAILURE));
  expect_first_record();
  // Nothing of the failed write is left beside the record.
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
