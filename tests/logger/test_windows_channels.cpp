// The mail-slot and debugger-output loggers on Windows: a mail-slot reader
// of the test's own receives the records.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_console_logger.h"
#include "ko/ko_logger.h"
#include "ko/ko_mail_slot_logger.h"

namespace {

// The reading end of a mail slot, made by the test as a collecting process
// would make it.
class MailSlotReader {
 public:
  MailSlotReader() {
    // The process id keeps parallel test runs apart, and the counter keeps readers within one
    // process apart.
    name_ = "\\\\.\\mailslot\\ko_logger_test_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(next_++);
    // The first 0 sets no limit on message size; the second makes a read return at once when the
    // slot is empty.
    slot_ = CreateMailslotA(name_.c_str(), 0, 0, nullptr);
  }
  ~MailSlotReader() {
    if (slot_ != INVALID_HANDLE_VALUE) CloseHandle(slot_);
  }
  bool ok() const { return slot_ != INVALID_HANDLE_VALUE; }
  const std::string &name() const { return name_; }

  // Every message waiting in the slot, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      DWORD next = 0, count = 0;
      // next is the size of the waiting message, so the buffer below fits it exactly; a mail slot
      // read with too small a buffer fails.
      if (!GetMailslotInfo(slot_, nullptr, &next, &count, nullptr) || next == MAILSLOT_NO_MESSAGE)
        return out;
      std::string msg(next, '\0');
      DWORD got = 0;
      if (!ReadFile(slot_, msg.data(), next, &got, nullptr)) return out;
      msg.resize(got);
      out.push_back(std::move(msg));
    }
  }

 private:
  static inline int next_ = 0;
  std::string name_;
  HANDLE slot_ = INVALID_HANDLE_VALUE;
};

// Builds the value from the highest byte down: bytes 90 01 00 00 give 0x190, which is 400. The
// cast stops bytes from 0x80 up from being sign-extended. The caller must ensure four bytes from
// at.
uint32_t le32(const std::string &s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Header {
  uint32_t sequence, one_a, one_b, length;
};

Header header_of(const std::string &msg) {
  EXPECT_EQ(msg.size(), 16u);
  // A wrong size has already failed the test; returning zeros avoids reading past the end of msg.
  if (msg.size() != 16) return {};
  return {le32(msg, 0), le32(msg, 4), le32(msg, 8), le32(msg, 12)};
}

}  // namespace

TEST(MailSlotLogger, ReaderReceivesChunkedRecordsWithOneSequencePerLine) {
  MailSlotReader reader;
  ASSERT_TRUE(reader.ok()) << GetLastError();
  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_mail_slot_logger_create(reader.name().c_str(), &logger), 0);
  ko_mail_slot_logger_policy_t policy{const_cast<char *>("%m")};
  ASSERT_EQ(ko_mail_slot_logger_set_policy(logger, &policy), 0);

  // With its NUL the line has 901 bytes, which splits into 400 + 400 + 101.
  const std::string text(900, 'x');
  ASSERT_EQ(ko_log(logger, 5, "msgbus", __FILE__, __LINE__, __func__, "%s", text.c_str()), 0);
  ASSERT_EQ(ko_log(logger, 5, "msgbus", __FILE__, __LINE__, __func__, "short"), 0);

  const std::vector<std::string> got = reader.drain();
  // Must be an ASSERT, because the indexes up to 7 below rely on it.
  ASSERT_EQ(got.size(), 8u);  // three chunks and one, each behind its header
  // The starting number is not fixed by the test; only its relation to the later headers is
  // checked.
  const uint32_t first = header_of(got[0]).sequence;
  std::string line;
  const uint32_t lengths[] = {400, 400, 101};
  for (int i = 0; i < 3; ++i) {
    // Headers sit at the even indexes 0, 2 and 4, each followed by its chunk at 1, 3 and 5.
    const Header h = header_of(got[2 * i]);
    EXPECT_EQ(h.sequence, first);
    EXPECT_EQ(h.one_a, 1u);
    EXPECT_EQ(h.one_b, 1u);
    EXPECT_EQ(h.length, lengths[i]);
    EXPECT_EQ(got[2 * i + 1].size(), lengths[i]);
    line += got[2 * i + 1];
  }
  EXPECT_EQ(line, text + std::string(1, '\0'));  // the line's NUL travels with it
  const Header next = header_of(got[6]);
  EXPECT_EQ(next.sequence, first + 1);
  EXPECT_EQ(next.length, 6u);
  // The explicit length of 6 keeps the NUL, which a string built from the literal alone would
  // drop.
  EXPECT_EQ(got[7], std::string("short\0", 6));
  EXPECT_EQ(ko_mail_slot_logger_release(logger), 0);
}

TEST(MailSlotLogger, MissingSlotLosesTheLineButTheCallSucceeds) {
  ko_logger_t *logger = nullptr;
  // Creating the logger succeeds even though no reader has made this slot.
  ASSERT_EQ(ko_mail_slot_logger_create("\\\\.\\mailslot\\ko_logger_test_nobody_reads", &logger), 0);
  EXPECT_EQ(ko_log(logger, 2, "m", nullptr, 0, nullptr, "lost"), 0);
  ko_mail_slot_logger_policy_t *own = nullptr;
  ASSERT_EQ(ko_mail_slot_logger_get_policy(logger, &own), 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->format, nullptr);  // the default line format
  EXPECT_EQ(ko_mail_slot_logger_release(logger), 0);
  EXPECT_EQ(ko_mail_slot_logger_release(nullptr), 1);
  EXPECT_EQ(ko_mail_slot_logger_create(nullptr, &logger), 1);
}

// Only the return codes are checked; the text sent to the debugger is not read back.
TEST(DebugOutputLogger, IsCreatedAndLogs) {
  ko_logger_t *logger = nullptr;
  EXPECT_EQ(ko_outputdebugstring_logger_create(nullptr), 1);
  ASSERT_EQ(ko_outputdebugstring_logger_create(&logger), 0);
  EXPECT_EQ(ko_log(logger, 3, "msgbus", nullptr, 0, nullptr, "to the debugger"), 0);
  EXPECT_EQ(ko_logger_dec_ref(logger), 0);
}
