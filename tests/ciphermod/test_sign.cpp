// Signatures: RSA signatures byte-identical to the openssl tool's, DSA round
// trips in both key formats checked with raw EVP calls, accumulating
// updates, signature buffers below the key's size, misuse of a signer or
// verifier, and the DSA verification from a number blob.
#include <openssl/evp.h>

#include "cr_sign.h"
#include "ks_fixture.h"

using namespace crtest;
using namespace crtest2;

namespace {

// Non-null even for an empty message (a null data pointer is refused).
const unsigned char *ptr(const Bytes &b) {
  // Static, so the address stays valid after the return. The byte is not read as data, since the
  // length passed along with it is 0.
  static const unsigned char none = 0;
  return b.empty() ? &none : b.data();
}

// sign asks for SHA-256 and verify for SHA-1, and the tests still expect a match. The key type
// decides the digest: RSA signatures equal the tool's SHA-256 ones, and DSA signatures verify as
// SHA-1. The digest argument has to be an accepted value but does not change the result.
class CrSign : public CrKeystore {
 protected:
  Bytes sign(cr_rkey_t *priv, const Bytes &data) {
    cr_sign_t *s = nullptr;
    EXPECT_EQ(cr_SIGN_new(lib_, priv, CR_DIGEST_SHA256, &s), CR_OK);
    if (s == nullptr) return {};
    Bytes sig(512);
    // n goes in as the capacity and comes back as the signature's length, to which the buffer is
    // then cut.
    uint32_t n = static_cast<uint32_t>(sig.size());
    EXPECT_EQ(cr_SIGN_sign_buffer(s, ptr(data), static_cast<uint32_t>(data.size()), sig.data(), &n),
              CR_OK);
    sig.resize(n);
    EXPECT_EQ(cr_SIGN_free(s), CR_OK);
    return sig;
  }
  // (status, result) of a one-call verification.
  std::pair<uint32_t, uint32_t> verify(cr_rkey_t *pub, const Bytes &data, const Bytes &sig) {
    cr_sign_t *s = nullptr;
    EXPECT_EQ(cr_SIGN_new(lib_, pub, CR_DIGEST_SHA1, &s), CR_OK);
    // A verification answers 0 or 1. Starting from 7 shows up a call that returns without setting
    // the result.
    uint32_t result = 7;
    uint32_t rc = cr_SIGN_verify_buffer(s, ptr(data), static_cast<uint32_t>(data.size()),
                                        sig.data(), static_cast<uint32_t>(sig.size()), &result);
    cr_SIGN_free(s);
    return {rc, result};
  }
};

// Verifies with plain EVP calls and none of the module's code, so a mistake shared by the module's
// signing and verifying would still show. The && skips verification if the setup fails, and the
// context is freed either way.
bool raw_verify(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &data, const Bytes &sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

const std::pair<uint32_t, uint32_t> kMatch{CR_OK, 0};
// A wrong signature is a normal answer and not an error: the status stays CR_OK and the result is
// 1.
const std::pair<uint32_t, uint32_t> kMismatch{CR_OK, 1};

}  // namespace

TEST_F(CrSign, RsaSignaturesMatchTheOpensslTool) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_RSA, CR_KEY_FORMAT_DER, &pub);
  ASSERT_NE(priv, nullptr);
  write_bytes(dir_.file("key.der"), value(priv));
  // The texts cover an empty message, one shorter than a digest block and one spanning many
  // blocks.
  for (const std::string &text : {std::string(), std::string("manifest"), std::string(5000, 'x')}) {
    SCOPED_TRACE(text.size());
    const Bytes data = bytes_of(text);
    write_bytes(dir_.file("data"), data);
    Bytes ours = sign(priv, data);
    EXPECT_EQ(ours.size(), 256u);
    // PKCS #1 v1.5 padding, the tool's default for RSA, uses no random data, so the same key and
    // message must give the same 256 bytes.
    EXPECT_EQ(ours, run("openssl dgst -sha256 -keyform DER -sign '" + dir_.file("key.der") + "' '" +
                        dir_.file("data") + "'"));
    EXPECT_EQ(verify(pub, data, ours), kMatch);
    Bytes bad = ours;
    // One changed bit keeps the length right, so the verifier has to compare and answer with a
    // mismatch.
    bad[100] ^= 1;
    EXPECT_EQ(verify(pub, data, bad), kMismatch);
  }
}

// DSA signatures contain a random part and differ from run to run. They are therefore checked by
// verifying them, with the module and with raw EVP calls, and not by comparing bytes.
TEST_F(CrSign, DsaRoundTripsInBothFormats) {
  for (uint32_t format : {CR_KEY_FORMAT_PGP, CR_KEY_FORMAT_DER}) {
    SCOPED_TRACE(format);
    cr_rkey_t *pub = nullptr;
    cr_rkey_t *priv = pair(CR_ASYM_DSA, format, &pub);
    ASSERT_NE(priv, nullptr);
    const Bytes data = bytes_of("the signed bytes");
    Bytes sig = sign(priv, data);
    ASSERT_FALSE(sig.empty());
    // EVP_PKEY_get_size is an upper limit: the DER form of r and s is shorter when either has
    // leading zero bits to drop.
    EXPECT_LE(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(pub->pkey)));
    EXPECT_TRUE(raw_verify(pub->pkey, EVP_sha1(), data, sig));
    EXPECT_EQ(verify(pub, data, sig), kMatch);
    EXPECT_EQ(verify(pub, bytes_of("other bytes"), sig), kMismatch);
    Bytes bad = sig;
    bad.back() ^= 0x40;  // inside s: still a well-formed pair
    EXPECT_EQ(verify(pub, data, bad), kMismatch);
  }
}

// A final call gives a signature or verdict over the data so far without resetting the object, so
// "ab", final, "c", final covers "ab" and then "abc".
TEST_F(CrSign, UpdatesAccumulateAcrossFinals) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_RSA, CR_KEY_FORMAT_DER, &pub);
  ASSERT_NE(priv, nullptr);
  cr_sign_t *s = nullptr;
  ASSERT_EQ(cr_SIGN_new(lib_, priv, CR_DIGEST_SHA1, &s), CR_OK);
  const unsigned char ab[] = {'a', 'b'};
  const unsigned char c[] = {'c'};
  Bytes first(256), second(256);
  uint32_t n1 = 256, n2 = 256;
  ASSERT_EQ(cr_SIGN_sign_data_update(s, ab, 2), CR_OK);
  ASSERT_EQ(cr_SIGN_sign_data_final(s, first.data(), &n1), CR_OK);
  ASSERT_EQ(cr_SIGN_sign_data_update(s, c, 1), CR_OK);
  ASSERT_EQ(cr_SIGN_sign_data_final(s, second.data(), &n2), CR_OK);
  // Byte comparison with one-call signatures works because RSA signing is deterministic here. This
  // signer was created with CR_DIGEST_SHA1 and sign uses CR_DIGEST_SHA256, and the bytes are still
  // equal.
  EXPECT_EQ(first, sign(priv, bytes_of("ab")));
  EXPECT_EQ(second, sign(priv, bytes_of("abc")));
  EXPECT_EQ(cr_SIGN_free(s), CR_OK);

  cr_sign_t *v = nullptr;
  ASSERT_EQ(cr_SIGN_new(lib_, pub, CR_DIGEST_SHA256, &v), CR_OK);
  uint32_t result = 7;
  ASSERT_EQ(cr_SIGN_verify_data_update(v, ab, 2), CR_OK);
  // The signature covers "abc" but the verifier has seen only "ab", so the answer is 1. That
  // mismatch must not disturb the collected data: after "c" the same signature matches.
  ASSERT_EQ(cr_SIGN_verify_data_final(v, second.data(), 256, &result), CR_OK);
  EXPECT_EQ(result, 1u);
  ASSERT_EQ(cr_SIGN_verify_data_update(v, c, 1), CR_OK);
  ASSERT_EQ(cr_SIGN_verify_data_final(v, second.data(), 256, &result), CR_OK);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(cr_SIGN_free(v), CR_OK);
}

TEST_F(CrSign, SignatureBuffersAreCheckedAgainstTheirCapacity) {
  for (uint32_t asym : {CR_ASYM_RSA, CR_ASYM_DSA}) {
    SCOPED_TRACE(asym);
    cr_rkey_t *pub = nullptr;
    cr_rkey_t *priv = pair(asym, CR_KEY_FORMAT_DER, &pub);
    ASSERT_NE(priv, nullptr);
    const uint32_t needed = static_cast<uint32_t>(EVP_PKEY_get_size(priv->pkey));
    cr_sign_t *s = nullptr;
    ASSERT_EQ(cr_SIGN_new(lib_, priv, CR_DIGEST_SHA256, &s), CR_OK);
    // Eight bytes more than the largest signature, filled with 0xEE, so that a write beyond the
    // stated capacity can be seen.
    Bytes sig(needed + 8, 0xEE);
    const unsigned char d[] = {1, 2, 3};
    uint32_t n = needed - 1;
    EXPECT_EQ(cr_SIGN_sign_buffer(s, d, 3, sig.data(), &n), CR_BUFFER_TOO_SMALL);
    // On CR_BUFFER_TOO_SMALL the length is set to the size required, so a caller can allocate that
    // much and try again.
    EXPECT_EQ(n, needed);
    EXPECT_EQ(sig, Bytes(needed + 8, 0xEE));  // nothing written
    // A capacity of 0 counts as a bad argument and not as a buffer that is too small.
    n = 0;
    EXPECT_EQ(cr_SIGN_sign_data_final(s, sig.data(), &n), CR_BAD_PARAMETER);
    n = needed - 1;
    EXPECT_EQ(cr_SIGN_sign_data_final(s, sig.data(), &n), CR_BUFFER_TOO_SMALL);
    n = needed;
    // The signer survives the refusals above and finishes once the capacity suffices. n may end up
    // below needed, as DSA signatures vary in length.
    EXPECT_EQ(cr_SIGN_sign_data_final(s, sig.data(), &n), CR_OK);
    EXPECT_LE(n, needed);
    EXPECT_EQ(sig[needed], 0xEE);
    cr_SIGN_free(s);
  }
}

TEST_F(CrSign, ArgumentsKeysAndRoles) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  cr_rkey_t *sym = sym_key(CR_ALG_AES128_CBC, 16);
  ASSERT_NE(sym, nullptr);

  cr_sign_t *s = nullptr;
  EXPECT_EQ(cr_SIGN_new(nullptr, priv, 3, &s), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_SIGN_new(lib_, nullptr, 3, &s), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_SIGN_new(lib_, priv, 3, nullptr), CR_BAD_PARAMETER);
  // 3 and 4 are accepted as digests further down; 5 is refused with the same status as a symmetric
  // key, whose log line tells the two apart.
  EXPECT_EQ(cr_SIGN_new(lib_, priv, 5, &s), CR_INVALID_ALGORITHM);
  EXPECT_EQ(cr_SIGN_new(lib_, sym, 3, &s), CR_INVALID_ALGORITHM);
  EXPECT_TRUE(logged("Invalid key type"));
  // None of the refused calls may set the output, so there is no signer to free.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(cr_SIGN_free(nullptr), CR_BAD_PARAMETER);

  // A signer cannot verify, a verifier cannot sign.
  const unsigned char d[] = {9};
  unsigned char sig[128];
  uint32_t n = sizeof sig, result = 0;
  ASSERT_EQ(cr_SIGN_new(lib_, priv, 3, &s), CR_OK);
  // The half of the key pair given to cr_SIGN_new fixes the direction. Using the object the other
  // way round gives CR_OPERATION_FAILED, not a parameter error.
  EXPECT_EQ(cr_SIGN_verify_data_update(s, d, 1), CR_OPERATION_FAILED);
  EXPECT_TRUE(logged("Unable to update verify data, 9"));
  EXPECT_EQ(cr_SIGN_verify_buffer(s, d, 1, sig, 40, &result), CR_OPERATION_FAILED);
  // An update with no data is refused, although the one-call form accepts an empty message when
  // its pointer is not null.
  EXPECT_EQ(cr_SIGN_sign_data_update(s, d, 0), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_SIGN_sign_buffer(s, nullptr, 1, sig, &n), CR_BAD_PARAMETER);
  cr_SIGN_free(s);
  ASSERT_EQ(cr_SIGN_new(lib_, pub, 4, &s), CR_OK);
  EXPECT_EQ(cr_SIGN_sign_buffer(s, d, 1, sig, &n), CR_OPERATION_FAILED);
  EXPECT_EQ(cr_SIGN_verify_data_final(s, sig, 0, &result), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_SIGN_verify_data_update(s, d, 0), CR_BAD_PARAMETER);
  cr_SIGN_free(s);
}

TEST_F(CrSign, LegacyVerificationFromANumberBlob) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  const Bytes blob = value(pub);
  const Bytes data = bytes_of("legacy manifest");
  // Signed before the switch of mode and role below, so that only the verification runs under the
  // stricter settings.
  const Bytes sig = sign(priv, data);
  // Works in every mode and role.
  set_mode_role(CR_MODE_FIPS140, CR_ROLE_USER);
  uint32_t result = 7;
  // Takes the public key as raw blob bytes and not as a key handle. The run-time key tests expect
  // a FIPS user to be refused an asymmetric import, but this call has to work for that same mode
  // and role.
  EXPECT_EQ(cr_SIGN_legacy_verify_buffer(lib_, blob.data(), static_cast<uint32_t>(blob.size()),
                                         data.data(), static_cast<uint32_t>(data.size()),
                                         sig.data(), static_cast<uint32_t>(sig.size()), &result),
            CR_OK);
  EXPECT_EQ(result, 0u);
  const Bytes other = bytes_of("another manifest");
  EXPECT_EQ(cr_SIGN_legacy_verify_buffer(lib_, blob.data(), static_cast<uint32_t>(blob.size()),
                                         other.data(), static_cast<uint32_t>(other.size()),
                                         sig.data(), static_cast<uint32_t>(sig.size()), &result),
            CR_OK);
  // The earlier call left 0 here, so the 1 shows that the result was written again.
  EXPECT_EQ(result, 1u);
  // A blob cut short is no key.
  EXPECT_EQ(cr_SIGN_legacy_verify_buffer(lib_, blob.data(), 10, data.data(),
                                         static_cast<uint32_t>(data.size()), sig.data(),
                                         static_cast<uint32_t>(sig.size()), &result),
            CR_FAILURE);
  // Ten bytes hold the two length bytes of p and just eight bytes of its value, so the import
  // fails before any signature is looked at.
  EXPECT_TRUE(logged("Unable to import DSA public key"));
  EXPECT_EQ(cr_SIGN_legacy_verify_buffer(lib_, nullptr, 0, data.data(), 1, sig.data(), 1, &result),
            CR_BAD_PARAMETER);
}
