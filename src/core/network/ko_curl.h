// The libcurl easy-handle wrapper: one transfer's handle, its request-header
// list and resolve list, and the setters that apply a request's settings as
// libcurl options.
#ifndef KO_CORE_NETWORK_KO_CURL_H
#define KO_CORE_NETWORK_KO_CURL_H

#include <curl/curl.h>

#include "ko/ko_logger.h"
#include "ko/ko_network.h"
#include "ko/ko_variant.h"
#include "ko_url_utils.h"

struct ko_proxy_s;

extern "C" {

typedef struct ko_curl_s {
  CURL *handle;  // made on the first init
  struct curl_slist *headers;
  struct curl_slist *resolve;
  int request_type;
  int protocol_type;
  int certificate_set;
  int init_state;  // 0 after a successful init, 2 when making the handle failed
} ko_curl_t;

// libcurl's process-wide state is made once, by whichever thread comes
// first, and never torn down: another thread may be inside a transfer.
void ko_curl_global_init();

int ko_curl_create(ko_curl_t **out);
int ko_curl_init(ko_curl_t *curl);
int ko_curl_release(ko_curl_t *curl);
int ko_curl_set_slist_append(ko_curl_t *curl, const char *line);
int ko_curl_set_header(ko_curl_t *curl);
int ko_curl_slist_release(ko_curl_t *curl);
int ko_curl_set_custom_header(ko_curl_t *curl, ko_table_t *table);
int ko_curl_set_post_fields(ko_curl_t *curl, const char *text);
int ko_curl_set_url(ko_curl_t *curl, int request_type, int protocol_type, long connect_timeout,
                    long total_timeout, int fresh_connect, ko_url_info_t *info,
                    ko_logger_t *logger);
// Clears every proxy option and proxy credential of the handle.
int ko_curl_clear_proxy_info(ko_curl_t *curl);
int ko_curl_set_proxy_info(ko_curl_t *curl, struct ko_proxy_s *proxy, ko_logger_t *logger);
int ko_curl_set_resolve_info(ko_curl_t *curl, const ko_url_resolve_info_t *info);
int ko_curl_set_url_auth_info(ko_curl_t *curl, const ko_url_auth_info_t *info);
int ko_curl_set_url_cert_path(ko_curl_t *curl, const ko_url_ssl_info_t *info);
int ko_curl_set_url_read_cb(ko_curl_t *curl, curl_read_callback function, void *data);
int ko_curl_set_url_write_cb(ko_curl_t *curl, curl_write_callback function, void *data);
int ko_curl_set_url_header_cb(ko_curl_t *curl, curl_write_callback function, void *data);
int ko_curl_set_seek_cb(ko_curl_t *curl, curl_seek_callback function, void *data);
int ko_curl_set_url_progress_cb(ko_curl_t *curl, curl_progress_callback function, void *data);
int ko_curl_set_curltrace_cb(ko_curl_t *curl, curl_debug_callback function, void *data);
int ko_curl_set_range(ko_curl_t *curl, unsigned long from, unsigned long to);
int ko_curl_set_private_data(ko_curl_t *curl, void *request);
int ko_curl_get_private_data(CURL *handle, void **request);
int ko_curl_set_ipresolve(ko_curl_t *curl, long value);
int ko_curl_get_http_response_code(ko_curl_t *curl, long *code);
int ko_curl_get_http_connect_code(ko_curl_t *curl, long *code);
int ko_curl_get_error_message(CURLcode code, const char **text);
int ko_curl_get_encoded_payload(ko_curl_t *curl, const char *text, char **out);
void ko_curl_free(void *text);
void ko_curl_get_http_response_message();
void set_connection_to_tear_down_for_windows_less_than_6(ko_curl_t *curl);
void ko_curl_trace_log(ko_logger_t *logger, const char *text);

}  // extern "C"

#endif  // KO_CORE_NETWORK_KO_CURL_H
