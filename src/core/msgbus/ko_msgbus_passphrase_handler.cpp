// The bus's passphrase handler: the host's passphrase for this process, and
// the check of a peer's passphrase against its product's configured hash.
#include "core/msgbus/ko_msgbus_passphrase_handler.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_conf.h"
#include "ko/ko_temp_buffer.h"

namespace {

// Implements the reference-counted handler behind a fixed table of operations. Creation ties it to
// a bus and takes a reference to that bus's crypto provider; the setters then add the host's
// callback and a logger. Acquiring goes through the bus to the callback, while validating needs
// only the product's configuration and the provider, so a peer check can finish after the bus is
// gone.
constexpr size_t kHashHex = 64;

int op_release(ko_msgbus_passphrase_handler_t *h) {
  if (h == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // fetch_sub returns the count before the drop: with two holders the first call sees 2 and
  // leaves, the second sees 1 and frees. The acquire-release order makes the other holders' writes
  // visible before the teardown.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  if (h->provider != nullptr) h->provider->ops->release(h->provider);
  if (h->logger != nullptr) ko_logger_dec_ref(h->logger);
  delete h;
  return KO_OK;
}

int op_acquire(ko_msgbus_passphrase_handler_t *h, char *product_id, void *buffer, size_t *size) {
  // Having no callback counts as success with length 0, so a caller must look at *size as well as
  // at the result.
  if (h == nullptr || h->callback == nullptr) {
    if (size != nullptr) *size = 0;  // the process has no passphrase
    return KO_OK;
  }
  if (product_id != nullptr) {
    const char *id = ko_msgbus_get_product_id(h->bus);
    // Without an id the area keeps the caller's zeroes and reads as an empty string.
    if (id != nullptr) std::snprintf(product_id, kKoMsgbusProductIdSize, "%s", id);
  }
  return h->callback(h->bus, h->callback_data, buffer, size);
}

int op_validate(ko_msgbus_passphrase_handler_t *h, const char *product_id, const void *passphrase,
                size_t length, int *valid) {
  if (h == nullptr || product_id == nullptr || passphrase == nullptr || valid == nullptr ||
      length == 0)
    return KO_ERROR_BAD_ARGUMENT;
  *valid = 0;
  // Checked before the id is used to find the product's configuration. *valid is already 0 here,
  // so a later failure leaves it at "no match".
  if (!ko_msgbus_product_id_is_plain(product_id, std::strlen(product_id)))
    return KO_ERROR_BAD_ARGUMENT;
  ko_temp_buffer_t conf = KO_TEMP_BUFFER_INITIALIZER;
  int rc = ko_conf_application_get_property_str(product_id, "AuthorizationHash", &conf);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(h->logger, KO_LOG_SEV_DEBUG, "failed to get authorization hash, %d", rc);
    ko_temp_buffer_uninit(&conf);
    return rc;
  }
  unsigned char digest[32];
  rc = h->provider != nullptr ? h->provider->ops->digest(h->provider, passphrase, length, digest)
                              : KO_ERROR_BAD_ARGUMENT;
  if (rc == KO_OK) {
    const char *configured = static_cast<const char *>(ko_temp_buffer_get(&conf));
    char mine[kHashHex + 1];
    // Byte i fills positions 2*i and 2*i+1, and its terminator is overwritten by the next byte;
    // the last one lands on mine[64], hence the extra element.
    for (size_t i = 0; i < sizeof digest; ++i) std::snprintf(mine + 2 * i, 3, "%02x", digest[i]);
    // A configured value shorter than 64 characters never matches; the
    // comparison itself takes the same time wherever the texts differ.
    const size_t have = strnlen(configured, kHashHex);
    unsigned diff = have == kHashHex ? 0u : 1u;
    // Differences gather over all 64 positions instead of ending the loop at the first. Both sides
    // are upper-cased, so a configured "AB" equals the "ab" printed above.
    for (size_t i = 0; i < kHashHex; ++i) {
      const unsigned char c = i < have ? static_cast<unsigned char>(configured[i]) : 0;
      diff |= static_cast<unsigned>(std::toupper(c) ^
                                    std::toupper(static_cast<unsigned char>(mine[i])));
    }
    if (diff == 0) *valid = 1;
  }
  ko_temp_buffer_uninit(&conf);
  return rc;
}

const ko_msgbus_passphrase_handler_ops_s kOps = {op_release, op_acquire, op_validate};

}  // namespace

bool ko_msgbus_product_id_is_plain(const char *id, size_t length) {
  // The terminator must fit as well: length 63 passes, 64 does not.
  if (id == nullptr || length == 0 || length >= kKoMsgbusProductIdSize) return false;
  if ((length == 1 && id[0] == '.') || (length == 2 && id[0] == '.' && id[1] == '.')) return false;
  for (size_t i = 0; i < length; ++i)
    if (id[i] == '/' || id[i] == '\\' || id[i] == '\0') return false;
  return true;
}

int ko_msgbus_passphrase_handler_user_create(ko_msgbus_t *bus,
                                             ko_msgbus_passphrase_handler_t **handler) {
  if (bus == nullptr || handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *h = new (std::nothrow) ko_msgbus_passphrase_handler_s();
  if (h == nullptr) return KO_ERROR_NO_MEMORY;
  h->ops = &kOps;
  h->owner = h;
  h->bus = bus;
  h->provider = ko_msgbus_get_crypto_provider(bus);
  // This reference is the handler's own, given back by op_release with the last handler reference.
  ko_msgbus_crypto_provider_acquire(h->provider);
  *handler = h;
  return KO_OK;
}

int ko_msgbus_passphrase_handler_user_set_passphrase_callback(
    ko_msgbus_passphrase_handler_t *handler, ko_msgbus_passphrase_provider_callback_t callback,
    void *data) {
  if (handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  handler->callback = callback;
  handler->callback_data = data;
  return KO_OK;
}

int ko_msgbus_passphrase_handler_user_set_logger(ko_msgbus_passphrase_handler_t *handler,
                                                 ko_logger_t *logger) {
  if (handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Taken before the old reference is dropped, so setting the same logger again cannot free it in
  // between.
  if (logger != nullptr) ko_logger_inc_ref(logger);
  if (handler->logger != nullptr) ko_logger_dec_ref(handler->logger);
  handler->logger = logger;
  return KO_OK;
}

void ko_msgbus_passphrase_handler_acquire(ko_msgbus_passphrase_handler_t *handler) {
  // Relaxed order is enough, since the caller must already hold a reference that keeps the handler
  // alive.
  if (handler != nullptr) handler->refs.fetch_add(1, std::memory_order_relaxed);
}
