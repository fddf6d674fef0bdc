// Peer authentication of one pipe connection.
//
// A connection creates one authentication per new stream, gives it the
// logger and passphrase handler (and, on the accepting side, the server role
// and the bus), and starts it with a time-out and a completion. The
// completion is called exactly once, never from inside start, as
// (auth, status, data, peer auth info); status 0 means the peer is
// authenticated, and the peer auth info carries one reference for the
// callee. get_peer_pid gives the pid the kernel reported for the socket.
//
// The Linux body (ko_named_pipe_auth_unix.cpp) is the descriptor and
// signature-file handshake. The Windows body (ko_named_pipe_auth_win.cpp)
// judges the peer's process by the trust store and, in the broker, by its
// code signature or signature file; an untrusted peer is kept with trust
// level 2 (limited).
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_H

#include <uv.h>

#include "ko/ko_logger.h"
#include "ko/ko_message.h"

struct ko_msgbus_s;
struct ko_msgbus_auth_handler_s;
struct ko_msgbus_crypto_provider_s;
struct ko_msgbus_passphrase_handler_s;

typedef struct ko_named_pipe_auth_s ko_named_pipe_auth_t;

typedef void (*ko_named_pipe_auth_cb_t)(ko_named_pipe_auth_t *auth, int status, void *data,
                                        ko_message_auth_info_t *peer_info);

#define KO_MSGBUS_AUTH_CORE 1u
#define KO_MSGBUS_AUTH_TIMEOUT_MS 120000

// 1 when loop, stream or auth is NULL; 4 on no memory.
int ko_named_pipe_auth_create(uv_loop_t *loop, ko_msgbus_crypto_provider_s *crypto_provider,
                              uv_pipe_t *stream, ko_named_pipe_auth_t **auth);
int ko_named_pipe_auth_set_logger(ko_named_pipe_auth_t *auth, ko_logger_t *logger);
int ko_named_pipe_auth_set_passphrase_handler(ko_named_pipe_auth_t *auth,
                                              ko_msgbus_passphrase_handler_s *handler);
int ko_named_pipe_auth_set_server(ko_named_pipe_auth_t *auth);
int ko_named_pipe_auth_set_mbus(ko_named_pipe_auth_t *auth, ko_msgbus_s *bus);
// The trust store the connection reads (Windows); unused on Linux.
int ko_named_pipe_auth_set_auth_handler(ko_named_pipe_auth_t *auth,
                                        ko_msgbus_auth_handler_s *handler);
// 1 for NULL; 4 when the timer cannot be had; otherwise 0 and the outcome
// follows through the completion.
int ko_named_pipe_auth_start(ko_named_pipe_auth_t *auth, unsigned int timeout_ms,
                             ko_named_pipe_auth_cb_t completion, void *data);
// The kernel-reported peer pid (-1 when unavailable); 0 for NULL.
int ko_named_pipe_auth_get_peer_pid(const ko_named_pipe_auth_t *auth);
// Ends an authentication in progress: no completion follows.
int ko_named_pipe_auth_stop(ko_named_pipe_auth_t *auth);
int ko_named_pipe_auth_add_ref(ko_named_pipe_auth_t *auth);
// Whether the accepting side keeps a peer that is not trusted (with trust
// level 2, every server deciding for itself) instead of failing its
// connection: true on Windows, false on Linux.
bool ko_named_pipe_auth_admits_untrusted();
int ko_named_pipe_auth_release(ko_named_pipe_auth_t *auth);

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_AUTH_H
