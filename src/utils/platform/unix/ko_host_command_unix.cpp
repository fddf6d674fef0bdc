/*
 * Starts host programs directly with posix_spawn and collects their standard output through a
 * pipe. The check for a program and the run both go through host_path, so they look at the same
 * file under KO_SYSROOT. A run blocks until the program's output is closed and the process has
 * been reaped.
 */
#include "utils/platform/unix/ko_host_command_unix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "ko/ko_temp_buffer.h"
#include "utils/common/ko_sysroot.h"

namespace ko::sysprop {

namespace {

// The environment every program starts with: nothing of the caller's leaks
// in, and the output is not localised.
char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kLocaleVariable[] = "LC_ALL=C";
char *const kEnvironment[] = {kPathVariable, kLocaleVariable, nullptr};

}  // namespace

std::string host_path(const char *path) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  std::string result;
  try {
    if (ko_sysroot_path(path, &buf) == 0)
      result = static_cast<const char *>(ko_temp_buffer_get(&buf));
  } catch (const std::bad_alloc &) {
    result.clear();
  }
  ko_temp_buffer_uninit(&buf);
  return result;
}

bool is_host_program(const char *path) {
  const std::string program = host_path(path);
  struct stat st {};
  return !program.empty() && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(program.c_str(), X_OK) == 0;
}

bool run_host_program(const char *path, const std::vector<std::string> &args, std::size_t limit,
                      std::string &out, int *exit_code) {
  out.clear();
  *exit_code = -1;
  const std::string program = host_path(path);
  if (program.empty() || program[0] != '/') return false;
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which outlive the call; posix_spawn needs the
  // closing null.
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the program; only the duplicate on its standard
  // output stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), kEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  // While this end is open the read loop would never see the end of the output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a limit of 5000 a first chunk of 4096 is kept whole and the second adds at most 904;
    // later ones add nothing.
    const std::size_t room = limit > out.size() ? limit - out.size() : 0;
    out.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // The status cannot be had, so *exit_code stays -1, but the output read counts.
    if (errno != EINTR) return true;
  }
  if (WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
  return true;
}

}  // namespace ko::sysprop
