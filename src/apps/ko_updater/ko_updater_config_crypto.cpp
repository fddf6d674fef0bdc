// The updater's crypto object: a crypto context with the run's modes and
// role and the agent's keystore, certificate store and CRL store, then an
// initialised crypto object, through which the agent key hash is read.
#include <cstdlib>
#include <cstring>

#include "apps/ko_updater/ko_updater.h"
#include "ciphermod.h"
#include "ko/ko_conf.h"
#include "ko/ko_temp_buffer.h"
#include "ko_utils_path.h"
#include "utils/common/ko_secrets_file.h"

namespace {

constexpr const char kSourceFile[] = "src/apps/ko_updater/ko_updater_config_crypto.cpp";

// The keystore's passphrase and salt are the deployment's, not the
// program's: the installer that runs the updater names the file that holds
// them in the environment (the command line's form is fixed).
constexpr const char kSecretsFileVariable[] = "KO_KEYSTORE_SECRETS_FILE";

// 0 when the pair is set, or when no file is named (the keystore then
// cannot be read and the key hash fails); KO_ERROR_BAD_ARGUMENT when the
// named file does not hold the pair.
int take_keystore_secrets() {
  const char *path = std::getenv(kSecretsFileVariable);
  if (path == nullptr) return KO_OK;
  char passphrase[ko::kKeystoreSecretLength];
  char salt[ko::kKeystoreSecretLength];
  bool ok = ko::read_keystore_secrets_file(path, passphrase, salt);
  ok = ok && cr_LIB_set_keystore_secrets(passphrase, sizeof passphrase, salt, sizeof salt) == CR_OK;
  ko::wipe_secret(passphrase, sizeof passphrase);
  ko::wipe_secret(salt, sizeof salt);
  return ok ? KO_OK : KO_ERROR_BAD_ARGUMENT;
}

// The agent data path into out; else the data path the configurator
// reports; null when neither is known.
const char *base_folder(ko_updater_context_t *context, ko_temp_buffer_t *out) {
  if (ko_conf_get_data_path(out) == KO_OK)
    return static_cast<const char *>(ko_temp_buffer_get(out));
  ko_configurator_paths_t paths{};
  if (context->configurator != nullptr &&
      context->configurator->methods->get_paths(context->configurator, &paths) == KO_OK)
    return paths.data_path;
  return nullptr;
}

// The folder the crypto library is told it lives in: the agent data path,
// else the install path the configurator reports.
const char *crypto_lib_folder(ko_updater_context_t *context, ko_temp_buffer_t *out) {
  if (ko_conf_get_data_path(out) == KO_OK)
    return static_cast<const char *>(ko_temp_buffer_get(out));
  ko_configurator_paths_t paths{};
  if (context->configurator != nullptr &&
      context->configurator->methods->get_paths(context->configurator, &paths) == KO_OK)
    return paths.install_path;
  return nullptr;
}

int set_up_context(ko_updater_context_t *context, ko_crypto_ctx_t *crypto_ctx) {
  ko_crypto_ctx_set_fips_mode(crypto_ctx, context->args->crypto_mode);
  ko_crypto_ctx_set_role(crypto_ctx, context->args->crypto_role);
  ko_crypto_ctx_set_agent_mode(crypto_ctx, context->args->agent_mode);
  if (context->logging_to_file) ko_crypto_ctx_set_logger(crypto_ctx, context->logger);

  struct store {
    const char *name;
    int (*set)(ko_crypto_ctx_t *, const char *);
  };
  static const store stores[] = {{"keystore", ko_crypto_ctx_set_keystore},
                                 {"certstore", ko_crypto_ctx_set_certstore},
                                 {"crlstore", ko_crypto_ctx_set_crlstore}};
  int rc = KO_OK;
  for (const store &s : stores) {
    ko_temp_buffer_t base = KO_TEMP_BUFFER_INITIALIZER;
    ko_temp_buffer_t folder = KO_TEMP_BUFFER_INITIALIZER;
    rc = form_path(&folder, base_folder(context, &base), s.name, 0);
    if (rc == KO_OK) rc = s.set(crypto_ctx, static_cast<const char *>(ko_temp_buffer_get(&folder)));
    ko_temp_buffer_uninit(&folder);
    ko_temp_buffer_uninit(&base);
    if (rc != KO_OK) return rc;
  }
  ko_temp_buffer_t lib = KO_TEMP_BUFFER_INITIALIZER;
  ko_crypto_ctx_set_crypto_lib_path(crypto_ctx, crypto_lib_folder(context, &lib));
  ko_temp_buffer_uninit(&lib);
  return KO_OK;
}

}  // namespace

int ko_config_crypto_create(ko_updater_context_t *context) {
  if (context == nullptr || context->args == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (context->crypto != nullptr) return KO_OK;

  int rc = take_keystore_secrets();
  ko_crypto_ctx_t *crypto_ctx = nullptr;
  if (rc == KO_OK) rc = ko_crypto_ctx_create(&crypto_ctx);
  if (rc == KO_OK) rc = set_up_context(context, crypto_ctx);
  if (rc == KO_OK) rc = ko_crypto_create(&context->crypto);
  if (rc == KO_OK) {
    rc = ko_crypto_initialize(crypto_ctx, context->crypto);
    if (rc != KO_OK) {
      // An object that did not initialise is of no use to later calls.
      ko_crypto_release(context->crypto);
      context->crypto = nullptr;
    }
  } else {
    context->crypto = nullptr;
  }
  if (crypto_ctx != nullptr) ko_crypto_ctx_release(crypto_ctx);
  if (rc != KO_OK)
    ko_log(context->logger, KO_LOG_SEV_ERROR, kKoUpdaterModule, kSourceFile, __LINE__,
           "ko_config_crypto_create", "Setting up agent keystore failed , %d.", rc);
  return rc;
}

int ko_config_crypto_initialize(ko_updater_context_t *context) {
  return ko_config_crypto_create(context);
}
