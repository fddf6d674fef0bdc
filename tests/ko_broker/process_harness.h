// Processes of the broker tests: a temporary agent tree named by
// KO_SYSROOT, child processes whose output lines the test waits for, and a
// bus of the test process itself.
#ifndef KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_H
#define KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_server.h"
#include "ko_broker/child_output_report.h"
#include "ko_broker/eventually.h"
#include "support/bus_auth_tree.h"

namespace kobroker {

using namespace std::chrono_literals;

// The agent tree of the whole test program: the data path names a folder
// inside it. Paths of bus sockets are short (a socket address holds 107
// bytes), so the tree sits right under /tmp.
struct AgentTree {
  std::string root;
  std::string broker_path;  // where the bus knows the broker by
  AgentTree() {
    char tmpl[] = "/tmp/kbXXXXXX";
    root = mkdtemp(tmpl);
    ko_test_auth::install_agent(root, root + "/data");
    broker_path = ko_test_auth::install_broker(root, KO_BROKER_PATH);
    setenv("KO_SYSROOT", root.c_str(), 1);
  }
  ~AgentTree() {
    unsetenv("KO_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string discovery_file() const { return root + "/data/.msgbus/config.ini"; }
  std::string socket_folder() const { return root + KO_NAMED_PIPE_FOLDER; }
  std::string discovery_text() const {
    std::ifstream in(discovery_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The broker's pipe, as the discovery file names it ("" when none).
  std::string broker_pipe() const {
    const std::string text = discovery_text();
    const std::string key = "msgbus_broker_id=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
  }
  // The socket of process pid in the bus folder ("" when it has none).
  std::string socket_of(pid_t pid) const {
    const std::string prefix =
        "ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_" + std::to_string(pid) + ".";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(socket_folder(), ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path().string();
    return "";
  }
};

// The agent tree of a whole test program, made before its first test and
// removed after its last: tree() while the tests run.
class TreeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tree_ = new AgentTree(); }
  void TearDown() override {
    delete tree_;
    tree_ = nullptr;
  }
  static AgentTree *tree() { return tree_; }

 private:
  static inline AgentTree *tree_ = nullptr;
};

// The decimal digits of n (at most 20) at out; their count. Safe in a
// child between fork and exec.
inline size_t decimal(unsigned long long n, char *out) {
  char digits[20];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (size_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
  return k;
}

// Whether process pid has ended: it is no more, or only its reaping is
// left (a zombie, whose parent may be slow to reap it, or never do).
inline bool process_ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t after_name = text.rfind(')');
  return after_name != std::string::npos && text.compare(after_name, 3, ") Z") == 0;
}

// Children that end with the test program however it ends (killed with
// SIGKILL among others): every child leads a process group of its own, and
// a keeper process ends those groups once the test program is gone. The
// keeper waits for the end of a socket whose other end only the test
// program holds, and each child until it execs; a child tells the keeper
// its group before it execs, so none is missed, and the test program tells
// it once it has ended the group itself.
class ChildKeeper {
 public:
  static ChildKeeper &instance() {
    static ChildKeeper keeper;
    return keeper;
  }
  // The socket a child tells its group on (-1 without a keeper).
  int socket() const { return socket_; }
  // Tells the keeper of group: '+' to end it with the test program, '-'
  // when it has been ended. Safe in a child between fork and exec.
  static void tell(int socket, char sign, pid_t group) {
    if (socket < 0) return;
    char record[32];
    record[0] = sign;
    const size_t len = 1 + decimal(static_cast<unsigned long long>(group), record + 1);
    (void)send(socket, record, len, MSG_NOSIGNAL);
  }
  void forget(pid_t group) const { tell(socket_, '-', group); }

 private:
  ChildKeeper() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t keeper = fork();
    if (keeper == 0) {
      close(ends[1]);
      keep(ends[0]);
    }
    close(ends[0]);
    if (keeper < 0) {
      close(ends[1]);
      return;
    }
    socket_ = ends[1];
  }
  // The keeper's life, in a process forked from a threaded one: only what
  // is safe there (no allocation), until the test program is gone.
  [[noreturn]] static void keep(int socket) {
    // Left alone by what ends the test program's group or its terminal.
    setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
    // Holding nothing else of the test program's: the output its runner
    // reads ends with the test program.
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      if (null >= 0) dup2(null, fd);
    for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd)
      if (fd != socket) close(fd);
    static pid_t groups[8192];
    size_t count = 0;
    for (;;) {
      char record[32];
      const ssize_t n = recv(socket, record, sizeof record, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      long long group = 0;
      for (ssize_t i = 1; i < n && record[i] >= '0' && record[i] <= '9'; ++i)
        group = group * 10 + (record[i] - '0');
      if (group <= 1) continue;
      if (record[0] == '+' && count < sizeof groups / sizeof groups[0]) {
        groups[count++] = static_cast<pid_t>(group);
      } else if (record[0] == '-') {
        for (size_t i = 0; i < count; ++i) {
          if (groups[i] != group) continue;
          groups[i] = groups[--count];
          break;
        }
      }
    }
    for (size_t i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
    _exit(0);
  }
  int socket_ = -1;
};

// The test program itself ends when its runner does (ctest ended with a
// signal leaves no test program behind), and its children with it.
inline const bool kEndsWithItsRunner = [] {
  const pid_t runner = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != runner) raise(SIGTERM);
  return true;
}();

// A descriptor limit for a child (soft and hard; 0: as the test has it).
struct DescriptorLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// A child process whose standard output is collected line by line; env
// holds variables ("NAME=value") it gets beside the test's own. What it
// said is printed when the test fails (child_output_report.h).
class Child {
 public:
  explicit Child(std::vector<std::string> argv, DescriptorLimit limit = {},
                 std::vector<std::string> env = {}) {
    for (const std::string &a : argv) name_ += (name_.empty() ? "" : " ") + a;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child's environment is made before the fork; the variables given
    // come first, so that they are the ones its lookups find.
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Diagnostics of a child (sanitizer reports among them) stay beside
    // the test's tree, named by the child's pid (written in after the fork,
    // where nothing may be allocated).
    const char *keep = std::getenv("KO_TEST_CHILD_STDERR_DIR");
    std::string err = keep != nullptr ? std::string(keep) + "/" : "/dev/null";
    const size_t pid_at = err.size();
    if (keep != nullptr) err.append(20 + 5, '\0');
    const int keeper = ChildKeeper::instance().socket();
    pid_ = fork();
    if (pid_ == 0) {
      // Its own group, which the keeper ends should the test program go
      // without ending it.
      setpgid(0, 0);
      ChildKeeper::tell(keeper, '+', getpid());
      dup2(fds[1], STDOUT_FILENO);
      if (keep != nullptr) {
        char *at = err.data() + pid_at;
        std::memcpy(at + decimal(static_cast<unsigned long long>(getpid()), at), ".err", 5);
      }
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
      if (limit.hard != 0) {
        const rlimit l{limit.soft, limit.hard};
        if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
      }
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // whichever of the two comes first
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    // The whole group: what the child started goes with it.
    if (pid_ > 0) kill(-pid_, SIGKILL);
    wait_exit(10000ms);
    if (pid_ > 0) ChildKeeper::instance().forget(pid_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    ChildOutputReport::instance().keep(std::move(name_), pid_, exit_status_, std::move(lines_));
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }
  void signal(int sig) const {
    if (running()) kill(pid_, sig);
  }
  // The exit status (-1 while it runs or when it did not end in time).
  // Once it returns a status, the lines the child wrote are all counted:
  // the reader may still hold the last of them when the child has ended,
  // so the wait goes on until its output ends too (within the same limit).
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    if (exited_) {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait_until(lock, deadline, [&] { return output_ended_; });
    }
    return exit_status_;
  }
  bool wait_line(const std::string &line, std::chrono::milliseconds limit = 60000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return count_locked(line) > 0; });
  }
  int count(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(line);
  }
  // Lines holding part anywhere.
  int count_containing(const std::string &part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const TimedLine &l : lines_) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // How many bytes of output (line ends included) came so far.
  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // The first line holding part ("" when none does).
  std::string line_containing(const std::string &part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TimedLine &l : lines_)
      if (l.text.find(part) != std::string::npos) return l.text;
    return "";
  }
  // Every line holding part, in order.
  std::vector<std::string> lines_containing(const std::string &part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const TimedLine &l : lines_)
      if (l.text.find(part) != std::string::npos) found.push_back(l.text);
    return found;
  }
  bool wait_containing(const std::string &part, std::chrono::milliseconds limit = 60000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] {
      for (const TimedLine &l : lines_)
        if (l.text.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  int count_locked(const std::string &line) const {
    int n = 0;
    for (const TimedLine &l : lines_) n += l.text == line ? 1 : 0;
    return n;
  }
  void read_lines() {
    std::string partial;
    char buf[512];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_ended_ = true;
        cond_.notify_all();
        break;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        TimedLine line{std::chrono::steady_clock::now(), partial.substr(0, nl)};
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        bytes_ += nl + 1;
        partial.erase(0, nl + 1);
        cond_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  bool output_ended_ = false;  // the reader met the end of the output
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<TimedLine> lines_;
  size_t bytes_ = 0;
  std::string name_;
};

// Holds the process: SIGSTOP takes effect only once each of its threads is
// stopped, which may come after kill() has returned.
inline bool hold(Child &process) {
  process.signal(SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  return eventually([&] {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (name) state ...": the state follows the last parenthesis.
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'T')
        return false;
    }
    return !ec;
  });
}

// Starts the tree's broker with args and waits until the discovery file
// names it.
inline std::unique_ptr<Child> start_broker(const AgentTree &tree,
                                           std::vector<std::string> args = {},
                                           DescriptorLimit limit = {}) {
  args.insert(args.begin(), tree.broker_path);
  auto broker = std::make_unique<Child>(std::move(args), limit);
  const std::string mark = "msgbus_broker_pid=" + std::to_string(broker->pid()) + "\n";
  EXPECT_TRUE(eventually([&] { return tree.discovery_text().find(mark) != std::string::npos; }))
      << "the broker did not announce itself";
  return broker;
}

// Starts the test peer with args and waits until it says it is up.
inline std::unique_ptr<Child> start_peer(const std::vector<std::string> &args) {
  std::vector<std::string> argv{KO_PEER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(argv);
  EXPECT_TRUE(child->wait_line("up")) << args[0];
  return child;
}

// A started bus of the test process.
class Bus {
 public:
  Bus() {
    ko_msgbus_create("ko_msgbus_broker_test", &bus_);
    started_ = ko_msgbus_start(bus_) == KO_OK;
  }
  ~Bus() {
    ko_msgbus_stop(bus_, 1);
    ko_msgbus_release(bus_);
  }
  ko_msgbus_t *get() const { return bus_; }
  bool started() const { return started_; }

 private:
  ko_msgbus_t *bus_ = nullptr;
  bool started_ = false;
};

// The outcome of one request through the broker.
struct Outcome {
  int status = -1;
  std::string echo;
  std::string served_by;
};

inline const char *property_of(ko_message_t *m, const char *key) {
  const char *value = nullptr;
  return ko_message_get_property(m, key, &value) == KO_OK && value != nullptr ? value : "";
}

// One synchronous request to service at reachability 1.
// The default time-out only guards against a hang: a loaded machine may
// take seconds to admit a new peer (its executable is hashed).
inline Outcome request(ko_msgbus_t *bus, const char *service, const char *echo,
                       int timeout_ms = 15000, ko_message_t *message = nullptr) {
  Outcome out;
  ko_msgbus_endpoint_t *endpoint = nullptr;
  if (ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint) != KO_OK) return out;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms);
  ko_message_t *m = message;
  if (m == nullptr) ko_message_create(&m);
  ko_message_set_property(m, "echo", echo);
  ko_message_t *reply = nullptr;
  out.status = ko_msgbus_send(endpoint, m, &reply);
  if (reply != nullptr) {
    out.echo = property_of(reply, "echo");
    out.served_by = property_of(reply, "served_by");
    ko_message_release(reply);
  }
  if (message == nullptr) ko_message_release(m);
  ko_msgbus_endpoint_release(endpoint);
  return out;
}

// Requests until one succeeds or the time is up; the last outcome.
inline Outcome request_until_served(ko_msgbus_t *bus, const char *service, const char *echo,
                                    std::chrono::milliseconds limit = 60000ms,
                                    int timeout_ms = 5000) {
  Outcome out;
  eventually(
      [&] {
        out = request(bus, service, echo, timeout_ms);
        return out.status == KO_OK;
      },
      limit);
  return out;
}

}  // namespace kobroker

#endif  // KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_H
