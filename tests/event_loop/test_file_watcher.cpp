// The file watcher on a real loop: file-system events, the stat poll of old
// kernels (forced here, with a short period), and the kernel release choice.
// Built from the runtime objects, so the poll can be steered.
#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ko/ko_event_loop.h"
#include "ko/ko_file_watcher.h"
#include "support/runtime_test_support.h"
#include "utils/event_loop/ko_file_watcher_internal.h"

namespace {

namespace fw = ko::file_watcher;

TEST(FileWatcherTest, KernelReleaseChoosesThePoll) {
  struct {
    const char *release;
    bool poll;
  } cases[] = {
      {"2.6.12", true},           {"2.6.13", false}, {"2.6.12-rc1", true}, {"2.6.13-smp #1", false},
      {"2.5.99", true},           {"1.99.99", true}, {"2.7.0", false},     {"3.0.0", false},
      {"5.10.0-21-amd64", false}, {"2.6", true},     {"6", true},          {"", true},
      {"2.6.9 2.6.20", true},     {"10.2.1", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fw::release_selects_poll(c.release), c.poll) << c.release;
  }
}

// A loop on the test's thread; run_until runs it until the predicate holds or
// the time is up. The default time only guards against a hang: a report
// may take long on a loaded machine.
class WatchedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ko_event_loop_create(&loop_), KO_OK);
    ASSERT_EQ(ko_event_loop_start(loop_), KO_OK);
    ko_event_loop_get_loop_impl(loop_, &uv_);
    ASSERT_EQ(ko_file_watcher_create(loop_, &watcher_), KO_OK);
    file_ = root_.path("/watched.txt");
    std::ofstream(file_) << "one";
  }
  void TearDown() override {
    if (watcher_ != nullptr) ko_file_watcher_release(watcher_);
    ko_event_loop_run(loop_);
    ko_event_loop_release(loop_);
    fw::set_mechanism_override(-1, fw::kPollPeriodMs);
  }

  template <typename Pred>
  bool run_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      uv_run(uv_, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  std::size_t handles_of_type(uv_handle_type type) {
    struct Count {
      uv_handle_type type;
      std::size_t n;
    } count{type, 0};
    uv_walk(
        uv_,
        [](uv_handle_t *h, void *arg) {
          auto *c = static_cast<Count *>(arg);
          if (h->type == c->type && !uv_is_closing(h)) ++c->n;
        },
        &count);
    return count.n;
  }

  static void on_change(ko_file_watcher_t *, const char *path, void *data) {
    auto *seen = static_cast<std::vector<std::string> *>(data);
    seen->emplace_back(path);
  }

  ko_test::TempRoot root_;
  ko_event_loop_t *loop_ = nullptr;
  uv_loop_t *uv_ = nullptr;
  ko_file_watcher_t *watcher_ = nullptr;
  std::string file_;
  std::vector<std::string> seen_;
};

TEST_F(WatchedLoop, EventReportsAChangedFile) {
  // No override: this kernel is newer than 2.6.12, so the event is chosen.
  ASSERT_EQ(watcher_->methods->add(watcher_, file_.c_str(), on_change, 0, &seen_), KO_OK);
  EXPECT_EQ(handles_of_type(UV_FS_EVENT), 1u);
  std::ofstream(file_, std::ios::app) << "two";
  ASSERT_TRUE(run_until([&] { return !seen_.empty(); }));
  EXPECT_EQ(seen_.front(), file_);
}

TEST_F(WatchedLoop, EventReportsAChangeInAWatchedFolder) {
  fw::set_mechanism_override(0, fw::kPollPeriodMs);
  const std::string folder = root_.path("");
  ASSERT_EQ(ko_file_watcher_add(watcher_, folder.c_str(), on_change, 0, &seen_), KO_OK);
  std::ofstream(root_.path("/new.txt")) << "x";
  ASSERT_TRUE(run_until([&] { return !seen_.empty(); }));
  EXPECT_EQ(seen_.front(), folder);  // the watched path, not the changed entry
}

// A recursive watch sees changes below subfolders where the platform's
// watch reaches there (Windows), and is refused where it would only see the
// top folder (Linux) or with the stat poll.
TEST_F(WatchedLoop, RecursiveWatchIsRecursiveOrRefused) {
  const std::string folder = root_.path("");
  std::filesystem::create_directories(root_.path("/sub/deeper"));
  fw::set_mechanism_override(1, 20);
  EXPECT_EQ(ko_file_watcher_add(watcher_, folder.c_str(), on_change, 1, &seen_), KO_ERROR_INTERNAL);
  fw::set_mechanism_override(-1, fw::kPollPeriodMs);
#if defined(_WIN32)
  // The directory watch is started with the subtree flag. Wine reports no
  // change below a subfolder (Windows does), so only the folder's own
  // entries are checked here.
  ASSERT_EQ(ko_file_watcher_add(watcher_, folder.c_str(), on_change, 1, &seen_), KO_OK);
  EXPECT_EQ(handles_of_type(UV_FS_EVENT), 1u);
  std::ofstream(root_.path("/new.txt")) << "x";
  ASSERT_TRUE(run_until([&] { return !seen_.empty(); }));
  EXPECT_EQ(seen_.front(), folder);
#else
  EXPECT_EQ(ko_file_watcher_add(watcher_, folder.c_str(), on_change, 1, &seen_), KO_ERROR_INTERNAL);
  EXPECT_EQ(handles_of_type(UV_FS_EVENT), 0u);
#endif
}

TEST_F(WatchedLoop, PollReportsFirstThenOnlyChanges) {
  fw::set_mechanism_override(1, 20);
  ASSERT_EQ(ko_file_watcher_add(watcher_, file_.c_str(), on_change, 0, &seen_), KO_OK);
  EXPECT_EQ(handles_of_type(UV_TIMER), 1u);
  EXPECT_EQ(handles_of_type(UV_FS_EVENT), 0u);
  // The stored time starts at zero, so the first poll always reports.
  ASSERT_TRUE(run_until([&] { return seen_.size() == 1; }));
  // Unchanged: several periods pass without a report.
  run_until([] { return false; }, std::chrono::milliseconds(120));
  EXPECT_EQ(seen_.size(), 1u);
  const auto later = std::filesystem::last_write_time(file_) + std::chrono::seconds(5);
  std::filesystem::last_write_time(file_, later);
  ASSERT_TRUE(run_until([&] { return seen_.size() == 2; }));
  // A path that disappears reports nothing and is tried again.
  std::filesystem::remove(file_);
  run_until([] { return false; }, std::chrono::milliseconds(120));
  EXPECT_EQ(seen_.size(), 2u);
  std::ofstream(file_) << "back";
  ASSERT_TRUE(run_until([&] { return seen_.size() == 3; }));
  EXPECT_EQ(seen_.back(), file_);
}

TEST_F(WatchedLoop, AddAndRemoveErrors) {
  const std::string missing = root_.path("/missing");
  EXPECT_EQ(ko_file_watcher_add(watcher_, missing.c_str(), on_change, 0, &seen_),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_file_watcher_add(watcher_, file_.c_str(), nullptr, 0, &seen_),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_file_watcher_add(nullptr, file_.c_str(), on_change, 0, &seen_),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_file_watcher_remove(watcher_, file_.c_str()), KO_OK);  // never added
  EXPECT_EQ(ko_file_watcher_remove(watcher_, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_file_watcher_create(nullptr, &watcher_), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(WatchedLoop, RemoveStopsReportsAndReleaseClosesEveryHandle) {
  fw::set_mechanism_override(1, 20);
  const std::string second = root_.path("/second.txt");
  std::ofstream(second) << "2";
  ASSERT_EQ(ko_file_watcher_add(watcher_, file_.c_str(), on_change, 0, &seen_), KO_OK);
  ASSERT_EQ(ko_file_watcher_add(watcher_, second.c_str(), on_change, 0, &seen_), KO_OK);
  EXPECT_EQ(handles_of_type(UV_TIMER), 2u);
  ASSERT_EQ(ko_file_watcher_remove(watcher_, file_.c_str()), KO_OK);
  EXPECT_EQ(handles_of_type(UV_TIMER), 1u);
  run_until([&] { return seen_.size() >= 1; });
  run_until([] { return false; }, std::chrono::milliseconds(60));
  EXPECT_EQ(seen_, std::vector<std::string>{second});
  ASSERT_EQ(ko_file_watcher_add(watcher_, file_.c_str(), on_change, 0, &seen_), KO_OK);
  EXPECT_EQ(ko_file_watcher_release(watcher_), KO_OK);
  watcher_ = nullptr;
  EXPECT_EQ(handles_of_type(UV_TIMER), 0u);
  uv_run(uv_, UV_RUN_NOWAIT);  // the close callbacks free the handles
}

}  // namespace
