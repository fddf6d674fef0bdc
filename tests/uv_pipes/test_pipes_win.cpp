// The patched Windows pipes of the event library, through its public calls.
// Two properties cannot be seen under Wine and are not tested here: Wine
// lets a second server create the "first" instance of a name, and it ignores
// the impersonation level a client asks for.
#include <gtest/gtest.h>
#include <uv.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/pipe_descriptor_win.h"

namespace {

std::string unique_pipe_name(const char *what) {
  static std::atomic<int> next{0};
  return std::string("\\\\.\\pipe\\ko_uv_pipes_test_") + what + "_" +
         std::to_string(GetCurrentProcessId()) + "_" + std::to_string(next++);
}

// Runs the loop until done() holds or the time is up; true when it held.
template <typename Done>
bool run_until(uv_loop_t *loop, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    uv_run(loop, UV_RUN_NOWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class UvPipes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(uv_loop_init(&loop_), 0); }
  void TearDown() override {
    uv_walk(
        &loop_,
        [](uv_handle_t *h, void *) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  uv_loop_t loop_;
};

TEST_F(UvPipes, EveryServerInstanceCarriesTheLoopsDescriptor) {
  // The handles outlive the test body: the fixture closes them.
  static uv_pipe_t server;
  ASSERT_EQ(uv_pipe_init(&loop_, &server, 0), 0);
  const std::string name = unique_pipe_name("sd");
  ASSERT_EQ(uv_pipe_bind(&server, name.c_str()), 0);
  uv_os_fd_t first = nullptr;
  ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&server), &first), 0);
  kotest::expect_loop_descriptor(first);

  static uv_pipe_t accepted;
  static bool got_client;
  got_client = false;
  ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t *>(&server), 4,
                      [](uv_stream_t *s, int status) {
                        ASSERT_EQ(status, 0);
                        ASSERT_EQ(uv_pipe_init(s->loop, &accepted, 0), 0);
                        ASSERT_EQ(uv_accept(s, reinterpret_cast<uv_stream_t *>(&accepted)), 0);
                        got_client = true;
                      }),
            0);
  // The listen made further instances; the last one is the server's handle.
  uv_os_fd_t later = nullptr;
  ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&server), &later), 0);
  kotest::expect_loop_descriptor(later);

  HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(run_until(
      &loop_, [] { return got_client; }, std::chrono::seconds(10)));
  uv_os_fd_t connection = nullptr;
  ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&accepted), &connection), 0);
  kotest::expect_loop_descriptor(connection);
  CloseHandle(client);
}

// One instance only, held by a first client: a libuv client has to wait.
class BusyServer : public UvPipes {
 protected:
  void SetUp() override {
    UvPipes::SetUp();
    name_ = unique_pipe_name("busy");
    server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                               nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    holder_ = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    ASSERT_NE(holder_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(uv_pipe_init(&loop_, &client_, 0), 0);
    client_.data = this;
  }
  void TearDown() override {
    if (freer_.joinable()) freer_.join();
    UvPipes::TearDown();
    if (holder_ != INVALID_HANDLE_VALUE) CloseHandle(holder_);
    CloseHandle(server_);
  }

  void connect() {
    uv_pipe_connect(&connect_req_, &client_, name_.c_str(), [](uv_connect_t *req, int status) {
      auto *self = static_cast<BusyServer *>(req->handle->data);
      self->status_ = status;
      self->connected_ = true;
    });
  }

  std::string name_;
  HANDLE server_ = INVALID_HANDLE_VALUE, holder_ = INVALID_HANDLE_VALUE;
  uv_pipe_t client_;
  uv_connect_t connect_req_;
  std::thread freer_;
  bool connected_ = false;
  int status_ = 1;
};

TEST_F(BusyServer, ClientWaitsForTheInstanceAndConnects) {
  connect();
  EXPECT_FALSE(run_until(
      &loop_, [&] { return connected_; }, std::chrono::milliseconds(200)));
  // The holder leaves; the server takes the next client on the instance.
  freer_ = std::thread([this] {
    CloseHandle(holder_);
    holder_ = INVALID_HANDLE_VALUE;
    DisconnectNamedPipe(server_);
    ConnectNamedPipe(server_, nullptr);
  });
  ASSERT_TRUE(run_until(
      &loop_, [&] { return connected_; }, std::chrono::seconds(20)));
  EXPECT_EQ(status_, 0);
}

TEST_F(BusyServer, CloseDuringTheWaitEndsTheConnectSoon) {
  connect();
  EXPECT_FALSE(run_until(
      &loop_, [&] { return connected_; }, std::chrono::milliseconds(200)));
  static bool closed;
  closed = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&client_), [](uv_handle_t *) { closed = true; });
  // Far below the 30 s a connect may wait: the thread sees the close within
  // one short wait.
  ASSERT_TRUE(run_until(
      &loop_, [] { return closed; }, std::chrono::seconds(10)));
  EXPECT_TRUE(connected_);
  EXPECT_EQ(status_, UV_ECANCELED);
}

TEST(UvThread, JoinWithTimeOut) {
  static HANDLE release;
  release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uv_thread_t thread;
  ASSERT_EQ(uv_thread_create(
                &thread, [](void *) { WaitForSingleObject(release, INFINITE); }, nullptr),
            0);
  EXPECT_EQ(uv_thread_join_timeout(&thread, 0), -1);
  EXPECT_EQ(uv_thread_join_timeout(&thread, 20), -1);
  EXPECT_NE(thread, nullptr);  // the handle stays
  SetEvent(release);
  EXPECT_EQ(uv_thread_join_timeout(&thread, 10000), 0);
  EXPECT_EQ(thread, nullptr);
  CloseHandle(release);
}

}  // namespace
