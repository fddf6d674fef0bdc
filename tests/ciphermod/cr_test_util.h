// Helpers shared by the boundary's tests: a capturing logger, hex
// conversion, a loaded library fixture and running the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ciphermod.h"
#include "support/platform_test_util.h"

namespace crtest {

using Bytes = std::vector<unsigned char>;

// Collects what the library logs, each line with its severity, in order of arrival. The helpers
// below hold the mutex whenever they touch lines.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// The function-local static in an inline function gives one capture per process, however many test
// sources include this header. Lines therefore stay from one test to the next until capture_logs
// clears them.
inline LogCapture &log_capture() {
  static LogCapture capture;
  return capture;
}

// The text is copied into a string, so the caller's buffer need not outlive the call.
inline void capture_cb(int severity, const char *text) {
  std::lock_guard<std::mutex> guard(log_capture().mutex);
  log_capture().lines.emplace_back(severity, text);
}

// Registers the capturing logger (the first registration of the process
// stays) and forgets earlier lines.
inline void capture_logs() {
  // Register before taking the lock: capture_cb takes the same non-recursive mutex, so a line
  // logged from inside this call would deadlock if the lock were already held.
  cr_LIB_set_logger_cb(capture_cb);
  std::lock_guard<std::mutex> guard(log_capture().mutex);
  log_capture().lines.clear();
}

// Matches a whole line exactly; use logged_prefix when the end of the message varies.
inline bool logged(const std::string &text) {
  std::lock_guard<std::mutex> guard(log_capture().mutex);
  for (const auto &line : log_capture().lines) {
    if (line.second == text) return true;
  }
  return false;
}

inline bool logged_prefix(const std::string &prefix) {
  std::lock_guard<std::mutex> guard(log_capture().mutex);
  for (const auto &line : log_capture().lines) {
    // With start position 0, rfind can match only at the front, so this is a prefix test that does
    // not search the rest of the line.
    if (line.second.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Turns each pair of digits into one byte: "3C61" gives 0x3C, 0x61. An odd last digit is dropped,
// and a pair such as "zz" makes std::stoul throw.
inline Bytes hex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, in lower case: 0xA5 becomes "a5".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const Bytes &b) {
  return to_hex(b.data(), b.size());
}

inline Bytes bytes_of(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// A file that cannot be opened gives an empty result, just as an empty file does.
inline Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh temporary directory removed with the object.
class TempDir {
 public:
  TempDir() : path_(kotest::make_temp_dir("cr_test_")) {}
  ~TempDir() {
    std::error_code ec;
    // Going through u8string makes the path's bytes count as UTF-8 on every platform, and the
    // error_code overload keeps the destructor from throwing when something cannot be removed.
    std::filesystem::remove_all(std::u8string(path_.begin(), path_.end()), ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + kSeparator + name; }

 private:
#ifdef _WIN32
  static constexpr const char *kSeparator = "\\";
#else
  static constexpr const char *kSeparator = "/";
#endif
  std::string path_;
};

// Runs a shell command and answers its standard output as bytes.
inline Bytes run(const std::string &command) {
  Bytes out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// The caller frees the item with cr_ITEM_free. For empty input no data is set at all, because an
// empty vector's data() may be null.
inline cr_item_t *item_of(const Bytes &b) {
  cr_item_t *item = nullptr;
  cr_ITEM_new(&item);
  if (!b.empty()) cr_ITEM_set_data(item, b.data(), static_cast<uint32_t>(b.size()));
  return item;
}

inline Bytes item_bytes(const cr_item_t *item) {
  uint32_t len = 0;
  cr_ITEM_get_len(item, &len);
  Bytes b(len);
  if (len > 0) cr_ITEM_get_data(item, b.data());
  return b;
}

// Loads the library with a settings record of the given mode (officer role
// on request) and unloads it at the end of the test.
class LoadedLib : public ::testing::Test {
 protected:
  // An ASSERT that fails here before cr_LIB_load leaves lib_ null, which is why TearDown checks it
  // before unloading.
  void load(cr_resource_list_t *settings, bool officer) {
    ASSERT_NE(settings, nullptr);
    if (officer) {
      ASSERT_EQ(cr_LIB_set_officer_role(settings), CR_OK);
    }
    settings_ = settings;
    ASSERT_EQ(cr_LIB_load(settings, &lib_), CR_OK);
  }
  void SetUp() override { load(cr_get_default_resource_list(), false); }
  void TearDown() override {
    if (lib_ != nullptr) {
      EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
    }
  }
  cr_lib_t *lib_ = nullptr;
  cr_resource_list_t *settings_ = nullptr;
};

}  // namespace crtest
