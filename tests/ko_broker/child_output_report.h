// What the child processes of a process test said, printed when the test
// fails: every child (the broker among them) hands its output over when it
// goes, and a failed test prints the output of all its children, each line
// with the time it arrived since the test began, so that a failure under
// load shows what each process did and when, not only the line of the
// assertion. Shared by the Linux and Windows process harnesses.
#ifndef KO_TESTS_MSGBUS_BROKER_CHILD_OUTPUT_REPORT_H
#define KO_TESTS_MSGBUS_BROKER_CHILD_OUTPUT_REPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kobroker {

// A line of a child's output and when it arrived.
struct TimedLine {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

class ChildOutputReport : public ::testing::EmptyTestEventListener {
 public:
  // The lines of a failed test's child beyond these are left out of the
  // report (the first and the last are kept): a flood's children may say
  // millions. KO_TEST_CHILD_OUTPUT_DIR names a folder where every child's
  // whole output is kept as <pid>.out.
  static constexpr size_t kHeadLines = 200;
  static constexpr size_t kTailLines = 1500;

  static ChildOutputReport &instance() {
    // Appended once to the listeners, which own it.
    static ChildOutputReport *report = [] {
      auto *r = new ChildOutputReport();
      ::testing::UnitTest::GetInstance()->listeners().Append(r);
      return r;
    }();
    return *report;
  }

  // A child's output once it is done with (its process ended or was ended).
  void keep(std::string name, long long pid, int exit_status, std::vector<TimedLine> lines) {
    const char *dir = std::getenv("KO_TEST_CHILD_OUTPUT_DIR");
    if (dir != nullptr && *dir != '\0') {
      std::ofstream out(std::string(dir) + "/" + std::to_string(pid) + ".out");
      for (const TimedLine &l : lines) out << l.text << '\n';
    }
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back({std::move(name), pid, exit_status, std::move(lines)});
  }

  void OnTestStart(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
    start_ = std::chrono::steady_clock::now();
  }

  void OnTestEnd(const ::testing::TestInfo &info) override {
    std::vector<Kept> kept;
    std::chrono::steady_clock::time_point start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept.swap(kept_);
      start = start_;
    }
    if (!info.result()->Failed()) return;
    std::printf("[ children ] output of the %zu child processes of %s.%s (time since its start)\n",
                kept.size(), info.test_suite_name(), info.name());
    for (const Kept &k : kept) {
      std::printf("[ children ] ---- %s, pid %lld, exit status %d: %zu lines ----\n",
                  k.name.c_str(), k.pid, k.exit_status, k.lines.size());
      for (size_t i = 0; i < k.lines.size(); ++i) {
        if (i == kHeadLines && k.lines.size() > kHeadLines + kTailLines) {
          std::printf("[ children ] ... %zu lines left out ...\n",
                      k.lines.size() - kHeadLines - kTailLines);
          i = k.lines.size() - kTailLines;
        }
        const double s = std::chrono::duration<double>(k.lines[i].at - start).count();
        std::printf("[%9.3f s] %s\n", s, k.lines[i].text.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Kept {
    std::string name;
    long long pid;
    int exit_status;
    std::vector<TimedLine> lines;
  };
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<Kept> kept_;
};

// Registered before the first test of the program starts.
inline ChildOutputReport &kChildOutputReport = ChildOutputReport::instance();

}  // namespace kobroker

#endif  // KO_TESTS_MSGBUS_BROKER_CHILD_OUTPUT_REPORT_H
