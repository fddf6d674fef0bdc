// Bus connections over Windows named pipes: the pipe server's instances
// carry the event loop's descriptor, a connection to a busy server waits for
// a free instance, a peer is admitted with the limited trust level and the
// pid the pipe reports, and a connection to the broker program, another
// process, exchanges pids and reports the broker's end.
//
// Wine does not enforce the first-instance flag and ignores the
// impersonation level a client asks for; neither is tested here (the event
// library's own pipe tests say the same).
#include <gtest/gtest.h>
#include <uv.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_msgbus_discovery.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "msgbus/transport_fixture.h"
#include "support/pipe_descriptor_win.h"
#include "support/platform_test_util.h"
#include "support/registry_fixture_win.h"

namespace kotest {
namespace {

const char kPipeNamespace[] = "\\\\.\\pipe\\";

std::string unique_name(const char *what) {
  static int next = 0;
  return std::string("ko_winbus_test_") + what + "_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(next++);
}

// An event loop of the bus library that the test thread turns.
struct Loop {
  ko_event_loop_t *loop = nullptr;
  uv_loop_t *uv = nullptr;
  Loop() {
    ko_event_loop_create(&loop);
    ko_event_loop_get_loop_impl(loop, &uv);
  }
  bool run_until(const std::function<bool()> &done, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
      uv_run(uv, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Runs the close callbacks of handles closed a moment ago (they log
  // through their owner's logger, which must outlive them).
  void settle() {
    for (int i = 0; i < 50; ++i) {
      uv_run(uv, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Loop() {
    for (int i = 0; i < 2000 && uv_run(uv, UV_RUN_NOWAIT) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ko_event_loop_release(loop);
  }
};

// A pipe server whose authenticated connections are kept, receive into
// `received` and are closed at the end.
struct Server {
  Loop &loop;
  CaptureLogger log;
  Recorder received;
  ko_named_pipe_server_t *server = nullptr;
  std::vector<ko_named_pipe_connection_t *> connections;

  explicit Server(Loop &l) : loop(l) {}
  int start(const std::string &name) {
    ko_named_pipe_server_create(loop.loop, &server);
    ko_named_pipe_server_set_logger(server, log.get());
    return ko_named_pipe_server_start(
        server, nullptr, name.c_str(),
        [](ko_named_pipe_connection_t *c, void *data) {
          auto *self = static_cast<Server *>(data);
          ko_named_pipe_connection_add_ref(c);
          self->connections.push_back(c);
          ko_named_pipe_connection_set_consumer(c, self->received.consumer());
          ko_named_pipe_connection_start_receiving(c);
        },
        this);
  }
  std::string path() const {
    const char *p = nullptr;
    ko_named_pipe_server_get_pipe_name(server, &p);
    return p != nullptr ? p : "";
  }
  ~Server() {
    for (ko_named_pipe_connection_t *c : connections) {
      ko_named_pipe_connection_close(c, 0);
      ko_named_pipe_connection_release(c);
    }
    ko_named_pipe_server_stop(server);
    ko_named_pipe_server_release(server);
    loop.settle();
  }
};

// A connecting side whose outcome and received messages are kept.
struct Client {
  Loop &loop;
  CaptureLogger log;
  Recorder received;
  ko_named_pipe_connection_t *connection = nullptr;
  int status = -1;

  explicit Client(Loop &l) : loop(l) {
    ko_named_pipe_connection_create(loop.loop, &connection);
    ko_named_pipe_connection_set_logger(connection, log.get());
    ko_named_pipe_connection_set_consumer(connection, received.consumer());
  }
  int connect(const std::string &path) {
    return ko_named_pipe_connection_connect(
        connection, nullptr, path.c_str(),
        [](ko_named_pipe_connection_t *c, int s, void *data) {
          auto *self = static_cast<Client *>(data);
          self->status = s;
          if (s == KO_OK) ko_named_pipe_connection_start_receiving(c);
        },
        this);
  }
  ~Client() {
    ko_named_pipe_connection_close(connection, 0);
    ko_named_pipe_connection_release(connection);
    loop.settle();
  }
};

int attribute(ko_message_t *m, int which) {
  ko_message_auth_info_t *info = nullptr;
  if (ko_message_get_auth_info(m, &info) != KO_OK || info == nullptr) return -1;
  int value = -1;
  ko_message_auth_info_get_attribute(info, which, &value);
  ko_message_auth_info_release(info);
  return value;
}

Message text_message(int64_t destination_pid, const char *text) {
  Message m = new_message();
  ko::msgbus::message_set_type(m.get(), KO_MESSAGE_TYPE_REQUEST);
  m->header.destination_pid = destination_pid;
  ko_message_set_payload(m.get(), str(text).get());
  return m;
}

std::string payload_of(ko_message_t *m) {
  ko_variant_t *p = nullptr;
  if (ko_message_get_payload(m, &p) != KO_OK || p == nullptr) return "";
  const char *s = nullptr;
  std::string out = ko_variant_get_string(p, &s) == KO_OK ? s : "";
  ko_variant_release(p);
  return out;
}

HANDLE open_client_end(const std::string &path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

TEST(WindowsBusPipe, EveryInstanceOfTheServerPipeCarriesTheLoopsDescriptor) {
  Loop loop;
  Server server(loop);
  ASSERT_EQ(server.start(unique_name("sd")), KO_OK);
  const std::string path = server.path();
  ASSERT_EQ(path.rfind(kPipeNamespace, 0), 0u) << path;

  // Each client end reaches its own instance of the pipe, whose descriptor
  // it reads back.
  HANDLE first = open_client_end(path);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(loop.run_until([&] { return server.connections.size() == 1; }));
  HANDLE second = open_client_end(path);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  expect_loop_descriptor(first);
  expect_loop_descriptor(second);
  ASSERT_TRUE(loop.run_until([&] { return server.connections.size() == 2; }));
  CloseHandle(first);
  CloseHandle(second);
}

// Both ends in this process: the pids the pipe reports are this process's.
TEST(WindowsBusPipe, PeersAreAdmittedAsLimitedWithThePidThePipeReports) {
  Loop loop;
  Server server(loop);
  ASSERT_EQ(server.start(unique_name("trust")), KO_OK);
  Client client(loop);
  ASSERT_EQ(client.connect(server.path()), KO_OK);
  ASSERT_TRUE(loop.run_until([&] { return client.status != -1 && !server.connections.empty(); }));
  ASSERT_EQ(client.status, KO_OK);
  const auto self = static_cast<int32_t>(current_process_id());
  EXPECT_EQ(ko_named_pipe_connection_get_peer_pid(client.connection), self);
  ko_named_pipe_connection_t *accepted = server.connections.front();
  EXPECT_TRUE(server.log.has(KO_LOG_SEV_DEBUG, "accepted for untrusted services"));

  // A request each way: each arrives with the peer's auth info, trust level
  // 2 (limited), never 1.
  Message request = text_message(self, "ping");
  ko_message_consumer_t *to_server = ko_named_pipe_connection_as_consumer(client.connection);
  ASSERT_EQ(to_server->ops->on_message(to_server, request.get()), KO_OK);
  ASSERT_TRUE(loop.run_until([&] { return server.received.count() == 1; }));
  ko_message_t *got = server.received.got[0];
  EXPECT_EQ(payload_of(got), "ping");
  EXPECT_EQ(attribute(got, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(attribute(got, KO_MESSAGE_AUTH_INFO_PID), self);

  Message reply = text_message(self, "pong");
  ko_message_consumer_t *to_client = ko_named_pipe_connection_as_consumer(accepted);
  ASSERT_EQ(to_client->ops->on_message(to_client, reply.get()), KO_OK);
  ASSERT_TRUE(loop.run_until([&] { return client.received.count() == 1; }));
  EXPECT_EQ(payload_of(client.received.got[0]), "pong");
  EXPECT_EQ(attribute(client.received.got[0], KO_MESSAGE_AUTH_INFO_TRUST_LEVEL),
            KO_TRUST_LEVEL_LIMITED);
}

// A server of one instance, held by a first client: the bus connection waits
// for the instance and connects once the first client has gone.
TEST(WindowsBusPipe, ConnectionWaitsForABusyServer) {
  const std::string path = kPipeNamespace + unique_name("busy");
  HANDLE pipe =
      CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE holder = open_client_end(path);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();

  // The raw server: once the holder has gone, serve the next client and
  // read what it sends first.
  std::vector<unsigned char> first_bytes;
  HANDLE holder_gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread raw_server([&] {
    ConnectNamedPipe(pipe, nullptr);  // the holder, already connected
    WaitForSingleObject(holder_gone, INFINITE);
    DisconnectNamedPipe(pipe);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    unsigned char buf[64];
    DWORD n = 0;
    if (ReadFile(pipe, buf, sizeof buf, &n, nullptr)) first_bytes.assign(buf, buf + n);
  });

  Loop loop;
  {
    Client client(loop);
    ASSERT_EQ(client.connect(path), KO_OK);
    loop.run_until([] { return false; }, 1);
    EXPECT_EQ(client.status, -1) << "connected while the only instance was held";
    CloseHandle(holder);
    SetEvent(holder_gone);
    EXPECT_TRUE(loop.run_until([&] { return client.status != -1; }));
    EXPECT_EQ(client.status, KO_OK);
    raw_server.join();
  }
  // The connection's first packet is its pid: [0x37, pid] as MessagePack.
  ASSERT_GE(first_bytes.size(), 3u);
  EXPECT_EQ(first_bytes[0], 0x92);
  EXPECT_EQ(first_bytes[1], KO_PIPE_PACKET_PID);
  CloseHandle(holder_gone);
  CloseHandle(pipe);
}

// The agent's data folder of the whole program: a process reads the agent's
// paths once, so every test names this one.
const std::string &program_data_dir() {
  static const std::string dir = make_temp_dir("ko_winbus_");
  return dir;
}

// The agent's data path in the registry, for the broker program and this
// process; the key and the bus's folder are removed at the end.
class BrokerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = program_data_dir();
    set_data_path(std::filesystem::path(data_dir_).wstring());
  }
  void TearDown() override {
    if (broker_.hProcess != nullptr) {
      TerminateProcess(broker_.hProcess, 1);
      WaitForSingleObject(broker_.hProcess, 10000);
      CloseHandle(broker_.hProcess);
      CloseHandle(broker_.hThread);
    }
    ko_test::remove_agent_key();
    // The next test starts from no discovery folder. A folder that stays, or
    // whose removal reports an error, is held by a handle of another process
    // (under Wine its removal then waits for that handle and may take a
    // file the next test writes meanwhile).
    const auto folder = std::filesystem::path(data_dir_) / "msgbus";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    EXPECT_FALSE(ec) << folder.string() << ": " << ec.message();
    EXPECT_FALSE(std::filesystem::exists(folder, ec)) << folder.string() << " still there";
  }

  static void set_data_path(const std::wstring &value) {
    ASSERT_TRUE(ko_test::write_agent_value(L"", L"DataPath", value));
  }

  void start_broker() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command =
        L"\"" + std::filesystem::path(KO_BROKER_PATH).wstring() + L"\" --log *.Error";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &broker_))
        << GetLastError();
  }

  // The discovery file's text once it names the broker's pipe.
  std::string wait_for_discovery() {
    const auto file = std::filesystem::path(data_dir_) / "msgbus" / "config.ini";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("msgbus_broker_id=") != std::string::npos) return text.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  std::string data_dir_;
  PROCESS_INFORMATION broker_{};
};

TEST_F(BrokerProcess, ConnectionToTheBrokersPipeExchangesPidsAndReportsItsEnd) {
  start_broker();
  const std::string text = wait_for_discovery();
  const auto broker_pid = static_cast<int32_t>(broker_.dwProcessId);
  ASSERT_NE(text.find("msgbus_broker_pid=" + std::to_string(broker_pid)), std::string::npos)
      << text;

  // A bus of this process finds the broker through the same file.
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_winbus_test", &bus), KO_OK);
  const std::string conf_dir =
      ko_msgbus_get_conf_dir(bus) != nullptr ? ko_msgbus_get_conf_dir(bus) : "";
  EXPECT_EQ(conf_dir, data_dir_ + "\\msgbus");
  EXPECT_EQ(ko_msgbus_get_broker_pid(bus), broker_pid);
  const char *pipe_name = ko_msgbus_get_broker_pipe_name(bus);
  ASSERT_NE(pipe_name, nullptr);
  const std::string broker_pipe = pipe_name;
  ko_msgbus_release(bus);
  const std::string own_prefix = std::string(kPipeNamespace) +
                                 "ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_" +
                                 std::to_string(broker_pid) + ".";
  EXPECT_EQ(broker_pipe.rfind(own_prefix, 0), 0u) << broker_pipe;

  Loop loop;
  Client client(loop);
  ASSERT_EQ(client.connect(broker_pipe), KO_OK);
  ASSERT_TRUE(loop.run_until([&] { return client.status != -1; }));
  ASSERT_EQ(client.status, KO_OK);
  // The pid the pipe reports is the broker's.
  EXPECT_EQ(ko_named_pipe_connection_get_peer_pid(client.connection), broker_pid);

  // The broker ending is a link-down notice naming its pid.
  ASSERT_TRUE(TerminateProcess(broker_.hProcess, 1));
  ASSERT_TRUE(loop.run_until([&] { return client.received.count() > 0; }));
  ko_message_t *notice = client.received.got.back();
  EXPECT_EQ(ko::msgbus::message_type_of(notice), KO_MESSAGE_TYPE_NOTIFY);
  EXPECT_EQ(notice->header.status, KO_ERROR_MSGBUS_PEER_TERMINATED);
  const char *peer = nullptr;
  ASSERT_EQ(ko_message_get_property(notice, KO_PIPE_PROP_PEER_PID, &peer), KO_OK);
  EXPECT_EQ(std::string(peer), std::to_string(broker_pid));
}

// The bus's log lines, for a failure's message.
std::string bus_log(CaptureLogger &log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  std::string text = "bus log:\n";
  for (auto &[severity, line] : log.lines)
    text += "  [" + std::to_string(severity) + "] " + line + "\n";
  return text;
}

// A change of the discovery file while watchers are disabled ends the watch
// instead of being ignored: the watcher is dropped once, and the host hears
// of no connectivity change.
TEST_F(BrokerProcess, ChangeWhileWatchersAreDisabledEndsTheWatch) {
  const auto folder = std::filesystem::path(data_dir_) / "msgbus";
  ASSERT_TRUE(std::filesystem::create_directories(folder))
      << folder.string() << " is left from an earlier test";
  const auto file = folder / "config.ini";
  ASSERT_TRUE(std::ofstream(file).is_open()) << file.string();
  CaptureLogger log;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_winbus_test", &bus), KO_OK);
  // Stopped and released on every way out, before the logger goes.
  std::unique_ptr<ko_msgbus_t, int (*)(ko_msgbus_t *)> owned(bus, ko_msgbus_release);
  ko_msgbus_set_logger(bus, log.get());
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  static int reports;
  reports = 0;
  ko_msgbus_set_connectivity_status_callback(
      bus, [](ko_msgbus_t *, int, void *) { ++reports; }, nullptr);
  const int reports_before = reports;  // the setter reports the last state once
  // The i/o thread sets up the watch before the start returns.
  ASSERT_TRUE(log.has(KO_LOG_SEV_INFO, "Added file watcher on broker config file")) << bus_log(log);
  ASSERT_EQ(ko_msgbus_disable_watcher(bus), KO_OK);

  const auto count_drops = [&] {
    std::lock_guard<std::mutex> lock(log.mutex);
    int n = 0;
    for (auto &[severity, text] : log.lines)
      if (text.find("broker_watcher_callback:Deleting file watcher") != std::string::npos) ++n;
    return n;
  };
  std::ofstream(file) << "[MsgBus]\nmsgbus_broker_pid=4242\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_drops() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_drops(), 1) << bus_log(log);
  // The watch has ended: a later change reaches nobody.
  std::ofstream(file) << "[MsgBus]\nmsgbus_broker_pid=4343\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_drops(), 1) << bus_log(log);
  EXPECT_EQ(reports, reports_before) << bus_log(log);
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
}

}  // namespace
}  // namespace kotest
