// What the tests need of the platform, once for Linux and once for Windows:
// the ids of the calling process and thread, and a fresh temporary folder.
#ifndef KO_TESTS_SUPPORT_PLATFORM_TEST_UTIL_H
#define KO_TESTS_SUPPORT_PLATFORM_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kotest {

inline uint32_t current_process_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<uint32_t>(::getpid());
#endif
}

inline uint32_t current_thread_id() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<uint32_t>(::syscall(SYS_gettid));
#endif
}

// Sets (or, for a null value, removes) an environment variable of this
// process.
inline void set_env(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

// Creates a new folder under the system's temporary folder whose name starts
// with prefix; throws when none can be made.
inline std::string make_temp_dir(const char *prefix) {
#if defined(_WIN32)
  std::random_device seed;
  std::mt19937_64 gen(seed() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = std::filesystem::temp_directory_path() /
                      (std::string(prefix) + std::to_string(gen() & 0xFFFFFFFFFFu));
    if (CreateDirectoryW(path.c_str(), nullptr)) return path.string();
  }
  throw std::runtime_error("no temporary folder");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
#endif
}

}  // namespace kotest

#endif  // KO_TESTS_SUPPORT_PLATFORM_TEST_UTIL_H
