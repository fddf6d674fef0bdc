// Texts of queued OpenSSL errors for the boundary's log lines.
#pragma once

#include <openssl/err.h>

// OpenSSL's function name of the next queued error (taken off the queue),
// or "" when there is none.
inline const char *next_error_function() {
  const char *func = nullptr;
  ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  return func != nullptr ? func : "";
}
