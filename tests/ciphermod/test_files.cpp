// Store file layer: whole-file locks across processes, replacement that
// survives a crash between any two steps, removal without emptying, and the
// directory helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cr_file_utils.h"
#include "cr_internal.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

// Exercises the locking, replacing and deleting of files in temporary directories. The locking and
// crash tests fork: the child holds a lock or writes while the parent observes the file, and the
// child's exit status or signal reports how it went. Children leave through _exit or a signal, so
// they never run the parent's cleanup, such as removing the shared directory. Directory listings
// confirm that no unexpected files stay behind; a directory that cannot be opened lists as empty.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d ? readdir(d) : nullptr) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

// Returns void because ASSERT macros need that. A failure here leaves only this helper, not the
// calling test.
void wait_child(pid_t pid, int *status) {
  ASSERT_EQ(waitpid(pid, status, 0), pid);
}

TEST(CrFiles, OpenAndLockModes) {
  capture_logs();
  TempDir dir;
  // Starts at a value that could pass for a descriptor, so the -1 below proves that failure resets
  // it.
  int fd = 123;
  // With 1 as second argument a missing file is an error; with 0 it is created. These calls return
  // 1 for success and 0 for failure, not CR_ codes.
  EXPECT_EQ(open_file_and_lock(dir.file("missing").c_str(), 1, &fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(logged("Failed to open keystore file\n"));
  // The umask belongs to the whole process and shapes new file modes, so it is fixed for this call
  // and restored right after.
  mode_t old = umask(022);
  ASSERT_EQ(open_file_and_lock(dir.file("new").c_str(), 0, &fd), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(unlock_and_close_file(fd), 1);
  EXPECT_EQ(write_file(dir.file("no/such/dir/file").c_str(),
                       reinterpret_cast<const unsigned char *>("x"), 1),
            CR_FAILURE);
}

TEST(CrFiles, LockExcludesAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("locked");
  write_bytes(path, bytes_of("content"));
  const std::string marker = dir.file("released");
  // The pipe tells the parent that the lock is held; without it the parent might lock first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = -1;
    if (open_file_and_lock(path.c_str(), 0, &fd) != 1) _exit(2);
    (void)!write(ready[1], "L", 1);
    // Holds the lock long enough for the parent to arrive and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written before the lock is released: a parent that got in early would find no marker.
    write_bytes(marker, bytes_of("1"));
    unlock_and_close_file(fd);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int fd = -1;
  ASSERT_EQ(open_file_and_lock(path.c_str(), 1, &fd), 1);  // waits for the writer
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlock_and_close_file(fd);
  int status = 0;
  wait_child(pid, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A writer waiting for a reader's lock has not touched the file.
TEST(CrFiles, WriteWaitsForReadersWithoutTruncating) {
  TempDir dir;
  const std::string path = dir.file("cert.pem");
  const Bytes old_content = bytes_of("old certificate"), new_content = bytes_of("new one");
  write_bytes(path, old_content);
  int fd = -1;
  ASSERT_EQ(open_file_and_lock(path.c_str(), 1, &fd), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _exit(write_file(path.c_str(), new_content.data(), static_cast<uint32_t>(new_content.size())) ==
                  CR_OK
              ? 0
              : 1);
  }
  // Gives the writer time to reach the lock. If it truncated before locking, the old text would
  // already be gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(path), old_content);
  unlock_and_close_file(fd);
  int status = 0;
  wait_child(pid, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), new_content);
  // The replacement leaves nothing but the file itself.
  EXPECT_EQ(entries(dir.path()).size(), 1u);
}

// Changed only in the forked child, so the parent's own writes never trigger the kill.
int kill_at_step = 0;
void kill_hook(int step) {
  // SIGKILL cannot be caught, so no cleanup code runs, as in a real crash.
  if (step == kill_at_step) raise(SIGKILL);
}

// A writer killed between any two steps leaves the old or the new file,
// never a shortened one, and no partial file beside it.
TEST(CrFiles, CrashDuringWriteLeavesOldOrNew) {
  // Different lengths and letters make a shortened or mixed file show up in the comparison.
  Bytes old_content(5000, 'o'), new_content(70000, 'n');
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string path = dir.file("crl.pem");
    write_bytes(path, old_content);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      kill_at_step = step;
      write_file_step_hook = kill_hook;
      write_file(path.c_str(), new_content.data(), static_cast<uint32_t>(new_content.size()));
      // Reached only if the step never came; the parent then sees a normal exit and fails.
      _exit(0);
    }
    int status = 0;
    wait_child(pid, &status);
    ASSERT_TRUE(WIFSIGNALED(status));
    Bytes now = read_file(path);
    // The new content becomes visible between steps 2 and 3.
    EXPECT_EQ(now, step < 3 ? old_content : new_content);
    for (const std::string &name : entries(dir.path())) {
      if (name != "crl.pem") {
        // A leftover file is tolerated only if it holds the complete new content.
        EXPECT_EQ(read_file(dir.file(name)), new_content) << name;
      }
    }
    // The lock died with the writer: the next write goes through.
    EXPECT_EQ(
        write_file(path.c_str(), old_content.data(), static_cast<uint32_t>(old_content.size())),
        CR_OK);
    EXPECT_EQ(read_file(path), old_content);
  }
}

TEST(CrFiles, DeleteKeepsContentForOpenReadersAndIgnoresMissing) {
  TempDir dir;
  const std::string path = dir.file("gone");
  write_bytes(path, bytes_of("still here"));
  int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(delete_file(path.c_str()), CR_OK);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  char buf[32] = {};
  // Deleting removes the name only; the open descriptor still reads all 10 bytes. The zeroed
  // buffer ends the string for the comparison below.
  EXPECT_EQ(read(reader, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "still here");
  close(reader);
  EXPECT_EQ(delete_file(dir.file("never").c_str()), CR_OK);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(CrFiles, DirectoryHelpers) {
  TempDir dir;
  char *full = nullptr;
  uint64_t len = 0;
  EXPECT_EQ(create_max_path_format(dir.file("nope").c_str(), 4, &full, &len), CR_FAILURE);
  EXPECT_EQ(create_max_path_format(".", 1, nullptr, &len), CR_BAD_PARAMETER);
  ASSERT_EQ(create_max_path_format(".", 1, &full, &len), CR_OK);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(full, cwd);
  // len reports the full 4096-byte path size, not the length of the string.
  EXPECT_EQ(len, 4096u);
  free(full);

  const std::string d = dir.path();
  EXPECT_EQ(delete_files_in_folder(d.c_str(), d.size()), CR_OK);  // empty
  // A marker that is never dereferenced; finding it unchanged shows that the output was not
  // written.
  char *name = reinterpret_cast<char *>(0x1);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  EXPECT_EQ(get_any_valid_files_in_folder(d.c_str(), d.size(), &name), CR_OK);
  EXPECT_EQ(name, reinterpret_cast<char *>(0x1));  // only directories: untouched
  write_bytes(dir.file("a"), bytes_of("1"));
  ASSERT_EQ(get_any_valid_files_in_folder(d.c_str(), d.size(), &name), CR_OK);
  EXPECT_STREQ(name, "a");
  free(name);
  // A subdirectory is not removed and makes the call fail.
  EXPECT_EQ(delete_files_in_folder(d.c_str(), d.size()), CR_FAILURE);  // the subdirectory
  EXPECT_EQ(access(dir.file("sub").c_str(), F_OK), 0);
  rmdir(dir.file("sub").c_str());
  write_bytes(dir.file("b"), bytes_of("2"));
  EXPECT_EQ(delete_files_in_folder(d.c_str(), d.size()), CR_OK);
  EXPECT_TRUE(entries(d).empty());
  // One more than the 4096-byte path limit.
  EXPECT_EQ(delete_files_in_folder(d.c_str(), 4097), CR_BAD_PARAMETER);
}

TEST(CrFiles, PlainFileNames) {
  for (const char *bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  EXPECT_FALSE(is_plain_file_name(nullptr));
  // Dots are fine inside or in front of a name; only the exact names "." and ".." are refused.
  for (const char *good : {"cert.pem", "..hidden", "a..b", ".crl"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
}

}  // namespace
