// The broker process: an ordinary bus process that hosts the broker's name
// service and publish-subscribe service and announces its pipe in the
// discovery file. Runs in the foreground until SIGTERM or SIGINT (on
// Windows a console control event).
//
//   ko_broker [--log <filter patterns>] [--keystore-secrets <file>]
//
// --log: the log filter (default "*.Info"). --keystore-secrets: a file
// holding the deployment's keystore passphrase and salt (32 characters each,
// one per line); without them the agent key cannot be read, so the broker
// cannot open the trust store, which is keyed with that key's hash.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/ko_broker/ko_broker_discovery.h"
#include "apps/ko_broker/ko_broker_registry.h"
#include "apps/ko_broker/ko_broker_services.h"
#include "apps/ko_broker/ko_broker_stop.h"
#include "cr_lib.h"
#include "ko/ko_console_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_msgbus_discovery.h"
#include "utils/common/ko_secrets_file.h"

#define BROKER_LOG(logger, severity, ...) \
  ko_log((logger), (severity), "broker", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *kProductId = "ko_msgbus_broker";

// Every connection of every bus process costs the broker one descriptor: it
// takes as many as the system lets it.
void take_every_descriptor(ko_logger_t *logger) {
  uint64_t before = 0, after = 0;
  if (!ko::broker::raise_descriptor_limit(&before, &after) || before == after) return;
  BROKER_LOG(logger, after > before ? KO_LOG_SEV_INFO : KO_LOG_SEV_WARNING,
             "descriptor limit <%llu>, now <%llu>", static_cast<unsigned long long>(before),
             static_cast<unsigned long long>(after));
}

int usage() {
  std::fprintf(stderr, "usage: ko_broker [--log <filter patterns>] [--keystore-secrets <file>]\n");
  return 2;
}

// Hands the passphrase and salt of the file at path to the cryptographic
// boundary; the copies read here are wiped before returning.
bool set_keystore_secrets(const char *path) {
  return ko::take_keystore_secrets_file(path, [](const char *passphrase, const char *salt) {
    return cr_LIB_set_keystore_secrets(passphrase, ko::kKeystoreSecretLength, salt,
                                       ko::kKeystoreSecretLength) == CR_OK;
  });
}

}  // namespace

int main(int argc, char **argv) {
  const char *patterns = "*.Info";
  const char *secrets = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
      patterns = argv[++i];
    else if (std::strcmp(argv[i], "--keystore-secrets") == 0 && i + 1 < argc)
      secrets = argv[++i];
    else
      return usage();
  }
  if (secrets != nullptr && !set_keystore_secrets(secrets)) {
    std::fprintf(stderr, "ko_broker: no keystore secrets in %s\n", secrets);
    return 2;
  }

  ko::broker::prepare_stop_wait();

  ko_logger_t *logger = nullptr;
  if (ko_console_logger_create(&logger) != KO_OK) {
    std::fprintf(stderr, "ko_broker: no logger\n");
    return 1;
  }
  ko_log_filter_t *filter = nullptr;
  if (ko_generic_log_filter_create(patterns, &filter) == KO_OK)
    ko_logger_add_filter(logger, filter);
  take_every_descriptor(logger);

  ko_msgbus_t *bus = nullptr;
  int rc = ko_msgbus_create(kProductId, &bus);
  if (rc != KO_OK) {
    BROKER_LOG(logger, KO_LOG_SEV_CRITICAL, "cannot create the bus: <%d>", rc);
    ko_logger_dec_ref(logger);
    return 1;
  }
  ko_msgbus_set_logger(bus, logger);
  const char *folder = ko_msgbus_get_conf_dir(bus);
  const char *file = ko_msgbus_get_conf_file(bus);
  if (folder == nullptr || file == nullptr ||
      ko::broker::prepare_discovery_folder(folder) != KO_OK) {
    BROKER_LOG(logger, KO_LOG_SEV_CRITICAL, "the discovery folder <%s> cannot be made safe",
               folder != nullptr ? folder : "(no data path)");
    ko_msgbus_release(bus);
    ko_logger_dec_ref(logger);
    return 1;
  }
  ko_msgbus_enable_msgbusbroker(bus);
  rc = ko_msgbus_start(bus);
  if (rc != KO_OK) {
    BROKER_LOG(logger, KO_LOG_SEV_CRITICAL, "cannot start the bus: <%d>", rc);
    ko_msgbus_release(bus);
    ko_logger_dec_ref(logger);
    return 1;
  }

  int exit_code = 0;
  {
    ko::broker::services services(bus, logger, ko::broker::system_view());
    rc = services.start();
    if (rc != KO_OK) {
      BROKER_LOG(logger, KO_LOG_SEV_CRITICAL, "cannot start the broker services: <%d>", rc);
      exit_code = 1;
    } else {
      BROKER_LOG(logger, KO_LOG_SEV_INFO, "broker <%d> running",
                 static_cast<int>(ko::broker::current_pid()));
      const int signal_number = ko::broker::wait_for_stop();
      BROKER_LOG(logger, KO_LOG_SEV_INFO, "signal <%d>, stopping", signal_number);
    }
    // Nobody is to look for this broker any more.
    ko::broker::write_discovery_file(file, std::string());
    services.stop();
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  BROKER_LOG(logger, KO_LOG_SEV_INFO, "bus stopped and released");
  if (filter != nullptr) {
    ko_logger_remove_filter(logger);
    filter->methods->destroy(filter);
  }
  ko_logger_dec_ref(logger);
  return exit_code;
}
