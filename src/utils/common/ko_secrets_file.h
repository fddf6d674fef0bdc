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

// Reads the pair from the file at path and hands it to take (passphrase,
// salt, each kKeystoreSecretLength characters), which answers whether it
// took them; the copies are wiped afterwards. False when the file does not
// hold the pair or take refused it.
template <typename Take>
bool take_keystore_secrets_file(const char *path, Take take) {
  char passphrase[kKeystoreSecretLength];
  char salt[kKeystoreSecretLength];
  bool ok = read_keystore_secrets_file(path, passphrase, salt);
  ok = ok && take(static_cast<const char *>(passphrase), static_cast<const char *>(salt));
  wipe_secret(passphrase, sizeof passphrase);
  wipe_secret(salt, sizeof salt);
  return ok;
}

}  // namespace ko
