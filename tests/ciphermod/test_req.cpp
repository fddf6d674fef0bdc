// Certificate requests accepted by the openssl tool, carrying the public
// half of the signing key; subject order; signing failures; and the TLS
// entries that refuse every call.
#include "cr_req.h"
#include "ks_fixture.h"

using namespace crtest;
using namespace crtest2;

namespace {

// Extends the CrKeystore fixture with two helpers that work in sequence: generate turns a request
// into PEM text, and openssl writes that text to a file for the command-line tool. The tests thus
// judge the library's output by what a separate parser says about it.
class CrReq : public CrKeystore {
 protected:
  // The status is compared with EXPECT, so a wrong one is recorded and the test goes on. A null
  // item gives an empty string, which is what the failing cases compare with. The item is copied
  // and freed here, so the caller is left with nothing to release.
  std::string generate(cr_req_t *req, cr_rkey_t *key, uint32_t expected = CR_OK) {
    cr_item_t *item = nullptr;
    EXPECT_EQ(cr_REQ_generate(req, key, &item), expected);
    if (item == nullptr) return {};
    Bytes b = item_bytes(item);
    cr_ITEM_free(item);
    return std::string(b.begin(), b.end());
  }
  // Each call overwrites req.pem in dir_ and leaves it there. 2>&1 is needed because the tool
  // prints its verdict on -verify to standard error.
  std::string openssl(const std::string &pem, const std::string &args) {
    write_bytes(dir_.file("req.pem"), bytes_of(pem));
    Bytes out = run("openssl req -in '" + dir_.file("req.pem") + "' " + args + " 2>&1");
    return std::string(out.begin(), out.end());
  }
};

}  // namespace

TEST_F(CrReq, RequestsVerifyWithTheOpensslTool) {
  for (uint32_t asym : {CR_ASYM_RSA, CR_ASYM_DSA}) {
    SCOPED_TRACE(asym);
    cr_rkey_t *pub = nullptr;
    cr_rkey_t *priv = pair(asym, CR_KEY_FORMAT_DER, &pub);
    ASSERT_NE(priv, nullptr);
    cr_req_t *req = nullptr;
    ASSERT_EQ(cr_REQ_new(lib_, &req), CR_OK);
    EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_COUNTRY, "US"), CR_OK);
    EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_STATE, "Texas"), CR_OK);
    // Accepted with a zero value, and it adds nothing to the subject: the text expected below goes
    // straight from ST to CN.
    EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_RESERVED, 0), CR_OK);
    EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_COMMON_NAME, "host1"), CR_OK);
    EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_PUBLIC_KEY, pub), CR_OK);
    const std::string pem = generate(req, priv);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(pem.back(), '\n');  // no terminator counted in the length
    EXPECT_NE(openssl(pem, "-noout -verify").find("verify OK"), std::string::npos);
    // The subject entries follow the order of the set_option calls. The match includes the tool's
    // own spacing around the equals signs.
    EXPECT_NE(openssl(pem, "-noout -subject").find("subject=C = US, ST = Texas, CN = host1"),
              std::string::npos);
    // The request carries the signing key's public half.
    write_bytes(dir_.file("key.der"), value(priv));
    // Reads the req.pem left behind by the last openssl() call, so it must stay after it. Both
    // commands print the public key in the same PEM form, which allows a byte comparison.
    Bytes req_pub = run("openssl req -in '" + dir_.file("req.pem") + "' -noout -pubkey");
    Bytes key_pub = run("openssl pkey -inform DER -in '" + dir_.file("key.der") + "' -pubout");
    EXPECT_EQ(req_pub, key_pub);
    // Two empty outputs would compare equal, so equality alone proves nothing.
    EXPECT_FALSE(req_pub.empty());
    EXPECT_EQ(cr_REQ_free(req), CR_OK);
  }
}

TEST_F(CrReq, OptionsAndFailures) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_RSA, CR_KEY_FORMAT_DER, &pub);
  ASSERT_NE(priv, nullptr);
  cr_req_t *req = nullptr;
  EXPECT_EQ(cr_REQ_new(nullptr, &req), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_REQ_new(lib_, nullptr), CR_BAD_PARAMETER);
  ASSERT_EQ(cr_REQ_new(lib_, &req), CR_OK);
  // An unknown option number gives CR_FAILURE and a log line, whereas null arguments give
  // CR_BAD_PARAMETER.
  EXPECT_EQ(cr_REQ_set_option(req, 309, "x"), CR_FAILURE);
  EXPECT_TRUE(logged("Unable to set req option 309\n"));
  EXPECT_EQ(cr_REQ_set_option(nullptr, CR_REQ_OPT_COUNTRY, "US"), CR_BAD_PARAMETER);
  // The casts here and below give each null the pointer type that its option takes.
  EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_COUNTRY, static_cast<const char *>(nullptr)),
            CR_BAD_PARAMETER);
  EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_PUBLIC_KEY, static_cast<cr_rkey_t *>(nullptr)),
            CR_BAD_PARAMETER);
  // A country code OpenSSL refuses is dropped, the option still succeeds.
  EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_COUNTRY, "USA"), CR_OK);
  EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_ORGANIZATION, "Org"), CR_OK);
  EXPECT_EQ(cr_REQ_set_option(req, CR_REQ_OPT_PUBLIC_KEY, pub), CR_OK);

  // A public key cannot sign; the request stays usable.
  EXPECT_EQ(generate(req, pub, CR_FAILURE), "");
  EXPECT_EQ(generate(req, nullptr, CR_BAD_PARAMETER), "");
  // The same request signs properly after two refused attempts, so a failed generate must not
  // consume or damage it.
  const std::string pem = generate(req, priv);
  EXPECT_NE(openssl(pem, "-noout -verify").find("verify OK"), std::string::npos);
  // The subject starts with O, which shows that the refused "USA" left no C entry in front of it.
  EXPECT_NE(openssl(pem, "-noout -subject").find("subject=O = Org"), std::string::npos);
  EXPECT_EQ(cr_REQ_free(req), CR_OK);
  EXPECT_EQ(cr_REQ_free(nullptr), CR_BAD_PARAMETER);
}

TEST(CrSsl, EveryEntryRefuses) {
  unsigned char buf[4];
  uint32_t n = 0;
  int i = 0;
  cr_ssl_t *ssl = nullptr;
  // Only a non-null address: four bytes are no real cr_ssl_t. This works as long as the entries
  // refuse without reading through the pointer.
  auto *fake = reinterpret_cast<cr_ssl_t *>(buf);
  // The calls mix null and non-null arguments, yet one status is expected from them all, so the
  // refusal has to come before any argument check.
  const uint32_t answers[] = {
      cr_SSL_new(nullptr, &ssl),
      cr_SSL_free(nullptr),
      cr_SSL_set_option(fake, 1, 2),
      cr_SSL_check_connection(nullptr),
      cr_SSL_read(fake, buf, sizeof buf, &n),
      cr_SSL_write(nullptr, nullptr, 0, nullptr),
      cr_SSL_get_error(fake, 0, &i),
      cr_SSL_connect(fake),
      cr_SSL_shutdown(nullptr),
      cr_SSL_get_shutdown_status(fake, &i),
      cr_SSL_data_pending(fake, &n),
      cr_SSL_do_handshake(nullptr),
      cr_SSL_is_init_finished(fake, nullptr),
      cr_SSL_bio_read(fake, buf, 4, &n),
      cr_SSL_bio_write(nullptr, buf, 4, nullptr),
  };
  for (uint32_t a : answers) EXPECT_EQ(a, CR_NOT_ALLOWED);
  // The outputs still hold their starting values, so a refused call must not write to them.
  EXPECT_EQ(ssl, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(i, 0);
}
