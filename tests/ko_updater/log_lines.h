// A logger of the updater tests that keeps what each message says.
#ifndef KO_TESTS_KO_UPDATER_LOG_LINES_H
#define KO_TESTS_KO_UPDATER_LOG_LINES_H

#include <string>
#include <vector>

#include "ko/ko_logger.h"

namespace updtest {

// A logger (not reference counted) that keeps "<severity>|<function>|<text>"
// of every message.
struct LogLines {
  ko_logger_t base{};
  std::vector<std::string> lines;
  LogLines() {
    static const ko_logger_methods_t methods = {on_log, nullptr, nullptr, nullptr};
    base.methods = &methods;
    base.ref_count = -1;
  }
  // True when a line holds the text.
  bool has(const std::string &text) const {
    for (const auto &line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static int on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
    auto *self = reinterpret_cast<LogLines *>(logger);
    std::string text;
    if (msg->wide) {
      for (const wchar_t *w = static_cast<const wchar_t *>(msg->text); *w != 0; ++w)
        text += static_cast<char>(*w);
    } else {
      text = static_cast<const char *>(msg->text);
    }
    self->lines.push_back(std::to_string(msg->severity) + "|" +
                          (msg->function != nullptr ? msg->function : "") + "|" + text);
    return 0;
  }
};

}  // namespace updtest

#endif  // KO_TESTS_KO_UPDATER_LOG_LINES_H
