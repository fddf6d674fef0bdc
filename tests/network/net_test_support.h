// Helpers of the network library's tests: local servers started as child
// processes, a logger that keeps every line, and a fixture that runs a net
// client service on an event loop driven by the test's own thread.
#ifndef KO_TESTS_NETWORK_NET_TEST_SUPPORT_H
#define KO_TESTS_NETWORK_NET_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <uv.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ko/ko_event_loop.h"
#include "ko/ko_logger.h"
#include "ko/ko_network.h"
#include "ko/ko_stream.h"

namespace nettest {

// The bytes the HTTP test server sends for /bytes/N, from offset start to end.
std::string pattern(size_t start, size_t end);

// A fresh folder under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name, const std::string &content) const;

 private:
  std::string path_;
};

// The form of a path of this program that the host's programs (the servers
// below) understand: itself on Linux, the Unix path under Wine.
std::string host_path(const std::string &path);

// A child process that prints the port it listens on as its first line (on
// Windows, a program of the Linux host under Wine, which writes its port to
// a file and ends when the file is removed).
class Server {
 public:
  explicit Server(const std::vector<std::string> &argv);
  ~Server();
  int port() const { return port_; }
  std::string url(const std::string &path, const char *scheme = "http") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string port_file_;
};

// The Python HTTP server; every request it sees is logged to log_path().
class HttpServer : public Server {
 public:
  explicit HttpServer(const TempDir &dir, const std::string &name = "http",
                      const std::string &cert = "", const std::string &key = "");
  // With further options of the server (--answer-all and the like).
  HttpServer(const TempDir &dir, const std::string &name, const std::vector<std::string> &extra);
  const std::string &log_path() const { return log_; }
  std::string log() const;

 private:
  static std::vector<std::string> args(const TempDir &dir, const std::string &name,
                                       const std::string &cert, const std::string &key);
  std::string log_;
};

#if !defined(_WIN32)
// tinyproxy on a free loopback port, with Basic authentication when user
// and password are given.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir &dir, const std::string &user = "", const std::string &password = "");
  ~Tinyproxy();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// squid on a free loopback port: an HTTP proxy that also fetches ftp:// URLs.
class Squid {
 public:
  explicit Squid(const TempDir &dir);
  ~Squid();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};
#endif

// A loopback port with nothing listening on it.
int dead_port();

// A logger that keeps (module, text) of every line.
class CaptureLogger {
 public:
  CaptureLogger();
  ko_logger_t *logger() { return &base_; }
  bool contains(const std::string &text, const char *module = nullptr);
  std::vector<std::string> lines(const char *module);
  // Calls watch (context, module, text) with every line once it is kept, on
  // the thread that logs it; set it (or clear it with nullptr) while no
  // transfer runs.
  using LineWatch = void (*)(void *context, const std::string &module, const std::string &text);
  void on_line(LineWatch watch, void *context = nullptr) {
    watch_ = watch;
    watch_context_ = context;
  }

 private:
  static int on_log(ko_logger_t *logger, ko_log_msg_t *msg);
  ko_logger_t base_;
  ko_logger_methods_t methods_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> lines_;
  LineWatch watch_ = nullptr;
  void *watch_context_ = nullptr;
};

// What a final callback reported.
struct Outcome {
  int status = -1;
  long code = 0;
  int calls = 0;
  struct NetFixture *fixture = nullptr;
};

// A memory stream and the pair of streams a request refers to.
struct Bodies {
  ko_stream_t *input = nullptr;
  ko_stream_t *output = nullptr;
  ko_url_request_streams_t streams{};
  Bodies();
  explicit Bodies(const std::string &body);
  ~Bodies();
  std::string received() const;
};

struct NetFixture : public ::testing::Test {
  void SetUp() override;
  void TearDown() override;
  // Creates a request (asserting success) and keeps it for release.
  ko_url_request_t *request(const std::string &url);
  // Sends a request whose outcome lands in out.
  void send(ko_url_request_t *r, Outcome *out);
  // Runs the loop until `count` more final callbacks ran (then stops the
  // service), or fails after the watchdog's seconds.
  void run(int expected, int watchdog_seconds = 30);
  static void on_final(int status, long code, void *data, ko_url_request_t *request);

  ko_event_loop_t *loop = nullptr;
  uv_loop_t *uv = nullptr;
  ko_net_client_service_t *service = nullptr;
  CaptureLogger capture;
  std::vector<ko_url_request_t *> requests;
  int finished = 0;
  int expected = 0;
  uv_timer_t watchdog{};
  bool timed_out = false;
};

}  // namespace nettest

#endif  // KO_TESTS_NETWORK_NET_TEST_SUPPORT_H
