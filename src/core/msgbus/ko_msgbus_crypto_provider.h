// The bus's crypto provider: SHA-256 of a buffer or an open file, signature
// files with their manifest and signer names, hex decoding and the agent key
// hash, through the agent crypto library, which it loads by name through the
// library dispatcher on first use and never links.
//
// Every operation answers 0, 1 for a null required argument (and for a
// descriptor of 0 or below), 705 when the crypto library or one of its
// functions is not available, or the crypto library's code. The provider's
// own crypto object and the lazily resolved function table are used under
// the dispatcher's recursive lock; a crypto object the host supplied is used
// without it. A signature file is read, parsed and verified outside the
// lock: only its signature object is made under it.
#ifndef KO_CORE_MSGBUS_CRYPTO_PROVIDER_H
#define KO_CORE_MSGBUS_CRYPTO_PROVIDER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "ko/ko_dispatcher.h"
#include "ko/ko_logger.h"
#include "ko/ko_temp_buffer.h"

typedef struct ko_msgbus_crypto_provider_s ko_msgbus_crypto_provider_t;

struct ko_msgbus_crypto_provider_ops_s {
  // Drops a reference; the last one frees the provider.
  int (*release)(ko_msgbus_crypto_provider_t *provider);
  // 64 hex characters, no terminator.
  int (*get_agent_key_hash_encoded)(ko_msgbus_crypto_provider_t *provider, char out[64]);
  int (*digest)(ko_msgbus_crypto_provider_t *provider, const void *data, size_t length,
                unsigned char out[32]);
  // SHA-256 of the whole file from its first byte, whatever the descriptor's
  // offset; a read error fails.
  int (*get_hash256_file)(ko_msgbus_crypto_provider_t *provider, int fd, unsigned char out[32]);
  // Reads the whole signature file from its first byte. *verified 1: the
  // three buffers hold the manifest, issuer and subject texts.
  int (*cms_verify)(ko_msgbus_crypto_provider_t *provider, int fd, ko_temp_buffer_t *manifest,
                    ko_temp_buffer_t *issuer, ko_temp_buffer_t *subject, int *verified);
  int (*hex_decode)(ko_msgbus_crypto_provider_t *provider, const char *hex, size_t length,
                    unsigned char *out, size_t capacity);
  int (*get)(ko_msgbus_crypto_provider_t *provider, void **crypto);
};

struct ko_msgbus_crypto_provider_s {
  const ko_msgbus_crypto_provider_ops_s *ops;
  ko_msgbus_crypto_provider_t *owner;
  void *crypto;         // the crypto library's object, or NULL
  uint8_t owns_crypto;  // 1 when the provider made it
  ko_logger_t *logger;
  ko_dispatcher_t *dispatcher;  // reference taken on first use
  bool holds_library;           // this provider holds a reference on the library
  // The bus holds one, and so does each peer check that calls the provider
  // while it runs: a check the bus let go of at its stop may still be
  // hashing when the bus is freed.
  std::atomic<int32_t> refs{1};
  // Held shared by each verification of a signature object made from the
  // provider's own crypto object, exclusively to tear that object down;
  // taken before the dispatcher's lock.
  std::shared_mutex crypto_in_use;
};

int ko_msgbus_agent_crypto_provider_create(ko_msgbus_crypto_provider_t **provider);
// Takes a reference, dropped with ops->release; provider may be null.
void ko_msgbus_crypto_provider_acquire(ko_msgbus_crypto_provider_t *provider);
int ko_msgbus_agent_crypto_provider_set_logger(ko_msgbus_crypto_provider_t *provider,
                                               ko_logger_t *logger);
// A crypto object the host made; the provider neither tears it down nor
// locks for it. An object the provider made before is torn down.
int ko_msgbus_agent_crypto_provider_set_crypto(ko_msgbus_crypto_provider_t *provider, void *crypto);

// Longest signature file the provider reads. A real one is a few KiB (the
// signer's certificate, perhaps its chain, and a manifest of the product's
// programs by hash); this leaves room for a manifest of about a thousand
// programs. A longer file would cost the check that reads it (and the
// memory it is held in) more than any real one needs.
inline constexpr size_t kKoMsgbusMaxSignatureFile = 256u << 10;

#endif  // KO_CORE_MSGBUS_CRYPTO_PROVIDER_H
