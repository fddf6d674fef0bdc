// Records shared by the parts of the network library: the request, the
// request handler and their method tables.
#ifndef KO_CORE_NETWORK_KO_NETWORK_INTERNAL_H
#define KO_CORE_NETWORK_KO_NETWORK_INTERNAL_H

#include <uv.h>

#include <atomic>
#include <string>

#include "ko/ko_network.h"
#include "ko/ko_variant.h"
#include "ko_curl.h"

extern "C" {

typedef struct ko_url_request_methods_s {
  int (*destroy)(ko_url_request_t *request);
  int (*set_url_auth_info)(ko_url_request_t *request, ko_url_auth_info_t *info);
  int (*set_ssl_info)(ko_url_request_t *request, ko_url_ssl_info_t *info);
  int (*set_range_info)(ko_url_request_t *request, ko_url_range_info_t *info);
  int (*set_proxy_info)(ko_url_request_t *request, struct ko_proxy_list_s *list);
  int (*set_resolve_info)(ko_url_request_t *request, ko_url_resolve_info_t *info);
  int (*get_encoded_payload)(ko_url_request_t *request, const char *text, char **out);
  int (*free_curl_string)(ko_url_request_t *request, char *text);
} ko_url_request_methods_t;

typedef struct ko_url_request_handler_methods_s {
  int (*start)(ko_url_request_handler_t *handler);
  int (*stop)(ko_url_request_handler_t *handler);
  int (*is_running)(ko_url_request_handler_t *handler, int *flag);
  int (*release)(ko_url_request_handler_t *handler);
  int (*create_request)(ko_url_request_handler_t *handler, const char *url,
                        ko_url_request_t **request);
  int (*submit_request)(ko_url_request_handler_t *handler, ko_url_request_t *request,
                        ko_url_request_final_cb callback, void *user_data);
  int (*remove_request)(ko_url_request_handler_t *handler, ko_url_request_t *request);
  int (*query_request_state)(ko_url_request_handler_t *handler, ko_url_request_t *request,
                             int *state);
} ko_url_request_handler_methods_t;

struct ko_url_request_handler_s {
  const ko_url_request_handler_methods_t *methods;
  std::atomic<int> ref_count;
};

}  // extern "C"

// Members of a local file request.
struct ko_local_request_part {
  uv_fs_t open_request;
  uv_fs_t read_request;
  uv_file file = -1;
  int64_t total_size = 0;
  int64_t downloaded = 0;
  char buffer[1024];
  char *path = nullptr;
  bool stop = false;
  int status = 0;
};

struct ko_url_request_s {
  const ko_url_request_methods_t *methods = nullptr;
  int trace = 0;
  long total_timeout = 0;
  long connect_timeout = 0;
  int fresh_connect = 0;
  int protocol_type = 0;
  int request_type = 0;
  ko_url_request_progress_cb progress_cb = nullptr;
  ko_url_request_streams_t *streams = nullptr;
  ko_url_request_connect_cb connect_cb = nullptr;
  ko_url_request_final_cb final_cb = nullptr;
  std::atomic<int> state{KO_URL_REQUEST_STATE_CREATED};
  char *url = nullptr;
  char *post_fields = nullptr;
  ko_table_t *custom_headers = nullptr;
  void *user_data = nullptr;
  ko_url_request_handler_t *handler = nullptr;
  std::atomic<int> ref_count{1};
  std::atomic<long> response_code{0};
  ko_url_auth_info_t *auth_info = nullptr;
  ko_url_resolve_info_t *resolve_info = nullptr;
  ko_url_ssl_info_t *ssl_info = nullptr;
  struct ko_proxy_list_s *proxy_list = nullptr;
  size_t proxy_count = 0;
  size_t proxy_index = 0;
  ko_url_range_info_t *range_info = nullptr;
  ko_curl_t *curl = nullptr;
  int connect_cb_called = 0;
  // Set when the connect callback refused the connection: the submission
  // ends cancelled.
  int connect_refused = 0;

  // Failover bookkeeping of one submission: the first proxy tried and how
  // many were tried, so that each fitting proxy is tried once.
  size_t proxy_first = 0;
  size_t proxy_tried = 0;
  int resolve_applied = 0;
  // The body sent for types 0, 3 and 4 when post fields and an input stream
  // go together: the post fields first, then the stream.
  size_t post_sent = 0;
  size_t post_length = 0;
  // Figures of the current transfer.
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  bool progress_reported = false;
  // Decided at the first body bytes of an attempt: a body whose status
  // makes the request fail over to a next proxy is not written.
  bool body_checked = false;
  bool body_dropped = false;
  // Set while a cancel waits for libcurl to return from a callback.
  int cancel_pending = 0;
  // Set while the request sits on the multi handle.
  int on_multi = 0;
  // Set by a cancel of a synchronous transfer; the data callbacks abort.
  std::atomic<int> stop_requested{0};

  ko_local_request_part local;
};

// Drops one reference; the last one releases the request's memory.
void ko_url_request_drop_ref(ko_url_request_t *request);

// Curl backend of a request (easy handle preparation, callbacks, the
// synchronous transfer, failover).
int ko_curl_url_request_create(const char *url, ko_url_request_t **request);
int ko_curl_request_prepare(ko_url_request_t *request);
int ko_curl_request_sync_transfer(ko_url_request_t *request);
// Picks the proxy for the next attempt (advance 0: the current index);
// 14 when every fitting proxy was tried.
int set_proxy(ko_url_request_t *request, int advance);
int ko_curl_request_set_proxy_list(ko_url_request_t *request, struct ko_proxy_list_s *list);
void ko_curl_request_store_last_proxy(ko_url_request_t *request);
int is_curl_perform_success(ko_url_request_t *request, CURLcode code, long response_code);
int proxy_refused_credentials(ko_url_request_t *request, long response_code, long connect_code);
int should_go_to_next_proxy(ko_url_request_t *request, CURLcode code, long response_code,
                            long connect_code);
// 1 when the walk of the proxy list has a fitting proxy left to try.
int has_next_proxy(ko_url_request_t *request);

// Handlers.
int ko_curl_request_handler_create(ko_event_loop_t *loop, ko_url_request_handler_t **out);
int ko_local_request_handler_create(ko_event_loop_t *loop, ko_url_request_handler_t **out);
int ko_local_url_request_create(const char *url, ko_url_request_t **request);
// The path a file URL names (percent-decoded); 1010 for another host or a
// bad escape, 1 for no path.
int ko_local_url_path(const char *url, std::string *path);

// Handler table.
int ko_url_request_handlers_create(ko_url_request_handlers_t **out);
int ko_url_request_handlers_release(ko_url_request_handlers_t *table);
int ko_url_request_handlers_add_rh(ko_url_request_handlers_t *table, int index,
                                   ko_url_request_handler_t *handler);
int ko_url_request_handlers_remove_rh(ko_url_request_handlers_t *table, int index,
                                      ko_url_request_handler_t **out);
int ko_url_request_handlers_get_rh(ko_url_request_handlers_t *table, int index,
                                   ko_url_request_handler_t **out);
int ko_url_request_handlers_start_all(ko_url_request_handlers_t *table);
int ko_url_request_handlers_stop_all(ko_url_request_handlers_t *table);

#endif  // KO_CORE_NETWORK_KO_NETWORK_INTERNAL_H
