// The bus's crypto provider loading libko_crypto.so by name from the agent's
// runtime SDK folder, and the passphrase handler over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "ciphermod.h"
#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_passphrase_handler.h"
#include "ko/ko_crypto.h"
#include "ko/ko_msgbus.h"

namespace {

kauth::AgentTree &tree() {
  static kauth::AgentTree t(KO_CRYPTO_DIR);
  return t;
}

struct Provider {
  ko_msgbus_crypto_provider_t *p = nullptr;
  Provider() { EXPECT_EQ(ko_msgbus_agent_crypto_provider_create(&p), KO_OK); }
  ~Provider() { EXPECT_EQ(p->ops->release(p), KO_OK); }
};

struct TempBuffers {
  ko_temp_buffer_t manifest = KO_TEMP_BUFFER_INITIALIZER, issuer = KO_TEMP_BUFFER_INITIALIZER,
                   subject = KO_TEMP_BUFFER_INITIALIZER;
  ~TempBuffers() {
    ko_temp_buffer_uninit(&manifest);
    ko_temp_buffer_uninit(&issuer);
    ko_temp_buffer_uninit(&subject);
  }
  std::string text(ko_temp_buffer_t *b) { return static_cast<const char *>(ko_temp_buffer_get(b)); }
};

class CryptoProvider : public ::testing::Test {
 protected:
  void SetUp() override { tree(); }
};

TEST_F(CryptoProvider, LoadsTheLibraryByNameAndMakesOneObject) {
  Provider prov;
  void *first = nullptr, *second = nullptr;
  ASSERT_EQ(prov.p->ops->get(prov.p, &first), KO_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(prov.p->owns_crypto, 1);
  ASSERT_EQ(prov.p->ops->get(prov.p, &second), KO_OK);
  EXPECT_EQ(first, second);

  unsigned char md[32];
  ASSERT_EQ(prov.p->ops->digest(prov.p, "abc", 3, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex("abc"));
  ASSERT_EQ(prov.p->ops->digest(prov.p, nullptr, 0, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex(""));

  unsigned char bytes[2] = {0, 0};
  EXPECT_EQ(prov.p->ops->hex_decode(prov.p, "aB01", 4, bytes, 2), KO_OK);
  EXPECT_EQ(bytes[0], 0xab);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_NE(prov.p->ops->hex_decode(prov.p, "zz", 2, bytes, 2), KO_OK);
  EXPECT_NE(prov.p->ops->hex_decode(prov.p, "abcdef", 6, bytes, 2), KO_OK);
}

TEST_F(CryptoProvider, ArgumentsAreChecked) {
  Provider prov;
  unsigned char md[32];
  EXPECT_EQ(prov.p->ops->get(prov.p, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(prov.p->ops->get_hash256_file(prov.p, 0, md), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(prov.p->ops->get_hash256_file(prov.p, -1, md), KO_ERROR_BAD_ARGUMENT);
  TempBuffers t;
  int verified = 0;
  EXPECT_EQ(prov.p->ops->cms_verify(prov.p, 0, &t.manifest, &t.issuer, &t.subject, &verified),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_agent_crypto_provider_create(nullptr), KO_ERROR_BAD_ARGUMENT);
}

// The digest of a file covers it from its first byte, wherever the
// descriptor's offset stands; an empty file gives the digest of no data.
TEST_F(CryptoProvider, HashesAFileFromItsStart) {
  Provider prov;
  const std::string path = tree().root + "/data/hashed.bin";
  std::string content(300000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  kauth::write_file(path, content);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);
  unsigned char md[32];
  ASSERT_EQ(prov.p->ops->get_hash256_file(prov.p, fd, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex(content));
  close(fd);

  kauth::write_file(path, "");
  const int empty = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(prov.p->ops->get_hash256_file(prov.p, empty, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex(""));
  close(empty);

  // A descriptor that cannot be read fails instead of hashing nothing.
  const int dir = open(tree().root.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_NE(prov.p->ops->get_hash256_file(prov.p, dir, md), KO_OK);
  close(dir);
}

TEST_F(CryptoProvider, VerifiesSignatureFiles) {
  kauth::Pki &pki = kauth::test_pki();
  const std::string manifest = kauth::manifest_of({{"a", std::string(64, 'A'), "AuthType==x"}});
  struct Case {
    const char *name;
    std::string signature;
    int verified;
  } cases[] = {
      {"trusted signer", kauth::signature_of(manifest, pki.signer), 1},
      {"revoked signer", kauth::signature_of(manifest, pki.revoked), 0},
      {"untrusted CA", kauth::signature_of(manifest, pki.stranger), 0},
      {"tampered content", kauth::signature_of(manifest, pki.signer, true), 0},
  };
  Provider prov;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree().root + "/data/sig.pem";
    kauth::write_file(path, c.signature);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GT(fd, 0);
    lseek(fd, 0, SEEK_END);  // the whole file is read whatever the offset
    TempBuffers t;
    int verified = 7;
    ASSERT_EQ(prov.p->ops->cms_verify(prov.p, fd, &t.manifest, &t.issuer, &t.subject, &verified),
              KO_OK);
    close(fd);
    EXPECT_EQ(verified, c.verified);
    if (c.verified == 1) {
      EXPECT_EQ(t.text(&t.manifest), manifest);
      EXPECT_EQ(t.text(&t.issuer), "Test Bus Root");
      EXPECT_EQ(t.text(&t.subject), "Test Bus Signer");
    } else {
      EXPECT_EQ(ko_temp_buffer_capacity(&t.manifest), size_t{KO_TEMP_BUFFER_INLINE_SIZE});
    }
  }
  // Bytes that are not a signature at all.
  const std::string path = tree().root + "/data/junk.pem";
  kauth::write_file(path, "not a signature");
  const int fd = open(path.c_str(), O_RDONLY);
  TempBuffers t;
  int verified = 7;
  EXPECT_NE(prov.p->ops->cms_verify(prov.p, fd, &t.manifest, &t.issuer, &t.subject, &verified),
            KO_OK);
  EXPECT_EQ(verified, 0);
  close(fd);
  // A genuine signature padded past the longest a signature file may be
  // (text after the PEM block is ignored when it is parsed) is refused
  // unparsed; at the limit it verifies.
  const std::string genuine = kauth::signature_of(manifest, pki.signer);
  for (const size_t size : {kKoMsgbusMaxSignatureFile, kKoMsgbusMaxSignatureFile + 1}) {
    SCOPED_TRACE(size);
    kauth::write_file(path, genuine + std::string(size - genuine.size(), '\n'));
    const int padded = open(path.c_str(), O_RDONLY);
    TempBuffers b;
    verified = 7;
    const int rc =
        prov.p->ops->cms_verify(prov.p, padded, &b.manifest, &b.issuer, &b.subject, &verified);
    close(padded);
    EXPECT_EQ(rc, size > kKoMsgbusMaxSignatureFile ? KO_ERROR_BUFFER_CAPACITY : KO_OK);
    EXPECT_EQ(verified, size > kKoMsgbusMaxSignatureFile ? 0 : 1);
  }
}

// One call of what: its time in ms, and whether its thread waited in it
// (a voluntary context switch: a lock, not the scheduler, took the thread
// off its core).
struct timed_call {
  double ms;
  bool waited;
};

long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Every call of what, run until done holds, shortest first.
std::vector<timed_call> timed_until(const std::atomic<bool> &done,
                                    const std::function<void()> &what) {
  std::vector<timed_call> calls;
  while (!done.load()) {
    const long switches = voluntary_switches();
    const auto start = std::chrono::steady_clock::now();
    what();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    calls.push_back({ms, voluntary_switches() != switches});
  }
  std::sort(calls.begin(), calls.end(),
            [](const timed_call &a, const timed_call &b) { return a.ms < b.ms; });
  return calls;
}

// A signature file within the bounds that takes long to verify (one signer
// record with 10,000 unsigned attributes, some 250 KiB) is verified on one
// thread again and again while another thread takes digests, which need
// the lock every check of the process shares: the digests wait for no
// verification, only for the making of a signature object.
TEST_F(CryptoProvider, ASignatureIsVerifiedOutsideTheLockOtherChecksNeed) {
  kauth::Pki &pki = kauth::test_pki();
  const std::string manifest = kauth::manifest_of({{"a", std::string(64, 'A'), "AuthType==x"}});
  const std::string heavy =
      pki::reshaped(kauth::signature_of(manifest, pki.signer), {.unsigned_attributes = 10000});
  ASSERT_LE(heavy.size(), kKoMsgbusMaxSignatureFile);
  const std::string path = tree().root + "/data/heavy.pem";
  kauth::write_file(path, heavy);
  Provider prov;
  std::atomic<bool> done{false};
  std::atomic<int> unverified{0};
  std::vector<double> verify_ms;
  std::thread verifier([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      const int fd = open(path.c_str(), O_RDONLY);
      TempBuffers t;
      int verified = 0;
      const auto start = std::chrono::steady_clock::now();
      prov.p->ops->cms_verify(prov.p, fd, &t.manifest, &t.issuer, &t.subject, &verified);
      verify_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      close(fd);
      if (verified != 1) ++unverified;
    }
    done = true;
  });
  unsigned char md[32];
  const std::vector<timed_call> digests =
      timed_until(done, [&] { prov.p->ops->digest(prov.p, "abc", 3, md); });
  verifier.join();
  std::sort(verify_ms.begin(), verify_ms.end());
  ASSERT_FALSE(verify_ms.empty());
  ASSERT_FALSE(digests.empty());
  const double verify_median = verify_ms[verify_ms.size() / 2];
  // The time the digests spent waiting in calls that took a quarter of a
  // verification or longer: with the lock held for each verification, about
  // all of it. A call that took as long only because the scheduler gave its
  // core to another process (two busy cores shared by several tests) did not
  // wait, and is counted apart.
  double waited_ms = 0, preempted_ms = 0, all_ms = 0;
  int waited = 0;
  for (const timed_call &call : digests) {
    all_ms += call.ms;
    if (call.ms < verify_median / 4) continue;
    if (call.waited) {
      waited_ms += call.ms;
      ++waited;
    } else {
      preempted_ms += call.ms;
    }
  }
  std::printf(
      "[ figures  ] %zu-byte signature verified %zu times, median %.2f ms; meanwhile %zu digests "
      "on another thread, p99 %.3f ms, longest %.3f ms; %d of them waited a quarter of a "
      "verification or longer, %.0f of their %.0f ms (%.0f ms more in calls the scheduler "
      "held as long)\n",
      heavy.size(), verify_ms.size(), verify_median, digests.size(),
      digests[digests.size() * 99 / 100].ms, digests.back().ms, waited, waited_ms, all_ms,
      preempted_ms);
  EXPECT_EQ(unverified.load(), 0) << "the signature verifies";
  EXPECT_LT(waited_ms, all_ms / 4) << "digests waited for verifications";
}

// A host-supplied object replaces the provider's own (which is torn down,
// not leaked) and survives the provider.
TEST_F(CryptoProvider, HostSuppliedObjectIsLeftToTheHost) {
  ko_crypto_ctx_t *ctx = nullptr;
  ko_crypto_t *host = nullptr;
  ASSERT_EQ(ko_crypto_ctx_create(&ctx), KO_OK);
  ASSERT_EQ(ko_crypto_create(&host), KO_OK);
  ASSERT_EQ(ko_crypto_initialize(ctx, host), KO_OK);
  ko_crypto_ctx_release(ctx);
  {
    Provider prov;
    void *own = nullptr;
    ASSERT_EQ(prov.p->ops->get(prov.p, &own), KO_OK);
    ASSERT_EQ(ko_msgbus_agent_crypto_provider_set_crypto(prov.p, host), KO_OK);
    EXPECT_EQ(prov.p->owns_crypto, 0);
    void *got = nullptr;
    ASSERT_EQ(prov.p->ops->get(prov.p, &got), KO_OK);
    EXPECT_EQ(got, host);
    unsigned char md[32];
    EXPECT_EQ(prov.p->ops->digest(prov.p, "abc", 3, md), KO_OK);
  }
  ko_crypto_hash_t *hash = nullptr;
  EXPECT_EQ(ko_crypto_hash_create(host, KO_CRYPTO_HASH_SHA256, &hash), KO_OK);
  ko_crypto_hash_release(hash);
  EXPECT_EQ(ko_crypto_release(host), KO_OK);
}

// Two providers of one process share the library: releasing one leaves it
// loaded for the other.
TEST_F(CryptoProvider, LibraryStaysLoadedWhileAnotherProviderUsesIt) {
  auto *a = new Provider;
  Provider b;
  unsigned char md[32];
  ASSERT_EQ(a->p->ops->digest(a->p, "x", 1, md), KO_OK);
  ASSERT_EQ(b.p->ops->digest(b.p, "x", 1, md), KO_OK);
  delete a;
  ASSERT_EQ(b.p->ops->digest(b.p, "abc", 3, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex("abc"));
}

class Passphrase : public ::testing::Test {
 protected:
  void SetUp() override {
    tree();
    ASSERT_EQ(ko_msgbus_create("TESTPROD", &bus_), KO_OK);
    ASSERT_EQ(ko_msgbus_passphrase_handler_user_create(bus_, &handler_), KO_OK);
  }
  void TearDown() override {
    if (handler_ != nullptr) handler_->ops->release(handler_);
    ko_msgbus_release(bus_);
  }
  int validate(const char *product, const std::string &pass, int *valid) {
    return handler_->ops->validate(handler_, product, pass.data(), pass.size(), valid);
  }
  ko_msgbus_t *bus_ = nullptr;
  ko_msgbus_passphrase_handler_t *handler_ = nullptr;
};

TEST_F(Passphrase, ValidatesAgainstTheConfiguredHash) {
  const std::string lower = kauth::sha256_hex("open sesame", false);
  tree().product("PLOWER", "<AuthorizationHash>" + lower + "</AuthorizationHash>");
  tree().product("PUPPER",
                 "<AuthorizationHash>" + kauth::sha256_hex("open sesame") + "</AuthorizationHash>");
  tree().product("PSHORT", "<AuthorizationHash>" + lower.substr(0, 63) + "</AuthorizationHash>");
  tree().product("PNONE", "<Other>1</Other>");
  struct Case {
    const char *product;
    std::string passphrase;
    int rc;
    int valid;
  } cases[] = {
      {"PLOWER", "open sesame", KO_OK, 1},
      {"PUPPER", "open sesame", KO_OK, 1},
      {"PLOWER", "open sesame!", KO_OK, 0},
      {"PSHORT", "open sesame", KO_OK, 0},
      {"..", "open sesame", KO_ERROR_BAD_ARGUMENT, 0},
      {"a/b", "open sesame", KO_ERROR_BAD_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.passphrase);
    int valid = 7;
    EXPECT_EQ(validate(c.product, c.passphrase, &valid), c.rc);
    EXPECT_EQ(valid, c.valid);
  }
  int valid = 7;
  EXPECT_NE(validate("PNONE", "open sesame", &valid), KO_OK);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(validate("PLOWER", "", &valid), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(Passphrase, AcquireAsksTheHost) {
  char id[kKoMsgbusProductIdSize] = {0};
  char buf[kKoMsgbusMaxPassphrase] = {0};
  size_t size = sizeof buf;
  // No callback: no passphrase.
  EXPECT_EQ(handler_->ops->acquire(handler_, id, buf, &size), KO_OK);
  EXPECT_EQ(size, 0u);
  ko_msgbus_passphrase_handler_user_set_passphrase_callback(
      handler_,
      [](ko_msgbus_t *, void *data, void *buffer, size_t *len) {
        const char *text = static_cast<const char *>(data);
        std::memcpy(buffer, text, std::strlen(text));
        *len = std::strlen(text);
        return 0;
      },
      const_cast<char *>("pass"));
  size = sizeof buf;
  EXPECT_EQ(handler_->ops->acquire(handler_, id, buf, &size), KO_OK);
  EXPECT_EQ(std::string(buf, size), "pass");
  EXPECT_STREQ(id, "TESTPROD");
}

TEST(PassphraseDigest, GoesThroughTheBusProvider) {
  tree();
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("TESTPROD", &bus), KO_OK);
  unsigned char md[32];
  ASSERT_EQ(ko_msgbus_passphrase_digest(bus, "abc", 3, md), KO_OK);
  EXPECT_EQ(kauth::hex_of(md, 32), kauth::sha256_hex("abc"));
  EXPECT_EQ(ko_msgbus_passphrase_digest(nullptr, "abc", 3, md), KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_release(bus);
}

}  // namespace

namespace {

// The agent key kept in the keystore: its hash names the agent databases,
// and secrets sealed with its public half decrypt to their plain bytes.
TEST(AgentKey, HashAndDecryption) {
  tree();
  ko_crypto_ctx_t *ctx = nullptr;
  ko_crypto_t *crypto = nullptr;
  ASSERT_EQ(ko_crypto_ctx_create(&ctx), KO_OK);
  ko_crypto_ctx_set_keystore(ctx, (tree().root + "/data/keystore").c_str());
  ASSERT_EQ(ko_crypto_create(&crypto), KO_OK);
  ASSERT_EQ(ko_crypto_initialize(ctx, crypto), KO_OK);
  ko_crypto_ctx_release(ctx);

  ko_bytebuffer_t *out = nullptr;
  ASSERT_EQ(ko_bytebuffer_create(64, &out), KO_OK);
  ko_crypto_decrypt_t *dec = nullptr;
  // No agent key yet.
  EXPECT_NE(ko_crypto_get_agent_private_key_hash_hex_encode(crypto, out), KO_OK);
  EXPECT_NE(ko_crypto_decrypt_create(crypto, 0, &dec), KO_OK);

  static const char kPass[] = "0123456789abcdef0123456789ABCDEF";
  static const char kSalt[] = "saltsaltsaltsaltsaltsaltsaltsalt";
  ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(nullptr, &lib), CR_OK);
  cr_rkey_t *pub = nullptr, *priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
  ASSERT_EQ(cr_RKEY_to_persist(lib, priv, KO_CRYPTO_AGENT_KEY_ID), CR_OK);
  cr_item_t *der = nullptr;
  cr_ITEM_new(&der);
  ASSERT_EQ(cr_RKEY_get_info(lib, priv, CR_RKEY_INFO_VALUE, der), CR_OK);
  uint32_t len = 0;
  cr_ITEM_get_len(der, &len);
  std::string der_bytes(len, '\0');
  cr_ITEM_get_data(der, reinterpret_cast<unsigned char *>(der_bytes.data()));
  cr_ITEM_free(der);

  ASSERT_EQ(ko_crypto_get_agent_private_key_hash_hex_encode(crypto, out), KO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ko_bytebuffer_get_bytes(out)),
                        ko_bytebuffer_get_size(out)),
            kauth::sha256_hex(der_bytes, false));

  // Seal a secret with the public half, as the agent's writers do.
  cr_cipher_t *enc = nullptr;
  ASSERT_EQ(cr_CIPHER_new(lib, pub, CR_ALG_RSA_PKCS1, nullptr, 0, CR_ENCRYPT, &enc), CR_OK);
  const std::string secret = "proxy password";
  unsigned char sealed[256];
  uint32_t sealed_len = sizeof sealed;
  ASSERT_EQ(cr_CIPHER_encrypt_buffer(enc, reinterpret_cast<const unsigned char *>(secret.data()),
                                     static_cast<uint32_t>(secret.size()), sealed, &sealed_len),
            CR_OK);
  cr_CIPHER_free(enc);
  std::string b64(4 * ((sealed_len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), sealed,
                  static_cast<int>(sealed_len));

  ASSERT_EQ(ko_crypto_decrypt_create(crypto, 0, &dec), KO_OK);
  ko_bytebuffer_t *plain = nullptr;
  ASSERT_EQ(ko_bytebuffer_create(b64.size(), &plain), KO_OK);
  ASSERT_EQ(ko_crypto_decode_and_decrypt(dec, b64.data(), b64.size(), plain), KO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ko_bytebuffer_get_bytes(plain)),
                        ko_bytebuffer_get_size(plain)),
            secret);
  // Text that is not Base64, and Base64 that does not decrypt.
  EXPECT_NE(ko_crypto_decode_and_decrypt(dec, "@@@@", 4, plain), KO_OK);
  EXPECT_NE(ko_crypto_decode_and_decrypt(dec, "QUJD", 4, plain), KO_OK);
  ko_bytebuffer_release(plain);
  ko_crypto_decrypt_release(dec);

  cr_RKEY_destroy(lib, KO_CRYPTO_AGENT_KEY_ID);
  cr_RKEY_free(lib, pub);
  cr_RKEY_free(lib, priv);
  cr_LIB_unload(&lib);
  ko_bytebuffer_release(out);
  ko_crypto_release(crypto);
}

}  // namespace
