// System proxy detection on Windows. The agent runs as a service, yet the
// proxy that matters is the one the logged-on user's Internet settings
// name: detection impersonates the user of the active console session (its
// own token), reads the user's settings through WinHTTP and follows them
// (automatic detection, an automatic configuration script, a manual list),
// else WinHTTP's default configuration.
//
// Trust: the configured system proxy credentials are attached only to
// proxies that the user's or the machine's own settings name (the manual
// list, the user's configuration script, the default configuration), never
// to a proxy that network discovery turned up. The user's Windows logon is
// offered only to the configuration server the user's settings name, and
// only after it refused the request without; discovered servers never get
// it. Scripts are fetched only from http and https URLs and are left to the
// system's auto-proxy service rather than run inside the agent's process.
#include "utils/proxy/ko_proxy_detect_win.h"

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>

#include "ko/ko_text_conversion.h"
#include "utils/proxy/ko_proxy_detect.h"
#include "utils/proxy/ko_proxy_internal.h"
#include "utils/proxy/ko_proxy_text.h"

namespace ko::proxy_win {
namespace {

// Finds the proxies that Windows settings name for a URL and appends them to the caller's list.
// Detection gets the console user's token, impersonates that user and tries discovery, the
// configuration script and the manual list in turn; if that yields no answer it falls back to the
// machine's default. Texts from all these sources go through processProxyList, which parses them
// and decides on credentials. System calls go through the replaceable table g_api, and one WinHTTP
// session, g_session, is opened on first use and kept until the cleanup call.
Api real_api() {
  Api a;
  a.open = WinHttpOpen;
  a.set_timeouts = WinHttpSetTimeouts;
  a.get_proxy_for_url = WinHttpGetProxyForUrl;
  a.get_ie_proxy_config = WinHttpGetIEProxyConfigForCurrentUser;
  a.get_default_proxy = WinHttpGetDefaultProxyConfiguration;
  a.close_handle = WinHttpCloseHandle;
  a.global_free = GlobalFree;
  a.active_console_session = WTSGetActiveConsoleSessionId;
  a.enumerate_sessions = WTSEnumerateSessionsW;
  a.free_memory = WTSFreeMemory;
  a.query_user_token = WTSQueryUserToken;
  a.impersonate = ImpersonateLoggedOnUser;
  a.revert = RevertToSelf;
  a.close_token = CloseHandle;
  a.last_error = GetLastError;
  return a;
}

Api g_api = real_api();

}  // namespace

// Returns the table by reference, so a caller can swap single entries; a swapped entry stays in
// force for the process until reset_api restores the real functions.
Api &api() {
  return g_api;
}

void reset_api() {
  g_api = real_api();
}

}  // namespace ko::proxy_win

namespace {

using ko::proxy_win::api;

constexpr const char *kModule = "proxy_detect";
constexpr const wchar_t *kUserAgent = L"Mozilla/2.0 (compatible; MSIE 3.0B; Win32)";
constexpr int kTimeoutMs = 10000;
// The value WTSGetActiveConsoleSessionId returns when no session is attached to the console.
constexpr DWORD kNoSession = 0xFFFFFFFF;

// Null means not open. It is set by open_session and cleared by the cleanup function, after which
// the next detection opens a new session.
HINTERNET g_session = nullptr;

void note(ko_logger_t *logger, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void note(ko_logger_t *logger, const char *function, const char *format, ...) {
  if (logger == nullptr) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 2047 characters plus the terminator, so long URLs or proxy lists
  // may appear shortened in the log.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // The finished text is passed as an argument to "%s", so a percent sign in a URL is not taken
  // for a format directive.
  ko_log(logger, KO_LOG_SEV_DEBUG, kModule, __FILE__, __LINE__, function, "%s", text);
}

// Converts in two passes, the first only to learn the size: one wide character U+00E9 needs 2
// bytes. Null, empty and unconvertible texts all give an empty string, so callers can't tell them
// apart.
std::string utf8_of(const wchar_t *text) {
  if (text == nullptr || *text == L'\0') return std::string();
  const ptrdiff_t need = ko_wide_char_to_utf8(nullptr, 0, text, std::wcslen(text));
  if (need <= 0) return std::string();
  std::string out(static_cast<std::size_t>(need), '\0');
  const ptrdiff_t n = ko_wide_char_to_utf8(out.data(), out.size(), text, std::wcslen(text));
  if (n < 0) return std::string();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Unlike utf8_of this keeps the cases apart: null or empty input gives an empty string, a failed
// conversion gives no value.
std::optional<std::wstring> wide_of(const char *text) {
  if (text == nullptr || *text == '\0') return std::wstring();
  const ptrdiff_t need = ko_utf8_to_wide_char(nullptr, 0, text, std::strlen(text));
  if (need <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(need), L'\0');
  const ptrdiff_t n = ko_utf8_to_wide_char(out.data(), out.size(), text, std::strlen(text));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The strings WinHTTP hands out in its proxy structures belong to the caller and are freed with
// GlobalFree.
void free_text(LPWSTR text) {
  if (text != nullptr) api().global_free(text);
}

void take_bypass(ko_proxy_config_t *config, ko_logger_t *logger, const char *function,
                 const wchar_t *bypass) {
  // An empty bypass leaves the configuration's exclusion URLs as they are; only a list with
  // content replaces them.
  if (bypass == nullptr || *bypass == L'\0') return;
  const std::string text = utf8_of(bypass);
  note(logger, function, "proxy config proxy bypass %s", text.c_str());
  ko_proxy_config_set_exclusion_urls(config, text.c_str());
}

// Where the proxies of a text came from decides whether the configured
// credentials go with them.
enum class Origin { kNamed, kDiscovered };

// Appends a proxy for each usable entry of text. The return value says whether there was any text,
// not whether a proxy was added: a list whose entries all fail to parse still gives 1, and the
// caller then looks no further.
int processProxyList(ko_proxy_config_t *config, ko_logger_t *logger, const wchar_t *text,
                     ko_proxy_list_t *list, Origin origin) {
  if (text == nullptr || *text == L'\0') return 0;
  note(logger, "processProxyList", "process proxylist started");
  const ko::proxy_detail::system_auth *auth = config->auth.get();
  for (const std::wstring &piece : ko::proxy_text::split_proxy_list(text)) {
    note(logger, "splitProxyInformation", "split proxy information %s",
         utf8_of(piece.c_str()).c_str());
    const auto entry = ko::proxy_text::parse_proxy_entry(piece);
    // An entry that can't be used is skipped alone; the rest of the list is still processed.
    if (!entry) continue;
    const std::string address = utf8_of(entry->address.c_str());
    if (address.empty()) continue;
    ko_proxy_t *proxy = nullptr;
    if (ko_proxy_create(&proxy) != KO_OK) continue;
    ko_proxy_set_address(proxy, address.c_str());
    ko_proxy_set_port(proxy, entry->port);
    const bool ftp = entry->kind == ko::proxy_text::kKindFtp;
    // Whatever is not an FTP entry is entered as an HTTP proxy, and this choice also selects which
    // pair of credentials applies below.
    ko_proxy_set_protocol_type(proxy, ftp ? KO_PROXY_TYPE_FTP : KO_PROXY_TYPE_HTTP);
    if (origin == Origin::kNamed && auth != nullptr) {
      const bool required = ftp ? auth->ftp_auth_required : auth->http_auth_required;
      const auto &user = ftp ? auth->ftp_user : auth->http_user;
      const auto &password = ftp ? auth->ftp_password : auth->http_password;
      // All three must hold. A required login with only a user name configured adds the proxy
      // without authentication.
      if (required && user && password) {
        ko_proxy_set_authentication(proxy, 1, user->c_str(), password->c_str());
      }
    }
    note(logger, "processProxyList", "setting proxy addr <%s:%d>", address.c_str(), entry->port);
    ko_proxy_list_add_proxy(list, proxy);
    // Gives up the local handle once the list has been offered the proxy.
    ko_proxy_release(proxy);
  }
  note(logger, "processProxyList", "process proxylist end");
  return 1;
}

bool open_session(ko_logger_t *logger) {
  // One session serves all later detections, so the open call is made again only after a cleanup
  // or a failed attempt.
  if (g_session != nullptr) return true;
  g_session = api().open(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  if (g_session == nullptr) return false;
  note(logger, "autoDetectProxy", "WinHttp session opened");
  return true;
}

// pac_url null: discovery by DHCP and DNS. Otherwise the user's own
// configuration script.
bool autoDetectProxy(ko_proxy_config_t *config, ko_logger_t *logger, const wchar_t *url,
                     const wchar_t *pac_url, ko_proxy_list_t *list) {
  const char *fn = "autoDetectProxy";
  note(logger, fn, "auto detect proxy started");
  if (!open_session(logger)) return false;
  const bool named = pac_url != nullptr && *pac_url != L'\0';
  // A script URL that is not followed counts as nothing found, which lets the caller go on to the
  // manual proxy list.
  if (named && !ko::proxy_text::is_followed_config_url(pac_url)) {
    note(logger, fn, "auto detect proxy end");
    return false;
  }
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  if (named) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = pac_url;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    // The discovery flags are set only in this branch; with a script named by the user, network
    // discovery is not requested.
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The first request goes out without the user's logon; only the retry below changes this.
  options.fAutoLogonIfChallenged = FALSE;
  const auto asked = ko::proxy_text::detection_url(url != nullptr ? url : L"");
  if (!asked) {
    note(logger, fn, "auto detect proxy end");
    return false;
  }
  auto &a = api();
  // The four values limit name resolution, connecting, sending and receiving to 10000 ms, or 10
  // seconds, each. Without limits set there is no request.
  if (!a.set_timeouts(g_session, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs)) {
    note(logger, fn, "WinHttpSetTimeouts API Call failed, bailing out. Error code: %ld",
         static_cast<long>(a.last_error()));
    note(logger, fn, "auto detect proxy end");
    return false;
  }
  note(logger, fn, "WinHttpSetTimeouts API Call succeeded");
  WINHTTP_PROXY_INFO info = {};
  BOOL found = a.get_proxy_for_url(g_session, asked->c_str(), &options, &info);
  // The error code is read before any other call can overwrite it. Only a login failure leads to a
  // second attempt; other errors end the search here.
  if (!found && named && a.last_error() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // The server the user named asks who is calling: it may know the user.
    options.fAutoLogonIfChallenged = TRUE;
    // Clears the output of the failed attempt so that the retry starts from null strings.
    info = {};
    found = a.get_proxy_for_url(g_session, asked->c_str(), &options, &info);
  }
  if (!found) {
    note(logger, fn, "WinHttpGetProxyForUrl API Call failed, error code: %ld",
         static_cast<long>(a.last_error()));
    note(logger, fn, "auto detect proxy end");
    return false;
  }
  note(logger, fn, "WinHttpGetProxyForUrl API Call succeeded");
  // The answer is to connect directly. It is returned as false, so the caller moves on to its next
  // source; the strings are freed first because this path skips the common release below.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
    free_text(info.lpszProxy);
    free_text(info.lpszProxyBypass);
    return false;
  }
  // The result is not used: once WinHTTP has named a proxy configuration the function answers
  // true, even if no entry could be added.
  processProxyList(config, logger, info.lpszProxy, list,
                   named ? Origin::kNamed : Origin::kDiscovered);
  take_bypass(config, logger, fn, info.lpszProxyBypass);
  // Freed only now, since both calls above read from these strings.
  free_text(info.lpszProxy);
  free_text(info.lpszProxyBypass);
  note(logger, fn, "auto detect proxy end");
  return true;
}

// The primary token of the user at the console, else of the first active
// terminal session; null when there is none.
HANDLE session_user_token(ko_logger_t *logger) {
  // The caller owns the returned token and has to close it. WTSQueryUserToken works only for a
  // caller running as LocalSystem with the right to act as part of the operating system, so under
  // other accounts the result is null.
  auto &a = api();
  HANDLE token = nullptr;
  const DWORD console = a.active_console_session();
  if (console != kNoSession && a.query_user_token(console, &token) && token != nullptr) {
    return token;
  }
  // Clears whatever the failed console query may have left before the token is used again.
  token = nullptr;
  note(logger, "getLoggedOnUsersIESettings", "fall back mechanism to get security token ");
  const char *fn = "GetActiveSessionUserWithToken";
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!a.enumerate_sessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    note(logger, fn, "failed to enumerate windows session %ld", static_cast<long>(a.last_error()));
    return nullptr;
  }
  // Stays 0 if no session is active. The query below is then made for session 0, and its failure
  // is expected, which is why the message is limited to other ids.
  DWORD id = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == WTSActive) {
      id = sessions[i].SessionId;
      // The first active session wins, in the order in which Windows lists them.
      break;
    }
  }
  // The id has been copied out, so the array can go before the token is requested.
  a.free_memory(sessions);
  if (!a.query_user_token(id, &token) || token == nullptr) {
    if (id != 0) {
      note(logger, fn, "Failed to query user token for session id %ld , error code %ld",
           static_cast<long>(id), static_cast<long>(a.last_error()));
    }
    return nullptr;
  }
  return token;
}

bool getLoggedOnUsersIESettings(ko_proxy_config_t *config, ko_logger_t *logger, const wchar_t *url,
                                ko_proxy_list_t *list) {
  const char *fn = "getLoggedOnUsersIESettings";
  auto &a = api();
  HANDLE token = session_user_token(logger);
  note(logger, fn, "get loggedon users IESettings");
  // Without a logged-on user there are no settings to read; false sends the caller to the default
  // configuration.
  if (token == nullptr) return false;
  note(logger, fn, "ImpersonateLoggedOnUser");
  // Drops any impersonation the thread may already carry, so the new one starts from the service's
  // own identity.
  a.revert();
  if (!a.impersonate(token)) {
    // The token is closed on this path as well, since the common cleanup at the end is not
    // reached.
    a.close_token(token);
    note(logger, fn, "getLoggedOnUsersIESettings end");
    return false;
  }
  bool result = false;
  note(logger, fn, "WinHttpGetIEProxyConfigForCurrentUser");
  // Zeroed so that the frees at the end meet null pointers if the settings can't be read.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings = {};
  if (a.get_ie_proxy_config(&settings)) {
    bool found = false;
    if (settings.fAutoDetect) {
      note(logger, fn, " auto detect proxy");
      // Runs while the thread still acts as the user. The null script address selects discovery,
      // so proxies found here carry no configured credentials.
      found = autoDetectProxy(config, logger, url, nullptr, list);
      note(logger, fn, "auto detect proxy end with <%d>", found ? 1 : 0);
    }
    // Each source is tried only if the ones before it found nothing: with a script and a manual
    // list both set, the list is used only when the script gives no answer.
    if (!found && settings.lpszAutoConfigUrl != nullptr && *settings.lpszAutoConfigUrl != L'\0') {
      note(logger, fn, "checking auto config url");
      found = autoDetectProxy(config, logger, url, settings.lpszAutoConfigUrl, list);
      note(logger, fn, "checking auto config url end with %d", found ? 1 : 0);
    }
    if (!found && settings.lpszProxy != nullptr && *settings.lpszProxy != L'\0') {
      note(logger, fn, "checking proxy");
      found = processProxyList(config, logger, settings.lpszProxy, list, Origin::kNamed) != 0;
      note(logger, fn, "checking proxy end with <%d>", found ? 1 : 0);
    }
    // Comes after the sources, so a bypass list in the user's settings replaces one that detection
    // has just stored.
    take_bypass(config, logger, fn, settings.lpszProxyBypass);
    // Compares what is configured, not what was found. With automatic detection off and both texts
    // empty, direct is true and the default configuration is not consulted. With detection on but
    // unsuccessful and nothing else set, it is false and the fallback runs.
    const bool direct = !settings.fAutoDetect &&
                        (settings.lpszAutoConfigUrl == nullptr || !*settings.lpszAutoConfigUrl) &&
                        (settings.lpszProxy == nullptr || !*settings.lpszProxy);
    // Settings that name nothing mean a direct connection.
    result = found || direct;
    note(logger, fn, "WinHttpGetIEProxyConfigForCurrentUser end");
  }
  // Has to happen on every path after a successful impersonation, or the service's thread would go
  // on working as the user.
  a.revert();
  note(logger, fn, "ImpersonateLoggedOnUser end");
  a.close_token(token);
  free_text(settings.lpszAutoConfigUrl);
  free_text(settings.lpszProxy);
  free_text(settings.lpszProxyBypass);
  note(logger, fn, "getLoggedOnUsersIESettings end");
  return result;
}

// The fallback for when the user's settings gave no answer. It returns nothing: a failed call or
// an empty configuration simply leaves the list as it was.
void getDefaultProxyConfiguration(ko_proxy_config_t *config, ko_logger_t *logger,
                                  ko_proxy_list_t *list) {
  const char *fn = "getDefaultProxyConfiguration";
  note(logger, fn, "getDefaultProxyConfiguration start");
  WINHTTP_PROXY_INFO info = {};
  if (api().get_default_proxy(&info)) {
    if (info.lpszProxy != nullptr && *info.lpszProxy != L'\0') {
      note(logger, fn, "getDefaultProxyConfiguration proxy :%s\n", utf8_of(info.lpszProxy).c_str());
      // These proxies come from the machine's own settings, so they count as named and may carry
      // the configured credentials.
      processProxyList(config, logger, info.lpszProxy, list, Origin::kNamed);
    }
    if (info.lpszProxyBypass != nullptr && *info.lpszProxyBypass != L'\0') {
      const std::string bypass = utf8_of(info.lpszProxyBypass);
      note(logger, fn, "getDefaultProxyConfiguration proxy bypass %s", bypass.c_str());
      ko_proxy_config_set_exclusion_urls(config, bypass.c_str());
    }
    free_text(info.lpszProxy);
    free_text(info.lpszProxyBypass);
  }
  note(logger, fn, "getDefaultProxyConfiguration end");
}

}  // namespace

int proxy_config_detect_system_proxy(ko_proxy_config_t *config, ko_logger_t *logger,
                                     const char *url, ko_proxy_list_t *list) {
  const char *fn = "proxy_config_detect_system_proxy";
  // Without a configuration or a list there is nowhere to put a result, so the call ends with
  // KO_OK and does nothing.
  if (config == nullptr || list == nullptr) return KO_OK;
  const std::optional<std::wstring> wide = wide_of(url);
  note(logger, fn, "proxy config detect system proxy for url <%s> start",
       url != nullptr ? url : "");
  // A URL that can't be converted becomes an empty one instead of ending detection, since the
  // manual list and the default configuration don't depend on the URL.
  const std::wstring asked = wide.value_or(std::wstring());
  if (!getLoggedOnUsersIESettings(config, logger, asked.c_str(), list)) {
    note(logger, fn, "getLoggedOnUsersIESettings failed, try with default settings");
    getDefaultProxyConfiguration(config, logger, list);
  }
  note(logger, fn, "proxy config detect system proxy end");
  return KO_OK;
}

int proxy_config_detect_system_proxy_cleanup(ko_logger_t *logger) {
  if (g_session != nullptr) {
    api().close_handle(g_session);
    // Clearing the handle makes a second cleanup do nothing and lets a later detection open a
    // fresh session.
    g_session = nullptr;
    note(logger, "proxy_config_detect_system_proxy_cleanup", "WinHttp session closed");
  }
  return KO_OK;
}
