// Bus peers run by ordinary user accounts beside a root broker: the
// accounts (made for the run and removed after it), the signed test peer
// copied where every user may run it, and the fixture that runs peers as
// those users or as root. Without root the tests are skipped. Included by
// one source file of each test program.
#ifndef KO_TESTS_KO_BROKER_UNPRIVILEGED_HARNESS_H
#define KO_TESTS_KO_BROKER_UNPRIVILEGED_HARNESS_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ko_broker/process_harness.h"

namespace kobroker {

// The processes whose real or effective user is uid, from /proc.
inline std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      long long real = -1, effective = -1;
      ids >> real >> effective;
      if (real == uid || effective == uid) found.push_back(std::atoi(pid.c_str()));
      break;
    }
  }
  return found;
}

// The throwaway accounts of test programs that did not end cleanly (killed,
// or their machine stopped): named as Account names them, by the id of a
// process that is gone. Their processes are ended and the accounts removed,
// so that killed runs leave no accounts behind for long; the accounts of
// test programs that still run are left alone.
inline void remove_stale_accounts() {
  static const std::regex scheme("kot[a-z]+([0-9]+)n[0-9]+");
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    // name:password:uid:...
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string name = line.substr(0, first);
    std::smatch owner;
    if (!std::regex_match(name, owner, scheme)) continue;
    const long long pid = std::atoll(owner[1].str().c_str());
    if (pid <= 0 || pid > INT32_MAX || pid == getpid()) continue;
    if (!process_ended(static_cast<pid_t>(pid))) continue;  // it still runs
    const uid_t uid = static_cast<uid_t>(std::atoll(line.c_str() + second + 1));
    if (uid == 0) continue;
    for (pid_t p : processes_of(uid)) kill(p, SIGKILL);
    eventually([&] { return processes_of(uid).empty(); }, 30000ms);
    std::system(("userdel " + name + " 2>/dev/null").c_str());
  }
}

// A throwaway account, its name unique to this run.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
  explicit Account(const std::string &tag) {
    remove_stale_accounts();
    // Tests running beside this one may hold the account files' lock a
    // moment, and a run that was killed may have left its accounts behind
    // under a process id that comes round again: each attempt takes a name
    // of its own.
    for (int attempt = 0; attempt < 10 && !made; ++attempt) {
      name = "kot" + tag + std::to_string(getpid()) + "n" + std::to_string(attempt);
      const std::string add =
          "useradd --system --user-group --no-create-home --shell "
          "/usr/sbin/nologin " +
          name;
      made = std::system(add.c_str()) == 0;
      if (!made) std::this_thread::sleep_for(500ms);
    }
    if (!made) return;
    const passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  ~Account() {
    if (made) std::system(("userdel " + name + " 2>/dev/null").c_str());
  }
  bool ready() const { return made && uid != 0; }
};

inline long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

inline long long median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// How many of one flooding user's pool tasks may begin between the arrival
// of another user's message and the beginning of its own task: the tasks
// handed to the pool before it came (as many as the pool has threads),
// which may not have begun yet; the one task of the flooding user that the
// turns take before it; and those handed to the pool after it that begin
// first all the same (the pool's threads begin what they took in any
// order, so at most one fewer than there are threads).
inline long long pool_bound() {
  // As the event library sizes its pool.
  const char *size = std::getenv("UV_THREADPOOL_SIZE");
  const long long threads = std::clamp(size != nullptr ? std::atoll(size) : 4, 1LL, 1024LL);
  return threads + 1 + (threads - 1);
}

// The agent tree, open for ordinary users to reach, with a copy of the
// signed test peer and its signature file where every user can run it.
struct Setting {
  AgentTree tree;
  std::string peer;
  Account first{"a"};
  Account second{"b"};
  Setting() {
    chmod(tree.root.c_str(), 0755);
    const std::string folder = tree.root + "/opt/peer";
    const std::string sig =
        std::filesystem::path(KO_PEER_PATH).parent_path().string() + "/ko_msgbus_auth.sig";
    peer = folder + "/ko_broker_test_peer";
    ko_test_auth::copy_file(KO_PEER_PATH, peer);
    ko_test_auth::copy_file(sig, folder + "/ko_msgbus_auth.sig");
    chmod(peer.c_str(), 0755);
    chmod((folder + "/ko_msgbus_auth.sig").c_str(), 0644);
  }
};

inline Setting *g_setting = nullptr;

class SettingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() == 0) g_setting = new Setting();
  }
  void TearDown() override {
    delete g_setting;
    g_setting = nullptr;
  }
};

inline const auto *const kSettingEnvironment =
    ::testing::AddGlobalTestEnvironment(new SettingEnvironment());

// argv run as account (as it is, so as root, when null).
inline std::vector<std::string> as_account(const Account *account, std::vector<std::string> argv) {
  if (account == nullptr) return argv;
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(account->uid),
                               "--regid=" + std::to_string(account->gid), "--clear-groups", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

class UnprivilegedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_setting == nullptr) GTEST_SKIP() << "needs root to make user accounts";
    ASSERT_TRUE(g_setting->first.ready() && g_setting->second.ready()) << "useradd failed";
  }
  const AgentTree &tree() const { return g_setting->tree; }
  // The signed peer with args, run as account (as root when null), with
  // the variables env beside the test's own.
  static std::unique_ptr<Child> run_peer(const Account *account,
                                         const std::vector<std::string> &args,
                                         std::vector<std::string> env = {}) {
    std::vector<std::string> argv{g_setting->peer};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(as_account(account, argv), DescriptorLimit{}, std::move(env));
  }
  // A program (argv[0] a path) run as account.
  static std::unique_ptr<Child> run_program_as(const Account &account,
                                               const std::vector<std::string> &argv) {
    return std::make_unique<Child>(as_account(&account, argv));
  }
  static std::unique_ptr<Child> start_server(const Account *account, const std::string &service) {
    auto server = run_peer(account, {"server", service});
    EXPECT_TRUE(server->wait_line("up")) << service;
    return server;
  }
  // The status line of a client of account (root when null) that asks
  // service for seconds.
  static std::string ask_as(const Account *account, const std::string &service,
                            const std::string &echo, int seconds) {
    auto client = run_peer(account, {"client", service, echo, std::to_string(seconds)});
    const auto limit = std::chrono::milliseconds((seconds + 30) * 1000);
    if (!client->wait_containing("status ", limit)) return "no status";
    EXPECT_EQ(client->wait_exit(30000ms), 0);
    // "status <code> <echo>": served with the echo asked for, or refused.
    const std::string line = client->line_containing("status ");
    if (line == "status 0 " + echo) return "served " + echo;
    if (line.rfind("status 0 ", 0) == 0) return line;
    std::fprintf(stderr, "%s: %s\n", service.c_str(), line.c_str());
    return "refused";
  }
  // A fresh root process's request to the root server of test.verify: its
  // status line, and in *ms how long it took.
  static std::string root_request(const std::string &echo, long long *ms) {
    const auto start = std::chrono::steady_clock::now();
    auto client = run_peer(nullptr, {"client", "test.verify", echo, "60"});
    const bool answered = client->wait_containing("status ", 90000ms);
    *ms = ms_since(start);
    return answered ? client->line_containing("status ") : std::string("no status");
  }
  // Root's first request to the root server of test.verify, then three
  // more, whose times are pushed onto *ms as the idle figures.
  static void idle_root_requests(std::vector<long long> *ms) {
    long long taken = 0;
    ASSERT_EQ(root_request("first", &taken), "status 0 first");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(root_request("idle", &taken), "status 0 idle");
      ms->push_back(taken);
    }
  }
  static std::string ask_as(const Account &account, const std::string &service,
                            const std::string &echo, int seconds) {
    return ask_as(&account, service, echo, seconds);
  }
  // Asks service count times, each from a fresh root client echoing what and
  // its number: how many were served, and each one's time in *ms.
  static int root_requests(const std::string &service, const std::string &what, int count,
                           std::vector<long long> *ms) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
      const std::string echo = what + std::to_string(i);
      const auto start = std::chrono::steady_clock::now();
      served += ask_as(nullptr, service, echo, 20) == "served " + echo ? 1 : 0;
      ms->push_back(ms_since(start));
    }
    return served;
  }
  // A folder of the account's own under the tree.
  std::string own_folder(const Account &account, const std::string &name) const {
    const std::string dir = tree().root + "/home/" + name;
    std::filesystem::create_directories(dir);
    EXPECT_EQ(chown(dir.c_str(), account.uid, account.gid), 0);
    return dir;
  }
  // A program of the account's own at path: the signed program with one
  // byte more, so that no manifest lists it.
  static void own_program(const Account &account, const std::string &path) {
    ko_test_auth::copy_file(g_setting->peer, path);
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    EXPECT_EQ(chown(path.c_str(), account.uid, account.gid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  }
};

// Prints the last lines of each child's output when the test has failed,
// as the scope that holds it ends (declared after the children it names).
class ShowOnFailure {
 public:
  void add(const std::string &name, Child *child) { children_.emplace_back(name, child); }
  ~ShowOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    constexpr size_t kLast = 200;
    for (const auto &[name, child] : children_) {
      const std::vector<std::string> lines = child->lines_containing("");
      std::printf("---- the last %zu of %zu lines of %s (pid %d) ----\n",
                  std::min(kLast, lines.size()), lines.size(), name.c_str(), child->pid());
      for (size_t i = lines.size() > kLast ? lines.size() - kLast : 0; i < lines.size(); ++i)
        std::printf("%s\n", lines[i].c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, Child *>> children_;
};

// The resident memory of process pid, in kB (0 when it cannot be read).
inline long long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// The user's processes that do their own work (subscribing, publishing)
// compete with everyone for the machine's processors too: they run at the
// lowest priority, so that the figures show what the broker spends on
// them, not how the scheduler shares the processors.
inline std::vector<std::string> at_lowest_priority(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/nice", "-n", "19", g_setting->peer});
  return args;
}

}  // namespace kobroker

#endif  // KO_TESTS_KO_BROKER_UNPRIVILEGED_HARNESS_H
