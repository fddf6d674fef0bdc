// The console control events that end the broker (Ctrl+C, Ctrl+Break, the
// console closing, log-off and shut-down) wake the main thread, which stops
// the bus in order; the handler itself only signals.
#include <windows.h>

#include <atomic>

#include "apps/ko_broker/ko_broker_stop.h"

namespace ko::broker {

namespace {

HANDLE g_stop_event = nullptr;
std::atomic<int> g_request{0};

BOOL WINAPI on_control(DWORD event) {
  g_request.store(static_cast<int>(event) + 1);
  SetEvent(g_stop_event);
  // The system ends the process once the handler returns from a close,
  // log-off or shut-down event: give the main thread its time to stop.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepare_stop_wait() {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_control, TRUE);
}

int wait_for_stop() {
  if (g_stop_event != nullptr) WaitForSingleObject(g_stop_event, INFINITE);
  return g_request.load() - 1;
}

}  // namespace ko::broker
