// The loop worker's named-pipe channel on Windows, reached through its table
// of calls, since Wine neither enforces first-instance pipes nor lets a test
// take a name from another process.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "ko/ko_event_loop.h"
#include "ko/ko_loop_worker.h"
#include "support/runtime_test_support.h"
#include "utils/event_loop/ko_loop_worker_channel_win.h"

namespace {

namespace lw = ko::loop_worker;

// Records what the channel asks of the system and lets tests fail a step.
struct ChannelCalls {
  std::vector<std::wstring> names;
  int taken_names = 0;  // creates that answer "access denied" first
  bool fail_client_open = false;
  // Arguments of the latest create call only; names, in contrast, keeps one entry per attempt.
  DWORD open_mode = 0, pipe_mode = 0, instances = 0;
  bool user_only_dacl = false;
};
// The replacement calls have the signatures of the system functions and no room for a context
// pointer, so they find the current test's record here. SetUp sets it and TearDown clears it.
ChannelCalls *g_calls = nullptr;

// True when the descriptor's DACL is protected and holds exactly one ACE
// that grants access to the process's own user.
bool dacl_is_user_only(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A missing or null DACL gives everyone access, so it counts as a failure and not as an empty
  // list.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return false;
  if (dacl->AceCount != 1) return false;
  void *ace = nullptr;
  if (!GetAce(dacl, 0, &ace)) return false;
  auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // TokenUser data is a TOKEN_USER followed by the SID it points to, so the buffer has room for
  // the longest SID. The alignment is needed because the bytes are read as a TOKEN_USER.
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  CloseHandle(token);
  // The SID is stored inside the ACE beginning at SidStart, so the address of that field serves as
  // the SID pointer.
  return got && EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

HANDLE WINAPI recording_create_named_pipe(LPCWSTR name, DWORD open_mode, DWORD pipe_mode,
                                          DWORD instances, DWORD out_size, DWORD in_size,
                                          DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
  // Recorded before any pretended refusal, so that refused names are in the list too.
  g_calls->names.emplace_back(name);
  g_calls->open_mode = open_mode;
  g_calls->pipe_mode = pipe_mode;
  g_calls->instances = instances;
  g_calls->user_only_dacl = sa != nullptr && dacl_is_user_only(sa->lpSecurityDescriptor);
  if (g_calls->taken_names > 0) {
    --g_calls->taken_names;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateNamedPipeW(name, open_mode, pipe_mode, instances, out_size, in_size, timeout, sa);
}

HANDLE WINAPI recording_create_file(LPCWSTR name, DWORD access, DWORD share,
                                    LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                    HANDLE tmpl) {
  if (g_calls->fail_client_open) {
    // ERROR_PIPE_BUSY is 231, the number the failed-start test looks for in the log.
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name, access, share, sa, disposition, flags, tmpl);
}

// Creating and opening the pipe go through the recorders, which normally forward to the system;
// connecting uses the system call directly.
const lw::ChannelPlatform kRecording = {recording_create_named_pipe, recording_create_file,
                                        ConnectNamedPipe};

class WorkerChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record and the table are in place before the worker exists. The worker's start is left
    // to each test, so that a test can first set the failures it wants in calls_.
    g_calls = &calls_;
    lw::g_channel_platform = &kRecording;
    ASSERT_EQ(ko_event_loop_create(&loop_), KO_OK);
    ASSERT_EQ(ko_loop_worker_create(loop_, &worker_), KO_OK);
    ASSERT_EQ(ko_loop_worker_set_logger(worker_, log_.logger()), KO_OK);
    ASSERT_EQ(ko_event_loop_start(loop_), KO_OK);
  }
  void TearDown() override {
    // Tests that already stopped the worker rely on a second stop being harmless. The loop then
    // runs to finish the closing before anything is released, and the default table returns only
    // once the worker is gone.
    ko_loop_worker_stop(worker_);
    ko_event_loop_run(loop_);
    ko_loop_worker_release(worker_);
    ko_event_loop_release(loop_);
    lw::g_channel_platform = &lw::kDefaultChannelPlatform;
    g_calls = nullptr;
  }

  static void count_cb(void *data) { ++*static_cast<int *>(data); }

  ChannelCalls calls_;
  ko_test::CaptureLogger log_;
  ko_event_loop_t *loop_ = nullptr;
  ko_loop_worker_t *worker_ = nullptr;
};

TEST_F(WorkerChannel, OneLocalInstanceForTheCurrentUserOnly) {
  ASSERT_EQ(ko_loop_worker_start(worker_), KO_OK);
  ASSERT_EQ(calls_.names.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(calls_.names[0].rfind(L"\\\\.\\pipe\\ko_d5599bbe-4623-46a0-98a0-fa5e985813e2_", 0), 0u);
  EXPECT_NE(calls_.open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE, 0u);
  EXPECT_NE(calls_.open_mode & FILE_FLAG_OVERLAPPED, 0u);
  EXPECT_NE(calls_.pipe_mode & PIPE_REJECT_REMOTE_CLIENTS, 0u);
  EXPECT_EQ(calls_.instances, 1u);
  EXPECT_TRUE(calls_.user_only_dacl);
  EXPECT_EQ(log_.count("Created name pipe"), 1u);

  // Sends one record through the real pipe, showing that a channel with these restrictions still
  // carries work.
  int ran = 0;
  ASSERT_EQ(ko_loop_worker_submit_work(worker_, count_cb, &ran, 0), KO_OK);
  ASSERT_EQ(ko_loop_worker_stop(worker_), KO_OK);
  ko_event_loop_run(loop_);
  EXPECT_EQ(ran, 1);
}

TEST_F(WorkerChannel, ATakenNameIsRetriedWithAnother) {
  // Creates 1 and 2 answer "access denied" and create 3 reaches the system, which gives the three
  // names and two log lines expected below.
  calls_.taken_names = 2;
  ASSERT_EQ(ko_loop_worker_start(worker_), KO_OK);
  ASSERT_EQ(calls_.names.size(), 3u);
  EXPECT_NE(calls_.names[0], calls_.names[1]);
  EXPECT_NE(calls_.names[1], calls_.names[2]);
  EXPECT_EQ(log_.count_prefix("pipe name <"), 2u);
  int ran = 0;
  ASSERT_EQ(ko_loop_worker_submit_work(worker_, count_cb, &ran, 0), KO_OK);
  ASSERT_EQ(ko_loop_worker_stop(worker_), KO_OK);
  ko_event_loop_run(loop_);
  EXPECT_EQ(ran, 1);
}

TEST_F(WorkerChannel, AClientEndThatCannotBeOpenedFailsTheStart) {
  calls_.fail_client_open = true;
  EXPECT_EQ(ko_loop_worker_start(worker_), KO_ERROR_MSGBUS_IO);
  EXPECT_EQ(log_.count("named pipe Create failed - windows error <231>"), 1u);
  EXPECT_EQ(log_.count_prefix("Loop worker setup pipe Failed, rc = <"), 1u);
  int ran = 0;
  // After a failed start the worker must refuse work, as it does before any start.
  EXPECT_EQ(ko_loop_worker_submit_work(worker_, count_cb, &ran, 0), KO_ERROR_CONDITION_FAILED);
}

}  // namespace
