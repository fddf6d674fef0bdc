#include "utils/common/ko_secrets_file.h"

#include <cstdio>
#include <cstring>

namespace ko {

void wipe_secret(void *data, std::size_t size) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

bool read_keystore_secrets_file(const char *path, char (&passphrase)[kKeystoreSecretLength],
                                char (&salt)[kKeystoreSecretLength]) {
  wipe_secret(passphrase, sizeof passphrase);
  wipe_secret(salt, sizeof salt);
  if (path == nullptr || *path == '\0') return false;
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  // Room for the longest valid file and one byte more, so that a longer
  // file is seen as such.
  constexpr std::size_t kRoom = 2 * kKeystoreSecretLength + 5;
  char text[kRoom] = {};
  const std::size_t n = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  std::size_t at = kKeystoreSecretLength;
  if (at < n && text[at] == '\r') ++at;
  bool ok = at < n && text[at] == '\n';
  const std::size_t salt_at = at + 1;
  const std::size_t end = salt_at + kKeystoreSecretLength;
  ok = ok && end <= n;
  if (ok && end < n) {
    // Only one line end may follow the salt.
    std::size_t tail = end;
    if (text[tail] == '\r') ++tail;
    if (tail < n && text[tail] == '\n') ++tail;
    ok = tail == n && tail > end;
  }
  if (ok) {
    std::memcpy(passphrase, text, kKeystoreSecretLength);
    std::memcpy(salt, text + salt_at, kKeystoreSecretLength);
  }
  wipe_secret(text, sizeof text);
  return ok;
}

}  // namespace ko
