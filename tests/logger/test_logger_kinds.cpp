// The collector, the console logger, and the kinds that need a Windows
// channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <regex>
#include <string>

#include "ko/ko_console_logger.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger_collector.h"
#include "ko/ko_mail_slot_logger.h"
#include "logger_test_util.h"

using ko_test::read_file;
using ko_test::RecordingLogger;
using ko_test::split_lines;

namespace {

// Checks how a collector passes messages to its members and counts references to them, the layout
// of console lines, and, off Windows, the codes returned for the Windows-only kinds. The fixture
// gives each test a fresh collector and owns the filters the test asks for, while loggers only
// borrow them. Messages go in either through on_log, which shows the collector's own answer, or
// through ko_log, which answers 0 even when a filter dropped the message. Recorders and files read
// back afterwards show who really received what.
class Collector : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ko_logger_collector_create(&collector_), 0); }
  // The collector goes before the filters, so members that die with it are gone before any filter
  // they may still point to. A test that releases the collector itself must null collector_ to
  // skip the release here.
  void TearDown() override {
    if (collector_ != nullptr) {
      EXPECT_EQ(ko_logger_collector_release(collector_), 0);
    }
    for (ko_log_filter_t *f : filters_) f->methods->destroy(f);
  }
  // The caller must not destroy the result, because TearDown does. The check is EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  ko_log_filter_t *filter(const char *patterns) {
    ko_log_filter_t *f = nullptr;
    EXPECT_EQ(ko_generic_log_filter_create(patterns, &f), 0);
    filters_.push_back(f);
    return f;
  }
  // Calls the method directly instead of ko_log, so that 901 for a filtered message stays visible
  // to the test.
  int on_log(int severity, const char *text) {
    ko_log_msg_t msg = ko_test::make_msg(severity, "msgbus", text);
    return collector_->methods->on_log(collector_, &msg);
  }
  ko_logger_t *collector_ = nullptr;
  std::vector<ko_log_filter_t *> filters_;
};

// One member's filter does not keep the message from the others.
TEST_F(Collector, EveryMemberGetsTheMessageUnderItsOwnFilter) {
  ko_test::TempDir dir;
  ko_logger_t *file = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "app", ".log", &file), 0);
  // With "%m" a line holds the message text alone, so the file's content can be compared exactly.
  ko_file_logger_policy_t p{1, const_cast<char *>("%m"), 1, 0, nullptr, 0};
  ASSERT_EQ(ko_file_logger_set_policy(file, &p), 0);
  // Lower numbers are more severe: this filter lets 1 and 2 through and stops 3, 5 and 6.
  ASSERT_EQ(ko_logger_add_filter(file, filter("*.Error")), 0);
  RecordingLogger *rec = RecordingLogger::create();

  ASSERT_EQ(ko_logger_collector_add_logger(collector_, file), 0);
  ASSERT_EQ(ko_logger_collector_add_logger(collector_, rec->logger()), 0);
  // One reference is the test's own, the other was taken by the collector.
  EXPECT_EQ(file->ref_count, 2);

  // The file's filter rejects severity 5, yet the answer is 0 because the recorder accepted the
  // message.
  EXPECT_EQ(on_log(5, "info"), 0);
  EXPECT_EQ(read_file(dir.file("app.log")), "");
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].text, "info");

  EXPECT_EQ(on_log(2, "error"), 0);
  EXPECT_EQ(read_file(dir.file("app.log")), "error\n");
  EXPECT_EQ(rec->seen.size(), 2u);

  // 901 only when every member filtered it.
  ASSERT_EQ(ko_logger_add_filter(rec->logger(), filter("*.Warning")), 0);
  EXPECT_EQ(on_log(5, "nobody"), 901);
  EXPECT_EQ(rec->seen.size(), 2u);
  EXPECT_EQ(on_log(3, "recorder only"), 0);
  EXPECT_EQ(rec->seen.size(), 3u);

  // Through the log call: rejected by both, by one, by none.
  EXPECT_EQ(ko_log(collector_, 6, "msgbus", nullptr, 0, nullptr, "dropped"), 0);
  // ko_log answered 0 for the dropped message too, so only the unchanged count proves that it was
  // not delivered.
  EXPECT_EQ(rec->seen.size(), 3u);
  EXPECT_EQ(ko_log(collector_, 3, "msgbus", nullptr, 0, nullptr, "warned"), 0);
  EXPECT_EQ(rec->seen.back().text, "warned");
  EXPECT_EQ(ko_log(collector_, 1, "msgbus", nullptr, 0, nullptr, "via %s", "ko_log"), 0);
  EXPECT_EQ(read_file(dir.file("app.log")), "error\nvia ko_log\n");
  EXPECT_EQ(rec->seen.back().text, "via ko_log");

  // The filters must come off while the test can still reach both loggers, since TearDown destroys
  // them.
  ko_logger_remove_filter(file);
  ko_logger_remove_filter(rec->logger());
  ko_file_logger_release(file);
  ko_logger_dec_ref(rec->logger());
  EXPECT_EQ(file->ref_count, 1);  // the collector's reference keeps it
}

TEST_F(Collector, Membership) {
  int destroyed = 0;
  RecordingLogger *a = RecordingLogger::create(&destroyed);
  RecordingLogger *b = RecordingLogger::create(&destroyed);
  RecordingLogger *c = RecordingLogger::create(&destroyed);
  EXPECT_EQ(ko_logger_collector_add_logger(collector_, nullptr), 1);
  EXPECT_EQ(ko_logger_collector_add_logger(nullptr, a->logger()), 1);
  // A collector may not become its own member.
  EXPECT_EQ(ko_logger_collector_add_logger(collector_, collector_), 1);
  EXPECT_EQ(ko_logger_collector_add_logger(a->logger(), b->logger()), 1);  // not a collector

  ASSERT_EQ(ko_logger_collector_add_logger(collector_, a->logger()), 0);
  ASSERT_EQ(ko_logger_collector_add_logger(collector_, a->logger()), 0);
  EXPECT_EQ(a->base.ref_count, 2);  // one member, one reference
  ASSERT_EQ(ko_logger_collector_add_logger(collector_, b->logger()), 0);
  ASSERT_EQ(ko_logger_collector_add_logger(collector_, c->logger()), 0);
  on_log(5, "all");
  EXPECT_EQ(b->seen.size(), 1u);

  ko_logger_t *other = nullptr;
  ASSERT_EQ(ko_logger_collector_create(&other), 0);
  // Removing a logger that is not a member succeeds and must leave its reference count alone.
  EXPECT_EQ(ko_logger_collector_remove_logger(other, a->logger()), 0);  // not a member
  EXPECT_EQ(a->base.ref_count, 2);
  ko_logger_collector_release(other);
  EXPECT_EQ(ko_logger_collector_remove_logger(collector_, nullptr), 1);

  ASSERT_EQ(ko_logger_collector_remove_logger(collector_, b->logger()), 0);
  // Removal gave back the collector's reference, 2 to 1. The test's own reference keeps b alive,
  // so its records can still be read below.
  EXPECT_EQ(b->base.ref_count, 1);
  on_log(5, "after removal");
  EXPECT_EQ(a->seen.size(), 2u);
  EXPECT_EQ(b->seen.size(), 1u);
  EXPECT_EQ(c->seen.size(), 2u);

  // get_impl hands out the collector with one more reference.
  ko_logger_t *impl = nullptr;
  ASSERT_EQ(ko_logger_collector_get_impl(collector_, &impl), 0);
  EXPECT_EQ(impl, collector_);
  // Gives back the reference that get_impl added, which leaves the count at 1 again.
  EXPECT_EQ(ko_logger_dec_ref(impl), 0);
  EXPECT_EQ(collector_->ref_count, 1);

  // A negative member is not counted.
  RecordingLogger *fixed = RecordingLogger::create(&destroyed);
  fixed->base.ref_count = -1;
  ASSERT_EQ(ko_logger_collector_add_logger(collector_, fixed->logger()), 0);
  EXPECT_EQ(fixed->base.ref_count, -1);

  // Releasing the collector drops its references on the members.
  ko_logger_dec_ref(a->logger());
  ko_logger_dec_ref(c->logger());
  // The test has let go of a and c, but the collector still holds one reference on each.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(ko_logger_collector_release(collector_), 0);
  // Keeps TearDown from releasing the collector a second time.
  collector_ = nullptr;
  // Only a and c die with the collector; b was removed earlier and lives until the test drops its
  // last reference.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(fixed->base.ref_count, -1);
  ko_logger_dec_ref(b->logger());
  EXPECT_EQ(destroyed, 3);
  // Counting never destroys a logger whose count is -1, so the test deletes it by hand.
  delete fixed;
  EXPECT_EQ(ko_logger_collector_release(nullptr), 1);
  EXPECT_EQ(ko_logger_collector_create(nullptr), 1);
}

TEST_F(Collector, EmptyCollectorAndNullArguments) {
  // With no members nothing was filtered, so the answer is 0 and not 901.
  EXPECT_EQ(on_log(5, "no members"), 0);
  EXPECT_EQ(collector_->methods->on_log(collector_, nullptr), 1);
  ko_logger_t *impl = nullptr;
  EXPECT_EQ(ko_logger_collector_get_impl(nullptr, &impl), 1);
  EXPECT_EQ(ko_logger_collector_get_impl(collector_, nullptr), 1);
}

// Runs body with the standard output going to a file; answers what it wrote.
template <typename Body>
std::string capture_stdout(Body body) {
  ko_test::TempDir dir;
  const std::string path = dir.file("stdout.txt");
  // Text buffered earlier must leave now, or it would end up in the file.
  fflush(stdout);
  const int out_fd = fileno(stdout);
  // This duplicate is the only way back to the real standard output once out_fd is redirected.
  const int saved = dup(out_fd);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, out_fd);
  close(fd);
  body();
  // Without this flush, buffered output of body would go to the restored output and be missing
  // from the result.
  fflush(stdout);
  dup2(saved, out_fd);
  close(saved);
  return read_file(path);
}

TEST(ConsoleLogger, WritesDefaultFormatLinesToStandardOutput) {
  EXPECT_EQ(ko_console_logger_create(nullptr), 1);
  const std::string long_text(1000, 'c');
  // Checked only after the capture, so that a failure report does not land in the captured text.
  int filtered_rc = 0;
  const std::string out = capture_stdout([&] {
    ko_logger_t *console = nullptr;
    ASSERT_EQ(ko_console_logger_create(&console), 0);
    ko_log(console, 5, "msgbus", __FILE__, __LINE__, __func__, "hello %d", 1);
    ko_log(console, 3, "network", __FILE__, __LINE__, __func__, "%s", long_text.c_str());
    ko_log_filter_t *f = nullptr;
    ASSERT_EQ(ko_generic_log_filter_create("*.Error", &f), 0);
    ko_logger_add_filter(console, f);
    ko_log_msg_t msg = ko_test::make_msg(5, "msgbus", "filtered");
    filtered_rc = console->methods->on_log(console, &msg);
    ko_logger_remove_filter(console);
    f->methods->destroy(f);
    EXPECT_EQ(ko_console_logger_release(console), 0);
  });
  EXPECT_EQ(filtered_rc, 901);
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // Date, time with milliseconds, program name and two numbers joined by a dot. The test program
  // must keep the name logger_kinds_test for this to match.
  const std::string head =
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} logger_kinds_test\(\d+\.\d+\) )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(msgbus\.Info: hello 1$)")))
      << lines[0];
  // The 1000 characters must all arrive on one line, since regex_match covers the whole line.
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(head + "network\\.Warning: " + long_text + "$")));
}

#if !defined(_WIN32)
TEST(WindowsChannels, AreNotAvailableOnThisPlatform) {
  ko_logger_t *l = nullptr;
  // Bad arguments are reported first: a null name or result pointer gives 1, and only a valid call
  // gets 7.
  EXPECT_EQ(ko_mail_slot_logger_create(nullptr, &l), 1);
  EXPECT_EQ(ko_mail_slot_logger_create("\\\\.\\mailslot\\ko", nullptr), 1);
  EXPECT_EQ(ko_mail_slot_logger_create("\\\\.\\mailslot\\ko", &l), 7);
  EXPECT_EQ(ko_outputdebugstring_logger_create(nullptr), 1);
  EXPECT_EQ(ko_outputdebugstring_logger_create(&l), 7);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(ko_mail_slot_logger_release(nullptr), 1);
}
#endif

}  // namespace
