// The SHA-256 of a peer's executable, as the peer checks need it: only of a
// regular file no larger than any agent program, and remembered by the
// file's identity (so a file already hashed costs nothing again, under any
// of its names, until it is changed in any way). The peer checks take it on
// the bus's hashing threads (ko_peer_check_jobs.h), so that a big file
// never holds an i/o thread.
#ifndef KO_CORE_MSGBUS_PEER_EXE_DIGEST_H
#define KO_CORE_MSGBUS_PEER_EXE_DIGEST_H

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

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_EXE_DIGEST_H
