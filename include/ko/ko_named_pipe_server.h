/* Named-pipe server and connection manager.
 *
 * The server owns the listening socket of one bus process: a unix-domain
 * stream socket "/var/Quarno/.msgbus/<name>" on Linux (under KO_SYSROOT when
 * that is set). It accepts every incoming stream as a named-pipe connection,
 * keeps it while its authentication runs, and hands each authenticated
 * connection to the new-connection callback, which takes its own references.
 * The socket may be connected to by every local user: each connection
 * authenticates its peer.
 *
 * The connection manager lists the established connections of the bus by
 * pipe name (names need not be unique; a search finds the first). Neither of
 * its releases closes connections.
 *
 * Everything runs on the bus's input/output thread. */
#ifndef KO_NAMED_PIPE_SERVER_H
#define KO_NAMED_PIPE_SERVER_H

#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* Folder of the bus sockets, before KO_SYSROOT. */
#define KO_NAMED_PIPE_FOLDER "/var/Quarno/.msgbus/"

struct ko_msgbus_s;

typedef struct ko_named_pipe_server_s ko_named_pipe_server_t;
typedef struct ko_named_pipe_connection_manager_s ko_named_pipe_connection_manager_t;

/* Called with each authenticated connection, borrowed for the call: the
 * callback takes its own references. */
typedef void (*ko_named_pipe_server_cb_t)(ko_named_pipe_connection_t *connection, void *data);

/* *server: a new server the caller releases. The loop, logger, handlers and
 * bus set on it are borrowed and outlive it. */
KO_API int ko_named_pipe_server_create(struct ko_event_loop_s *event_loop,
                                       ko_named_pipe_server_t **server);
KO_API int ko_named_pipe_server_set_logger(ko_named_pipe_server_t *server, ko_logger_t *logger);
KO_API int ko_named_pipe_server_set_auth_handler(ko_named_pipe_server_t *server,
                                                 struct ko_msgbus_auth_handler_s *handler);
KO_API int ko_named_pipe_server_set_passphrase_handler(
    ko_named_pipe_server_t *server, struct ko_msgbus_passphrase_handler_s *handler);
KO_API int ko_named_pipe_server_set_msgbus(ko_named_pipe_server_t *server, struct ko_msgbus_s *bus);
/* The full socket path (NULL before start), borrowed from the server. *bus:
 * the bus that was set, borrowed. */
KO_API int ko_named_pipe_server_get_pipe_name(ko_named_pipe_server_t *server, const char **path);
KO_API int ko_named_pipe_server_get_msgbus(ko_named_pipe_server_t *server,
                                           struct ko_msgbus_s **bus);
/* Listens on the folder's path followed by name (cut to 255 characters).
 * A NULL server answers 0; KO_ERROR_MSGBUS_IO (501) when binding or listening fails (a socket
 * file of that name already exists, for example). */
KO_API int ko_named_pipe_server_start(ko_named_pipe_server_t *server,
                                      struct ko_msgbus_crypto_provider_s *crypto_provider,
                                      const char *name, ko_named_pipe_server_cb_t callback,
                                      void *data);
/* Closes the connections still authenticating and the listening socket;
 * established connections are not touched. 0. */
KO_API int ko_named_pipe_server_stop(ko_named_pipe_server_t *server);
/* 0; the memory lives on until the listening socket has closed. */
KO_API int ko_named_pipe_server_release(ko_named_pipe_server_t *server);

/* *manager: a new, empty manager the caller releases. */
KO_API int ko_named_pipe_connection_manager_create(ko_named_pipe_connection_manager_t **manager);
KO_API int ko_named_pipe_connection_manager_set_logger(ko_named_pipe_connection_manager_t *manager,
                                                       ko_logger_t *logger);
/* Appends (copy of the name, a new reference on the connection). */
KO_API int ko_named_pipe_connection_manager_add(ko_named_pipe_connection_manager_t *manager,
                                                const char *pipe_name,
                                                ko_named_pipe_connection_t *connection);
/* The first connection under that name with a new reference; KO_ERROR_MSGBUS_PIPE_NOT_FOUND (506)
 * when none. */
KO_API int ko_named_pipe_connection_manager_search(ko_named_pipe_connection_manager_t *manager,
                                                   const char *pipe_name,
                                                   ko_named_pipe_connection_t **connection);
/* 0 when listed, KO_ERROR_NOT_FOUND (12) when not. */
KO_API int ko_named_pipe_connection_manager_is_exist(ko_named_pipe_connection_manager_t *manager,
                                                     ko_named_pipe_connection_t *connection);
/* Removes the first entry holding the connection; KO_ERROR_NOT_FOUND (12) when none does. */
KO_API int ko_named_pipe_connection_manager_remove(ko_named_pipe_connection_manager_t *manager,
                                                   ko_named_pipe_connection_t *connection);
/* Closes every listed connection gracefully, leaving it listed. */
KO_API int ko_named_pipe_connection_manager_close_all(ko_named_pipe_connection_manager_t *manager);
/* Drops every entry from the front, then frees the manager; 0. */
KO_API int ko_named_pipe_connection_manager_release(ko_named_pipe_connection_manager_t *manager);
/* The same from the back; sets *manager to NULL; 0. */
KO_API int ko_named_pipe_connection_manager_release_ex(
    ko_named_pipe_connection_manager_t **manager);

KO_END_DECLS

#endif /* KO_NAMED_PIPE_SERVER_H */
