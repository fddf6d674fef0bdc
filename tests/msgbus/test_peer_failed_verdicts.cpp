// The memory of failed pid verifications: what tells one process from
// another (every part of its identity), how long a failure is kept (each
// entry for its own lifetime), and how many (the oldest leave first); and
// the identity the kernel shows for real processes, which an exec or an
// ending changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "core/msgbus/ko_peer_failed_verdicts.h"

namespace {

using ko::msgbus::failed_verdict_memory;
using ko::msgbus::process_identity;

constexpr uint64_t kLife = failed_verdict_memory::kLifetimeNs;

process_identity some_process() {
  process_identity p;
  p.pid = 4242;
  p.start_ticks = 100000;
  p.image = ko::msgbus::image_identity{2049, 131, 1700000000, 5};
  p.uid = 1000;
  p.gid = 1000;
  return p;
}

// Every part of the identity tells a process apart: the failure of one is
// not recalled for another that differs in that part alone.
TEST(FailedVerdictMemory, EveryPartOfTheIdentityCounts) {
  struct Case {
    const char *name;
    void (*change)(process_identity &);
  } cases[] = {
      {"another process under the pid", [](process_identity &p) { p.start_ticks += 1; }},
      {"another pid", [](process_identity &p) { p.pid += 1; }},
      {"an image on another device", [](process_identity &p) { p.image.dev += 1; }},
      {"another image file (exec)", [](process_identity &p) { p.image.ino += 1; }},
      {"the image changed (seconds)", [](process_identity &p) { p.image.ctime_sec += 1; }},
      {"the image changed (nanoseconds)", [](process_identity &p) { p.image.ctime_nsec += 1; }},
      {"no image", [](process_identity &p) { p.image.dev = p.image.ino = 0; }},
      {"another user", [](process_identity &p) { p.uid += 1; }},
      {"another group", [](process_identity &p) { p.gid += 1; }},
  };
  failed_verdict_memory memory;
  memory.remember(some_process(), 0);
  EXPECT_TRUE(memory.recalls(some_process(), 1));
  for (const Case &c : cases) {
    process_identity other = some_process();
    c.change(other);
    EXPECT_FALSE(memory.recalls(other, 1)) << c.name;
  }
}

// Each failure is kept for the lifetime from its own time: those kept
// earlier leave first, the later ones stay until their own end; a failure
// met again keeps its first time.
TEST(FailedVerdictMemory, EachEntryLeavesAtTheEndOfItsOwnLifetime) {
  failed_verdict_memory memory;
  process_identity early = some_process(), late = some_process();
  late.pid += 1;
  memory.remember(early, 1000);
  memory.remember(late, 1000 + kLife / 2);
  memory.remember(early, 1000 + kLife / 2);
  EXPECT_TRUE(memory.recalls(early, 1000 + kLife - 1));
  EXPECT_TRUE(memory.recalls(late, 1000 + kLife - 1));
  EXPECT_FALSE(memory.recalls(early, 1000 + kLife));
  EXPECT_TRUE(memory.recalls(late, 1000 + kLife));
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_FALSE(memory.recalls(late, 1000 + kLife / 2 + kLife));
  EXPECT_EQ(memory.size(), 0u);
  // A failure met again once it left is kept afresh.
  memory.remember(early, 10 * kLife);
  EXPECT_TRUE(memory.recalls(early, 10 * kLife + kLife - 1));
}

// Past its capacity the memory lets its oldest entries go first.
TEST(FailedVerdictMemory, PastItsCapacityTheOldestLeaveFirst) {
  failed_verdict_memory memory(3);
  process_identity p[5];
  for (int i = 0; i < 5; ++i) {
    p[i] = some_process();
    p[i].pid += i;
    memory.remember(p[i], static_cast<uint64_t>(i));
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_FALSE(memory.recalls(p[0], 5));
  EXPECT_FALSE(memory.recalls(p[1], 5));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(memory.recalls(p[i], 5)) << i;
}

// A child that waits for a line on a pipe and then runs program (when
// given) or ends.
struct Child {
  pid_t pid = -1;
  int go = -1;
  explicit Child(const char *program) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      char c;
      if (read(fds[0], &c, 1) == 1 && program != nullptr)
        execl(program, program, "60", static_cast<char *>(nullptr));
      _exit(0);
    }
    close(fds[0]);
    go = fds[1];
  }
  void release() {
    if (go < 0 || write(go, "x", 1) != 1) ADD_FAILURE() << "the child was not told to go on";
  }
  ~Child() {
    if (go >= 0) close(go);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Waits for what the kernel shows of pid to hold (60 s as a hang guard).
template <typename Cond>
bool until(Cond cond) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = record.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= record.size() ? '?'
                                                                        : record[name_end + 2];
}

// What the kernel shows of real processes: the same process reads the same
// twice; an exec changes its image and nothing else; another process with
// the same image differs by pid and start time; an ending process (a
// zombie) has no image; a pid no process can have has no identity.
TEST(ProcessIdentity, OfRealProcesses) {
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  Child execs(sleep.c_str());
  ASSERT_GT(execs.pid, 0);
  process_identity first, again;
  ASSERT_TRUE(ko::msgbus::identify_process(execs.pid, &first));
  ASSERT_TRUE(ko::msgbus::identify_process(execs.pid, &again));
  EXPECT_TRUE(first == again);
  EXPECT_EQ(first.pid, execs.pid);
  EXPECT_NE(first.image.ino, 0u);
  EXPECT_EQ(first.uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(first.gid, static_cast<int32_t>(getgid()));

  execs.release();
  ASSERT_TRUE(until([&] { return ko::msgbus::exe_path_of(execs.pid) == sleep; }));
  process_identity after_exec;
  ASSERT_TRUE(ko::msgbus::identify_process(execs.pid, &after_exec));
  EXPECT_FALSE(after_exec == first);
  EXPECT_NE(after_exec.image.ino, first.image.ino);
  EXPECT_EQ(after_exec.start_ticks, first.start_ticks);
  EXPECT_EQ(after_exec.pid, first.pid);

  Child other(sleep.c_str());
  other.release();
  ASSERT_TRUE(until([&] { return ko::msgbus::exe_path_of(other.pid) == sleep; }));
  process_identity same_image;
  ASSERT_TRUE(ko::msgbus::identify_process(other.pid, &same_image));
  EXPECT_EQ(same_image.image.ino, after_exec.image.ino);
  EXPECT_EQ(same_image.image.dev, after_exec.image.dev);
  EXPECT_FALSE(same_image == after_exec);

  Child ends(nullptr);
  ends.release();
  ASSERT_TRUE(until([&] { return state_of(ends.pid) == 'Z'; }));
  process_identity zombie;
  ASSERT_TRUE(ko::msgbus::identify_process(ends.pid, &zombie));
  EXPECT_EQ(zombie.image.ino, 0u);
  EXPECT_EQ(zombie.image.dev, 0u);
  int pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  EXPECT_FALSE(ko::msgbus::identify_process(pid_max, &zombie));
}

}  // namespace
