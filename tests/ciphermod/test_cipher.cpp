// Ciphers, digests and HMAC through the public interface: published
// known-answer vectors, agreement with the openssl tool, multi-part against
// one-shot, and the output-capacity rules (run under AddressSanitizer, every
// output buffer is exactly as large as the capacity announced).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "cr_test_util.h"

using namespace crtest;

namespace {

// Runs ciphers, digests and HMACs through the public interface and compares the results with fixed
// vectors, the openssl tool, or a second route through the same library. The fixture creates keys
// and cipher objects on the loaded library and remembers each one, so a test can stop at a failed
// assertion without releasing them itself. Cipher tests mostly go through the one-shot helper,
// which gives the library an output buffer of exactly the announced size. Length arguments work
// both ways: capacity going in, bytes written coming out, so they are set again before a call that
// depends on them. Digest and HMAC objects are freed by the tests that make them.
class CipherTest : public LoadedLib {
 protected:
  // Imports raw bytes as a symmetric key that the fixture owns. The item is freed as soon as the
  // import returns, so the key must not depend on it afterwards. The key length is not judged
  // here: a 16-byte key imports fine for AES-256 and is refused only by cr_CIPHER_new.
  cr_rkey_t *sym_key(const Bytes &key, uint32_t alg) {
    cr_item_t *item = item_of(key);
    cr_rkey_t *k = nullptr;
    EXPECT_EQ(cr_RKEY_sym_import(lib_, item, alg, &k), CR_OK);
    cr_ITEM_free(item);
    keys_.push_back(k);
    return k;
  }
  // An empty iv is passed as a null pointer with length 0, the form used for ECB. Padding stays on
  // unless the caller turns it off, which happens before any data is fed.
  cr_cipher_t *cipher(cr_rkey_t *key, uint32_t alg, const Bytes &iv, uint32_t dir,
                      bool padding = true) {
    cr_cipher_t *c = nullptr;
    EXPECT_EQ(cr_CIPHER_new(lib_, key, alg, iv.empty() ? nullptr : iv.data(),
                            static_cast<uint32_t>(iv.size()), dir, &c),
              CR_OK);
    if (c != nullptr && !padding) {
      EXPECT_EQ(cr_CIPHER_disable_padding_for_symmetric_cipher(c), CR_OK);
    }
    // Stored even when creation failed; TearDown skips the null entries.
    ciphers_.push_back(c);
    return c;
  }
  // Ciphers go before the keys they were made from, and both before the base class teardown,
  // because freeing a key still needs lib_.
  void TearDown() override {
    for (auto *c : ciphers_) {
      if (c != nullptr) cr_CIPHER_free(c);
    }
    for (auto *k : keys_) {
      if (k != nullptr) cr_RKEY_free(lib_, k);
    }
    LoadedLib::TearDown();
  }
  // One whole-buffer call with an output of exactly cap bytes.
  uint32_t whole(cr_cipher_t *c, uint32_t dir, const Bytes &in, uint32_t cap, Bytes *out) {
    // A heap block of exactly cap bytes lets AddressSanitizer catch a write even one byte past the
    // announced capacity.
    auto buf = std::make_unique<unsigned char[]>(cap);
    uint32_t n = cap;
    uint32_t rc = dir == CR_ENCRYPT
                      ? cr_CIPHER_encrypt_buffer(c, in.data(), static_cast<uint32_t>(in.size()),
                                                 buf.get(), &n)
                      : cr_CIPHER_decrypt_buffer(c, in.data(), static_cast<uint32_t>(in.size()),
                                                 buf.get(), &n);
    // On failure out keeps its earlier content, so callers must check the status before looking at
    // it.
    if (rc == CR_OK) out->assign(buf.get(), buf.get() + n);
    return rc;
  }
  std::vector<cr_cipher_t *> ciphers_;
  std::vector<cr_rkey_t *> keys_;
};

// 64 bytes, four AES blocks, so it can be encrypted with padding off.
const char *kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// One vector. All values except name and alg are hex text, and an empty iv stands for none.
struct Kat {
  const char *name;
  uint32_t alg;
  const char *key;
  const char *iv;
  const char *plain;
  const char *cipher;
};

// NIST SP 800-38A (AES) and SP 800-67 (triple DES) vectors, padding off.
const Kat kKats[] = {
    {"AES128-ECB", CR_ALG_AES128_ECB, "2b7e151628aed2a6abf7158809cf4f3c", "", kPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"AES128-CBC", CR_ALG_AES128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", kPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES256-ECB", CR_ALG_AES256_ECB,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", kPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"AES256-CBC", CR_ALG_AES256_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"3DES-ECB", CR_ALG_3DES_ECB, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

TEST_F(CipherTest, KnownAnswerVectorsBothDirections) {
  for (const Kat &kat : kKats) {
    SCOPED_TRACE(kat.name);
    cr_rkey_t *key = sym_key(hex(kat.key), kat.alg);
    Bytes plain = hex(kat.plain), expected = hex(kat.cipher), out;
    cr_cipher_t *enc = cipher(key, kat.alg, hex(kat.iv), CR_ENCRYPT, false);
    // With padding off the ciphertext is as long as the plaintext, so a buffer of the input size
    // has to be enough.
    ASSERT_EQ(whole(enc, CR_ENCRYPT, plain, static_cast<uint32_t>(plain.size()), &out), CR_OK);
    EXPECT_EQ(to_hex(out), kat.cipher);
    // Decryption needs its own object because the direction is fixed at creation. It starts from
    // the published ciphertext rather than from the output above, so an error in encryption cannot
    // hide one here.
    cr_cipher_t *dec = cipher(key, kat.alg, hex(kat.iv), CR_DECRYPT, false);
    ASSERT_EQ(whole(dec, CR_DECRYPT, expected, static_cast<uint32_t>(expected.size()), &out),
              CR_OK);
    EXPECT_EQ(to_hex(out), kat.plain);
  }
}

// With padding on, the bytes agree with the openssl tool's enc command.
TEST_F(CipherTest, PaddedOutputMatchesOpensslTool) {
  struct Case {
    uint32_t alg;
    const char *tool;
    // An iv_len of 0 marks ECB and also drops the -iv option from the command below.
    size_t key_len, iv_len;
  } cases[] = {{CR_ALG_AES256_CBC, "aes-256-cbc", 32, 16},
               {CR_ALG_AES128_ECB, "aes-128-ecb", 16, 0},
               {CR_ALG_3DES_CBC, "des-ede3-cbc", 24, 8}};
  TempDir dir;
  // A fixed seed gives the same key, IV and data on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool);
    Bytes key(c.key_len), iv(c.iv_len), plain(1000);
    for (auto *v : {&key, &iv, &plain}) std::generate(v->begin(), v->end(), rng);
    write_bytes(dir.file("in"), plain);
    std::string cmd = std::string("openssl enc -") + c.tool + " -K " + to_hex(key) +
                      (c.iv_len ? " -iv " + to_hex(iv) : std::string()) + " -in " + dir.file("in");
    Bytes expected = run(cmd), out;
    // Empty output means the tool gave nothing to compare with, so the case stops here.
    ASSERT_FALSE(expected.empty());
    cr_cipher_t *enc = cipher(sym_key(key, c.alg), c.alg, iv, CR_ENCRYPT);
    // 1000 bytes pad to 1008 in all three cases: up to the next multiple of 16 for AES, and by a
    // whole extra 8-byte block for triple DES, as 1000 is already a multiple of 8.
    ASSERT_EQ(whole(enc, CR_ENCRYPT, plain, 1024, &out), CR_OK);
    EXPECT_EQ(out, expected);
  }
}

// Multi-part runs over random split points give the one-shot bytes, in both
// directions, with and without padding.
TEST_F(CipherTest, MultiPartEqualsOneShot) {
  std::mt19937 rng(11);
  // 997 is a multiple of neither 8 nor 16, so the padded runs end in a partial block. The 32-byte
  // key is longer than AES-128 and triple DES need, and is accepted for them too.
  Bytes key(32), iv(16), plain(997);
  for (auto *v : {&key, &iv, &plain}) std::generate(v->begin(), v->end(), rng);
  for (uint32_t alg : {CR_ALG_AES256_CBC, CR_ALG_AES128_ECB, CR_ALG_3DES_CBC}) {
    for (bool padding : {true, false}) {
      SCOPED_TRACE(std::to_string(alg) + (padding ? " padded" : " raw"));
      cr_rkey_t *k = sym_key(key, alg);
      Bytes iv_used(iv.begin(), iv.begin() + (alg == CR_ALG_3DES_CBC ? 8 : 16));
      Bytes in = plain;
      // Without padding only whole blocks can be processed: 997 / 16 * 16 = 992, which is also a
      // multiple of 8 for triple DES.
      if (!padding) in.resize(in.size() / 16 * 16);
      Bytes one, parts;
      ASSERT_EQ(whole(cipher(k, alg, iv_used, CR_ENCRYPT, padding), CR_ENCRYPT, in, 2048, &one),
                CR_OK);
      for (uint32_t dir : {CR_ENCRYPT, CR_DECRYPT}) {
        // Decryption reads the one-shot ciphertext, so its result must be the original input.
        const Bytes &src = dir == CR_ENCRYPT ? in : one;
        cr_cipher_t *c = cipher(k, alg, iv_used, dir, padding);
        parts.clear();
        size_t pos = 0;
        while (pos < src.size()) {
          // Pieces of 1 to 70 bytes, capped at what is left, end inside blocks, on block edges and
          // several blocks further on.
          size_t n = std::min<size_t>(src.size() - pos, 1 + rng() % 70);
          // Large enough for any piece: 70 new bytes plus a held-back block and a partial one come
          // to at most 101 bytes.
          unsigned char buf[128];
          // Set anew for each piece, because the call replaces it with the number of bytes it
          // produced.
          uint32_t cap = sizeof buf;
          auto fn =
              dir == CR_ENCRYPT ? cr_CIPHER_encrypt_data_update : cr_CIPHER_decrypt_data_update;
          ASSERT_EQ(fn(c, src.data() + pos, static_cast<uint32_t>(n), buf, &cap), CR_OK);
          parts.insert(parts.end(), buf, buf + cap);
          pos += n;
        }
        // The final call has at most one block left to deliver. The raw runs make it as well,
        // although their input ends on a block edge.
        unsigned char last[32];
        uint32_t cap = sizeof last;
        auto fin = dir == CR_ENCRYPT ? cr_CIPHER_encrypt_data_final : cr_CIPHER_decrypt_data_final;
        ASSERT_EQ(fin(c, last, &cap), CR_OK);
        parts.insert(parts.end(), last, last + cap);
        EXPECT_EQ(parts, dir == CR_ENCRYPT ? one : in);
      }
    }
  }
}

// Every output check happens before anything is written: each row uses a
// heap buffer of exactly the capacity, so an overrun is an ASan failure.
TEST_F(CipherTest, CapacityTable) {
  const Bytes key(16, 0x42), iv(16, 0x24);
  Bytes plain(64);
  // Distinct byte values keep the four plaintext blocks different from one another.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
  cr_rkey_t *k = sym_key(key, CR_ALG_AES128_CBC);
  Bytes ct;
  ASSERT_EQ(whole(cipher(k, CR_ALG_AES128_CBC, iv, CR_ENCRYPT), CR_ENCRYPT, plain, 80, &ct), CR_OK);
  // 64 bytes are already whole blocks, so padding adds a full block of 16. The decrypt rows rely
  // on this: the last ciphertext block holds nothing but padding.
  ASSERT_EQ(ct.size(), 80u);

  // Three kinds of call in two directions: one-shot buffer, update and final.
  enum Op { kEncBuf, kDecBuf, kEncUpd, kDecUpd, kEncFin, kDecFin };
  // One call to try. Its input starts where the prefeed ended, and len is unused for the final
  // calls, which take no input. A capacity that is too small shows up as CR_INVALID_ALGORITHM in
  // this interface, not as a buffer-size status.
  struct Row {
    const char *what;
    Op op;
    uint32_t prefeed;  // bytes of input fed by an earlier update
    uint32_t len;
    // Encrypt updates need room for the input rounded up to whole blocks: 17 bytes want 32, and 31
    // is refused even though only one block is complete. The one-shot decrypt is judged by the
    // plaintext instead: 80 bytes of input fit a buffer of 64 but not of 63.
    uint32_t cap;
    uint32_t expected;
  } rows[] = {
      {"encrypt buffer needs a padding block", kEncBuf, 0, 64, 79, CR_INVALID_ALGORITHM},
      {"encrypt buffer exact", kEncBuf, 0, 64, 80, CR_OK},
      {"encrypt buffer of 17 bytes", kEncBuf, 0, 17, 31, CR_INVALID_ALGORITHM},
      {"decrypt buffer below input", kDecBuf, 0, 80, 63, CR_INVALID_ALGORITHM},
      {"decrypt buffer of plaintext size", kDecBuf, 0, 80, 64, CR_OK},
      {"encrypt update 17 bytes into 31", kEncUpd, 0, 17, 31, CR_INVALID_ALGORITHM},
      {"encrypt update 17 bytes into 32", kEncUpd, 0, 17, 32, CR_OK},
      {"encrypt update after a partial block", kEncUpd, 15, 17, 32, CR_OK},
      {"decrypt update exact", kDecUpd, 0, 32, 32, CR_OK},
      {"decrypt update below input", kDecUpd, 0, 32, 31, CR_INVALID_ALGORITHM},
      // The block held back by the earlier update comes out now: 32 bytes
      // for a 20-byte input, which a 20-byte buffer cannot take.
      {"decrypt update releasing a held block", kDecUpd, 16, 20, 20, CR_INVALID_ALGORITHM},
      {"decrypt update releasing a held block, room", kDecUpd, 16, 20, 32, CR_OK},
      {"encrypt final below a block", kEncFin, 16, 0, 15, CR_INVALID_ALGORITHM},
      {"encrypt final one block", kEncFin, 16, 0, 16, CR_OK},
      {"decrypt final of a padding-only block into 8 bytes", kDecFin, 80, 0, 8, CR_OK},
      {"decrypt final exact plaintext tail", kDecFin, 80, 0, 16, CR_OK},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const bool enc = r.op == kEncBuf || r.op == kEncUpd || r.op == kEncFin;
    const Bytes &src = enc ? plain : ct;
    // A new object per row, so that blocks held back in one row cannot affect the next.
    cr_cipher_t *c = cipher(k, CR_ALG_AES128_CBC, iv, enc ? CR_ENCRYPT : CR_DECRYPT);
    uint32_t fed = 0;
    if (r.prefeed > 0) {
      // 32 spare bytes keep the preparing call from being refused for lack of room. Its output is
      // dropped; only the state it leaves in the cipher matters.
      Bytes big(r.prefeed + 32);
      uint32_t cap = static_cast<uint32_t>(big.size());
      auto fn = enc ? cr_CIPHER_encrypt_data_update : cr_CIPHER_decrypt_data_update;
      ASSERT_EQ(fn(c, src.data(), r.prefeed, big.data(), &cap), CR_OK);
      // Moves the tested update past the bytes already fed, so the cipher sees one continuous
      // stream.
      fed = r.prefeed;
    }
    auto out = std::make_unique<unsigned char[]>(r.cap);
    uint32_t cap = r.cap;
    uint32_t rc = 0;
    switch (r.op) {
      case kEncBuf:
        rc = cr_CIPHER_encrypt_buffer(c, src.data(), r.len, out.get(), &cap);
        break;
      case kDecBuf:
        rc = cr_CIPHER_decrypt_buffer(c, src.data(), r.len, out.get(), &cap);
        break;
      case kEncUpd:
        rc = cr_CIPHER_encrypt_data_update(c, src.data() + fed, r.len, out.get(), &cap);
        break;
      case kDecUpd:
        // With padding on, a complete last block is held back because it might be the padding.
        // After 16 bytes nothing has come out; 20 more make 36, so both complete blocks are
        // released and 32 bytes of room are needed for 20 bytes of input.
        rc = cr_CIPHER_decrypt_data_update(c, src.data() + fed, r.len, out.get(), &cap);
        break;
      case kEncFin:
        rc = cr_CIPHER_encrypt_data_final(c, out.get(), &cap);
        break;
      case kDecFin:
        // In both rows the whole 80-byte ciphertext has been fed, so only the padding block is
        // pending. It yields no plaintext, which is why 8 bytes of room are enough.
        rc = cr_CIPHER_decrypt_data_final(c, out.get(), &cap);
        break;
    }
    EXPECT_EQ(rc, r.expected);
    if (rc == CR_OK) {
      // On success cap holds the bytes written, which must not exceed what was offered.
      EXPECT_LE(cap, r.cap);
    }
  }
}

// A refused update consumed nothing: retrying with room gives the right bytes.
TEST_F(CipherTest, RefusedDecryptUpdateCanBeRetried) {
  const Bytes key(16, 1), iv(16, 2);
  // 48 bytes are three whole blocks, so the ciphertext is 64 bytes and ends in a block of pure
  // padding.
  Bytes plain(48, 0x5a), ct;
  cr_rkey_t *k = sym_key(key, CR_ALG_AES128_CBC);
  ASSERT_EQ(whole(cipher(k, CR_ALG_AES128_CBC, iv, CR_ENCRYPT), CR_ENCRYPT, plain, 64, &ct), CR_OK);
  ASSERT_EQ(ct.size(), 64u);
  cr_cipher_t *c = cipher(k, CR_ALG_AES128_CBC, iv, CR_DECRYPT);
  Bytes got;
  unsigned char buf[64];
  uint32_t cap = 16;
  ASSERT_EQ(cr_CIPHER_decrypt_data_update(c, ct.data(), 16, buf, &cap), CR_OK);  // held back
  got.insert(got.end(), buf, buf + cap);
  cap = 20;
  // 36 bytes seen would release two blocks, 32 bytes, and only 20 are offered.
  ASSERT_EQ(cr_CIPHER_decrypt_data_update(c, ct.data() + 16, 20, buf, &cap), CR_INVALID_ALGORITHM);
  cap = 32;
  // Same pointer and length as the refused call. Had that call taken any input, these bytes would
  // be decrypted twice and the final comparison would fail.
  ASSERT_EQ(cr_CIPHER_decrypt_data_update(c, ct.data() + 16, 20, buf, &cap), CR_OK);
  got.insert(got.end(), buf, buf + cap);
  cap = 28;
  // Four bytes are pending from the last call; with these 28 they complete the last two blocks.
  // One comes out and the other is held back as possible padding, so 48 bytes are out before the
  // final call.
  ASSERT_EQ(cr_CIPHER_decrypt_data_update(c, ct.data() + 36, 28, buf, &cap), CR_OK);
  got.insert(got.end(), buf, buf + cap);
  cap = 16;
  ASSERT_EQ(cr_CIPHER_decrypt_data_final(c, buf, &cap), CR_OK);
  got.insert(got.end(), buf, buf + cap);
  EXPECT_EQ(got, plain);
}

TEST_F(CipherTest, KeyAndIvShorterThanTheAlgorithmAreRefused) {
  capture_logs();
  // The import succeeds; the length is checked against the algorithm when the cipher is made.
  cr_rkey_t *short_key = sym_key(Bytes(16, 7), CR_ALG_AES256_CBC);  // 16 bytes for AES-256
  cr_cipher_t *c = nullptr;
  Bytes iv(16, 1);
  EXPECT_EQ(cr_CIPHER_new(lib_, short_key, CR_ALG_AES256_CBC, iv.data(), 16, CR_ENCRYPT, &c),
            CR_BAD_PARAMETER);
  cr_rkey_t *key = sym_key(Bytes(24, 7), CR_ALG_3DES_CBC);
  // One byte less than the 8-byte triple DES block.
  EXPECT_EQ(cr_CIPHER_new(lib_, key, CR_ALG_3DES_CBC, iv.data(), 7, CR_ENCRYPT, &c),
            CR_BAD_PARAMETER);
  // A correct length does not excuse a null IV pointer.
  EXPECT_EQ(cr_CIPHER_new(lib_, key, CR_ALG_3DES_CBC, nullptr, 8, CR_ENCRYPT, &c),
            CR_BAD_PARAMETER);
  // ECB takes no IV at all.
  EXPECT_EQ(cr_CIPHER_new(lib_, key, CR_ALG_3DES_ECB, nullptr, 0, CR_ENCRYPT, &c), CR_OK);
  // Created without the helper, so it has to be handed to TearDown by hand.
  ciphers_.push_back(c);
}

TEST_F(CipherTest, ArgumentAndDirectionErrors) {
  capture_logs();
  cr_rkey_t *k = sym_key(Bytes(16, 3), CR_ALG_AES128_ECB);
  cr_cipher_t *c = nullptr;
  // 3 is neither of the two directions.
  EXPECT_EQ(cr_CIPHER_new(lib_, k, CR_ALG_AES128_ECB, nullptr, 0, 3, &c), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_CIPHER_new(lib_, k, CR_ALG_RSA_PKCS1 + 1, nullptr, 0, CR_ENCRYPT, &c),
            CR_INVALID_ALGORITHM);
  EXPECT_TRUE(logged("Invalid algorithm id"));
  cr_cipher_t *dec = cipher(k, CR_ALG_AES128_ECB, {}, CR_DECRYPT);
  unsigned char in[16] = {0}, out[32];
  uint32_t cap = sizeof out;
  // The direction was fixed at creation. The same mistake gives CR_OPERATION_FAILED from an update
  // but CR_INVALID_ALGORITHM from the one-shot call below, so callers cannot rely on a single
  // status.
  EXPECT_EQ(cr_CIPHER_encrypt_data_update(dec, in, 16, out, &cap), CR_OPERATION_FAILED);
  EXPECT_TRUE(logged("Encrypt update failure, 16"));
  cap = sizeof out;
  EXPECT_EQ(cr_CIPHER_encrypt_buffer(dec, in, 16, out, &cap), CR_INVALID_ALGORITHM);
  cap = 0;
  // Zero capacity counts as a bad parameter, not as a buffer that is too small.
  EXPECT_EQ(cr_CIPHER_decrypt_buffer(dec, in, 16, out, &cap), CR_BAD_PARAMETER);
  uint32_t v = 0;
  EXPECT_EQ(cr_CIPHER_get_info(dec, CR_INFO_BLOCK_SIZE, &v), CR_OK);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(cr_CIPHER_get_info(dec, 5, &v), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_CIPHER_free(nullptr), CR_BAD_PARAMETER);
}

TEST_F(CipherTest, RsaPkcs1) {
  capture_logs();
  cr_rkey_t *pub = nullptr, *priv = nullptr;
  // A 1024-bit key has a 128-byte modulus, from which the sizes below follow.
  ASSERT_EQ(cr_RKEY_asym_new(lib_, CR_ASYM_RSA, 1024, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
  keys_.push_back(pub);
  keys_.push_back(priv);
  cr_cipher_t *enc = cipher(pub, CR_ALG_RSA_PKCS1, {}, CR_ENCRYPT);
  cr_cipher_t *dec = cipher(priv, CR_ALG_RSA_PKCS1, {}, CR_DECRYPT);
  uint32_t v = 0;
  // An RSA cipher has no block size to report, but it still answers for its key class.
  EXPECT_EQ(cr_CIPHER_get_info(enc, CR_INFO_BLOCK_SIZE, &v), CR_OPERATION_FAILED);
  EXPECT_EQ(cr_CIPHER_get_info(enc, CR_INFO_KEY_CLASS, &v), CR_OK);
  EXPECT_EQ(v, CR_KEY_ASYMMETRIC);
  EXPECT_EQ(cr_CIPHER_disable_padding_for_symmetric_cipher(enc), CR_INVALID_ALGORITHM);

  Bytes msg = bytes_of("attack at dawn"), ct, back;
  // Ciphertext is as long as the modulus whatever the message length, so 14 bytes of text still
  // need 128 bytes of room.
  EXPECT_EQ(whole(enc, CR_ENCRYPT, msg, 127, &ct), CR_INVALID_ALGORITHM);  // modulus is 128
  ASSERT_EQ(whole(enc, CR_ENCRYPT, msg, 128, &ct), CR_OK);
  ASSERT_EQ(ct.size(), 128u);
  // The plaintext fits a buffer of its own size.
  ASSERT_EQ(whole(dec, CR_DECRYPT, ct, static_cast<uint32_t>(msg.size()), &back), CR_OK);
  EXPECT_EQ(back, msg);
  // The check uses the real plaintext length, so 13 bytes are refused for a 14-byte message.
  EXPECT_EQ(whole(dec, CR_DECRYPT, ct, static_cast<uint32_t>(msg.size() - 1), &back),
            CR_INVALID_ALGORITHM);
  // More than the modulus size less 11 bytes cannot be padded.
  EXPECT_EQ(whole(enc, CR_ENCRYPT, Bytes(118, 1), 128, &ct), CR_FAILURE);
  // This failure arises inside OpenSSL, and its error queue ends up in the log.
  EXPECT_TRUE(logged_prefix("OPENSSL: LIB="));
  unsigned char buf[256];
  uint32_t cap = sizeof buf;
  // RSA works through the one-shot calls only; updates are refused.
  EXPECT_EQ(cr_CIPHER_encrypt_data_update(enc, msg.data(), 4, buf, &cap), CR_NOT_INITIALIZED);
  EXPECT_TRUE(logged("Invalid operation"));
}

// One digest vector: data is plain text, digest is hex.
struct DigestKat {
  uint32_t id;
  const char *data;
  const char *digest;
};

// FIPS 180-2 example digests.
const DigestKat kDigests[] = {
    {CR_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CR_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CR_DIGEST_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {CR_DIGEST_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST_F(CipherTest, DigestVectorsAndRestart) {
  for (const DigestKat &kat : kDigests) {
    SCOPED_TRACE(kat.data);
    cr_digest_t *d = nullptr;
    ASSERT_EQ(cr_DIGEST_new(lib_, kat.id, &d), CR_OK);
    std::string data = kat.data;
    // Sized for SHA-512, the longest digest in the table.
    unsigned char out[64];
    uint32_t len = sizeof out;
    // Part of the data as an update, the rest through the buffer call.
    ASSERT_EQ(cr_DIGEST_data_update(d, reinterpret_cast<const unsigned char *>(data.data()), 2),
              CR_OK);
    ASSERT_EQ(cr_DIGEST_buffer(d, reinterpret_cast<const unsigned char *>(data.data()) + 2,
                               static_cast<uint32_t>(data.size() - 2), out, &len),
              CR_OK);
    EXPECT_EQ(to_hex(out, len), kat.digest);
    // The object restarted: the whole data again gives the same digest.
    len = sizeof out;
    ASSERT_EQ(cr_DIGEST_buffer(d, reinterpret_cast<const unsigned char *>(data.data()),
                               static_cast<uint32_t>(data.size()), out, &len),
              CR_OK);
    EXPECT_EQ(to_hex(out, len), kat.digest);
    uint32_t size = 0;
    EXPECT_EQ(cr_DIGEST_get_info(d, CR_INFO_BLOCK_SIZE, &size), CR_OK);
    // For a digest this query reports the output length, such as 20 for SHA-1, not the internal
    // block size of the hash.
    EXPECT_EQ(size, len);
    // The refused query must leave size as it was, because the short buffer below is sized from
    // it.
    EXPECT_EQ(cr_DIGEST_get_info(d, CR_INFO_KEY_CLASS, &size), CR_INVALID_ALGORITHM);
    // A buffer one byte short is refused before anything is written.
    auto small = std::make_unique<unsigned char[]>(size - 1);
    len = size - 1;
    // Digests have their own status for a short buffer, unlike the cipher calls.
    EXPECT_EQ(cr_DIGEST_data_final(d, small.get(), &len), CR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cr_DIGEST_free(d), CR_OK);
  }
  cr_digest_t *d = nullptr;
  // 6 is not a digest id.
  EXPECT_EQ(cr_DIGEST_new(lib_, 6, &d), CR_INVALID_ALGORITHM);
}

TEST_F(CipherTest, DigestMatchesOpensslTool) {
  TempDir dir;
  Bytes data(1 << 16);
  std::mt19937 rng(3);
  std::generate(data.begin(), data.end(), rng);
  write_bytes(dir.file("in"), data);
  cr_digest_t *d = nullptr;
  ASSERT_EQ(cr_DIGEST_new(lib_, CR_DIGEST_SHA512, &d), CR_OK);
  unsigned char out[64];
  uint32_t len = sizeof out;
  ASSERT_EQ(cr_DIGEST_buffer(d, data.data(), static_cast<uint32_t>(data.size()), out, &len), CR_OK);
  // With -binary the tool prints the raw digest, so it can be compared byte for byte.
  Bytes tool = run("openssl dgst -sha512 -binary " + dir.file("in"));
  EXPECT_EQ(Bytes(out, out + len), tool);
  cr_DIGEST_free(d);
}

// One HMAC vector: key and mac are hex, data is plain text.
struct HmacKat {
  uint32_t id;
  const char *key;
  const char *data;
  const char *mac;
};

// RFC 2202 (HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256) test cases 1 and 2.
const HmacKat kHmacs[] = {
    {CR_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {CR_HMAC_SHA1, "4a656665", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {CR_HMAC_SHA256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {CR_HMAC_SHA256, "4a656665", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
};

TEST_F(CipherTest, HmacVectorsOneShotAndMultiPart) {
  for (const HmacKat &kat : kHmacs) {
    SCOPED_TRACE(kat.data);
    Bytes key = hex(kat.key), data = bytes_of(kat.data);
    cr_hmac_t *h = nullptr;
    ASSERT_EQ(cr_HMAC_new(lib_, kat.id, key.data(), static_cast<uint32_t>(key.size()), &h), CR_OK);
    // 32 bytes hold the longer of the two MACs; SHA-1 fills 20 and reports that in len.
    unsigned char out[32];
    uint32_t len = sizeof out;
    ASSERT_EQ(cr_HMAC_buffer(h, data.data(), static_cast<uint32_t>(data.size()), out, &len), CR_OK);
    EXPECT_EQ(to_hex(out, len), kat.mac);
    cr_HMAC_free(h);

    ASSERT_EQ(cr_HMAC_new(lib_, kat.id, key.data(), static_cast<uint32_t>(key.size()), &h), CR_OK);
    // Single-byte updates force the library to carry partial blocks between calls.
    for (unsigned char b : data) ASSERT_EQ(cr_HMAC_data_update(h, &b, 1), CR_OK);
    auto small = std::make_unique<unsigned char[]>(len - 1);
    uint32_t small_len = len - 1;
    // The refusal must not disturb the running state: the next call, given enough room, still has
    // to produce the right MAC.
    EXPECT_EQ(cr_HMAC_data_final(h, small.get(), &small_len), CR_BUFFER_TOO_SMALL);
    len = sizeof out;
    ASSERT_EQ(cr_HMAC_data_final(h, out, &len), CR_OK);
    EXPECT_EQ(to_hex(out, len), kat.mac);
    cr_HMAC_free(h);
  }
}

TEST_F(CipherTest, HmacMatchesOpensslToolAndRefusesUnknownIds) {
  capture_logs();
  TempDir dir;
  Bytes data(5000, 0x33);
  write_bytes(dir.file("in"), data);
  const std::string key = "a fairly long key for the mac";
  cr_hmac_t *h = nullptr;
  ASSERT_EQ(cr_HMAC_new(lib_, CR_HMAC_SHA256, reinterpret_cast<const unsigned char *>(key.data()),
                        static_cast<uint32_t>(key.size()), &h),
            CR_OK);
  unsigned char out[32];
  uint32_t len = sizeof out;
  ASSERT_EQ(cr_HMAC_buffer(h, data.data(), static_cast<uint32_t>(data.size()), out, &len), CR_OK);
  cr_HMAC_free(h);
  // The key contains spaces, so it is quoted for the shell.
  Bytes tool = run("openssl dgst -sha256 -binary -hmac '" + key + "' " + dir.file("in"));
  EXPECT_EQ(Bytes(out, out + len), tool);
  // 402 is not an HMAC id; out only serves as some key bytes here.
  EXPECT_EQ(cr_HMAC_new(lib_, 402, out, 4, &h), CR_BAD_PARAMETER);
  EXPECT_TRUE(logged("Invalid algorithm identifier"));
  // The refusal is logged twice, once for the id and once for the parameter.
  EXPECT_TRUE(logged("Bad parameter"));
}

}  // namespace
