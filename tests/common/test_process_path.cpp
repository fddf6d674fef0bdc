/*
 * Checks on Linux that a process id leads to its executable's path and to the stat of its /proc
 * link. The expected path comes from reading /proc/self/exe directly, and a forked child serves as
 * the other process, since it runs the same executable.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ko/ko_process_path.h"

namespace {

std::string own_exe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// pid_max itself is never a process id: ids stay below it.
pid_t absent_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  // The fallback serves when the file could not be read and max is still 0.
  return static_cast<pid_t>(max > 0 ? max : 4194304);
}

struct Child {
  // The fork happens in the initializer, so both processes enter the constructor body; the child
  // waits there and never returns into the test.
  pid_t pid = fork();
  Child() {
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() {
    // After a failed fork pid is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaps the child so that no zombie remains.
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(ProcessPath, OwnAndChildProcessGiveExecutable) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_pid_to_path(getpid(), &out), KO_OK);
  EXPECT_EQ(std::string(static_cast<char *>(ko_temp_buffer_get(&out))), own_exe());

  Child child;
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(ko_pid_to_path(child.pid, &out), KO_OK);
  EXPECT_EQ(std::string(static_cast<char *>(ko_temp_buffer_get(&out))), own_exe());
  ko_temp_buffer_uninit(&out);
}

TEST(ProcessPath, BadPidsAreRefused) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_pid_to_path(0, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_path(-1, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_path(getpid(), nullptr), KO_ERROR_BAD_ARGUMENT);
  // Another process that cannot be read is an error, not this program's name.
  EXPECT_EQ(ko_pid_to_path(absent_pid(), &out), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_STREQ(static_cast<char *>(ko_temp_buffer_get(&out)), "");
  ko_temp_buffer_uninit(&out);
}

TEST(ProcessPath, StatDescribesTheLinkItself) {
  struct stat st {};
  ASSERT_EQ(ko_pid_to_stat(getpid(), &st), KO_OK);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(ko_pid_to_stat(0, &st), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_stat(getpid(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_stat(absent_pid(), &st), KO_ERROR_PLATFORM_CALL_FAILED);
}
