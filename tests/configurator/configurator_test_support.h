// Helpers of the configurator tests: a temporary system root named by
// KO_SYSROOT, a snapshot of a tree to prove a scan left it unchanged, a
// private network namespace with interfaces made by ip(8), and the counting
// logger.
#ifndef KO_TESTS_CONFIGURATOR_TEST_SUPPORT_H
#define KO_TESTS_CONFIGURATOR_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "counting_logger.h"
#include "support/temp_dir.h"

namespace cfgtest {

namespace fs = std::filesystem;

// A fresh folder set as KO_SYSROOT for the life of the object.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "ko_cfg_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    setenv("KO_SYSROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("KO_SYSROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &fixed) const { return root_ + fixed; }

  void write(const std::string &fixed, const std::string &content) const {
    const fs::path p = path(fixed);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // An executable shell script at the fixed path.
  void script(const std::string &fixed, const std::string &body) const {
    write(fixed, "#!/bin/sh\n" + body);
    chmod(path(fixed).c_str(), 0755);
  }
  void folder(const std::string &fixed) const { fs::create_directories(path(fixed)); }
  void remove(const std::string &fixed) const {
    std::error_code ec;
    fs::remove_all(path(fixed), ec);
  }

  // Every path under the root with the content of its files.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
      std::string content;
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        content = text.str();
      }
      tree[entry.path().string()] = content;
    }
    return tree;
  }

 private:
  std::string root_;
};

using kotest::read_file;

// Enters a new network namespace of this thread (and of the programs it
// starts) for the life of the object. ok() is false when it could not be
// made; is_root() tells whether it should have been.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    if (geteuid() != 0) {
      reason_ = "needs root to make a private network namespace";
      return;
    }
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
      reason_ = std::string("cannot make a private network namespace: ") + std::strerror(errno);
      return;
    }
    ok_ = true;
  }
  ~PrivateNetwork() {
    if (original_ >= 0) {
      if (ok_) setns(original_, CLONE_NEWNET);
      close(original_);
    }
  }
  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;

  bool ok() const { return ok_; }
  static bool is_root() { return geteuid() == 0; }
  const std::string &reason() const { return reason_; }

  // Runs one ip(8) command in the namespace; false when it failed.
  static bool ip(const std::string &args) {
    const std::string command = "ip " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // A veth pair a/b, both up, without automatic link-local addresses.
  static bool veth(const std::string &a, const std::string &b) {
    return ip("link add " + a + " type veth peer name " + b) &&
           ip("link set " + a + " addrgenmode none") && ip("link set " + b + " addrgenmode none") &&
           ip("link set " + a + " up") && ip("link set " + b + " up");
  }

 private:
  int original_ = -1;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace cfgtest

// Skips the test when not root (nothing else may make a namespace) and fails
// it when root could not make one.
#define CFGTEST_REQUIRE_NAMESPACE(object)                                       \
  do {                                                                          \
    if (!cfgtest::PrivateNetwork::is_root()) GTEST_SKIP() << (object).reason(); \
    ASSERT_TRUE((object).ok()) << (object).reason();                            \
  } while (0)

#endif  // KO_TESTS_CONFIGURATOR_TEST_SUPPORT_H
