// Child processes for tests that kill writers or bound a call that may hang:
// each child is reaped before the helper returns or the guard goes away.
#ifndef KO_TESTS_SUPPORT_CHILD_PROCESS_H
#define KO_TESTS_SUPPORT_CHILD_PROCESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kotest {

// Kills and reaps a child process when the test leaves early.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard &) = delete;
  ChildGuard &operator=(const ChildGuard &) = delete;
  ~ChildGuard() { kill_and_reap(); }
  void kill_and_reap() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Runs body in a child process bounded by an alarm; answers its exit code,
// or -signal when it was killed (a hang ends as -SIGALRM).
inline int run_bounded(const std::function<int()> &body, unsigned seconds = 60) {
  pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs body in a child process, killed with SIGKILL after `delay`; answers
// once the child is reaped.
inline void run_and_kill(const std::function<void()> &body, std::chrono::microseconds delay) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

}  // namespace kotest

#endif
