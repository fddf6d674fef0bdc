// Several threads log into one file logger across rotations while others
// change its policy and dump its log stack: every line arrives whole, once.
// Several threads log while the live log is deleted from outside again and
// again: no line is lost with the deleted file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger_collector.h"
#include "logger_test_util.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesEach = 700;
constexpr uint16_t kBackups = 30;

TEST(LoggerThreads, WholeLinesAcrossRotationsPolicyChangesAndStackDumps) {
  ko_test::TempDir dir;
  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "mt", ".log", &logger), 0);
  ko_file_logger_policy_t p{1, const_cast<char *>("%m"), 1, 1, nullptr, kBackups};
  ASSERT_EQ(ko_file_logger_set_policy(logger, &p), 0);
  ko_log_filter_t *stack_filter = nullptr;
  ASSERT_EQ(ko_generic_log_filter_create("worker.Trace", &stack_filter), 0);
  ASSERT_EQ(ko_logger_add_log_stack_filter(logger, stack_filter), 0);
  // The messages pass through a collector, as a host would set it up.
  ko_logger_t *collector = nullptr;
  ASSERT_EQ(ko_logger_collector_create(&collector), 0);
  ASSERT_EQ(ko_logger_collector_add_logger(collector, logger), 0);

  const std::string payload(600, 'x');
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i)
        ko_log(collector, 5, "worker", __FILE__, __LINE__, __func__, "T%d-%05d-%s", t, i,
               payload.c_str());
    });
  std::thread policy_changer([&] {
    const char *formats[] = {"%m", "<%m>"};
    for (int n = 0; !done.load(); ++n) {
      ko_file_logger_policy_t *own = nullptr;
      ASSERT_EQ(ko_file_logger_get_policy(logger, &own), 0);
      // The logger's own record handed back, then a fresh one.
      ASSERT_EQ(ko_file_logger_set_policy(logger, own), 0);
      ko_file_logger_policy_t fresh{1, const_cast<char *>(formats[n % 2]), 1, 1, nullptr, kBackups};
      ASSERT_EQ(ko_file_logger_set_policy(logger, &fresh), 0);
      std::this_thread::yield();
    }
  });
  std::thread dumper([&] {
    while (!done.load()) {
      ko_log_stack_request_t req{"worker", 0, 3, KO_LOG_STACK_PRINT | KO_LOG_STACK_REMOVE};
      ASSERT_EQ(logger->methods->dump_log_stack(logger, &req), 0);
      std::this_thread::yield();
    }
  });
  for (auto &w : writers) w.join();
  done = true;
  policy_changer.join();
  dumper.join();
  ko_logger_collector_release(collector);
  ko_file_logger_release(logger);
  stack_filter->methods->destroy(stack_filter);

  const std::regex plain("^(<?)T([0-9])-([0-9]{5})-x{600}(>?)$");
  const std::regex dumped(
      R"(^\t\t\t\[(Stack Trace (START|END)|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} worker T[0-9]-[0-9]{5}-x{246})\]$)");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (int n = 0; n <= kBackups; ++n) {
    const std::string path =
        n == 0 ? dir.file("mt.log") : dir.file(ko_test::numbered("mt_backup_", n, ".log"));
    if (!ko_test::file_exists(path)) continue;
    ++files;
    const std::string text = ko_test::read_file(path);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << path;
    for (const std::string &line : ko_test::split_lines(text)) {
      std::smatch m;
      if (std::regex_match(line, m, plain)) {
        ASSERT_EQ(m[1].length(), m[4].length()) << line.substr(0, 40);
        const bool fresh = seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second;
        ASSERT_TRUE(fresh) << "line twice: " << line.substr(0, 20);
      } else {
        ASSERT_TRUE(std::regex_match(line, dumped)) << "torn line: " << line.substr(0, 60);
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  EXPECT_GE(files, 3) << "the run should have crossed several rotations";
}

#if !defined(_WIN32)
// Windows refuses to delete a file another handle holds open.
// The deleter keeps each deleted log open and notes its size just after the
// deletion: what lies before that point was in the live log while it had a
// name; a line found only after it went into a file nobody can see any more.
// Every line logged must be in the final log or before a deletion point.
// The writers go on past their lines until the log was deleted a few times,
// however the threads are scheduled.
TEST(LoggerThreads, NoLineLostWhenTheLiveLogIsDeletedFromOutside) {
  constexpr int kWriters = 8;
  constexpr int kLines = 3000;
  constexpr int kMaxLines = 100000;  // a line's number has five digits
  constexpr int kMinDeletions = 5;
  constexpr int kMaxDeletions = 200;
  ko_test::TempDir dir;
  ko_logger_t *logger = nullptr;
  ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "del", ".log", &logger), 0);
  ko_file_logger_policy_t p{1, const_cast<char *>("%m"), 1024, 0, nullptr, 0};
  ASSERT_EQ(ko_file_logger_set_policy(logger, &p), 0);
  const std::string path = dir.file("del.log");

  // A hang guard only, for a log that is never made again.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<int> writing{kWriters};
  std::atomic<int> deletions{0};
  std::atomic<int> failed_calls{0};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      int i = 0;
      for (; i < kMaxLines && (i < kLines || (deletions.load() < kMinDeletions &&
                                              std::chrono::steady_clock::now() < give_up));
           ++i)
        if (ko_log(logger, 5, "worker", __FILE__, __LINE__, __func__, "W%d-%05d", t, i) != 0)
          ++failed_calls;
      written[t] = i;
      --writing;
    });
  struct Deleted {
    int fd;
    off_t size_at_deletion;
  };
  std::vector<Deleted> deleted;
  while (writing.load() > 0 && static_cast<int>(deleted.size()) < kMaxDeletions) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::unlink(path.c_str()) == 0) {
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      deleted.push_back({fd, st.st_size});
      deletions = static_cast<int>(deleted.size());
    } else if (fd >= 0) {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto &w : writers) w.join();
  ASSERT_EQ(ko_file_logger_release(logger), 0);
  EXPECT_EQ(failed_calls.load(), 0);
  ASSERT_GE(deleted.size(), static_cast<size_t>(kMinDeletions))
      << "the log was not deleted often within the time";

  std::set<std::pair<int, int>> seen;
  const std::regex line_form("^W([0-9])-([0-9]{5})$");
  auto collect = [&](const std::string &text) {
    for (const std::string &line : ko_test::split_lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_form)) << "torn line: " << line;
      seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
  };
  for (const Deleted &d : deleted) {
    std::string text(static_cast<size_t>(d.size_at_deletion), '\0');
    ASSERT_EQ(::pread(d.fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(d.fd);
    text.resize(text.rfind('\n') + 1);  // a line still being written is not counted
    collect(text);
  }
  collect(ko_test::read_file(path));
  size_t logged = 0;
  for (int n : written) logged += static_cast<size_t>(n);
  std::printf("[ figures  ] %zu lines logged over %zu deletions\n", logged, deleted.size());
  EXPECT_EQ(logged - seen.size(), 0u) << "lines lost over " << deleted.size() << " deletions";
}
#endif  // !_WIN32

}  // namespace
