// The effective proxy configuration: the stored proxy policy with the list
// its usage type calls for, or the default policy with the detected system
// proxy, and every stored password decrypted with the agent's key.
#include <cstring>
#include <mutex>
#include <string>

#include "ko/ko_bytebuffer.h"
#include "ko/ko_configurator.h"
#include "ko/ko_context.h"
#include "ko/ko_crypto.h"
#include "ko/ko_proxy_db.h"
#include "ko_proxy_detect.h"
#include "utils/proxy/ko_proxy_internal.h"

namespace {

constexpr const char *kModule = "proxy";
constexpr const char *kConfiguratorName = "ko.object.ko.configurator";
constexpr const char *kCryptoName = "ko.object.crypto";
constexpr const char *kLoggerName = "ko.object.logger";

// The policy database as the configurator hands it out, kept for the
// process. A call that finds a configurator asks it again, which answers
// the database it holds open without opening it anew, so the handle never
// outlives the configurator's own.
struct policy_db_cache {
  std::mutex lock;
  ko_configurator_datastore_t policy{};
};

policy_db_cache &cache() {
  static policy_db_cache c;
  return c;
}

ko_db_s *policy_database(ko_configurator_t *configurator) {
  policy_db_cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (configurator != nullptr && configurator->methods != nullptr) {
    ko_configurator_datastore_t fresh{};
    configurator->methods->get_datastore(configurator, KO_CONFIGURATOR_DB_POLICY, &fresh);
    c.policy = fresh;
  }
  return c.policy.db;
}

void wipe(std::string &text) {
  volatile char *p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// The plain text of one stored password; false when any step fails.
bool decrypt_password(ko_crypto_t *crypto, const std::string &sealed, std::string *plain) {
  if (sealed.empty()) return false;
  ko_crypto_decrypt_t *decryptor = nullptr;
  if (ko_crypto_decrypt_create(crypto, 0, &decryptor) != KO_OK) return false;
  bool ok = false;
  ko_bytebuffer_t *out = nullptr;
  if (ko_bytebuffer_create(sealed.size(), &out) == KO_OK) {
    if (ko_crypto_decode_and_decrypt(decryptor, sealed.data(), sealed.size(), out) == KO_OK) {
      const unsigned char *bytes = ko_bytebuffer_get_bytes(out);
      const size_t size = ko_bytebuffer_get_size(out);
      plain->assign(reinterpret_cast<const char *>(bytes), size);
      // A password ends at its first NUL, as every reader of it takes it.
      plain->resize(std::strlen(plain->c_str()));
      volatile unsigned char *p = ko_bytebuffer_get_bytes(out);
      for (size_t i = 0; i < size; ++i) p[i] = 0;
      ok = true;
    }
    ko_bytebuffer_release(out);
  }
  ko_crypto_decrypt_release(decryptor);
  return ok;
}

void log_undecryptable(ko_logger_t *logger, const char *what) {
  if (logger != nullptr)
    ko_log(logger, KO_LOG_SEV_WARNING, kModule, __FILE__, __LINE__, "ko_proxy_get_config",
           "the stored password of %s cannot be decrypted: its credentials are dropped", what);
}

// Proxies with plain passwords. A password that does not decrypt is never
// handed on as one: that proxy loses its credentials.
void decrypt_list(ko_proxy_config_t *config, ko_crypto_t *crypto, ko_logger_t *logger) {
  size_t count = 0;
  if (config->proxy_list == nullptr || ko_proxy_list_size(config->proxy_list, &count) != KO_OK ||
      count == 0)
    return;
  ko_proxy_list_t *plain_list = nullptr;
  if (ko_proxy_list_create(&plain_list) != KO_OK) return;
  for (size_t i = 0; i < count; ++i) {
    ko_proxy_t *proxy = nullptr;
    if (ko_proxy_list_get_proxy(config->proxy_list, static_cast<int>(i), &proxy) != KO_OK) continue;
    if (proxy->use_auth && proxy->password) {
      std::string plain;
      if (proxy->user && decrypt_password(crypto, *proxy->password, &plain)) {
        const std::string user = *proxy->user;
        ko_proxy_set_authentication(proxy, 1, user.c_str(), plain.c_str());
      } else {
        const std::string what =
            "proxy " + proxy->address.value_or("") + ":" + std::to_string(proxy->port);
        log_undecryptable(logger, what.c_str());
        ko_proxy_set_authentication(proxy, 0, nullptr, nullptr);
      }
      wipe(plain);
    }
    if (ko::proxy_detail::has_address(proxy->address)) ko_proxy_list_add_proxy(plain_list, proxy);
    ko_proxy_release(proxy);
  }
  ko_proxy_config_set_proxy_list(config, plain_list);
}

void decrypt_system_part(ko::proxy_detail::text_t &user, ko::proxy_detail::text_t &password,
                         bool &required, ko_crypto_t *crypto, ko_logger_t *logger,
                         const char *what) {
  if (!required || !password) return;
  std::string plain;
  if (user && decrypt_password(crypto, *password, &plain)) {
    password = plain;
  } else {
    log_undecryptable(logger, what);
    user.reset();
    password.reset();
    required = false;
  }
  wipe(plain);
}

void decrypt_passwords(ko_proxy_config_t *config, ko_crypto_t *crypto, ko_logger_t *logger) {
  decrypt_list(config, crypto, logger);
  if (config->auth) {
    auto &auth = *config->auth;
    decrypt_system_part(auth.http_user, auth.http_password, auth.http_auth_required, crypto, logger,
                        "the http system proxy");
    decrypt_system_part(auth.ftp_user, auth.ftp_password, auth.ftp_auth_required, crypto, logger,
                        "the ftp system proxy");
  }
}

// The system proxy detected for an empty URL becomes the list when it
// finds any; an empty URL takes no configured alternate.
void use_detected_proxies(ko_proxy_config_t *config, ko_logger_t *logger) {
  ko_proxy_list_t *detected = nullptr;
  if (ko_proxy_list_create(&detected) != KO_OK) return;
  proxy_config_detect_system_proxy(config, logger, "", detected);
  fillup_alternate_proxy(config, logger, "", detected);
  size_t count = 0;
  ko_proxy_list_size(detected, &count);
  if (count > 0) {
    ko_proxy_config_set_proxy_list(config, detected);
  } else {
    ko_proxy_list_release(detected);
  }
}

int effective_config(void *context, ko_proxy_config_t **out) {
  auto *configurator =
      static_cast<ko_configurator_t *>(ko_context_get_object_info(context, kConfiguratorName));
  ko_db_s *db = policy_database(configurator);
  auto *crypto = static_cast<ko_crypto_t *>(ko_context_get_object_info(context, kCryptoName));
  auto *logger = static_cast<ko_logger_t *>(ko_context_get_object_info(context, kLoggerName));

  ko_proxy_config_t *config = nullptr;
  int rc = ko_proxy_db_get_proxy_config(db, &config);
  if (rc == KO_ERROR_NOT_FOUND) {
    rc = ko_proxy_db_get_default_proxy_config(&config);
    if (rc != KO_OK) return rc;
    use_detected_proxies(config, logger);
  } else if (rc != KO_OK) {
    return rc;
  } else {
    ko_proxy_list_t *list = nullptr;
    switch (config->proxy_usage_type) {
      case KO_PROXY_USAGE_TYPE_CONFIGURED:
        if (ko_proxy_db_get_all_proxies(db, KO_PROXY_FLAG_GLOBAL, &list) == KO_OK &&
            list != nullptr)
          ko_proxy_config_set_proxy_list(config, list);
        break;
      case KO_PROXY_USAGE_TYPE_SYSTEM:
        if (config->allow_local_proxy_configuration) {
          if (ko_proxy_db_get_all_proxies(db, KO_PROXY_FLAG_LOCAL, &list) == KO_OK &&
              list != nullptr)
            ko_proxy_config_set_proxy_list(config, list);
        } else {
          use_detected_proxies(config, logger);
        }
        break;
      default:
        break;
    }
  }
  try {
    decrypt_passwords(config, crypto, logger);
  } catch (...) {
    ko_proxy_config_release(config);
    throw;
  }
  *out = config;
  return KO_OK;
}

}  // namespace

KO_API int ko_proxy_get_config(void *context, ko_proxy_config_t **config) {
  if (context == nullptr || config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    return effective_config(context, config);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}
