// The libcurl easy-handle wrapper.
#include "ko_curl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "ko_net_log.h"
#include "utils/common/ko_alloc.h"

namespace {

// Wraps one libcurl easy handle and turns a request's settings into curl_easy_setopt calls.
// ko_curl_create makes an empty wrapper, ko_curl_init makes or resets its handle, and the setters
// that touch libcurl need that handle first. ko_curl_set_url has to run before the proxy and
// certificate setters, because it switches the proxy off and clears certificate_set. Header lines
// collect in a list that reaches libcurl only through ko_curl_set_header. The wrapper owns that
// list and the resolve list until ko_curl_release, since libcurl keeps just their pointers.
const char download_agent[] = "Quarno Agent";
const char server_agent[] = "Mozilla/4.0 (compatible; VPACK/3.0; Windows) Quarno Agent";

// curl_slist_append returns the head of the list, or null with the old list untouched. *list is
// replaced only on success, so a failed append loses none of the lines already there. libcurl
// copies the line, so the caller's buffer may go away afterwards.
int append_line(struct curl_slist **list, const char *line) {
  struct curl_slist *grown = curl_slist_append(*list, line);
  if (!grown) return KO_ERROR_NO_MEMORY;
  *list = grown;
  return KO_OK;
}

// Carries the target and the result through ko_table_foreach, which hands its callback a single
// data pointer. rc stays KO_OK unless a line could not be built or appended.
struct header_visit {
  ko_curl_t *curl;
  int rc;
};

// Turns one table entry into a header line: key X-Id with the text 7 gives "X-Id: 7". An entry
// without a string value is skipped, not treated as an error. The return value is KO_OK on every
// path, so a failure is reported through visit->rc and ends the walk through stop.
int add_custom_header(const char *key, ko_variant_t *value, void *data, ko_bool_t *stop) {
  auto *visit = static_cast<header_visit *>(data);
  const char *text = nullptr;
  if (ko_variant_get_string(value, &text) != KO_OK || !text) return KO_OK;
  std::string line;
  // Building the string may throw when memory runs out; the exception is turned into an error code
  // here so that it does not unwind through ko_table_foreach.
  try {
    line = std::string(key) + ": " + text;
  } catch (...) {
    visit->rc = KO_ERROR_NO_MEMORY;
    *stop = 1;
    return KO_OK;
  }
  if (append_line(&visit->curl->headers, line.c_str()) != KO_OK) {
    visit->rc = KO_ERROR_NO_MEMORY;
    *stop = 1;
  }
  return KO_OK;
}

}  // namespace

extern "C" {

void ko_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The zeroed wrapper has no handle and two empty lists; ko_curl_init makes the handle later. *out
// is written only on success.
int ko_curl_create(ko_curl_t **out) {
  if (!out) return KO_ERROR_BAD_ARGUMENT;
  auto *curl = static_cast<ko_curl_t *>(ko::mem_calloc(1, sizeof(ko_curl_t)));
  if (!curl) return KO_ERROR_NO_MEMORY;
  *out = curl;
  return KO_OK;
}

int ko_curl_init(ko_curl_t *curl) {
  if (!curl) return KO_ERROR_BAD_ARGUMENT;
  if (!curl->handle) {
    ko_curl_global_init();
    curl->handle = curl_easy_init();
    if (!curl->handle) {
      curl->init_state = 2;
      return KO_ERROR_NETWORK_INIT_FAILED;
    }
  } else {
    // A reset drops the options but keeps live connections and the DNS cache, so a reused handle
    // can skip a new connect. Every option, callbacks included, has to be set again afterwards.
    // The wrapper's two lists survive, though the handle no longer points to them.
    curl_easy_reset(curl->handle);
  }
  curl->init_state = 0;
  return KO_OK;
}

int ko_curl_release(ko_curl_t *curl) {
  if (!curl) return KO_ERROR_BAD_ARGUMENT;
  // The handle goes first because its options may still point into the two lists freed below.
  if (curl->handle) curl_easy_cleanup(curl->handle);
  curl_slist_free_all(curl->headers);
  curl_slist_free_all(curl->resolve);
  free(curl);
  return KO_OK;
}

int ko_curl_set_slist_append(ko_curl_t *curl, const char *line) {
  if (!curl || !line) return KO_ERROR_BAD_ARGUMENT;
  return append_line(&curl->headers, line);
}

// Hands libcurl the list's head without copying the list. Call it after the lines are appended:
// while the list is empty the head is null, and the first append changes it. The list must then
// stay until the transfer ends.
int ko_curl_set_header(ko_curl_t *curl) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_HTTPHEADER, curl->headers);
  return KO_OK;
}

int ko_curl_slist_release(ko_curl_t *curl) {
  if (!curl) return KO_ERROR_BAD_ARGUMENT;
  // Detaches the list before it is freed, so the handle does not keep a pointer to released
  // memory.
  if (curl->handle) curl_easy_setopt(curl->handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(curl->headers);
  curl->headers = nullptr;
  return KO_OK;
}

// A null table means there are no custom headers and counts as success. On failure the lines
// appended before the failing one stay in the list.
int ko_curl_set_custom_header(ko_curl_t *curl, ko_table_t *table) {
  if (!curl || !table) return KO_OK;
  header_visit visit = {curl, KO_OK};
  ko_table_foreach(table, add_custom_header, &visit);
  return visit.rc;
}

// libcurl keeps this pointer and does not copy the text, so the buffer has to stay valid and
// unchanged until the transfer is over.
int ko_curl_set_post_fields(ko_curl_t *curl, const char *text) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_POSTFIELDS, text);
  return KO_OK;
}

int ko_curl_set_url(ko_curl_t *curl, int request_type, int protocol_type, long connect_timeout,
                    long total_timeout, int fresh_connect, ko_url_info_t *info,
                    ko_logger_t *logger) {
  (void)logger;  // the library logger is used
  if (!curl || !curl->handle || !info) return KO_ERROR_BAD_ARGUMENT;
  const char *formatted = nullptr;
  int rc = ko_url_utils_get_formatted_url(info, &formatted);
  if (rc != KO_OK) return rc;
  // Braces are not legal in a URL, so they are percent-encoded: /a{1} becomes /a%7B1%7D. Other
  // characters pass through unchanged, which leaves existing escapes as they are.
  std::string escaped;
  try {
    for (const char *p = formatted; *p; ++p) {
      if (*p == '{')
        escaped += "%7B";
      else if (*p == '}')
        escaped += "%7D";
      else
        escaped += *p;
    }
  } catch (...) {
    return KO_ERROR_NO_MEMORY;
  }
  NET_LOG(INFO, "Before Encoding URL:%s, After Encoding URL:%s", formatted, escaped.c_str());
  CURL *h = curl->handle;
  // No proxy unless one is applied later; the environment's proxy settings
  // are not used.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  switch (request_type) {
    case KO_URL_REQUEST_TYPE_DOWNLOAD:
      if (protocol_type == KO_URL_PROTOCOL_HTTP) {
        // FRESH_CONNECT refuses a cached connection for this transfer and FORBID_REUSE closes the
        // new one afterwards; together they keep the transfer's connection from being shared with
        // others.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, fresh_connect ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh_connect ? 1L : 0L);
      }
      curl_easy_setopt(h, CURLOPT_USERAGENT, download_agent);
      break;
    case KO_URL_REQUEST_TYPE_AGENT_SERVER:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_USERAGENT, server_agent);
      break;
    case KO_URL_REQUEST_TYPE_PROBE:
      curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    default:
      break;
  }
  if (request_type != KO_URL_REQUEST_TYPE_PROBE) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Zero stands for "not given" in both timeouts and selects the default here, 180 seconds to
    // connect. A caller therefore cannot ask for libcurl's own meaning of zero.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout ? connect_timeout : 180L);
    // Gives up when the speed stays below 1 byte per second for 600 seconds, which ends a stalled
    // transfer even where no total timeout is set.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 600L);
    if (protocol_type == KO_URL_PROTOCOL_HTTP) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
      // Keeps a POST a POST across 301, 302 and 303 redirects; libcurl would otherwise switch to
      // GET and drop the body.
      curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      // The total limit applies to HTTP alone; other protocols rely on the connect and low-speed
      // limits.
      curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout ? total_timeout : 600L);
    }
  }
  set_connection_to_tear_down_for_windows_less_than_6(curl);
  // libcurl copies the URL, so the local string may end with this function. The copy is also why
  // this call can fail for lack of memory.
  if (curl_easy_setopt(h, CURLOPT_URL, escaped.c_str()) != CURLE_OK) return KO_ERROR_NO_MEMORY;
  if (info->is_ipv6 && info->ip_address)
    curl_easy_setopt(h, CURLOPT_ADDRESS_SCOPE, static_cast<long>(info->ip_address->scope_id));
  curl->request_type = request_type;
  curl->protocol_type = protocol_type;
  // A new URL starts without a CA file; ko_curl_set_url_cert_path sets this again when it runs
  // afterwards.
  curl->certificate_set = 0;
  return KO_OK;
}

int ko_curl_clear_proxy_info(ko_curl_t *curl) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  CURL *h = curl->handle;
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROXYPORT, 0L);
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
  return KO_OK;
}

int ko_curl_set_resolve_info(ko_curl_t *curl, const ko_url_resolve_info_t *info) {
  // Resolve information is optional, so incomplete input is a successful no-op.
  if (!curl || !curl->handle || !info || !info->host || !info->address) return KO_OK;
  char entry[256];
  int n = snprintf(entry, sizeof entry, "%s:%d:%s", info->host, info->port, info->address);
  if (n < 0 || static_cast<size_t>(n) >= sizeof entry) return KO_ERROR_BAD_ARGUMENT;
  curl_slist_free_all(curl->resolve);
  curl->resolve = nullptr;
  int rc = append_line(&curl->resolve, entry);
  if (rc != KO_OK) return rc;
  curl_easy_setopt(curl->handle, CURLOPT_RESOLVE, curl->resolve);
  return KO_OK;
}

int ko_curl_set_url_auth_info(ko_curl_t *curl, const ko_url_auth_info_t *info) {
  if (!curl || !curl->handle || !info || !info->user_name || !info->password) return KO_OK;
  // Basic goes out with the first request. With several methods allowed, libcurl first has to
  // learn what the server offers, which can cost an extra round trip, and then picks the strongest
  // one.
  long methods =
      info->basic_auth
          ? static_cast<long>(CURLAUTH_BASIC)
          : static_cast<long>(CURLAUTH_ANY & ~(CURLAUTH_GSSNEGOTIATE | CURLAUTH_DIGEST_IE));
  curl_easy_setopt(curl->handle, CURLOPT_HTTPAUTH, methods);
  curl_easy_setopt(curl->handle, CURLOPT_USERNAME, info->user_name);
  curl_easy_setopt(curl->handle, CURLOPT_PASSWORD, info->password);
  return KO_OK;
}

// Without a CA file nothing is changed and libcurl's own defaults stay in force. TLS 1.2 is the
// lowest version accepted, and both the certificate chain and the host name are checked.
int ko_curl_set_url_cert_path(ko_curl_t *curl, const ko_url_ssl_info_t *info) {
  if (!curl || !curl->handle || !info || !info->ca_file) return KO_OK;
  curl_easy_setopt(curl->handle, CURLOPT_CAINFO, info->ca_file);
  curl_easy_setopt(curl->handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl->handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl->handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl->certificate_set = 1;
  return KO_OK;
}

int ko_curl_set_url_read_cb(ko_curl_t *curl, curl_read_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_READFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_READDATA, data);
  return KO_OK;
}

int ko_curl_set_url_write_cb(ko_curl_t *curl, curl_write_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_WRITEFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_WRITEDATA, data);
  return KO_OK;
}

int ko_curl_set_url_header_cb(ko_curl_t *curl, curl_write_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_HEADERFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_HEADERDATA, data);
  return KO_OK;
}

// libcurl needs this to rewind a body it has partly sent, for instance when a redirect or an
// authentication round makes it send the body again.
int ko_curl_set_seek_cb(ko_curl_t *curl, curl_seek_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_SEEKFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_SEEKDATA, data);
  return KO_OK;
}

int ko_curl_set_url_progress_cb(ko_curl_t *curl, curl_progress_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  // libcurl does not call the progress function while NOPROGRESS holds its default of 1.
  curl_easy_setopt(curl->handle, CURLOPT_NOPROGRESS, 0L);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(curl->handle, CURLOPT_PROGRESSFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_PROGRESSDATA, data);
#pragma GCC diagnostic pop
  return KO_OK;
}

int ko_curl_set_curltrace_cb(ko_curl_t *curl, curl_debug_callback function, void *data) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  // The debug function is called only while VERBOSE is on.
  curl_easy_setopt(curl->handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl->handle, CURLOPT_DEBUGFUNCTION, function);
  curl_easy_setopt(curl->handle, CURLOPT_DEBUGDATA, data);
  return KO_OK;
}

// Both ends are inclusive and a zero "to" leaves the end open: 100 and 199 give "100-199", 100 and
// 0 give "100-". libcurl copies the text, so a local buffer is enough.
int ko_curl_set_range(ko_curl_t *curl, unsigned long from, unsigned long to) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  char range[32];
  if (to)
    snprintf(range, sizeof range, "%lu-%lu", from, to);
  else
    snprintf(range, sizeof range, "%lu-", from);
  curl_easy_setopt(curl->handle, CURLOPT_RANGE, range);
  return KO_OK;
}

int ko_curl_set_private_data(ko_curl_t *curl, void *request) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_PRIVATE, request);
  return KO_OK;
}

// Takes the bare easy handle, not the wrapper, so code that only has the CURL pointer can find the
// request stored by ko_curl_set_private_data.
int ko_curl_get_private_data(CURL *handle, void **request) {
  if (!handle || !request) return KO_ERROR_BAD_ARGUMENT;
  char *p = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIVATE, &p);
  *request = p;
  return KO_OK;
}

int ko_curl_set_ipresolve(ko_curl_t *curl, long value) {
  if (!curl || !curl->handle) return KO_ERROR_BAD_ARGUMENT;
  curl_easy_setopt(curl->handle, CURLOPT_IPRESOLVE, value);
  return KO_OK;
}

int ko_curl_get_http_response_code(ko_curl_t *curl, long *code) {
  if (!curl || !curl->handle || !code) return KO_ERROR_BAD_ARGUMENT;
  *code = 0;
  // A probe only connects and sends no request of its own, so the one status it can have is the
  // proxy's reply to CONNECT.
  curl_easy_getinfo(curl->handle,
                    curl->request_type == KO_URL_REQUEST_TYPE_PROBE ? CURLINFO_HTTP_CONNECTCODE
                                                                    : CURLINFO_RESPONSE_CODE,
                    code);
  return KO_OK;
}

int ko_curl_get_http_connect_code(ko_curl_t *curl, long *code) {
  if (!curl || !curl->handle || !code) return KO_ERROR_BAD_ARGUMENT;
  *code = 0;
  curl_easy_getinfo(curl->handle, CURLINFO_HTTP_CONNECTCODE, code);
  return KO_OK;
}

// The text is libcurl's constant string and must not be freed.
int ko_curl_get_error_message(CURLcode code, const char **text) {
  if (!text) return KO_ERROR_BAD_ARGUMENT;
  *text = curl_easy_strerror(code);
  return KO_OK;
}

int ko_curl_get_encoded_payload(ko_curl_t *curl, const char *text, char **out) {
  // Length 0 makes libcurl measure the text itself. The result belongs to libcurl's allocator and
  // has to go back through ko_curl_free.
  if (!curl || !curl->handle || !text || !out) return KO_ERROR_BAD_ARGUMENT;
  *out = curl_easy_escape(curl->handle, text, 0);
  return *out ? KO_OK : KO_ERROR_NO_MEMORY;
}

void ko_curl_free(void *text) {
  curl_free(text);
}

void ko_curl_get_http_response_message() {}

void set_connection_to_tear_down_for_windows_less_than_6(ko_curl_t *curl) {
  (void)curl;
}

void ko_curl_trace_log(ko_logger_t *logger, const char *text) {
  (void)logger;
  CURL_LOG(TRACE, "\t\t\t%s", text);
}

}  // extern "C"
