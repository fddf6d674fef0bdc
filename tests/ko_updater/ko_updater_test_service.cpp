// A service for the updater's tests: each start appends one line to the
// file named by its first argument; a stop control ends it. A windowed
// program, so the service control manager starts it without a console.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdio>

namespace {

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop = nullptr;
const wchar_t *g_record = nullptr;
// The name the updater knows the common-services service by.
const wchar_t kName[] = L"kocmnsvc";

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR *) {
  g_status_handle = RegisterServiceCtrlHandlerExW(kName, handler, nullptr);
  if (g_status_handle == nullptr) return;
  report(SERVICE_START_PENDING);
  if (FILE *f = _wfopen(g_record, L"a")) {
    std::fprintf(f, "start %lu\n", GetCurrentProcessId());
    std::fclose(f);
  }
  report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  g_record = argv[1];
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"kocmnsvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
