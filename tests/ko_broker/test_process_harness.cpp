// The process tests' harness itself: a test program that ends without
// cleaning up (killed with SIGKILL or SIGTERM, or its runner killed) leaves
// none of its children behind, nor what they started, and the next run
// removes the throwaway accounts it left. The program under test is a copy
// of this one running its probe: it makes the accounts, starts a child, one
// that starts a child of its own, and one run by an account, tells their
// process ids and waits to be ended. Needs root (the accounts); skipped
// otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

// The probe, in a copy of this program run with KO_HARNESS_PROBE set:
// prints "child <pid>", "grandchild <pid>", "account child <pid>" and
// "accounts <name> <name>", then "up"; ends cleanly on SIGUSR1.
TEST(ProcessHarness, DISABLED_Probe) {
  if (std::getenv("KO_HARNESS_PROBE") == nullptr) GTEST_SKIP() << "run by the tests below";
  ASSERT_NE(g_setting, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  Child parent({"/bin/sh", "-c", "/bin/sleep 600 & echo grandchild $!; wait"});
  ASSERT_TRUE(parent.wait_containing("grandchild "));
  Child as_user(as_account(&g_setting->first, {"/bin/sleep", "600"}));
  std::printf("child %d\n%s\naccount child %d\naccounts %s %s\nup\n", parent.pid(),
              parent.line_containing("grandchild ").c_str(), as_user.pid(),
              g_setting->first.name.c_str(), g_setting->second.name.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&usr1, &signal_number);
}

bool account_exists(const std::string &name) {
  return getpwnam(name.c_str()) != nullptr;
}

// The number at the end of the line of child that begins with prefix (-1
// when there is none).
long long told(Child &child, const std::string &prefix) {
  for (const std::string &line : child.lines_containing(prefix))
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  return -1;
}

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> probe_argv() {
  return {self_path(), "--gtest_filter=ProcessHarness.DISABLED_Probe",
          "--gtest_also_run_disabled_tests"};
}

const std::vector<std::string> kProbeEnv{"KO_HARNESS_PROBE=1"};

struct Ending {
  const char *what;
  int signal;
  bool runner;  // the probe runs under a shell, which is killed instead
};

// Printed by its name, so that the tests' names stay the same from one run
// to the next.
void PrintTo(const Ending &ending, std::ostream *os) {
  *os << ending.what;
}

class UncleanEnd : public ::testing::TestWithParam<Ending> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make user accounts";
  }
};

TEST_P(UncleanEnd, LeavesNoChildrenAndTheNextRunRemovesItsAccounts) {
  const Ending ending = GetParam();
  std::vector<std::string> argv = probe_argv();
  if (ending.runner) {
    // The runner: a shell that starts the probe and waits for it.
    std::string command = "\"$0\"";
    for (size_t i = 1; i < argv.size(); ++i) command += " \"$" + std::to_string(i) + "\"";
    argv.insert(argv.begin(), {"/bin/sh", "-c", command + " & echo probe $!; wait"});
  }
  auto probe = std::make_unique<Child>(argv, DescriptorLimit{}, kProbeEnv);
  ShowOnFailure show;
  show.add("the probe", probe.get());
  ASSERT_TRUE(probe->wait_line("up", 120000ms));
  const pid_t child = static_cast<pid_t>(told(*probe, "child "));
  const pid_t grandchild = static_cast<pid_t>(told(*probe, "grandchild "));
  const pid_t account_child = static_cast<pid_t>(told(*probe, "account child "));
  const std::string accounts = probe->line_containing("accounts ");
  const std::string first = accounts.substr(9, accounts.find(' ', 9) - 9);
  const std::string second = accounts.substr(accounts.rfind(' ') + 1);
  const pid_t program = ending.runner ? static_cast<pid_t>(told(*probe, "probe ")) : probe->pid();
  for (pid_t pid : {program, child, grandchild, account_child}) ASSERT_GT(pid, 1);
  for (pid_t pid : {child, grandchild, account_child}) ASSERT_FALSE(process_ended(pid)) << pid;
  ASSERT_TRUE(account_exists(first) && account_exists(second)) << accounts;

  probe->signal(ending.signal);
  EXPECT_GE(probe->wait_exit(60000ms), 0);
  EXPECT_TRUE(eventually([&] { return process_ended(program); })) << "the test program stayed";
  EXPECT_TRUE(eventually([&] {
    return process_ended(child) && process_ended(grandchild) && process_ended(account_child);
  })) << "children stayed: "
      << !process_ended(child) << !process_ended(grandchild) << !process_ended(account_child);
  EXPECT_TRUE(account_exists(first) && account_exists(second))
      << "nothing removed the accounts of the program that did not end cleanly";

  // The next run removes them before it makes its own, and, ended cleanly,
  // leaves none of its own.
  Child next(probe_argv(), DescriptorLimit{}, kProbeEnv);
  ASSERT_TRUE(next.wait_line("up", 120000ms));
  EXPECT_FALSE(account_exists(first)) << first;
  EXPECT_FALSE(account_exists(second)) << second;
  const std::string own = next.line_containing("accounts ");
  next.signal(SIGUSR1);
  EXPECT_EQ(next.wait_exit(60000ms), 0);
  for (const std::string &name :
       {own.substr(9, own.find(' ', 9) - 9), own.substr(own.rfind(' ') + 1)})
    EXPECT_FALSE(account_exists(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Endings, UncleanEnd,
                         ::testing::Values(Ending{"KilledWithSigkill", SIGKILL, false},
                                           Ending{"KilledWithSigterm", SIGTERM, false},
                                           Ending{"ItsRunnerKilled", SIGKILL, true}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
