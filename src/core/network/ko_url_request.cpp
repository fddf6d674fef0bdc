// The public request interface: options, records, callbacks, sending and
// releasing. The request's handler does the work.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ko_net_log.h"
#include "ko_network_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Public C entry points of a request. Each checks its arguments, then stores a value in the
// record, calls the backend through the request's method table, or passes the request to its
// handler. Text is copied, while callbacks and the streams record are kept as plain pointers. The
// atomic state decides what is allowed: URL, post fields and a new submission are refused while a
// request is submitted or connected, and release is refused unless it is created, done or
// cancelled. The reference count decides when the memory goes.
int invalid() {
  NET_LOG(ERROR, "Invalid Argument");
  return KO_ERROR_BAD_ARGUMENT;
}

// The atomic state is read once into a local, so both comparisons judge the same value even if
// another thread moves the request on in between.
bool in_flight(const ko_url_request_t *r) {
  int state = r->state;
  return state == KO_URL_REQUEST_STATE_SUBMITTED || state == KO_URL_REQUEST_STATE_CONNECTED;
}

// Runs f and turns std::bad_alloc into a return code, so that a failed allocation does not leave
// the extern "C" functions as an exception.
template <typename F>
int guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // namespace

void ko_url_request_drop_ref(ko_url_request_t *r) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order lets the thread that destroys the request see what other holders
  // wrote before they let go.
  if (r->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (r->custom_headers) ko_table_release(r->custom_headers);
  r->custom_headers = nullptr;
  r->methods->destroy(r);
}

extern "C" {

KO_API int ko_url_request_add_ref(ko_url_request_t *r) {
  if (!r) return invalid();
  r->ref_count.fetch_add(1, std::memory_order_acq_rel);
  return KO_OK;
}

// A request can go when it was never sent (or its submission failed), or
// once it is done or cancelled.
KO_API int ko_url_request_release(ko_url_request_t *r) {
  if (!r) return invalid();
  int state = r->state;
  if (state != KO_URL_REQUEST_STATE_CREATED && state != KO_URL_REQUEST_STATE_DONE &&
      state != KO_URL_REQUEST_STATE_CANCELLED)
    return KO_ERROR_NETWORK_REQUEST_BUSY;
  // Read before the drop, because the request may be freed by the next line and must not be
  // touched after it.
  bool last = r->ref_count.load(std::memory_order_acquire) == 1;
  ko_url_request_drop_ref(r);
  // Busy here means that other references remain, but the caller's own is gone: with a count of 2
  // the call leaves 1 and returns busy. The busy above is different, as nothing was dropped there.
  return last ? KO_OK : KO_ERROR_NETWORK_REQUEST_BUSY;
}

KO_API int ko_url_request_set_option(ko_url_request_t *r, int code, long value) {
  if (!r) return invalid();
  switch (code) {
    case KO_URL_REQUEST_OPTION_TYPE:
      if (value < KO_URL_REQUEST_TYPE_AGENT_SERVER || value > KO_URL_REQUEST_TYPE_DELETE)
        return KO_ERROR_UNSUPPORTED_VALUE;
      r->request_type = static_cast<int>(value);
      return KO_OK;
    case KO_URL_REQUEST_OPTION_TRACE:
      // Any nonzero value is stored as 1, and fresh_connect is treated the same way.
      r->trace = value ? 1 : 0;
      return KO_OK;
    case KO_URL_REQUEST_OPTION_TOTAL_TIMEOUT:
      if (value < 0) return KO_ERROR_UNSUPPORTED_VALUE;
      r->total_timeout = value;
      return KO_OK;
    case KO_URL_REQUEST_OPTION_CONNECT_TIMEOUT:
      if (value < 0) return KO_ERROR_UNSUPPORTED_VALUE;
      r->connect_timeout = value;
      return KO_OK;
    case KO_URL_REQUEST_OPTION_FRESH_CONNECT:
      r->fresh_connect = value ? 1 : 0;
      return KO_OK;
    default:
      return KO_ERROR_UNSUPPORTED_VALUE;
  }
}

KO_API int ko_url_request_set_url(ko_url_request_t *r, const char *url) {
  if (!r || !url) return invalid();
  // Setting the URL the request already has succeeds even while it is in flight, since this test
  // comes before the busy check.
  if (r->url && strcmp(r->url, url) == 0) return KO_OK;
  ko_url_protocol_type type;
  // The protocol type is fixed for the request. An http URL may be replaced by an https one, as
  // both map to the HTTP type, but not by an ftp one.
  if (ko_url_utils_get_protocol_type(url, &type) != KO_OK || type != r->protocol_type)
    return KO_ERROR_NETWORK_BAD_URL;
  if (in_flight(r)) return KO_ERROR_NETWORK_REQUEST_BUSY;
  if (type == KO_URL_PROTOCOL_FILE) {
    std::string path;
    // Building the std::string path can throw, hence the guard around the call.
    int rc = guarded([&] { return ko_local_url_path(url, &path); });
    if (rc != KO_OK) return rc;
    char *copy = ko::mem_strdup(path.c_str());
    if (!copy) return KO_ERROR_NO_MEMORY;
    free(r->local.path);
    r->local.path = copy;
  }
  // The copy is made before the old text is freed, so when memory runs out the request still has
  // its previous URL.
  char *copy = ko::mem_strdup(url);
  if (!copy) return KO_ERROR_NO_MEMORY;
  free(r->url);
  r->url = copy;
  return KO_OK;
}

KO_API int ko_url_request_set_post_fields(ko_url_request_t *r, const char *text) {
  if (!r || !text) return invalid();
  if (in_flight(r)) return KO_ERROR_NETWORK_REQUEST_BUSY;
  // Copying first keeps the old fields on failure and also allows text to point into the current
  // post_fields.
  char *copy = ko::mem_strdup(text);
  if (!copy) return KO_ERROR_NO_MEMORY;
  free(r->post_fields);
  r->post_fields = copy;
  return KO_OK;
}

// Adds a header or replaces the one of the same name. Colons are refused in the name only, so the
// value "a:b" passes while the name "X-A:" does not.
KO_API int ko_url_request_add_custom_header(ko_url_request_t *r, const char *name,
                                            const char *value) {
  if (!r || !name || !value) return invalid();
  // A header line is one line: a name or value holding a line break would
  // add headers of its own.
  if (strpbrk(name, "\r\n:") || strpbrk(value, "\r\n") || !*name) return KO_ERROR_BAD_ARGUMENT;
  // The table is created with the first header, so custom_headers stays null for a request without
  // any.
  if (!r->custom_headers) {
    int rc = ko_table_create(&r->custom_headers);
    if (rc != KO_OK) return rc;
  }
  ko_variant_t *v = nullptr;
  int rc = ko_variant_create_from_string(value, strlen(value), &v);
  if (rc != KO_OK) return rc;
  // The old entry is removed first so that the new value takes its place. The result is ignored
  // because the name may well be absent.
  ko_table_remove_entry(r->custom_headers, name);
  rc = ko_table_add_entry(r->custom_headers, name, v);
  // The variant made here is released whether or not the table accepted it.
  ko_variant_release(v);
  return rc;
}

KO_API int ko_url_request_set_url_auth_info(ko_url_request_t *r, ko_url_auth_info_t *info) {
  if (!r || !info) return invalid();
  return r->methods->set_url_auth_info(r, info);
}

KO_API int ko_url_request_set_ssl_info(ko_url_request_t *r, ko_url_ssl_info_t *info) {
  if (!r || !info) return invalid();
  return r->methods->set_ssl_info(r, info);
}

KO_API int ko_url_request_set_range_info(ko_url_request_t *r, ko_url_range_info_t *info) {
  if (!r || !info) return invalid();
  return r->methods->set_range_info(r, info);
}

KO_API int ko_url_request_set_resolve_info(ko_url_request_t *r, ko_url_resolve_info_t *info) {
  if (!r || !info) return invalid();
  return r->methods->set_resolve_info(r, info);
}

// Unlike the other record setters, this one lets a null list through to the backend.
KO_API int ko_url_request_set_proxy_info(ko_url_request_t *r, struct ko_proxy_list_s *list) {
  if (!r) return invalid();
  return r->methods->set_proxy_info(r, list);
}

KO_API int ko_url_request_set_io_callback(ko_url_request_t *r, ko_url_request_streams_t *streams) {
  if (!r || !streams) return invalid();
  // Only the pointer is kept, so the record must outlive its use by the request.
  r->streams = streams;
  return KO_OK;
}

KO_API int ko_url_request_set_progress_callback(ko_url_request_t *r,
                                                ko_url_request_progress_cb callback) {
  if (!r || !callback) return invalid();
  r->progress_cb = callback;
  return KO_OK;
}

KO_API int ko_url_request_set_connect_callback(ko_url_request_t *r,
                                               ko_url_request_connect_cb callback) {
  if (!r) return invalid();
  // Null is accepted here and removes the callback.
  r->connect_cb = callback;
  return KO_OK;
}

KO_API int ko_url_request_send(ko_url_request_t *r, ko_url_request_final_cb callback,
                               void *user_data) {
  if (!r || !callback || !r->handler) return invalid();
  if (in_flight(r)) return KO_ERROR_NETWORK_REQUEST_BUSY;
  return guarded(
      [&] { return ko_url_request_handler_submit_request(r->handler, r, callback, user_data); });
}

// Submits with a null final callback, which ko_url_request_send refuses, and calls the handler's
// method directly.
KO_API int ko_url_request_sync_send(ko_url_request_t *r, void *user_data) {
  if (!r || !r->handler) return invalid();
  if (in_flight(r)) return KO_ERROR_NETWORK_REQUEST_BUSY;
  return guarded(
      [&] { return r->handler->methods->submit_request(r->handler, r, nullptr, user_data); });
}

KO_API int ko_url_request_restart(ko_url_request_t *r) {
  if (!r || !r->handler) return invalid();
  if (in_flight(r)) return KO_ERROR_NETWORK_REQUEST_BUSY;
  // A restart reuses the stored final callback and user data, so a request that has no final
  // callback cannot be restarted.
  if (!r->final_cb) return KO_ERROR_CONDITION_FAILED;
  return guarded([&] {
    return ko_url_request_handler_submit_request(r->handler, r, r->final_cb, r->user_data);
  });
}

KO_API int ko_url_request_cancel(ko_url_request_t *r) {
  if (!r || !r->handler) return invalid();
  // No state is checked here; the handler decides what a cancel means for the request's current
  // state.
  return ko_url_request_handler_remove_request(r->handler, r);
}

KO_API int ko_url_request_query_state(ko_url_request_t *r, int *state) {
  if (!r || !state || !r->handler) return invalid();
  return ko_url_request_handler_query_request_state(r->handler, r, state);
}

KO_API int ko_url_request_query_current_response_code(ko_url_request_t *r, long *code) {
  if (!r || !code) return invalid();
  *code = r->response_code;
  return KO_OK;
}

KO_API int ko_url_request_get_encoded_payload(ko_url_request_t *r, const char *text, char **out) {
  if (!r || !text || !out) return invalid();
  // A backend may leave this method null, which is reported as not supported. The same holds for
  // free_curl_string.
  if (!r->methods->get_encoded_payload) return KO_ERROR_NOT_SUPPORTED;
  return r->methods->get_encoded_payload(r, text, out);
}

KO_API int ko_url_request_free_curl_string(ko_url_request_t *r, char *text) {
  if (!r || !text) return invalid();
  if (!r->methods->free_curl_string) return KO_ERROR_NOT_SUPPORTED;
  return r->methods->free_curl_string(r, text);
}

KO_API int ko_url_response_message(ko_url_request_t *) {
  return invalid();
}

// Returns 1 or 0 as a verdict on the response code, not an error code, so a null request gives 0.
// For HTTP, 202 counts as success only with the agent server type: 202 gives 1 there and 0 for a
// GET. For FTP, 226 gives 1 and 550 gives 0.
KO_API int ko_url_request_get_result(ko_url_request_t *r, long code) {
  if (!r) return 0;
  switch (r->protocol_type) {
    case KO_URL_PROTOCOL_HTTP:
      if (r->request_type == KO_URL_REQUEST_TYPE_AGENT_SERVER) return code == 200 || code == 202;
      return code == 200;
    case KO_URL_PROTOCOL_FTP:
      return code <= 400;
    case KO_URL_PROTOCOL_FILE:
    case KO_URL_PROTOCOL_UNC:
      return code == 200;
    default:
      return 0;
  }
}

}  // extern "C"
