// The broker and bus peers as real Windows processes: requests and replies
// and publications between peers through the broker, peers trusted by the
// signature file beside them (verified by the crypto library over the
// agent's stores) or by a code signature made at test time, and trust-store
// rows that stay with the process they were written for.
//
// Every test gets a fresh agent tree (agent key in the keystore, the test
// CA in the certificate store, its CRL, the trust store keyed with the
// agent key's hash) named by the agent's registry key; the test program
// itself runs no bus, so nothing of one tree stays cached for the next.
#include <gtest/gtest.h>
#include <winsock2.h>
//
#include <windows.h>
//
#include <wincrypt.h>
#include <wintrust.h>
// After wincrypt.h: OpenSSL's headers drop its clashing names.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_auth_handler.h"
#include "core/msgbus/ko_named_pipe_trust_win.h"
#include "cr_item.h"
#include "cr_keystore.h"
#include "cr_lib.h"
#include "cr_rkey.h"
#include "ko/ko_message.h"
#include "ko_broker/process_harness_win.h"
#include "ko_database.h"
#include "support/auth_info_sid_win.h"
#include "support/file_release.h"
#include "support/pki_util.h"
#include "support/registry_fixture_win.h"

namespace trust = ko::msgbus::trust;
namespace fs = std::filesystem;

namespace {

using namespace kobroker;

constexpr char kPass[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kSalt[] = "saltsaltsaltsaltsaltsaltsaltsalt";
constexpr wchar_t kPeerName[] = L"ko_broker_test_peer.exe";

std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string &bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned char b : md) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The test CA and the signer of signature files, made once per program.
struct SignatureFilePki {
  pki::Identity ca, signer;
  SignatureFilePki() {
    pki::issue(&ca, {.cn = "Bus Test CA", .ca = true, .serial = 100}, nullptr);
    pki::issue(&signer, {.cn = "Bus Test Signer", .serial = 1}, &ca);
  }
  // A signature file whose manifest lists the executables' SHA-256.
  std::string signature_file(const std::vector<std::string> &executables) const {
    std::string manifest = "<MsgbusAuthManifest>";
    for (const std::string &bytes : executables)
      manifest += "<MsgbusAuth Name=\"ko_broker_test_peer.exe\" SHA256=\"" + sha256_hex(bytes) +
                  "\"><AuthRule>AuthType==ExecutableValidation</AuthRule></MsgbusAuth>";
    manifest += "</MsgbusAuthManifest>";
    std::string attr;
    char two[3];
    for (unsigned char c : manifest) {
      std::snprintf(two, sizeof two, "%02X", c);
      attr += two;
    }
    return pki::sign_pem("ko msgbus auth", {{&signer, pki::manifest_nid(), attr}});
  }
};

const SignatureFilePki &test_pki() {
  static const SignatureFilePki made;
  return made;
}

// The user SID of this program, which its children run as too.
std::string own_sid() {
  std::vector<unsigned char> sid;
  if (!trust::system_platform().process_sid(GetCurrentProcessId(), &sid, nullptr)) return "no SID";
  return kotest::sid_string(sid.data());
}

fs::path bin_dir() {
  return fs::path(KO_PEER_PATH).parent_path();
}

class WindowsBrokerProcesses : public ko_test::AgentRegistry {
 protected:
  void SetUp() override {
    AgentRegistry::SetUp();
    static int serial = 0;
    root = fs::temp_directory_path() /
           ("kbw_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial));
    fs::remove_all(root);
    data = root / "data";
    for (const char *sub : {"certstore", "crlstore", "keystore", "db"})
      fs::create_directories(data / sub);
    std::ofstream(data / "certstore" / "test_ca.pem") << pki::cert_pem(test_pki().ca.cert);
    std::ofstream(data / "crlstore" / "test_ca.crl") << pki::crl_pem(test_pki().ca, {});
    set_value(L"", L"DataPath", data.wstring());
    set_value(L"", L"InstallPath64", (root / "install").wstring());
    // The crypto library is found by the product's runtime folder.
    set_value(L"Applications\\ORXAGENT3000", L"RuntimeSdkPath64", bin_dir().wstring());
    secrets = root / "keystore_secrets.txt";
    std::ofstream(secrets) << kPass << "\n" << kSalt << "\n";
    SetEnvironmentVariableW(L"KO_TEST_KEYSTORE_SECRETS", secrets.wstring().c_str());
    // Copies of the peer elsewhere find the libraries it links.
    static const bool path_set = [] {
      const wchar_t *path = _wgetenv(L"PATH");
      const std::wstring value = bin_dir().wstring() + L";" + (path != nullptr ? path : L"");
      return SetEnvironmentVariableW(L"PATH", value.c_str()) != 0;
    }();
    ASSERT_TRUE(path_set);
    ASSERT_NO_FATAL_FAILURE(make_agent_key_and_store());
  }
  void TearDown() override {
    // Every child ends before the tree goes: they keep files of it open.
    for (auto &c : children) c->terminate();
    children.clear();
    SetEnvironmentVariableW(L"KO_TEST_KEYSTORE_SECRETS", nullptr);
    std::error_code ec;
    for (int i = 0; i < 50 && fs::exists(root); ++i) {
      fs::remove_all(root, ec);
      if (fs::exists(root)) Sleep(100);
    }
    AgentRegistry::TearDown();
  }

  // The agent key in the keystore (written with the deployment's secrets),
  // and the trust store keyed with its hash, as the configurator provisions
  // it.
  void make_agent_key_and_store() {
    ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
    cr_resource_list_t *settings = cr_get_default_resource_list();
    const std::string keystore = (data / "keystore").string();
    ASSERT_EQ(cr_LIB_set_keystore_path(settings, keystore.c_str(), keystore.size()), CR_OK);
    cr_lib_t *lib = nullptr;
    ASSERT_EQ(cr_LIB_load(settings, &lib), CR_OK);
    cr_rkey_t *pub = nullptr, *priv = nullptr;
    ASSERT_EQ(cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
    ASSERT_EQ(cr_RKEY_to_persist(lib, priv, "ko.agent.private_key"), CR_OK);
    cr_item_t *der = nullptr;
    cr_ITEM_new(&der);
    ASSERT_EQ(cr_RKEY_get_info(lib, priv, CR_RKEY_INFO_VALUE, der), CR_OK);
    uint32_t len = 0;
    cr_ITEM_get_len(der, &len);
    std::string bytes(len, '\0');
    cr_ITEM_get_data(der, reinterpret_cast<unsigned char *>(bytes.data()));
    cr_ITEM_free(der);
    cr_RKEY_free(lib, pub);
    cr_RKEY_free(lib, priv);
    cr_LIB_unload(&lib);
    key_hash = sha256_hex(bytes);

    ko_db_t *db = open_store();
    ASSERT_NE(db, nullptr);
    ko_db_statement_t *s = nullptr;
    int rc = ko_db_statement_create(db, kKoMsgbusAuthInfoTable, &s);
    if (rc == KO_OK) rc = ko_db_statement_execute(s);
    ko_db_statement_release(s);
    ko_db_close(db);
    ASSERT_EQ(rc, KO_OK);
  }
  ko_db_t *open_store() {
    const std::string path = (data / "db" / "msgbus.db").string();
    ko_db_t *db = nullptr;
    if (ko_db_open(path.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db) != KO_OK) return nullptr;
    if (ko_db_provision(db) != KO_OK || ko_db_key(db, key_hash.c_str(), 64) != KO_OK) {
      ko_db_close(db);
      return nullptr;
    }
    return db;
  }
  // A column of the trust-store row of pid ("" without a row).
  std::string column(const char *name, DWORD pid) {
    ko_db_t *db = open_store();
    if (db == nullptr) return "no store";
    const std::string sql =
        std::string("SELECT ") + name + " FROM KO_MSGBUS_AUTH_INFO WHERE PID = ?";
    ko_db_statement_t *s = nullptr;
    ko_db_recordset_t *rows = nullptr;
    std::string value;
    const char *text = nullptr;
    if (ko_db_statement_create(db, sql.c_str(), &s) == KO_OK &&
        ko_db_statement_set_int(s, 1, static_cast<int32_t>(pid)) == KO_OK &&
        ko_db_statement_execute_query(s, &rows) == KO_OK && ko_db_recordset_next(rows) == KO_OK &&
        ko_db_recordset_get_string(rows, 1, &text) == KO_OK && text != nullptr)
      value = text;
    if (rows != nullptr) ko_db_recordset_release(rows);
    ko_db_statement_release(s);
    ko_db_close(db);
    return value;
  }

  // A copy of the peer in folder (below the tree), with or without a
  // signature file beside it listing the given executables.
  fs::path install_peer(const char *folder, const std::vector<std::string> *listed = nullptr) {
    const fs::path to = root / folder / kPeerName;
    fs::create_directories(to.parent_path());
    ko_test::copy_over(KO_PEER_PATH, to);
    if (listed != nullptr)
      std::ofstream(to.parent_path() / "ko_msgbus_auth.sig", std::ios::binary)
          << test_pki().signature_file(*listed);
    return to;
  }

  Child &start(const std::wstring &command) {
    children.push_back(std::make_unique<Child>(command));
    EXPECT_TRUE(children.back()->started()) << GetLastError();
    return *children.back();
  }
  Child &start_broker() {
    Child &broker = start(L"\"" + fs::path(KO_BROKER_PATH).wstring() +
                          L"\" --log *.Info --keystore-secrets \"" + secrets.wstring() + L"\"");
    const std::string mark = "msgbus_broker_pid=" + std::to_string(broker.pid());
    EXPECT_TRUE(eventually([&] {
      return read_all(data / "msgbus" / "config.ini").find(mark) != std::string::npos;
    })) << "the broker did not announce itself:\n"
        << broker.output();
    return broker;
  }
  Child &start_peer(const fs::path &exe, const std::wstring &args, bool wait_up = true) {
    Child &peer = start(L"\"" + exe.wstring() + L"\" " + args);
    if (wait_up) {
      EXPECT_TRUE(peer.wait_line("up")) << peer.output();
    }
    return peer;
  }

  fs::path root, data, secrets;
  std::string key_hash;
  std::vector<std::unique_ptr<Child>> children;
};

// Two peers through the broker: a request and its reply, a publication
// and its subscriber. Each peer is trusted by the signature file beside it;
// the broker by the row it writes for itself at its start (it is the trust
// store's only writer: a process able to write the store could trust
// anything, and the store is keyed with the agent key).
TEST_F(WindowsBrokerProcesses, RequestReplyAndPublicationsBetweenPeerProcesses) {
  const fs::path peer = install_peer("listed", nullptr);
  const std::vector<std::string> listed{read_all(peer)};
  install_peer("listed", &listed);
  Child &broker = start_broker();
  Child &server = start_peer(peer, L"server test.echo");
  Child &client = start_peer(peer, L"client test.echo hello", false);
  EXPECT_EQ(client.wait_prefix("status "), "status 0 hello") << broker.output();
  // The broker stored the SID of the client's token; the server, which
  // judges the client by its row, sees that SID on the request.
  const std::string sid = own_sid();
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  EXPECT_EQ(column("SID", client.pid()), sid);
  EXPECT_EQ(server.wait_prefix("sid of hello "), "sid of hello " + sid) << server.output();

  Child &subscriber = start_peer(peer, L"subscriber test\\.topic");
  Child &publisher = start_peer(peer, L"publisher test.topic flow");
  EXPECT_TRUE(subscriber.wait_line("got flow")) << broker.output();

  EXPECT_EQ(column("TRUST_LEVEL", broker.pid()), "1");
  EXPECT_TRUE(fs::equivalent(column("EXE_PATH", broker.pid()), KO_BROKER_PATH));
  for (Child *p : {&server, &subscriber, &publisher}) {
    EXPECT_EQ(column("TRUST_LEVEL", p->pid()), "1");
    EXPECT_EQ(column("SIGNER_NAME", p->pid()), "Bus Test Signer");
    EXPECT_EQ(column("SUBJECT_NAME", p->pid()), "Bus Test CA") << "the issuer, in that column";
    EXPECT_EQ(column("SID", p->pid()), sid);
  }
}

// Clients are trusted by the rows the broker wrote when it judged them: a
// client listed in its signature file is served; a copy changed after it
// was listed, and a copy with no signature file, get no row, and the
// broker's name service refuses to tell them where the service is (512).
TEST_F(WindowsBrokerProcesses, SignatureFileTrustsOnlyTheListedExecutable) {
  const fs::path listed_peer = install_peer("listed");
  std::string bytes = read_all(listed_peer);
  const std::vector<std::string> listed{bytes};
  install_peer("listed", &listed);
  // One byte of the DOS stub changed: the program still runs.
  const fs::path tampered = install_peer("tampered", &listed);
  bytes[bytes.find("This program")] = 't';
  std::ofstream(tampered, std::ios::binary | std::ios::trunc) << bytes;
  const fs::path unsigned_peer = install_peer("unsigned");

  Child &broker = start_broker();
  start_peer(listed_peer, L"server test.listed");
  struct Case {
    const char *what;
    fs::path exe;
    const char *status;
    const char *row;
  } cases[] = {
      {"listed client", listed_peer, "status 0 x", "1"},
      {"changed after listing", tampered, "status 512 ", ""},
      {"no signature file", unsigned_peer, "status 512 ", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Child &client = start_peer(c.exe, L"client test.listed x", false);
    EXPECT_EQ(client.wait_prefix("status "), c.status) << broker.output();
    EXPECT_EQ(column("TRUST_LEVEL", client.pid()), c.row);
  }
}

// The connecting side keeps a connection to a peer it finds no row for (it
// is limited, not refused): the server decides, and it trusts the client.
TEST_F(WindowsBrokerProcesses, ClientConnectsToAServerWithoutARow) {
  const fs::path peer = install_peer("listed");
  const std::vector<std::string> listed{read_all(peer)};
  install_peer("listed", &listed);
  start_broker();
  Child &server = start_peer(peer, L"server test.rowless");
  ASSERT_TRUE(eventually([&] { return column("TRUST_LEVEL", server.pid()) == "1"; }));
  // The server's row goes (as from a store provisioned again).
  ko_db_t *db = open_store();
  ASSERT_NE(db, nullptr);
  ko_db_statement_t *s = nullptr;
  ASSERT_EQ(ko_db_statement_create(db, "DELETE FROM KO_MSGBUS_AUTH_INFO WHERE PID = ?", &s), KO_OK);
  ko_db_statement_set_int(s, 1, static_cast<int32_t>(server.pid()));
  EXPECT_EQ(ko_db_statement_execute(s), KO_OK);
  ko_db_statement_release(s);
  ko_db_close(db);
  ASSERT_EQ(column("TRUST_LEVEL", server.pid()), "");

  Child &client = start_peer(peer, L"client test.rowless hi", false);
  EXPECT_EQ(client.wait_prefix("status "), "status 0 hi");
}

// A peer's process passes on nothing that another peer wrote to it: a
// request for the broker's name service to drop a name ("unregister
// service", as a local broker sends it), written on a connection to a
// server's process, would reach the broker as that process's own. Written
// on the connection a client dialed to the server (the server reads it as
// its peer's), and on a connection a relaying server dialed to another
// service (read there as an answer's neighbour): each name is kept, and
// served afterwards.
TEST_F(WindowsBrokerProcesses, WhatAPeerWritesIsNotPassedOnToTheBroker) {
  const fs::path peer = install_peer("listed");
  const std::vector<std::string> listed{read_all(peer)};
  install_peer("listed", &listed);
  Child &broker = start_broker();

  {
    SCOPED_TRACE("on the connection a peer dialed to the server");
    Child &server = start_peer(peer, L"server test.kept");
    Child &forger = start_peer(peer, L"forge test.kept unregister-service test.kept", false);
    EXPECT_EQ(forger.wait_prefix("forged "), "forged 0") << forger.output();
    Child &client = start_peer(peer, L"client test.kept hi", false);
    EXPECT_EQ(client.wait_prefix("status "), "status 0 hi") << server.output() << broker.output();
  }
  {
    SCOPED_TRACE("on the connection a relaying server dialed");
    start_peer(peer, L"forging-server test.forging unregister-service test.relay");
    Child &relay = start_peer(peer, L"relay test.relay test.forging");
    // Its answer came behind the forgery, on the same connection.
    Child &first = start_peer(peer, L"client test.relay one", false);
    EXPECT_EQ(first.wait_prefix("status "), "status 0 one") << relay.output();
    Child &then = start_peer(peer, L"client test.relay two", false);
    EXPECT_EQ(then.wait_prefix("status "), "status 0 two") << relay.output() << broker.output();
  }
}

// The keystore secrets are what opens the trust store to the broker:
// without them it runs but cannot write its own row; a file that does not
// hold them stops it at once.
TEST_F(WindowsBrokerProcesses, BrokerWithoutKeystoreSecretsCannotOpenTheTrustStore) {
  const std::wstring broker = L"\"" + fs::path(KO_BROKER_PATH).wstring() + L"\"";
  const fs::path bad = root / "bad_secrets.txt";
  std::ofstream(bad) << "short\n" << kSalt << "\n";
  Child &refused = start(broker + L" --keystore-secrets \"" + bad.wstring() + L"\"");
  EXPECT_EQ(refused.wait_exit(20000ms), 2);

  Child &without = start(broker);
  const std::string mark = "msgbus_broker_pid=" + std::to_string(without.pid());
  ASSERT_TRUE(eventually(
      [&] { return read_all(data / "msgbus" / "config.ini").find(mark) != std::string::npos; }));
  EXPECT_EQ(column("TRUST_LEVEL", without.pid()), "");
}

// ---- the broker's judgement in this program, on real peer processes ----

// WinVerifyTrust is the one call replaced: Wine's does not verify
// signatures. The stand-in answers what Windows answers for these files on a
// host that trusts the test's code-signing CA (the intact signature
// verifies, the changed file's digest does not match) and records the
// revocation settings it was asked for. Everything else is the system's:
// the peer's pid, creation time and executable path, and CryptoAPI reading
// the signer's certificate and names out of the really signed file.
struct VerifyTrustStandIn {
  fs::path tampered_path;
  std::vector<std::wstring> asked;
  DWORD revocation_checks = 0;
  DWORD provider_flags = 0;
};
VerifyTrustStandIn *g_verify = nullptr;

LONG WINAPI verify_trust_stand_in(HWND, GUID *, void *data) {
  auto *d = static_cast<WINTRUST_DATA *>(data);
  if (d->dwStateAction != WTD_STATEACTION_VERIFY) return 0;
  const std::wstring path = d->pFile->pcwszFilePath;
  g_verify->asked.push_back(path);
  g_verify->revocation_checks = d->fdwRevocationChecks;
  g_verify->provider_flags = d->dwProvFlags;
  std::error_code ec;
  return fs::equivalent(path, g_verify->tampered_path, ec) ? static_cast<LONG>(TRUST_E_BAD_DIGEST)
                                                           : 0;
}

const char *const kCodeSigners[] = {"Bus Test Code Signer", nullptr};

class BrokerJudgement : public WindowsBrokerProcesses {
 protected:
  void SetUp() override {
    WindowsBrokerProcesses::SetUp();
    db = open_store();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ko_msgbus_auth_handler_create((data / "db" / "msgbus.db").string().c_str(), db,
                                            nullptr, nullptr, &handler),
              KO_OK);
    ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
    table = trust::system_platform();
    table.win_verify_trust = verify_trust_stand_in;
    table.signer_names = kCodeSigners;
    g_verify = &verify;
    trust::set_platform(&table);
    // The peers find a broker (which trusts none of them: no signature
    // file lies beside them, and it lists no code signer).
    start_broker();
  }
  void TearDown() override {
    trust::set_platform(nullptr);
    g_verify = nullptr;
    ko_message_auth_info_release(info);
    ko_msgbus_auth_handler_release(handler);
    if (db != nullptr) ko_db_close(db);
    WindowsBrokerProcesses::TearDown();
  }
  int32_t judge(DWORD pid, bool broker) {
    trust::judge j;
    j.handler = handler;
    j.logger = nullptr;
    j.broker = broker;
    j.peer_info = info;
    return trust::judge_peer(j, static_cast<int32_t>(pid));
  }
  void fresh_info() {
    ko_message_auth_info_release(info);
    info = nullptr;
    ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
  }
  static fs::path signed_peer(const char *kind) {
    return fs::path(KO_SIGNED_PEER_DIR) / kind / kPeerName;
  }

  ko_db_t *db = nullptr;
  ko_msgbus_auth_handler_t *handler = nullptr;
  ko_message_auth_info_t *info = nullptr;
  trust::platform table{};
  VerifyTrustStandIn verify;
};

TEST_F(BrokerJudgement, CodeSignatureMadeAtTestTimeTrustsOnlyTheIntactSignedFile) {
  verify.tampered_path = signed_peer("tampered");
  struct Case {
    const char *kind;
    int32_t level;
    bool verified;  // WinVerifyTrust was asked
  } cases[] = {
      {"signed", KO_TRUST_LEVEL_TRUSTED, true},
      {"tampered", KO_TRUST_LEVEL_LIMITED, true},
      {"unsigned", KO_TRUST_LEVEL_LIMITED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    verify.asked.clear();
    Child &peer = start_peer(signed_peer(c.kind), L"subscriber test\\.none");
    EXPECT_EQ(judge(peer.pid(), true), c.level);
    ASSERT_EQ(verify.asked.size(), c.verified ? 1u : 0u);
    if (c.verified) {
      EXPECT_TRUE(fs::equivalent(verify.asked[0], signed_peer(c.kind)));
    }
    EXPECT_EQ(column("TRUST_LEVEL", peer.pid()), c.level == KO_TRUST_LEVEL_TRUSTED ? "1" : "");
    // Outside the broker the row is all there is: a peer carries the SID
    // of its row, and none without a row.
    fresh_info();
    EXPECT_EQ(judge(peer.pid(), false), c.level);
    EXPECT_EQ(kotest::auth_info_sid(info), c.level == KO_TRUST_LEVEL_TRUSTED ? own_sid() : "");
    if (c.level != KO_TRUST_LEVEL_TRUSTED) continue;
    EXPECT_EQ(column("SID", peer.pid()), own_sid()) << "the SID of the peer's token";
    // The names come out of the file's own signature; revocation is
    // checked for the whole chain.
    EXPECT_EQ(column("SIGNER_NAME", peer.pid()), "Bus Test Code Signer");
    EXPECT_EQ(column("SUBJECT_NAME", peer.pid()), "Bus Test Code CA");
    EXPECT_EQ(verify.revocation_checks, static_cast<DWORD>(WTD_REVOKE_WHOLECHAIN));
    EXPECT_TRUE(verify.provider_flags & WTD_REVOCATION_CHECK_CHAIN);
  }
}

// A row stays with the process it was written for. Wine cannot hand an
// ended process's pid to a new process on demand, so the new process is a
// real running one given a row as the earlier holder of its pid would have
// left it (another creation time); and a row whose process has ended names
// nothing.
TEST_F(BrokerJudgement, RowOfAnEndedProcessTrustsNoOtherProcess) {
  Child &trusted = start_peer(signed_peer("signed"), L"subscriber test\\.none");
  ASSERT_EQ(judge(trusted.pid(), true), KO_TRUST_LEVEL_TRUSTED);
  trusted.terminate();
  EXPECT_EQ(judge(trusted.pid(), false), KO_TRUST_LEVEL_UNKNOWN);

  Child &other = start_peer(signed_peer("unsigned"), L"subscriber test\\.none");
  uint64_t created = 0;
  ASSERT_TRUE(trust::system_platform().process_creation_time(other.pid(), &created));
  ASSERT_EQ(ko_msgbus_auth_handler_set_info(handler, static_cast<int32_t>(other.pid()), created - 1,
                                            "C:\\earlier.exe", "Bus Test Code CA",
                                            "Bus Test Code Signer", 0, 0, ""),
            KO_OK);
  EXPECT_EQ(judge(other.pid(), false), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(judge(other.pid(), true), KO_TRUST_LEVEL_LIMITED) << "judged afresh: unsigned";
  EXPECT_EQ(column("INSTNACE_COUNT", other.pid()), "1") << "the earlier row is not counted";
}

}  // namespace
