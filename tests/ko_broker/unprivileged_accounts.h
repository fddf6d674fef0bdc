// Ordinary user accounts for the process tests, made for the test and
// removed after it (as root), and the agent tree open for such users to
// reach, with a copy of the signed test peer where every user can run it.
#ifndef KO_TESTS_KO_BROKER_UNPRIVILEGED_ACCOUNTS_H
#define KO_TESTS_KO_BROKER_UNPRIVILEGED_ACCOUNTS_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ko_broker/process_harness.h"

namespace kobroker {

// A throwaway account, its name unique to this run.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
  explicit Account(const std::string &tag) {
    name = "kot" + tag + std::to_string(getpid());
    const std::string add =
        "useradd --system --user-group --no-create-home --shell /usr/sbin/nologin " + name;
    // Tests running beside this one may hold the account files' lock a moment.
    for (int attempt = 0; attempt < 10 && !made; ++attempt) {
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
  Account(const Account &) = delete;
  Account &operator=(const Account &) = delete;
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

// The agent tree, open for ordinary users to reach, with a copy of the
// signed test peer and its signature file where every user can run it, and
// two accounts.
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
  bool ready() const { return first.ready() && second.ready(); }
};

// argv run as account (as it is, so as root, when null).
inline std::vector<std::string> as_account(const Account *account, std::vector<std::string> argv) {
  if (account == nullptr) return argv;
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(account->uid),
                               "--regid=" + std::to_string(account->gid), "--clear-groups", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The resident memory of process pid in KiB (-1 when it cannot be read).
inline long long resident_kib(pid_t pid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

}  // namespace kobroker

#endif  // KO_TESTS_KO_BROKER_UNPRIVILEGED_ACCOUNTS_H
