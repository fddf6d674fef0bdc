// Signature authentication: a table of trust cases over certificates, CRLs
// and PKCS#7 signatures made here, the manifest and signer names of a
// verified signature, descriptor input, and the CA-bundle check.
#include <fcntl.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "ciphermod/cr_test_util.h"
#include "cr_auth.h"
#include "cr_internal.h"
#include "support/pki_util.h"

using namespace crtest;

namespace {

const char kManifestHex[] = "3C6D616E69666573743E";  // "<manifest>"

// The certificates that the tests share. Test Root issues the signer, the expired, the future and
// the server certificate, and Other Root issues only the stranger. Serial 1 belongs to the signer,
// so a CRL of Test Root that lists 1 revokes it.
struct World {
  World() {
    // A null issuer makes a self-signed root. Both roots must exist before the certificates below,
    // which are signed with them.
    pki::issue(&root, {.cn = "Test Root", .ca = true, .serial = 100}, nullptr);
    pki::issue(&other_root, {.cn = "Other Root", .ca = true, .serial = 200}, nullptr);
    pki::issue(&signer, {.cn = "Signer One", .serial = 1}, &root);
    pki::issue(&expired, {.cn = "Expired", .not_before = -7200, .not_after = -3600, .serial = 2},
               &root);
    pki::issue(&future, {.cn = "Future", .not_before = 3600, .not_after = 7200, .serial = 3},
               &root);
    pki::issue(&server, {.cn = "Server", .eku = "serverAuth", .serial = 4}, &root);
    pki::issue(&stranger, {.cn = "Stranger", .serial = 5}, &other_root);
    nid = pki::manifest_nid();
  }
  pki::Identity root, other_root, signer, expired, future, server, stranger;
  int nid = 0;
};

// Built on the first call and then kept for the whole process, so a test must not change the
// identities: later tests use the same ones.
World &world() {
  static World w;
  return w;
}

// Signs a fixed content with one signer record that carries the manifest attribute. With tamper
// set, the result still parses but must fail verification.
std::string signed_by(const pki::Identity &who, bool tamper = false) {
  return pki::sign_pem("signed content", {{&who, world().nid, kManifestHex}}, tamper);
}

// Loads a library whose certificate and CRL stores are two empty temporary folders. A test fills
// the folders with put_cert and put_crl, makes an object with parse and checks it with verify. The
// folders are members, so they are removed only after TearDown has unloaded the library.
class CrAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    world();
    settings_ = cr_get_default_resource_list();
    ASSERT_EQ(cr_LIB_set_certstore_path(settings_, certs_.path().c_str(), 4096), CR_OK);
    ASSERT_EQ(cr_LIB_set_crlstore_path(settings_, crls_.path().c_str(), 4096), CR_OK);
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
  }
  void TearDown() override { EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK); }

  void put_cert(const std::string &name, X509 *cert) {
    write_bytes(certs_.file(name), bytes_of(pki::cert_pem(cert)));
  }
  void put_crl(const std::string &name, const std::string &pem) {
    write_bytes(crls_.file(name), bytes_of(pem));
  }
  // The item is freed before the object is used, so later calls on the object work without it. The
  // caller frees the answer with cr_AUTH_free.
  cr_auth_t *parse(const std::string &pem) {
    cr_item_t *item = item_of(bytes_of(pem));
    cr_auth_t *auth = nullptr;
    EXPECT_EQ(cr_AUTH_new_ex(lib_, item, &auth), CR_OK);
    cr_ITEM_free(item);
    return auth;
  }
  // (status, verified) of one verification.
  std::pair<uint32_t, uint32_t> verify(cr_auth_t *auth) {
    // 7 is neither of the expected flags, so a match with kRejected shows that the failing call
    // really wrote 0.
    uint32_t verified = 7;
    uint32_t rc = cr_AUTH_verify(auth, &verified);
    return {rc, verified};
  }

  TempDir certs_, crls_;
  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
};

// prefix, i and ".pem" (built by appending: g++ 12 warns falsely about
// "literal" + std::string at -O3).
std::string numbered(const char *prefix, size_t i) {
  std::string name(prefix);
  name.append(std::to_string(i)).append(".pem");
  return name;
}

// Status and flag are compared as a pair, so a verification that answers CR_OK with flag 0, or
// CR_FAILURE with flag 1, matches neither constant.
const std::pair<uint32_t, uint32_t> kVerified{CR_OK, 1};
const std::pair<uint32_t, uint32_t> kRejected{CR_FAILURE, 0};

}  // namespace

// Each row fills both stores, verifies one signature and then asks for its result. Together the
// rows fix the trust rules: the signer's own certificate in the store is enough without its
// issuer, a missing CRL is no obstacle, and a CRL counts only for its own issuer. Serial 1 listed
// by Test Root rejects the signer, while serial 9, or serial 1 listed by Other Root, does not.
TEST_F(CrAuth, TrustCases) {
  World &w = world();
  struct Case {
    const char *name;
    // Borrowed from world(), so the rows do not free them.
    std::vector<X509 *> certs;
    std::vector<std::string> crls;
    std::string signature;
    int option;  // 0 or an option set to 1
    std::pair<uint32_t, uint32_t> expected;
  } cases[] = {
      {"issuer in store, empty CRL",
       {w.root.cert},
       {pki::crl_pem(w.root, {})},
       signed_by(w.signer),
       0,
       kVerified},
      {"signer itself in store, issuer not",
       {w.signer.cert},
       {},
       signed_by(w.signer),
       0,
       kVerified},
      {"untrusted issuer", {w.other_root.cert}, {}, signed_by(w.signer), 0, kRejected},
      {"stranger's chain not in store", {w.root.cert}, {}, signed_by(w.stranger), 0, kRejected},
      {"empty store", {}, {}, signed_by(w.signer), 0, kRejected},
      {"expired", {w.root.cert}, {}, signed_by(w.expired), 0, kRejected},
      {"expired accepted",
       {w.root.cert},
       {},
       signed_by(w.expired),
       CR_AUTH_OPT_ACCEPT_EXPIRED,
       kVerified},
      {"expired, only not-yet-valid accepted",
       {w.root.cert},
       {},
       signed_by(w.expired),
       CR_AUTH_OPT_ACCEPT_NOT_YET_VALID,
       kRejected},
      {"not yet valid", {w.root.cert}, {}, signed_by(w.future), 0, kRejected},
      {"not yet valid accepted",
       {w.root.cert},
       {},
       signed_by(w.future),
       CR_AUTH_OPT_ACCEPT_NOT_YET_VALID,
       kVerified},
      {"revoked", {w.root.cert}, {pki::crl_pem(w.root, {1})}, signed_by(w.signer), 0, kRejected},
      {"other serial revoked",
       {w.root.cert},
       {pki::crl_pem(w.root, {9})},
       signed_by(w.signer),
       0,
       kVerified},
      {"missing CRL", {w.root.cert}, {}, signed_by(w.signer), 0, kVerified},
      {"CRL of another issuer only",
       {w.root.cert},
       {pki::crl_pem(w.other_root, {1})},
       signed_by(w.signer),
       0,
       kVerified},
      {"wrong purpose is accepted", {w.root.cert}, {}, signed_by(w.server), 0, kVerified},
      {"tampered content", {w.root.cert}, {}, signed_by(w.signer, true), 0, kRejected},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One library serves all rows, so the files of the row before must go or they would still
    // count. The quotes end before the star so that the shell expands it, and -f keeps rm quiet
    // when a folder is empty.
    system(("rm -f '" + certs_.path() + "'/* '" + crls_.path() + "'/*").c_str());
    // The names only need to differ within a folder: the first certificate becomes c0.pem, the
    // first CRL r0.pem.
    for (size_t i = 0; i < c.certs.size(); ++i) put_cert(numbered("c", i), c.certs[i]);
    for (size_t i = 0; i < c.crls.size(); ++i) put_crl(numbered("r", i), c.crls[i]);
    cr_auth_t *auth = parse(c.signature);
    ASSERT_NE(auth, nullptr);
    // The option belongs to this one object and has to be set before verify to have an effect on
    // it.
    if (c.option != 0) {
      EXPECT_EQ(cr_AUTH_set_option(auth, c.option, 1), CR_OK);
    }
    EXPECT_EQ(verify(auth), c.expected);
    cr_auth_result_t *result = nullptr;
    // Only a verified object gives a result. After a rejection the call answers CR_BAD_PARAMETER
    // and result stays null, so there is nothing to free.
    EXPECT_EQ(cr_AUTH_get_result(auth, &result),
              c.expected.first == CR_OK ? CR_OK : CR_BAD_PARAMETER);
    if (result != nullptr) cr_AUTH_R_free(result);
    EXPECT_EQ(cr_AUTH_free(auth), CR_OK);
  }
  // Checked once after the loop, as the captured lines add up over the rows and any rejected row
  // logs this one.
  EXPECT_TRUE(logged("signature is not in verified state to get details"));
}

// The stores are read at every verification, and a verified object stays
// verified.
TEST_F(CrAuth, StoresAreReadAtEachVerification) {
  // The same object is verified three times while only the folders change: rejected with an empty
  // store, verified once the root is there, rejected again once a CRL lists serial 1.
  cr_auth_t *auth = parse(signed_by(world().signer));
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(verify(auth), kRejected);
  put_cert("root.pem", world().root.cert);
  EXPECT_EQ(verify(auth), kVerified);
  put_crl("root.crl", pki::crl_pem(world().root, {1}));
  EXPECT_EQ(verify(auth), kRejected);
  cr_auth_result_t *result = nullptr;
  // The last verification failed, yet the earlier success still lets the result be fetched.
  // Whether the signature is good now must therefore be read from cr_AUTH_verify, not from this
  // call.
  EXPECT_EQ(cr_AUTH_get_result(auth, &result), CR_OK);
  cr_AUTH_R_free(result);
  cr_AUTH_free(auth);

  // Only the first PEM object of a store file counts.
  unlink(crls_.file("root.crl").c_str());
  // The needed root stands second in the file, behind Other Root, so the rejection shows that it
  // was not read. The CRL had to be removed first, since it would have caused a rejection by
  // itself.
  write_bytes(certs_.file("root.pem"),
              bytes_of(pki::cert_pem(world().other_root.cert) + pki::cert_pem(world().root.cert)));
  auth = parse(signed_by(world().signer));
  EXPECT_EQ(verify(auth), kRejected);
  cr_AUTH_free(auth);

  // Without a certificate store path nothing verifies.
  char *saved = settings_->certstore_path;
  // Changes the settings of the library while it is loaded. The old pointer is kept and put back
  // below, so that teardown finds the settings as they were.
  settings_->certstore_path = nullptr;
  auth = parse(signed_by(world().signer));
  // Only the status is compared here; the test says nothing about the flag when the call is
  // refused for a missing path.
  EXPECT_EQ(verify(auth).first, CR_BAD_PARAMETER);
  settings_->certstore_path = saved;
  cr_AUTH_free(auth);
}

// The manifest attribute holds hex text, which the result gives decoded. "3C613" is read as the
// pairs 3C and 61, giving "<a", and the single 3 left over is dropped. When only the second signer
// carries the attribute, the manifest comes from that one, but the names are still those of the
// first.
TEST_F(CrAuth, ManifestAndSignerNames) {
  World &w = world();
  put_cert("root.pem", w.root.cert);
  struct Case {
    const char *name;
    std::vector<pki::SignerSpec> signers;
    // The status expected from cr_AUTH_get_result, not from the verification, which must succeed
    // in every row.
    uint32_t rc;
    std::string manifest;
  } cases[] = {
      {"hex text", {{&w.signer, w.nid, "3C613E"}}, CR_OK, "<a>"},
      {"odd last character ignored", {{&w.signer, w.nid, "3C613"}}, CR_OK, "<a"},
      {"second signer carries it", {{&w.signer, 0, ""}, {&w.server, w.nid, "4142"}}, CR_OK, "AB"},
      {"no attribute", {{&w.signer, 0, ""}}, CR_FAILURE, ""},
      {"another attribute", {{&w.signer, NID_pkcs9_challengePassword, "3C613E"}}, CR_FAILURE, ""},
      {"attribute not an octet string", {{&w.signer, w.nid, "", V_ASN1_INTEGER}}, CR_FAILURE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cr_auth_t *auth = parse(pki::sign_pem("content", c.signers));
    ASSERT_NE(auth, nullptr);
    // A signature without a usable manifest still verifies; the lack of it shows only when the
    // result is asked for.
    ASSERT_EQ(verify(auth), kVerified);
    cr_auth_result_t *result = nullptr;
    ASSERT_EQ(cr_AUTH_get_result(auth, &result), c.rc);
    // Stays null in the rows that expect CR_FAILURE, which have no manifest or names to compare.
    if (result != nullptr) {
      const char *text = nullptr;
      ASSERT_EQ(cr_AUTH_R_get_manifest(result, &text), CR_OK);
      EXPECT_EQ(std::string(text), c.manifest);
      ASSERT_EQ(cr_AUTH_R_get_issuer_common_name(result, &text), CR_OK);
      EXPECT_STREQ(text, "Test Root");
      ASSERT_EQ(cr_AUTH_R_get_subject_common_name(result, &text), CR_OK);
      EXPECT_STREQ(text, "Signer One");
      EXPECT_EQ(cr_AUTH_R_free(result), CR_OK);
    }
    cr_AUTH_free(auth);
  }
  // logged compares whole lines, so these texts must match the library's messages letter for
  // letter.
  EXPECT_TRUE(logged("failed to find signed attrribute inside signature"));
  EXPECT_TRUE(logged("Unable to populate auth result info, 1"));
}

TEST_F(CrAuth, InputAndArguments) {
  const std::string pem = signed_by(world().signer);
  put_cert("root.pem", world().root.cert);
  cr_auth_t *auth = nullptr;
  // From a file descriptor, which stays open at its end.
  write_bytes(certs_.file("../sig.pem"), bytes_of(pem));
  // The "../" puts the file beside the certificate store instead of inside it, so it is not taken
  // for a store file.
  int fd = open(certs_.file("../sig.pem").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(cr_AUTH_new(lib_, fd, &auth), CR_OK);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(pem.size()));
  EXPECT_EQ(verify(auth), kVerified);
  cr_AUTH_free(auth);
  close(fd);
  // The file lies outside the temporary folder, so TempDir would not remove it.
  unlink(certs_.file("../sig.pem").c_str());

  // A pipe cannot be rewound; a directory cannot be read.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Nothing reads the pipe yet, so the signature has to fit into the pipe's buffer or this write
  // would block.
  ASSERT_EQ(write(p[1], pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  // With the write end closed, a reader gets an end of file after the data instead of waiting for
  // more.
  close(p[1]);
  // The pipe holds a complete, good signature, so the failure comes from the kind of descriptor
  // and not from the content.
  EXPECT_EQ(cr_AUTH_new(lib_, p[0], &auth), CR_FAILURE);
  close(p[0]);
  int dir_fd = open(certs_.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(cr_AUTH_new(lib_, dir_fd, &auth), CR_FAILURE);
  close(dir_fd);

  // Missing arguments answer CR_BAD_PARAMETER, and descriptor 0 counts as missing. Input that is
  // there but cannot be read or parsed answers CR_FAILURE, as above and below.
  EXPECT_EQ(cr_AUTH_new(lib_, 0, &auth), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_AUTH_new(nullptr, 3, &auth), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_AUTH_new_ex(lib_, nullptr, &auth), CR_BAD_PARAMETER);
  // The PEM frame is well formed, but its body decodes to three zero bytes, which are no PKCS#7
  // structure. The refusal thus comes after the PEM layer.
  cr_item_t *junk = item_of(bytes_of("-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n"));
  EXPECT_EQ(cr_AUTH_new_ex(lib_, junk, &auth), CR_FAILURE);
  cr_ITEM_free(junk);
  // item_of sets no data for empty input, so this is a valid item that holds nothing, unlike the
  // null item above.
  cr_item_t *empty = item_of({});
  EXPECT_EQ(cr_AUTH_new_ex(lib_, empty, &auth), CR_FAILURE);
  cr_ITEM_free(empty);

  auth = parse(pem);
  // An option number that the library does not take is a CR_FAILURE on a valid object, whereas a
  // null object is a CR_BAD_PARAMETER.
  EXPECT_EQ(cr_AUTH_set_option(auth, 503, 1), CR_FAILURE);
  EXPECT_EQ(cr_AUTH_set_option(nullptr, 501, 1), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_AUTH_verify(auth, nullptr), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_AUTH_get_result(auth, nullptr), CR_BAD_PARAMETER);
  cr_AUTH_free(auth);
  EXPECT_EQ(cr_AUTH_free(nullptr), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_AUTH_R_free(nullptr), CR_BAD_PARAMETER);
}

// The signature pem with extra more copies of another certificate beside
// its signer's.
std::string with_extra_certificates(const std::string &pem, int extra) {
  // The memory BIO reads straight from pem without copying it, so pem has to stay alive until the
  // BIO is freed.
  BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKCS7 *p7 = PEM_read_bio_PKCS7(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // The call takes its own reference, so world() keeps its certificate after PKCS7_free. The
  // certificate list is not part of what is signed, so the signature stays good.
  for (int i = 0; i < extra; ++i) PKCS7_add_certificate(p7, world().stranger.cert);
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS7(out, p7);
  PKCS7_free(p7);
  char *data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // data points into the BIO's own buffer and has to be copied before BIO_free.
  std::string text(data, static_cast<size_t>(n));
  BIO_free(out);
  return text;
}

// A signature carries a handful of certificates: up to 16 in all it
// verifies as before; one with more is refused as it is read, before any
// chain is built under the library's lock.
TEST_F(CrAuth, ASignatureWithTooManyCertificatesIsRefused) {
  put_cert("root.pem", world().root.cert);
  // The signer's own certificate and 15 extra ones make 16, the most that is allowed.
  cr_auth_t *auth = parse(with_extra_certificates(signed_by(world().signer), 15));
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(verify(auth), kVerified);
  cr_AUTH_free(auth);
  // One more makes 17. The call is made directly, because parse expects success.
  cr_item_t *item = item_of(bytes_of(with_extra_certificates(signed_by(world().signer), 16)));
  // Reset after the free above, so that the null check below shows the refused call handed out no
  // object.
  auth = nullptr;
  EXPECT_EQ(cr_AUTH_new_ex(lib_, item, &auth), CR_FAILURE);
  EXPECT_EQ(auth, nullptr);
  cr_ITEM_free(item);
}

// What a signature repeats is bounded: at each bound it is parsed (and
// verifies unless the repeat broke its signature); one past it is refused
// as it is read, before any chain is built, whatever the rest holds.
TEST_F(CrAuth, ASignatureRepeatingARecordPastItsBoundIsRefused) {
  put_cert("root.pem", world().root.cert);
  const std::string crl = pki::crl_pem(world().root, {});
  // The signer's record holds 5 signed attributes of its own.
  const int own_attributes = 5;
  // Each row names one repeated part, its bound, a function that gives the shape for a wanted
  // count, and the verification result at the bound. The count is the total in the signature, so
  // for signed attributes the row asks for n - 5 more: 11 at the bound of 16.
  struct Case {
    const char *name;
    const char *counted;  // as the refusal names them
    int bound;
    std::function<pki::Repeats(int)> repeats;  // the shape holding n of them
    std::pair<uint32_t, uint32_t> at_bound;
  } cases[] = {
      {"signer records", "signer records", 4, [](int n) { return pki::Repeats{.signers = n}; },
       kVerified},
      {"signer records without the signer's key", "signer records", 4,
       [](int n) { return pki::Repeats{.signers = n, .bare = true}; }, kRejected},
      {"digest algorithms", "digest algorithms", 4,
       [](int n) { return pki::Repeats{.digests = n}; }, kVerified},
      {"CRLs", "CRLs", 4, [&](int n) { return pki::Repeats{.crl = crl, .crls = n}; }, kVerified},
      {"signed attributes", "signed attributes in one signer record", 16,
       [&](int n) { return pki::Repeats{.attributes = n - own_attributes}; }, kRejected},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cr_auth_t *auth = parse(pki::reshaped(signed_by(world().signer), c.repeats(c.bound)));
    // Parsing must succeed at the bound even in rows whose verification is rejected. This keeps a
    // refusal while reading apart from a signature that merely fails to verify.
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(verify(auth), c.at_bound);
    cr_AUTH_free(auth);
    // One past the bound and far past it must both be refused in the same way.
    for (const int past : {c.bound + 1, 2433}) {
      cr_item_t *item =
          item_of(bytes_of(pki::reshaped(signed_by(world().signer), c.repeats(past))));
      auth = nullptr;
      EXPECT_EQ(cr_AUTH_new_ex(lib_, item, &auth), CR_FAILURE) << past;
      EXPECT_EQ(auth, nullptr);
      // The message gives the full count found, not just that the bound was passed: 5 CRLs log
      // "signature carries 5 CRLs, more than 4".
      EXPECT_TRUE(logged("signature carries " + std::to_string(past) + " " + c.counted +
                         ", more than " + std::to_string(c.bound)))
          << past;
      cr_ITEM_free(item);
    }
  }
}

TEST_F(CrAuth, CaBundleCounts) {
  World &w = world();
  const std::string three =
      pki::cert_pem(w.root.cert) + pki::cert_pem(w.signer.cert) + pki::cert_pem(w.stranger.cert);
  // The last block begins but never ends. The three certificates before it must still be counted.
  const std::string with_garbage = three + "-----BEGIN CERTIFICATE-----\nnot base64\n";
  // The answer is 1 for a bundle with usable certificates, not their number; the number appears
  // only in the log.
  EXPECT_EQ(cr_verify_ca_bundle_buf(reinterpret_cast<const unsigned char *>(with_garbage.data()),
                                    static_cast<uint32_t>(with_garbage.size())),
            1u);
  // Entries are numbered from 1 in bundle order, so the stranger, placed last, is number 3.
  EXPECT_TRUE(logged("[3] Subject: Stranger;\tIssuer: Other Root"));
  EXPECT_TRUE(logged("[1] Subject: Test Root;\tIssuer: Test Root"));
  EXPECT_TRUE(logged("number of vaild certs: 3"));

  // The store folder serves only as a place for the file here, since this test verifies no
  // signature.
  write_bytes(certs_.file("bundle.pem"), bytes_of(three));
  EXPECT_EQ(cr_verify_ca_bundle_file(certs_.file("bundle.pem").c_str()), 1u);
  EXPECT_EQ(cr_verify_ca_bundle_file(certs_.file("missing.pem").c_str()), 0u);
  EXPECT_TRUE(logged("failed to read cert file: " + certs_.file("missing.pem")));
  const char garbage[] = "no certificates here";
  // sizeof also counts the terminating zero, so the buffer passed ends with a zero byte.
  EXPECT_EQ(
      cr_verify_ca_bundle_buf(reinterpret_cast<const unsigned char *>(garbage), sizeof garbage),
      0u);
  EXPECT_TRUE(logged("Error loading the certificate from cabundle into memory"));
  EXPECT_TRUE(logged("number of vaild certs: 0"));
  // A null path or buffer answers 0, the same as a bundle without certificates, even when a length
  // is given with it.
  EXPECT_EQ(cr_verify_ca_bundle_file(nullptr), 0u);
  EXPECT_EQ(cr_verify_ca_bundle_buf(nullptr, 3), 0u);
}
