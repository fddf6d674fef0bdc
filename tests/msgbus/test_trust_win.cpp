// The Windows judgement of bus peers: the trust store bound to processes,
// Authenticode signatures with the signer filter, and signature files
// beside the executable.
//
// Every system call of the judgement goes through a replaceable table, and
// these tests replace it: Wine's WinVerifyTrust does not verify real
// signatures (it answers for any file), and Wine cannot give an ended
// process's pid to a new process on demand, so the process a pid names and
// its creation time come from the table. CryptoAPI's own certificate store
// and name calls are the real ones, on certificates made here; the crypto
// provider is a stand-in whose "signature" is a marker line, with real
// SHA-256 digests of the files.
#include <gtest/gtest.h>
#include <io.h>
#include <uv.h>
#include <winsock2.h>
//
#include <windows.h>
//
#include <wincrypt.h>
#include <wintrust.h>
// After wincrypt.h: OpenSSL's headers drop its clashing names.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_auth_handler.h"
#include "core/msgbus/ko_named_pipe_trust_win.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "ko_database.h"
#include "msgbus/transport_fixture.h"
#include "support/auth_info_sid_win.h"
#include "support/pki_util.h"

namespace trust = ko::msgbus::trust;

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kSignedMarker[] = "SIGNED\n";

// ---- the stand-in platform: processes by pid, and Authenticode ----

struct FakeProcess {
  uint64_t created = 0;
  std::wstring exe;
};

struct FakeSystem {
  std::map<uint32_t, FakeProcess> processes;
  HCERTSTORE store = nullptr;       // the "embedded signature"'s certificates
  PCCERT_CONTEXT signer = nullptr;  // the signer among them
  bool signed_file = true;          // CryptQueryObject finds a signature
  LONG verify_result = 0;           // what WinVerifyTrust answers
  DWORD revocation_checks = 0;      // what it was asked to check
  DWORD provider_flags = 0;
  int verify_calls = 0;
};
FakeSystem *g_fake = nullptr;

const char *const kListedSigners[] = {"Bus Test Signer", nullptr};
// The user SID of every stand-in process's token.
constexpr char kTokenSid[] = "S-1-5-21-1-2-3-1001";

BOOL WINAPI fake_no_pid(HANDLE, PULONG) {
  SetLastError(ERROR_BAD_PIPE);
  return FALSE;
}

trust::platform fake_platform() {
  trust::platform p = trust::system_platform();
  p.get_named_pipe_client_process_id = fake_no_pid;
  p.get_named_pipe_server_process_id = fake_no_pid;
  p.process_creation_time = [](uint32_t pid, uint64_t *t) {
    auto it = g_fake->processes.find(pid);
    if (it == g_fake->processes.end()) return false;
    *t = it->second.created;
    return true;
  };
  p.process_exe_path = [](uint32_t pid, std::wstring *path, ko_logger_t *) -> DWORD {
    auto it = g_fake->processes.find(pid);
    if (it == g_fake->processes.end()) return ERROR_INVALID_PARAMETER;
    *path = it->second.exe;
    return 0;
  };
  p.process_sid = [](uint32_t, std::vector<unsigned char> *sid, ko_logger_t *) {
    PSID made = nullptr;
    if (!ConvertStringSidToSidA(kTokenSid, &made)) return false;
    const auto *bytes = static_cast<const unsigned char *>(made);
    sid->assign(bytes, bytes + GetLengthSid(made));
    LocalFree(made);
    return true;
  };
  p.crypt_query_object = [](DWORD, const void *, DWORD, DWORD, DWORD, DWORD *, DWORD *, DWORD *,
                            HCERTSTORE *store, HCRYPTMSG *msg, const void **) -> BOOL {
    if (!g_fake->signed_file) {
      SetLastError(CRYPT_E_NO_MATCH);
      return FALSE;
    }
    *store = CertDuplicateStore(g_fake->store);
    *msg = reinterpret_cast<HCRYPTMSG>(g_fake);
    return TRUE;
  };
  // The signer information names the signer certificate by issuer and
  // serial, as a signed file's does.
  p.crypt_msg_get_param = [](HCRYPTMSG, DWORD type, DWORD, void *data, DWORD *size) -> BOOL {
    if (type != CMSG_SIGNER_INFO_PARAM) return FALSE;
    if (data == nullptr) {
      *size = sizeof(CMSG_SIGNER_INFO);
      return TRUE;
    }
    auto *info = static_cast<CMSG_SIGNER_INFO *>(data);
    *info = CMSG_SIGNER_INFO{};
    info->Issuer = g_fake->signer->pCertInfo->Issuer;
    info->SerialNumber = g_fake->signer->pCertInfo->SerialNumber;
    return TRUE;
  };
  p.crypt_msg_close = [](HCRYPTMSG) -> BOOL { return TRUE; };
  p.win_verify_trust = [](HWND, GUID *, void *data) -> LONG {
    auto *d = static_cast<WINTRUST_DATA *>(data);
    if (d->dwStateAction == WTD_STATEACTION_VERIFY) {
      ++g_fake->verify_calls;
      g_fake->revocation_checks = d->fdwRevocationChecks;
      g_fake->provider_flags = d->dwProvFlags;
      return g_fake->verify_result;
    }
    return 0;
  };
  p.signer_names = kListedSigners;
  return p;
}

// ---- the stand-in crypto provider ----

struct FakeProvider {
  ko_msgbus_crypto_provider_s base{};
  int verify_calls = 0;
};

std::string read_fd(int fd) {
  std::string all;
  _lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (int n; (n = _read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
  return all;
}

void put_text(ko_temp_buffer_t *buf, const std::string &text) {
  ko_temp_buffer_reserve(buf, text.size() + 1);
  std::memcpy(ko_temp_buffer_get(buf), text.c_str(), text.size() + 1);
}

const ko_msgbus_crypto_provider_ops_s kFakeOps = {
    [](ko_msgbus_crypto_provider_t *) { return 0; },
    [](ko_msgbus_crypto_provider_t *, char out[64]) {
      std::memcpy(out, kKey, 64);
      return 0;
    },
    nullptr,
    [](ko_msgbus_crypto_provider_t *, int fd, unsigned char out[32]) {
      const std::string all = read_fd(fd);
      unsigned int n = 0;
      return EVP_Digest(all.data(), all.size(), out, &n, EVP_sha256(), nullptr) == 1 ? 0 : 1;
    },
    [](ko_msgbus_crypto_provider_t *p, int fd, ko_temp_buffer_t *manifest, ko_temp_buffer_t *issuer,
       ko_temp_buffer_t *subject, int *verified) {
      ++reinterpret_cast<FakeProvider *>(p)->verify_calls;
      const std::string all = read_fd(fd);
      *verified = all.rfind(kSignedMarker, 0) == 0 ? 1 : 0;
      put_text(manifest, all.substr(*verified ? std::strlen(kSignedMarker) : 0));
      put_text(issuer, "Bus Test CA");
      put_text(subject, "Bus Test Signer");
      return 0;
    },
    [](ko_msgbus_crypto_provider_t *, const char *hex, size_t length, unsigned char *out,
       size_t capacity) {
      if (length % 2 != 0 || length / 2 > capacity) return 1;
      for (size_t i = 0; i < length / 2; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return 1;
        out[i] = static_cast<unsigned char>(v);
      }
      return 0;
    },
    nullptr,
};

std::string sha256_hex(const std::string &bytes, bool lower) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned char b : md) {
    std::snprintf(two, sizeof two, lower ? "%02x" : "%02X", b);
    out += two;
  }
  return out;
}

// A certificate made by OpenSSL, in a CryptoAPI memory store.
PCCERT_CONTEXT add_certificate(HCERTSTORE store, X509 *cert) {
  unsigned char *der = nullptr;
  const int n = i2d_X509(cert, &der);
  PCCERT_CONTEXT added = nullptr;
  CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                   CERT_STORE_ADD_ALWAYS, &added);
  OPENSSL_free(der);
  return added;
}

class WindowsPeerTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("ko_trust_" + std::to_string(GetCurrentProcessId()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "bin");
    const std::string db_path = (dir / "msgbus.db").string();
    ASSERT_EQ(ko_db_open(db_path.c_str(), KO_DB_MODE_READ_WRITE_CREATE, &db), KO_OK);
    ASSERT_EQ(ko_db_provision(db), KO_OK);
    ASSERT_EQ(ko_db_key(db, kKey, 64), KO_OK);
    ASSERT_EQ(exec(kKoMsgbusAuthInfoTable), KO_OK);
    provider.base.ops = &kFakeOps;
    ASSERT_EQ(
        ko_msgbus_auth_handler_create(db_path.c_str(), db, log.get(), &provider.base, &handler),
        KO_OK);
    ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
    g_fake = &fake;
    fake.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    table = fake_platform();
    trust::set_platform(&table);
  }
  void TearDown() override {
    trust::set_platform(nullptr);
    if (fake.signer != nullptr) CertFreeCertificateContext(fake.signer);
    if (fake.store != nullptr) CertCloseStore(fake.store, 0);
    g_fake = nullptr;
    ko_message_auth_info_release(info);
    ko_msgbus_auth_handler_release(handler);
    ko_db_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  int exec(const char *sql) {
    ko_db_statement_t *s = nullptr;
    int rc = ko_db_statement_create(db, sql, &s);
    if (rc == KO_OK) rc = ko_db_statement_execute(s);
    ko_db_statement_release(s);
    return rc;
  }
  // One integer column of the row of pid; -1 without a row.
  int column(const char *name, int32_t pid) {
    const std::string sql =
        std::string("SELECT ") + name + " FROM KO_MSGBUS_AUTH_INFO WHERE PID = ?";
    ko_db_statement_t *s = nullptr;
    ko_db_recordset_t *rows = nullptr;
    int32_t v = -1;
    if (ko_db_statement_create(db, sql.c_str(), &s) == KO_OK &&
        ko_db_statement_set_int(s, 1, pid) == KO_OK &&
        ko_db_statement_execute_query(s, &rows) == KO_OK && ko_db_recordset_next(rows) == KO_OK)
      ko_db_recordset_get_int(rows, 1, &v);
    if (rows != nullptr) ko_db_recordset_release(rows);
    ko_db_statement_release(s);
    return v;
  }

  // A peer process whose executable holds the given bytes.
  std::wstring add_process(uint32_t pid, uint64_t created, const std::string &bytes,
                           const char *name = "peer.exe") {
    const auto exe = dir / "bin" / name;
    std::ofstream(exe, std::ios::binary) << bytes;
    fake.processes[pid] = {created, exe.wstring()};
    return exe.wstring();
  }
  // A peer process listed in the signature file beside it, without a code
  // signature.
  void add_listed_process(uint32_t pid, const std::string &bytes) {
    add_process(pid, 1000, bytes);
    write_signature_file(manifest_listing(sha256_hex(bytes, false)));
    fake.signed_file = false;
  }
  void write_signature_file(const std::string &manifest, bool signed_file = true) {
    std::ofstream(dir / "bin" / "ko_msgbus_auth.sig", std::ios::binary)
        << (signed_file ? kSignedMarker : "") << manifest;
  }
  static std::string manifest_listing(const std::string &hex) {
    return "<MsgbusAuthManifest><MsgbusAuth Name=\"other.exe\" SHA256=\"" + std::string(64, '0') +
           "\"/><MsgbusAuth Name=\"peer.exe\" SHA256=\"" + hex + "\"/></MsgbusAuthManifest>";
  }
  // Signs the "embedded signature" with a certificate of this subject.
  void sign_with(const std::string &subject) {
    pki::Identity ca, signer;
    pki::issue(&ca, {.cn = "Bus Test CA", .ca = true, .serial = 100}, nullptr);
    pki::issue(&signer, {.cn = subject, .eku = "codeSigning", .serial = 7}, &ca);
    add_certificate(fake.store, ca.cert);
    fake.signer = add_certificate(fake.store, signer.cert);
    fake.signed_file = true;
  }

  int32_t judge(int32_t pid, bool broker) {
    trust::judge j;
    j.handler = handler;
    j.provider = &provider.base;
    j.logger = log.get();
    j.broker = broker;
    j.peer_info = info;
    return trust::judge_peer(j, pid);
  }
  // The info judged next starts without attributes.
  void fresh_info() {
    ko_message_auth_info_release(info);
    info = nullptr;
    ASSERT_EQ(ko_message_auth_info_create(&info), KO_OK);
  }
  std::string text_column(const char *name, int32_t pid) {
    const std::string sql =
        std::string("SELECT ") + name + " FROM KO_MSGBUS_AUTH_INFO WHERE PID = ?";
    ko_db_statement_t *s = nullptr;
    ko_db_recordset_t *rows = nullptr;
    std::string v = "no row";
    const char *text = nullptr;
    if (ko_db_statement_create(db, sql.c_str(), &s) == KO_OK &&
        ko_db_statement_set_int(s, 1, pid) == KO_OK &&
        ko_db_statement_execute_query(s, &rows) == KO_OK && ko_db_recordset_next(rows) == KO_OK &&
        ko_db_recordset_get_string(rows, 1, &text) == KO_OK)
      v = text != nullptr ? text : "";
    if (rows != nullptr) ko_db_recordset_release(rows);
    ko_db_statement_release(s);
    return v;
  }
  int attribute_level() {
    int level = -1;
    ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &level);
    return level;
  }

  std::filesystem::path dir;
  ko_db_t *db = nullptr;
  ko_msgbus_auth_handler_t *handler = nullptr;
  ko_message_auth_info_t *info = nullptr;
  FakeProvider provider;
  FakeSystem fake;
  trust::platform table{};
  kotest::CaptureLogger log;
};

// ---- the trust store ----

TEST_F(WindowsPeerTrust, StoreBindsARowToItsProcessNotToThePid) {
  ASSERT_EQ(ko_msgbus_auth_handler_set_info(handler, 4242, 1000, "C:\\bin\\peer.exe", "Bus Test CA",
                                            "Bus Test Signer", 0, 0, "S-1-5-18"),
            KO_OK);
  int32_t level = -1;
  ASSERT_EQ(ko_msgbus_auth_handler_get_trust_level(handler, 4242, 1000, &level), KO_OK);
  EXPECT_EQ(level, KO_TRUST_LEVEL_TRUSTED);
  std::string sid;
  bool found = false;
  ASSERT_EQ(ko_msgbus_auth_handler_get_sid(handler, 4242, 1000, &sid, &found), KO_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(sid, "S-1-5-18");

  // The same pid, another process: no row of it, and its connection does
  // not count towards the first process's row.
  ASSERT_EQ(ko_msgbus_auth_handler_get_trust_level(handler, 4242, 2000, &level), KO_OK);
  EXPECT_EQ(level, KO_TRUST_LEVEL_UNKNOWN);
  ASSERT_EQ(ko_msgbus_auth_handler_get_sid(handler, 4242, 2000, &sid, &found), KO_OK);
  EXPECT_FALSE(found);
  ASSERT_EQ(ko_msgbus_auth_handler_set_info(handler, 4242, 2000, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr),
            KO_OK);
  EXPECT_EQ(column("INSTNACE_COUNT", 4242), 1);
  ASSERT_EQ(ko_msgbus_auth_handler_set_info(handler, 4242, 1000, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr),
            KO_OK);
  EXPECT_EQ(column("INSTNACE_COUNT", 4242), 2);

  EXPECT_EQ(ko_msgbus_auth_handler_set_info(handler, 0, 1000, "x", "", "", 0, 0, nullptr),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_auth_handler_get_trust_level(handler, 0, 1000, &level),
            KO_ERROR_BAD_ARGUMENT);
}

// A store that cannot be opened (no crypto library for its key here) leaves
// the level unknown: the peer is then not trusted.
TEST_F(WindowsPeerTrust, StoreThatCannotBeOpenedLeavesTheLevelUnknown) {
  ko_msgbus_auth_handler_t *closed = nullptr;
  ASSERT_EQ(ko_msgbus_auth_handler_create((dir / "missing" / "msgbus.db").string().c_str(), nullptr,
                                          log.get(), nullptr, &closed),
            KO_OK);
  int32_t level = -1;
  EXPECT_NE(ko_msgbus_auth_handler_get_trust_level(closed, 4242, 1000, &level), KO_OK);
  EXPECT_EQ(level, KO_TRUST_LEVEL_UNKNOWN);
  EXPECT_TRUE(log.has(KO_LOG_SEV_WARNING, "Unable to open msgbus auth info db"));
  std::swap(closed, handler);
  add_process(4242, 1000, "peer");
  EXPECT_EQ(judge(4242, false), KO_TRUST_LEVEL_UNKNOWN);
  std::swap(closed, handler);
  ko_msgbus_auth_handler_release(closed);
}

// ---- signature files ----

TEST_F(WindowsPeerTrust, PeerListedInItsSignatureFileIsTrustedOnceAndThenByItsRow) {
  const std::string bytes = "MZ the peer's executable";
  add_process(4242, 1000, bytes);
  write_signature_file(manifest_listing(sha256_hex(bytes, true)));  // any letter case
  fake.signed_file = false;

  EXPECT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(attribute_level(), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(column("TRUST_LEVEL", 4242), 1);
  EXPECT_EQ(column("INSTNACE_COUNT", 4242), 1);
  const char *issuer = nullptr;
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_ISSUER, &issuer);
  EXPECT_STREQ(issuer, "Bus Test CA");

  // The second connection of that process: trusted by its row, unchecked.
  EXPECT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(provider.verify_calls, 1);
  EXPECT_EQ(column("INSTNACE_COUNT", 4242), 2);
  // Outside the broker the row is all there is.
  EXPECT_EQ(judge(4242, false), KO_TRUST_LEVEL_TRUSTED);
}

TEST_F(WindowsPeerTrust, UnlistedTamperedOrUnsignedPeersAreLimited) {
  const std::string bytes = "MZ the peer's executable";
  const std::string listed = manifest_listing(sha256_hex(bytes, false));
  struct Case {
    const char *what;
    std::string executable;
    bool signature_file, signed_file;
  } cases[] = {
      {"tampered after signing", bytes + " and a patch", true, true},
      {"no signature file", bytes, false, true},
      {"signature that does not verify", bytes, true, false},
  };
  fake.signed_file = false;
  int32_t pid = 5000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "bin" / "ko_msgbus_auth.sig");
    add_process(++pid, 1000, c.executable);
    if (c.signature_file) write_signature_file(listed, c.signed_file);
    EXPECT_EQ(judge(pid, true), KO_TRUST_LEVEL_LIMITED);
    EXPECT_EQ(attribute_level(), KO_TRUST_LEVEL_LIMITED);
    EXPECT_EQ(column("TRUST_LEVEL", pid), -1) << "no row is stored for a peer not trusted";
  }
  // Outside the broker nothing is checked: without a row, limited.
  add_process(6000, 1000, bytes);
  write_signature_file(listed);
  EXPECT_EQ(judge(6000, false), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(column("TRUST_LEVEL", 6000), -1);
}

// The broker knows a peer's SID by its process token and keeps it in the
// row it writes; every other process takes a trusted peer's SID from that
// row, and a peer without one carries none.
TEST_F(WindowsPeerTrust, TrustedPeerCarriesTheSidTheBrokerStored) {
  add_listed_process(4242, "MZ the peer's executable");
  ASSERT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(text_column("SID", 4242), kTokenSid);
  EXPECT_EQ(kotest::auth_info_sid(info), kTokenSid);

  // Outside the broker the SID is the row's, whatever the token says.
  ASSERT_EQ(exec("UPDATE KO_MSGBUS_AUTH_INFO SET SID = 'S-1-5-21-7-8-9-1002' WHERE PID = 4242"),
            KO_OK);
  fresh_info();
  ASSERT_EQ(judge(4242, false), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(kotest::auth_info_sid(info), "S-1-5-21-7-8-9-1002");

  // A row without a SID, or with one that is not a SID: trusted, no SID.
  struct Case {
    const char *what, *sql;
    bool error_logged;
  } cases[] = {
      {"empty", "UPDATE KO_MSGBUS_AUTH_INFO SET SID = '' WHERE PID = 4242", false},
      {"malformed", "UPDATE KO_MSGBUS_AUTH_INFO SET SID = 'S-x-garbage' WHERE PID = 4242", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec(c.sql), KO_OK);
    fresh_info();
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.lines.clear();
    }
    EXPECT_EQ(judge(4242, false), KO_TRUST_LEVEL_TRUSTED);
    EXPECT_EQ(kotest::auth_info_sid(info), "");
    EXPECT_EQ(log.has(KO_LOG_SEV_ERROR, "failed to convert ConvertStringSidToSid"), c.error_logged);
  }

  // No row: limited, and no SID outside the broker.
  add_process(5000, 1000, "MZ unlisted");
  fresh_info();
  EXPECT_EQ(judge(5000, false), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(kotest::auth_info_sid(info), "");
}

// The pid of an ended trusted process given to a new process: the new one
// inherits nothing, outside the broker and in it.
TEST_F(WindowsPeerTrust, NewProcessWithAnEndedProcesssPidInheritsNoTrust) {
  add_listed_process(4242, "MZ the trusted peer");
  ASSERT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);

  fake.processes.erase(4242);  // it ends: its pid names nothing
  EXPECT_EQ(judge(4242, false), KO_TRUST_LEVEL_UNKNOWN);

  add_process(4242, 3000, "MZ another program", "other.exe");  // the pid is given again
  EXPECT_EQ(judge(4242, false), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(judge(4242, true), KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(provider.verify_calls, 2) << "the broker judged the new process afresh";
}

// ---- Authenticode ----

TEST_F(WindowsPeerTrust, AuthenticodeSignatureOfAListedSignerTrustsWithRevocationChecked) {
  sign_with("Bus Test Signer");
  add_process(4242, 1000, "MZ signed");  // no signature file beside it
  EXPECT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(fake.verify_calls, 1);
  EXPECT_EQ(fake.revocation_checks, static_cast<DWORD>(WTD_REVOKE_WHOLECHAIN));
  EXPECT_TRUE(fake.provider_flags & WTD_REVOCATION_CHECK_CHAIN);
  EXPECT_EQ(column("TRUST_LEVEL", 4242), 1);
  const char *subject = nullptr, *issuer = nullptr;
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SUBJECT, &subject);
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_ISSUER, &issuer);
  EXPECT_STREQ(subject, "Bus Test Signer");
  EXPECT_STREQ(issuer, "Bus Test CA");
  EXPECT_EQ(provider.verify_calls, 0) << "no signature file needed";
}

TEST_F(WindowsPeerTrust, AuthenticodeRefusesOtherSignersRevokedAndUnsignedFiles) {
  struct Case {
    const char *what;
    const char *subject;  // nullptr: not signed
    LONG verify_result;
  } cases[] = {
      {"name containing a listed one", "Evil Bus Test Signer Ltd", 0},
      {"listed name as a prefix", "Bus Test Signer 2", 0},
      {"listed name in another case", "bus test signer", 0},
      {"revoked signer", "Bus Test Signer", static_cast<LONG>(CERT_E_REVOKED)},
      {"unsigned", nullptr, 0},
  };
  int32_t pid = 5000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (fake.signer != nullptr) CertFreeCertificateContext(fake.signer);
    fake.signer = nullptr;
    if (c.subject != nullptr)
      sign_with(c.subject);
    else
      fake.signed_file = false;
    fake.verify_result = c.verify_result;
    add_process(++pid, 1000, "MZ signed");
    EXPECT_EQ(judge(pid, true), KO_TRUST_LEVEL_LIMITED);
    EXPECT_EQ(column("TRUST_LEVEL", pid), -1);
  }
  EXPECT_TRUE(log.has(KO_LOG_SEV_INFO, "The Cert issuer name is not in the list"));
}

// A filtered-out signer may still be trusted by the signature file beside
// the executable.
TEST_F(WindowsPeerTrust, UnlistedSignerIsStillTrustedByItsSignatureFile) {
  sign_with("Some Other Publisher");
  const std::string bytes = "MZ signed by someone else";
  add_process(4242, 1000, bytes);
  write_signature_file(manifest_listing(sha256_hex(bytes, false)));
  EXPECT_EQ(judge(4242, true), KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(fake.verify_calls, 0) << "the filter decides before WinVerifyTrust";
  EXPECT_EQ(provider.verify_calls, 1);
}

// ---- over a real pipe, with the system's own calls ----

// Both ends in this process, each reading the store for the pid the pipe
// reports: with a row of this process (this very process, by its creation
// time) each side trusts the other; without one, both keep the other as
// limited, and the connecting side still connects.
TEST_F(WindowsPeerTrust, PipeEndsTrustEachOtherByTheRowOfTheirProcess) {
  trust::set_platform(nullptr);
  struct Result {
    int client_status;
    int at_server, at_client;
    std::string sid_at_server, sid_at_client;
  };
  auto exchange = [&](const std::string &name) {
    ko_event_loop_t *event_loop = nullptr;
    uv_loop_t *uv = nullptr;
    ko_event_loop_create(&event_loop);
    ko_event_loop_get_loop_impl(event_loop, &uv);
    auto run_until = [&](const std::function<bool()> &done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < end) {
        uv_run(uv, UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return done();
    };
    kotest::Recorder at_server, at_client;
    struct Accepted {
      kotest::Recorder *into;
      std::vector<ko_named_pipe_connection_t *> connections;
    } accepted{&at_server, {}};
    ko_named_pipe_server_t *server = nullptr;
    ko_named_pipe_server_create(event_loop, &server);
    ko_named_pipe_server_set_logger(server, log.get());
    ko_named_pipe_server_set_auth_handler(server, handler);
    EXPECT_EQ(ko_named_pipe_server_start(
                  server, nullptr, name.c_str(),
                  [](ko_named_pipe_connection_t *c, void *data) {
                    auto *a = static_cast<Accepted *>(data);
                    ko_named_pipe_connection_add_ref(c);
                    a->connections.push_back(c);
                    ko_named_pipe_connection_set_consumer(c, a->into->consumer());
                    ko_named_pipe_connection_start_receiving(c);
                  },
                  &accepted),
              KO_OK);
    const char *path = nullptr;
    ko_named_pipe_server_get_pipe_name(server, &path);
    ko_named_pipe_connection_t *client = nullptr;
    ko_named_pipe_connection_create(event_loop, &client);
    ko_named_pipe_connection_set_logger(client, log.get());
    ko_named_pipe_connection_set_auth_handler(client, handler);
    ko_named_pipe_connection_set_consumer(client, at_client.consumer());
    Result r{-1, -1, -1, "-", "-"};
    ko_named_pipe_connection_connect(
        client, nullptr, path,
        [](ko_named_pipe_connection_t *c, int s, void *data) {
          *static_cast<int *>(data) = s;
          if (s == KO_OK) ko_named_pipe_connection_start_receiving(c);
        },
        &r.client_status);
    EXPECT_TRUE(run_until([&] { return r.client_status != -1 && !accepted.connections.empty(); }));
    const auto self = static_cast<int64_t>(GetCurrentProcessId());
    auto message = [&](const char *text) {
      ko_message_t *m = nullptr;
      ko_message_create(&m);
      ko::msgbus::message_set_type(m, KO_MESSAGE_TYPE_REQUEST);
      m->header.destination_pid = self;
      ko_message_set_payload(m, kotest::str(text).get());
      return m;
    };
    auto level_of = [](ko_message_t *m) {
      ko_message_auth_info_t *info = nullptr;
      int level = -1;
      if (ko_message_get_auth_info(m, &info) == KO_OK && info != nullptr) {
        ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &level);
        ko_message_auth_info_release(info);
      }
      return level;
    };
    if (r.client_status == KO_OK && !accepted.connections.empty()) {
      ko_message_t *ping = message("ping");
      ko_message_consumer_t *to_server = ko_named_pipe_connection_as_consumer(client);
      to_server->ops->on_message(to_server, ping);
      ko_message_release(ping);
      ko_message_t *pong = message("pong");
      ko_message_consumer_t *to_client =
          ko_named_pipe_connection_as_consumer(accepted.connections.front());
      to_client->ops->on_message(to_client, pong);
      ko_message_release(pong);
      EXPECT_TRUE(run_until([&] { return at_server.count() == 1 && at_client.count() == 1; }));
      auto sid_in = [](ko_message_t *m) {
        ko_message_auth_info_t *info = nullptr;
        if (ko_message_get_auth_info(m, &info) != KO_OK) return std::string("-");
        const std::string sid = kotest::auth_info_sid(info);
        ko_message_auth_info_release(info);
        return sid;
      };
      if (at_server.count() == 1) {
        r.at_server = level_of(at_server.got[0]);
        r.sid_at_server = sid_in(at_server.got[0]);
      }
      if (at_client.count() == 1) {
        r.at_client = level_of(at_client.got[0]);
        r.sid_at_client = sid_in(at_client.got[0]);
      }
    }
    ko_named_pipe_connection_close(client, 0);
    ko_named_pipe_connection_release(client);
    for (ko_named_pipe_connection_t *c : accepted.connections) {
      ko_named_pipe_connection_close(c, 0);
      ko_named_pipe_connection_release(c);
    }
    ko_named_pipe_server_stop(server);
    ko_named_pipe_server_release(server);
    for (int i = 0; i < 2000 && uv_run(uv, UV_RUN_NOWAIT) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ko_event_loop_release(event_loop);
    return r;
  };
  const std::string base = "ko_trust_test_" + std::to_string(GetCurrentProcessId());

  const Result untrusted = exchange(base + "_a");
  EXPECT_EQ(untrusted.client_status, KO_OK) << "a server without a row is still reached";
  EXPECT_EQ(untrusted.at_server, KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(untrusted.at_client, KO_TRUST_LEVEL_LIMITED);
  EXPECT_EQ(untrusted.sid_at_server, "") << "a peer without a row carries no SID";
  EXPECT_EQ(untrusted.sid_at_client, "");

  // The row holds this process's user SID, read from its token as the
  // broker reads a peer's.
  std::vector<unsigned char> token_sid;
  ASSERT_TRUE(trust::system_platform().process_sid(GetCurrentProcessId(), &token_sid, log.get()));
  const std::string sid = kotest::sid_string(token_sid.data());
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  uint64_t created = 0;
  ASSERT_TRUE(trust::system_platform().process_creation_time(GetCurrentProcessId(), &created));
  ASSERT_EQ(ko_msgbus_auth_handler_set_info(handler, static_cast<int32_t>(GetCurrentProcessId()),
                                            created, "C:\\self.exe", "", "", 0, 0, sid.c_str()),
            KO_OK);
  const Result trusted = exchange(base + "_b");
  EXPECT_EQ(trusted.client_status, KO_OK);
  EXPECT_EQ(trusted.at_server, KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(trusted.at_client, KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(trusted.sid_at_server, sid);
  EXPECT_EQ(trusted.sid_at_client, sid);
}

}  // namespace
