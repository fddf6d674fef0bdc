// Pieces below the public interface: the mail-slot record layout, the
// debugger-output line and the code a failed rotation reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_file_logger.h"
#include "logger_test_util.h"
#include "utils/logger/ko_debug_output.h"
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_mail_slot_record.h"

namespace {

// Log lines are followed here below the public calls, on three separate paths. The mail-slot tests
// pass record_write and a Channel to the sender; the Channel keeps every successful write as its
// own entry, so headers and data can be checked in order, and its fail_at can make a write fail.
// The debugger-output test renders into a fixed buffer, and the file test reaches the sink behind
// a real file logger and blocks its rotation.
struct Channel {
  std::vector<std::vector<unsigned char>> writes;
  int fail_at = -1;  // index of the write that fails
};

bool record_write(void *channel, const void *data, size_t length) {
  auto *c = static_cast<Channel *>(channel);
  // The refused write isn't stored, so the number of entries stays at fail_at. The default of -1
  // equals no count, which lets everything through.
  if (static_cast<int>(c->writes.size()) == c->fail_at) return false;
  const auto *bytes = static_cast<const unsigned char *>(data);
  c->writes.emplace_back(bytes, bytes + length);
  return true;
}

uint32_t le32(const std::vector<unsigned char> &b, size_t at) {
  // The lowest byte comes first: 0x90 0x01 0x00 0x00 gives 0x90 + 0x100 = 400.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

TEST(MailSlotRecord, LineGoesOutInChunksBehindHeaders) {
  const std::string line(900, 'q');
  Channel ch;
  const uint32_t seq = ko::logger::next_mail_slot_sequence();
  ASSERT_TRUE(ko::logger::send_mail_slot_line(line.c_str(), seq, record_write, &ch));
  ASSERT_EQ(ch.writes.size(), 6u);
  // The terminator is sent too, so 900 characters make 901 bytes: 400 + 400 + 101.
  const size_t chunks[] = {400, 400, 101};
  std::string sent;
  for (size_t i = 0; i < 3; ++i) {
    // Even entries are headers and odd ones the data behind them. The sequence number is the same
    // in all three headers of the line.
    const auto &header = ch.writes[2 * i];
    ASSERT_EQ(header.size(), 16u);
    EXPECT_EQ(le32(header, 0), seq);
    EXPECT_EQ(le32(header, 4), 1u);
    EXPECT_EQ(le32(header, 8), 1u);
    EXPECT_EQ(le32(header, 12), chunks[i]);
    EXPECT_EQ(ch.writes[2 * i + 1].size(), chunks[i]);
    sent.append(ch.writes[2 * i + 1].begin(), ch.writes[2 * i + 1].end());
  }
  EXPECT_EQ(sent, line + std::string(1, '\0'));
  // Sending doesn't draw a number itself; the caller draws one per line and passes it in.
  EXPECT_EQ(ko::logger::next_mail_slot_sequence(), seq + 1);

  // Exactly one chunk; an empty line is its NUL alone.
  Channel exact, empty;
  ASSERT_TRUE(
      ko::logger::send_mail_slot_line(std::string(399, 'e').c_str(), 9, record_write, &exact));
  // 399 characters and the terminator fill the chunk exactly, and no empty second chunk follows.
  ASSERT_EQ(exact.writes.size(), 2u);
  EXPECT_EQ(le32(exact.writes[0], 12), 400u);
  ASSERT_TRUE(ko::logger::send_mail_slot_line("", 9, record_write, &empty));
  ASSERT_EQ(empty.writes.size(), 2u);
  EXPECT_EQ(le32(empty.writes[0], 12), 1u);
}

TEST(MailSlotRecord, FailedWriteStopsTheLine) {
  Channel ch;
  // Writes 0 to 2 are the first header, its 400 bytes and the second header. Write 3, the second
  // chunk's data, is the one refused.
  ch.fail_at = 3;
  EXPECT_FALSE(
      ko::logger::send_mail_slot_line(std::string(900, 'q').c_str(), 1, record_write, &ch));
  EXPECT_EQ(ch.writes.size(), 3u);
}

TEST(MailSlotRecord, SequenceIsSharedAcrossThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<uint32_t> got(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills its own range of 1000 slots, so the vector needs no lock.
      for (int i = 0; i < kEach; ++i) got[t * kEach + i] = ko::logger::next_mail_slot_sequence();
    });
  for (auto &t : threads) t.join();
  std::sort(got.begin(), got.end());
  // After sorting, equal numbers would be neighbours; finding none shows that all 4000 differ.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST(DebugOutput, FixedFormatLine) {
  ko_log_msg_t msg = ko_test::make_msg(3, "msgbus", "the text");
  char line[ko::logger::kDebugOutputLine];
  EXPECT_STREQ(ko::logger::render_debug_output_line(&msg, line),
               "10:02:03.004 msgbus.Warning : the text\n");
  // A text that does not fit ends the line before it.
  const std::string long_text(300, 't');
  msg.text = long_text.c_str();
  // The long text is left out whole, not cut, and the closing newline goes with it.
  EXPECT_STREQ(ko::logger::render_debug_output_line(&msg, line), "10:02:03.004 msgbus.Warning : ");
}

TEST(FileSink, FailedRotationIsReportedAndTheLineKept) {
  ko_test::TempDir dir;
  ko_test::write_file(dir.file("app.log"), "kept\n");
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("app_backup_1.log")));
  // The file inside keeps the directory from being removed as an empty one, so it stays in the way
  // of the backup.
  ko_test::write_file(dir.file("app_backup_1.log/inside"), "x");
  ko_logger_t *l = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "app", ".log", &l), 0);
  ko_file_logger_policy_t p{1, nullptr, 0, 1, nullptr, 1};
  ASSERT_EQ(ko_file_logger_set_policy(l, &p), 0);
  ko::logger::SinkLogger *sink = ko::logger::as_sink_logger(l);
  ASSERT_NE(sink, nullptr);
  // The error concerns the rotation alone: the line is still appended to the current file, as the
  // read below shows.
  EXPECT_EQ(ko::logger::sink_write(sink, "line"), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko::logger::sink_write(sink, nullptr), 1);
  EXPECT_EQ(ko_test::read_file(dir.file("app.log")), "kept\nline\n");

  // Once the way is clear the next rotation goes through.
  std::filesystem::remove_all(dir.file("app_backup_1.log"));
  // Rotation comes before the write, so the backup receives both older lines and the new file
  // holds just this one.
  EXPECT_EQ(ko::logger::sink_write(sink, "fresh"), 0);
  EXPECT_EQ(ko_test::read_file(dir.file("app_backup_1.log")), "kept\nline\n");
  EXPECT_EQ(ko_test::read_file(dir.file("app.log")), "fresh\n");
  ko_file_logger_release(l);
}

}  // namespace
