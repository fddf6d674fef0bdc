// The log call, the logger record and the message accessors.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger.h"
#include "logger_test_util.h"

using ko_test::RecordingLogger;

namespace {

// Log calls are followed from the caller to the message a logger receives. The fixture gives each
// test a recording logger with one reference, which TearDown gives back; tests send calls and read
// the recorded entries, which show the effect of filtering, localizing and formatting. The
// localizer test shares two globals with its callback, which store what it was asked. The last
// test needs no logger: it reads hand-built messages through accessors whose buffers have to be
// released.
class LogCall : public ::testing::Test {
 protected:
  void SetUp() override { rec_ = RecordingLogger::create(&destroyed_); }
  void TearDown() override {
    // The pointer is null when a test has already dropped the last reference itself.
    if (rec_ != nullptr) ko_logger_dec_ref(rec_->logger());
  }
  RecordingLogger *rec_ = nullptr;
  // Lives in the fixture, not in the recorder, so it can still be read after the logger is gone.
  int destroyed_ = 0;
};

TEST_F(LogCall, NullLoggerAnswersOneAndFilteredMessageAnswersZero) {
  EXPECT_EQ(ko_log(nullptr, 5, "m", __FILE__, __LINE__, __func__, "x"), 1);
  EXPECT_EQ(ko_wlog(nullptr, 5, "m", __FILE__, __LINE__, __func__, L"x"), 1);

  ko_log_filter_t *filter = nullptr;
  ASSERT_EQ(ko_generic_log_filter_create("*.Error", &filter), 0);
  ASSERT_EQ(ko_logger_add_filter(rec_->logger(), filter), 0);
  // A filtered message answers 0 just like a delivered one, so only the recorded list tells them
  // apart.
  EXPECT_EQ(ko_log(rec_->logger(), 5, "m", __FILE__, __LINE__, __func__, "x"), 0);
  EXPECT_TRUE(rec_->seen.empty());
  EXPECT_EQ(ko_log(rec_->logger(), 2, "m", __FILE__, __LINE__, __func__, "x"), 0);
  EXPECT_EQ(rec_->seen.size(), 1u);
  // The logger doesn't own the filter. It has to let go of it before the filter is destroyed, or
  // it would keep a dangling pointer.
  ko_logger_remove_filter(rec_->logger());
  filter->methods->destroy(filter);
}

TEST_F(LogCall, MessageCarriesCallerAndProcessFields) {
  ASSERT_EQ(ko_log(rec_->logger(), 3, "msgbus", "file.cpp", 1234, "fn", "v=%d %s", 7, "ok"), 0);
  ASSERT_EQ(rec_->seen.size(), 1u);
  const auto &s = rec_->seen[0];
  EXPECT_EQ(s.severity, 3);
  EXPECT_EQ(s.module, "msgbus");
  EXPECT_EQ(s.text, "v=7 ok");
  EXPECT_FALSE(s.wide);
  EXPECT_EQ(s.file, "file.cpp");
  EXPECT_EQ(s.function, "fn");
  EXPECT_EQ(s.line, 1234);
  EXPECT_EQ(s.flags, 0u);
  EXPECT_EQ(s.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(s.thread_id, static_cast<uint32_t>(syscall(SYS_gettid)));
  // The time comes from the running clock, so only a lower bound can be checked.
  EXPECT_GE(s.year, 2020);
}

// A lone "%s" hands the string on without formatting it: the text must be
// what the C library's formatter would make of the same call, at any length.
TEST_F(LogCall, LoneStringFormatGivesTheFormattedText) {
  const std::string long_text(5000, 'q');
  struct Case {
    const char *format;
    const char *arg;
    std::string want;
  } cases[] = {
      {"%s", "plain", "plain"}, {"%s", long_text.c_str(), long_text}, {"%s", "", ""},
      {"%s%%", "pct", "pct%"},  {"%s ", "space", "space "},
  };
  // The last two formats merely begin with "%s" and still need real formatting: "%s%%" with "pct"
  // must give "pct%".
  for (const Case &c : cases) {
    ASSERT_EQ(ko_log(rec_->logger(), 5, "m", nullptr, 0, nullptr, c.format, c.arg), 0);
    EXPECT_EQ(rec_->seen.back().text, c.want) << c.format;
  }
}

// Process and thread ids are cached; a forked child must report its own.
TEST_F(LogCall, ForkedChildReportsItsOwnIds) {
  // Logging in the parent first fills the id cache before the fork. Without this call the child
  // would start with an empty cache and the test would prove nothing.
  ko_log(rec_->logger(), 5, "m", nullptr, 0, nullptr, "parent");
  ASSERT_EQ(rec_->seen.back().process_id, static_cast<uint32_t>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ko_log(rec_->logger(), 5, "m", nullptr, 0, nullptr, "child");
    const auto &s = rec_->seen.back();
    // A failed expectation in the child would not reach the parent's test result, so the verdict
    // travels in the exit status.
    const bool ok = s.process_id == static_cast<uint32_t>(getpid()) &&
                    s.thread_id == static_cast<uint32_t>(syscall(SYS_gettid));
    // Leaves at once, without running exit handlers or flushing output buffers copied from the
    // parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Formatting twice from one va_list would print garbage for the second
// attempt: every length around the 256-byte inline area must arrive whole.
TEST_F(LogCall, MessagesLongerThanTheInlineAreaArriveWhole) {
  for (size_t len : {254u, 255u, 256u, 257u, 300u, 5000u}) {
    // The tail "|1234|z" adds 7 characters, so the text is len + 1 long. For 254 that is 248 + 7 =
    // 255 characters, which with the terminator fill exactly 256 bytes; the next length is the
    // first that doesn't fit.
    const std::string part(len - 6, 'a');
    ko_log(rec_->logger(), 5, "m", nullptr, 0, nullptr, "%s|%d|%c", part.c_str(), 1234, 'z');
    ASSERT_FALSE(rec_->seen.empty());
    EXPECT_EQ(rec_->seen.back().text, part + "|1234|z") << "length " << len;
  }
}

TEST_F(LogCall, WideMessagesAreMeasuredInWideCharacters) {
  for (size_t len : {10u, 63u, 64u, 65u, 300u, 3000u}) {
    const std::wstring part(len, L'\u00e9');
    // In a wide format "%ls" takes a wide string, while plain "%s" would read a narrow one.
    ko_wlog(rec_->logger(), 4, "m", nullptr, 0, nullptr, L"%ls#%d", part.c_str(), 99);
    ASSERT_FALSE(rec_->seen.empty());
    const auto &s = rec_->seen.back();
    EXPECT_TRUE(s.wide);
    EXPECT_EQ(s.wtext, part + L"#99") << "length " << len;
  }
}

int g_localizer_calls = 0;
// A copy, because the test compares the key after the log call has returned.
std::string g_localizer_key;

// The data pointer registered with the callback is the replacement text itself. A null one makes
// the callback fail with 12 before it creates a buffer, which leaves the output untouched.
int swap_format(const char *format, ko_buffer_t **text, void *data) {
  ++g_localizer_calls;
  g_localizer_key = format;
  const char *replacement = static_cast<const char *>(data);
  if (replacement == nullptr) return 12;
  // The size leaves out the terminator, so whoever reads the buffer must go by its length.
  ko_buffer_create(text, std::strlen(replacement));
  ko_buffer_set(*text, reinterpret_cast<const unsigned char *>(replacement),
                std::strlen(replacement));
  return 0;
}

// Bit 0x10 of the severity argument asks for localization and is taken off before the message is
// recorded: 0x15 arrives as severity 5 with the flag set.
TEST_F(LogCall, LocalizeFlag) {
  // No localizer: the caller's format is used, the message is flagged.
  ko_log(rec_->logger(), 0x15, "m", nullptr, 0, nullptr, "key %d", 1);
  ASSERT_EQ(rec_->seen.size(), 1u);
  EXPECT_EQ(rec_->seen[0].severity, 5);
  EXPECT_EQ(rec_->seen[0].flags & KO_LOG_MSG_FLAG_LOCALIZED, KO_LOG_MSG_FLAG_LOCALIZED);
  EXPECT_EQ(rec_->seen[0].text, "key 1");

  // The localizer's text becomes the format of the call's arguments.
  char replacement[] = "localized %d and %s";
  ASSERT_EQ(ko_logger_register_localizer(rec_->logger(), swap_format, replacement), 0);
  // The key's own conversions need not match the arguments of the text.
  auto *log_unchecked = &ko_log;
  // The arguments belong to the replacement text, "localized %d and %s", and the key is only
  // passed to the localizer, its "%d" unexpanded.
  log_unchecked(rec_->logger(), 0x12, "m", nullptr, 0, nullptr, "KEY_%d", 5, "five");
  EXPECT_EQ(g_localizer_key, "KEY_%d");
  EXPECT_EQ(rec_->seen.back().severity, 2);
  EXPECT_EQ(rec_->seen.back().text, "localized 5 and five");

  // The wide key reaches the localizer as narrow text, and the answer is widened to serve as the
  // format. Its "%s" therefore reads the narrow string "six".
  ko_wlog(rec_->logger(), 0x12, "m", nullptr, 0, nullptr, L"WKEY_%d", 6, "six");
  EXPECT_EQ(g_localizer_key, "WKEY_%d");
  EXPECT_EQ(rec_->seen.back().wtext, L"localized 6 and six");

  // Without the flag the localizer is not asked.
  const int calls = g_localizer_calls;
  ko_log(rec_->logger(), 2, "m", nullptr, 0, nullptr, "plain");
  EXPECT_EQ(g_localizer_calls, calls);

  // A localizer that fails leaves the format as it was.
  ASSERT_EQ(ko_logger_register_localizer(rec_->logger(), swap_format, nullptr), 0);
  ko_log(rec_->logger(), 0x13, "m", nullptr, 0, nullptr, "kept %d", 3);
  EXPECT_EQ(rec_->seen.back().text, "kept 3");
  // The flag records that localization was asked for, not that it succeeded.
  EXPECT_NE(rec_->seen.back().flags & KO_LOG_MSG_FLAG_LOCALIZED, 0u);
  EXPECT_EQ(ko_logger_unregister_localizer(rec_->logger()), 0);
  // A null callback is refused; taking a localizer away needs the unregister call.
  EXPECT_EQ(ko_logger_register_localizer(rec_->logger(), nullptr, nullptr), 1);
}

TEST_F(LogCall, ReferenceCounting) {
  ko_logger_t *l = rec_->logger();
  EXPECT_EQ(ko_logger_inc_ref(nullptr), 0);
  EXPECT_EQ(ko_logger_dec_ref(nullptr), 0);
  EXPECT_EQ(ko_logger_inc_ref(l), 0);
  // The logger starts with one reference, so a single increment gives 2.
  EXPECT_EQ(l->ref_count, 2);
  EXPECT_EQ(ko_logger_dec_ref(l), 0);
  EXPECT_EQ(destroyed_, 0);

  // A negative count marks a logger that is not counted: it stays alive.
  l->ref_count = -1;
  ko_logger_inc_ref(l);
  ko_logger_dec_ref(l);
  ko_logger_dec_ref(l);
  EXPECT_EQ(l->ref_count, -1);
  EXPECT_EQ(destroyed_, 0);

  // Puts the logger back under counting, so the next release is the last one and destroys it.
  l->ref_count = 1;
  ko_logger_dec_ref(l);
  EXPECT_EQ(destroyed_, 1);
  // Keeps TearDown from releasing a logger that no longer exists.
  rec_ = nullptr;
}

TEST_F(LogCall, FilterVisitorAndDefaultLoggerFields) {
  ko_logger_t *l = rec_->logger();
  ko_log_filter_t *a = nullptr, *b = nullptr, *got = nullptr;
  ASSERT_EQ(ko_generic_log_filter_create("x.Info", &a), 0);
  ASSERT_EQ(ko_generic_log_filter_create(nullptr, &b), 0);
  EXPECT_EQ(ko_logger_add_filter(l, nullptr), 1);
  EXPECT_EQ(ko_logger_add_filter(nullptr, a), 1);
  EXPECT_EQ(ko_logger_add_filter(l, a), 0);
  EXPECT_EQ(ko_logger_add_filter(l, b), 0);  // replaces a
  EXPECT_EQ(ko_logger_get_filter(l, &got), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(ko_logger_remove_filter(l), 0);
  // An empty slot is no error. The pointer still held b, so null shows that the call wrote it.
  EXPECT_EQ(ko_logger_get_filter(l, &got), 0);
  EXPECT_EQ(got, nullptr);

  // This slot is separate from the ordinary filter. Replacing a earlier did not destroy it, so it
  // can be used again.
  EXPECT_EQ(ko_logger_add_log_stack_filter(l, a), 0);
  EXPECT_EQ(ko_logger_get_log_stack_filter(l, &got), 0);
  EXPECT_EQ(got, a);
  EXPECT_EQ(ko_logger_remove_log_stack_filter(l), 0);
  EXPECT_EQ(ko_logger_get_log_stack_filter(l, &got), 0);
  EXPECT_EQ(got, nullptr);
  // Both slots are empty by now, so the logger holds neither filter.
  a->methods->destroy(a);
  b->methods->destroy(b);

  EXPECT_EQ(ko_logger_register_visitor(l, nullptr, nullptr), 1);
  EXPECT_EQ(ko_logger_register_visitor(
                nullptr, [](ko_log_msg_t *, void *) {}, nullptr),
            1);

  EXPECT_EQ(get_g_logger(), nullptr);
  set_g_logger(l);
  EXPECT_EQ(get_g_logger(), l);
  // The default logger outlives the test, so it must be cleared before TearDown releases the
  // logger it points to.
  set_g_logger(nullptr);
  EXPECT_EQ(l->ref_count, 1);  // no reference taken
}

// Uses up the caller's reference: the text is copied out first, since the pointer leads into the
// buffer, and then the buffer is released.
std::string buffer_text(ko_buffer_t *b) {
  const char *s = nullptr;
  size_t n = 0;
  EXPECT_EQ(ko_buffer_get_string(b, &s, &n), 0);
  std::string out(s, n);
  size_t size = 0;
  ko_buffer_size(b, &size);
  EXPECT_EQ(size, out.size()) << "buffer not exactly the text's length";
  ko_buffer_release(b);
  return out;
}

TEST(LogMessage, Accessors) {
  const struct {
    int severity;
    const char *name;
  } names[] = {{-3, "Critical"}, {0, "Critical"},   {1, "Critical"},   {2, "Error"},
               {3, "Warning"},   {4, "Notice"},     {5, "Info"},       {6, "Debug"},
               {7, "Trace"},     {8, "Perfomance"}, {9, "Perfomance"}, {1000, "Perfomance"}};
  // Values beyond either end take the nearest name: -3 and 0 read like 1, 9 and 1000 like 8.
  for (const auto &c : names) {
    ko_log_msg_t msg = ko_test::make_msg(c.severity, "msgbus", "text");
    ko_buffer_t *b = nullptr;
    ASSERT_EQ(ko_log_msg_get_severity_str(&msg, &b), 0);
    EXPECT_EQ(buffer_text(b), c.name) << c.severity;
  }

  ko_log_msg_t msg = ko_test::make_msg(6, "msgbus", "the text");
  int sev = 0;
  // Starts at the opposite of the expected answer, so a call that writes nothing is noticed.
  ko_bool_t wide = 1;
  ko_buffer_t *b = nullptr;
  EXPECT_EQ(ko_log_msg_get_severity(&msg, &sev), 0);
  EXPECT_EQ(sev, 6);
  EXPECT_EQ(ko_log_msg_is_wchar_message(&msg, &wide), 0);
  EXPECT_EQ(wide, 0);
  ASSERT_EQ(ko_log_msg_get_facility(&msg, &b), 0);
  EXPECT_EQ(buffer_text(b), "msgbus");
  ASSERT_EQ(ko_log_msg_get_message(&msg, &b), 0);
  EXPECT_EQ(buffer_text(b), "the text");

  msg.module = nullptr;
  // A field missing from the message answers 12, while a null argument answers 1.
  EXPECT_EQ(ko_log_msg_get_facility(&msg, &b), 12);
  msg.text = nullptr;
  EXPECT_EQ(ko_log_msg_get_message(&msg, &b), 12);
  ko_wbuffer_t *wb = nullptr;
  EXPECT_EQ(ko_log_msg_get_wchar_message(&msg, &wb), 12);

  const wchar_t *wtext = L"wide \u00e9";
  msg.wide = 1;
  msg.text = wtext;
  EXPECT_EQ(ko_log_msg_is_wchar_message(&msg, &wide), 0);
  EXPECT_EQ(wide, 1);
  ASSERT_EQ(ko_log_msg_get_wchar_message(&msg, &wb), 0);
  const wchar_t *ws = nullptr;
  size_t count = 0;
  ASSERT_EQ(ko_wbuffer_get_string(wb, &ws, &count), 0);
  EXPECT_EQ(std::wstring(ws, count), wtext);
  ko_wbuffer_release(wb);

  EXPECT_EQ(ko_log_msg_get_severity(nullptr, &sev), 1);
  EXPECT_EQ(ko_log_msg_get_severity_str(&msg, nullptr), 1);
  EXPECT_EQ(ko_log_msg_get_facility(nullptr, &b), 1);
  EXPECT_EQ(ko_log_msg_is_wchar_message(&msg, nullptr), 1);
  EXPECT_EQ(ko_log_msg_get_message(nullptr, &b), 1);
  EXPECT_EQ(ko_log_msg_get_wchar_message(&msg, nullptr), 1);
}

}  // namespace
