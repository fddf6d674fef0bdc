/* The network request library: a net client service on a host's event loop
 * creates URL requests (http, https and ftp through libcurl, file URLs from
 * the local file system), sends them asynchronously (the final callback runs
 * on the loop thread) or synchronously (on the caller's thread), and walks a
 * proxy list on failure.
 *
 * Threads: every call that starts, stops, sends, restarts or cancels, and
 * every callback of an asynchronous request, runs on the thread of the event
 * loop given to ko_net_client_service_create. ko_url_request_sync_send runs
 * the whole transfer on the calling thread.
 *
 * Ownership: ko_url_request_create hands the caller one reference. The
 * records given to a request (auth, ssl, range, resolve, streams, proxy list)
 * are only referred to: they must live until the request is released. A
 * request can be released when it was never sent, or once it is done or
 * cancelled; while a transfer is in flight release answers 1009. */
#ifndef KO_NETWORK_H
#define KO_NETWORK_H

#include <stdint.h>

#include "ko/ko_event_loop.h"
#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_result.h"
#include "ko/ko_stream.h"

KO_BEGIN_DECLS

struct ko_proxy_list_s;

/* Protocol types, chosen by the URL's scheme (compared without case). */
#define KO_URL_PROTOCOL_HTTP 0 /* "http:" and "https:" */
#define KO_URL_PROTOCOL_FTP 1  /* "ftp:" */
#define KO_URL_PROTOCOL_FILE 2 /* "file:" */
#define KO_URL_PROTOCOL_UNC 3  /* "unc:" (no handler) */

/* Request types (option KO_URL_REQUEST_OPTION_TYPE). */
#define KO_URL_REQUEST_TYPE_AGENT_SERVER 0 /* POST; the input stream is the body */
#define KO_URL_REQUEST_TYPE_DOWNLOAD 1     /* GET; a byte range is allowed */
#define KO_URL_REQUEST_TYPE_PROBE 2        /* connect only */
#define KO_URL_REQUEST_TYPE_POST 3         /* POST of the post fields, then the input stream */
#define KO_URL_REQUEST_TYPE_DELETE 4       /* as POST, with the method DELETE */

/* Request states. */
#define KO_URL_REQUEST_STATE_CREATED 0
#define KO_URL_REQUEST_STATE_SUBMITTED 1
#define KO_URL_REQUEST_STATE_CONNECTED 5
#define KO_URL_REQUEST_STATE_DONE 7
#define KO_URL_REQUEST_STATE_CANCELLED 8

/* Option codes of ko_url_request_set_option. */
#define KO_URL_REQUEST_OPTION_TYPE 0
#define KO_URL_REQUEST_OPTION_TRACE 1
#define KO_URL_REQUEST_OPTION_TOTAL_TIMEOUT 2   /* seconds, 0 = 600 */
#define KO_URL_REQUEST_OPTION_CONNECT_TIMEOUT 3 /* seconds, 0 = 180 */
#define KO_URL_REQUEST_OPTION_FRESH_CONNECT 4

typedef struct ko_net_client_service_s ko_net_client_service_t;
typedef struct ko_url_request_s ko_url_request_t;
typedef struct ko_url_request_handler_s ko_url_request_handler_t;
typedef struct ko_url_request_handlers_s ko_url_request_handlers_t;

/* Credentials of the server. hide_text, when set, is a text that must never
 * reach the trace: sent headers holding it are traced without their data. */
typedef struct ko_url_auth_info_s {
  const char *hide_text;
  const char *user_name;
  const char *password;
  uint8_t basic_auth; /* 1: basic authentication only */
} ko_url_auth_info_t;

typedef struct ko_url_ssl_info_s {
  const char *ca_file; /* replaces the default trust anchors */
} ko_url_ssl_info_t;

/* A host name override, applied when the name cannot be resolved. */
typedef struct ko_url_resolve_info_s {
  const char *host;
  int port;
  const char *address;
} ko_url_resolve_info_t;

typedef struct ko_url_range_info_s {
  unsigned long from;
  unsigned long to; /* 0: to the end */
} ko_url_range_info_t;

/* After a proxy failover both streams are rewound to their start, and the
 * output holds only the body of the attempt that answered: a body whose
 * status makes the request fail over to a next proxy is not written, and
 * when an attempt fails over in the middle of a body (a time-out, or on the
 * loop a 504 whose connection breaks off), the memory and file streams of
 * ko_stream.h are cut at the rewind. An output of the caller's own kind is
 * only rewound (its seek to 0): in that second case bytes of the failed
 * attempt can stay past the end of a shorter answer, so such a caller cuts
 * its output at its position when the request ends. */
typedef struct ko_url_request_streams_s {
  ko_stream_t *input;  /* body to send: read, seek, get_size */
  ko_stream_t *output; /* received body: write, seek */
} ko_url_request_streams_t;

/* status: 1008 completed (whatever the response code), 1007 failed, 1017
 * cancelled or aborted (response code -1 on cancel). */
typedef void (*ko_url_request_final_cb)(int status, long response_code, void *user_data,
                                        ko_url_request_t *request);
/* Running totals in bytes; a non-zero answer stops the transfer. */
typedef int (*ko_url_request_progress_cb)(void *user_data, double download_total, double downloaded,
                                          double upload_total, double uploaded);
/* Called once per send, on the loop and in a synchronous transfer alike,
 * when the transfer's connection is made (a proxy's tunnel and TLS
 * included) and before the request goes out, so before any byte of the
 * response; a transfer that never connects does not call it. 0 lets the
 * transfer go on (state 5); a non-zero answer cancels: the request ends
 * with 1017 and response code -1 in state 8, without data. */
typedef int (*ko_url_request_connect_cb)(void *user_data, ko_url_request_t *request);

/* Host, port and proxy of a request's URL. */
typedef struct ko_url_connection_info_s {
  int port; /* 0 when the URL has none */
  char *host;
  uint8_t is_secure;
  struct ko_proxy_list_s *proxy_list; /* the proxy last used, or NULL */
} ko_url_connection_info_t;

/* Service. */
KO_API int ko_net_client_service_create(ko_event_loop_t *loop, ko_net_client_service_t **out);
KO_API int ko_net_client_service_release(ko_net_client_service_t *service);
KO_API int ko_net_client_service_start(ko_net_client_service_t *service);
KO_API int ko_net_client_service_stop(ko_net_client_service_t *service);
KO_API int ko_net_client_service_get_rh(ko_net_client_service_t *service, int protocol_type,
                                        ko_url_request_handler_t **handler);
/* The one logger of the library; a reference is held until it is replaced
 * or the service is released. NULL silences the library. */
KO_API int ko_net_client_service_setlogger(ko_net_client_service_t *service, ko_logger_t *logger);

/* Requests. */
KO_API int ko_url_request_create(ko_net_client_service_t *service, const char *url,
                                 ko_url_request_t **request);
KO_API int ko_url_request_add_ref(ko_url_request_t *request);
KO_API int ko_url_request_release(ko_url_request_t *request);
KO_API int ko_url_request_set_option(ko_url_request_t *request, int code, long value);
KO_API int ko_url_request_set_url(ko_url_request_t *request, const char *url);
KO_API int ko_url_request_set_post_fields(ko_url_request_t *request, const char *text);
KO_API int ko_url_request_add_custom_header(ko_url_request_t *request, const char *name,
                                            const char *value);
KO_API int ko_url_request_set_url_auth_info(ko_url_request_t *request, ko_url_auth_info_t *info);
KO_API int ko_url_request_set_ssl_info(ko_url_request_t *request, ko_url_ssl_info_t *info);
KO_API int ko_url_request_set_range_info(ko_url_request_t *request, ko_url_range_info_t *info);
KO_API int ko_url_request_set_resolve_info(ko_url_request_t *request, ko_url_resolve_info_t *info);
/* The request's proxies (the list is the caller's and must outlive the
 * request; NULL: no proxy). A transfer tries each entry of its protocol
 * once, from the one that last worked; an entry without address or with
 * port 0 names no proxy, so its attempt goes direct. */
KO_API int ko_url_request_set_proxy_info(ko_url_request_t *request, struct ko_proxy_list_s *list);
KO_API int ko_url_request_set_io_callback(ko_url_request_t *request,
                                          ko_url_request_streams_t *streams);
KO_API int ko_url_request_set_progress_callback(ko_url_request_t *request,
                                                ko_url_request_progress_cb callback);
KO_API int ko_url_request_set_connect_callback(ko_url_request_t *request,
                                               ko_url_request_connect_cb callback);
/* 1009 while the request is in flight. */
KO_API int ko_url_request_send(ko_url_request_t *request, ko_url_request_final_cb callback,
                               void *user_data);
/* 1008 or 1007, 1017 when the connect callback refused the connection, or
 * a set-up status. */
KO_API int ko_url_request_sync_send(ko_url_request_t *request, void *user_data);
/* Sends again with the callback of the last send; 1009 while in flight, 2
 * when the request was never sent asynchronously. */
KO_API int ko_url_request_restart(ko_url_request_t *request);
KO_API int ko_url_request_cancel(ko_url_request_t *request);
KO_API int ko_url_request_query_state(ko_url_request_t *request, int *state);
KO_API int ko_url_request_query_current_response_code(ko_url_request_t *request, long *code);
/* out is freed with ko_url_request_free_curl_string; 7 for file requests. */
KO_API int ko_url_request_get_encoded_payload(ko_url_request_t *request, const char *text,
                                              char **out);
KO_API int ko_url_request_free_curl_string(ko_url_request_t *request, char *text);
KO_API int ko_url_response_message(ko_url_request_t *request);
KO_API int ko_url_request_get_result(ko_url_request_t *request, long response_code);
KO_API int ko_url_request_get_connection_info(ko_url_request_t *request,
                                              ko_url_connection_info_t **info);
KO_API int ko_url_request_release_connection_info(ko_url_connection_info_t *info);
/* A copy (free) of the local address of the request's connection; 11 when
 * libcurl has none. */
KO_API int ko_url_request_get_source_ip_info(ko_url_request_t *request, char **text);

/* Handler interface. */
KO_API int ko_url_request_handler_start(ko_url_request_handler_t *handler);
KO_API int ko_url_request_handler_stop(ko_url_request_handler_t *handler);
KO_API int ko_url_request_handler_is_running(ko_url_request_handler_t *handler, int *flag);
KO_API int ko_url_request_handler_release(ko_url_request_handler_t *handler);
KO_API int ko_url_request_handler_create_request(ko_url_request_handler_t *handler, const char *url,
                                                 ko_url_request_t **request);
KO_API int ko_url_request_handler_submit_request(ko_url_request_handler_t *handler,
                                                 ko_url_request_t *request,
                                                 ko_url_request_final_cb callback, void *user_data);
KO_API int ko_url_request_handler_remove_request(ko_url_request_handler_t *handler,
                                                 ko_url_request_t *request);
KO_API int ko_url_request_handler_query_request_state(ko_url_request_handler_t *handler,
                                                      ko_url_request_t *request, int *state);

KO_END_DECLS

#endif /* KO_NETWORK_H */
