// A temporary folder for the life of a test, and the whole content of a file.
#ifndef KO_TESTS_SUPPORT_TEMP_DIR_H
#define KO_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "support/platform_test_util.h"

namespace kotest {

// A fresh folder under the system's temporary folder, removed with all it
// holds at the end; a test may have taken the owner's rights away from it.
class TempDir {
 public:
  explicit TempDir(const char *prefix = "ko_test_") : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    namespace fs = std::filesystem;
    const fs::path path(std::u8string(path_.begin(), path_.end()));
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + kSeparator + name; }

 private:
#if defined(_WIN32)
  static constexpr const char *kSeparator = "\\";
#else
  static constexpr const char *kSeparator = "/";
#endif
  std::string path_;
};

// The bytes of the file at path; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kotest

#endif  // KO_TESTS_SUPPORT_TEMP_DIR_H
