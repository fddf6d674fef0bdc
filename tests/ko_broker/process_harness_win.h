// Processes of the Windows broker tests: child processes whose output lines
// the test waits for, and a fresh agent tree per test (data folder with the
// key, certificate and CRL stores and the trust store, reached through the
// agent's registry key).
#ifndef KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_WIN_H
#define KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_WIN_H

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ko_broker/child_output_report.h"
#include "ko_broker/eventually.h"

namespace kobroker {

using namespace std::chrono_literals;

// A child process whose standard output is collected line by line. It
// inherits the test's environment; its standard error is discarded. Its
// output goes to the report of its test when it goes.
class Child {
 public:
  explicit Child(const std::wstring &command_line) : name_(narrow(command_line)) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&out_, &write_end, &inherit, 0)) return;
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = write_end;
    startup.hStdError = null;
    std::wstring command = command_line;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &pi)) {
      process_ = pi.hProcess;
      CloseHandle(pi.hThread);
      pid_ = pi.dwProcessId;
    }
    CloseHandle(write_end);
    CloseHandle(null);
    reader_ = std::thread([this] { read_lines(); });
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    terminate();
    // The child held the only write end (the test's copy is closed once the
    // child has started): the reader sees the end now.
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) CloseHandle(out_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TimedLine> timed;
    timed.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) timed.push_back({times_[i], std::move(lines_[i])});
    ChildOutputReport::instance().keep(name_, pid_, exit_status_, std::move(timed));
  }

  DWORD pid() const { return pid_; }
  bool started() const { return process_ != nullptr; }
  bool running() const {
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }
  // The exit code (-1 while it runs after the time is up). Once it returns
  // a code, the lines the child wrote are all counted: the wait goes on
  // until the reader has met the end of the output too (within the limit).
  int wait_exit(std::chrono::milliseconds limit) {
    if (process_ == nullptr) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait_until(lock, deadline, [&] { return output_ended_; });
    }
    DWORD code = 0;
    return GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  }
  // Ends the process and lets go of it: with no handle left, its pid
  // names nothing any more.
  void terminate() {
    if (process_ == nullptr) return;
    if (running()) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 10000);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process_, &code)) exit_status_ = static_cast<int>(code);
    CloseHandle(process_);
    process_ = nullptr;
  }
  bool wait_line(const std::string &line, std::chrono::milliseconds limit = 60000ms) {
    return wait_for([&](const std::string &l) { return l == line; }, limit);
  }
  // The first line that begins with prefix ("" when none came in time).
  std::string wait_prefix(const std::string &prefix, std::chrono::milliseconds limit = 60000ms) {
    std::string found;
    wait_for(
        [&](const std::string &l) {
          if (l.rfind(prefix, 0) != 0) return false;
          found = l;
          return true;
        },
        limit);
    return found;
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string &l : lines_) all += l + "\n";
    return all;
  }

 private:
  static std::string narrow(const std::wstring &wide) {
    std::string text;
    for (wchar_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
    return text;
  }
  bool wait_for(const std::function<bool(const std::string &)> &match,
                std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] {
      for (const std::string &l : lines_)
        if (match(l)) return true;
      return false;
    });
  }
  void read_lines() {
    std::string partial;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(out_, buf, sizeof buf, &n, nullptr) && n > 0) {
      partial.append(buf, n);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        partial.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        times_.push_back(std::chrono::steady_clock::now());
        cond_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    output_ended_ = true;
    cond_.notify_all();
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD pid_ = 0;
  std::string name_;
  int exit_status_ = -1;
  bool output_ended_ = false;  // the reader met the end of the output
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace kobroker

#endif  // KO_TESTS_MSGBUS_BROKER_PROCESS_HARNESS_WIN_H
