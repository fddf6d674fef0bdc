/*
 * Checks how ko_sysroot_path puts the directory named by KO_SYSROOT in front of a path and stores
 * the result in a temp buffer. The environment belongs to the whole process, so the fixture saves
 * the variable before each test and puts it back afterwards. The tests change it between calls, so
 * a value remembered from an earlier call would fail them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "utils/common/ko_sysroot.h"

namespace {

class Sysroot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char *v = std::getenv("KO_SYSROOT")) saved_ = v;
  }
  void TearDown() override {
    // An empty optional means the variable was not set, which is restored with unsetenv rather
    // than by setting an empty value.
    if (saved_) {
      setenv("KO_SYSROOT", saved_->c_str(), 1);
    } else {
      unsetenv("KO_SYSROOT");
    }
  }
  static void set_root(const char *root) {
    if (root != nullptr) {
      setenv("KO_SYSROOT", root, 1);
    } else {
      unsetenv("KO_SYSROOT");
    }
  }
  std::optional<std::string> saved_;
};

struct SysrootCase {
  const char *root;  // NULL: not set
  const char *path;
  const char *expected;
};

// Slashes at the end of the root are dropped before joining, so "/tmp/root//" and "/etc" give
// "/tmp/root/etc", and the root "/" adds nothing. Relative and empty paths come back unchanged.
const SysrootCase kCases[] = {
    {nullptr, "/etc/ko.d/", "/etc/ko.d/"},
    {"", "/etc/ko.d/", "/etc/ko.d/"},
    {"/tmp/root", "/etc/ko.d/config.xml", "/tmp/root/etc/ko.d/config.xml"},
    {"/tmp/root/", "/var/Quarno/.msgbus/", "/tmp/root/var/Quarno/.msgbus/"},
    {"/tmp/root//", "/etc", "/tmp/root/etc"},
    {"/", "/etc", "/etc"},
    {"/tmp/root", "relative/file", "relative/file"},
    {"/tmp/root", "", ""},
};

}  // namespace

TEST_F(Sysroot, PrefixesAbsolutePaths) {
  for (const SysrootCase &c : kCases) {
    set_root(c.root);
    ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
    ASSERT_EQ(ko_sysroot_path(c.path, &out), KO_OK);
    EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&out)), c.expected)
        << "root " << (c.root ? c.root : "(unset)") << ", path " << c.path;
    ko_temp_buffer_uninit(&out);
  }
}

TEST_F(Sysroot, LongResultsAndPathsInsideTheBuffer) {
  // The root has 305 characters, which is more than the 256-byte inline area, so the result must
  // go to a heap block.
  const std::string root = "/tmp/" + std::string(300, 'r');
  set_root(root.c_str());
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_sysroot_path("/etc/ko.d/", &out), KO_OK);
  EXPECT_EQ(std::string(static_cast<char *>(ko_temp_buffer_get(&out))), root + "/etc/ko.d/");

  // A path that lives in the output buffer itself.
  set_root("/srv");
  ko_temp_buffer_t inl = KO_TEMP_BUFFER_INITIALIZER;
  std::strcpy(static_cast<char *>(ko_temp_buffer_get(&inl)), "/etc/ko.d/");
  // Source and destination are the same bytes here. The path has to move up by the four characters
  // of "/srv" without being overwritten before it is read.
  ASSERT_EQ(ko_sysroot_path(static_cast<char *>(ko_temp_buffer_get(&inl)), &inl), KO_OK);
  EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&inl)), "/srv/etc/ko.d/");
  // The same overlap on the heap: the 315 characters in out grow to 319 plus the terminator.
  // Growing a buffer does not carry its contents over, so the path must be kept until it has been
  // copied.
  ASSERT_EQ(ko_sysroot_path(static_cast<char *>(ko_temp_buffer_get(&out)), &out), KO_OK);
  EXPECT_EQ(std::string(static_cast<char *>(ko_temp_buffer_get(&out))),
            "/srv" + root + "/etc/ko.d/");
  ko_temp_buffer_uninit(&out);
  ko_temp_buffer_uninit(&inl);
}

TEST_F(Sysroot, NullArguments) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_sysroot_path(nullptr, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_sysroot_path("/etc", nullptr), KO_ERROR_BAD_ARGUMENT);
}
