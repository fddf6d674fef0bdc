// Keystore write and read of one key, and signature authentication against
// certificate stores of 1, 10 and 100 certificates, each beside the same
// work done with raw libcrypto calls and plain file I/O in the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ciphermod.h"
#include "cr_internal.h"
#include "support/pki_util.h"

namespace {

// Times three jobs: storing a private key and reading it back, verifying one signed manifest
// against certificate stores of growing size, and parsing and verifying signature files of unusual
// shapes. The fixture, built once by main, owns three temporary directories, the loaded library,
// an RSA key pair, a root with a signer issued from it, and the further certificates that pad the
// stores. The first two jobs have a raw twin that does the work with libcrypto and its own file
// I/O. The verification runs refill their certificate directory before their loop starts, so they
// do not depend on the order in which they run.
const char kPass[] = "0123456789abcdefghijklmnopqrstuv";
// This text and kPass are exactly 32 characters long, the length passed with them, so the ending
// zero is left out. Text and lengths have to change together.
const char kSalt[] = "The salt of the keystore, 32 ch!";

std::string make_dir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array; the return
  // copies the name into a string.
  char tmpl[] = "/tmp/cr_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void clear_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = readdir(d)) {
    // Skips "." and ".." along with other dot names. unlink removes files only, so a subdirectory
    // would stay and make the later rmdir fail.
    if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

struct Fixture {
  Fixture() {
    keystore = make_dir();
    certs = make_dir();
    raw_dir = make_dir();
    if (cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32) != CR_OK) std::abort();
    cr_resource_list_t *settings = cr_get_default_resource_list();
    // The paths travel in the settings list that cr_LIB_load takes, so they are set before it. The
    // chain keeps this order and stops at the first failure.
    if (cr_LIB_set_keystore_path(settings, keystore.c_str(), keystore.size()) != CR_OK ||
        cr_LIB_set_certstore_path(settings, certs.c_str(), certs.size()) != CR_OK ||
        cr_LIB_load(settings, &lib) != CR_OK ||
        cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv) != CR_OK) {
      std::abort();
    }
    // The order matters: root issues signer, and signer signs the manifest.
    pki::issue(&root, {.cn = "Bench Root", .ca = true, .serial = 1}, nullptr);
    pki::issue(&signer, {.cn = "Bench Signer", .serial = 2}, &root);
    signature = pki::sign_pem("manifest", {{&signer, pki::manifest_nid(), "3C613E"}});
    // With the root, 99 others make up the largest store of 100. Their serials run from 10 to 108,
    // clear of 1 and 2 used above.
    for (int i = 0; i < 99; ++i) {
      others.emplace_back(new pki::Identity);
      pki::issue(others.back(), {.cn = "Other " + std::to_string(i), .ca = true, .serial = 10 + i},
                 nullptr);
    }
    // The raw keystore baseline: the same key derivation, once.
    PKCS5_PBKDF2_HMAC(kPass, 32, reinterpret_cast<const unsigned char *>(kSalt), 32, 10000,
                      EVP_sha256(), 32, raw_key);
  }
  ~Fixture() {
    cr_RKEY_free(lib, pub);
    cr_RKEY_free(lib, priv);
    cr_LIB_unload(&lib);
    // rmdir removes only empty directories, so each one is cleared first.
    for (const std::string &d : {keystore, certs, raw_dir}) {
      clear_dir(d);
      rmdir(d.c_str());
    }
    for (pki::Identity *o : others) delete o;
  }
  // A certificate store of n certificates: the root and n - 1 others.
  void fill_store(const std::string &dir, int n) {
    clear_dir(dir);
    write_text(dir + "/root.pem", pki::cert_pem(root.cert));
    // For n = 10 this writes o0 to o8, nine files beside the root; for n = 1 it writes none. n may
    // be at most 100, as others holds 99.
    for (int i = 0; i + 1 < n; ++i) {
      write_text(dir + "/o" + std::to_string(i) + ".pem", pki::cert_pem(others[i]->cert));
    }
  }

  std::string keystore, certs, raw_dir;
  cr_lib_t *lib = nullptr;
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = nullptr;
  pki::Identity root, signer;
  std::vector<pki::Identity *> others;
  std::string signature;
  // Filled by the constructor, so the raw keystore run does not pay for the key derivation in its
  // loop.
  unsigned char raw_key[32];
};

Fixture &fx() {
  static Fixture f;
  return f;
}

void BM_KeystoreWriteRead_cr(benchmark::State &state) {
  for (auto _ : state) {
    cr_rkey_t *back = nullptr;
    // Each pass writes under the same name, and the read runs only if the write succeeded. The key
    // read back is a new object and is freed in the same pass.
    if (cr_RKEY_to_persist(fx().lib, fx().priv, "bench") != CR_OK ||
        cr_RKEY_from_persist(fx().lib, "bench", &back) != CR_OK) {
      std::abort();
    }
    cr_RKEY_free(fx().lib, back);
  }
}

// The same record through raw calls: DER export, Base64, AES-256-CBC,
// a plain write and read of the file, decryption, Base64 and DER import.
void BM_KeystoreWriteRead_raw(benchmark::State &state) {
  const std::string path = fx().raw_dir + "/bench";
  for (auto _ : state) {
    unsigned char *der = nullptr;
    // With der null, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int der_len = i2d_PrivateKey(fx().priv->pkey, &der);
    // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock appends: 100
    // bytes need 4 * 34 + 1 = 137. The resize then cuts the string to the 136 characters returned.
    std::string b64(4 * ((der_len + 2) / 3) + 1, '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der, der_len));
    OPENSSL_free(der);
    char text[8192];
    int n = snprintf(text, sizeof text,
                     "\nbuffer=%s\ncipher=102\ntype=106\nlength=2048\nasymtype=103\nalgorithm=0\n"
                     "mode=0\nkeyformat=108\n",
                     b64.c_str());
    // CBC padding adds 1 to 16 bytes, so even a full text buffer fits once encrypted.
    unsigned char enc[8192 + 32];
    int e1 = 0, e2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key is the derived one; the IV is the first 16 bytes of kPass. Decryption below has to
    // use the same pair.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, fx().raw_key,
                       reinterpret_cast<const unsigned char *>(kPass));
    EVP_EncryptUpdate(ctx, enc, &e1, reinterpret_cast<unsigned char *>(text), n);
    EVP_EncryptFinal_ex(ctx, enc + e1, &e2);
    // Truncating drops the record of the pass before, whose tail would otherwise remain behind a
    // shorter one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (write(fd, enc, e1 + e2) != e1 + e2) std::abort();
    close(fd);
    unsigned char in[8192 + 32];
    fd = open(path.c_str(), O_RDONLY);
    ssize_t got = read(fd, in, sizeof in);
    close(fd);
    unsigned char plain[8192 + 32];
    int d1 = 0, d2 = 0;
    // Reuses the encryption context: this call switches its direction and sets the IV again, as
    // encrypting has moved the chaining state on.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, fx().raw_key,
                       reinterpret_cast<const unsigned char *>(kPass));
    EVP_DecryptUpdate(ctx, plain, &d1, in, static_cast<int>(got));
    EVP_DecryptFinal_ex(ctx, plain + d1, &d2);
    EVP_CIPHER_CTX_free(ctx);
    // The record opens with a line break and "buffer=", so both searches stop inside the decrypted
    // text, although plain has no ending zero. The 7 skips the length of "buffer=".
    const char *start = strstr(reinterpret_cast<char *>(plain), "buffer=") + 7;
    const char *end = strchr(start, '\n');
    unsigned char back[8192];
    // EVP_DecodeBlock counts padding characters as zero bytes, so blen can exceed the DER length
    // by up to 2: 100 bytes come back as 102. The DER header carries the true length, so the
    // import ignores the rest.
    int blen = EVP_DecodeBlock(back, reinterpret_cast<const unsigned char *>(start),
                               static_cast<int>(end - start));
    // d2i moves the pointer it is given, so it gets a copy of the start address.
    const unsigned char *p = back;
    EVP_PKEY *k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, blen);
    if (k == nullptr) std::abort();
    EVP_PKEY_free(k);
  }
}

void BM_AuthVerify_cr(benchmark::State &state) {
  fx().fill_store(fx().certs, static_cast<int>(state.range(0)));
  cr_item_t *item = nullptr;
  cr_ITEM_new(&item);
  cr_ITEM_set_data(item, reinterpret_cast<const unsigned char *>(fx().signature.data()),
                   static_cast<uint32_t>(fx().signature.size()));
  cr_auth_t *auth = nullptr;
  // The object is made once before the loop, so the timed part is cr_AUTH_verify alone.
  if (cr_AUTH_new_ex(fx().lib, item, &auth) != CR_OK) std::abort();
  for (auto _ : state) {
    uint32_t verified = 0;
    if (cr_AUTH_verify(auth, &verified) != CR_OK) std::abort();
  }
  cr_AUTH_free(auth);
  cr_ITEM_free(item);
}

// A missing CRL does not fail a verification.
int accept_missing_crl(int ok, X509_STORE_CTX *ctx) {
  // Returning 1 lets the chain check go on past this one error; in every other case the verdict
  // passed in stands.
  return X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL ? 1 : ok;
}

// The same verification with raw calls: a fresh store with the same trust,
// purpose and CRL checks loaded from the same directory, then PKCS7_verify.
void BM_AuthVerify_raw(benchmark::State &state) {
  fx().fill_store(fx().raw_dir, static_cast<int>(state.range(0)));
  BIO *bio = BIO_new_mem_buf(fx().signature.data(), static_cast<int>(fx().signature.size()));
  // Parsed once outside the loop, like the auth object of the other run. The BIO only reads the
  // string in place and is not needed after the parse.
  PKCS7 *p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  for (auto _ : state) {
    // Built anew in every pass, so reading and parsing each certificate file counts in the
    // measured time.
    X509_STORE *store = X509_STORE_new();
    X509_STORE_set_trust(store, X509_TRUST_COMPAT);
    X509_STORE_set_purpose(store, X509_PURPOSE_SMIME_SIGN);
    // CRL_CHECK alone looks only at the signer's certificate; the second flag extends it to the
    // whole chain. No CRL is loaded here, so each lookup reports a missing one, which the callback
    // lets pass.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_verify_cb(store, accept_missing_crl);
    DIR *d = opendir(fx().raw_dir.c_str());
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE *f = fopen((fx().raw_dir + "/" + e->d_name).c_str(), "r");
      X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
      fclose(f);
      // The store takes its own reference, so c is freed right after.
      X509_STORE_add_cert(store, c);
      X509_free(c);
    }
    closedir(d);
    // The null arguments mean that the signer's certificate and the signed content both come from
    // p7 itself.
    if (PKCS7_verify(p7, nullptr, store, nullptr, nullptr, 0) != 1) std::abort();
    X509_STORE_free(store);
  }
  PKCS7_free(p7);
}

// Signature files of the shapes whoever writes one may give it, each as
// long as the file a peer check reads at most (256 KiB) or shorter: the
// file parsed, verified and its result read, as the crypto library does
// it for every signature file a peer check meets (on the check's thread,
// outside the bus's crypto lock, which is held only while the signature
// object is made).
struct Shape {
  const char *name;
  pki::Repeats repeats;
  size_t content;  // bytes of signed content
};

const std::vector<Shape> &shapes() {
  // Built on first use, since the CRLs are signed with the fixture's root. The position in the
  // list is the benchmark's argument, so the range 0 to 8 at the registration must match these
  // nine entries.
  static const std::vector<Shape> all = [] {
    const std::string crl = pki::crl_pem(fx().root, {});
    std::vector<long> serials;
    // Serials 1000 to 1999, one entry of the long CRL for each.
    for (long i = 0; i < 1000; ++i) serials.push_back(1000 + i);
    const std::string long_crl = pki::crl_pem(fx().root, serials);
    return std::vector<Shape>{
        // Within the bounds.
        {"one signer", {}, 0},
        {"4 signer records", {.signers = 4}, 0},
        {"4 signer records, 4 SHA3-512 digests, 185 KiB content",
         {.signers = 4, .digests = 4, .digest_nid = NID_sha3_512},
         185 * 1024},
        {"4 signer records, 4 CRLs of 1000 entries, 16 signed attributes",
         {.signers = 4, .crl = long_crl, .crls = 4, .attributes = 11},
         0},
        {"one signer record with 10000 unsigned attributes", {.unsigned_attributes = 10000}, 0},
        // Past them.
        {"2433 signer records", {.signers = 2433, .bare = true}, 0},
        {"7000 digest algorithms, 60 KiB content", {.digests = 7000}, 60 * 1024},
        {"1000 CRLs", {.crl = crl, .crls = 1000}, 0},
        {"8000 signed attributes", {.attributes = 8000}, 0},
    };
  }();
  return all;
}

void BM_AuthSignatureFile(benchmark::State &state) {
  const Shape &shape = shapes()[static_cast<size_t>(state.range(0))];
  fx().fill_store(fx().certs, 1);
  // The file is signed properly first and reshaped afterwards; content is the letter m repeated
  // shape.content times.
  const std::string pem =
      pki::reshaped(pki::sign_pem(std::string(shape.content, 'm'),
                                  {{&fx().signer, pki::manifest_nid(), "3C613E"}}),
                    shape.repeats);
  cr_item_t *item = nullptr;
  cr_ITEM_new(&item);
  cr_ITEM_set_data(item, reinterpret_cast<const unsigned char *>(pem.data()),
                   static_cast<uint32_t>(pem.size()));
  // Stays as it is if every pass is refused by cr_AUTH_new_ex; otherwise it tells how the last
  // accepted pass ended.
  const char *outcome = "refused as parsed";
  for (auto _ : state) {
    cr_auth_t *auth = nullptr;
    // A refusal is a result to be timed here, so the loop goes on instead of aborting.
    if (cr_AUTH_new_ex(fx().lib, item, &auth) != CR_OK) continue;
    uint32_t verified = 0;
    cr_auth_result_t *result = nullptr;
    outcome = "not verified";
    if (cr_AUTH_verify(auth, &verified) == CR_OK && cr_AUTH_get_result(auth, &result) == CR_OK) {
      outcome = "verified";
      cr_AUTH_R_free(result);
    }
    cr_AUTH_free(auth);
  }
  // Puts the size and the outcome beside the time, so a fast refusal can be told from a fast
  // verification.
  state.SetLabel(std::string(shape.name) + ", " + std::to_string(pem.size()) +
                 " bytes: " + outcome);
  cr_ITEM_free(item);
}

}  // namespace

BENCHMARK(BM_AuthSignatureFile)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystoreWriteRead_cr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystoreWriteRead_raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthVerify_cr)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthVerify_raw)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The fixture (keys, certificates) is built before any timing starts.
int main(int argc, char **argv) {
  fx();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
