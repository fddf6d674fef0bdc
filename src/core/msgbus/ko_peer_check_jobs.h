// The parts of the peer checks that touch the peer's files: opening and
// looking at its running image, reading the signature file beside it or the
// descriptors it passed, hashing. Each check is one job on the bus's hashing
// threads (ko_peer_hash_scheduler.h), in turn with the other jobs of the
// peer's user, so that a user whose file system stalls (a FUSE daemon that
// holds root's requests, say) holds one hashing thread and that user's own
// admissions, never the i/o thread of the process that checks. A job works
// on copies of what it needs and on descriptors of its own; its completion
// runs on the loop's thread with the result.
#ifndef KO_CORE_MSGBUS_PEER_CHECK_JOBS_H
#define KO_CORE_MSGBUS_PEER_CHECK_JOBS_H

#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_passphrase_handler.h"
#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_peer_failed_verdicts.h"
#include "ko/ko_logger.h"

namespace ko::msgbus {

// The kernel's view of the peer, and what a side judges a peer by whose
// running image it may not examine.
struct peer_view {
  int32_t pid = -1, uid = -1, gid = -1;  // the socket's credentials
  bool this_side_server = false;
  int32_t announced_pid = -1;  // from the peer's process record, once it came
  std::string socket_path;     // the connecting side's: the socket it dialed
};

enum class peer_check_kind {
  // The accepting side's check by pid: the running image opened and
  // identified, then judged by the signature file beside it.
  local,
  // Only the process's and its running image's identity, and where its
  // signature file lies (the broker judges the process).
  identify,
  // Whether the process identified before is still there, the same
  // process with the same image: only then does a verdict on it that came
  // meanwhile tell something about its files.
  still_same,
  // The connecting side's check of the server by pid, before its
  // passphrase leaves.
  server_by_pid,
  // After the exchange: the executable passed is the running one, and the
  // signature file passed accepts it.
  passed_files,
};

// The job holds a reference on the provider, the logger and the passphrase
// handler: a job its loop let go of at the bus's stop uses them until it
// ends, after the bus was freed.
struct peer_check_input {
  peer_check_kind kind = peer_check_kind::local;
  ko_msgbus_crypto_provider_t *provider = nullptr;
  ko_logger_t *logger = nullptr;
  peer_view peer;
  // local: the user's failures of late (ko_peer_exe_failures.h); an image
  // one of them names is refused unread.
  std::vector<failure_identity> failed_lately;
  // still_same: the process as it was identified.
  process_identity process;
  // passed_files: descriptors of the job's own, closed by it off the loop.
  int exe_fd = -1, sig_fd = -1;
  ko_msgbus_passphrase_handler_t *passphrase_handler = nullptr;
  std::string product_id;
  std::vector<char> passphrase;  // cleared when the job ends
};

struct peer_check_result {
  bool ran = false;  // false: dropped before it started
  bool passed = false;
  bool image_known = false;
  image_identity image;       // of the running image judged, when known
  signature_place signature;  // where its signature file was looked for
  process_identity process;   // identify: the process, when image_known
  // The failure is a verdict on that image and signature file for the
  // peer's user, and may be remembered as such; a failure that says nothing
  // about the files (the process was gone or changed, a descriptor could
  // not be had) is not.
  bool about_image = false;
  bool refused_as_failed_lately = false;  // local: refused unread
  std::string issuer, subject;            // passed_files: the signer's names
};

struct peer_check_job;
using peer_check_done_cb = void (*)(void *data, const peer_check_result &result);

// Queues the check in the turn of the peer's user (its kernel uid); done
// runs once, on the loop's thread; when the loop lets go of the running
// check (hash_jobs_let_go), at once with a result of a check that did not
// run, and the job frees itself when it ends. The job takes the input's
// descriptors (they are closed also when it cannot be queued). 0, or 501 when the job could not be
// queued (done is then not called).
int peer_check_queue(uv_loop_t *loop, peer_check_input input, peer_check_done_cb done, void *data,
                     peer_check_job **job);
// On the loop's thread, before done ran: a check not started is dropped
// (done follows with ran false); a running one goes on to its end.
void peer_check_cancel(peer_check_job *job);

// The identity of the file open as fd. False when it cannot be taken.
bool image_identity_of(int fd, image_identity *id);

// Closes descriptors of a peer's files on the hashing threads, in the turn
// of the user uid: the close of a file reaches its file system (a FUSE
// daemon is sent a flush, which it may hold). The job belongs to no loop,
// so that no loop waits for it, and may be queued from any thread. Where no
// job can be queued they are closed at once.
void close_off_loop(int64_t uid, std::vector<int> fds);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_CHECK_JOBS_H
