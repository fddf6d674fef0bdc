// The line formatter: each specifier, and a length answer that is exactly
// what the rendering needs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_log_format.h"
#include "logger_test_util.h"

namespace {

// Log lines are rendered in two passes: a call with a null buffer answers how many characters the
// line needs, without the terminator, and a second call fills a buffer one byte larger and must
// answer the same number. The specifier table and the default format go through this helper,
// starting from one fixed message with a few fields changed. The length and limit tests call the
// formatter directly, to take the buffer down to the byte where a field stops fitting.
std::string render(const char *format, const ko_log_msg_t &msg) {
  const int need = log_msg_format(nullptr, 0, format, &msg);
  EXPECT_GE(need, 0);
  // With the '#' fill, a byte the formatter skips shows up in the compared text; a zero there
  // would look like an early end.
  std::vector<char> buf(static_cast<size_t>(need) + 1, '#');
  const int got = log_msg_format(buf.data(), buf.size(), format, &msg);
  EXPECT_EQ(got, need) << format << ": the length answer is not what the line needs";
  return std::string(buf.data());
}

// Returns a new message each time, so one row's tweak can't leak into the next. The expected texts
// depend on the values make_msg fills in, such as process 255 and thread 77.
ko_log_msg_t base() { return ko_test::make_msg(5, "msgbus", "hello"); }

TEST(LineFormatter, Specifiers) {
  char nil[32];
  // How a null pointer prints is up to the C library, so the text expected for "%w" is produced at
  // run time.
  std::snprintf(nil, sizeof(nil), "%p", static_cast<void *>(nullptr));
  const std::string proc = log_process_name();
  struct Case {
    const char *format;
    void (*tweak)(ko_log_msg_t &);
    std::string expected;
  };
  auto none = [](ko_log_msg_t &) {};
  const Case cases[] = {
      {"%d", none, "2026-03-04"},
      {"%t", none, "10:02:03"},
      {"%+t", none, "10:02:03.004"},
      {"%P", none, "255"},
      {"%+P", none, "ff"},
      {"%T|%+T", none, "77|4d"},
      {"%S|%+S", none, "3|3"},
      {"%P", [](ko_log_msg_t &m) { m.process_id = 4294967295u; }, "4294967295"},
      {"%P|%+P", [](ko_log_msg_t &m) { m.process_id = 0; }, "0|0"},
      {"%+P", [](ko_log_msg_t &m) { m.process_id = 0xfedcba98u; }, "fedcba98"},
      // Zero padding, and digit pairs with zeros inside.
      {"%d %+t",
       [](ko_log_msg_t &m) {
         // Day 9 must print as 09 and a zero hour or minute as 00, while milliseconds take three
         // digits: 000.
         m.year = 2000;
         m.month = 10;
         m.day = 9;
         m.hour = m.minute = m.milliseconds = 0;
         m.second = 59;
       },
       "2000-10-09 00:00:59.000"},
      {"%d|%+t",
       [](ko_log_msg_t &m) {
         // Four digits are the least a year takes, not the most: 10203 prints whole, and 70
         // milliseconds become 070.
         m.year = 10203;
         m.milliseconds = 70;
       },
       "10203-03-04|10:02:03.070"},
      {"%f", none, "msgbus"},
      {"[%f]", [](ko_log_msg_t &m) { m.module = nullptr; }, "[]"},
      {"%F", none, "/src/core/msgbus/ko_msgbus.cpp"},
      {"%-F", none, "ko_msgbus.cpp"},
      {"%-F", [](ko_log_msg_t &m) { m.file = "plain.cpp"; }, "plain.cpp"},
      {"[%F%U]", [](ko_log_msg_t &m) { m.file = nullptr; m.function = nullptr; }, "[]"},
      {"%U", none, "ko_msgbus_start"},
      {"%l", none, "0042"},
      {"%l", [](ko_log_msg_t &m) { m.line = 123456; }, "123456"},
      {"%l|%l", [](ko_log_msg_t &m) { m.line = 7; }, "0007|0007"},
      {"%l", [](ko_log_msg_t &m) { m.line = 1000000000; }, "1000000000"},
      {"%s", [](ko_log_msg_t &m) { m.severity = 3; }, "Warning"},
      {"%-s", [](ko_log_msg_t &m) { m.severity = 3; }, "W"},
      {"%-s", [](ko_log_msg_t &m) { m.severity = 12; }, "P"},
      {"%s", [](ko_log_msg_t &m) { m.severity = 0; }, "Critical"},
      {"%+-s|%s", [](ko_log_msg_t &m) { m.severity = 2; }, "E|Error"},  // flags cleared after use
      {"%m", none, "hello"},
      {"%m", [](ko_log_msg_t &m) { m.wide = 1; m.text = L"h\u00e9llo \U0001F600"; },
       "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"%w", none, nil},
      {"100%%", none, "100%"},
      {"a%qb", none, "ab"},
      {"tail%", none, "tail"},
      {"tail%+-", none, "tail"},
      {"%p", none, proc},
  };
  for (const Case &c : cases) {
    ko_log_msg_t msg = base();
    c.tweak(msg);
    EXPECT_EQ(render(c.format, msg), c.expected) << "format " << c.format;
  }
}

TEST(LineFormatter, ProcessNameIsTheExecutableWithoutDirectoryOrSuffix) {
  const std::string proc = log_process_name();
  // Holds only while the test program is built under this name.
  EXPECT_EQ(proc, "logger_core_test");
  EXPECT_EQ(log_process_name(), log_process_name());  // cached
}

TEST(LineFormatter, DefaultFormat) {
  ko_log_msg_t msg = base();
  EXPECT_EQ(render(KO_LOG_DEFAULT_FORMAT, msg),
            "2026-03-04 10:02:03.004 " + std::string(log_process_name()) +
                "(255.77) msgbus.Info: hello");
}

// Lines whose fields are longer than any fixed guess still get the length
// they need: long ids, a five-digit line, a long message, wide text.
TEST(LineFormatter, LengthAnswerIsExactForLongFields) {
  const std::string long_text(3000, 'x');
  // In UTF-8 this text takes 16 bytes: three characters of 2, two of 3 and one of 4. A length
  // counted in wide characters would come out too small.
  const wchar_t *wide = L"\u00e9\u00e9\u00e9\u4e2d\u6587\U0001F600";
  struct Case {
    void (*tweak)(ko_log_msg_t &);
  };
  // Each tweak after the first stretches or empties fields: ten-digit ids, a five-digit year,
  // milliseconds beyond three digits, a negative severity, no module.
  std::vector<void (*)(ko_log_msg_t &)> tweaks = {
      [](ko_log_msg_t &) {},
      [](ko_log_msg_t &m) { m.process_id = 4000000000u; m.thread_id = 3999999999u; },
      [](ko_log_msg_t &m) { m.session_id = 123456789u; m.line = 99999; },
      [](ko_log_msg_t &m) { m.year = 65535; m.milliseconds = 65535; },
      [](ko_log_msg_t &m) { m.severity = -100; m.module = nullptr; },
  };
  const char *formats[] = {KO_LOG_DEFAULT_FORMAT, "%F:%l %U %S %+S %+P %+T %w %-s %m",
                           "%m%m", "%%%m%%"};
  // Five tweaks, four formats and two texts give 40 lines, each measured, rendered and then tried
  // with one byte less.
  for (auto tweak : tweaks) {
    for (const char *format : formats) {
      for (int text = 0; text < 2; ++text) {
        ko_log_msg_t msg = base();
        tweak(msg);
        if (text == 0) {
          msg.text = long_text.c_str();
        } else {
          // The flag says how the text pointer is to be read, so the two must change together.
          msg.wide = 1;
          msg.text = wide;
        }
        const int need = log_msg_format(nullptr, 0, format, &msg);
        ASSERT_GT(need, 0);
        std::vector<char> buf(static_cast<size_t>(need) + 1);
        ASSERT_EQ(log_msg_format(buf.data(), buf.size(), format, &msg), need) << format;
        EXPECT_EQ(std::strlen(buf.data()), static_cast<size_t>(need));
        // One byte less: the last field no longer fits.
        EXPECT_EQ(log_msg_format(buf.data(), buf.size() - 1, format, &msg), -1) << format;
      }
    }
  }
}

TEST(LineFormatter, BufferLimits) {
  ko_log_msg_t msg = base();
  char buf[64];
  // A real buffer of size 0 is an error; only the null buffer asks for the length.
  EXPECT_EQ(log_msg_format(buf, 0, "%d", &msg), -1);
  // The date needs 11 bytes with its terminator.
  EXPECT_EQ(log_msg_format(buf, 10, KO_LOG_DEFAULT_FORMAT, &msg), -1);
  EXPECT_EQ(log_msg_format(buf, 11, "%d", &msg), 10);
  EXPECT_STREQ(buf, "2026-03-04");

  // Plain text that does not fit is cut and terminated; the answer is the
  // full length.
  std::memset(buf, '#', sizeof(buf));
  // Seven characters and the terminator fill the 8 bytes, yet the answer is 28, so a caller can
  // detect the cut by comparing it with the buffer size.
  EXPECT_EQ(log_msg_format(buf, 8, "plain text longer than eight", &msg), 28);
  EXPECT_STREQ(buf, "plain t");

  // An escaped percent sign follows the rule for fields, not the one for plain text: with room for
  // the terminator alone the call fails instead of cutting the line.
  EXPECT_EQ(log_msg_format(buf, 1, "%%", &msg), -1);
  EXPECT_EQ(log_msg_format(buf, 2, "%%", &msg), 1);
  EXPECT_EQ(log_msg_format(buf, sizeof(buf), nullptr, &msg), -1);
  EXPECT_EQ(log_msg_format(buf, sizeof(buf), "%m", nullptr), -1);
}

}  // namespace
