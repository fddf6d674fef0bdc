// Writing a file that a process has just run. The kernel lets go of a
// program a process ran a little after the process has been reaped (on
// Linux the open for writing answers ETXTBSY for some tens of milliseconds
// once the process has talked on the bus; on Windows an image or a handle
// of a process that ended may stay for a moment too). A test that rewrites,
// replaces or removes such a file waits for it to be free, with a generous
// limit as a hang guard, instead of assuming it is free at the reap.
#ifndef KO_TESTS_SUPPORT_FILE_RELEASE_H
#define KO_TESTS_SUPPORT_FILE_RELEASE_H

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ko_test {

inline constexpr std::chrono::seconds kFileReleaseLimit{60};

// Whether err says the file is still held by what ran it.
inline bool file_still_held(const std::error_code &err) {
#if defined(_WIN32)
  const int v = err.value();
  return v == ERROR_SHARING_VIOLATION || v == ERROR_LOCK_VIOLATION || v == ERROR_ACCESS_DENIED ||
         err == std::errc::permission_denied || err == std::errc::device_or_resource_busy;
#else
  return err == std::errc::text_file_busy;
#endif
}

// Runs attempt (which answers true when done, else false with err set)
// again while the file it works on is still held, up to the limit. True
// once attempt succeeded; false when it failed for another reason or the
// file stayed held past the limit (err then tells why).
template <class Attempt>
bool when_file_released(Attempt attempt, std::error_code &err,
                        std::chrono::milliseconds limit = kFileReleaseLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    err.clear();
    if (attempt(err)) return true;
    if (!file_still_held(err) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Copies from over to (which may be a program that has just run); throws
// std::filesystem::filesystem_error when that cannot be done.
inline void copy_over(const std::filesystem::path &from, const std::filesystem::path &to) {
  std::error_code err;
  if (!when_file_released(
          [&](std::error_code &e) {
            return std::filesystem::copy_file(
                       from, to, std::filesystem::copy_options::overwrite_existing, e) ||
                   !e;
          },
          err))
    throw std::filesystem::filesystem_error("copy over a program that ran", from, to, err);
}

// Removes path and everything below it (files a process that ended may
// have held); false with err when that cannot be done.
inline bool remove_all_released(const std::filesystem::path &path, std::error_code &err) {
  return when_file_released(
      [&](std::error_code &e) {
        std::filesystem::remove_all(path, e);
        return !e;
      },
      err);
}

#if !defined(_WIN32)
// Opens path with flags (for writing a program that has just run); the
// descriptor, or -1 with errno set.
inline int open_released(const std::string &path, int flags) {
  int fd = -1;
  std::error_code err;
  when_file_released(
      [&](std::error_code &e) {
        fd = open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) e = std::error_code(errno, std::generic_category());
        return fd >= 0;
      },
      err);
  if (fd < 0) errno = err.value();
  return fd;
}
#endif

}  // namespace ko_test

#endif  // KO_TESTS_SUPPORT_FILE_RELEASE_H
