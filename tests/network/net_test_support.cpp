// Helpers of the network library's tests.
#include "net_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/platform_test_util.h"

#if !defined(_WIN32)
// POSIX expects the program to declare this itself. The spawn calls below pass it on, so children
// inherit this program's environment.
extern char **environ;
#endif

namespace nettest {

namespace {

#if defined(_WIN32)
using socket_t = SOCKET;
void close_socket(socket_t fd) {
  closesocket(fd);
}

// Winsock for the helpers' own probes, before any library has started it.
struct Winsock {
  // Winsock counts its startups, so this early one and its matching cleanup do not disturb a
  // library that starts and stops it too.
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
} winsock;
#else
using socket_t = int;
void close_socket(socket_t fd) {
  close(fd);
}
#endif

// Run as root, each test program gets a network namespace of its own with
// only the loopback interface up, so its servers and proxies see nothing
// else and nothing else sees them.
#if !defined(_WIN32)
struct PrivateNetwork {
  // As a static object this runs before main. That matters because unshare moves just the calling
  // thread, and threads started later inherit its namespace. When a step fails, the constructor
  // returns quietly and the tests carry on.
  PrivateNetwork() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNET) != 0) return;
    // Interface ioctls need some socket to travel through; no traffic is sent on it. It has to be
    // opened after unshare, so that it belongs to the new namespace.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
  }
} private_network;
#endif

const char *servers_dir() {
  return KO_NET_TEST_SERVERS;
}

#if !defined(_WIN32)
// Starts a program that prints its port as the first line of its standard output, and blocks until
// that line arrives. Returns the pid, or -1 with no child left behind. argv[0] must be a path,
// since posix_spawn does not search PATH.
pid_t spawn_with_port(const std::vector<std::string> &argv, int *port) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 places on descriptor 1
  // does not carry the flag, so it is what the child writes to.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char *> args;
  // The pointers borrow from argv, which has to stay unchanged until the spawn call returns.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading. Otherwise a child that dies without
  // printing would leave fgets waiting for an end of file that cannot come.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  FILE *out = fdopen(fds[0], "r");
  char line[64] = {0};
  // No line means the child has closed its output or ended. It is killed in case it still runs,
  // then waited for so that no zombie remains.
  if (!out || !fgets(line, sizeof line, out)) {
    if (out) fclose(out);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  // After this the pipe has no reader, so a child that prints more to standard output meets a
  // broken pipe.
  fclose(out);
  *port = atoi(line);
  // A first line that is not a number gives port 0, which the Server constructor treats as a
  // failed start.
  return pid;
}

void stop_child(pid_t pid) {
  // Zero and negative pids have group meanings for kill: 0 signals our own process group and -1
  // every process we may signal. A failed spawn stores -1, so this check is essential.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waiting reaps the child and also means that it has really ended when the caller goes on.
  waitpid(pid, nullptr, 0);
}
#endif

#if !defined(_WIN32)
// A proxy or server may take many seconds to start on a loaded machine: the
// limit (60 s) only guards against one that never does.
bool wait_for_port(int port) {
  // 2400 tries with 25 ms between them make the 60 seconds.
  for (int i = 0; i < 2400; ++i) {
    // Each try gets a new socket, because one whose connect has failed cannot be reused portably.
    // The successful probe is closed at once, so the server sees one connection that sends
    // nothing.
    socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close_socket(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}
#endif

// Binding with port 0 lets the system pick an unused port, and getsockname reads back which one.
// The socket is closed before returning because the caller's server has to bind that port itself;
// nothing reserves the number in between.
int free_port() {
  socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close_socket(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// Each byte depends on its absolute offset: 0 gives 3, 1 gives 10, and 36 gives 255 % 251 = 4. So
// pattern(a, b) equals that slice of a longer pattern, which suits checks of partial bodies. The
// sequence repeats every 251 bytes, a prime, so it does not line up with power-of-two buffers and
// a shifted block shows. start must not exceed end, or the subtraction wraps round.
std::string pattern(size_t start, size_t end) {
  std::string s;
  s.reserve(end - start);
  for (size_t i = start; i < end; ++i) s += static_cast<char>((i * 7 + 3) % 251);
  return s;
}

TempDir::TempDir() : path_(kotest::make_temp_dir("ko_net_")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not let an
  // exception out.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name, const std::string &content) const {
  std::string p = path_ + "/" + name;
  // Binary mode keeps line ends as given on Windows. The temporary stream closes at the end of
  // this statement, so the file is complete before its path is handed out.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

#if defined(_WIN32)
std::string host_path(const std::string &path) {
  // Wine's own conversion of a Windows path to the host's Unix path.
  using to_unix_fn = char *(CDECL *)(const WCHAR *);
  static const auto to_unix = reinterpret_cast<to_unix_fn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Wine alone exports this function, so it is looked up at run time; where it is absent the path
  // is returned unchanged.
  if (to_unix == nullptr) return path;
  const std::wstring wide = std::filesystem::path(path).wstring();
  char *unix_path = to_unix(wide.c_str());
  if (unix_path == nullptr) return path;
  std::string out(unix_path);
  // The converted path was allocated on the process heap and must go back there, after it has been
  // copied.
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

// Wine starts a program of the host from its Unix path on drive Z:, but
// hands it no pipe of ours: the port arrives through a file instead, and
// the server ends when that file is removed (or this program ends).
Server::Server(const std::vector<std::string> &argv) {
  static int serial = 0;
  // The port file gets a folder of its own, which the destructor removes as a whole.
  port_file_ = kotest::make_temp_dir("ko_net_port_") + "\\port" + std::to_string(++serial);
  std::string cmd = "Z:" + argv[0];
  for (char &c : cmd)
    if (c == '/') c = '\\';
  // The quotes keep an argument with spaces in one piece; the argument itself must not contain a
  // quote.
  for (size_t i = 1; i < argv.size(); ++i) cmd += " \"" + argv[i] + "\"";
  cmd += " --port-file \"" + host_path(port_file_) + "\"";
  // Its standard streams go nowhere: one that held CTest's output pipe would
  // keep the test run waiting for as long as the server lives.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = null_device;
  PROCESS_INFORMATION pi{};
  // Inheritance has to be switched on here as well as on the NUL handle, or the child would not
  // receive its standard streams. Our own copy of that handle can be closed afterwards.
  const BOOL started =
      CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!started) {
    ADD_FAILURE() << "server did not start: " << cmd;
    return;
  }
  // Closing these handles does not end the process. No handle is needed later, since the server is
  // stopped through its port file.
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  // Until the server has written its port, the file is missing or empty, getline fails and port_
  // stays 0. The wait is bounded at about 60 seconds, as in wait_for_port.
  for (int i = 0; i < 2400 && port_ <= 0; ++i) {
    std::ifstream in(port_file_);
    std::string line;
    if (std::getline(in, line) && !line.empty()) port_ = atoi(line.c_str());
    if (port_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port_ <= 0) ADD_FAILURE() << "server did not start: " << cmd;
}

Server::~Server() {
  std::error_code ec;
  const std::filesystem::path file(port_file_);
  std::filesystem::remove_all(file.parent_path(), ec);
  // The server notices within a fraction of a second; later tests must not
  // find it still answering.
  for (int i = 0; i < 200 && port_ > 0; ++i) {
    socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close_socket(fd);
    // A refused connection means that the server has gone. The loop gives up after 200 rounds of
    // 25 ms, about 5 seconds plus the connects.
    if (!open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}
#else
std::string host_path(const std::string &path) {
  return path;
}

Server::Server(const std::vector<std::string> &argv) {
  pid_ = spawn_with_port(argv, &port_);
  // argv[1] is the script in the HttpServer case, which tells more than the interpreter in
  // argv[0]. The list must therefore have at least two entries.
  if (pid_ < 0 || port_ <= 0) ADD_FAILURE() << "server did not start: " << argv[1];
}

Server::~Server() {
  stop_child(pid_);
}
#endif

// The path is appended as it is, so it has to bring its own leading slash.
std::string Server::url(const std::string &path, const char *scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
}

// This is called while the base class is still waiting to be constructed, so it works from its
// parameters alone. The key is used only together with a certificate.
std::vector<std::string> HttpServer::args(const TempDir &dir, const std::string &name,
                                          const std::string &cert, const std::string &key) {
  std::vector<std::string> a = {"/usr/bin/python3", std::string(servers_dir()) + "/http_server.py",
                                "--log", host_path(dir.path() + "/" + name + ".log")};
  if (!cert.empty()) {
    a.push_back("--cert");
    a.push_back(host_path(cert));
    a.push_back("--key");
    a.push_back(host_path(key));
  }
  return a;
}

// The log path is built twice, here for reading and in args() for the server in host form. Both
// must name the same file, or log() would come back empty.
HttpServer::HttpServer(const TempDir &dir, const std::string &name, const std::string &cert,
                       const std::string &key)
    : Server(args(dir, name, cert, key)), log_(dir.path() + "/" + name + ".log") {}

namespace {
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

HttpServer::HttpServer(const TempDir &dir, const std::string &name,
                       const std::vector<std::string> &extra)
    : Server(joined(args(dir, name, "", ""), extra)), log_(dir.path() + "/" + name + ".log") {}

// The file is read afresh on each call, so a later call includes what the server has added since.
// A file that does not exist yet gives an empty string.
std::string HttpServer::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#if !defined(_WIN32)
Tinyproxy::Tinyproxy(const TempDir &dir, const std::string &user, const std::string &password) {
  // The port is chosen first because it goes into both the settings and the file name. That also
  // lets several proxies share one directory.
  port_ = free_port();
  std::string conf = dir.path() + "/tinyproxy_" + std::to_string(port_) + ".conf";
  std::ofstream c(conf);
  c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\n"
    << "Allow 127.0.0.1\nLogLevel Critical\n";
  if (!user.empty()) c << "BasicAuth " << user << " " << password << "\n";
  // The settings must be flushed to disk before the proxy starts and reads them.
  c.close();
  // The -d option keeps tinyproxy in the foreground. If it went into the background, pid_ would
  // name a process that has already ended and the destructor could not stop the proxy.
  std::vector<std::string> argv = {"/usr/bin/tinyproxy", "-d", "-c", conf};
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // A successful spawn says just that the process exists. The proxy does not report its port, so
  // readiness is found by connecting.
  if (pid_ < 0 || !wait_for_port(port_)) ADD_FAILURE() << "tinyproxy did not start";
}

Tinyproxy::~Tinyproxy() {
  stop_child(pid_);
}

Squid::Squid(const TempDir &dir) {
  port_ = free_port();
  // squid drops to its own user: its folder must be open to it.
  std::string home = dir.path() + "/squid_" + std::to_string(port_);
  std::filesystem::create_directories(home);
  // Opening the squid folder alone is not enough: its user also has to pass through the parent
  // directory to reach it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(home, std::filesystem::perms::all);
  std::string conf = home + "/squid.conf";
  std::ofstream c(conf);
  // With caching denied, repeated requests go on to the origin server. A shutdown lifetime of zero
  // lets squid end promptly on SIGTERM, which stop_child waits for. Its pid, log and dump files
  // all go into the home folder, apart from those of another instance.
  c << "http_port 127.0.0.1:" << port_ << "\n"
    << "acl localnet src 127.0.0.1/32\nhttp_access allow localnet\nhttp_access deny all\n"
    << "cache deny all\ncache_mem 8 MB\npinger_enable off\nshutdown_lifetime 0 seconds\n"
    << "visible_hostname localhost\n"
    << "pid_filename " << home << "/squid.pid\naccess_log " << home << "/access.log\n"
    << "cache_log " << home << "/cache.log\ncoredump_dir " << home << "\n";
  c.close();
  // The -N option prevents squid from becoming a daemon, so that pid_ stays the process to stop.
  std::vector<std::string> argv = {"/usr/sbin/squid", "-N", "-f", conf};
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0 || !wait_for_port(port_)) ADD_FAILURE() << "squid did not start";
}

Squid::~Squid() {
  stop_child(pid_);
}
#endif

// The port was just free and nothing listens on it, so a connection to it should be refused.
int dead_port() {
  return free_port();
}

CaptureLogger::CaptureLogger() {
  // Clearing both structures leaves each callback other than on_log null.
  memset(&base_, 0, sizeof base_);
  memset(&methods_, 0, sizeof methods_);
  methods_.on_log = on_log;
  base_.methods = &methods_;
  base_.ref_count = -1;  // owned by the test, never destroyed by a drop
}

int CaptureLogger::on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  // Subtracting the member's offset finds the owning object wherever base_ stands in the class.
  auto *self = reinterpret_cast<CaptureLogger *>(reinterpret_cast<char *>(logger) -
                                                 offsetof(CaptureLogger, base_));
  std::string module = msg->module ? msg->module : "";
  std::string text = msg->wide ? "" : static_cast<const char *>(msg->text);
  {
    // The lock ends with this block, before the watcher is called. The mutex is not recursive, so
    // a watcher that calls contains() or lines() would otherwise deadlock. The new line is already
    // stored by then.
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.emplace_back(module, text);
  }
  if (self->watch_) self->watch_(self->watch_context_, module, text);
  return 0;
}

// A null module searches the lines of every module; otherwise the name must match exactly, while
// the text may match in part.
bool CaptureLogger::contains(const std::string &text, const char *module) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto &l : lines_)
    if ((!module || l.first == module) && l.second.find(text) != std::string::npos) return true;
  return false;
}

// The module must not be null here, unlike in contains(). The result is a copy, so it can be
// walked while more lines arrive.
std::vector<std::string> CaptureLogger::lines(const char *module) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> out;
  for (auto &l : lines_)
    if (l.first == module) out.push_back(l.second);
  return out;
}

Bodies::Bodies() {
  ko_memory_stream_create(nullptr, 0, &output);
  streams.output = output;
}

// Delegating first means that the output stream exists whether or not there is a request body.
Bodies::Bodies(const std::string &body) : Bodies() {
  ko_memory_stream_create(body.data(), body.size(), &input);
  streams.input = input;
}

// The streams structure holds the same two pointers without references of its own, so it must not
// be used after this.
Bodies::~Bodies() {
  if (input) ko_stream_release(input);
  if (output) ko_stream_release(output);
}

std::string Bodies::received() const {
  const void *data = nullptr;
  size_t n = 0;
  ko_memory_stream_get_data(output, &data, &n);
  // The explicit size keeps zero bytes inside a body.
  return std::string(static_cast<const char *>(data), n);
}

// The order follows the dependencies: the service needs the loop, and the watchdog needs the
// loop's uv handle. The logger is attached before the service starts so that its starting lines
// are captured too. A failed ASSERT ends the setup and the test body is skipped.
void NetFixture::SetUp() {
  ASSERT_EQ(KO_OK, ko_event_loop_create(&loop));
  ASSERT_EQ(KO_OK, ko_event_loop_start(loop));
  ASSERT_EQ(KO_OK, ko_event_loop_get_loop_impl(loop, &uv));
  ASSERT_EQ(KO_OK, ko_net_client_service_create(loop, &service));
  ASSERT_EQ(KO_OK, ko_net_client_service_setlogger(service, capture.logger()));
  ASSERT_EQ(KO_OK, ko_net_client_service_start(service));
  uv_timer_init(uv, &watchdog);
  watchdog.data = this;
  uv_unref(reinterpret_cast<uv_handle_t *>(&watchdog));
}

void NetFixture::TearDown() {
  if (getenv("KO_NET_TEST_DUMP"))
    for (const char *m : {"network", "curl"})
      for (const std::string &l : capture.lines(m)) fprintf(stderr, "[%s] %s\n", m, l.c_str());
  if (service) {
    ko_net_client_service_stop(service);
    // Running the loop lets the stop take effect before the requests are released. They go before
    // the service, from which they were created.
    ko_event_loop_run(loop);
  }
  for (ko_url_request_t *r : requests) EXPECT_EQ(KO_OK, ko_url_request_release(r));
  if (service) {
    EXPECT_EQ(KO_OK, ko_net_client_service_release(service));
  }
  uv_close(reinterpret_cast<uv_handle_t *>(&watchdog), nullptr);
  // uv_close finishes on a turn of the loop. The watchdog is part of the fixture, so the loop has
  // to run once more before that memory goes away.
  ko_event_loop_run(loop);
  ko_event_loop_release(loop);
}

// The fixture keeps the request and releases it in TearDown, so a test must not release it. If
// creation fails, the test is marked as failed and null comes back.
ko_url_request_t *NetFixture::request(const std::string &url) {
  ko_url_request_t *r = nullptr;
  EXPECT_EQ(KO_OK, ko_url_request_create(service, url.c_str(), &r)) << url;
  if (r) requests.push_back(r);
  return r;
}

// The outcome is handed over as the callback's data, so it has to stay alive until the request has
// finished.
void NetFixture::send(ko_url_request_t *r, Outcome *out) {
  out->fixture = this;
  EXPECT_EQ(KO_OK, ko_url_request_send(r, on_final, out));
}

void NetFixture::on_final(int status, long code, void *data, ko_url_request_t *) {
  auto *out = static_cast<Outcome *>(data);
  out->status = status;
  out->code = code;
  // Calls are counted rather than flagged, so a test can notice a callback that comes twice.
  ++out->calls;
  NetFixture *f = out->fixture;
  // The last awaited transfer stops the service, which is what lets the loop in run() return.
  // Comparing for equality makes this happen once per run.
  if (f && ++f->finished == f->expected) ko_net_client_service_stop(f->service);
}

void NetFixture::run(int count, int watchdog_seconds) {
  // The finished count is not reset between runs, so the target is cumulative: after run(2), a
  // run(3) waits until 5 have finished. A count above the number of sends would wait for the
  // watchdog.
  expected = finished + count;
  // A repeat of 0 makes the timer fire once. The seconds are widened to 64 bits before being
  // turned into milliseconds, 5 becoming 5000.
  uv_timer_start(
      &watchdog,
      [](uv_timer_t *t) {
        auto *f = static_cast<NetFixture *>(t->data);
        f->timed_out = true;
        ko_net_client_service_stop(f->service);
      },
      static_cast<uint64_t>(watchdog_seconds) * 1000, 0);
  // The watchdog is unreferenced: it does not keep the loop running, but a
  // loop kept running by a stuck transfer still ends when it fires.
  ko_event_loop_run(loop);
  // In the usual case the timer has not fired yet; stopping it keeps it from cutting a later run
  // short.
  uv_timer_stop(&watchdog);
  EXPECT_FALSE(timed_out) << "the transfers did not end in time";
  // Later sends in the same test start the service again.
  ko_net_client_service_start(service);
}

}  // namespace nettest
