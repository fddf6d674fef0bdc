// The curl backend of a URL request: creating it, preparing its easy handle
// for one transfer, the data, progress and trace callbacks, the synchronous
// transfer and the rules that decide success and failover.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "ko/ko_stream.h"
#include "ko_net_log.h"
#include "ko_network_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Runs a URL request on a libcurl easy handle. ko_curl_url_request_create builds the request,
// ko_curl_request_prepare resets the per-transfer state and installs options and callbacks, and
// ko_curl_request_sync_transfer then performs it, moving on to further proxies where the result
// allows. The callbacks get the request as their user pointer and share its counters and flags
// with the code that started the transfer; stop_requested is how a cancel reaches them. The write
// callback and the transfer loop use the same failover rules, so a body that leads to another
// proxy stays out of the output.
char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(ko::mem_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

// Streams are optional at both levels: a null result means the request has no streams at all or
// none in this direction.
ko_stream_t *input_stream(ko_url_request_t *r) {
  return r->streams ? r->streams->input : nullptr;
}
ko_stream_t *output_stream(ko_url_request_t *r) {
  return r->streams ? r->streams->output : nullptr;
}

}  // namespace

namespace {

// Whether the body now arriving is one the request fails over from to a
// next proxy, judged by its status alone (libcurl has it before the body).
// A synchronous transfer fails over on the status itself; on the loop only
// a proxy's refusal of its credentials does so without a transfer error.
bool body_leads_to_failover(ko_url_request_t *r) {
  if (!r->proxy_list) return false;
  long response = 0, connect = 0;
  curl_easy_getinfo(r->curl->handle, CURLINFO_RESPONSE_CODE, &response);
  curl_easy_getinfo(r->curl->handle, CURLINFO_HTTP_CONNECTCODE, &connect);
  bool fails_over = r->on_multi ? proxy_refused_credentials(r, response, connect) != 0
                                : should_go_to_next_proxy(r, CURLE_OK, response, connect) != 0;
  // With no proxy left the refusal is the final answer, so its body is kept and written to the
  // output.
  return fails_over && has_next_proxy(r);
}

// libcurl takes a return value other than the length it offered as a failure and ends the
// transfer. That is how a cancel, a failed or short stream write and a stop from the progress
// callback all take effect.
size_t curl_write_cb(char *data, size_t size, size_t count, void *user) {
  auto *r = static_cast<ko_url_request_t *>(user);
  size_t length = size * count;
  if (r->stop_requested.load(std::memory_order_acquire)) return 0;
  // The status is fixed by the time the body starts, so the decision is made on the first chunk
  // and reused for the later ones.
  if (!r->body_checked) {
    r->body_checked = true;
    r->body_dropped = body_leads_to_failover(r);
  }
  // The next proxy's answer takes its place in the output.
  if (r->body_dropped) return length;
  ko_stream_t *out = output_stream(r);
  // Without an output stream the whole chunk counts as written: the body is discarded, but the
  // byte count and the progress reports still advance.
  size_t written = length;
  if (out) {
    written = 0;
    if (ko_stream_write(out, data, length, &written) != KO_OK) return 0;
  }
  r->bytes_received += written;
  if (r->progress_cb) {
    // Stays -1 when the server gives no content length, and the progress callback receives that -1
    // as the total.
    curl_off_t total = -1;
    long code = 0;
    curl_easy_getinfo(r->curl->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    curl_easy_getinfo(r->curl->handle, CURLINFO_RESPONSE_CODE, &code);
    r->response_code = code;
    if (r->progress_cb(r->user_data, static_cast<double>(total),
                       static_cast<double>(r->bytes_received), 0, 0) != 0) {
      NET_LOG(DEBUG, "curl_write_cb user requested to stop download");
      return 0;
    }
  }
  return written;
}

// Fills libcurl's buffer from the post fields and then from the input stream. A return of 0 means
// the end of the body, so errors and cancels use CURL_READFUNC_ABORT instead.
size_t curl_read_cb(char *buffer, size_t size, size_t count, void *user) {
  auto *r = static_cast<ko_url_request_t *>(user);
  size_t length = size * count;
  if (r->stop_requested.load(std::memory_order_acquire)) return CURL_READFUNC_ABORT;
  if (r->progress_cb) {
    curl_off_t total = -1;
    curl_easy_getinfo(r->curl->handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    // bytes_sent does not yet include the chunk about to be filled, so the callback sees what was
    // handed over by earlier calls.
    if (r->progress_cb(r->user_data, 0, 0, static_cast<double>(total),
                       static_cast<double>(r->bytes_sent)) != 0) {
      NET_LOG(DEBUG, "curl_read_cb user requested to stop download");
      return CURL_READFUNC_ABORT;
    }
  }
  size_t filled = 0;
  // The post fields go first when they share the body with the stream.
  if (r->post_sent < r->post_length) {
    // With 10 bytes of post fields and a 16-byte buffer, the first call copies 10 and asks the
    // stream for up to 6 more; later calls read from the stream alone.
    size_t n = r->post_length - r->post_sent;
    if (n > length) n = length;
    memcpy(buffer, r->post_fields + r->post_sent, n);
    r->post_sent += n;
    filled = n;
  }
  ko_stream_t *in = input_stream(r);
  if (filled < length && in) {
    size_t n = 0;
    if (ko_stream_read(in, buffer + filled, length - filled, &n) != KO_OK) {
      NET_LOG(ERROR, "URL(%s) request, reading the body failed", r->url);
      return CURL_READFUNC_ABORT;
    }
    filled += n;
  }
  r->bytes_sent += filled;  // bytes uploaded so far
  return filled;
}

// Moves the upload position when libcurl has to send the body again. Post fields and stream form
// one body, so the offset is split between them. With 10 bytes of post fields, offset 4 gives
// post_sent 4 and the stream at 0, while offset 25 gives post_sent 10 and the stream at 15.
int curl_seek_cb(void *user, curl_off_t offset, int origin) {
  auto *r = static_cast<ko_url_request_t *>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  ko_stream_t *in = input_stream(r);
  size_t post = r->post_length;
  uint64_t target = static_cast<uint64_t>(offset);
  int rc = KO_OK;
  if (target <= post) {
    r->post_sent = static_cast<size_t>(target);
    // The stream is rewound even when the target lies inside the post fields, because an earlier
    // attempt may already have read from it.
    if (in) rc = ko_stream_seek(in, 0, KO_STREAM_SEEK_SET);
  } else {
    if (!in) return CURL_SEEKFUNC_FAIL;
    r->post_sent = post;
    rc = ko_stream_seek(in, static_cast<int64_t>(target - post), KO_STREAM_SEEK_SET);
  }
  // CANTSEEK lets libcurl look for another way to go on, while FAIL ends the transfer.
  if (rc == KO_ERROR_NOT_SUPPORTED) return CURL_SEEKFUNC_CANTSEEK;
  if (rc != KO_OK) return CURL_SEEKFUNC_FAIL;
  // Sets the count back with the position, so bytes sent again are not counted twice.
  r->bytes_sent = target;
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this on every attempt once the connection is made (proxy
// tunnel and TLS included) and before the request goes out, whether or not
// it ever waits on the socket: the connect callback runs here, once per
// submission, so it always decides before any byte of the response.
int curl_prereq_cb(void *user, char *, char *, int, int) {
  auto *r = static_cast<ko_url_request_t *>(user);
  if (r->stop_requested.load(std::memory_order_acquire)) return CURL_PREREQFUNC_ABORT;
  if (!r->connect_cb || r->connect_cb_called) return CURL_PREREQFUNC_OK;
  // Set before the call, so a redirect or another attempt on the same submission does not run the
  // callback again.
  r->connect_cb_called = 1;
  int rc = r->connect_cb(r->user_data, r);
  if (rc != 0) {
    NET_LOG(ERROR, "URL(%s) request, connection callback failed, %d", r->url, rc);
    // Lets the synchronous loop tell a refusal from a transport error: it reports the request as
    // aborted and tries no other proxy.
    r->connect_refused = 1;
    // On the loop the handler ends the request once libcurl has returned;
    // a synchronous transfer stops here.
    r->stop_requested = 1;
    if (r->handler) r->handler->methods->remove_request(r->handler, r);
    return CURL_PREREQFUNC_ABORT;
  }
  // The callback may have accepted the connection and yet cancelled the request while it ran, so
  // the flag is read once more.
  if (r->stop_requested.load(std::memory_order_acquire)) return CURL_PREREQFUNC_ABORT;
  NET_LOG(DEBUG, "URL(%s) request, connection established", r->url);
  r->state = KO_URL_REQUEST_STATE_CONNECTED;
  return CURL_PREREQFUNC_OK;
}

int curl_progress_cb(void *user, double dltotal, double dlnow, double ultotal, double ulnow) {
  auto *r = static_cast<ko_url_request_t *>(user);
  // Comes before the progress_reported test, so a cancel still works after the single report, and
  // also for requests without a progress callback. A nonzero return makes libcurl abort the
  // transfer.
  if (r->stop_requested.load(std::memory_order_acquire)) return 1;
  if (r->progress_reported) return 0;  // reported once per transfer
  // Both totals are 0 until a size is known; until then nothing is reported and the single report
  // is not used up.
  if (dltotal > 0 || ultotal > 0) {
    if (r->request_type == KO_URL_REQUEST_TYPE_DOWNLOAD && r->range_info)
      r->range_info->from = static_cast<unsigned long>(dlnow);
    long code = 0;
    curl_easy_getinfo(r->curl->handle, CURLINFO_RESPONSE_CODE, &code);
    r->response_code = code;
    if (r->progress_cb) r->progress_cb(r->user_data, dltotal, dlnow, ultotal, ulnow);
    r->progress_reported = true;
  }
  return 0;
}

// Searches by length because trace data has no terminating NUL. The i + n <= size bound keeps each
// comparison inside the buffer, and an empty needle never matches.
bool contains_case(const char *data, size_t size, const char *needle) {
  size_t n = strlen(needle);
  if (n == 0 || n > size) return false;
  for (size_t i = 0; i + n <= size; ++i)
    if (strncasecmp(data + i, needle, n) == 0) return true;
  return false;
}

// The exact-byte counterpart of contains_case, used for the hide text, where case matters.
bool contains(const char *data, size_t size, const char *needle) {
  size_t n = strlen(needle);
  if (n == 0 || n > size) return false;
  for (size_t i = 0; i + n <= size; ++i)
    if (memcmp(data + i, needle, n) == 0) return true;
  return false;
}

// Sent headers that carry credentials are traced without their data: the
// request's own hide text, any (proxy) authorization header and the FTP
// password command.
bool must_hide(ko_url_request_t *r, const char *data, size_t size) {
  if (r->auth_info && r->auth_info->hide_text && contains(data, size, r->auth_info->hide_text))
    return true;
  // Matching anywhere in the block also finds "Proxy-Authorization:", whatever its case.
  if (contains_case(data, size, "authorization:")) return true;
  if (size >= 5 && strncasecmp(data, "PASS ", 5) == 0) return true;
  return false;
}

int curl_trace_cb(CURL *, curl_infotype type, char *data, size_t size, void *user) {
  auto *r = static_cast<ko_url_request_t *>(user);
  const char *kind;
  switch (type) {
    case CURLINFO_TEXT:
      kind = "text";
      break;
    case CURLINFO_HEADER_IN:
      kind = "rcv head";
      break;
    case CURLINFO_HEADER_OUT:
      kind = "snd head";
      break;
    // Body and TLS data are not traced.
    default:
      return 0;
  }
  char line[256];
  int n = snprintf(line, sizeof line, "%s %ld ", kind, static_cast<long>(size));
  if (n < 0) return 0;
  // snprintf returns the length it wanted, which can exceed the buffer, so the start position is
  // clamped to the last byte.
  size_t used = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (!(type == CURLINFO_HEADER_OUT && must_hide(r, data, size))) {
    // Stops at index 255 to leave room for the NUL, so a long block is cut while the prefix still
    // shows its full size: 900 sent bytes start with "snd head 900 ".
    for (size_t i = 0; i < size && used < 255; ++i) {
      char c = data[i];
      // CR, LF and other unprintable bytes become spaces, which keeps a whole header block on one
      // log line.
      line[used++] = (c >= ' ' && c <= '~') ? c : ' ';
    }
  }
  line[used] = '\0';
  ko_curl_trace_log(nullptr, line);
  return 0;
}

// Also cleans up a request that create only half built, so null members are accepted. The easy
// handle goes first: its options can point at post_fields and at the request itself, and libcurl
// may still call callbacks during cleanup. The infos given to the setters are not freed here.
int curl_destroy(ko_url_request_t *r) {
  if (r->curl) ko_curl_release(r->curl);
  free(r->url);
  free(r->post_fields);
  delete r;
  return KO_OK;
}

// Like the setters below, it stores the caller's pointer and makes no copy, so the info has to
// outlive its use by the request. Null leaves the earlier info in place and still returns KO_OK.
// The value reaches libcurl at the next prepare.
int curl_set_auth(ko_url_request_t *r, ko_url_auth_info_t *info) {
  if (info) r->auth_info = info;
  return KO_OK;
}
int curl_set_ssl(ko_url_request_t *r, ko_url_ssl_info_t *info) {
  if (info) r->ssl_info = info;
  return KO_OK;
}
int curl_set_range(ko_url_request_t *r, ko_url_range_info_t *info) {
  if (info) r->range_info = info;
  return KO_OK;
}
int curl_set_resolve(ko_url_request_t *r, ko_url_resolve_info_t *info) {
  if (info) r->resolve_info = info;
  return KO_OK;
}
int curl_get_encoded_payload(ko_url_request_t *r, const char *text, char **out) {
  if (!r || !text || !out) return KO_ERROR_BAD_ARGUMENT;
  *out = curl_easy_escape(r->curl ? r->curl->handle : nullptr, text, 0);
  return *out ? KO_OK : KO_ERROR_NO_MEMORY;
}
int curl_free_string(ko_url_request_t *, char *text) {
  if (!text) return KO_ERROR_BAD_ARGUMENT;
  curl_free(text);
  return KO_OK;
}

// The entries are matched by position, so their order must follow the fields of
// ko_url_request_methods_t.
const ko_url_request_methods_t curl_request_methods = {curl_destroy,
                                                       curl_set_auth,
                                                       curl_set_ssl,
                                                       curl_set_range,
                                                       ko_curl_request_set_proxy_list,
                                                       curl_set_resolve,
                                                       curl_get_encoded_payload,
                                                       curl_free_string};

// Sets the header list as well as the body, according to the request type. It needs the stream's
// size up front, so a stream that cannot report one fails the request before anything is sent.
int set_body(ko_url_request_t *r, ko_url_info_t *info) {
  ko_curl_t *curl = r->curl;
  CURL *h = curl->handle;
  ko_stream_t *in = input_stream(r);
  uint64_t stream_size = 0;
  if (in) {
    int rc = ko_stream_get_size(in, &stream_size);
    if (rc != KO_OK) return rc;
  }
  r->post_sent = 0;
  r->post_length = r->post_fields ? strlen(r->post_fields) : 0;
  std::string host;
  try {
    host = std::string("Host: ") + (info->ip_address ? info->ip_address->address : info->host);
  } catch (...) {
    return KO_ERROR_NO_MEMORY;
  }
  int rc = KO_OK;
  switch (r->request_type) {
    case KO_URL_REQUEST_TYPE_DOWNLOAD:
      // Empties the list left by an earlier transfer; without this, preparing a request again
      // would send its headers twice.
      ko_curl_slist_release(curl);
      rc = ko_curl_set_custom_header(curl, r->custom_headers);
      if (rc == KO_OK) rc = ko_curl_set_header(curl);
      return rc;
    case KO_URL_REQUEST_TYPE_PROBE:
      return KO_OK;
    case KO_URL_REQUEST_TYPE_AGENT_SERVER:
      if (in) {
        ko_curl_slist_release(curl);
        static const char *const fixed[] = {"Accept: application/octet-stream",
                                            "Accept-Language: en-us"};
        for (const char *line : fixed)
          if ((rc = ko_curl_set_slist_append(curl, line)) != KO_OK) return rc;
        if ((rc = ko_curl_set_slist_append(curl, host.c_str())) != KO_OK) return rc;
        if ((rc = ko_curl_set_slist_append(curl, "Content-Type: application/octet-stream")) !=
            KO_OK)
          return rc;
        if ((rc = ko_curl_set_custom_header(curl, r->custom_headers)) != KO_OK) return rc;
        ko_curl_set_header(curl);
      }
      break;
    case KO_URL_REQUEST_TYPE_POST:
    case KO_URL_REQUEST_TYPE_DELETE:
      ko_curl_slist_release(curl);
      if ((rc = ko_curl_set_slist_append(curl, host.c_str())) != KO_OK) return rc;
      // Replaces only the verb. The CURLOPT_POST below still makes libcurl send a body, so a
      // DELETE is sent like a POST with another name.
      if (r->request_type == KO_URL_REQUEST_TYPE_DELETE)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      if ((rc = ko_curl_set_custom_header(curl, r->custom_headers)) != KO_OK) return rc;
      ko_curl_set_header(curl);
      break;
    default:
      return KO_OK;
  }
  // The declared size is what is sent. Post fields alone go from their own
  // buffer; with an input stream both go through the read callback, post
  // fields first.
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (in) {
    // Null post fields make libcurl fetch the body from curl_read_cb. The size covers both
    // sources: a 100-byte stream with 20 bytes of post fields is declared as 120.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(stream_size + r->post_length));
  } else {
    r->post_length = 0;  // libcurl reads the buffer itself
    // Measured again because post_length was just zeroed.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r->post_fields ? strlen(r->post_fields) : 0));
    // Null would send libcurl to the read callback, so a request without post fields passes an
    // empty text instead.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r->post_fields ? r->post_fields : "");
  }
  return KO_OK;
}

}  // namespace

// The protocol is settled before anything is allocated, so a URL it cannot be read from fails
// early. The easy handle is not made until prepare, and *out is written only on success.
int ko_curl_url_request_create(const char *url, ko_url_request_t **out) {
  if (!url || !out) return KO_ERROR_BAD_ARGUMENT;
  ko_url_protocol_type type;
  int rc = ko_url_utils_get_protocol_type(url, &type);
  if (rc != KO_OK) return rc;
  auto *r = new (std::nothrow) ko_url_request_t;
  if (!r) {
    NET_LOG(CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  r->methods = &curl_request_methods;
  r->protocol_type = type;
  r->url = dup_text(url);
  if (!r->url || ko_curl_create(&r->curl) != KO_OK) {
    curl_destroy(r);
    return KO_ERROR_NO_MEMORY;
  }
  *out = r;
  return KO_OK;
}

// Has to run before each submission, because ko_curl_init wipes every option of a reused handle.
// After the URL information is created the steps are chained through rc rather than returning
// early, so the release at the end is reached on each path.
int ko_curl_request_prepare(ko_url_request_t *r) {
  int rc = ko_curl_init(r->curl);
  if (rc != KO_OK) return rc;
  ko_url_info_t *info = nullptr;
  rc = ko_url_utils_url_info_create(r->url, 1, &info);
  if (rc != KO_OK) return rc;
  ko_curl_t *curl = r->curl;
  r->bytes_received = 0;
  r->bytes_sent = 0;
  r->progress_reported = false;
  r->resolve_applied = 0;
  r->stop_requested = 0;
  r->connect_cb_called = 0;
  r->connect_refused = 0;
  r->body_checked = false;
  r->body_dropped = false;
  // Comes first among the options: it turns the proxy off and clears the certificate mark, which
  // the proxy and certificate steps below may then set.
  rc = ko_curl_set_url(curl, r->request_type, r->protocol_type, r->connect_timeout,
                       r->total_timeout, r->fresh_connect, info, nullptr);
  // Stores the way back from the bare easy handle to this request, read by
  // ko_curl_get_private_data.
  if (rc == KO_OK) rc = ko_curl_set_private_data(curl, r);
  if (rc == KO_OK && r->trace) rc = ko_curl_set_curltrace_cb(curl, curl_trace_cb, r);
  if (rc == KO_OK && r->proxy_list) rc = set_proxy(r, 0);
  if (rc == KO_OK && r->auth_info) rc = ko_curl_set_url_auth_info(curl, r->auth_info);
  if (rc == KO_OK && r->ssl_info) rc = ko_curl_set_url_cert_path(curl, r->ssl_info);
  if (rc == KO_OK) {
    ko_curl_set_url_read_cb(curl, curl_read_cb, r);
    ko_curl_set_seek_cb(curl, curl_seek_cb, r);
    // Always our write callback: without an output stream the body is
    // dropped instead of going to the process's standard output.
    ko_curl_set_url_write_cb(curl, curl_write_cb, r);
  }
  if (rc == KO_OK && r->connect_cb) {
    curl_easy_setopt(curl->handle, CURLOPT_PREREQFUNCTION, curl_prereq_cb);
    curl_easy_setopt(curl->handle, CURLOPT_PREREQDATA, r);
  }
  if (rc == KO_OK && r->progress_cb) {
    ko_curl_set_url_progress_cb(curl, curl_progress_cb, r);
  } else if (rc == KO_OK) {
    // A cancel of a synchronous transfer still needs a callback to stop it.
    ko_curl_set_url_progress_cb(curl, curl_progress_cb, r);
    // Marks the single report as already made, so curl_progress_cb does nothing but look for a
    // cancel.
    r->progress_reported = true;
  }
  if (rc == KO_OK && r->range_info && r->request_type == KO_URL_REQUEST_TYPE_DOWNLOAD)
    rc = ko_curl_set_range(curl, r->range_info->from, r->range_info->to);
  // Needs the URL information for the Host line, so it has to come before the release.
  if (rc == KO_OK && r->protocol_type == KO_URL_PROTOCOL_HTTP) rc = set_body(r, info);
  ko_url_utils_url_info_release(info);
  return rc;
}

// A clean libcurl result is necessary but not enough. HTTP also needs status 200, with 202
// accepted for agent-server requests, so a 204 counts as failure. FTP replies up to 400 pass, and
// other protocols are judged by the libcurl result alone.
int is_curl_perform_success(ko_url_request_t *r, CURLcode code, long response) {
  if (code != CURLE_OK) return 0;
  if (r->protocol_type == KO_URL_PROTOCOL_HTTP) {
    // A byte range is answered with its part.
    if (r->request_type == KO_URL_REQUEST_TYPE_DOWNLOAD && r->range_info && response == 206)
      return 1;
    if (r->request_type == KO_URL_REQUEST_TYPE_AGENT_SERVER)
      return response == 200 || response == 202;
    return response == 200;
  }
  if (r->protocol_type == KO_URL_PROTOCOL_FTP) return response <= 400;
  return 1;
}

// The proxy asked for credentials and refused the ones it got (some
// proxies answer that with 401): the next proxy may take the request.
int proxy_refused_credentials(ko_url_request_t *r, long response, long connect) {
  if (!r->proxy_list) return 0;
  if (connect == 407 || response == 407) return 1;
  // A 401 normally comes from the origin server. It counts as the proxy's only if libcurl recorded
  // authentication methods offered by a proxy, which leaves this value nonzero.
  long asked = 0;
  if (response == 401 && r->curl && r->curl->handle)
    curl_easy_getinfo(r->curl->handle, CURLINFO_PROXYAUTH_AVAIL, &asked);
  return asked != 0;
}

// Changes proxy only for failures another proxy might avoid: the proxy cannot be resolved or
// reached, it refuses the tunnel with 403, it answers 504, or it rejects the credentials. A
// timeout is not among them. The write callback passes CURLE_OK, which leaves just the status
// tests.
int should_go_to_next_proxy(ko_url_request_t *r, CURLcode code, long response, long connect) {
  if (!r->proxy_list) return 0;
  if (r->protocol_type == KO_URL_PROTOCOL_HTTP) {
    // The file is missing at the origin, so another proxy would give the same answer; 550 below is
    // the FTP equivalent.
    if (response == 404) return 0;
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || connect == 403 ||
           response == 504 || proxy_refused_credentials(r, response, connect);
  }
  if (r->protocol_type == KO_URL_PROTOCOL_FTP) {
    if (response == 550) return 0;
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
  }
  return 0;
}

// Blocks until the request succeeds, is refused by the connect callback, or runs out of proxies to
// try. The result is one of the KO_ERROR_NETWORK_REQUEST codes, so success is
// KO_ERROR_NETWORK_REQUEST_SUCCEEDED and must not be tested against KO_OK.
int ko_curl_request_sync_transfer(ko_url_request_t *r) {
  int outcome;
  for (;;) {
    ko_curl_set_ipresolve(r->curl, CURL_IPRESOLVE_WHATEVER);
    // The total timeout applies to each attempt, not to the loop: with the default of 600 seconds,
    // three proxies can take up to 1800 seconds.
    CURLcode code = curl_easy_perform(r->curl->handle);
    // Tested before the status is read, as a refusal stops the request before it is sent and
    // leaves no response to judge.
    if (r->connect_refused) {
      NET_LOG(DEBUG, "URL(%s) request cancelled", r->url);
      r->response_code = -1;
      outcome = KO_ERROR_NETWORK_REQUEST_ABORTED;
      break;
    }
    long response = 0, connect = 0;
    ko_curl_get_http_response_code(r->curl, &response);
    ko_curl_get_http_connect_code(r->curl, &connect);
    r->response_code = response;
    if (is_curl_perform_success(r, code, response)) {
      NET_LOG(DEBUG, "URL(%s) request, completed with Response %ld", r->url, response);
      // Only a successful attempt reaches this, so a proxy that failed is not recorded.
      ko_curl_request_store_last_proxy(r);
      outcome = KO_ERROR_NETWORK_REQUEST_SUCCEEDED;
      break;
    }
    NET_LOG(NOTICE, "URL(%s) request, failed with curl error %d, Response %ld, Connect code %ld,",
            r->url, static_cast<int>(code), response, connect);
    ko_net_dump_curl_log_stack();
    // A cancelled request must not start again on another proxy. If set_proxy cannot supply a next
    // one, the request ends as failed with the last response code kept.
    if (!r->stop_requested && should_go_to_next_proxy(r, code, response, connect) &&
        set_proxy(r, 1) == KO_OK)
      continue;
    outcome = KO_ERROR_NETWORK_REQUEST_FAILED;
    break;
  }
  return outcome;
}

extern "C" KO_API int ko_url_request_get_source_ip_info(ko_url_request_t *r, char **text) {
  if (!r || !text || !r->curl || !r->curl->handle) {
    NET_LOG(ERROR, "Invalid Argument");
    return KO_ERROR_BAD_ARGUMENT;
  }
  char *ip = nullptr;
  CURLcode code = curl_easy_getinfo(r->curl->handle, CURLINFO_LOCAL_IP, &ip);
  // The address is empty until the handle has made a connection, so a call before that ends here
  // even though libcurl reports no error.
  if (code != CURLE_OK || !ip || !*ip) {
    NET_LOG(DEBUG, "curl_easy_getinfo for CURLINFO_LOCAL_IP failed with error <%d>",
            static_cast<int>(code));
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  *text = dup_text(ip);
  return *text ? KO_OK : KO_ERROR_NO_MEMORY;
}
