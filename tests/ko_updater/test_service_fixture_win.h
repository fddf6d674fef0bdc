// The test service of the updater's Windows tests: registered as "kocmnsvc"
// in Wine's service control manager for one test and deleted after it; each
// of its starts adds one line to its record file.
#ifndef KO_TESTS_KO_UPDATER_TEST_SERVICE_FIXTURE_WIN_H
#define KO_TESTS_KO_UPDATER_TEST_SERVICE_FIXTURE_WIN_H

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace updtest {

// The folder of the running test program, where the other programs lie.
inline std::filesystem::path program_folder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

class TestService {
 public:
  // Registers the service; check ok() before use.
  TestService() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) return;
    record_ = std::filesystem::u8path(dir_.file("starts.txt"));
    const std::filesystem::path exe = program_folder() / L"ko_updater_test_service.exe";
    const std::wstring command = L"\"" + exe.wstring() + L"\" \"" + record_.wstring() + L"\"";
    // The manager refuses the name while it still ends the previous test's
    // service, which it deletes only once that service's process is gone.
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      service_ =
          CreateServiceW(manager_, L"kocmnsvc", L"kocmnsvc", SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
      if (service_ != nullptr || std::chrono::steady_clock::now() > give_up) break;
      const DWORD error = GetLastError();
      if (error != ERROR_SERVICE_MARKED_FOR_DELETE && error != ERROR_SERVICE_EXISTS &&
          error != ERROR_FILE_NOT_FOUND)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TestService() {
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      wait_for(SERVICE_STOPPED);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  TestService(const TestService &) = delete;
  TestService &operator=(const TestService &) = delete;

  bool ok() const { return service_ != nullptr; }
  // Starts it and waits until it runs. The manager refuses starts (1055,
  // database locked) while it is still busy with its own services.
  bool start() const {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!StartServiceW(service_, 0, nullptr)) {
      if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED ||
          std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return wait_for(SERVICE_RUNNING);
  }
  bool stop() const {
    SERVICE_STATUS status{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &status) && wait_for(SERVICE_STOPPED);
  }
  DWORD state() const {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }
  // Waits until the service is in the state; the limit is a hang guard, as
  // Wine starts a process slowly on a loaded machine.
  bool wait_for(DWORD wanted) const {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (state() != wanted && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return state() == wanted;
  }
  // How often it started since the record was last cleared.
  size_t starts() const {
    size_t n = 0;
    for (char c : kotest::read_file(record_.string())) n += c == '\n';
    return n;
  }
  void clear_record() const {
    std::error_code ec;
    std::filesystem::remove(record_, ec);
  }

 private:
  static constexpr std::chrono::seconds kHangGuard{60};
  kotest::TempDir dir_;
  std::filesystem::path record_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace updtest

#endif  // KO_TESTS_KO_UPDATER_TEST_SERVICE_FIXTURE_WIN_H
