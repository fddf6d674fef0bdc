// The common-services service through the service control manager: the
// wait for access, the stop, the start, and the failure actions switched
// off across the restart and put back after it.
#include "apps/ko_updater/ko_updater_service_win.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kSourceFile[] = "src/apps/ko_updater/ko_updater_service_win.cpp";

#define SERVICE_LOG(context, severity, function, ...)                                        \
  ko_log((context)->logger, (severity), kKoUpdaterModule, kSourceFile, __LINE__, (function), \
         __VA_ARGS__)

constexpr const char kFailureActions[] = "handle_failoveraction_for_services";

void WINAPI system_sleep(DWORD milliseconds) {
  Sleep(milliseconds);
}

const ko_updater_scm_calls_t kSystemCalls = {
    OpenSCManagerW, OpenServiceW,         ControlService,        QueryServiceStatus,
    StartServiceW,  QueryServiceConfig2W, ChangeServiceConfig2W, CloseServiceHandle,
    system_sleep,   GetLastError,
};

const ko_updater_scm_calls_t *g_calls = &kSystemCalls;

int last_error() {
  return static_cast<int>(g_calls->last_error());
}

// The manager and the service, closed together.
struct Handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  Handles() = default;
  Handles(const Handles &) = delete;
  Handles &operator=(const Handles &) = delete;
  ~Handles() {
    if (service != nullptr) g_calls->close_handle(service);
    if (manager != nullptr) g_calls->close_handle(manager);
  }
};

// Opens the manager and the service with the rights given; logs the
// failure under function. 0 or 11.
int open_service(ko_updater_context_t *context, Handles &h, DWORD access, const char *function) {
  h.manager = g_calls->open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (h.manager == nullptr) {
    SERVICE_LOG(context, KO_LOG_SEV_ERROR, function, "OpenSCManager failed (%d)", last_error());
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  h.service = g_calls->open_service(h.manager, kKoUpdaterServiceName, access);
  if (h.service == nullptr) {
    SERVICE_LOG(context, KO_LOG_SEV_ERROR, function, "OpenService failed (%d)", last_error());
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

// Polls the status while the service is in the pending state, for at most
// kKoUpdaterPendingLimitMs. 11 when the first query fails or the limit
// passes; 0 once a query showed another state (or a later query failed).
int wait_while_pending(ko_updater_context_t *context, SC_HANDLE service, DWORD pending,
                       const char *function) {
  SERVICE_STATUS status{};
  if (!g_calls->query_status(service, &status)) return KO_ERROR_PLATFORM_CALL_FAILED;
  DWORD waited = 0;
  while (status.dwCurrentState == pending) {
    if (waited >= kKoUpdaterPendingLimitMs) {
      SERVICE_LOG(context, KO_LOG_SEV_ERROR, function,
                  "Service still pending (state %lu) after %lu ms", status.dwCurrentState, waited);
      return KO_ERROR_PLATFORM_CALL_FAILED;
    }
    g_calls->sleep(kKoUpdaterPollMs);
    waited += kKoUpdaterPollMs;
    if (!g_calls->query_status(service, &status)) break;
  }
  return KO_OK;
}

// The failure actions as the manager reported them: a
// SERVICE_FAILURE_ACTIONSW at the start of the block, its texts and
// actions after it.
struct SavedFailureActions {
  DWORD size;
  alignas(SERVICE_FAILURE_ACTIONSW) BYTE bytes[1];
};

// Opens the manager and the service with rights for the failure actions;
// false (logged) when either does not open.
bool open_for_failure_actions(ko_updater_context_t *context, Handles &h, DWORD rights) {
  h.manager = g_calls->open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (h.manager == nullptr) {
    SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions, "open service manager failed, %d",
                last_error());
    return false;
  }
  h.service = g_calls->open_service(h.manager, kKoUpdaterServiceName, rights);
  if (h.service == nullptr) {
    SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions, "open service failed, %d",
                last_error());
    return false;
  }
  return true;
}

void disable_failure_actions(ko_updater_context_t *context, void **saved) {
  *saved = nullptr;
  SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
              "%sabling service configuration failover actions", "dis");
  Handles h;
  // Restoring actions that restart the service needs the right to start it.
  if (!open_for_failure_actions(context, h,
                                SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START))
    return;

  // What is switched off must be put back: without the current actions in
  // hand nothing is changed.
  DWORD needed = 0;
  g_calls->query_config2(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  if (needed < sizeof(SERVICE_FAILURE_ACTIONSW)) needed = sizeof(SERVICE_FAILURE_ACTIONSW);
  auto *current = static_cast<SavedFailureActions *>(
      std::calloc(1, offsetof(SavedFailureActions, bytes) + needed));
  if (current == nullptr || !g_calls->query_config2(h.service, SERVICE_CONFIG_FAILURE_ACTIONS,
                                                    current->bytes, needed, &needed)) {
    SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
                "%sabling service configuration failover actions failed %d", "dis",
                current == nullptr ? static_cast<int>(ERROR_NOT_ENOUGH_MEMORY) : last_error());
    std::free(current);
    return;
  }
  current->size = needed;

  SC_ACTION none[3] = {{SC_ACTION_NONE, 0}, {SC_ACTION_NONE, 0}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW off{};
  off.dwResetPeriod = 300;
  off.lpRebootMsg = nullptr;
  off.lpCommand = nullptr;
  off.cActions = 3;
  off.lpsaActions = none;
  if (g_calls->change_config2(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, &off)) {
    SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
                "%sabling service configuration failover actions passed", "dis");
    *saved = current;
  } else {
    SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
                "%sabling service configuration failover actions failed %d", "dis", last_error());
    std::free(current);
  }
}

void restore_failure_actions(ko_updater_context_t *context, void *saved) {
  auto *previous = static_cast<SavedFailureActions *>(saved);
  if (previous == nullptr) return;
  SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
              "%sabling service configuration failover actions", "en");
  Handles h;
  if (open_for_failure_actions(context, h, SERVICE_CHANGE_CONFIG | SERVICE_START)) {
    SERVICE_FAILURE_ACTIONSW actions;
    std::memcpy(&actions, previous->bytes, sizeof actions);
    // A null action list would leave the three switched-off actions in
    // place; an empty one removes them, as the service had none.
    SC_ACTION unused{SC_ACTION_NONE, 0};
    if (actions.cActions == 0 || actions.lpsaActions == nullptr) {
      actions.cActions = 0;
      actions.lpsaActions = &unused;
    }
    if (g_calls->change_config2(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
      SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
                  "%sabling service configuration failover actions passed", "en");
    else
      SERVICE_LOG(context, KO_LOG_SEV_DEBUG, kFailureActions,
                  "%sabling service configuration failover actions failed %d", "en", last_error());
  }
  std::free(previous);
}

const ko_updater_service_control_t kServiceControl = {
    check_for_service_status, disable_failure_actions, restore_failure_actions,
    agent_service_stop,       agent_service_start,
};

}  // namespace

const ko_updater_scm_calls_t *ko_updater_set_scm_calls(const ko_updater_scm_calls_t *calls) {
  const ko_updater_scm_calls_t *previous = g_calls;
  g_calls = calls != nullptr ? calls : &kSystemCalls;
  return previous;
}

const ko_updater_service_control_t *ko_updater_windows_service_control() {
  return &kServiceControl;
}

void check_for_service_status(ko_updater_context_t *context) {
  SC_HANDLE manager = g_calls->open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return;
  for (DWORD attempt = 1;; ++attempt) {
    SC_HANDLE service =
        g_calls->open_service(manager, kKoUpdaterServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service != nullptr) {
      g_calls->close_handle(service);
      break;
    }
    if (g_calls->last_error() != ERROR_ACCESS_DENIED) break;
    if (attempt == 6) {
      ko_wlog(context->logger, KO_LOG_SEV_ERROR, kKoUpdaterModule, kSourceFile, __LINE__,
              "check_for_service_status", L"Service %ls is not accessible", kKoUpdaterServiceName);
      break;
    }
    g_calls->sleep(attempt * 1000);
  }
  g_calls->close_handle(manager);
}

int agent_service_stop(ko_updater_context_t *context) {
  static const char kFunction[] = "agent_service_stop";
  Handles h;
  int rc = open_service(context, h, SERVICE_STOP | SERVICE_QUERY_STATUS, kFunction);
  if (rc != KO_OK) return rc;
  SERVICE_STATUS status{};
  if (!g_calls->control_service(h.service, SERVICE_CONTROL_STOP, &status)) {
    // A service that is not running stops nothing.
    SERVICE_LOG(context, KO_LOG_SEV_TRACE, kFunction, "Service stop failed, (%d)", last_error());
    return KO_OK;
  }
  return wait_while_pending(context, h.service, SERVICE_STOP_PENDING, kFunction);
}

int agent_service_start(ko_updater_context_t *context) {
  static const char kFunction[] = "agent_service_start";
  Handles h;
  int rc = open_service(context, h, SERVICE_START | SERVICE_QUERY_STATUS, kFunction);
  if (rc != KO_OK) return rc;
  if (!g_calls->start_service(h.service, 0, nullptr)) {
    SERVICE_LOG(context, KO_LOG_SEV_ERROR, kFunction, "Service start failed, (%d)", last_error());
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return wait_while_pending(context, h.service, SERVICE_START_PENDING, kFunction);
}
