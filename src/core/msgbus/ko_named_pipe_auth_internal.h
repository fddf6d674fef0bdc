// The Linux peer authentication object, shared by its handshake and its
// verification decisions.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_INTERNAL_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_INTERNAL_H

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_passphrase_handler.h"
#include "core/msgbus/ko_named_pipe_auth.h"
#include "core/msgbus/ko_named_pipe_auth_core.h"
#include "core/msgbus/ko_named_pipe_auth_records.h"
#include "core/msgbus/ko_peer_check_jobs.h"
#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_peer_failure_notes.h"

struct ko_named_pipe_auth_s : ko::msgbus::auth::core {
  void *stream_data = nullptr;  // the stream's own data while the handshake reads
  bool reading = false;
  ko_msgbus_passphrase_handler_s *passphrase_handler = nullptr;

  // What the peer announced, and what it passed.
  ko::msgbus::auth_records::process_info peer;
  int exe_fd = -1;
  int sig_fd = -1;
  // Descriptors the peer passed that are no longer used: closed off the
  // loop (ko_named_pipe_auth_unix.cpp).
  std::vector<int> let_go;
  // The check of the peer under way on the hashing threads (it holds a
  // reference), and the step that continues with its result.
  ko::msgbus::peer_check_job *check_job = nullptr;
  void (*after_check)(ko_named_pipe_auth_s *auth,
                      const ko::msgbus::peer_check_result &result) = nullptr;
  // The connecting side's check of the server by pid: made once, before
  // the passphrase leaves, and the step that continues after it.
  bool server_checked = false;
  bool server_check_passed = false;
  void (*after_server_check)(ko_named_pipe_auth_s *auth) = nullptr;
  // The peer's process, its running image and where its signature file
  // lies, as the accepting side identified them (the key of its failure,
  // should the broker refuse it while it is still that process).
  bool image_known = false;
  ko::msgbus::image_identity image;
  ko::msgbus::signature_place signature;
  ko::msgbus::process_identity process;

  // The accepting side tells a bounded number of each user's failed
  // admissions in full (ko_peer_failure_notes.h): the place this one holds
  // among them, taken once the peer's user is known and settled when the
  // authentication ends. Without a place it writes no line at Info or
  // above (told_logger), and its failure is only counted.
  ko::msgbus::failure_notes::place told;
  bool told_open = false;

  // The kernel's view: socket credentials and executables.
  int socket_fd = -1;
  int32_t kernel_pid = -1, kernel_uid = -1, kernel_gid = -1;
  std::string own_exe, peer_exe;

  // Exchange state.
  enum class expect { none, types, process, signature };
  expect expecting = expect::none;
  ko::msgbus::auth_records::reader reader;
  int pending_fd = -1;  // arrived with the record being read
  char in_buf[ko::msgbus::auth_records::kMaxRecord] = {};
  std::vector<char> out;
  uv_write_t write_req{};
  uv_pipe_t *send_handle = nullptr;
  int negotiation_step = 0;
  int core_step = 0;
  uint32_t negotiated = 0;
  int status = 0;
  bool in_start = false;
  int deferred_status = 0;
  unsigned int timeout_ms = KO_MSGBUS_AUTH_TIMEOUT_MS;
};

namespace ko::msgbus::auth {

// The logger of the authentication's lines at Info and above: null on the
// accepting side while it holds no place among its user's failures told
// in full.
inline ko_logger_t *told_logger(const ko_named_pipe_auth_t *a) {
  return !a->server || !a->told_open || a->told.told ? a->logger : nullptr;
}

// Ends the authentication with status (once); from inside start the
// completion follows from the loop.
void finish(ko_named_pipe_auth_t *auth, int status);
// Runs the negotiation and exchange from where they stand.
void negotiate(ko_named_pipe_auth_t *auth);

// The accepting side's check of the connecting process before any exchange
// (local signature check, or the broker's verdict; the failed-validation
// cache first), off the loop. Decides the outcome or starts the
// negotiation, once the check's result is in.
void server_precheck(ko_named_pipe_auth_t *auth);
// The final check after the exchange, off the loop: the executable passed
// is the peer's own, and its signature file's rules accept it. Finishes
// with 0 or 512 once the check's result is in.
void final_verification(ko_named_pipe_auth_t *auth);
// The connecting side's check of the server process by its pid, made before
// its passphrase leaves: it runs off the loop and next continues afterwards
// (true), with server_check_passed telling its verdict. False when it could
// not start: the server then counts as not passed.
bool client_precheck(ko_named_pipe_auth_t *auth, void (*next)(ko_named_pipe_auth_t *auth));

}  // namespace ko::msgbus::auth

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_AUTH_INTERNAL_H
