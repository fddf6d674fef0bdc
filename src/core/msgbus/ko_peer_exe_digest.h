// The SHA-256 of a peer's executable, as the peer checks need it: only of a
// regular file no larger than any agent program, remembered by the file's
// identity (so a file already hashed costs nothing again, under any of its
// names, until it is changed in any way), and hashed on the bus's hashing
// threads when an i/o thread asks, so that a big file never holds that
// thread.
#ifndef KO_CORE_MSGBUS_PEER_EXE_DIGEST_H
#define KO_CORE_MSGBUS_PEER_EXE_DIGEST_H

#include <uv.h>

#include <cstdint>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko/ko_logger.h"

namespace ko::msgbus {

// Largest executable whose digest is taken; bigger files are refused
// unread. No agent program comes near it.
inline constexpr uint64_t kKoMsgbusMaxExecutable = 256ull << 20;

// The digest of the file open as fd, from the cache when its identity is
// known there, else (with may_read) read and hashed here, which blocks:
// never on an i/o thread. 9 for a file above the limit, 1 for anything but
// a regular file, 12 for a digest not cached when reading is not allowed,
// else the provider's code.
int executable_digest(ko_msgbus_crypto_provider_t *provider, int fd, unsigned char out[32],
                      ko_logger_t *logger, bool may_read);

// Whether executable_digest of fd answers without reading the file (the
// digest is cached, or the file is refused by its kind or size).
bool executable_digest_is_immediate(int fd);

// A digest taken on the hashing threads for a loop.
struct digest_work;
using digest_done_cb = void (*)(void *data, int status);

// Hashes a duplicate of fd on the hashing threads, in turn with the other
// jobs of the user uid (the checked peer's, ko_peer_hash_scheduler.h);
// done runs on the loop's thread with the status of executable_digest (the
// digest is then in the cache when it was taken), or 501 when the work was
// cancelled. 0, or 501 when the work could not be queued (done is then not
// called).
int executable_digest_queue(uv_loop_t *loop, ko_msgbus_crypto_provider_t *provider, int fd,
                            int64_t uid, ko_logger_t *logger, digest_done_cb done, void *data,
                            digest_work **work);
// Cancels work that has not started yet; done is still called.
void executable_digest_cancel(digest_work *work);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_EXE_DIGEST_H
