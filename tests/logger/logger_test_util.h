// Helpers of the logger tests: a temporary folder, file reading, a message
// with fixed fields and a logger kind that records what it receives.
#ifndef KO_TESTS_LOGGER_TEST_UTIL_H
#define KO_TESTS_LOGGER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ko/ko_logger.h"
#include "ko/ko_text_conversion.h"
#include "support/platform_test_util.h"
#include "support/temp_dir.h"

namespace ko_test {

using TempDir = kotest::TempDir;

// Log files are written in text mode: on Windows their lines end in CR LF,
// which a text-mode read gives back as LF.
inline std::string read_file(const std::string &path) {
#if defined(_WIN32)
  std::ifstream in(path);
#else
  std::ifstream in(path, std::ios::binary);
#endif
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// prefix, n and suffix as one text (built by appending, which keeps g++ 12's
// -Wrestrict quiet).
inline std::string numbered(const char *prefix, int n, const char *suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

inline bool file_exists(const std::string &path) {
  return std::filesystem::exists(path);
}

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A message with every field set, as the log call would build it.
inline ko_log_msg_t make_msg(int severity, const char *module, const char *text) {
  ko_log_msg_t msg{};
  msg.severity = severity;
  msg.module = module;
  msg.text = text;
  msg.process_id = 255;
  msg.thread_id = 77;
  msg.session_id = 3;
  msg.year = 2026;
  msg.month = 3;
  msg.day = 4;
  msg.hour = 10;
  msg.minute = 2;
  msg.second = 3;
  msg.milliseconds = 4;
  msg.file = "/src/core/msgbus/ko_msgbus.cpp";
  msg.function = "ko_msgbus_start";
  msg.line = 42;
  return msg;
}

// What a recording logger saw of one message.
struct Seen {
  int severity;
  std::string module;
  bool has_module;
  bool wide;
  std::string text;  // UTF-8 (wide text converted)
  std::wstring wtext;
  uint32_t flags, process_id, thread_id;
  std::string file, function;
  int line;
  uint16_t year;
};

// A logger kind that keeps every message it is handed; it honours its
// message filter like the real kinds and counts its destruction.
struct RecordingLogger {
  ko_logger_t base;
  std::vector<Seen> seen;
  int *destroyed;

  static int on_log(ko_logger_t *l, ko_log_msg_t *msg) {
    auto *self = reinterpret_cast<RecordingLogger *>(l);
    if (l->filter != nullptr && !l->filter->methods->match(l->filter, msg)) return 901;
    Seen s{};
    s.severity = msg->severity;
    s.has_module = msg->module != nullptr;
    if (msg->module) s.module = msg->module;
    s.wide = msg->wide != 0;
    if (s.wide) {
      s.wtext = static_cast<const wchar_t *>(msg->text);
    } else {
      s.text = static_cast<const char *>(msg->text);
    }
    s.flags = msg->flags;
    s.process_id = msg->process_id;
    s.thread_id = msg->thread_id;
    if (msg->file) s.file = msg->file;
    if (msg->function) s.function = msg->function;
    s.line = msg->line;
    s.year = msg->year;
    self->seen.push_back(s);
    return 0;
  }
  static void destroy(ko_logger_t *l) {
    auto *self = reinterpret_cast<RecordingLogger *>(l);
    if (self->destroyed) ++*self->destroyed;
    delete self;
  }
  static const ko_logger_methods_t *methods() {
    static const ko_logger_methods_t m = {on_log, destroy, nullptr, nullptr};
    return &m;
  }
  static RecordingLogger *create(int *destroyed = nullptr) {
    auto *r = new RecordingLogger{};
    r->base.methods = methods();
    r->base.ref_count = 1;
    r->destroyed = destroyed;
    return r;
  }
  ko_logger_t *logger() { return &base; }
};

}  // namespace ko_test

#endif  // KO_TESTS_LOGGER_TEST_UTIL_H
