// Fixtures shared by the runtime tests: a temporary system root that every
// fixed path of the runtime is redirected into, and a logger that keeps the
// lines it receives.
#ifndef KO_TESTS_RUNTIME_TEST_SUPPORT_H
#define KO_TESTS_RUNTIME_TEST_SUPPORT_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ko/ko_logger.h"
#include "support/platform_test_util.h"

namespace ko_test {

// A fresh folder set as KO_SYSROOT for the life of the object.
class TempRoot {
 public:
  TempRoot() : root_(kotest::make_temp_dir("ko_runtime_")) { set_sysroot(root_.c_str()); }
  ~TempRoot() {
    set_sysroot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &root() const { return root_; }
  static void set_sysroot(const char *value) {
#if defined(_WIN32)
    _putenv_s("KO_SYSROOT", value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv("KO_SYSROOT", value, 1);
    } else {
      unsetenv("KO_SYSROOT");
    }
#endif
  }
  // The real path of a fixed path inside the root.
  std::string path(const std::string &fixed) const {
    return root_ + fixed;
  }

  void write(const std::string &fixed, const std::string &content) const {
    const std::filesystem::path p = path(fixed);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void make_folder(const std::string &fixed) const {
    std::filesystem::create_directories(path(fixed));
  }

 private:
  std::string root_;
};

// A logger (not reference counted) that keeps the text of every message.
struct CaptureLogger {
  ko_logger_t base{};
  std::mutex lock;
  std::vector<std::string> lines;

  CaptureLogger() {
    static const ko_logger_methods_t methods = {on_log, nullptr, nullptr, nullptr};
    base.methods = &methods;
    base.ref_count = -1;
  }
  ko_logger_t *logger() { return &base; }

  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
  std::size_t count(const std::string &text) {
    std::size_t n = 0;
    for (const auto &line : snapshot()) n += line == text ? 1 : 0;
    return n;
  }
  std::size_t count_prefix(const std::string &prefix) {
    std::size_t n = 0;
    for (const auto &line : snapshot()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  static int on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
    auto *self = reinterpret_cast<CaptureLogger *>(logger);
    if (msg->wide != 0 || msg->text == nullptr) return 0;
    std::lock_guard<std::mutex> guard(self->lock);
    self->lines.emplace_back(static_cast<const char *>(msg->text));
    return 0;
  }
};

}  // namespace ko_test

#endif  // KO_TESTS_RUNTIME_TEST_SUPPORT_H
