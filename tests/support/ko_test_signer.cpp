// Makes the test PKI of the build and signs executables for the bus's peer
// authentication.
//
//   ko_test_signer init <dir>
//     a CA (ca.pem, ca.key), a signer it issued (signer.pem, signer.key,
//     serial 1) and an empty CRL of the CA (crl.pem); kept when present.
//   ko_test_signer sign <dir> <signature file> <executable>...
//     a signature file whose manifest lists each executable by its SHA-256
//     with the rule "AuthType==ExecutableValidation and PlatformID==LINUX",
//     signed by the signer.
//   ko_test_signer sign-rule <dir> <signature file> <rule> <executable>...
//     the same with the rule given (the tests' peers that must present a
//     passphrase as well).
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pki_util.h"

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_all(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string key_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return pki::take_text(b);
}

bool load(const std::string &dir, const char *name, pki::Identity *id) {
  const std::string cert = read_all(dir + "/" + name + ".pem");
  const std::string key = read_all(dir + "/" + name + ".key");
  BIO *cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO *kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  id->cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  id->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  return id->cert != nullptr && id->key != nullptr;
}

std::string hex(const unsigned char *bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

int init(const std::string &dir) {
  std::filesystem::create_directories(dir);
  if (std::filesystem::exists(dir + "/ca.pem") && std::filesystem::exists(dir + "/signer.key"))
    return 0;
  pki::Identity ca, signer;
  pki::issue(&ca, {.cn = "Bus Test CA", .not_after = 10L * 365 * 86400, .ca = true, .serial = 100},
             nullptr);
  pki::issue(&signer, {.cn = "Bus Test Signer", .not_after = 10L * 365 * 86400, .serial = 1}, &ca);
  const bool ok = write_all(dir + "/ca.key", key_pem(ca.key)) &&
                  write_all(dir + "/signer.pem", pki::cert_pem(signer.cert)) &&
                  write_all(dir + "/signer.key", key_pem(signer.key)) &&
                  write_all(dir + "/crl.pem", pki::crl_pem(ca, {})) &&
                  write_all(dir + "/ca.pem", pki::cert_pem(ca.cert));
  return ok ? 0 : 1;
}

constexpr char kExecutableRule[] = "AuthType==ExecutableValidation and PlatformID==LINUX";

int sign(const std::string &dir, const std::string &out, const std::string &rule,
         const std::vector<std::string> &exes) {
  pki::Identity signer;
  if (!load(dir, "signer", &signer)) {
    std::cerr << "no signer in " << dir << "\n";
    return 1;
  }
  std::string manifest = "<MsgbusAuthManifest>";
  for (const std::string &exe : exes) {
    const std::string bytes = read_all(exe);
    if (bytes.empty()) {
      std::cerr << "cannot read " << exe << "\n";
      return 1;
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    manifest += "<MsgbusAuth Name=\"" + std::filesystem::path(exe).filename().string() +
                "\" Technology=\"test\" SHA256=\"" + hex(md, 32) + "\"><AuthRule>" + rule +
                "</AuthRule></MsgbusAuth>";
  }
  manifest += "</MsgbusAuthManifest>";
  const std::string attr =
      hex(reinterpret_cast<const unsigned char *>(manifest.data()), manifest.size());
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  return write_all(out, pki::sign_pem("ko msgbus auth", {{&signer, pki::manifest_nid(), attr}}))
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "init") return init(args[1]);
  if (args.size() >= 4 && args[0] == "sign")
    return sign(args[1], args[2], kExecutableRule,
                std::vector<std::string>(args.begin() + 3, args.end()));
  if (args.size() >= 5 && args[0] == "sign-rule")
    return sign(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  std::cerr << "usage: ko_test_signer init <dir> | sign <dir> <signature file> <executable>... | "
               "sign-rule <dir> <signature file> <rule> <executable>...\n";
  return 2;
}
