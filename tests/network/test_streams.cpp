// The utility library's stream objects.
#include <gtest/gtest.h>

#include <string>

#include "ko/ko_stream.h"
#include "ko_utils_stream.h"
#include "net_test_support.h"

namespace {

// Drives memory streams, file streams and a caller's own method table through the same ko_stream
// calls. Each call answers a status and hands counts or sizes back through a pointer, so the tests
// check both. Reads, writes and seeks share one position per stream, which makes the order of
// calls within a test matter: each step starts where the one before it stopped.
TEST(MemoryStream, ReadsWritesSeeksAndGrows) {
  ko_stream_t *s = nullptr;
  ASSERT_EQ(KO_OK, ko_memory_stream_create("hello", 5, &s));
  char buf[8];
  size_t n = 0;
  ASSERT_EQ(KO_OK, ko_stream_read(s, buf, 3, &n));
  EXPECT_EQ("hel", std::string(buf, n));
  // The read left the position at 3, so these 7 bytes overwrite "lo" and run on past the old end:
  // 3 + 7 = 10 bytes, "helLOWORLD".
  ASSERT_EQ(KO_OK, ko_stream_write(s, "LOWORLD", 7, &n));
  uint64_t size = 0;
  ASSERT_EQ(KO_OK, ko_stream_get_size(s, &size));
  EXPECT_EQ(10u, size);
  // Four back from the end of 10 is position 6, where "ORLD" starts.
  ASSERT_EQ(KO_OK, ko_stream_seek(s, -4, KO_STREAM_SEEK_END));
  ASSERT_EQ(KO_OK, ko_stream_read(s, buf, sizeof buf, &n));
  EXPECT_EQ("ORLD", std::string(buf, n));
  // Reading at the end is not an error: the status is KO_OK and the count is 0.
  ASSERT_EQ(KO_OK, ko_stream_read(s, buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);
  // The size is 10, so 11 lies past the end. A refused seek answers 1, as do a negative target, an
  // end-relative offset too large to add to the size, and an unknown whence.
  EXPECT_EQ(1, ko_stream_seek(s, 11, KO_STREAM_SEEK_SET));
  EXPECT_EQ(1, ko_stream_seek(s, -1, KO_STREAM_SEEK_SET));
  EXPECT_EQ(1, ko_stream_seek(s, INT64_MAX, KO_STREAM_SEEK_END));
  EXPECT_EQ(1, ko_stream_seek(s, 0, 9));
  EXPECT_EQ(KO_OK, ko_stream_release(s));
}

TEST(FileStream, CopiesBytesToAndFromAFile) {
  nettest::TempDir dir;
  std::string path = dir.path() + "/f.bin";
  ko_stream_t *s = nullptr;
  ASSERT_EQ(KO_OK, ko_file_stream_create(path.c_str(), "w+b", &s));
  std::string data = nettest::pattern(0, 5000);
  size_t n = 0;
  ASSERT_EQ(KO_OK, ko_stream_write(s, data.data(), data.size(), &n));
  EXPECT_EQ(data.size(), n);
  uint64_t size = 0;
  // The size has to count the bytes just written while the stream is still open.
  ASSERT_EQ(KO_OK, ko_stream_get_size(s, &size));
  EXPECT_EQ(5000u, size);
  ASSERT_EQ(KO_OK, ko_stream_seek(s, 100, KO_STREAM_SEEK_SET));
  char buf[50];
  ASSERT_EQ(KO_OK, ko_stream_read(s, buf, sizeof buf, &n));
  EXPECT_EQ(data.substr(100, 50), std::string(buf, n));
  EXPECT_EQ(KO_OK, ko_stream_release(s));
  // The directory "no" does not exist, so opening fails with 3.
  EXPECT_EQ(3, ko_file_stream_create((dir.path() + "/no/such").c_str(), "rb", &s));
}

// The network library cuts the utility library's own kinds after a failed
// attempt; a caller's own kind has no such operation.
TEST(Stream, OwnKindsAreCutAndAWriteGoesOnAtTheNewEnd) {
  nettest::TempDir dir;
  ko_stream_t *kinds[2] = {nullptr, nullptr};
  ASSERT_EQ(KO_OK, ko_memory_stream_create(nullptr, 0, &kinds[0]));
  ASSERT_EQ(KO_OK, ko_file_stream_create((dir.path() + "/cut.bin").c_str(), "w+b", &kinds[1]));
  for (ko_stream_t *s : kinds) {
    size_t n = 0;
    ASSERT_EQ(KO_OK, ko_stream_write(s, "0123456789", 10, &n));
    EXPECT_EQ(KO_OK, ko_utils_stream_truncate(s, 20));  // past the end: nothing changes
    EXPECT_EQ(KO_OK, ko_utils_stream_truncate(s, 4));
    // The position stood at 10 before the cut and has to come back to 4 with it. The two bytes
    // then give a size of 6; written at the old position they would give 12.
    ASSERT_EQ(KO_OK, ko_stream_write(s, "ab", 2, &n));  // at the new end, no gap
    uint64_t size = 0;
    ASSERT_EQ(KO_OK, ko_stream_get_size(s, &size));
    EXPECT_EQ(6u, size);
    ASSERT_EQ(KO_OK, ko_stream_seek(s, 0, KO_STREAM_SEEK_SET));
    char buf[16];
    ASSERT_EQ(KO_OK, ko_stream_read(s, buf, sizeof buf, &n));
    EXPECT_EQ("0123ab", std::string(buf, n));
    EXPECT_EQ(KO_OK, ko_stream_release(s));
  }
  static const ko_stream_methods_t methods = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ko_stream_t own = {&methods};
  // A stream with an empty method table is refused as not supported, while a null stream is a bad
  // argument.
  EXPECT_EQ(KO_ERROR_NOT_SUPPORTED, ko_utils_stream_truncate(&own, 0));
  EXPECT_EQ(KO_ERROR_BAD_ARGUMENT, ko_utils_stream_truncate(nullptr, 0));
}

// A stream kind of the caller's own, with only the operations it has.
TEST(Stream, MissingOperationsAnswerNotSupported) {
  static const ko_stream_methods_t methods = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ko_stream_t s = {&methods};
  char b;
  size_t n;
  uint64_t size;
  EXPECT_EQ(7, ko_stream_read(&s, &b, 1, &n));
  EXPECT_EQ(7, ko_stream_write(&s, &b, 1, &n));
  EXPECT_EQ(7, ko_stream_seek(&s, 0, 0));
  EXPECT_EQ(7, ko_stream_get_size(&s, &size));
  EXPECT_EQ(1, ko_stream_read(nullptr, &b, 1, &n));
  // This stream did not come from ko_memory_stream_create, so asking for its memory answers 1, not
  // the 7 of a missing operation.
  EXPECT_EQ(1, ko_memory_stream_get_data(&s, nullptr, nullptr));
}

}  // namespace
