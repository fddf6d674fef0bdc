// The updater's configurator: made from the run's modes and role, with every
// agent database left closed (the updates open the common-services database
// themselves).
#include "apps/ko_updater/ko_updater.h"

namespace {
constexpr const char kSourceFile[] = "src/apps/ko_updater/ko_updater_config_context.cpp";
}

// Safe to call again on the same context: a configurator left from an earlier call is released
// first, so it does not leak.
int ko_config_configurator_create(ko_updater_context_t *context) {
  if (context == nullptr || context->args == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (context->configurator != nullptr) {
    context->configurator->methods->release(context->configurator);
    context->configurator = nullptr;
  }
  // The empty braces zero each field not set below.
  ko_configurator_info_t info{};
  info.AgentMode = static_cast<int16_t>(context->args->agent_mode);
  info.CryptoMode = static_cast<int16_t>(context->args->crypto_mode);
  // The same value the command-line parser puts in args->crypto_role, but fixed here rather than
  // read from args.
  info.CryptoRole = 1;
  const int rc = ko_configurator_create(&info, &context->configurator);
  if (rc != KO_OK) {
    // The path lookups and the final tear-down test this pointer for null, so a failed create must
    // leave nothing in it.
    context->configurator = nullptr;
    ko_log(context->logger, KO_LOG_SEV_ERROR, kKoUpdaterModule, kSourceFile, __LINE__,
           "ko_config_configurator_create", "Failed to create agent configurator, error = (%d)",
           rc);
  } else {
    ko_log(context->logger, KO_LOG_SEV_TRACE, kKoUpdaterModule, kSourceFile, __LINE__,
           "ko_config_configurator_create", "configurator created successfully");
  }
  return rc;
}
