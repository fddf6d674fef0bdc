// An agent service as the configurator tests start it: it hands the
// keystore's passphrase and salt of the secrets file named by its argument
// (none: no secrets) to the cryptographic boundary, creates a service
// configurator and a configurator from the database, and prints what each
// answered and read, one line each:
//   service rc=<code> AgentMode=<n> CryptoMode=<n> CryptoRole=<n> VDIMode=<n>
//     VpackSeqNumber=<n> AgentGuid=<text> TenantId=<text>
// Exit code 0 when both answered 0.
#include <cstdio>

#include "ciphermod.h"
#include "ko/ko_configurator.h"
#include "utils/common/ko_secrets_file.h"

namespace {

void report(const char *label, int rc, ko_configurator_t *c) {
  std::printf("%s rc=%d", label, rc);
  if (rc == KO_OK) {
    const ko_configurator_info_t &i = c->info;
    std::printf(
        " AgentMode=%d CryptoMode=%d CryptoRole=%d VDIMode=%d VpackSeqNumber=%d "
        "AgentGuid=%s TenantId=%s agent_db_open=%d",
        i.AgentMode, i.CryptoMode, i.CryptoRole, i.VDIMode, i.VpackSeqNumber, i.AgentGuid,
        i.TenantId, c->db[KO_CONFIGURATOR_DB_AGENT] != nullptr ? 1 : 0);
    c->methods->release(c);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 &&
      !ko::take_keystore_secrets_file(argv[1], [](const char *passphrase, const char *salt) {
        return cr_LIB_set_keystore_secrets(passphrase, ko::kKeystoreSecretLength, salt,
                                           ko::kKeystoreSecretLength) == CR_OK;
      })) {
    std::fprintf(stderr, "no keystore secrets in %s\n", argv[1]);
    return 2;
  }
  ko_configurator_t *service = nullptr;
  const int rc = ko_service_configurator_create(&service);
  report("service", rc, service);
  ko_configurator_t *fromdb = nullptr;
  const int rc2 = ko_config_configurator_fromdb_create(&fromdb);
  report("fromdb", rc2, fromdb);
  return rc == KO_OK && rc2 == KO_OK ? 0 : 1;
}
