// The common-services service "kocmnsvc" through the service control
// manager. Every call of the manager goes through one replaceable table, so
// tests can stand in for what a test system cannot show (a service whose
// access stays denied, one that never leaves a pending state, failure
// actions read back).
#ifndef KO_APPS_KO_UPDATER_SERVICE_WIN_H
#define KO_APPS_KO_UPDATER_SERVICE_WIN_H

#include <windows.h>

#include "apps/ko_updater/ko_updater.h"

inline constexpr wchar_t kKoUpdaterServiceName[] = L"kocmnsvc";
// Polls of a pending service state: every 100 ms, for at most this long.
inline constexpr DWORD kKoUpdaterPollMs = 100;
inline constexpr DWORD kKoUpdaterPendingLimitMs = 60000;

struct ko_updater_scm_calls_t {
  SC_HANDLE(WINAPI *open_manager)(LPCWSTR machine, LPCWSTR database, DWORD access);
  SC_HANDLE(WINAPI *open_service)(SC_HANDLE manager, LPCWSTR name, DWORD access);
  BOOL(WINAPI *control_service)(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
  BOOL(WINAPI *query_status)(SC_HANDLE service, LPSERVICE_STATUS status);
  BOOL(WINAPI *start_service)(SC_HANDLE service, DWORD argc, LPCWSTR *argv);
  BOOL(WINAPI *query_config2)
  (SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
  BOOL(WINAPI *change_config2)(SC_HANDLE service, DWORD level, LPVOID info);
  BOOL(WINAPI *close_handle)(SC_HANDLE handle);
  void(WINAPI *sleep)(DWORD milliseconds);
  DWORD(WINAPI *last_error)(void);
};

// Replaces the table (null: the system's calls); answers the one before.
const ko_updater_scm_calls_t *ko_updater_set_scm_calls(const ko_updater_scm_calls_t *calls);

// The service control of the updates over the table.
const ko_updater_service_control_t *ko_updater_windows_service_control();

// Waits until the service may be opened for stop and query: a denied
// access is tried again after 1, 2, 3, 4 and 5 seconds.
void check_for_service_status(ko_updater_context_t *context);
// 0 once the service stopped (or was not running), 11 when the manager or
// the service cannot be opened, its status not read, or it stays
// stop-pending beyond the limit.
int agent_service_stop(ko_updater_context_t *context);
// 0 once the service left start-pending, 11 when it cannot be opened or
// started, its status not read, or it stays start-pending beyond the limit.
int agent_service_start(ko_updater_context_t *context);

#endif  // KO_APPS_KO_UPDATER_SERVICE_WIN_H
