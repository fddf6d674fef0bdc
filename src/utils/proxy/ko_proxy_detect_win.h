// The platform calls of system proxy detection on Windows, as a table that
// tests replace: WinHTTP's proxy calls, the console session's user token
// and the thread's impersonation, none of which Wine reproduces.
#ifndef KO_UTILS_PROXY_DETECT_WIN_H
#define KO_UTILS_PROXY_DETECT_WIN_H

#include <windows.h>
#include <winhttp.h>
#include <wtsapi32.h>

namespace ko::proxy_win {

struct Api {
  HINTERNET(WINAPI *open)(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
  BOOL(WINAPI *set_timeouts)(HINTERNET session, int resolve, int connect, int send, int receive);
  BOOL(WINAPI *get_proxy_for_url)
  (HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS *options, WINHTTP_PROXY_INFO *info);
  BOOL(WINAPI *get_ie_proxy_config)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG *config);
  BOOL(WINAPI *get_default_proxy)(WINHTTP_PROXY_INFO *info);
  BOOL(WINAPI *close_handle)(HINTERNET handle);
  // Frees the texts WinHTTP hands out.
  HGLOBAL(WINAPI *global_free)(HGLOBAL memory);
  DWORD(WINAPI *active_console_session)();
  BOOL(WINAPI *enumerate_sessions)
  (HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW *sessions, DWORD *count);
  void(WINAPI *free_memory)(PVOID memory);
  BOOL(WINAPI *query_user_token)(ULONG session, PHANDLE token);
  BOOL(WINAPI *impersonate)(HANDLE token);
  BOOL(WINAPI *revert)();
  BOOL(WINAPI *close_token)(HANDLE token);
  DWORD(WINAPI *last_error)();
};

// The table detection calls; tests replace members and put the real calls
// back with reset_api().
Api &api();
void reset_api();

}  // namespace ko::proxy_win

#endif  // KO_UTILS_PROXY_DETECT_WIN_H
