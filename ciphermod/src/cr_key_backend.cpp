// Key backend over libcrypto: generation, DER and PGP-number import and
// export, PBKDF2 and release of run-time key material.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A key that holds only the public half (with the domain parameters) of k.
EVP_PKEY *public_half(EVP_PKEY *k) {
  OSSL_PARAM *raw = nullptr;
  if (EVP_PKEY_todata(k, EVP_PKEY_PUBLIC_KEY, &raw) != 1) return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(raw);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, EVP_PKEY_get0_type_name(k), nullptr));
  EVP_PKEY *pub = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pub, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return pub;
}

// Hands a generated key to the private half and its public part to the
// public half.
uint32_t split_pair(EVP_PKEY *generated, cr_rkey_t *priv, cr_rkey_t *pub, const char *failure) {
  PkeyPtr key(generated);
  EVP_PKEY *public_key = public_half(key.get());
  if (public_key == nullptr) {
    log_message(CR_LOG_ERROR, "%s", failure);
    return CR_FAILURE;
  }
  priv->pkey = key.release();
  pub->pkey = public_key;
  return CR_OK;
}

// Moves a libcrypto-allocated DER block into item.
uint32_t take_der(unsigned char *der, int n, cr_item_t *item) {
  if (der == nullptr || n <= 0) return CR_FAILURE;
  auto *copy = static_cast<unsigned char *>(ko::mem_malloc(static_cast<size_t>(n)));
  uint32_t rc = CR_NO_MEMORY;
  if (copy != nullptr) {
    memcpy(copy, der, static_cast<size_t>(n));
    rc = item_take_data(item, copy, static_cast<uint32_t>(n));
    if (rc != CR_OK) free(copy);
  }
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (rc != CR_OK) log_message(CR_LOG_ERROR, "Failed to allocate space for the key");
  return rc;
}

uint32_t export_der(const cr_rkey_t *key, cr_item_t *item, uint32_t asym_type,
                    const char *wrong_type_text) {
  if (key == nullptr || item == nullptr) return CR_BAD_PARAMETER;
  if (key->pkey == nullptr) {
    log_message(CR_LOG_ERROR, "Key Object is NULL");
    return CR_BAD_PARAMETER;
  }
  if (key->key_class != CR_KEY_ASYMMETRIC || key->asym_type != asym_type) {
    log_message(CR_LOG_ERROR, "%s", wrong_type_text);
    return CR_BAD_PARAMETER;
  }
  unsigned char *der = nullptr;
  int n;
  if (key->key_type == CR_KEY_PUBLIC) {
    n = i2d_PublicKey(key->pkey, &der);
  } else if (key->key_type == CR_KEY_PRIVATE) {
    n = i2d_PrivateKey(key->pkey, &der);
  } else {
    log_message(CR_LOG_ERROR, "Invalid Key Type");
    return CR_BAD_PARAMETER;
  }
  if (n <= 0) {
    print_openssl_error();
    return CR_FAILURE;
  }
  return take_der(der, n, item);
}

uint32_t import_der(const cr_item_t *der, uint32_t key_type, cr_rkey_t *key, int evp_type,
                    const char *failure_text) {
  if (der == nullptr || der->data == nullptr || key == nullptr) return CR_BAD_PARAMETER;
  if (key_type != CR_KEY_PUBLIC && key_type != CR_KEY_PRIVATE) {
    log_message(CR_LOG_ERROR, "Invalid Key Type");
    return CR_BAD_PARAMETER;
  }
  const unsigned char *p = der->data;
  EVP_PKEY *k = key_type == CR_KEY_PUBLIC
                    ? d2i_PublicKey(evp_type, nullptr, &p, static_cast<long>(der->len))
                    : d2i_PrivateKey(evp_type, nullptr, &p, static_cast<long>(der->len));
  if (k == nullptr) {
    log_message(CR_LOG_ERROR, "%s", failure_text);
    ERR_clear_error();
    return CR_FAILURE;
  }
  key->pkey = k;
  return CR_OK;
}

BIGNUM *item_bn(const cr_item_t *item) {
  if (item->data == nullptr || item->len == 0) return BN_new();  // zero
  return BN_bin2bn(item->data, static_cast<int>(item->len), nullptr);
}

uint32_t bn_param_to_item(EVP_PKEY *k, const char *name, cr_item_t *item) {
  BIGNUM *raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return CR_FAILURE;
  BnPtr bn(raw);
  int n = BN_num_bytes(bn.get());
  if (n > 1024) return CR_FAILURE;
  if (n == 0) return CR_OK;  // zero: no value bytes
  auto *bytes = static_cast<unsigned char *>(ko::mem_malloc(static_cast<size_t>(n)));
  if (bytes == nullptr) return CR_NO_MEMORY;
  BN_bn2bin(bn.get(), bytes);
  uint32_t rc = item_take_data(item, bytes, static_cast<uint32_t>(n));
  if (rc != CR_OK) free(bytes);
  return rc;
}

}  // namespace

uint32_t crypto_create_rsa_key(uint32_t bits, cr_rkey_t *priv, cr_rkey_t *pub) {
  if (priv == nullptr || pub == nullptr) return CR_BAD_PARAMETER;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    log_message(CR_LOG_ERROR, "RSA key generation failed");
    print_openssl_error();
    return CR_FAILURE;
  }
  return split_pair(raw, priv, pub, "RSA key generation failed");
}

uint32_t crypto_create_dsa_key(uint32_t bits, uint32_t /*format*/, cr_rkey_t *priv,
                               cr_rkey_t *pub) {
  if (priv == nullptr || pub == nullptr) return CR_BAD_PARAMETER;
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY *raw_params = nullptr;
  bool ok = pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits)) == 1;
  // 1024-bit DSA keys pair with a 160-bit subgroup (SHA-1 signatures).
  if (ok && bits == 1024) ok = EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) == 1;
  if (!ok || EVP_PKEY_paramgen(pctx.get(), &raw_params) != 1) {
    log_message(CR_LOG_ERROR, "DSA key parameters generation failed");
    print_openssl_error();
    return CR_FAILURE;
  }
  PkeyPtr params(raw_params);
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  EVP_PKEY *raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_generate(kctx.get(), &raw) != 1) {
    log_message(CR_LOG_ERROR, "DSA key generation failed");
    print_openssl_error();
    return CR_FAILURE;
  }
  return split_pair(raw, priv, pub, "DSA key generation failed");
}

uint32_t crypto_import_sym_key(const cr_item_t *item, uint32_t /*bits*/, cr_rkey_t *key) {
  if (item == nullptr || key == nullptr) return CR_BAD_PARAMETER;
  cr_item_t *copy = nullptr;
  uint32_t rc = c_ITEM_copy(item, &copy);
  if (rc != CR_OK) return rc == CR_BAD_PARAMETER ? rc : CR_NO_MEMORY;
  key->sym_key = copy;
  return CR_OK;
}

uint32_t crypto_import_rsa_key(const cr_item_t *der, uint32_t key_type, uint32_t /*bits*/,
                               cr_rkey_t *key) {
  return import_der(der, key_type, key, EVP_PKEY_RSA, "Failed to importt RSA private key");
}

uint32_t crypto_import_dsa_key(const cr_item_t *der, uint32_t key_type, uint32_t /*bits*/,
                               cr_rkey_t *key) {
  return import_der(der, key_type, key, EVP_PKEY_DSA, "Failed to import the dsa key ");
}

uint32_t crypto_import_pgp_dsa_key(const cr_item_t *p, const cr_item_t *q, const cr_item_t *g,
                                   const cr_item_t *y, const cr_item_t *x, uint32_t key_type,
                                   cr_rkey_t *key) {
  if (p == nullptr || q == nullptr || g == nullptr || y == nullptr || x == nullptr ||
      key == nullptr) {
    return CR_BAD_PARAMETER;
  }
  if (key_type != CR_KEY_PUBLIC && key_type != CR_KEY_PRIVATE) {
    log_message(CR_LOG_ERROR, "Invalid Key Type");
    return CR_BAD_PARAMETER;
  }
  BnPtr bp(item_bn(p)), bq(item_bn(q)), bg(item_bn(g)), by(item_bn(y));
  BnPtr bx(key_type == CR_KEY_PRIVATE ? item_bn(x) : nullptr);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bp || !bq || !bg || !by || (key_type == CR_KEY_PRIVATE && !bx) || !bld) {
    return CR_FAILURE;
  }
  bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, bp.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, bq.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, bg.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, by.get()) == 1;
  if (ok && bx) ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bx.get()) == 1;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY *k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k,
                        key_type == CR_KEY_PRIVATE ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    ERR_clear_error();
    return CR_FAILURE;
  }
  key->pkey = k;
  return CR_OK;
}

uint32_t crypto_export_rsa_key(const cr_rkey_t *key, cr_item_t *item) {
  return export_der(key, item, CR_ASYM_RSA, "Key is not a asymmetric RSA key");
}

uint32_t crypto_export_dsa_key(const cr_rkey_t *key, cr_item_t *item) {
  return export_der(key, item, CR_ASYM_DSA, "Key is not a asymmetric DSA key");
}

uint32_t crypto_export_pgp_dsa_key(const cr_rkey_t *key, cr_item_t *p, cr_item_t *q, cr_item_t *g,
                                   cr_item_t *y, cr_item_t *x) {
  if (key == nullptr || p == nullptr || q == nullptr || g == nullptr || y == nullptr ||
      x == nullptr) {
    return CR_BAD_PARAMETER;
  }
  if (key->pkey == nullptr) {
    log_message(CR_LOG_ERROR, "Key Object is NULL");
    return CR_BAD_PARAMETER;
  }
  if (key->key_class != CR_KEY_ASYMMETRIC || key->asym_type != CR_ASYM_DSA) {
    log_message(CR_LOG_ERROR, "Key is not a asymmetric DSA key");
    return CR_BAD_PARAMETER;
  }
  if (key->key_type != CR_KEY_PUBLIC && key->key_type != CR_KEY_PRIVATE) {
    log_message(CR_LOG_ERROR, "Invalid Key Type");
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = bn_param_to_item(key->pkey, OSSL_PKEY_PARAM_FFC_P, p);
  if (rc == CR_OK) rc = bn_param_to_item(key->pkey, OSSL_PKEY_PARAM_FFC_Q, q);
  if (rc == CR_OK) rc = bn_param_to_item(key->pkey, OSSL_PKEY_PARAM_FFC_G, g);
  if (rc == CR_OK) rc = bn_param_to_item(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, y);
  if (rc == CR_OK && key->key_type == CR_KEY_PRIVATE) {
    rc = bn_param_to_item(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, x);
  }
  return rc;
}

uint32_t crypto_export_sym_key(const cr_rkey_t *key, cr_item_t *item) {
  if (key == nullptr || item == nullptr || key->sym_key == nullptr) {
    log_message(CR_LOG_ERROR, "Key Object is NULL");
    return CR_BAD_PARAMETER;
  }
  if (key->key_class != CR_KEY_SYMMETRIC) {
    log_message(CR_LOG_ERROR, "Key is not a symmetric key");
    return CR_BAD_PARAMETER;
  }
  if (c_ITEM_set_data(item, key->sym_key->data, key->sym_key->len) != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to copy");
    return CR_FAILURE;
  }
  return CR_OK;
}

uint32_t crypto_delete_key(cr_rkey_t *key) {
  if (key == nullptr || (key->sym_key == nullptr && key->pkey == nullptr)) {
    log_message(CR_LOG_ERROR, "Object in NULL");
    return CR_BAD_PARAMETER;
  }
  if (key->key_class == CR_KEY_SYMMETRIC && key->sym_key != nullptr) {
    c_ITEM_free(key->sym_key);
    key->sym_key = nullptr;
    return CR_OK;
  }
  if (key->key_class == CR_KEY_ASYMMETRIC &&
      (key->asym_type == CR_ASYM_RSA || key->asym_type == CR_ASYM_DSA) && key->pkey != nullptr) {
    EVP_PKEY_free(key->pkey);
    key->pkey = nullptr;
    return CR_OK;
  }
  log_message(CR_LOG_DEBUG, "Invalid Key Object, can't delete");
  return CR_INVALID_ALGORITHM;
}

uint32_t get_pbkdf2_digest_and_algorithm(uint32_t id, uint32_t key_len, const EVP_MD **digest,
                                         uint32_t *alg) {
  if (digest == nullptr || alg == nullptr) return CR_BAD_PARAMETER;
  const char *name = id == CR_PBKDF2_SHA1 ? "SHA1" : id == CR_PBKDF2_SHA256 ? "SHA256" : nullptr;
  uint32_t a = key_len == 16 ? CR_ALG_AES128_CBC : key_len == 32 ? CR_ALG_AES256_CBC : 0;
  if (name == nullptr || a == 0) {
    log_message(CR_LOG_ERROR, "Invalid algorithm identifier");
    return CR_INVALID_ALGORITHM;
  }
  const EVP_MD *md = fetch_digest(name);
  if (md == nullptr) return CR_FAILURE;
  *digest = md;
  *alg = a;
  return CR_OK;
}

uint32_t crypto_derive_sym_key(const cr_item_t *password, const cr_item_t *salt, uint32_t id,
                               uint32_t *alg, uint32_t iterations, uint32_t key_len,
                               unsigned char *out) {
  if (password == nullptr || salt == nullptr || alg == nullptr || out == nullptr) {
    return CR_BAD_PARAMETER;
  }
  const EVP_MD *md = nullptr;
  if (get_pbkdf2_digest_and_algorithm(id, key_len, &md, alg) != CR_OK) return CR_BAD_PARAMETER;
  static const unsigned char kEmpty[1] = {0};
  const unsigned char *pass = password->data != nullptr ? password->data : kEmpty;
  const unsigned char *s = salt->data != nullptr ? salt->data : kEmpty;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), static_cast<int>(password->len), s,
                        static_cast<int>(salt->len), static_cast<int>(iterations), md,
                        static_cast<int>(key_len), out) != 1) {
    log_message(CR_LOG_ERROR, "Failed in derive sym key");
    print_openssl_error();
    return CR_FAILURE;
  }
  return CR_OK;
}

int ciphermod_PKCS5_PBKDF2_HMAC(const char *pass, uint32_t passlen, const unsigned char *salt,
                                uint32_t saltlen, uint32_t iter, const EVP_MD *digest,
                                uint32_t keylen, unsigned char *out) {
  if (digest == nullptr || out == nullptr) return 0;
  int mdlen = EVP_MD_get_size(digest);
  if (mdlen <= 0) return 0;
  if (pass == nullptr) {
    pass = "";
    passlen = 0;
  } else if (passlen > 0xfffffffeu) {
    passlen = static_cast<uint32_t>(strlen(pass));
  }
  static const unsigned char kEmpty[1] = {0};
  EVP_MAC *mac = fetch_hmac();
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) return 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char *>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_end()};
  unsigned char u[EVP_MAX_MD_SIZE];
  unsigned char t[EVP_MAX_MD_SIZE];
  bool ok = EVP_MAC_init(ctx, passlen > 0 ? reinterpret_cast<const unsigned char *>(pass) : kEmpty,
                         passlen, params) == 1;
  uint32_t block = 1;
  size_t n = 0;
  while (ok && keylen > 0) {
    unsigned char counter[4] = {
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    // U1 = HMAC(P, S || INT(i)); Uj = HMAC(P, Uj-1); T = U1 ^ ... ^ Uc.
    ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         (saltlen == 0 || EVP_MAC_update(ctx, salt, saltlen) == 1) &&
         EVP_MAC_update(ctx, counter, sizeof counter) == 1 &&
         EVP_MAC_final(ctx, u, &n, sizeof u) == 1;
    memcpy(t, u, static_cast<size_t>(mdlen));
    for (uint32_t j = 1; ok && j < iter; ++j) {
      ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx, u, static_cast<size_t>(mdlen)) == 1 &&
           EVP_MAC_final(ctx, u, &n, sizeof u) == 1;
      for (int k = 0; k < mdlen; ++k) t[k] ^= u[k];
    }
    uint32_t take = keylen < static_cast<uint32_t>(mdlen) ? keylen : static_cast<uint32_t>(mdlen);
    if (ok) memcpy(out, t, take);
    out += take;
    keylen -= take;
    ++block;
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  EVP_MAC_CTX_free(ctx);
  return ok ? 1 : 0;
}
