/* Named-pipe connection: one local stream between two bus processes (a
 * unix-domain stream socket on Linux) that carries bus packets.
 *
 * A packet is one MessagePack-encoded array of two elements: the packet type
 * (uint8) and its payload: '#' a message in its pipe form, '7' the sender's
 * process id (uint32). Packets follow one another without other framing.
 *
 * The connection is a message consumer: a message the router hands it is
 * queued and written, one packet at a time and in order, when it is meant for
 * the peer; every packet read is decoded and its message handed to the
 * connection's consumer (normally the bus's router). Before any packet, the
 * two sides authenticate each other and exchange process ids; the pid of the
 * peer that counts is the one the kernel reports for the socket.
 *
 * Bytes from the peer are read with the deserializer's bounds on one object:
 * a stream that is not MessagePack, or an object that exceeds the bounds or
 * cannot become a variant, ends the connection with a link-down notice. A
 * message whose source pid differs from the kernel-reported pid is dropped.
 *
 * Everything runs on the bus's input/output thread; the reference count is
 * atomic because other threads may hold references. */
#ifndef KO_NAMED_PIPE_CONNECTION_H
#define KO_NAMED_PIPE_CONNECTION_H

#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"
#include "ko/ko_message_router.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

#define KO_PIPE_PACKET_MESSAGE 0x23 /* '#' */
#define KO_PIPE_PACKET_PID 0x37     /* '7' */

/* Property names of the link-down notice (type 4, status 511). */
#define KO_PIPE_PROP_PIPE_NAME "prop.key.pipe_name"
#define KO_PIPE_PROP_PEER_PID "prop.key.peer_pid"

struct ko_event_loop_s;
struct uv_pipe_s;
struct ko_msgbus_crypto_provider_s;
struct ko_msgbus_auth_handler_s;
struct ko_msgbus_passphrase_handler_s;
struct ko_named_pipe_server_s;

typedef struct ko_named_pipe_connection_s ko_named_pipe_connection_t;

/* Outcome of a connect or an accept: status KO_OK (0) or
 * KO_ERROR_MSGBUS_CONNECT_FAILED (509). The connection is borrowed for the
 * call. */
typedef void (*ko_named_pipe_connection_cb_t)(ko_named_pipe_connection_t *connection, int status,
                                              void *data);

/* *connection: a new connection (one reference). KO_ERROR_BAD_ARGUMENT (1)
 * on a NULL argument, KO_ERROR_NO_MEMORY (4) on no memory. The loop, and
 * the logger and handlers set below, are borrowed: no reference is taken and
 * they outlive the connection. */
KO_API int ko_named_pipe_connection_create(struct ko_event_loop_s *event_loop,
                                           ko_named_pipe_connection_t **connection);
KO_API int ko_named_pipe_connection_set_logger(ko_named_pipe_connection_t *connection,
                                               ko_logger_t *logger);
KO_API int ko_named_pipe_connection_set_auth_handler(ko_named_pipe_connection_t *connection,
                                                     struct ko_msgbus_auth_handler_s *handler);
KO_API int ko_named_pipe_connection_set_passphrase_handler(
    ko_named_pipe_connection_t *connection, struct ko_msgbus_passphrase_handler_s *handler);
KO_API int ko_named_pipe_connection_set_pipe_name(ko_named_pipe_connection_t *connection,
                                                  const char *name);
KO_API const char *ko_named_pipe_connection_get_pipe_name(
    const ko_named_pipe_connection_t *connection);
/* Drops the previous consumer's reference and takes one on the new one. */
KO_API int ko_named_pipe_connection_set_consumer(ko_named_pipe_connection_t *connection,
                                                 ko_message_consumer_t *consumer);
KO_API int ko_named_pipe_connection_add_ref(ko_named_pipe_connection_t *connection);
KO_API int ko_named_pipe_connection_release(ko_named_pipe_connection_t *connection);
/* The connection as a consumer (its on_message queues and sends). */
KO_API ko_message_consumer_t *ko_named_pipe_connection_as_consumer(
    ko_named_pipe_connection_t *connection);
/* The pid of the peer as the kernel reports it (0 until known). */
KO_API int32_t ko_named_pipe_connection_get_peer_pid(const ko_named_pipe_connection_t *connection);

/* Client side: connects to the socket path; the outcome comes through
 * callback. KO_ERROR_BAD_ARGUMENT (1) for a NULL connection or path, or a server-side connection.
 */
KO_API int ko_named_pipe_connection_connect(ko_named_pipe_connection_t *connection,
                                            struct ko_msgbus_crypto_provider_s *crypto_provider,
                                            const char *socket_path,
                                            ko_named_pipe_connection_cb_t callback, void *data);
/* Server side: accepts the pending stream of the listening handle and starts
 * the authentication; the outcome comes through callback with the server as
 * data. KO_ERROR_MSGBUS_IO (501) when the accept fails. */
KO_API int ko_named_pipe_connection_accept(ko_named_pipe_connection_t *connection,
                                           struct ko_msgbus_crypto_provider_s *crypto_provider,
                                           struct uv_pipe_s *listening,
                                           ko_named_pipe_connection_cb_t callback,
                                           struct ko_named_pipe_server_s *server);
/* KO_ERROR_MSGBUS_IO (501) when the event library refuses. */
KO_API int ko_named_pipe_connection_start_receiving(ko_named_pipe_connection_t *connection);
/* One stream write of the bytes, which must stay valid until it completes;
 * 0 or 501. */
KO_API int ko_named_pipe_connection_send(ko_named_pipe_connection_t *connection, const void *bytes,
                                         size_t length);
/* graceful 1: every packet already queued is written before the socket
 * closes; otherwise the socket closes at once. A second close does nothing. */
KO_API int ko_named_pipe_connection_close(ko_named_pipe_connection_t *connection, int graceful);

/* Peer credentials of a connected unix socket: KO_ERROR_BAD_ARGUMENT (1) for a descriptor of 0 or
 * less or a NULL out-pointer, 230 when the system cannot tell. */
KO_API int ko_named_pipe_credentials_get(int socket_fd, int32_t *pid, int32_t *uid, int32_t *gid);

KO_END_DECLS

#endif /* KO_NAMED_PIPE_CONNECTION_H */
