// System proxy detection on Windows over a replaced WinHTTP and session
// table. The fakes stand in for what Wine does not reproduce: a logged-on
// console user with a token, impersonation, the user's Internet settings,
// and WinHTTP's automatic detection and configuration scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_proxy.h"
#include "utils/proxy/ko_proxy_detect.h"
#include "utils/proxy/ko_proxy_detect_win.h"

namespace {

// The two handle values are arbitrary and non-null. The fakes only return, record or ignore
// handles and never look behind them, so a real WinHTTP or token call must not receive either one.
HANDLE const kUserToken = reinterpret_cast<HANDLE>(0x1234);
HINTERNET const kSession = reinterpret_cast<HINTERNET>(0x5678);

// With ok FALSE only error is used. With ok TRUE the access type and both texts go to the caller
// and error is ignored. The default is therefore a failure with code 0.
struct ProxyAnswer {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  const wchar_t *proxy = nullptr;
  const wchar_t *bypass = nullptr;
};

// The texts are owned copies, because the pointers in a call's options belong to the caller and
// may be gone when a test looks at them.
struct Seen {
  DWORD flags;
  BOOL autologon;
  std::wstring config_url;
  std::wstring url;
};

// What the fakes answer and what they saw.
struct World {
  DWORD console_session = 1;
  bool console_token = true;
  std::vector<WTS_SESSION_INFOW> sessions;
  // When false, the settings read fails without setting last_error, so the reported code is
  // whatever an earlier fake left, or 0.
  bool ie_ok = true;
  BOOL auto_detect = FALSE;
  const wchar_t *config_url = nullptr;
  const wchar_t *proxy = nullptr;
  const wchar_t *bypass = nullptr;
  std::vector<ProxyAnswer> answers;  // one per WinHttpGetProxyForUrl call
  const wchar_t *default_proxy = nullptr;
  const wchar_t *default_bypass = nullptr;
  // Written only by fakes that fail with a code. A success leaves the old value, as the Windows
  // error code may also do.
  DWORD last_error = 0;

  std::vector<Seen> asked;
  std::vector<ULONG> token_sessions;
  // Keeps the token after the revert, so a test can still ask whose it was. The impersonating flag
  // below is cleared by the revert.
  HANDLE impersonated = nullptr;
  bool impersonating = false;
  // A snapshot taken inside the settings read, because impersonation has ended by the time a test
  // can check.
  bool read_while_impersonating = false;
  int default_reads = 0;
  int allocated = 0;
  int freed = 0;
  int tokens_given = 0;
  int tokens_closed = 0;
};
// The fakes are plain functions with fixed Windows signatures and no context argument, so they
// reach the current test's world through this pointer. It must be set before a fake runs.
World *g_world = nullptr;

// A null text stays null and is not counted. GMEM_FIXED makes the returned handle a usable pointer
// that GlobalFree accepts. The size includes the terminator: L"fp" takes 3 characters, 6 bytes on
// Windows.
LPWSTR global_copy(const wchar_t *text) {
  if (text == nullptr) return nullptr;
  const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  auto *copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
  std::memcpy(copy, text, bytes);
  ++g_world->allocated;
  return copy;
}

HINTERNET WINAPI fake_open(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  return kSession;
}
BOOL WINAPI fake_set_timeouts(HINTERNET, int, int, int, int) {
  return TRUE;
}
// Logs the question before choosing an answer, so refused calls are counted too. Answers are used
// front first, one per call, and an exhausted queue acts as failed discovery.
BOOL WINAPI fake_get_proxy_for_url(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS *options,
                                   WINHTTP_PROXY_INFO *info) {
  World &w = *g_world;
  // A null script URL is recorded as an empty text, since a wstring cannot be built from null.
  w.asked.push_back({options->dwFlags, options->fAutoLogonIfChallenged,
                     options->lpszAutoConfigUrl ? options->lpszAutoConfigUrl : L"", url});
  if (w.answers.empty()) {
    w.last_error = ERROR_WINHTTP_AUTODETECTION_FAILED;
    return FALSE;
  }
  // Copied by value because the erase on the next line destroys the queue's element.
  const ProxyAnswer answer = w.answers.front();
  w.answers.erase(w.answers.begin());
  if (!answer.ok) {
    w.last_error = answer.error;
    return FALSE;
  }
  info->dwAccessType = answer.access;
  // Both texts become the caller's to free through the table's global_free, which is how the
  // allocation count is balanced.
  info->lpszProxy = global_copy(answer.proxy);
  info->lpszProxyBypass = global_copy(answer.bypass);
  return TRUE;
}
BOOL WINAPI fake_get_ie_proxy_config(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG *config) {
  World &w = *g_world;
  // Recorded before the ie_ok check, so the flag is right for a failing read as well.
  w.read_while_impersonating = w.impersonating;
  if (!w.ie_ok) return FALSE;
  config->fAutoDetect = w.auto_detect;
  config->lpszAutoConfigUrl = global_copy(w.config_url);
  config->lpszProxy = global_copy(w.proxy);
  config->lpszProxyBypass = global_copy(w.bypass);
  return TRUE;
}
BOOL WINAPI fake_get_default_proxy(WINHTTP_PROXY_INFO *info) {
  World &w = *g_world;
  ++w.default_reads;
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = global_copy(w.default_proxy);
  info->lpszProxyBypass = global_copy(w.default_bypass);
  return TRUE;
}
BOOL WINAPI fake_close_handle(HINTERNET) {
  return TRUE;
}
// Counts every call, even one with null. Since global_copy does not count null texts, freeing a
// null here would upset the balance checked in TearDown.
HGLOBAL WINAPI fake_global_free(HGLOBAL memory) {
  ++g_world->freed;
  return GlobalFree(memory);
}
DWORD WINAPI fake_console_session() {
  return g_world->console_session;
}
BOOL WINAPI fake_enumerate_sessions(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW *sessions,
                                    DWORD *count) {
  *sessions = g_world->sessions.data();
  *count = static_cast<DWORD>(g_world->sessions.size());
  return TRUE;
}
// Does nothing, because the session array still belongs to world.sessions and freeing it would
// corrupt the vector.
void WINAPI fake_free_memory(PVOID) {}
// Records each attempt, refused ones included. A token is given for the console session while
// console_token is set, or for a listed session in the WTSActive state. A disconnected session 0
// gets ERROR_NO_TOKEN.
BOOL WINAPI fake_query_user_token(ULONG session, PHANDLE token) {
  World &w = *g_world;
  w.token_sessions.push_back(session);
  const bool console = session == w.console_session && w.console_token;
  bool listed_active = false;
  for (const WTS_SESSION_INFOW &s : w.sessions) {
    listed_active = listed_active || (s.SessionId == session && s.State == WTSActive);
  }
  if (!console && !listed_active) {
    w.last_error = ERROR_NO_TOKEN;
    return FALSE;
  }
  *token = kUserToken;
  ++w.tokens_given;
  return TRUE;
}
BOOL WINAPI fake_impersonate(HANDLE token) {
  g_world->impersonated = token;
  g_world->impersonating = true;
  return TRUE;
}
BOOL WINAPI fake_revert() {
  g_world->impersonating = false;
  return TRUE;
}
BOOL WINAPI fake_close_token(HANDLE) {
  ++g_world->tokens_closed;
  return TRUE;
}
DWORD WINAPI fake_last_error() {
  return g_world->last_error;
}

// A plain copy of one list entry, so tests can compare it after the proxy object has been
// released.
struct Proxy {
  std::string address;
  int port;
  int type;
  bool auth;
  std::string user;
};

class ProxyDetectWin : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    // This is a reference to the table detection calls through, so the assignments stay in force
    // until reset_api in TearDown.
    auto &a = ko::proxy_win::api();
    a.open = fake_open;
    a.set_timeouts = fake_set_timeouts;
    a.get_proxy_for_url = fake_get_proxy_for_url;
    a.get_ie_proxy_config = fake_get_ie_proxy_config;
    a.get_default_proxy = fake_get_default_proxy;
    a.close_handle = fake_close_handle;
    a.global_free = fake_global_free;
    a.active_console_session = fake_console_session;
    a.enumerate_sessions = fake_enumerate_sessions;
    a.free_memory = fake_free_memory;
    a.query_user_token = fake_query_user_token;
    a.impersonate = fake_impersonate;
    a.revert = fake_revert;
    a.close_token = fake_close_token;
    a.last_error = fake_last_error;
    ASSERT_EQ(ko_proxy_config_create(&config), KO_OK);
    // Index 0 holds the credentials for HTTP proxies and index 1 those for FTP. The third argument
    // is the flag that turns them on. Different user names let a test tell which set was applied.
    ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(config, 0, 1, "huser", "hpass"),
              KO_OK);
    ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(config, 1, 1, "fuser", "fpass"),
              KO_OK);
    ASSERT_EQ(ko_proxy_list_create(&list), KO_OK);
  }
  void TearDown() override {
    // Runs while the fakes are still installed, because anything detection still holds came from
    // them and means nothing to the real WinHTTP. It also comes before the balance checks, so
    // memory freed here is counted.
    proxy_config_detect_system_proxy_cleanup(nullptr);
    ko_proxy_list_release(list);
    ko_proxy_config_release(config);
    ko::proxy_win::reset_api();
    // Every text WinHTTP handed out was freed, every token closed, and the
    // thread is itself again.
    EXPECT_EQ(world.freed, world.allocated);
    EXPECT_EQ(world.tokens_closed, world.tokens_given);
    EXPECT_FALSE(world.impersonating);
    g_world = nullptr;
  }

  // Uses EXPECT rather than ASSERT because a gtest ASSERT can only be used in a function returning
  // void. Finding no proxy must also return KO_OK, with an empty list.
  std::vector<Proxy> detect(const char *url = "https://host/x") {
    EXPECT_EQ(proxy_config_detect_system_proxy(config, nullptr, url, list), KO_OK);
    std::vector<Proxy> found;
    size_t size = 0;
    ko_proxy_list_size(list, &size);
    for (size_t i = 0; i < size; ++i) {
      ko_proxy_t *p = nullptr;
      if (ko_proxy_list_get_proxy(list, static_cast<int>(i), &p) != KO_OK) continue;
      Proxy row{};
      const char *address = nullptr;
      ko_proxy_get_address(p, &address);
      // The text is copied before ko_proxy_release below, since the pointer belongs to the proxy.
      row.address = address != nullptr ? address : "";
      ko_proxy_get_port(p, &row.port);
      ko_proxy_get_protocol_type(p, &row.type);
      ko_bool_t auth = 0;
      const char *user = nullptr;
      const char *password = nullptr;
      ko_proxy_get_authentication(p, &auth, &user, &password);
      row.auth = auth != 0;
      row.user = user != nullptr ? user : "";
      ko_proxy_release(p);
      found.push_back(row);
    }
    return found;
  }
  // Detection writes the bypass list into the configuration, not into the proxy list, so it is
  // read back from there. Null reads as empty.
  std::string exclusions() const {
    const char *urls = nullptr;
    ko_proxy_config_get_exclusion_urls(config, &urls);
    return urls != nullptr ? urls : "";
  }

  World world;
  ko_proxy_config_t *config = nullptr;
  ko_proxy_list_t *list = nullptr;
};

TEST_F(ProxyDetectWin, ManualListCarriesTheSystemCredentials) {
  // Entries are separated by a semicolon or a space. Four are given and three come back: the socks
  // entry is dropped, and the https entry is reported with the HTTP type.
  world.proxy = L"http=proxy1:8080;https=proxy2:8443 ftp=fp:2121;socks=s:1080";
  world.bypass = L"*.corp;<local>";
  const auto found = detect();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].address, "proxy1");
  EXPECT_EQ(found[0].port, 8080);
  EXPECT_EQ(found[0].type, KO_PROXY_TYPE_HTTP);
  EXPECT_TRUE(found[0].auth);
  EXPECT_EQ(found[0].user, "huser");
  EXPECT_EQ(found[1].port, 8443);
  EXPECT_EQ(found[1].type, KO_PROXY_TYPE_HTTP);
  EXPECT_EQ(found[2].type, KO_PROXY_TYPE_FTP);
  EXPECT_EQ(found[2].user, "fuser");
  EXPECT_EQ(exclusions(), "*.corp;<local>");
  // The settings were read as the console user, through that session's own
  // token.
  EXPECT_TRUE(world.read_while_impersonating);
  EXPECT_EQ(world.impersonated, kUserToken);
  ASSERT_FALSE(world.token_sessions.empty());
  EXPECT_EQ(world.token_sessions.front(), world.console_session);
  // Readable user settings are enough, so the machine-wide default is not consulted.
  EXPECT_EQ(world.default_reads, 0);
}

TEST_F(ProxyDetectWin, CredentialsGoOnlyWhereTheirFlagIsSet) {
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(config, 0, 0, nullptr, nullptr), KO_OK);
  // The brackets stay part of the IPv6 address, so its last colon group is not taken for the port.
  // The ftp entry has no port and gets 21.
  world.proxy = L"http=[2001:db8::7]:3128;ftp=fp";
  const auto found = detect();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, "[2001:db8::7]");
  EXPECT_FALSE(found[0].auth);
  EXPECT_EQ(found[1].port, 21);
  EXPECT_TRUE(found[1].auth);
}

// Discovery takes its answer from the network, so the HTTP credentials set in SetUp must not be
// attached to the proxy it names.
TEST_F(ProxyDetectWin, DiscoveredProxiesGetNoCredentialsAndNoLogon) {
  world.auto_detect = TRUE;
  world.proxy = L"manual:1";  // not reached: discovery found a proxy
  world.answers = {{TRUE, 0, WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"wpad-proxy:8080", L"*.local"}};
  const auto found = detect("ftp://files/x");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "wpad-proxy");
  EXPECT_FALSE(found[0].auth);
  ASSERT_EQ(world.asked.size(), 1u);
  EXPECT_EQ(world.asked[0].flags, static_cast<DWORD>(WINHTTP_AUTOPROXY_AUTO_DETECT));
  EXPECT_FALSE(world.asked[0].autologon);
  // The script runs in the system's auto-proxy service, not in this process.
  EXPECT_EQ(world.asked[0].flags & WINHTTP_AUTOPROXY_RUN_INPROCESS, 0u);
  EXPECT_EQ(world.asked[0].url, L"http://files/x");
  EXPECT_EQ(exclusions(), "*.local");
}

TEST_F(ProxyDetectWin, UserNamedScriptGetsLogonOnlyAfterRefusingWithout) {
  world.config_url = L"https://pac.corp/proxy.pac";
  // Two answers for two calls: the first, without logon, is refused with a login failure, and only
  // then does the second call permit automatic logon.
  world.answers = {{FALSE, ERROR_WINHTTP_LOGIN_FAILURE},
                   {TRUE, 0, WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"pac-proxy:3128", nullptr}};
  const auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "pac-proxy");
  EXPECT_TRUE(found[0].auth);  // the user's own script names it
  ASSERT_EQ(world.asked.size(), 2u);
  EXPECT_EQ(world.asked[0].config_url, L"https://pac.corp/proxy.pac");
  EXPECT_FALSE(world.asked[0].autologon);
  EXPECT_TRUE(world.asked[1].autologon);
  EXPECT_EQ(world.asked[1].flags & WINHTTP_AUTOPROXY_RUN_INPROCESS, 0u);
}

TEST_F(ProxyDetectWin, DiscoveryAnsweringDirectFallsThroughToScriptThenList) {
  world.auto_detect = TRUE;
  world.config_url = L"http://pac.corp/p.pac";
  world.proxy = L"manual:3128";
  // Discovery answers direct, the script cannot be downloaded, and the manual list is used last. A
  // direct answer from discovery therefore does not end the search.
  world.answers = {{TRUE, 0, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr},
                   {FALSE, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT}};
  const auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "manual");
  EXPECT_EQ(found[0].port, 3128);
  EXPECT_EQ(world.asked.size(), 2u);  // no logon retry for other failures
}

TEST_F(ProxyDetectWin, ScriptsFromOtherThanWebUrlsAreNotRun) {
  world.config_url = L"file://C:/Users/Public/proxy.pac";
  world.proxy = L"manual:3128";
  const auto found = detect();
  // The file URL is rejected before WinHTTP is asked at all, and the search goes on to the manual
  // list.
  EXPECT_TRUE(world.asked.empty());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "manual");
}

// A bypass list alone counts as settings that were read successfully. The result is an empty list,
// without the default configuration, and the bypass text is still stored.
TEST_F(ProxyDetectWin, SettingsThatNameNothingMeanDirect) {
  world.bypass = L"<local>";
  EXPECT_TRUE(detect().empty());
  EXPECT_EQ(world.default_reads, 0);
  EXPECT_EQ(exclusions(), "<local>");
}

TEST_F(ProxyDetectWin, NoUserFallsBackToTheDefaultConfiguration) {
  world.console_token = false;  // nobody at the console
  // The only listed session is disconnected, so neither the console nor the list yields a token,
  // and nothing is impersonated.
  world.sessions = {WTS_SESSION_INFOW{0, const_cast<LPWSTR>(L"Services"), WTSDisconnected}};
  world.default_proxy = L"machine-proxy:8080";
  world.default_bypass = L"10.*";
  const auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "machine-proxy");
  EXPECT_TRUE(found[0].auth);
  EXPECT_EQ(world.default_reads, 1);
  EXPECT_EQ(exclusions(), "10.*");
  EXPECT_EQ(world.impersonated, nullptr);
}

TEST_F(ProxyDetectWin, AnActiveTerminalSessionStandsInForTheConsole) {
  // Windows reports this value when no session is attached to the console. Because console_token
  // stays true, the fake would grant a token for it, so the last request being for session 3 shows
  // that detection moved on to the list.
  world.console_session = 0xFFFFFFFF;
  world.sessions = {WTS_SESSION_INFOW{0, const_cast<LPWSTR>(L"Services"), WTSDisconnected},
                    WTS_SESSION_INFOW{3, const_cast<LPWSTR>(L"RDP-Tcp#1"), WTSActive}};
  world.proxy = L"rdp-user-proxy:80";
  const auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(world.token_sessions.back(), 3u);
  EXPECT_TRUE(world.read_while_impersonating);
}

TEST_F(ProxyDetectWin, UnreadableSettingsFallBackToTheDefaultConfiguration) {
  // The user's token is obtained but the read fails. TearDown then checks that this path also
  // closes the token and reverts.
  world.ie_ok = false;
  world.default_proxy = L"machine-proxy:8080";
  ASSERT_EQ(detect().size(), 1u);
  EXPECT_EQ(world.default_reads, 1);
}

TEST_F(ProxyDetectWin, ExportedDetectionAddsAlternatesOrAnswersNotFound) {
  ko_proxy_list_t *mine = nullptr;
  ASSERT_EQ(ko_proxy_list_create(&mine), KO_OK);
  for (int type : {KO_PROXY_TYPE_HTTP, KO_PROXY_TYPE_FTP, KO_PROXY_TYPE_BOTH}) {
    ko_proxy_t *p = nullptr;
    ASSERT_EQ(ko_proxy_create(&p), KO_OK);
    ko_proxy_set_address(p, ("alt" + std::to_string(type)).c_str());
    ko_proxy_set_protocol_type(p, type);
    ko_proxy_list_add_proxy(mine, p);
    // The list keeps its own reference, so the local one is dropped after each add.
    ko_proxy_release(p);
  }
  ASSERT_EQ(ko_proxy_config_set_proxy_list(config, mine), KO_OK);  // takes the reference

  world.proxy = L"sys:1";
  ko_proxy_list_t *out = nullptr;
  // The result has the system proxy first found plus the two alternates whose type suits an ftp
  // URL, so 1 + 2 = 3.
  ASSERT_EQ(ko_proxy_config_detect_system_proxy(config, nullptr, "ftp://host/x", &out), KO_OK);
  size_t size = 0;
  ko_proxy_list_size(out, &size);
  EXPECT_EQ(size, 3u);  // sys, alt1, alt2
  ko_proxy_list_release(out);

  world.proxy = nullptr;  // direct, and no alternates for an empty URL
  // Clears the pointer to the list released above, so the null check below shows that a failed
  // call sets no result.
  out = nullptr;
  EXPECT_EQ(ko_proxy_config_detect_system_proxy(config, nullptr, "", &out), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
