// Fixtures of the peer authentication tests: one agent tree per test
// program under KO_SYSROOT (the agent's paths are read once per process),
// whose configuration names the folder of libko_crypto.so as the agent's
// runtime SDK folder, with certificate, CRL and key stores; a test CA with
// signers; and signature files whose manifest lists executables by hash.
#ifndef KO_TESTS_MSGBUS_AUTH_FIXTURE_H
#define KO_TESTS_MSGBUS_AUTH_FIXTURE_H

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_release.h"
#include "support/pki_util.h"
#include "support/temp_dir.h"

namespace kauth {

using kotest::read_file;

inline void write_file(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string hex_of(const unsigned char *bytes, size_t n, bool upper = true) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", bytes[i]);
    out += two;
  }
  return out;
}

inline std::string sha256_hex(const std::string &data, bool upper = true) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_of(md, 32, upper);
}

// One manifest entry: the executable's SHA-256 (hex) and its rule.
struct Entry {
  std::string name;
  std::string sha256;
  std::string rule;  // empty: no AuthRule element
  bool with_rule = true;
};

inline std::string manifest_of(const std::vector<Entry> &entries) {
  std::string m = "<MsgbusAuthManifest>";
  for (const Entry &e : entries) {
    m += "<MsgbusAuth Name=\"" + e.name + "\" Technology=\"test\" SHA256=\"" + e.sha256 + "\">";
    if (e.with_rule) m += "<AuthRule>" + e.rule + "</AuthRule>";
    m += "</MsgbusAuth>";
  }
  return m + "</MsgbusAuthManifest>";
}

// The manifest attribute holds the manifest as upper-case hex text.
inline std::string signature_of(const std::string &manifest, const pki::Identity &signer,
                                bool tamper = false) {
  const std::string hex =
      hex_of(reinterpret_cast<const unsigned char *>(manifest.data()), manifest.size());
  return pki::sign_pem("ko msgbus auth", {{&signer, pki::manifest_nid(), hex}}, tamper);
}

// The test CA and its signers, made once per program.
struct Pki {
  pki::Identity root, signer, revoked, stranger_root, stranger;
  Pki() {
    pki::issue(&root, {.cn = "Test Bus Root", .ca = true, .serial = 100}, nullptr);
    pki::issue(&signer, {.cn = "Test Bus Signer", .serial = 1}, &root);
    pki::issue(&revoked, {.cn = "Revoked Signer", .serial = 2}, &root);
    pki::issue(&stranger_root, {.cn = "Stranger Root", .ca = true, .serial = 300}, nullptr);
    pki::issue(&stranger, {.cn = "Stranger Signer", .serial = 3}, &stranger_root);
  }
};

inline Pki &test_pki() {
  static Pki p;
  return p;
}

// The agent tree: KO_SYSROOT for the whole program.
struct AgentTree {
  std::string root;
  explicit AgentTree(const std::string &rsdk_folder) {
    char tmpl[] = "/tmp/kaXXXXXX";
    root = mkdtemp(tmpl);
    for (const char *sub : {"/data/certstore", "/data/crlstore", "/data/keystore", "/data/.msgbus",
                            "/opt/agent/lib/tools", "/bin"})
      std::filesystem::create_directories(root + sub);
    chmod((root + "/data/.msgbus").c_str(), 0755);
    write_file(root + "/etc/ko.d/ORXAGENT3000/config.xml",
               "<Config><InstallPath>" + root + "/opt/agent</InstallPath><DataPath>" + root +
                   "/data</DataPath><RuntimeSdkPath>" + rsdk_folder +
                   "</RuntimeSdkPath></Config>\n");
    Pki &p = test_pki();
    write_file(root + "/data/certstore/root.pem", pki::cert_pem(p.root.cert));
    write_file(root + "/data/crlstore/root.crl", pki::crl_pem(p.root, {2}));
    setenv("KO_SYSROOT", root.c_str(), 1);
  }
  ~AgentTree() {
    unsetenv("KO_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // A product of the tree with its configuration text.
  void product(const std::string &id, const std::string &config) const {
    write_file(root + "/etc/ko.d/" + id + "/config.xml", config);
  }
  // A copy of an executable in a folder of the tree, with its mode.
  std::string copy_executable(const std::string &from, const std::string &folder,
                              const std::string &name) const {
    const std::string to = root + folder + "/" + name;
    std::filesystem::create_directories(root + folder);
    ko_test::copy_over(from, to);
    chmod(to.c_str(), 0755);
    return to;
  }
};

}  // namespace kauth

#endif  // KO_TESTS_MSGBUS_AUTH_FIXTURE_H
