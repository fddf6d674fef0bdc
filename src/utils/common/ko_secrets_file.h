// The keystore's passphrase and salt as a deployment hands them to the
// agent's programs: a file "<passphrase>\n<salt>", 32 characters each, with
// an optional line end after the salt ("\r\n" lines accepted). A file keeps
// the pair out of command lines and environments that other processes can
// read.
#pragma once

#include <cstddef>

namespace ko {

inline constexpr std::size_t kKeystoreSecretLength = 32;

// True when the file at path holds the pair; the pair is copied into
// passphrase and salt. Whatever was read is wiped before returning; on
// false both outputs are zeroed.
bool read_keystore_secrets_file(const char *path, char (&passphrase)[kKeystoreSecretLength],
                                char (&salt)[kKeystoreSecretLength]);

// Overwrites size bytes at data in a way the compiler keeps.
void wipe_secret(void *data, std::size_t size);

}  // namespace ko
