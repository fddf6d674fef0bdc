// The rule engine over a signed manifest: a process passes when its
// signature file verifies and some manifest entry's rule accepts it. The
// handshake form also decides challenge-response conditions by the peer's
// passphrase; the pid form skips them.
#ifndef KO_CORE_MSGBUS_AUTH_ENGINE_H
#define KO_CORE_MSGBUS_AUTH_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_passphrase_handler.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"

namespace ko::msgbus {

struct manifest_check {
  ko_msgbus_crypto_provider_t *provider = nullptr;
  int sig_fd = -1;
  int exe_fd = -1;
  // The kernel's view of the process.
  int32_t pid = -1, uid = -1, gid = -1;
  // The executable's digest, computed once per authentication.
  unsigned char *exe_digest = nullptr;  // 32 bytes
  bool *digest_computed = nullptr;
  // Whether the executable may be read and hashed on this thread; when not,
  // only a digest already cached for the file is taken.
  bool may_read_executable = true;
  // Handshake form only.
  bool handshake = false;
  ko_msgbus_passphrase_handler_t *passphrase_handler = nullptr;
  const char *product_id = nullptr;
  const void *passphrase = nullptr;
  size_t passphrase_length = 0;
  ko_logger_t *logger = nullptr;
  // Receives the signer's issuer and subject names on success.
  ko_message_auth_info_t *peer_info = nullptr;
  // The same names, for a caller that takes them itself (either may be null).
  std::string *issuer_out = nullptr;
  std::string *subject_out = nullptr;
};

bool verify_manifest(const manifest_check &check);

// The conditions one at a time (each true when it passes), for the engine
// and its tests.
bool user_matches(const char *name, int32_t uid);
bool group_matches(const char *name, int32_t gid);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_AUTH_ENGINE_H
