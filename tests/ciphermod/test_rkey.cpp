// Run-time keys: the mode x role x length rules, DER and number-blob round
// trips (checked against the openssl tool and an independent blob builder),
// key info, PBKDF2 vectors and the random-number entry points.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "cr_internal.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

// A library handle with any mode and role, without loading (the FIPS modes
// cannot be loaded on a machine without the FIPS provider, but their key
// rules hold all the same).
struct FakeLib {
  // lib points at the settings member of the same object. A copied FakeLib would still point into
  // the one it was copied from, so the tests build it in place and pass the address of its lib.
  FakeLib(uint32_t mode, uint32_t role) {
    settings.mode = mode;
    settings.role = role;
    lib.refcount = 1;
    lib.settings = &settings;
  }
  cr_resource_list_t settings{};
  cr_lib_t lib;
};

// Exports the key in the encoding named by its format field at the time of the call. The DSA test
// relies on this: it changes the field and calls again to get the other encoding of the same key.
Bytes value_of(cr_lib_t *lib, const cr_rkey_t *key) {
  cr_item_t *item = nullptr;
  cr_ITEM_new(&item);
  EXPECT_EQ(cr_RKEY_get_info(lib, key, CR_RKEY_INFO_VALUE, item), CR_OK);
  Bytes b = item_bytes(item);
  cr_ITEM_free(item);
  return b;
}

// For selectors that answer with a number; CR_RKEY_INFO_VALUE needs an item instead and goes
// through value_of. A failed query is recorded and yields 0.
uint32_t info(cr_lib_t *lib, const cr_rkey_t *key, uint32_t selector) {
  uint32_t v = 0;
  EXPECT_EQ(cr_RKEY_get_info(lib, key, selector, &v), CR_OK);
  return v;
}

// Minimal DER reader for a SEQUENCE of INTEGERs, independent of libcrypto.
std::vector<Bytes> der_integers(const Bytes &der) {
  std::vector<Bytes> out;
  size_t pos = 0;
  // Decodes a DER length and moves p past it. A first byte below 0x80 is the length itself;
  // otherwise its low seven bits say how many big-endian length bytes follow. For 82 01 0A, n is 2
  // and len goes 0, 1, 266. Reading through at() makes truncated input throw instead of running
  // past the end.
  auto length = [&](size_t &p) {
    size_t len = der.at(p++);
    if (len & 0x80) {
      size_t n = len & 0x7f;
      len = 0;
      while (n--) len = (len << 8) | der.at(p++);
    }
    return len;
  };
  EXPECT_EQ(der.at(pos++), 0x30);
  size_t end = length(pos) + pos;
  while (pos < end) {
    EXPECT_EQ(der.at(pos++), 0x02);
    size_t len = length(pos);
    // DER puts a 00 byte before a positive number whose top bit is set, so a 160-bit q takes 21
    // bytes there. The loop after this strips it and leaves 20, which lets sizes and values be
    // compared directly. The size check keeps the number zero, such as a version field, as a
    // single 00 byte.
    Bytes v(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + len));
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    out.push_back(v);
    pos += len;
  }
  return out;
}

// Independent builder of the OpenPGP-style number blob.
Bytes build_blob(const std::vector<Bytes> &numbers, bool with_secret) {
  // The numbers come in the order p, q, g, y and, for a private key, x. The private form goes on
  // after y with a zero byte, x and a two-byte checksum.
  Bytes blob;
  auto mpi = [](const Bytes &n) {
    // Each number is preceded by its length in bits: eight for each byte after the first, plus the
    // significant bits of the first. For 01 FF that is 8 + 1 = 9, giving 00 09 01 FF. The count is
    // right only without leading zero bytes, which der_integers has already removed.
    size_t bits = n.empty() ? 0 : (n.size() - 1) * 8;
    for (unsigned top = n.empty() ? 0 : n[0]; top; top >>= 1) ++bits;
    Bytes m(2 + n.size());
    m[0] = static_cast<unsigned char>(bits >> 8);
    m[1] = static_cast<unsigned char>(bits);
    std::copy(n.begin(), n.end(), m.begin() + 2);
    return m;
  };
  // Only the first four entries are read here, so a public key may be passed without a fifth.
  for (size_t i = 0; i < 4; ++i) {
    Bytes m = mpi(numbers[i]);
    blob.insert(blob.end(), m.begin(), m.end());
  }
  if (with_secret) {
    blob.push_back(0);
    Bytes m = mpi(numbers[4]);
    // The checksum covers the two length bytes as well as x itself, and its low 16 bits are stored
    // high byte first. For x = 01 FF the sum is 00 + 09 + 01 + FF = 0x109, stored as 01 09.
    unsigned sum = 0;
    for (unsigned char c : m) sum += c;
    blob.insert(blob.end(), m.begin(), m.end());
    blob.push_back(static_cast<unsigned char>((sum >> 8) & 0xff));
    blob.push_back(static_cast<unsigned char>(sum & 0xff));
  }
  return blob;
}

TEST(CrRkey, GenerationRulesByModeRoleAndLength) {
  // Each row is one call and the status it must give. The rows also fix which check wins:
  // asymmetric type 99 in a FIPS mode gives CR_BAD_PARAMETER even for the user role, so the
  // arguments are judged before the role. For DSA, 1024 bits as FIPS officer is a length error,
  // while 2048 is CR_NOT_ALLOWED in default mode too.
  struct Row {
    uint32_t mode, role, asym, bits, format, expected;
  } rows[] = {
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 1024, CR_KEY_FORMAT_DER, CR_OK},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, CR_OK},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 512, CR_KEY_FORMAT_DER,
       CR_KEY_LENGTH_NOT_ALLOWED},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 1024, CR_KEY_FORMAT_PGP, CR_NOT_ALLOWED},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_PGP, CR_OK},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_DSA, 2048, CR_KEY_FORMAT_DER, CR_NOT_ALLOWED},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_KEY_PUBLIC, 1024, CR_KEY_FORMAT_DER, CR_BAD_PARAMETER},
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 1024, 109, CR_BAD_PARAMETER},
      {CR_MODE_FIPS140, CR_ROLE_USER, 99, 2048, CR_KEY_FORMAT_DER, CR_BAD_PARAMETER},
      {CR_MODE_FIPS140, CR_ROLE_USER, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, CR_NOT_ALLOWED},
      {CR_MODE_FIPS140, CR_ROLE_OFFICER, CR_ASYM_RSA, 1024, CR_KEY_FORMAT_DER,
       CR_KEY_LENGTH_NOT_ALLOWED},
      {CR_MODE_FIPS140_SSL, CR_ROLE_OFFICER, CR_ASYM_RSA, 1024, CR_KEY_FORMAT_DER,
       CR_KEY_LENGTH_NOT_ALLOWED},
      {CR_MODE_FIPS140, CR_ROLE_OFFICER, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_DER,
       CR_KEY_LENGTH_NOT_ALLOWED},
      {CR_MODE_FIPS140_SSL, CR_ROLE_OFFICER, CR_ASYM_DSA, 2048, CR_KEY_FORMAT_DER, CR_NOT_ALLOWED},
      {CR_MODE_FIPS140, CR_ROLE_OFFICER, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, CR_OK},
  };
  // Must come before the loop, because the messages checked after it are logged by rows inside it.
  capture_logs();
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + "/" + std::to_string(r.role) + "/" +
                 std::to_string(r.asym) + "/" + std::to_string(r.bits));
    FakeLib f(r.mode, r.role);
    cr_rkey_t *pub = nullptr, *priv = nullptr;
    // ASSERT, because the rest of the round uses pub and priv on the strength of this status.
    ASSERT_EQ(cr_RKEY_asym_new(&f.lib, r.asym, r.bits, r.format, &pub, &priv), r.expected);
    if (r.expected != CR_OK) {
      EXPECT_EQ(pub, nullptr);
      continue;
    }
    EXPECT_EQ(info(&f.lib, pub, CR_RKEY_INFO_TYPE), CR_KEY_PUBLIC);
    EXPECT_EQ(info(&f.lib, priv, CR_RKEY_INFO_TYPE), CR_KEY_PRIVATE);
    // The private half reports the length that was asked for, and its public half must name the
    // same asymmetric type as the row.
    EXPECT_EQ(info(&f.lib, priv, CR_RKEY_INFO_LENGTH), r.bits);
    EXPECT_EQ(info(&f.lib, pub, CR_RKEY_INFO_ASYM_TYPE), r.asym);
    EXPECT_EQ(cr_RKEY_free(&f.lib, pub), CR_OK);
    EXPECT_EQ(cr_RKEY_free(&f.lib, priv), CR_OK);
  }
  // Logged by the row that asks for a 2048-bit RSA key as FIPS user.
  EXPECT_TRUE(logged("Keys generation is allowed only in officer role"));
  // The two spaces before the number are part of the logged text and have to stay.
  EXPECT_TRUE(logged("DSA key length  2048 is not supported as of now."));
}

// Generating RSA keys is slow, so one 1024-bit and one 2048-bit pair are made once for the suite.
// Only their DER bytes are kept; the tests import these into handles of their own. The arrays are
// shared, so a test must not change them.
class RsaKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeLib f(CR_MODE_DEFAULT, CR_ROLE_USER);
    for (uint32_t bits : {1024u, 2048u}) {
      cr_rkey_t *pub = nullptr, *priv = nullptr;
      ASSERT_EQ(cr_RKEY_asym_new(&f.lib, CR_ASYM_RSA, bits, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
      // The comparison serves as the index: false stores the 1024-bit key at 0, true stores the
      // 2048-bit key at 1.
      priv_der[bits == 2048] = value_of(&f.lib, priv);
      pub_der[bits == 2048] = value_of(&f.lib, pub);
      cr_RKEY_free(&f.lib, pub);
      cr_RKEY_free(&f.lib, priv);
    }
  }
  static inline Bytes priv_der[2];
  static inline Bytes pub_der[2];
};

TEST_F(RsaKeys, ImportRulesMeasureTheKey) {
  // 0x30 is the SEQUENCE tag and also reads as a length of 48, so the buffer opens like a DER
  // structure but has no INTEGER where an RSA key needs its modulus.
  Bytes garbage(200, 0x30);
  // bits is the length the caller claims, recorded_bits the length the key reports after import.
  // They differ in the row where a 2048-bit key is announced as 1024: the claim is ignored and
  // 2048 recorded. Likewise a 1024-bit key announced as 2048 does not get past the FIPS length
  // rule. Rows that expect a failure carry 0, which is not read.
  struct Row {
    const char *what;
    uint32_t mode, role, asym, type, bits, format;
    const Bytes *der;
    uint32_t expected, recorded_bits;
  } rows[] = {
      {"private 1024", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PRIVATE, 1024,
       CR_KEY_FORMAT_DER, &priv_der[0], CR_OK, 1024},
      {"2048 key announced as 1024", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PUBLIC,
       1024, CR_KEY_FORMAT_DER, &pub_der[1], CR_OK, 2048},
      {"1024 key announced as 2048 in FIPS mode", CR_MODE_FIPS140, CR_ROLE_OFFICER, CR_ASYM_RSA,
       CR_KEY_PRIVATE, 2048, CR_KEY_FORMAT_DER, &priv_der[0], CR_KEY_LENGTH_NOT_ALLOWED, 0},
      {"2048 in FIPS mode as officer", CR_MODE_FIPS140, CR_ROLE_OFFICER, CR_ASYM_RSA, CR_KEY_PUBLIC,
       2048, CR_KEY_FORMAT_DER, &pub_der[1], CR_OK, 2048},
      {"FIPS mode user", CR_MODE_FIPS140, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PUBLIC, 2048,
       CR_KEY_FORMAT_DER, &pub_der[1], CR_NOT_ALLOWED, 0},
      {"asymmetric type 105", CR_MODE_DEFAULT, CR_ROLE_USER, CR_KEY_PUBLIC, CR_KEY_PUBLIC, 1024,
       CR_KEY_FORMAT_DER, &pub_der[0], CR_BAD_PARAMETER, 0},
      {"RSA as PGP", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PUBLIC, 1024,
       CR_KEY_FORMAT_PGP, &pub_der[0], CR_NOT_ALLOWED, 0},
      {"key type 107", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, 107, 1024, CR_KEY_FORMAT_DER,
       &pub_der[0], CR_BAD_PARAMETER, 0},
      {"public DER as private", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PRIVATE, 1024,
       CR_KEY_FORMAT_DER, &pub_der[0], CR_FAILURE, 0},
      {"garbage", CR_MODE_DEFAULT, CR_ROLE_USER, CR_ASYM_RSA, CR_KEY_PUBLIC, 1024,
       CR_KEY_FORMAT_DER, &garbage, CR_FAILURE, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    FakeLib f(r.mode, r.role);
    cr_item_t *item = item_of(*r.der);
    cr_rkey_t *key = nullptr;
    EXPECT_EQ(cr_RKEY_asym_import(&f.lib, item, r.asym, r.type, r.bits, r.format, &key),
              r.expected);
    if (r.expected == CR_OK) {
      EXPECT_EQ(info(&f.lib, key, CR_RKEY_INFO_LENGTH), r.recorded_bits);
      EXPECT_EQ(value_of(&f.lib, key), *r.der);  // the value round-trips
      cr_RKEY_free(&f.lib, key);
    } else {
      // A refused import leaves the output pointer null, so there is no key to free on this path.
      EXPECT_EQ(key, nullptr);
    }
    cr_ITEM_free(item);
  }
}

TEST_F(RsaKeys, DerMatchesOpensslTool) {
  TempDir dir;
  write_bytes(dir.file("priv.der"), priv_der[1]);
  // -RSAPublicKey_out asks for the bare PKCS #1 public key, without the algorithm wrapper the tool
  // writes by default. The tool derives it from the private file, so equality also ties the two
  // halves together.
  EXPECT_EQ(run("openssl rsa -inform DER -in " + dir.file("priv.der") +
                " -RSAPublicKey_out -outform DER 2>/dev/null"),
            pub_der[1]);
  // -traditional selects the PKCS #1 private key instead of PKCS #8, the form the library exports.
  EXPECT_EQ(run("openssl rsa -inform DER -in " + dir.file("priv.der") +
                " -traditional -outform DER 2>/dev/null"),
            priv_der[1]);
}

// Takes one DSA key from DER to a number blob and back to DER, then does the blob import for a
// freshly generated public key. The numbers read by der_integers are the common reference for both
// encodings.
TEST(CrRkey, DsaDerAndNumberBlobRoundTrips) {
  FakeLib f(CR_MODE_DEFAULT, CR_ROLE_USER);
  cr_rkey_t *pub = nullptr, *priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(&f.lib, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
  Bytes priv_der = value_of(&f.lib, priv), pub_der = value_of(&f.lib, pub);
  // Private: version, p, q, g, y, x. Public: y, p, q, g.
  std::vector<Bytes> n = der_integers(priv_der);
  // ASSERT, because the lines below index up to n[5].
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[2].size(), 20u);  // 160-bit q
  std::vector<Bytes> pn = der_integers(pub_der);
  ASSERT_EQ(pn.size(), 4u);
  EXPECT_EQ(pn[0], n[4]);
  EXPECT_EQ(pn[1], n[1]);
  EXPECT_EQ(pn[2], n[2]);
  EXPECT_EQ(pn[3], n[3]);
  TempDir dir;
  write_bytes(dir.file("dsa.der"), priv_der);
  // The tool parses the key and encodes it anew. Getting the same bytes back shows that the
  // library's encoding is the one the tool itself writes.
  EXPECT_EQ(run("openssl dsa -inform DER -in " + dir.file("dsa.der") + " -outform DER 2>/dev/null"),
            priv_der);

  // The same key as a number blob, compared with the independent builder.
  cr_item_t *item = item_of(priv_der);
  cr_rkey_t *pgp_priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_import(&f.lib, item, CR_ASYM_DSA, CR_KEY_PRIVATE, 1024, CR_KEY_FORMAT_DER,
                                &pgp_priv),
            CR_OK);
  cr_ITEM_free(item);
  // Only the export format changes, not the key, so the next value_of gives the blob of the key
  // just imported from DER.
  pgp_priv->format = CR_KEY_FORMAT_PGP;
  Bytes blob = value_of(&f.lib, pgp_priv);
  // Starts at n[1] because the blob has no place for the DER version number in n[0].
  EXPECT_EQ(blob, build_blob({n[1], n[2], n[3], n[4], n[5]}, true));
  item = item_of(blob);
  cr_rkey_t *back = nullptr;
  ASSERT_EQ(cr_RKEY_asym_import(&f.lib, item, CR_ASYM_DSA, CR_KEY_PRIVATE, 1024, CR_KEY_FORMAT_PGP,
                                &back),
            CR_OK);
  cr_ITEM_free(item);
  EXPECT_EQ(value_of(&f.lib, back), blob);
  EXPECT_EQ(info(&f.lib, back, CR_RKEY_INFO_LENGTH), 1024u);
  back->format = CR_KEY_FORMAT_DER;
  // The full circle gives the first DER bytes again, so the blob lost none of the key's numbers
  // and the version was put back on export.
  EXPECT_EQ(value_of(&f.lib, back), priv_der);

  // A generated public key of format 107 gives a blob the import accepts.
  cr_rkey_t *gpub = nullptr, *gpriv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(&f.lib, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_PGP, &gpub, &gpriv), CR_OK);
  Bytes pub_blob = value_of(&f.lib, gpub);
  // The private half is switched to DER just to read its numbers. gpub keeps its own format, and
  // its blob is compared with numbers taken from gpriv, which also shows that the two belong
  // together.
  std::vector<Bytes> gn = der_integers([&] {
    gpriv->format = CR_KEY_FORMAT_DER;
    return value_of(&f.lib, gpriv);
  }());
  EXPECT_EQ(pub_blob, build_blob({gn[1], gn[2], gn[3], gn[4]}, false));
  item = item_of(pub_blob);
  cr_rkey_t *again = nullptr;
  EXPECT_EQ(cr_RKEY_asym_import(&f.lib, item, CR_ASYM_DSA, CR_KEY_PUBLIC, 1024, CR_KEY_FORMAT_PGP,
                                &again),
            CR_OK);
  cr_ITEM_free(item);
  // Generation and import each hand out separate handles, so the seven keys are freed one by one,
  // including those whose format was changed.
  for (cr_rkey_t *k : {pub, priv, pgp_priv, back, gpub, gpriv, again}) {
    EXPECT_EQ(cr_RKEY_free(&f.lib, k), CR_OK);
  }
}

TEST(CrRkey, SymmetricImportAndInfo) {
  FakeLib f(CR_MODE_DEFAULT, CR_ROLE_USER);
  capture_logs();
  cr_item_t *item = item_of(Bytes(24, 9));
  cr_rkey_t *key = nullptr;
  // An asymmetric algorithm is refused for a symmetric key. The item is left usable, and the next
  // call imports it.
  EXPECT_EQ(cr_RKEY_sym_import(&f.lib, item, CR_ALG_RSA_PKCS1, &key), CR_BAD_PARAMETER);
  ASSERT_EQ(cr_RKEY_sym_import(&f.lib, item, CR_ALG_3DES_ECB, &key), CR_OK);
  // The length is counted from the bytes handed in: 24 * 8 = 192, with the DES parity bits
  // included.
  EXPECT_EQ(info(&f.lib, key, CR_RKEY_INFO_LENGTH), 192u);
  EXPECT_EQ(info(&f.lib, key, CR_RKEY_INFO_CLASS), CR_KEY_SYMMETRIC);
  EXPECT_EQ(info(&f.lib, key, CR_RKEY_INFO_ALGORITHM), CR_ALG_3DES_ECB);
  EXPECT_EQ(value_of(&f.lib, key), Bytes(24, 9));
  uint32_t v = 0;
  // A valid selector that has no meaning for a symmetric key gives the same status as the unknown
  // selector 300 below; the log line tells them apart.
  EXPECT_EQ(cr_RKEY_get_info(&f.lib, key, CR_RKEY_INFO_ASYM_TYPE, &v), CR_BAD_PARAMETER);
  EXPECT_TRUE(logged("Bad parameter for symmetric key"));
  EXPECT_EQ(cr_RKEY_get_info(&f.lib, key, 300, &v), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_RKEY_free(&f.lib, key), CR_OK);
  EXPECT_EQ(cr_RKEY_free(&f.lib, nullptr), CR_BAD_PARAMETER);
  cr_ITEM_free(item);
}

TEST(CrRkey, DeriveKeyPbkdf2) {
  FakeLib f(CR_MODE_DEFAULT, CR_ROLE_USER);
  cr_item_t *pass = item_of(bytes_of("password")), *salt = item_of(bytes_of("salt"));
  cr_rkey_t *key = nullptr;
  // 260 bits is 32.5 bytes and gives CR_BAD_PARAMETER. 192 bits is a whole 24 bytes, yet it gives
  // CR_FAILURE, as does the unknown derivation 502.
  EXPECT_EQ(cr_RKEY_derive_key(&f.lib, CR_PBKDF2_SHA256, pass, salt, 1, 260, &key),
            CR_BAD_PARAMETER);
  EXPECT_EQ(cr_RKEY_derive_key(&f.lib, CR_PBKDF2_SHA256, pass, salt, 1, 192, &key), CR_FAILURE);
  EXPECT_EQ(cr_RKEY_derive_key(&f.lib, 502, pass, salt, 1, 256, &key), CR_FAILURE);
  struct Row {
    uint32_t id, iterations, bits;
    const char *expected;
  } rows[] = {
      // RFC 6070 (first 16 of its 20 bytes) and the widely published
      // PBKDF2-HMAC-SHA-256 vectors for "password"/"salt".
      {CR_PBKDF2_SHA1, 4096, 128, "4b007901b765489abead49d926f721d0"},
      {CR_PBKDF2_SHA256, 1, 256,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {CR_PBKDF2_SHA256, 4096, 256,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(cr_RKEY_derive_key(&f.lib, r.id, pass, salt, r.iterations, r.bits, &key), CR_OK);
    EXPECT_EQ(to_hex(value_of(&f.lib, key)), r.expected);
    // The caller names no cipher: the derived length chooses it, 128 bits for AES-128-CBC and 256
    // for AES-256-CBC.
    EXPECT_EQ(info(&f.lib, key, CR_RKEY_INFO_ALGORITHM),
              r.bits == 128 ? CR_ALG_AES128_CBC : CR_ALG_AES256_CBC);
    cr_RKEY_free(&f.lib, key);
  }
  // 10000 iterations, as the keystore key uses, against the openssl tool.
  ASSERT_EQ(cr_RKEY_derive_key(&f.lib, CR_PBKDF2_SHA256, pass, salt, 10000, 256, &key), CR_OK);
  // -keylen counts bytes, so 32 matches the 256 bits asked for above, and -binary gives raw bytes
  // that compare directly with the key value.
  EXPECT_EQ(value_of(&f.lib, key),
            run("openssl kdf -binary -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password "
                "-kdfopt salt:salt -kdfopt iter:10000 PBKDF2"));
  cr_RKEY_free(&f.lib, key);
  cr_ITEM_free(pass);
  cr_ITEM_free(salt);
}

// Calls the PBKDF2 routine directly, without a key handle, so output lengths that fit no AES key
// can be checked too. The 25-byte row needs two SHA-1 blocks, 20 bytes from the first and 5 from
// the second.
TEST(CrRkey, OwnPbkdf2MatchesRfc6070) {
  struct Row {
    // std::string and not a char pointer, because one row has zero bytes inside password and salt.
    // Their sizes, 9 and 5, are given explicitly; otherwise the strings would end at the first
    // zero byte.
    std::string pass, salt;
    uint32_t iterations, len;
    const char *expected;
  } rows[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Row &r : rows) {
    Bytes out(r.len);
    ASSERT_EQ(ciphermod_PKCS5_PBKDF2_HMAC(r.pass.data(), static_cast<uint32_t>(r.pass.size()),
                                          reinterpret_cast<const unsigned char *>(r.salt.data()),
                                          static_cast<uint32_t>(r.salt.size()), r.iterations,
                                          EVP_sha1(), r.len, out.data()),
              1);
    EXPECT_EQ(to_hex(out), r.expected);
  }
  Bytes out(20);
  // A password length of 0xffffffff, which is -1 as a signed number, makes the routine measure the
  // string up to its terminator. The result must equal the second row above, where the length 8 is
  // passed.
  ASSERT_EQ(ciphermod_PKCS5_PBKDF2_HMAC("password", 0xffffffffu,
                                        reinterpret_cast<const unsigned char *>("salt"), 4, 2,
                                        EVP_sha1(), 20, out.data()),
            1);
  EXPECT_EQ(to_hex(out), "ea600e44311f192490414fa62d3027f05da0c066");
}

TEST(CrRkey, RandomNumbers) {
  FakeLib f(CR_MODE_DEFAULT, CR_ROLE_USER);
  unsigned char buf[64] = {};
  EXPECT_EQ(cr_PRNG_gen_random_number(&f.lib, buf, 0), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_PRNG_gen_random_number(nullptr, buf, 8), CR_BAD_PARAMETER);
  // Seeding reads the buffer, still all zero here, and must succeed. The draws that follow must
  // differ all the same.
  EXPECT_EQ(cr_PRNG_seed(&f.lib, buf, sizeof buf), CR_OK);
  ASSERT_EQ(cr_PRNG_gen_random_number(&f.lib, buf, 32), CR_OK);
  unsigned char again[32] = {};
  ASSERT_EQ(cr_PRNG_gen_random_number(&f.lib, again, 32), CR_OK);
  // Two equal 32-byte draws would have a chance of 1 in 2^256, so equality means a stuck
  // generator.
  EXPECT_NE(memcmp(buf, again, 32), 0);
  EXPECT_EQ(Bytes(buf + 32, buf + 64), Bytes(32, 0));  // nothing past the length
}

}  // namespace
