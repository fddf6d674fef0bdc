// An agent service reads its configuration from the agent database that
// provisioning keyed with the agent key hash: a separate program hands the
// keystore's passphrase and salt to the boundary and creates its
// configurators, which compute the hash from the agent's keystore. On
// Windows the agent tree is named by the agent's registry key, which the
// reader program reads as well.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ciphermod.h"
#include "configurator/agent_tree.h"
#include "ko/ko_crypto.h"

namespace {

using cfgtest::AgentTree;
using cfgtest::DbFile;

constexpr char kPassphrase[] = "service-test-passphrase-00000001";
constexpr char kSalt[] = "service-test-salt-00000000000001";
constexpr char kGuid[] = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";

// The program's standard output and error together, read to its end, with
// the path and argument (none when empty) quoted.
#ifdef _WIN32
std::string run_program(const std::string &path, const std::string &argument) {
  std::wstring command = L"\"" + ko_test::wide_of(path) + L"\"";
  if (!argument.empty()) command += L" \"" + ko_test::wide_of(argument) + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "no pipe";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &pi) != 0;
  // The child holds the only write end now: the reads below end with it.
  CloseHandle(write_end);
  std::string output = started ? "" : "not started: " + std::to_string(GetLastError());
  char chunk[512];
  DWORD n = 0;
  while (started && ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    for (DWORD i = 0; i < n; ++i)
      if (chunk[i] != '\r') output += chunk[i];
  }
  if (started) {
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(read_end);
  return output;
}
#else
std::string run_program(const std::string &path, const std::string &argument) {
  std::string command = "'" + path + "'";
  if (!argument.empty()) command += " '" + argument + "'";
  command += " 2>&1";
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "not started";
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  pclose(pipe);
  return output;
}
#endif

class ServiceReader : public ::testing::Test {
 protected:
  // A fresh agent tree with an agent key in its keystore.
  void SetUp() override {
    AgentTree &tree = AgentTree::get();
    tree.reset();
    secrets_ = cfgtest::below(tree.root(), "keystore_secrets");
    std::ofstream(secrets_) << kPassphrase << '\n' << kSalt << '\n';
    const std::string keystore = cfgtest::below(tree.data(), "keystore");
    cfgtest::fs::create_directories(keystore);
    ASSERT_EQ(cr_LIB_set_keystore_secrets(kPassphrase, 32, kSalt, 32), CR_OK);
    static cr_lib_t *lib = [&keystore] {
      cr_resource_list_t *settings = cr_get_default_resource_list();
      cr_lib_t *made = nullptr;
      if (settings == nullptr ||
          cr_LIB_set_keystore_path(settings, keystore.c_str(), keystore.size()) != CR_OK ||
          cr_LIB_set_officer_role(settings) != CR_OK || cr_LIB_load(settings, &made) != CR_OK)
        return static_cast<cr_lib_t *>(nullptr);
      return made;
    }();
    ASSERT_NE(lib, nullptr);
    cr_rkey_t *pub = nullptr, *priv = nullptr;
    ASSERT_EQ(cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
    ASSERT_EQ(cr_RKEY_to_persist(lib, priv, KO_CRYPTO_AGENT_KEY_ID), CR_OK);
    cr_RKEY_free(lib, priv);
    cr_RKEY_free(lib, pub);
    hash_ = agent_key_hash();
    ASSERT_EQ(hash_.size(), 64u);
  }

  static std::string agent_key_hash() {
    ko_crypto_ctx_t *ctx = nullptr;
    ko_crypto_t *crypto = nullptr;
    ko_bytebuffer_t *out = nullptr;
    std::string hash;
    if (ko_crypto_ctx_create(&ctx) == KO_OK && ko_crypto_create(&crypto) == KO_OK &&
        ko_crypto_initialize(ctx, crypto) == KO_OK && ko_bytebuffer_create(64, &out) == KO_OK &&
        ko_crypto_get_agent_private_key_hash_hex_encode(crypto, out) == KO_OK)
      hash.assign(reinterpret_cast<const char *>(ko_bytebuffer_get_bytes(out)),
                  ko_bytebuffer_get_size(out));
    if (out != nullptr) ko_bytebuffer_release(out);
    if (crypto != nullptr) ko_crypto_release(crypto);
    if (ctx != nullptr) ko_crypto_ctx_release(ctx);
    return hash;
  }

  // Provisions the agent as its installer does: every database keyed with
  // the agent key hash, the record and the default policies written.
  void provision() {
    ko_configurator_info_t info = cfgtest::make_info(1, 3);
    std::strcpy(info.AgentGuid, kGuid);
    std::strcpy(info.TenantId, "tenant-7");
    ko_configurator_t *c = nullptr;
    ASSERT_EQ(ko_configurator_create(&info, &c), KO_OK);
    ASSERT_EQ(ko_configurator_set_database_key(c, hash_.c_str(), hash_.size()), KO_OK);
    const ko_configurator_datastore_options_t options = cfgtest::all_enabled();
    ASSERT_EQ(ko_configurator_intialize_datastores(c, &options), KO_OK);
    for (int kind = 0; kind < 6; ++kind) {
      ko_configurator_datastore_t out{};
      ASSERT_EQ(c->methods->get_datastore(c, kind, &out), KO_OK) << kind;
    }
    ASSERT_EQ(ko_configurator_configure_agent_policies(c, 0), KO_OK);
    c->methods->release(c);
  }

  // The reader program's output; with_secrets names the secrets file.
  std::string run_reader(bool with_secrets) const {
    return run_program(KO_SERVICE_READER, with_secrets ? secrets_ : std::string());
  }

  std::string secrets_;
  std::string hash_;
};

TEST_F(ServiceReader, ProvisionedAgentIsReadByAnotherProgram) {
  provision();
  const std::string record = std::string(" AgentMode=1 CryptoMode=1 CryptoRole=2 VDIMode=0 ") +
                             "VpackSeqNumber=4 AgentGuid=" + kGuid + " TenantId=tenant-7";
  EXPECT_EQ(run_reader(true), "service rc=0" + record + " agent_db_open=1\n" + "fromdb rc=0" +
                                  record + " agent_db_open=0\n");
}

TEST_F(ServiceReader, WithoutTheKeystoreSecretsNoDatabaseOpens) {
  provision();
  const std::string output = run_reader(false);
  EXPECT_EQ(output.rfind("service rc=", 0), 0u) << output;
  EXPECT_EQ(output.find("service rc=0"), std::string::npos) << output;
  // A fresh agent is not given an agent database without key either.
  AgentTree::get().reset();
  run_reader(false);
  EXPECT_FALSE(cfgtest::fs::exists(AgentTree::get().db_file("ko.db")));
}

TEST_F(ServiceReader, AFreshAgentDatabaseIsCreatedKeyed) {
  // Nothing is stored yet: the record's first required value is missing.
  EXPECT_EQ(run_reader(true), "service rc=803\nfromdb rc=803\n");
  const std::string path = AgentTree::get().db_file("ko.db");
  {
    DbFile keyed(path, hash_.c_str());
    EXPECT_GT(keyed.scalar("SELECT count(*) FROM sqlite_master"), 0);
  }
  DbFile plain(path, nullptr);
  EXPECT_EQ(plain.scalar("SELECT count(*) FROM sqlite_master"), -1);
}

}  // namespace
