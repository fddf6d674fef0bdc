// The agent crypto library over the cryptographic boundary: settings,
// crypto objects, digests, hex decoding, signature files, the agent key
// hash and the decryption of stored secrets.
#include "ko/ko_crypto.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "ciphermod.h"

// Puts a C interface over the cryptographic boundary library, turning its results into the agent's
// codes. A settings object is filled first and ko_crypto_initialize then loads the boundary from
// it; the hash, signature and decryption objects can be made only from a crypto object initialized
// that way. They borrow its boundary context without a reference of their own, so it should
// outlive them. Output goes to byte buffers through one append helper, and the agent's private key
// is loaded from the keystore for each operation that needs it.
struct ko_crypto_ctx_s {
  int fips_mode = 0;
  int agent_mode = 0;
  int role = 0;
  ko_logger_s *logger = nullptr;
  std::string keystore, certstore, crlstore, crypto_lib_path;
};

struct ko_crypto_s {
  cr_lib_t *lib = nullptr;  // one reference on the process's boundary context
};

// Holds one running digest, made in ko_crypto_hash_create and freed in ko_crypto_hash_release.
struct ko_crypto_hash_s {
  cr_digest_t *digest = nullptr;
};

struct ko_crypto_cms_s {
  // The boundary context of the crypto object it was made from, which it
  // reads nothing else of.
  cr_lib_t *lib = nullptr;
  // Null means that nothing verified is at hand, and the name and manifest getters then answer
  // KO_ERROR_NOT_FOUND.
  cr_auth_result_t *result = nullptr;  // after a successful verification
};

// Keeps the cipher alone; the key it was made with is freed before ko_crypto_decrypt_create
// returns.
struct ko_crypto_decrypt_s {
  cr_cipher_t *cipher = nullptr;
};

namespace {

// Two codes separate the causes: the first says that the boundary refused an operation, the second
// that the caller's data could not be decoded, parsed or decrypted.
constexpr int kBoundaryRefused = KO_ERROR_PLATFORM_CALL_FAILED;
constexpr int kBadInput = KO_ERROR_CONVERSION_FAILED;
// The boundary takes lengths as 32-bit counts; larger inputs go in slices.
constexpr size_t kSlice = 1u << 30;

// Folders are UTF-8 text on every platform.
bool is_folder(const std::string &path) {
  // An empty path is how an unset folder is stored, so it counts as no folder.
  if (path.empty()) return false;
  std::error_code ec;
  // Going through u8string makes the path constructor read the bytes as UTF-8; from a plain string
  // Windows would use its own code page. With ec passed, a file system error gives false instead
  // of an exception.
  const std::u8string text(path.begin(), path.end());
  return std::filesystem::is_directory(std::filesystem::path(text), ec);
}

// Null is stored as an empty string, which is_folder later rejects, so passing null unsets a
// folder. Whether the folder exists is not checked until ko_crypto_initialize.
int set_text(std::string &field, const char *folder) {
  try {
    field = folder != nullptr ? folder : "";
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

// Appends bytes to out, growing its capacity when it is short.
int append(ko_bytebuffer_t *out, const void *bytes, size_t length) {
  // The new total decides, not the added length: with 20 bytes held, a capacity of 32 and 32 more
  // to add, need is 52 and the buffer is grown to that before the append.
  const size_t need = ko_bytebuffer_get_size(out) + length;
  if (need > ko_bytebuffer_get_capacity(out)) {
    const int rc = ko_bytebuffer_reserve(out, need);
    if (rc != KO_OK) return rc;
  }
  return ko_bytebuffer_append_bytes(out, bytes, length);
}

// Returns 0 to 15 for a digit of either case and -1 for other characters, so callers must test the
// sign before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps the standard alphabet to 0 to 63. '=' gives -1 like other foreign characters, which is how
// base64_decode rejects padding that is not at the end.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded Base64 without line breaks; false for anything else.
bool base64_decode(const char *text, size_t length, std::vector<unsigned char> &out) {
  // The length must be a nonzero multiple of 4, which also makes the reads of the last two
  // characters below valid.
  if (length == 0 || length % 4 != 0) return false;
  size_t pad = 0;
  // Counts the padding from the end: "TWE=" has 1 and "TQ==" has 2, giving 2 and 1 bytes from the
  // last group instead of 3.
  if (text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
  out.clear();
  out.reserve(length / 4 * 3);
  for (size_t i = 0; i < length; i += 4) {
    uint32_t group = 0;
    const bool last = i + 4 == length;
    for (size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      int v;
      // Positions counted as padding must hold '=' and add six zero bits; the others must be in
      // the alphabet.
      if (last && j >= 4 - pad) {
        if (c != '=') return false;
        v = 0;
      } else {
        v = base64_value(c);
        if (v < 0) return false;
      }
      // Four 6-bit values make 24 bits. For "TWE=" the values 19, 22, 4 and 0 give 0x4D6100, of
      // which the bytes 4D and 61 are kept, the text "Ma".
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (!last || pad < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (!last || pad < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return true;
}

// The agent's private key from the keystore.
int load_agent_key(cr_lib_t *lib, cr_rkey_t **key) {
  // Existence is asked first so that an absent key answers KO_ERROR_NOT_FOUND, while a key that is
  // there but cannot be loaded answers kBoundaryRefused. On success the caller must free the key
  // with cr_RKEY_free.
  uint32_t state = 0;
  if (cr_RKEY_persist_exists(lib, KO_CRYPTO_AGENT_KEY_ID, &state) != CR_OK ||
      state != CR_PERSIST_KEY_PRESENT)
    return KO_ERROR_NOT_FOUND;
  return cr_RKEY_from_persist(lib, KO_CRYPTO_AGENT_KEY_ID, key) == CR_OK ? KO_OK : kBoundaryRefused;
}

int digest_slices(cr_digest_t *digest, const unsigned char *data, size_t length) {
  while (length > 0) {
    // An input of 2.5 GiB goes in as two slices of 1 GiB and one of 0.5 GiB. With length 0 the
    // loop does not run, so a null data pointer is fine then.
    const size_t n = length < kSlice ? length : kSlice;
    if (cr_DIGEST_data_update(digest, data, static_cast<uint32_t>(n)) != CR_OK)
      return kBoundaryRefused;
    data += n;
    length -= n;
  }
  return KO_OK;
}

int digest_final(cr_digest_t *digest, ko_bytebuffer_t *out) {
  unsigned char md[KO_CRYPTO_SHA256_LENGTH];
  // len goes in as the room in md and comes back as the bytes written. A digest of another size is
  // refused, so out receives a whole hash or nothing.
  uint32_t len = sizeof md;
  if (cr_DIGEST_data_final(digest, md, &len) != CR_OK || len != sizeof md) return kBoundaryRefused;
  return append(out, md, sizeof md);
}

}  // namespace

extern "C" {

KO_API int ko_crypto_ctx_create(ko_crypto_ctx_t **ctx) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *ctx = new (std::nothrow) ko_crypto_ctx_s();
  return *ctx != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

KO_API int ko_crypto_ctx_set_fips_mode(ko_crypto_ctx_t *ctx, int mode) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ctx->fips_mode = mode;
  return KO_OK;
}

KO_API int ko_crypto_ctx_set_agent_mode(ko_crypto_ctx_t *ctx, int mode) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ctx->agent_mode = mode;
  return KO_OK;
}

KO_API int ko_crypto_ctx_set_role(ko_crypto_ctx_t *ctx, int role) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ctx->role = role;
  return KO_OK;
}

KO_API int ko_crypto_ctx_set_logger(ko_crypto_ctx_t *ctx, ko_logger_s *logger) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ctx->logger = logger;
  return KO_OK;
}

KO_API int ko_crypto_ctx_set_keystore(ko_crypto_ctx_t *ctx, const char *folder) {
  return ctx != nullptr ? set_text(ctx->keystore, folder) : KO_ERROR_BAD_ARGUMENT;
}
KO_API int ko_crypto_ctx_set_certstore(ko_crypto_ctx_t *ctx, const char *folder) {
  return ctx != nullptr ? set_text(ctx->certstore, folder) : KO_ERROR_BAD_ARGUMENT;
}
KO_API int ko_crypto_ctx_set_crlstore(ko_crypto_ctx_t *ctx, const char *folder) {
  return ctx != nullptr ? set_text(ctx->crlstore, folder) : KO_ERROR_BAD_ARGUMENT;
}
KO_API int ko_crypto_ctx_set_crypto_lib_path(ko_crypto_ctx_t *ctx, const char *folder) {
  return ctx != nullptr ? set_text(ctx->crypto_lib_path, folder) : KO_ERROR_BAD_ARGUMENT;
}

KO_API int ko_crypto_ctx_release(ko_crypto_ctx_t *ctx) {
  if (ctx == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete ctx;
  return KO_OK;
}

// The new object has no boundary context yet, and the functions that make objects from it answer
// KO_ERROR_BAD_ARGUMENT until ko_crypto_initialize has succeeded.
KO_API int ko_crypto_create(ko_crypto_t **crypto) {
  if (crypto == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *crypto = new (std::nothrow) ko_crypto_s();
  return *crypto != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

KO_API int ko_crypto_initialize(ko_crypto_ctx_t *ctx, ko_crypto_t *crypto) {
  if (ctx == nullptr || crypto == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // A second load into the same object would overwrite lib and lose the reference it holds;
  // ko_crypto_deinitialize has to come first.
  if (crypto->lib != nullptr) return KO_ERROR_CONDITION_FAILED;
  cr_resource_list_t *settings =
      ctx->fips_mode != 0 ? cr_get_fips140_resource_list() : cr_get_default_resource_list();
  if (settings == nullptr) return KO_ERROR_NO_MEMORY;
  // Pairs each folder with its setter so that one loop can treat them alike. The path is a
  // reference into ctx, which outlives this local array.
  struct folder {
    const std::string &path;
    uint32_t (*set)(cr_resource_list_t *, const char *, uint64_t);
  } folders[] = {{ctx->keystore, cr_LIB_set_keystore_path},
                 {ctx->certstore, cr_LIB_set_certstore_path},
                 {ctx->crlstore, cr_LIB_set_crlstore_path},
                 {ctx->crypto_lib_path, cr_LIB_set_crypto_path}};
  uint32_t rc = CR_OK;
  // A folder that is empty or does not exist is passed over without an error, leaving the resource
  // list's own setting for it. After a setter fails, the rest are skipped and the failure is
  // handled below.
  for (const folder &f : folders)
    if (rc == CR_OK && is_folder(f.path)) rc = f.set(settings, f.path.c_str(), f.path.size());
  // Role 1 alone asks for the officer role; with other values the list keeps the role it came
  // with.
  if (rc == CR_OK && ctx->role == 1) rc = cr_LIB_set_officer_role(settings);
  if (rc == CR_OK) rc = cr_LIB_load(settings, &crypto->lib);
  // Must be tested before the general failure check, because this outcome still leads to a usable
  // context.
  if (rc == CR_ALREADY_INITIALIZED) {
    // Another object of the process made the context: share it.
    cr_free_resource_list(settings);
    // The list is already freed and null is passed, so the folders, FIPS choice and role in ctx
    // play no part here: the settings of the first load stay in force.
    return cr_LIB_load(nullptr, &crypto->lib) == CR_OK ? KO_OK : kBoundaryRefused;
  }
  if (rc != CR_OK) {
    // A failed load leaves the list with this function, so it is freed here. Resetting lib lets
    // the caller try ko_crypto_initialize again on the same object.
    cr_free_resource_list(settings);
    crypto->lib = nullptr;
    return kBoundaryRefused;
  }
  return KO_OK;  // the context owns the settings now
}

KO_API int ko_crypto_deinitialize(ko_crypto_t *crypto) {
  if (crypto == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Gives back this object's reference. With lib null nothing is unloaded, so calling this twice,
  // or before ko_crypto_release, does no harm.
  if (crypto->lib != nullptr) cr_LIB_unload(&crypto->lib);
  crypto->lib = nullptr;
  return KO_OK;
}

KO_API int ko_crypto_release(ko_crypto_t *crypto) {
  if (crypto == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_crypto_deinitialize(crypto);
  delete crypto;
  return KO_OK;
}

// Appends the SHA-256 of the private key's value as lowercase hex text without a terminator. The
// key itself never goes to out.
KO_API int ko_crypto_get_agent_private_key_hash_hex_encode(ko_crypto_t *crypto,
                                                           ko_bytebuffer_t *out) {
  if (crypto == nullptr || out == nullptr || crypto->lib == nullptr) return KO_ERROR_BAD_ARGUMENT;
  cr_rkey_t *key = nullptr;
  int rc = load_agent_key(crypto->lib, &key);
  if (rc != KO_OK) return rc;
  cr_item_t *value = nullptr;
  cr_digest_t *digest = nullptr;
  unsigned char *bytes = nullptr;
  uint32_t len = 0;
  // Holds for a failure at whichever step of the chain below, the allocation included; append's
  // own result replaces it once the digest is there.
  rc = kBoundaryRefused;
  // Each step needs the one before it: the length is read first to size the buffer that receives
  // the value. The pointers start as null so that the cleanup can tell which steps were reached.
  if (cr_ITEM_new(&value) == CR_OK &&
      cr_RKEY_get_info(crypto->lib, key, CR_RKEY_INFO_VALUE, value) == CR_OK &&
      cr_ITEM_get_len(value, &len) == CR_OK && len > 0 &&
      (bytes = new (std::nothrow) unsigned char[len]) != nullptr &&
      cr_ITEM_get_data(value, bytes) == CR_OK &&
      cr_DIGEST_new(crypto->lib, CR_DIGEST_SHA256, &digest) == CR_OK) {
    unsigned char md[KO_CRYPTO_SHA256_LENGTH];
    uint32_t md_len = sizeof md;
    if (cr_DIGEST_buffer(digest, bytes, len, md, &md_len) == CR_OK && md_len == sizeof md) {
      char hex[KO_CRYPTO_AGENT_KEY_HASH_LENGTH + 1];
      // Each byte takes two characters and snprintf adds a zero that the next round overwrites;
      // the byte 0x0a becomes "0a". The last zero falls in the extra element of hex and is not
      // appended.
      for (size_t i = 0; i < sizeof md; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
      rc = append(out, hex, KO_CRYPTO_AGENT_KEY_HASH_LENGTH);
    }
  }
  if (bytes != nullptr) {
    std::memset(bytes, 0, len);
    delete[] bytes;
  }
  if (digest != nullptr) cr_DIGEST_free(digest);
  if (value != nullptr) cr_ITEM_free(value);
  cr_RKEY_free(crypto->lib, key);
  return rc;
}

KO_API int ko_crypto_hash_create(ko_crypto_t *crypto, int algorithm, ko_crypto_hash_t **hash) {
  if (crypto == nullptr || hash == nullptr || crypto->lib == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (algorithm != KO_CRYPTO_HASH_SHA256) return KO_ERROR_UNSUPPORTED_VALUE;
  auto *h = new (std::nothrow) ko_crypto_hash_s();
  if (h == nullptr) return KO_ERROR_NO_MEMORY;
  // The hash object is handed out only with a working digest, so the other hash functions use it
  // without checking.
  if (cr_DIGEST_new(crypto->lib, CR_DIGEST_SHA256, &h->digest) != CR_OK) {
    delete h;
    return kBoundaryRefused;
  }
  *hash = h;
  return KO_OK;
}

// Does an update and a final in one call on the object's digest, sharing both helpers with the
// stepwise functions.
KO_API int ko_crypto_hash_buffer(ko_crypto_hash_t *hash, const void *data, size_t length,
                                 ko_bytebuffer_t *out) {
  if (hash == nullptr || out == nullptr || (data == nullptr && length > 0))
    return KO_ERROR_BAD_ARGUMENT;
  int rc = digest_slices(hash->digest, static_cast<const unsigned char *>(data), length);
  return rc == KO_OK ? digest_final(hash->digest, out) : rc;
}

KO_API int ko_crypto_hash_data_update(ko_crypto_hash_t *hash, const void *data, size_t length) {
  if (hash == nullptr || (data == nullptr && length > 0)) return KO_ERROR_BAD_ARGUMENT;
  return digest_slices(hash->digest, static_cast<const unsigned char *>(data), length);
}

KO_API int ko_crypto_hash_data_final(ko_crypto_hash_t *hash, ko_bytebuffer_t *out) {
  if (hash == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return digest_final(hash->digest, out);
}

KO_API int ko_crypto_hash_release(ko_crypto_hash_t *hash) {
  if (hash == nullptr) return KO_ERROR_BAD_ARGUMENT;
  cr_DIGEST_free(hash->digest);
  delete hash;
  return KO_OK;
}

KO_API int ko_crypto_hex_decode(const char *hex, size_t length, unsigned char *out,
                                size_t capacity) {
  // Length counts characters, so 64 of them need a capacity of 32. An odd length is refused before
  // anything is written; a length of 0 succeeds and writes nothing.
  if (hex == nullptr || out == nullptr || length % 2 != 0 || length / 2 > capacity)
    return KO_ERROR_BAD_ARGUMENT;
  for (size_t i = 0; i < length; i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    // Decoding goes straight into out, so when a bad digit turns up the bytes before it have
    // already been written. Callers should ignore out unless the answer is KO_OK.
    if (hi < 0 || lo < 0) return KO_ERROR_BAD_ARGUMENT;
    // The first digit is the high half: "4f" gives 4 and 15, so 4 * 16 + 15 = 79.
    out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return KO_OK;
}

KO_API int ko_crypto_cms_create(ko_crypto_t *crypto, ko_crypto_cms_t **cms) {
  if (crypto == nullptr || cms == nullptr || crypto->lib == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *c = new (std::nothrow) ko_crypto_cms_s();
  if (c == nullptr) return KO_ERROR_NO_MEMORY;
  c->lib = crypto->lib;
  *cms = c;
  return KO_OK;
}

KO_API int ko_crypto_cms_verify(ko_crypto_cms_t *cms, const ko_bytebuffer_t *signature,
                                int *verified) {
  if (cms == nullptr || signature == nullptr || verified == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *verified = 0;
  // The result of an earlier verification goes first, so that after a failure the getters cannot
  // answer with the names and manifest of a previous signature.
  if (cms->result != nullptr) {
    cr_AUTH_R_free(cms->result);
    cms->result = nullptr;
  }
  const size_t size = ko_bytebuffer_get_size(signature);
  // The boundary takes a 32-bit length, and the cast below would cut a larger size short.
  if (size == 0 || size > UINT32_MAX) return kBadInput;
  cr_item_t *item = nullptr;
  if (cr_ITEM_new(&item) != CR_OK) return KO_ERROR_NO_MEMORY;
  cr_auth_t *auth = nullptr;
  int rc = kBadInput;
  if (cr_ITEM_set_data(item, ko_bytebuffer_get_bytes(signature), static_cast<uint32_t>(size)) ==
          CR_OK &&
      cr_AUTH_new_ex(cms->lib, item, &auth) == CR_OK) {
    uint32_t ok = 0;
    // From here the signature has been parsed and the call counts as successful; the outcome is in
    // *verified alone. A caller must check both, because a signature that fails verification also
    // returns KO_OK.
    rc = KO_OK;
    if (cr_AUTH_verify(auth, &ok) == CR_OK && ok != 0) {
      // A verified signature without a manifest or signer names is of no
      // use to a caller: it counts as not verified.
      if (cr_AUTH_get_result(auth, &cms->result) == CR_OK) *verified = 1;
    }
  }
  if (auth != nullptr) cr_AUTH_free(auth);
  cr_ITEM_free(item);
  return rc;
}

// Like the two name getters below, this needs a prior ko_crypto_cms_verify that set *verified to
// 1, and answers KO_ERROR_NOT_FOUND without one.
KO_API int ko_crypto_cms_get_auth_manifest(ko_crypto_cms_t *cms, const char **manifest) {
  if (cms == nullptr || manifest == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (cms->result == nullptr) return KO_ERROR_NOT_FOUND;
  return cr_AUTH_R_get_manifest(cms->result, manifest) == CR_OK ? KO_OK : KO_ERROR_NOT_FOUND;
}

KO_API int ko_crypto_cms_get_issuer_name(ko_crypto_cms_t *cms, const char **issuer) {
  if (cms == nullptr || issuer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (cms->result == nullptr) return KO_ERROR_NOT_FOUND;
  return cr_AUTH_R_get_issuer_common_name(cms->result, issuer) == CR_OK ? KO_OK
                                                                        : KO_ERROR_NOT_FOUND;
}

KO_API int ko_crypto_cms_get_subject_name(ko_crypto_cms_t *cms, const char **subject) {
  if (cms == nullptr || subject == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (cms->result == nullptr) return KO_ERROR_NOT_FOUND;
  return cr_AUTH_R_get_subject_common_name(cms->result, subject) == CR_OK ? KO_OK
                                                                          : KO_ERROR_NOT_FOUND;
}

KO_API int ko_crypto_cms_release(ko_crypto_cms_t *cms) {
  if (cms == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (cms->result != nullptr) cr_AUTH_R_free(cms->result);
  delete cms;
  return KO_OK;
}

KO_API int ko_crypto_decrypt_create(ko_crypto_t *crypto, int kind,
                                    ko_crypto_decrypt_t **decryptor) {
  if (crypto == nullptr || decryptor == nullptr || crypto->lib == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  // Only kind 0 is supported: the agent's own key with RSA and PKCS#1 padding.
  if (kind != 0) return KO_ERROR_UNSUPPORTED_VALUE;
  cr_rkey_t *key = nullptr;
  int rc = load_agent_key(crypto->lib, &key);
  if (rc != KO_OK) return rc;
  auto *d = new (std::nothrow) ko_crypto_decrypt_s();
  // Stands if the allocation failed; otherwise the outcome of making the cipher replaces it.
  rc = KO_ERROR_NO_MEMORY;
  if (d != nullptr)
    rc = cr_CIPHER_new(crypto->lib, key, CR_ALG_RSA_PKCS1, nullptr, 0, CR_DECRYPT, &d->cipher) ==
                 CR_OK
             ? KO_OK
             : kBoundaryRefused;
  // The key is freed whether or not the cipher was made, so both outcomes share this line ahead of
  // the error check.
  cr_RKEY_free(crypto->lib, key);
  if (rc != KO_OK) {
    delete d;
    return rc;
  }
  *decryptor = d;
  return KO_OK;
}

KO_API int ko_crypto_decode_and_decrypt(ko_crypto_decrypt_t *decryptor, const char *text,
                                        size_t length, ko_bytebuffer_t *out) {
  if (decryptor == nullptr || text == nullptr || out == nullptr || length == 0)
    return KO_ERROR_BAD_ARGUMENT;
  try {
    std::vector<unsigned char> sealed;
    if (!base64_decode(text, length, sealed)) return kBadInput;
    // With PKCS#1 padding the plain text is shorter than the sealed block, so a buffer of the
    // sealed size is enough. plain_len passes that size in and brings the real length back, and
    // only that many bytes are appended.
    std::vector<unsigned char> plain(sealed.size());
    uint32_t plain_len = static_cast<uint32_t>(plain.size());
    int rc = kBadInput;
    if (cr_CIPHER_decrypt_buffer(decryptor->cipher, sealed.data(),
                                 static_cast<uint32_t>(sealed.size()), plain.data(),
                                 &plain_len) == CR_OK)
      rc = append(out, plain.data(), plain_len);
    std::memset(plain.data(), 0, plain.size());
    return rc;
  } catch (const std::bad_alloc &) {
    // The vectors can throw when memory runs out, and an exception must not cross the C interface.
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_crypto_decrypt_release(ko_crypto_decrypt_t *decryptor) {
  if (decryptor == nullptr) return KO_ERROR_BAD_ARGUMENT;
  cr_CIPHER_free(decryptor->cipher);
  delete decryptor;
  return KO_OK;
}

}  // extern "C"
