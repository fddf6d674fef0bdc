// Signature authentication over certificate and CRL stores in Windows
// folders: the stores are listed and read through the Windows layer, written
// through the officer's store calls, and a CRL folder that cannot be listed
// leaves the verification without CRLs and without a complaint.
#include <windows.h>

#include <string>

#include "ciphermod/cr_test_util.h"
#include "cr_auth.h"
#include "cr_internal.h"
#include "support/pki_util.h"

using namespace crtest;

namespace {

const char kManifestHex[] = "3C6D616E69666573743E";  // "<manifest>"

struct World {
  World() {
    pki::issue(&root, {.cn = "Test Root", .ca = true, .serial = 100}, nullptr);
    pki::issue(&signer, {.cn = "Signer One", .serial = 1}, &root);
    nid = pki::manifest_nid();
  }
  pki::Identity root, signer;
  int nid = 0;
};

World &world() {
  static World w;
  return w;
}

class CrWinAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    world();
    certs_ = root_.file("certs");
    crls_ = root_.file("cr\xC3\xA9ls");  // a UTF-8 folder name
    ASSERT_TRUE(CreateDirectoryW(
        std::filesystem::path(std::u8string(certs_.begin(), certs_.end())).c_str(), nullptr));
  }
  void TearDown() override {
    if (lib_ != nullptr) {
      EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
    }
  }
  void load(const std::string &certs, const std::string &crls) {
    settings_ = cr_get_default_resource_list();
    ASSERT_EQ(cr_LIB_set_officer_role(settings_), CR_OK);
    ASSERT_EQ(cr_LIB_set_certstore_path(settings_, certs.c_str(), certs.size()), CR_OK);
    ASSERT_EQ(cr_LIB_set_crlstore_path(settings_, crls.c_str(), crls.size()), CR_OK);
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
  }
  void add(bool cert, const std::string &name, const std::string &pem) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(pem.data());
    const auto n = static_cast<uint32_t>(pem.size());
    ASSERT_EQ(cert ? cr_LIB_add_cert(lib_, name.c_str(), bytes, n)
                   : cr_LIB_add_crl(lib_, name.c_str(), bytes, n),
              CR_OK);
  }
  // (status, verified) of a verification of a signature by the signer.
  std::pair<uint32_t, uint32_t> verify() {
    const std::string pem =
        pki::sign_pem("signed content", {{&world().signer, world().nid, kManifestHex}}, false);
    cr_item_t *item = item_of(bytes_of(pem));
    cr_auth_t *auth = nullptr;
    EXPECT_EQ(cr_AUTH_new_ex(lib_, item, &auth), CR_OK);
    cr_ITEM_free(item);
    uint32_t verified = 7;
    uint32_t rc = auth != nullptr ? cr_AUTH_verify(auth, &verified) : CR_FAILURE;
    cr_AUTH_free(auth);
    return {rc, verified};
  }

  TempDir root_;
  std::string certs_, crls_;
  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
};

const std::pair<uint32_t, uint32_t> kVerified{CR_OK, 1};
const std::pair<uint32_t, uint32_t> kRejected{CR_FAILURE, 0};

TEST_F(CrWinAuth, StoresInWindowsFolders) {
  ASSERT_TRUE(CreateDirectoryW(
      std::filesystem::path(std::u8string(crls_.begin(), crls_.end())).c_str(), nullptr));
  load(certs_, crls_);
  EXPECT_EQ(verify(), kRejected);  // nothing trusted yet
  add(true, "root.pem", pki::cert_pem(world().root.cert));
  EXPECT_EQ(verify(), kVerified);
  add(false, "root.crl", pki::crl_pem(world().root, {1}));
  EXPECT_EQ(verify(), kRejected);  // the signer is revoked
  ASSERT_EQ(cr_LIB_remove_crl(lib_, "root.crl"), CR_OK);
  EXPECT_EQ(verify(), kVerified);
}

TEST_F(CrWinAuth, UnlistableFolders) {
  load(certs_, crls_);  // the CRL folder does not exist
  add(true, "root.pem", pki::cert_pem(world().root.cert));
  capture_logs();
  EXPECT_EQ(verify(), kVerified);
  EXPECT_FALSE(logged("failed to read crlstore path"));
  EXPECT_FALSE(logged("failed to read cerstore path"));
  ASSERT_EQ(cr_LIB_remove_cert(lib_, "root.pem"), CR_OK);
  ASSERT_TRUE(
      RemoveDirectoryW(std::filesystem::path(std::u8string(certs_.begin(), certs_.end())).c_str()));
  EXPECT_EQ(verify(), kRejected);
  EXPECT_TRUE(logged("failed to read cerstore path"));
}

}  // namespace
