// AES-256-CBC, SHA-256 and HMAC-SHA-256 through the cr_ interface against raw
// EVP calls on the same data in the same run, at 64 B, 1 KiB and 1 MiB.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "ciphermod.h"

namespace {

// Times AES-256-CBC encryption, SHA-256 and HMAC-SHA-256 in pairs, one side through the cr_ calls
// and the other through EVP, on buffers filled with one byte value. The fixture, built on first
// use and shared by the cipher, digest and MAC runs, holds the loaded library, the imported key
// and the raw key and IV bytes, so both sides of a pair work with the same secrets. A failed call
// inside a timed loop aborts the process, so no rate is printed for work that was not done.
struct Fixture {
  Fixture() {
    if (cr_LIB_load(cr_get_default_resource_list(), &lib) != CR_OK) std::abort();
    cr_item_t *item = nullptr;
    cr_ITEM_new(&item);
    cr_ITEM_set_data(item, key, sizeof key);
    // The item only carries the key bytes into the import; the benchmarks use rkey, so the item is
    // freed at once.
    if (cr_RKEY_sym_import(lib, item, CR_ALG_AES256_CBC, &rkey) != CR_OK) std::abort();
    cr_ITEM_free(item);
  }
  ~Fixture() {
    // The key goes first because freeing it takes the library handle that the unload gives up.
    cr_RKEY_free(lib, rkey);
    cr_LIB_unload(&lib);
  }
  cr_lib_t *lib = nullptr;
  cr_rkey_t *rkey = nullptr;
  // Member initializers run before the constructor body, so these bytes are in place when the body
  // imports them, although they are declared below it.
  unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  unsigned char iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
};

Fixture &fx() {
  static Fixture f;
  return f;
}

std::vector<unsigned char> data_of(benchmark::State &state) {
  return std::vector<unsigned char>(static_cast<size_t>(state.range(0)), 0x5c);
}

void BM_Aes256Cbc_cr(benchmark::State &state) {
  auto in = data_of(state);
  std::vector<unsigned char> out(in.size() + 16);
  cr_cipher_t *c = nullptr;
  if (cr_CIPHER_new(fx().lib, fx().rkey, CR_ALG_AES256_CBC, fx().iv, 16, CR_ENCRYPT, &c) != CR_OK) {
    std::abort();
  }
  for (auto _ : state) {
    // n goes in as the room in out and is passed by address, so each pass sets it afresh.
    uint32_t n = static_cast<uint32_t>(out.size());
    if (cr_CIPHER_encrypt_buffer(c, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n) !=
        CR_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  cr_CIPHER_free(c);
  // Counts input bytes, not padded output: 1000 passes over 1024 bytes give 1,024,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Aes256Cbc_evp(benchmark::State &state) {
  auto in = data_of(state);
  // EVP pads CBC by default and adds a whole block when the input is a multiple of 16, as all
  // sizes here are: 64 bytes in, 80 out.
  std::vector<unsigned char> out(in.size() + 16);
  // Fetched once before the loop, so the algorithm lookup is not part of the measured time.
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, fx().key, fx().iv, 1);
  for (auto _ : state) {
    int a = 0, b = 0;
    // The final block is written behind what the update produced: for 64 bytes, a is 64 and b is
    // 16.
    if (EVP_CipherUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + a, &b) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_cr(benchmark::State &state) {
  auto in = data_of(state);
  cr_digest_t *d = nullptr;
  if (cr_DIGEST_new(fx().lib, CR_DIGEST_SHA256, &d) != CR_OK) std::abort();
  unsigned char out[32];
  for (auto _ : state) {
    uint32_t n = sizeof out;
    if (cr_DIGEST_buffer(d, in.data(), static_cast<uint32_t>(in.size()), out, &n) != CR_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
  cr_DIGEST_free(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_evp(benchmark::State &state) {
  auto in = data_of(state);
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  for (auto _ : state) {
    unsigned int n = 0;
    // Finalizing ends a digest, so each pass starts a new one, in the same context.
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &n) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One MAC per HMAC object: each iteration creates, keys, runs and frees one.
void BM_HmacSha256_cr(benchmark::State &state) {
  auto in = data_of(state);
  unsigned char out[32];
  for (auto _ : state) {
    cr_hmac_t *h = nullptr;
    uint32_t n = sizeof out;
    if (cr_HMAC_new(fx().lib, CR_HMAC_SHA256, fx().key, sizeof fx().key, &h) != CR_OK ||
        cr_HMAC_buffer(h, in.data(), static_cast<uint32_t>(in.size()), out, &n) != CR_OK) {
      std::abort();
    }
    cr_HMAC_free(h);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HmacSha256_evp(benchmark::State &state) {
  auto in = data_of(state);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  unsigned char out[32];
  for (auto _ : state) {
    // A context for each MAC matches the cr_ side, which makes an HMAC object in every pass; only
    // the fetch stays outside.
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // The length 0 tells OpenSSL to measure the string itself, and the end marker closes the list,
    // which has no count.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    size_t n = 0;
    if (EVP_MAC_init(ctx, fx().key, sizeof fx().key, params) != 1 ||
        EVP_MAC_update(ctx, in.data(), in.size()) != 1 ||
        EVP_MAC_final(ctx, out, &n, sizeof out) != 1) {
      std::abort();
    }
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Expands to the calls chained after BENCHMARK(...), so both sides of each pair get the same three
// sizes.
#define SIZES Arg(64)->Arg(1024)->Arg(1 << 20)
BENCHMARK(BM_Aes256Cbc_cr)->SIZES;
BENCHMARK(BM_Aes256Cbc_evp)->SIZES;
BENCHMARK(BM_Sha256_cr)->SIZES;
BENCHMARK(BM_Sha256_evp)->SIZES;
BENCHMARK(BM_HmacSha256_cr)->SIZES;
BENCHMARK(BM_HmacSha256_evp)->SIZES;

}  // namespace

BENCHMARK_MAIN();
