// The bus's passphrase handler: obtains this process's passphrase from the
// host for the challenge-response step, and checks a peer's passphrase
// against the product's configured "AuthorizationHash" (the SHA-256 of the
// passphrase as 64 hex digits).
#ifndef KO_CORE_MSGBUS_PASSPHRASE_HANDLER_H
#define KO_CORE_MSGBUS_PASSPHRASE_HANDLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko/ko_logger.h"
#include "ko/ko_msgbus.h"

typedef struct ko_msgbus_passphrase_handler_s ko_msgbus_passphrase_handler_t;

// Longest passphrase either side accepts, in bytes.
inline constexpr size_t kKoMsgbusMaxPassphrase = 1024;
// Product id area: at most 63 characters and a terminator.
inline constexpr size_t kKoMsgbusProductIdSize = 64;

struct ko_msgbus_passphrase_handler_ops_s {
  // Drops a reference; the last one frees the handler.
  int (*release)(ko_msgbus_passphrase_handler_t *handler);
  // product_id: a zeroed area of kKoMsgbusProductIdSize bytes; *size: the
  // buffer's size in, the passphrase's length out (0: no passphrase).
  int (*acquire)(ko_msgbus_passphrase_handler_t *handler, char *product_id, void *buffer,
                 size_t *size);
  // *valid 1 when the passphrase's digest is the product's configured hash.
  int (*validate)(ko_msgbus_passphrase_handler_t *handler, const char *product_id,
                  const void *passphrase, size_t length, int *valid);
};

struct ko_msgbus_passphrase_handler_s {
  const ko_msgbus_passphrase_handler_ops_s *ops;
  ko_msgbus_passphrase_handler_t *owner;
  ko_msgbus_passphrase_provider_callback_t callback;
  void *callback_data;
  ko_msgbus_t *bus;                       // not owned; only acquire uses it, on the bus's threads
  ko_logger_t *logger;                    // a reference
  ko_msgbus_crypto_provider_t *provider;  // a reference: validate digests with it
  // The bus holds one, and so does each peer check that validates with the
  // handler (it may outlive the bus, see the crypto provider's).
  std::atomic<int32_t> refs{1};
};

// The handler digests with the bus's crypto provider (made before it).
int ko_msgbus_passphrase_handler_user_create(ko_msgbus_t *bus,
                                             ko_msgbus_passphrase_handler_t **handler);
int ko_msgbus_passphrase_handler_user_set_passphrase_callback(
    ko_msgbus_passphrase_handler_t *handler, ko_msgbus_passphrase_provider_callback_t callback,
    void *data);
int ko_msgbus_passphrase_handler_user_set_logger(ko_msgbus_passphrase_handler_t *handler,
                                                 ko_logger_t *logger);
// Takes a reference, dropped with ops->release; handler may be null.
void ko_msgbus_passphrase_handler_acquire(ko_msgbus_passphrase_handler_t *handler);

// True when id can name a product folder: 1 to 63 characters, not "." or
// "..", no '/' or '\'.
bool ko_msgbus_product_id_is_plain(const char *id, size_t length);

#endif  // KO_CORE_MSGBUS_PASSPHRASE_HANDLER_H
