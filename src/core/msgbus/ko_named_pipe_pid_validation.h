// Validation of a running process given only its pid: its signature file
// "ko_msgbus_auth.sig" in the folder of its executable, judged by the rule
// engine (challenge-response conditions are not evaluated).
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_PID_VALIDATION_H
#define KO_CORE_MSGBUS_NAMED_PIPE_PID_VALIDATION_H

#include <uv.h>

#include <cstdint>
#include <string>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_peer_failed_verdicts.h"
#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"

inline constexpr const char kKoMsgbusSignatureFile[] = "ko_msgbus_auth.sig";

namespace ko::msgbus {

// The target of /proc/<pid>/exe ("" when it cannot be read).
std::string exe_path_of(int32_t pid);
// The signature file beside an executable ("" when the path has no folder).
std::string signature_path_of(const std::string &exe_path);
// The real user and group of a running process, from the kernel's status
// record. False when they cannot be read.
bool real_ids_of(int32_t pid, int32_t *uid, int32_t *gid);

// Opens path read-only when it is a regular file, without ever blocking in
// the open (a FIFO, a device) and, unless follow_final_link, without
// following a symbolic link in its last component; the descriptor is in
// blocking mode. -1 otherwise.
int open_regular_file(const char *path, bool follow_final_link);
// Whether fd is open on a regular file.
bool is_regular_fd(int fd);
// The running image of process pid (its /proc/<pid>/exe), or -1.
int open_process_image(int32_t pid);
// Process pid as the kernel shows it now: its start time, running image
// (none, all zero, when it does not open) and real ids, read between two
// looks at its start time so that they are all of one process. It opens
// the image, which a user's file system may hold up: not for an i/o
// thread. False when the process's records cannot be read.
bool identify_process(int32_t pid, process_identity *out);

// Validates process pid, whose kernel-reported ids are uid and gid. The
// executable is read through /proc/<pid>/exe itself; without
// may_read_executable only a digest already cached for it is used. True
// when it passes; the signer names then go to peer_info (when given). It
// reads the peer's files and may wait as long as their file system makes
// it: never on an i/o thread.
bool verify_process(ko_msgbus_crypto_provider_t *provider, int32_t pid, int32_t uid, int32_t gid,
                    ko_logger_t *logger, ko_message_auth_info_t *peer_info,
                    bool may_read_executable = true);

// Whether process pid is still the one identified as before: the same
// start time and the same running image. It opens the image: not for an
// i/o thread.
bool still_same_process(const process_identity &before);

// The signature file beside the executable of process pid, as a check
// finds it: the paths (in this process's view), the file opened (a
// regular file, its last component no link) and where it was looked for.
struct signature_lookup {
  std::string exe, sig;
  int fd = -1;  // the caller closes it
  int open_error = 0;
  signature_place place;
};
// Looks; it may wait on the peer's file system: not for an i/o thread.
void look_for_signature(int32_t pid, signature_lookup *out);

// How a validation ended: passed; refused, a verdict on the image and the
// signature file beside it; or undecided, when it says nothing about them
// (the process was gone, its path could not be read, this process could
// not open a file for want of descriptors or memory).
enum class check_outcome { passed, refused, undecided };
// verify_process over the running image already open as image_fd (its
// /proc/<pid>/exe; -1 to open it here), which stays open.
check_outcome verify_process_image(ko_msgbus_crypto_provider_t *provider, int32_t pid, int image_fd,
                                   int32_t uid, int32_t gid, ko_logger_t *logger,
                                   ko_message_auth_info_t *peer_info, bool may_read_executable);
// The same with the signature file already looked for (its descriptor
// stays open).
check_outcome verify_process_image(ko_msgbus_crypto_provider_t *provider, int32_t pid, int image_fd,
                                   const signature_lookup &signature, int32_t uid, int32_t gid,
                                   ko_logger_t *logger, ko_message_auth_info_t *peer_info,
                                   bool may_read_executable);

}  // namespace ko::msgbus

extern "C" {
// The broker's pid verification: 1 when process pid passes, else 0 (also
// for a null loop or provider). The process's ids come from the kernel.
KO_API int ko_peer_process_sig_verify_broker(uv_loop_t *loop, ko_logger_t *logger, int pid,
                                             ko_msgbus_crypto_provider_t *provider);

// The same verification off the loop's thread, asked for by a process of
// the user asker_uid (as the kernel reports it): it runs on the bus's
// hashing threads, spent from that user's share for processes of pid's
// user, in turn with the other users who ask, however many users'
// processes one of them names (so a user who asks again and again waits
// for their own checks, not anyone else's); done then runs on loop's
// thread with 1 when the process passes, else 0. 0 when the check is
// queued; otherwise done is not called and the process counts as not
// verified. A process that failed moments ago, and is still the same
// process with the same image and ids, is answered from memory: done then
// gets KO_PEER_PID_FAILURE_RECALLED (not verified), and nothing is read or
// logged.
#define KO_PEER_PID_FAILURE_RECALLED 2
typedef void (*ko_peer_process_sig_verify_done_t)(void *data, int verified);
KO_API int ko_peer_process_sig_verify_broker_queue(uv_loop_t *loop, ko_logger_t *logger, int pid,
                                                   int32_t asker_uid,
                                                   ko_msgbus_crypto_provider_t *provider,
                                                   ko_peer_process_sig_verify_done_t done,
                                                   void *data);
}

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_PID_VALIDATION_H
