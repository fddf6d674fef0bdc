/* The message bus of one process: the bus object and its input/output
 * thread, client endpoints and their requests, servers, and publish and
 * subscribe.
 *
 * Threads: the bus runs one input/output thread (the i/o thread) that owns
 * every pipe, timer and registration; the functions below may be called from
 * any other thread and hand their work to the i/o thread through the bus's
 * loop worker. Request, server and subscriber callbacks run on the event
 * library's thread pool or on the i/o thread, as each object's thread option
 * says. A callback on the i/o thread holds up all bus traffic while it runs
 * and must not wait for bus replies (no ko_msgbus_send from there).
 *
 * Ownership: create functions hand the caller one reference, released with
 * the matching release function. A message handed to a send or publish call
 * stays the caller's; the bus takes its own reference and writes its header
 * (type, correlation id, names, pids) on the i/o thread, so the caller does
 * not change a message while a send or publication of it is in flight.
 * Replies handed to callbacks and out-parameters carry one reference for the
 * receiver. */
#ifndef KO_MSGBUS_H
#define KO_MSGBUS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

#define KO_MSGBUS_VERSION 0x05020100u

/* Option codes of endpoints, servers and subscribers (the value is an int). */
#define KO_MSGBUS_OPTION_TIMEOUT 0x10001          /* ms */
#define KO_MSGBUS_OPTION_REACH 0x10002            /* KO_MSGBUS_REACH_* */
#define KO_MSGBUS_OPTION_PRIORITY 0x10003         /* stored only */
#define KO_MSGBUS_OPTION_THREAD 0x10004           /* where callbacks run */
#define KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED 0x10005 /* servers only */

/* Reachability. */
#define KO_MSGBUS_REACH_INPROC 0    /* consumers of this process only */
#define KO_MSGBUS_REACH_OUTPROC 1   /* other processes, through the broker */
#define KO_MSGBUS_REACH_WQT 2       /* data-exchange fabric: not supported */
#define KO_MSGBUS_REACH_CS_CLIENT 3 /* the local cloud-services client */

/* Thread option: values below 0x10000000 run callbacks on the event
 * library's thread pool, values 0x20000000 to 0x2FFFFFFF on the i/o thread.
 * Other values are refused (8) when they are set. */
#define KO_MSGBUS_CALLBACK_THREAD_POOL 0x00000000u
#define KO_MSGBUS_CALLBACK_THREAD_IO 0x20000000u

/* Default time-outs of endpoints (ms). */
#define KO_MSGBUS_DEFAULT_TIMEOUT 5000
#define KO_MSGBUS_OUTPROC_TIMEOUT 20000
#define KO_MSGBUS_REMOTE_TIMEOUT 100000

/* Cancel flag of ko_msgbus_request_cancel: the callback is not called. */
#define KO_MSGBUS_REQUEST_CANCEL_CALLBACK 0x1

/* Property that carries the topic of a publication. */
#define KO_MSG_PUBLISH_TOPIC "KO_MSG_PUBLISH_TOPIC"

typedef struct ko_msgbus_s ko_msgbus_t;
typedef struct ko_msgbus_endpoint_s ko_msgbus_endpoint_t;
typedef struct ko_msgbus_request_s ko_msgbus_request_t;
typedef struct ko_msgbus_server_s ko_msgbus_server_t;
typedef struct ko_msgbus_client_request_s ko_msgbus_client_request_t;
typedef struct ko_msgbus_subscriber_s ko_msgbus_subscriber_t;

/* Called once per request: with the reply's status and the reply (owned by
 * the callback), or with 6 (time-out), 517 (bus stopped) or a start or
 * lookup failure and no reply. The result is ignored. */
typedef int (*ko_msgbus_request_callback_t)(int status, ko_message_t *reply, void *data,
                                            ko_msgbus_request_t *request);
/* Called for every accepted request; the message and the client request are
 * lent for the call (take a reference on the client request to answer
 * later). The result is ignored. */
typedef int (*ko_msgbus_server_handler_t)(ko_msgbus_server_t *server, ko_message_t *request,
                                          void *data, ko_msgbus_client_request_t *client_request);
/* Called for every publication whose topic matches the subscriber's filter;
 * topic and message are lent for the call. The result is ignored. */
typedef int (*ko_msgbus_subscriber_callback_t)(const char *topic, ko_message_t *message,
                                               void *data);
/* connected: 1 connected to the broker, 0 not. */
typedef void (*ko_msgbus_connectivity_status_cb_t)(ko_msgbus_t *bus, int connected, void *data);

/* ---- the bus ---- */

/* 1 on a NULL argument, 4 on no memory. */
KO_API int ko_msgbus_create(const char *product_id, ko_msgbus_t **bus);
/* Starts the i/o thread and returns once it is running (0), or with its
 * initialisation failure; 503 when the thread cannot be made; 2 when the bus
 * was started before. Never on the i/o thread. */
KO_API int ko_msgbus_start(ko_msgbus_t *bus);
/* Runs the bus on the calling thread until it is stopped and its loop has
 * run dry. */
KO_API int ko_msgbus_run(ko_msgbus_t *bus);
/* Stops the bus: requests still waiting end with 517. From the i/o thread
 * the stop runs at once; elsewhere it is signalled, and with wait non-zero
 * the call returns once the i/o thread has ended (504 when joining fails).
 * The stop does not wait for publications on their way to the broker: one
 * whose lookup of the broker or whose connection's handshake has not ended
 * is dropped, and the bus logs a warning naming its topic (or the number of
 * messages a connection closed with). A publisher that needs its last
 * publications delivered keeps its bus running until their subscribers
 * have them. */
KO_API int ko_msgbus_stop(ko_msgbus_t *bus, int wait);
/* Frees a stopped (or never started) bus and drops its logger reference.
 * Servers, subscribers and endpoints still registered lose the bus: release
 * them too. */
KO_API int ko_msgbus_release(ko_msgbus_t *bus);

/* Keeps a reference on the logger. */
KO_API int ko_msgbus_set_logger(ko_msgbus_t *bus, ko_logger_t *logger);
/* Calls back at once with the last known state (0 while it is unknown). */
KO_API int ko_msgbus_set_connectivity_status_callback(ko_msgbus_t *bus,
                                                      ko_msgbus_connectivity_status_cb_t callback,
                                                      void *data);
/* Hands a crypto object of the agent crypto library (ko_crypto_t) to the
 * bus, which then uses it for peer authentication instead of making its
 * own; the host keeps it alive until the bus is released. 1 when the bus
 * has no crypto provider. */
KO_API int ko_msgbus_set_crypto(ko_msgbus_t *bus, void *crypto);

/* Asks the host for this process's passphrase: buffer has *size bytes on
 * entry; on return *size is the passphrase's length. 0 when a passphrase
 * was given. */
typedef int (*ko_msgbus_passphrase_provider_callback_t)(ko_msgbus_t *bus, void *data, void *buffer,
                                                        size_t *size);
/* 1 when the bus has no passphrase handler. */
KO_API int ko_msgbus_set_passphrase_provider_callback(
    ko_msgbus_t *bus, ko_msgbus_passphrase_provider_callback_t callback, void *data);
/* SHA-256 of the data into out (32 bytes) through the bus's crypto
 * provider: 1 when bus or provider is missing, 705 when the crypto library
 * is not available. */
KO_API int ko_msgbus_passphrase_digest(ko_msgbus_t *bus, const void *data, size_t length,
                                       unsigned char *out);
/* The trust database handle (not used on Linux). */
KO_API int ko_msgbus_set_msgbus_db(ko_msgbus_t *bus, void *database);

KO_API const char *ko_msgbus_get_product_id(const ko_msgbus_t *bus);
KO_API const char *ko_msgbus_clientid(const ko_msgbus_t *bus);
KO_API ko_logger_t *ko_msgbus_get_logger(const ko_msgbus_t *bus);
/* No reference added. */
KO_API ko_message_auth_info_t *ko_msgbus_get_self_auth_info(const ko_msgbus_t *bus);
/* 1 after ko_msgbus_run, and for a NULL bus. */
KO_API int ko_msgbus_has_single_thread(const ko_msgbus_t *bus);
KO_API int ko_msgbus_is_msgbusbroker_enabled(const ko_msgbus_t *bus);
/* The discovery file and its folder; NULL when the data path is unknown. */
KO_API const char *ko_msgbus_get_conf_dir(const ko_msgbus_t *bus);
KO_API const char *ko_msgbus_get_conf_file(const ko_msgbus_t *bus);
/* The broker's pipe name (NULL when unknown) and pid (-1 when unknown). The
 * text is the bus's own and stays valid, unchanged, until ko_msgbus_release
 * of the bus, whatever the i/o thread reads meanwhile: a later change of the
 * broker's pipe is another text. Both may be called from any thread. */
KO_API const char *ko_msgbus_get_broker_pipe_name(ko_msgbus_t *bus);
KO_API int64_t ko_msgbus_get_broker_pid(ko_msgbus_t *bus);

/* Writes KO_MSGBUS_VERSION; 1 for NULL. */
KO_API int ko_msgbus_get_version(uint32_t *version);

/* ---- client endpoints ---- */

/* Time-out 5000 ms, reachability 0, priority 0, thread option 0. reserved is
 * not read. 1 for a NULL argument or an empty name. */
KO_API int ko_msgbus_endpoint_create(ko_msgbus_t *bus, const char *service_name, void *reserved,
                                     ko_msgbus_endpoint_t **endpoint);
/* Drops the caller's reference; requests still running keep the endpoint. */
KO_API int ko_msgbus_endpoint_release(ko_msgbus_endpoint_t *endpoint);
/* One option per call, its value an int: 0x10001 time-out (1 for a value of
 * 0 or below), 0x10002 reachability (a never-set time-out becomes 20000 ms
 * for 1 and 100000 ms for 2 and 3), 0x10003 priority, 0x10004 thread option
 * (8 outside the two classes). Any other code answers 8. */
KO_API int ko_msgbus_endpoint_setopt(ko_msgbus_endpoint_t *endpoint, int option, ...);
KO_API int ko_msgbus_endpoint_vsetopt(ko_msgbus_endpoint_t *endpoint, int option, va_list args);

/* Synchronous request: returns the reply's status (the reply through
 * *reply, NULL when there is none), 6 on time-out, 517 when the bus stops,
 * or a start or lookup failure. 7 for reachability 2. Not from the i/o
 * thread. Sets the endpoint's thread option to the i/o thread for good. */
KO_API int ko_msgbus_send(ko_msgbus_endpoint_t *endpoint, ko_message_t *message,
                          ko_message_t **reply);
/* Asynchronous request: 0 once queued; *request holds a reference for the
 * caller (ko_msgbus_request_release), the callback follows once. */
KO_API int ko_msgbus_async_send(ko_msgbus_endpoint_t *endpoint, ko_message_t *message,
                                ko_msgbus_request_callback_t callback, void *data,
                                ko_msgbus_request_t **request);
/* One-way request: 0 once queued; no reply, no callback. The caller's
 * message keeps the one-way bit in its header; a later synchronous or
 * asynchronous send of it is a normal request again. */
KO_API int ko_msgbus_send_and_forget(ko_msgbus_endpoint_t *endpoint, ko_message_t *message);

/* ---- requests ---- */

/* ORs flags into the request's cancel flags (KO_MSGBUS_REQUEST_CANCEL_CALLBACK:
 * the callback is never called); the request still runs to its end. */
KO_API int ko_msgbus_request_cancel(ko_msgbus_request_t *request, int flags);
/* The endpoint that made the request (no reference added). */
KO_API int ko_msgbus_request_get_endpoint(ko_msgbus_request_t *request,
                                          ko_msgbus_endpoint_t **endpoint);
KO_API int ko_msgbus_request_add_ref(ko_msgbus_request_t *request);
KO_API int ko_msgbus_request_release(ko_msgbus_request_t *request);

/* ---- servers ---- */

KO_API int ko_msgbus_server_create(ko_msgbus_t *bus, const char *service_name,
                                   ko_msgbus_server_t **server);
/* 0x10001 to 0x10005 store the int value (0x10004 answers 8 outside the two
 * classes); any other code answers 8. */
KO_API int ko_msgbus_server_setopt(ko_msgbus_server_t *server, int option, ...);
KO_API int ko_msgbus_server_vsetopt(ko_msgbus_server_t *server, int option, va_list args);
/* Registers the server on the i/o thread; the loop worker's result. */
KO_API int ko_msgbus_server_start(ko_msgbus_server_t *server, ko_msgbus_server_handler_t handler,
                                  void *data);
/* Clears the handler, waits for running handler calls to finish (never call
 * it from the server's own handler) and unregisters on the i/o thread. A
 * stopped server may be started again. */
KO_API int ko_msgbus_server_stop(ko_msgbus_server_t *server);
KO_API int ko_msgbus_server_release(ko_msgbus_server_t *server);
/* Posts the reply of a client request from any thread: the reply (one
 * reference taken) goes back to the requester with the status's low 16 bits.
 * A one-way request or a NULL reply answers 0 and posts nothing. */
KO_API int ko_msgbus_server_client_request_post_result(ko_msgbus_client_request_t *client_request,
                                                       int status, ko_message_t *reply);
KO_API int ko_msgbus_client_request_add_ref(ko_msgbus_client_request_t *client_request);
KO_API int ko_msgbus_client_request_release(ko_msgbus_client_request_t *client_request);

/* ---- publish and subscribe ---- */

/* Publishes message on topic: 7 for reachability 2 or 3; 9
 * (KO_ERROR_BUFFER_CAPACITY) at once, for a reachability above 0, while the
 * process's publications that wait for the broker to take them are at their
 * bound (4096, or 32 MiB): nothing is published then, and a later publish
 * goes through once the broker has taken some; the loop worker's result
 * otherwise. */
KO_API int ko_msgbus_publish(ko_msgbus_t *bus, const char *topic, int reachability,
                             ko_message_t *message);

KO_API int ko_msgbus_subscriber_create(ko_msgbus_t *bus, ko_msgbus_subscriber_t **subscriber);
/* 0x10002 reachability (7 for 3, value stored), 0x10004 thread option (8
 * outside the two classes); any other code answers 8. */
KO_API int ko_msgbus_subscriber_setopt(ko_msgbus_subscriber_t *subscriber, int option, ...);
KO_API int ko_msgbus_subscriber_vsetopt(ko_msgbus_subscriber_t *subscriber, int option,
                                        va_list args);
/* Registers a whole-text regular expression over topics, once in the
 * subscriber's life: 3 when it registered before, 7 for reachability 2 or 3,
 * 201 when the filter does not compile, else the loop worker's result (a
 * refused registration leaves the subscriber free to register again). */
KO_API int ko_msgbus_subscriber_register(ko_msgbus_subscriber_t *subscriber, const char *filter,
                                         ko_msgbus_subscriber_callback_t callback, void *data);
/* Clears the callback, waits for its calls on other threads to finish (not
 * for calls on the calling thread, so it may be called from inside the
 * callback) and unregisters on the i/o thread. */
KO_API int ko_msgbus_subscriber_unregister(ko_msgbus_subscriber_t *subscriber);
KO_API int ko_msgbus_subscriber_release(ko_msgbus_subscriber_t *subscriber);
/* Delivers one matched publication to the subscriber's callback. */
KO_API int ko_msgbus_sub_notify_caller(ko_msgbus_subscriber_t *subscriber, const char *topic,
                                       ko_message_t *message);

KO_END_DECLS

#endif /* KO_MSGBUS_H */
