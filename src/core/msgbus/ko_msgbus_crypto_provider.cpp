// The bus's crypto provider over the agent crypto library, bound by name.
#include "core/msgbus/ko_msgbus_crypto_provider.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_bytebuffer.h"
#include "ko/ko_conf.h"
#include "ko/ko_crypto.h"
#include "utils/common/ko_temp_buffer_text.h"

namespace {

// Fills a table of operations, kOps, that hash buffers and files, check signature files, decode
// hex and fetch the agent key hash, by calling functions looked up by name at run time. Most
// operations start with op_get, which loads the function table and makes the crypto object on
// first use, then pick their functions with fn. The table is shared by the whole process, so
// loading it happens under the dispatcher lock, held through Lock. Teardown takes crypto_in_use
// first and that lock second, and op_cms_verify follows the same order, so the two cannot
// deadlock. The reference count decides when op_release tears everything down.
constexpr const char kGroup[] = "kocrypto";
constexpr const char kProduct[] = "ORXAGENT3000";
// op_hash_file takes the lock once per chunk when it locks at all, so a smaller value means more
// locking and a larger one means longer holds.
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kSigChunk = 2048;

// The crypto library's table, in this order; the bus calls the first 30.
// Names the library does not export stay unresolved and answer 705.
enum Fn {
  kCtxCreate,
  kCtxSetFipsMode,
  kCtxSetAgentMode,
  kCtxSetRole,
  kCtxSetLogger,
  kCtxSetKeystore,
  kCtxSetCertstore,
  kCtxSetCrlstore,
  kCtxSetCryptoLibPath,
  kCtxRelease,
  kCreate,
  kInitialize,
  kDeinitialize,
  kRelease,
  kAgentKeyHashHex,
  kHashCreate,
  kHashBuffer,
  kHashDataUpdate,
  kHashDataFinal,
  kHashRelease,
  kHexDecode,
  kCmsCreate,
  kCmsVerify,
  kCmsGetAuthManifest,
  kCmsGetIssuerName,
  kCmsGetSubjectName,
  kCmsRelease,
  kDecryptCreate,
  kDecodeAndDecrypt,
  kDecryptRelease,
  kFnCount = 59
};

// Position alone ties a name to its enumerator: kHexDecode is 20 and kNames[20] is
// "ko_crypto_hex_decode". A name added to or removed from one list but not the other makes fn
// return a different function for all later entries. Names past position 29 have no enumerator but
// count towards the 59 given to the loader.
const char *const kNames[kFnCount] = {
    "ko_crypto_ctx_create",
    "ko_crypto_ctx_set_fips_mode",
    "ko_crypto_ctx_set_agent_mode",
    "ko_crypto_ctx_set_role",
    "ko_crypto_ctx_set_logger",
    "ko_crypto_ctx_set_keystore",
    "ko_crypto_ctx_set_certstore",
    "ko_crypto_ctx_set_crlstore",
    "ko_crypto_ctx_set_crypto_lib_path",
    "ko_crypto_ctx_release",
    "ko_crypto_create",
    "ko_crypto_initialize",
    "ko_crypto_deinitialize",
    "ko_crypto_release",
    "ko_crypto_get_agent_private_key_hash_hex_encode",
    "ko_crypto_hash_create",
    "ko_crypto_hash_buffer",
    "ko_crypto_hash_data_update",
    "ko_crypto_hash_data_final",
    "ko_crypto_hash_release",
    "ko_crypto_hex_decode",
    "ko_crypto_cms_create",
    "ko_crypto_cms_verify",
    "ko_crypto_cms_get_auth_manifest",
    "ko_crypto_cms_get_issuer_name",
    "ko_crypto_cms_get_subject_name",
    "ko_crypto_cms_release",
    "ko_crypto_decrypt_create",
    "ko_crypto_decode_and_decrypt",
    "ko_crypto_decrypt_release",
    "ko_crypto_encrypt_create",
    "ko_crypto_encrypt_and_encode",
    "ko_crypto_encrypt_release",
    "ko_crypto_sign_create",
    "ko_crypto_sign_buffer",
    "ko_crypto_sign_release",
    "ko_crypto_verify_create",
    "ko_crypto_verify_buffer",
    "ko_crypto_verify_release",
    "ko_crypto_hmac_create",
    "ko_crypto_hmac_buffer",
    "ko_crypto_hmac_release",
    "ko_crypto_random_bytes",
    "ko_crypto_hex_encode",
    "ko_crypto_base64_encode",
    "ko_crypto_base64_decode",
    "ko_crypto_get_agent_public_key",
    "ko_crypto_get_agent_certificate",
    "ko_crypto_generate_agent_key",
    "ko_crypto_import_agent_key",
    "ko_crypto_delete_agent_key",
    "ko_crypto_add_cert",
    "ko_crypto_remove_cert",
    "ko_crypto_add_crl",
    "ko_crypto_remove_crl",
    "ko_crypto_cms_get_signer_cert",
    "ko_crypto_ctx_get_fips_mode",
    "ko_crypto_get_version",
    "ko_crypto_self_test",
};

// Process-wide, filled and cleared by the dispatcher; read and written only
// with the dispatcher lock held.
void **g_table = nullptr;

// Casts a table slot to the signature the caller names. Nothing checks that signature against the
// library's own, so the type written at each call must match it exactly. The result is null both
// before the table is loaded and for an unresolved name, so callers test it before the call.
template <typename F>
F fn(Fn index) {
  return g_table != nullptr ? reinterpret_cast<F>(g_table[index]) : nullptr;
}

// Holds the dispatcher lock for a scope (none for a host-supplied object).
class Lock {
 public:
  // With take false, held_ stays null and the destructor does nothing, so callers can declare a
  // Lock unconditionally and let needs_lock decide.
  explicit Lock(bool take) {
    if (take) ko_dispatcher_lock(&held_);
  }
  ~Lock() {
    if (held_ != nullptr) ko_dispatcher_unlock(held_);
  }
  // A copy would unlock the same dispatcher a second time.
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  ko_dispatcher_t *held_ = nullptr;
};

// Every provider that uses the library holds one reference on it, so that
// one provider's release does not unload it under another. Lock held.
int ensure_table(ko_msgbus_crypto_provider_t *p) {
  // Both conditions matter: a table that another provider loaded does not count until this one has
  // taken its own reference through the load below.
  if (p->holds_library && g_table != nullptr) return KO_OK;
  const int rc = ko_dispatcher_load_library(kGroup, kProduct, ko::msgbus::os_crypto_library_name(),
                                            nullptr, kNames, &g_table, kFnCount);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to load %s, %d",
                  ko::msgbus::os_crypto_library_name(), rc);
    // The loader's own code goes to the log only; callers see one code for any failure to load.
    return KO_ERROR_DISPATCHER_NO_FUNCTION;
  }
  // Set as soon as the load succeeds, even if the table pointer is null, because op_release uses
  // this flag to decide whether an unload is owed.
  p->holds_library = true;
  return g_table != nullptr ? KO_OK : KO_ERROR_DISPATCHER_NO_FUNCTION;
}

// Tears down the provider's own object. Held: crypto_in_use exclusively
// (no signature object made from it verifies any more), taken first, and
// then the lock.
void drop_own_crypto(ko_msgbus_crypto_provider_t *p) {
  // Does nothing for a host's object or when none was made, so callers may call it without
  // checking first.
  if (p->crypto == nullptr || p->owns_crypto == 0) return;
  auto deinit = fn<int (*)(ko_crypto_t *)>(kDeinitialize);
  auto release = fn<int (*)(ko_crypto_t *)>(kRelease);
  // Deinitialize comes before release because release gives up the object that deinitialize works
  // on.
  if (deinit != nullptr) deinit(static_cast<ko_crypto_t *>(p->crypto));
  if (release != nullptr) release(static_cast<ko_crypto_t *>(p->crypto));
  p->crypto = nullptr;
  p->owns_crypto = 0;
}

// Makes and initialises the provider's own crypto object; called by op_get with the dispatcher
// lock held. Each step runs only if rc is still KO_OK, so the first failure falls through to one
// cleanup block. p->crypto is set only at the end, so after a failure it is still null and the
// next operation tries again.
int make_crypto(ko_msgbus_crypto_provider_t *p) {
  const std::string lib_path = ko::temp_buffer_text(ko_conf_get_crypto_lib_path);
  const std::string certstore = ko::temp_buffer_text(ko_conf_get_certstore_path);
  const std::string keystore = ko::temp_buffer_text(ko_conf_get_keystore_path);
  const std::string crlstore = ko::temp_buffer_text(ko_conf_get_crlstore_path);
  int rc = ensure_table(p);
  auto create = fn<int (*)(ko_crypto_t **)>(kCreate);
  auto ctx_create = fn<int (*)(ko_crypto_ctx_t **)>(kCtxCreate);
  auto set_agent = fn<int (*)(ko_crypto_ctx_t *, int)>(kCtxSetAgentMode);
  auto set_fips = fn<int (*)(ko_crypto_ctx_t *, int)>(kCtxSetFipsMode);
  auto set_lib = fn<int (*)(ko_crypto_ctx_t *, const char *)>(kCtxSetCryptoLibPath);
  auto set_cert = fn<int (*)(ko_crypto_ctx_t *, const char *)>(kCtxSetCertstore);
  auto set_crl = fn<int (*)(ko_crypto_ctx_t *, const char *)>(kCtxSetCrlstore);
  auto set_key = fn<int (*)(ko_crypto_ctx_t *, const char *)>(kCtxSetKeystore);
  auto initialize = fn<int (*)(ko_crypto_ctx_t *, ko_crypto_t *)>(kInitialize);
  auto ctx_release = fn<int (*)(ko_crypto_ctx_t *)>(kCtxRelease);
  // The functions are checked together before the first object is made, so a missing one cannot
  // leave a half-built object behind.
  if (rc == KO_OK &&
      (create == nullptr || ctx_create == nullptr || set_agent == nullptr || set_fips == nullptr ||
       set_lib == nullptr || set_cert == nullptr || set_crl == nullptr || set_key == nullptr ||
       initialize == nullptr || ctx_release == nullptr))
    rc = KO_ERROR_DISPATCHER_NO_FUNCTION;
  ko_crypto_t *crypto = nullptr;
  if (rc == KO_OK) rc = create(&crypto);
  ko_crypto_ctx_t *ctx = nullptr;
  if (rc == KO_OK) rc = ctx_create(&ctx);
  if (rc == KO_OK) {
    set_agent(ctx, 0);
    set_fips(ctx, 0);
    set_lib(ctx, lib_path.c_str());
    set_cert(ctx, certstore.c_str());
    set_crl(ctx, crlstore.c_str());
    set_key(ctx, keystore.c_str());
    rc = initialize(ctx, crypto);
    // The context is needed only to pass the settings to initialize, so it is released here
    // whether that call succeeded or not.
    ctx_release(ctx);
  }
  // Reached with crypto null if the load or create failed, and with crypto set if a later step
  // did; only the second case has something to release.
  if (rc != KO_OK) {
    auto release = fn<int (*)(ko_crypto_t *)>(kRelease);
    if (crypto != nullptr && release != nullptr) release(crypto);
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to create crypto object, %d", rc);
    return rc;
  }
  p->crypto = crypto;
  p->owns_crypto = 1;
  KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_DEBUG, "created crypto object successfully");
  return KO_OK;
}

// Gives the crypto object to use, making it if there is none. It is both the last slot of kOps and
// the first step of the other operations that need the object. Those may already hold the
// dispatcher lock when they call, so this second locking relies on the lock being recursive. The
// caller gets a plain pointer that stays the provider's or the host's, with no reference added.
int op_get(ko_msgbus_crypto_provider_t *p, void **crypto) {
  if (p == nullptr || crypto == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Taken once per provider and given back in op_release.
  if (p->dispatcher == nullptr) {
    const int rc = ko_dispatcher_initialize(nullptr, &p->dispatcher);
    if (rc != KO_OK) return rc;
  }
  Lock lock(true);
  int rc = KO_OK;
  if (p->crypto == nullptr) {
    rc = make_crypto(p);
  } else if (p->owns_crypto == 0) {
    rc = ensure_table(p);  // the host's object is driven through the same table
  }
  if (rc != KO_OK) return rc;
  *crypto = p->crypto;
  return KO_OK;
}

// The lock a slot 1-4 operation holds: none for a host-supplied object.
bool needs_lock(const ko_msgbus_crypto_provider_t *p) {
  // True while no object exists, since the operation will then make the provider's own, and true
  // for that object later. False only when crypto is set and owns_crypto is 0.
  return !(p->crypto != nullptr && p->owns_crypto == 0);
}

// Releases the byte buffer on every way out of a scope. bb starts null, so a scope left before the
// buffer was created releases nothing.
struct ScopedBytes {
  ko_bytebuffer_t *bb = nullptr;
  ~ScopedBytes() {
    if (bb != nullptr) ko_bytebuffer_release(bb);
  }
};

// Writes exactly 64 characters to out and no terminator, so out must not be read as a C string. On
// failure out is left untouched.
int op_agent_key_hash(ko_msgbus_crypto_provider_t *p, char out[64]) {
  if (p == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  Lock lock(needs_lock(p));
  void *crypto = nullptr;
  int rc = op_get(p, &crypto);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR,
                  "failed to get underlying crypto object for agent key, %d", rc);
    return rc;
  }
  ScopedBytes buf;
  rc = ko_bytebuffer_create(64, &buf.bb);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to create byte buffer, %d", rc);
    return rc;
  }
  auto get_hash = fn<int (*)(ko_crypto_t *, ko_bytebuffer_t *)>(kAgentKeyHashHex);
  rc = get_hash != nullptr ? get_hash(static_cast<ko_crypto_t *>(crypto), buf.bb)
                           : KO_ERROR_DISPATCHER_NO_FUNCTION;
  // A shorter result would make the copy below read past the bytes the library wrote. A longer one
  // is accepted and cut to its first 64.
  if (rc == KO_OK && ko_bytebuffer_get_size(buf.bb) < 64) rc = KO_ERROR_INTERNAL;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to  get agent key hash, %d", rc);
    return rc;
  }
  std::memcpy(out, ko_bytebuffer_get_bytes(buf.bb), 64);
  return KO_OK;
}

// Hashes in one call while holding the lock, if one is needed, for the whole buffer; op_hash_file
// is the variant that lets go between chunks. Null data is accepted with length 0, the hash of
// empty input.
int op_digest(ko_msgbus_crypto_provider_t *p, const void *data, size_t length,
              unsigned char out[32]) {
  if (p == nullptr || out == nullptr || (data == nullptr && length > 0))
    return KO_ERROR_BAD_ARGUMENT;
  Lock lock(needs_lock(p));
  void *crypto = nullptr;
  int rc = op_get(p, &crypto);
  if (rc != KO_OK) return rc;
  auto create = fn<int (*)(ko_crypto_t *, int, ko_crypto_hash_t **)>(kHashCreate);
  auto hash_buffer =
      fn<int (*)(ko_crypto_hash_t *, const void *, size_t, ko_bytebuffer_t *)>(kHashBuffer);
  auto release = fn<int (*)(ko_crypto_hash_t *)>(kHashRelease);
  if (create == nullptr || hash_buffer == nullptr || release == nullptr)
    return KO_ERROR_DISPATCHER_NO_FUNCTION;
  ko_crypto_hash_t *hash = nullptr;
  rc = create(static_cast<ko_crypto_t *>(crypto), KO_CRYPTO_HASH_SHA256, &hash);
  if (rc != KO_OK) return rc;
  ScopedBytes buf;
  // From here on failures are carried in rc instead of returning at once, so that release(hash)
  // below runs on each path.
  rc = ko_bytebuffer_create(32, &buf.bb);
  if (rc == KO_OK) rc = hash_buffer(hash, data, length, buf.bb);
  if (rc == KO_OK && ko_bytebuffer_get_size(buf.bb) != 32) rc = KO_ERROR_INTERNAL;
  if (rc == KO_OK) std::memcpy(out, ko_bytebuffer_get_bytes(buf.bb), 32);
  release(hash);
  return rc;
}

// The file is read without the lock, which is taken for each step of the
// hash only: a big file hashed on one thread does not hold every other
// crypto operation of the process for as long as it is read.
int op_hash_file(ko_msgbus_crypto_provider_t *p, int fd, unsigned char out[32]) {
  if (p == nullptr || out == nullptr || fd <= 0) return KO_ERROR_BAD_ARGUMENT;
  // Decided once, before op_get can make an object, and reused for each step, so that all steps of
  // one hash lock the same way.
  const bool locked = needs_lock(p);
  ko_crypto_hash_t *hash = nullptr;
  // Looked up once under the lock and kept, so the loop does not read the shared table again.
  int (*update)(ko_crypto_hash_t *, const void *, size_t) = nullptr;
  int (*final)(ko_crypto_hash_t *, ko_bytebuffer_t *) = nullptr;
  int (*release)(ko_crypto_hash_t *) = nullptr;
  int rc = KO_OK;
  {
    Lock lock(locked);
    void *crypto = nullptr;
    rc = op_get(p, &crypto);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR,
                    "failed to get underlying crypto object for hash calculation, %d", rc);
      return rc;
    }
    auto create = fn<int (*)(ko_crypto_t *, int, ko_crypto_hash_t **)>(kHashCreate);
    update = fn<int (*)(ko_crypto_hash_t *, const void *, size_t)>(kHashDataUpdate);
    final = fn<int (*)(ko_crypto_hash_t *, ko_bytebuffer_t *)>(kHashDataFinal);
    release = fn<int (*)(ko_crypto_hash_t *)>(kHashRelease);
    if (create == nullptr || update == nullptr || final == nullptr || release == nullptr)
      return KO_ERROR_DISPATCHER_NO_FUNCTION;
    rc = create(static_cast<ko_crypto_t *>(crypto), KO_CRYPTO_HASH_SHA256, &hash);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to create hash object for %d, %d", fd, rc);
      return rc;
    }
  }
  // A failed allocation sets rc rather than returning, because the hash object already exists and
  // has to reach release at the end.
  unsigned char *chunk = new (std::nothrow) unsigned char[kFileChunk];
  if (chunk == nullptr) rc = KO_ERROR_NO_MEMORY;
  // The digest covers the file from its first byte, whatever the offset the
  // descriptor arrived with; a read error fails rather than ending the input.
  int64_t offset = 0;
  // Reads by explicit offset until a read gives 0. With full reads, a file of 100000 bytes gives
  // 65536, then 34464, then 0 at offset 100000. An empty file gives 0 at once, so final runs with
  // no update before it.
  while (rc == KO_OK) {
    const int64_t n = ko::msgbus::os_read_at(fd, chunk, kFileChunk, offset);
    if (n == 0) break;
    if (n < 0) {
      rc = KO_ERROR_MSGBUS_IO;
      break;
    }
    Lock lock(locked);
    rc = update(hash, chunk, static_cast<size_t>(n));
    offset += n;
  }
  delete[] chunk;
  // Covers final and release. buf is declared after it, so it is destroyed first, while the lock
  // is still held.
  Lock lock(locked);
  ScopedBytes buf;
  if (rc == KO_OK) rc = ko_bytebuffer_create(32, &buf.bb);
  if (rc == KO_OK) rc = final(hash, buf.bb);
  if (rc == KO_OK && ko_bytebuffer_get_size(buf.bb) != 32) rc = KO_ERROR_INTERNAL;
  if (rc == KO_OK)
    std::memcpy(out, ko_bytebuffer_get_bytes(buf.bb), 32);
  else
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to  calculate hash  for %d, %d", fd, rc);
  release(hash);
  return rc;
}

// Copies text with its terminator into the caller's buffer. Null becomes an empty string, so the
// caller always gets a terminated one.
void copy_text(ko_temp_buffer_t *out, const char *text) {
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text);
  ko_temp_buffer_reserve(out, n + 1);
  std::memcpy(ko_temp_buffer_get(out), text, n + 1);
}

// Reads the signature file into memory, makes a signature object from it under the lock, then
// verifies without the lock. KO_OK means only that the check ran: a signature that does not verify
// also returns KO_OK, with *verified left at 0. Callers must test both values, and the three texts
// are filled in only when *verified is 1.
int op_cms_verify(ko_msgbus_crypto_provider_t *p, int fd, ko_temp_buffer_t *manifest,
                  ko_temp_buffer_t *issuer, ko_temp_buffer_t *subject, int *verified) {
  if (p == nullptr || fd <= 0 || manifest == nullptr || issuer == nullptr || subject == nullptr ||
      verified == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  *verified = 0;
  // The file is read before the lock is taken: a read that waits (on a
  // peer's file system that holds it) holds no other crypto operation of
  // the process.
  ScopedBytes buf;
  int rc = ko_bytebuffer_create(kSigChunk, &buf.bb);
  if (rc != KO_OK)
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "byte buffer creation failed for cms, rc %d", rc);
  unsigned char chunk[kSigChunk];
  int64_t offset = 0;
  while (rc == KO_OK) {
    const int64_t n = ko::msgbus::os_read_at(fd, chunk, sizeof chunk, offset);
    if (n == 0) break;
    const size_t total = static_cast<size_t>(offset) + static_cast<size_t>(n);
    // The limit is checked before the chunk is stored. With full reads, a file of 262144 bytes
    // passes in 128 chunks, while one byte more makes total 262145 and fails. For a negative n the
    // total is meaningless, but n < 0 is tested first and again when the code is chosen.
    if (n < 0 || total > kKoMsgbusMaxSignatureFile) {
      rc = n < 0 ? KO_ERROR_MSGBUS_IO : KO_ERROR_BUFFER_CAPACITY;
    } else {
      // Grows the buffer to the running total before appending: a file of 5000 bytes asks for
      // 2048, then 4096, then 5000.
      rc = ko_bytebuffer_reserve(buf.bb, total);
      if (rc == KO_OK) rc = ko_bytebuffer_append_bytes(buf.bb, chunk, static_cast<size_t>(n));
    }
    if (rc != KO_OK)
      KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "cms reading failed for sig fd %d, rc %d", fd, rc);
    offset += n;
  }
  if (rc != KO_OK) return rc;
  // Only the signature object is made under the lock. Its verification
  // parses the file and builds and checks a chain for each signer record:
  // milliseconds for a real file, more for whatever a peer's file of up to
  // kKoMsgbusMaxSignatureFile holds, all of which is the peer check's own
  // time on its hashing thread, not the lock every check of the process
  // needs. The signature object uses only the library context of the
  // crypto object, which lasts while that object stays initialised: the
  // provider's own object is kept from being torn down until it is done.
  int (*verify)(ko_crypto_cms_t *, const ko_bytebuffer_t *, int *) = nullptr;
  int (*get_manifest)(ko_crypto_cms_t *, const char **) = nullptr;
  int (*get_issuer)(ko_crypto_cms_t *, const char **) = nullptr;
  int (*get_subject)(ko_crypto_cms_t *, const char **) = nullptr;
  int (*release)(ko_crypto_cms_t *) = nullptr;
  ko_crypto_cms_t *cms = nullptr;
  // Taken before the lock, as the teardown takes it (the lock's release
  // takes the dispatcher's mutex once more).
  std::shared_lock<std::shared_mutex> in_use(p->crypto_in_use);
  {
    Lock lock(needs_lock(p));
    void *crypto = nullptr;
    rc = op_get(p, &crypto);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to get underlying crypto object, %d", rc);
      return rc;
    }
    auto create = fn<int (*)(ko_crypto_t *, ko_crypto_cms_t **)>(kCmsCreate);
    // decltype takes the signature from the variable declared above, so the two cannot drift
    // apart.
    verify = fn<decltype(verify)>(kCmsVerify);
    get_manifest = fn<decltype(get_manifest)>(kCmsGetAuthManifest);
    get_issuer = fn<decltype(get_issuer)>(kCmsGetIssuerName);
    get_subject = fn<decltype(get_subject)>(kCmsGetSubjectName);
    release = fn<decltype(release)>(kCmsRelease);
    if (create == nullptr || verify == nullptr || get_manifest == nullptr ||
        get_issuer == nullptr || get_subject == nullptr || release == nullptr)
      return KO_ERROR_DISPATCHER_NO_FUNCTION;
    rc = create(static_cast<ko_crypto_t *>(crypto), &cms);
    if (rc != KO_OK) return rc;
  }
  int ok = 0;
  rc = verify(cms, buf.bb, &ok);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "cms verify failed for sig fd %d, rc %d", fd, rc);
  } else if (ok == 0) {
    KO_MSGBUS_LOG(p->logger, KO_LOG_SEV_ERROR, "failed to verify signature file %d, rc %d", fd, 0);
  } else {
    const char *m = nullptr, *i = nullptr, *s = nullptr;
    // Each pointer starts as null, so a text the library does not supply is copied out as an empty
    // string.
    get_manifest(cms, &m);
    get_issuer(cms, &i);
    get_subject(cms, &s);
    // The texts come from cms, so they are copied before release(cms) gives it up.
    copy_text(manifest, m);
    copy_text(issuer, i);
    copy_text(subject, s);
    *verified = 1;
  }
  release(cms);
  return rc;
}

// Needs the function table but no crypto object, so it calls ensure_table directly instead of
// op_get and takes the lock even when the host supplied an object.
int op_hex_decode(ko_msgbus_crypto_provider_t *p, const char *hex, size_t length,
                  unsigned char *out, size_t capacity) {
  if (p == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The table is resolved and read under the lock, as everywhere else.
  Lock lock(true);
  int rc = ensure_table(p);
  if (rc != KO_OK) return rc;
  auto decode = fn<int (*)(const char *, size_t, unsigned char *, size_t)>(kHexDecode);
  return decode != nullptr ? decode(hex, length, out, capacity) : KO_ERROR_DISPATCHER_NO_FUNCTION;
}

int op_release(ko_msgbus_crypto_provider_t *p) {
  if (p == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means this
  // was the last. acq_rel makes the other holders' earlier writes visible to the thread that frees
  // the provider.
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  if (p->holds_library) {
    // Waits for running verifications to finish. The block ends before delete p, so the mutex is
    // unlocked before the provider that contains it is destroyed.
    std::unique_lock<std::shared_mutex> unused(p->crypto_in_use);
    Lock lock(true);
    drop_own_crypto(p);
    // Comes after drop_own_crypto, which calls functions inside the library.
    ko_dispatcher_unload_library(kProduct, ko::msgbus::os_crypto_library_name());
  }
  if (p->dispatcher != nullptr) ko_dispatcher_deinitialize(p->dispatcher);
  if (p->logger != nullptr) ko_logger_dec_ref(p->logger);
  delete p;
  return KO_OK;
}

// Filled by position, so the order must match the fields of ko_msgbus_crypto_provider_ops_s. The
// get slot is op_get itself.
const ko_msgbus_crypto_provider_ops_s kOps = {
    op_release, op_agent_key_hash, op_digest, op_hash_file, op_cms_verify, op_hex_decode, op_get};

}  // namespace

int ko_msgbus_agent_crypto_provider_create(ko_msgbus_crypto_provider_t **provider) {
  if (provider == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The empty parentheses zero the plain members, so the provider starts with no crypto object,
  // logger, dispatcher or library reference, while refs starts at 1 for the caller. Nothing is
  // loaded until the first operation.
  auto *p = new (std::nothrow) ko_msgbus_crypto_provider_s();
  if (p == nullptr) return KO_ERROR_NO_MEMORY;
  p->ops = &kOps;
  p->owner = p;
  *provider = p;
  return KO_OK;
}

void ko_msgbus_crypto_provider_acquire(ko_msgbus_crypto_provider_t *provider) {
  // Relaxed order is enough because the caller must already have a live reference; only the
  // decrement in op_release has to order memory.
  if (provider != nullptr) provider->refs.fetch_add(1, std::memory_order_relaxed);
}

int ko_msgbus_agent_crypto_provider_set_logger(ko_msgbus_crypto_provider_t *provider,
                                               ko_logger_t *logger) {
  if (provider == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The new logger is referenced before the old one is dropped, so setting the same logger again
  // cannot free it in between. Null removes the logger.
  if (logger != nullptr) ko_logger_inc_ref(logger);
  if (provider->logger != nullptr) ko_logger_dec_ref(provider->logger);
  provider->logger = logger;
  return KO_OK;
}

int ko_msgbus_agent_crypto_provider_set_crypto(ko_msgbus_crypto_provider_t *provider,
                                               void *crypto) {
  if (provider == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Only an object the provider made is torn down; an earlier host object is simply replaced. The
  // library reference is kept, so the next operation can use the table with the new object.
  // Passing null makes the provider create its own object on next use.
  if (provider->owns_crypto != 0) {
    std::unique_lock<std::shared_mutex> unused(provider->crypto_in_use);
    Lock lock(true);
    drop_own_crypto(provider);
  }
  provider->crypto = crypto;
  provider->owns_crypto = 0;
  return KO_OK;
}
