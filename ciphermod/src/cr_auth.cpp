// Authentication of signed manifests against the certificate and CRL store
// directories, and the CA-bundle check.
#include "cr_auth.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cr_file_utils.h"
#include "cr_internal.h"
#include "cr_openssl_text.h"
#include "utils/common/ko_alloc.h"

namespace {

constexpr size_t kNameBuffer = 4096;  // one path maximum
constexpr int kNameSlack = 8;         // names are cut 8 bytes short of the buffer
constexpr int kSizingChunk = 2048;
constexpr const char kManifestOid[] = "1.3.6.1.4.1.32473.1.777";
constexpr const char kManifestName[] = "Quarno Msgbus authentication";

}  // namespace

// The parsed signature and the state of its check. The object owns p7 but borrows lib, whose
// settings cr_AUTH_verify reads, so lib must outlive it. It is allocated zeroed, so both
// tolerances start switched off.
struct cr_auth_s {
  PKCS7 *p7;
  cr_lib_t *lib;
  // Set when cr_AUTH_verify succeeds; cr_AUTH_get_result refuses to run while it is 0.
  uint16_t verified;
  // This flag and the next are read by cms_cb while the chain is checked, so they have to be set
  // before cr_AUTH_verify.
  uint16_t accept_expired;
  uint16_t accept_not_yet_valid;
};

// Details copied out of a verified signature. manifest is a heap block of its own, while both
// names lie inside the object.
struct cr_auth_result_s {
  char *manifest;
  char issuer[kNameBuffer];
  char subject[kNameBuffer];
};

namespace {

// These deleters let the functions below return early without a cleanup line for every OpenSSL
// object they hold.
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry off the OpenSSL error queue and logs it. The format must hold one %ld for
// the code and then one %s for the text.
void log_openssl_failure(const char *format) {
  unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  log_message(CR_LOG_ERROR, format, static_cast<long>(e), text);
}

// Reads the descriptor twice: the first pass counts the bytes, the second fills a block of that
// size, which then passes to item. Answers status codes. BIO_NOCLOSE leaves the descriptor open
// for the caller.
uint32_t read_signature_from_fd(int fd, cr_item_t *item) {
  BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) {
    log_message(CR_LOG_ERROR, "failed to open signature fd=%d ", fd);
    return CR_FAILURE;
  }
  uint64_t total = 0;
  char chunk[kSizingChunk];
  for (;;) {
    int n = BIO_read(bio.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A read error ends the sizing: the content cannot be known.
      log_message(CR_LOG_ERROR, "failed to read signature fd=%d ", fd);
      return CR_FAILURE;
    }
    total += static_cast<uint64_t>(n);
    // The total is later passed to BIO_read as an int, so a larger one is refused while counting,
    // before memory is asked for.
    if (total > INT32_MAX) return CR_FAILURE;
  }
  // A descriptor BIO answers 0 for a successful rewind, unlike the 1 of many OpenSSL calls. The
  // rewind needs a seekable descriptor; a pipe fails here.
  if (BIO_reset(bio.get()) != 0) {
    log_message(CR_LOG_ERROR, "failed to open signature fd=%d ", fd);
    return CR_FAILURE;
  }
  auto *buf = static_cast<unsigned char *>(ko::mem_calloc(total > 0 ? total : 1, 1));
  if (buf == nullptr) return CR_NO_MEMORY;
  uint64_t got = 0;
  while (got < total) {
    int n = BIO_read(bio.get(), buf + got, static_cast<int>(total - got));
    // The file may have shrunk since it was counted. got then stays below total and the block is
    // refused instead of being handed on half filled.
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got != total || total == 0) {
    log_message(CR_LOG_ERROR, "failed to read file, read bytes = %d , needed bytes = %d",
                static_cast<int>(got), static_cast<int>(total));
    free(buf);
    return CR_FAILURE;
  }
  uint32_t rc = item_take_data(item, buf, static_cast<uint32_t>(total));
  // item owns buf once the call succeeds; after a failure it is still ours to free.
  if (rc != CR_OK) free(buf);
  return rc;
}

// Every entry of dir but "." and "..", in listing order. A directory that
// cannot be listed logs failure (when there is one) and gives no entries.
std::vector<std::string> store_entries(const char *dir, const char *failure) {
  std::vector<std::string> names;
  if (!list_directory(dir, &names)) {
    if (failure != nullptr) log_message(CR_LOG_ERROR, "%s", failure);
    names.clear();
  }
  return names;
}

// Lets load_store_dir handle certificates and CRLs with one loop. load_failure and add_failure are
// formats with one %s; a null dir_failure keeps a failed listing silent.
struct StoreKind {
  const char *dir_failure;
  const char *file_failure;
  const char *load_failure;
  const char *add_failure;
  // Reads the first PEM object of bio and adds it; 1 added, 0 add failed,
  // -1 nothing read.
  int (*load_one)(BIO *bio, X509_STORE *store);
};

int load_one_cert(BIO *bio, X509_STORE *store) {
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  if (!cert) return -1;
  // The store takes its own reference to the certificate, so ours can be dropped on return whether
  // or not the add worked.
  return X509_STORE_add_cert(store, cert.get()) == 1 ? 1 : 0;
}

int load_one_crl(BIO *bio, X509_STORE *store) {
  X509_CRL *crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
  if (crl == nullptr) return -1;
  int ok = X509_STORE_add_crl(store, crl);
  X509_CRL_free(crl);
  return ok == 1 ? 1 : 0;
}

const StoreKind kCertKind = {"failed to read cerstore path", "failed to read cert file",
                             "loading cert failed, %s", "adding cert failed, %s", load_one_cert};
// The Windows build does not log a CRL directory that cannot be listed: a
// missing one only means there are no CRLs.
#ifdef _WIN32
constexpr const char *kCrlDirFailure = nullptr;
#else
constexpr const char *kCrlDirFailure = "failed to read crlstore path";
#endif
const StoreKind kCrlKind = {kCrlDirFailure, "failed to read crl file", "loading crl failed, %s",
                            "adding crl failed, %s", load_one_crl};

// Loads the first PEM object of every file of dir; unreadable entries are
// skipped, so loading never fails.
void load_store_dir(const char *dir, X509_STORE *store, const StoreKind &kind) {
  for (const std::string &name : store_entries(dir, kind.dir_failure)) {
    char path[kStorePathMax + 1] = {};
    // The answer is the size needed, terminator included. A path that is too long is emptied,
    // which skips the open and gets the entry logged and passed over like an unreadable file.
    if (create_concatenated_string(path, kStorePathMax, dir, kPathSeparator, name.c_str()) >
        kStorePathMax) {
      path[0] = '\0';
    }
    BioPtr file(path[0] != '\0' ? BIO_new_file(path, "r") : nullptr);
    if (!file) {
      ERR_clear_error();
      log_message(CR_LOG_ERROR, "%s", kind.file_failure);
      continue;
    }
    int r = kind.load_one(file.get(), store);
    if (r < 0) log_message(CR_LOG_ERROR, kind.load_failure, next_error_function());
    if (r == 0) log_message(CR_LOG_ERROR, kind.add_failure, next_error_function());
    // Errors left in the queue by one bad file would otherwise turn up in the log line of a later
    // one.
    ERR_clear_error();
  }
}

// The current certificate of ctx is itself one of the store's certificates.
bool is_cert_in_store(X509 *cert, X509_STORE_CTX *ctx) {
  X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
  if (cert == nullptr || store == nullptr) return false;
  // The lookup needs the certificate wrapped in an object. The match compares whole certificates,
  // so a different one with the same subject name does not count.
  X509_OBJECT *obj = X509_OBJECT_new();
  if (obj == nullptr) return false;
  bool found = false;
  // The object list is read under the store's lock.
  if (X509_STORE_lock(store) == 1) {
    if (X509_OBJECT_set1_X509(obj, cert) == 1) {
      found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), obj) != nullptr;
    }
    X509_STORE_unlock(store);
  }
  X509_OBJECT_free(obj);
  return found;
}

// OpenSSL calls this during PKCS7_verify for problems it finds and also, with ok at 1, for
// certificates that pass. Returning 1 lets the check go on, returning ok keeps OpenSSL's own
// verdict. auth comes from slot 0 of the store, where create_auth_cert_store put it.
int cms_cb(int ok, X509_STORE_CTX *ctx) {
  int err = X509_STORE_CTX_get_error(ctx);
  auto *auth = static_cast<cr_auth_t *>(X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), 0));
  log_message(CR_LOG_DEBUG, "cms_cb called with %d self=%p", err, static_cast<void *>(auth));
  switch (err) {
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // The store asks for CRL checks on the whole chain, so without this case a certificate whose
    // issuer has no CRL loaded would fail.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return 1;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
      // A missing issuer is forgiven when the certificate at hand was itself loaded from the store
      // directory, so a chain may end at a stored certificate that is not self-signed.
      return is_cert_in_store(X509_STORE_CTX_get_current_cert(ctx), ctx) ? 1 : ok;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return auth != nullptr && auth->accept_expired != 0 ? 1 : ok;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return auth != nullptr && auth->accept_not_yet_valid != 0 ? 1 : ok;
    default:
      return ok;
  }
}

// What a signature may carry. A real one has one signer record with a
// handful of signed attributes, one digest algorithm, its signer's
// certificate and perhaps the chain up to a trusted CA, and no CRL. The
// verification repeats its work for each of them: each signer record has a
// chain built and checked, each certificate is a candidate for every chain,
// the content is hashed once for each digest algorithm listed, every CRL
// carried is weighed for every certificate of every chain, and a record's
// signed attributes are sorted and hashed. Within the 256 KiB of a
// signature file, 2,433 signer records naming one certificate took a
// quarter of a second to verify, 7,000 digest algorithms over 60 KiB of
// content three quarters of one; within the bounds below the costliest
// shapes take some 8 ms. A signature with more than these is refused
// as it is parsed, before any of that work; chains are at most
// kMaxChainDepth deep.
struct SignatureBound {
  const char *what;
  // The highest count still accepted: with 16, sixteen certificates pass and seventeen are
  // refused.
  int most;
  int (*count)(const PKCS7_SIGNED *sign);
};

// Takes the largest set found in one record, not the sum: records with 10 and 12 signed attributes
// give 12, which is within the bound of 16.
int most_signed_attributes(const PKCS7_SIGNED *sign) {
  int most = 0;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(sign->signer_info); ++i)
    most = std::max(
        most, sk_X509_ATTRIBUTE_num(sk_PKCS7_SIGNER_INFO_value(sign->signer_info, i)->auth_attr));
  return most;
}

const SignatureBound kSignatureBounds[] = {
    {"certificates", 16, [](const PKCS7_SIGNED *s) { return sk_X509_num(s->cert); }},
    {"signer records", 4,
     [](const PKCS7_SIGNED *s) { return sk_PKCS7_SIGNER_INFO_num(s->signer_info); }},
    {"digest algorithms", 4, [](const PKCS7_SIGNED *s) { return sk_X509_ALGOR_num(s->md_algs); }},
    {"CRLs", 4, [](const PKCS7_SIGNED *s) { return sk_X509_CRL_num(s->crl); }},
    {"signed attributes in one signer record", 16, most_signed_attributes},
};
constexpr int kMaxChainDepth = 8;

// Whether the signature stays within every bound (a refusal is logged).
bool within_bounds(const PKCS7 *p7) {
  // Other PKCS7 types have no signed part to count. They pass here, and PKCS7_verify later turns
  // them down for their type.
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return true;
  for (const SignatureBound &bound : kSignatureBounds) {
    // OpenSSL counts an absent stack as -1, so a signature without CRLs, for example, passes that
    // row.
    const int count = bound.count(p7->d.sign);
    if (count > bound.most) {
      log_message(CR_LOG_ERROR, "signature carries %d %s, more than %d", count, bound.what,
                  bound.most);
      return false;
    }
  }
  return true;
}

// Builds a fresh store from the configured directories for every verification, so changes on disk
// take effect at the next one. The certificate directory must be configured, the CRL directory is
// optional. out is written on success only.
uint32_t create_auth_cert_store(cr_auth_t *auth, StorePtr *out) {
  const cr_resource_list_t *settings = auth->lib != nullptr ? auth->lib->settings : nullptr;
  if (settings == nullptr || settings->certstore_path == nullptr) return CR_BAD_PARAMETER;
  StorePtr store(X509_STORE_new());
  if (!store) {
    log_message(CR_LOG_ERROR, "Unable to create cert store");
    return CR_FAILURE;
  }
  // Slot 0 carries auth to cms_cb. X509_V_FLAG_CRL_CHECK_ALL has an effect only together with
  // X509_V_FLAG_CRL_CHECK; the pair extends the CRL check from the signer's certificate to the
  // whole chain.
  if (X509_STORE_set_trust(store.get(), X509_TRUST_COMPAT) != 1 ||
      X509_STORE_set_ex_data(store.get(), 0, auth) != 1 ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_SMIME_SIGN) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1) {
    return CR_FAILURE;
  }
  X509_STORE_set_verify_cb(store.get(), cms_cb);
  X509_STORE_set_depth(store.get(), kMaxChainDepth);
  // Loading reports nothing back, so an empty or unreadable directory still ends in CR_OK, with a
  // store that holds no certificates.
  load_store_dir(settings->certstore_path, store.get(), kCertKind);
  if (settings->crlstore_path != nullptr) {
    load_store_dir(settings->crlstore_path, store.get(), kCrlKind);
  }
  *out = std::move(store);
  return CR_OK;
}

// The object of the manifest attribute, registered once per process.
int manifest_nid() {
  static std::mutex mutex;
  // Lookup and creation must be one step: two threads that both found the identifier missing would
  // both try to register it.
  std::lock_guard<std::mutex> guard(mutex);
  int nid = OBJ_txt2nid(kManifestOid);
  if (nid == NID_undef) nid = OBJ_create(kManifestOid, kManifestName, kManifestName);
  ERR_clear_error();
  return nid;
}

// Expects '0' to '9' or 'A' to 'F'. 'B' gives 66 - 65 + 10 = 11.
int hex_digit_value(unsigned char c) {
  return c < 'A' ? c - '0' : c - 'A' + 10;
}

// Turns len / 2 digit pairs into bytes and ignores an odd last digit. The pair '4' 'B' gives 4 *
// 16 | 11 = 75, the letter K. No terminator is written; the caller has to provide it.
void hex_decode(const unsigned char *hex, size_t len, unsigned char *out) {
  for (size_t i = 0; i < len / 2; ++i) {
    out[i] = static_cast<unsigned char>((hex_digit_value(hex[2 * i]) * 16) |
                                        hex_digit_value(hex[2 * i + 1]));
  }
}

// Walks the signer records in order and takes the manifest from the first that carries a non-empty
// octet string under the manifest attribute. A record without one is passed over; if none has it,
// the answer is CR_FAILURE.
uint32_t get_manifest_from_signature(const cr_auth_t *auth, cr_auth_result_t *result) {
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(auth->p7);
  const int nid = manifest_nid();
  if (infos == nullptr || nid == NID_undef) return CR_FAILURE;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    // The attribute belongs to the signature and must not be freed here, so the decoded text gets
    // a block of its own.
    ASN1_TYPE *attr = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(infos, i), nid);
    if (attr == nullptr) {
      log_message(CR_LOG_ERROR, "failed to find signed attrribute inside signature");
      continue;
    }
    if (attr->type != V_ASN1_OCTET_STRING || attr->value.octet_string == nullptr) continue;
    const int len = ASN1_STRING_length(attr->value.octet_string);
    const unsigned char *hex = ASN1_STRING_get0_data(attr->value.octet_string);
    if (hex == nullptr || len <= 0) continue;
    // Ten digits give five bytes plus a sixth, zeroed by the allocation, that terminates the text.
    auto *manifest = static_cast<char *>(ko::mem_calloc(static_cast<size_t>(len) / 2 + 1, 1));
    if (manifest == nullptr) {
      log_message(CR_LOG_ERROR, "failed to allocate memory for manifest");
      continue;
    }
    hex_decode(hex, static_cast<size_t>(len), reinterpret_cast<unsigned char *>(manifest));
    result->manifest = manifest;
    return CR_OK;
  }
  return CR_FAILURE;
}

// Common name of a certificate name into buf (cut 8 bytes short of size).
bool common_name(X509_NAME *name, char *buf, size_t size) {
  // The reduced size includes the terminator: 4096 - 8 leaves 4088, so up to 4087 characters are
  // kept. A name that has no common name gives -1 and therefore false.
  return name != nullptr && X509_NAME_get_text_by_NID(name, NID_commonName, buf,
                                                      static_cast<int>(size) - kNameSlack) >= 0;
}

uint32_t fill_signer_common_names(const cr_auth_t *auth, cr_auth_result_t *result) {
  // The list is ours to free, but the certificates in it belong to the signature, so sk_X509_free
  // releases the list alone.
  STACK_OF(X509) *signers = PKCS7_get0_signers(auth->p7, nullptr, 0);
  bool ok = signers != nullptr && sk_X509_num(signers) > 0;
  if (ok) {
    X509 *cert = sk_X509_value(signers, 0);
    // Both names are required: a certificate lacking either one makes cr_AUTH_get_result fail as a
    // whole.
    ok = common_name(X509_get_issuer_name(cert), result->issuer, sizeof result->issuer) &&
         common_name(X509_get_subject_name(cert), result->subject, sizeof result->subject);
  }
  sk_X509_free(signers);
  ERR_clear_error();
  return ok ? CR_OK : CR_FAILURE;
}

// Reads certificates until a read fails, be it at the end of the data or at a broken entry, so
// those behind a broken one are not counted. Answers 1 when at least one was read, not a status
// code.
uint32_t ca_bundle_check(BIO *bio) {
  int count = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    if (!cert) {
      if (count == 0)
        log_message(CR_LOG_ERROR, "Error loading the certificate from cabundle into memory");
      break;
    }
    ++count;
    char subject[kNameBuffer] = {};
    char issuer[kNameBuffer] = {};
    // A certificate without a common name is still counted but gets no log line of its own.
    if (common_name(X509_get_issuer_name(cert.get()), issuer, sizeof issuer) &&
        common_name(X509_get_subject_name(cert.get()), subject, sizeof subject)) {
      log_message(CR_LOG_INFO, "[%d] Subject: %s;\tIssuer: %s", count, subject, issuer);
    }
  }
  // Even a good bundle ends the loop with a failed read, which leaves an error in the queue.
  ERR_clear_error();
  log_message(CR_LOG_INFO, "number of vaild certs: %d", count);
  return count > 0 ? 1 : 0;
}

}  // namespace

// Loads the signature into a temporary item and leaves the parsing to cr_AUTH_new_ex. Descriptor 0
// is refused along with negative ones.
uint32_t cr_AUTH_new(cr_lib_t *lib, int fd, cr_auth_t **auth) {
  if (lib == nullptr || fd < 1 || auth == nullptr) {
    log_message(CR_LOG_ERROR, "invalid argument for create auth object");
    return CR_BAD_PARAMETER;
  }
  cr_item_t *item = nullptr;
  uint32_t rc = cr_ITEM_new(&item);
  if (rc != CR_OK) return rc;
  rc = read_signature_from_fd(fd, item);
  if (rc == CR_OK) rc = cr_AUTH_new_ex(lib, item, auth);
  // The parsed signature does not point into item, so the item can go on success as well as on
  // failure.
  cr_ITEM_free(item);
  return rc;
}

// Parses a PEM signature and applies the bounds, but verifies nothing yet. auth is written on
// success only, and the caller then releases the object with cr_AUTH_free.
uint32_t cr_AUTH_new_ex(cr_lib_t *lib, const cr_item_t *item, cr_auth_t **auth) {
  if (lib == nullptr || item == nullptr || auth == nullptr) {
    log_message(CR_LOG_ERROR, "invalid argument for create auth object");
    return CR_BAD_PARAMETER;
  }
  auto *a = static_cast<cr_auth_t *>(ko::mem_calloc(1, sizeof(cr_auth_t)));
  if (a == nullptr) return CR_NO_MEMORY;
  // OpenSSL refuses a memory BIO over a null pointer. This byte with length 0 lets an item without
  // data fail as an unparsable signature instead.
  static const unsigned char kEmpty[1] = {0};
  BioPtr bio(BIO_new_mem_buf(item->data != nullptr ? item->data : kEmpty,
                             static_cast<int>(item->data != nullptr ? item->len : 0)));
  if (!bio) {
    log_openssl_failure("failed to create memory bio, openssl error %ld <%s>");
    free(a);
    return CR_FAILURE;
  }
  a->p7 = PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr);
  if (a->p7 == nullptr) {
    log_openssl_failure("failed to add signature buffer, openssl error %ld <%s>");
    free(a);
    return CR_FAILURE;
  }
  if (!within_bounds(a->p7)) {
    PKCS7_free(a->p7);
    free(a);
    return CR_FAILURE;
  }
  a->lib = lib;
  *auth = a;
  return CR_OK;
}

uint32_t cr_AUTH_free(cr_auth_t *auth) {
  if (auth == nullptr) return CR_BAD_PARAMETER;
  PKCS7_free(auth->p7);
  free(auth);
  return CR_OK;
}

// The value after option must be passed as an int; zero withdraws a tolerance. Unknown options are
// refused before that argument is touched.
uint32_t cr_AUTH_set_option(cr_auth_t *auth, int option, ...) {
  if (auth == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid auth handle to set option function");
    return CR_BAD_PARAMETER;
  }
  if (option != CR_AUTH_OPT_ACCEPT_EXPIRED && option != CR_AUTH_OPT_ACCEPT_NOT_YET_VALID) {
    log_message(CR_LOG_ERROR, "Unable to set auth option %d\n", option);
    return CR_FAILURE;
  }
  va_list ap;
  va_start(ap, option);
  const auto value = static_cast<uint16_t>(va_arg(ap, int));
  va_end(ap);
  if (option == CR_AUTH_OPT_ACCEPT_EXPIRED) {
    auth->accept_expired = value;
  } else {
    auth->accept_not_yet_valid = value;
  }
  return CR_OK;
}

// verified is cleared first, so a failure past the argument check leaves it at 0. Listing the
// store directories allocates strings, hence the guarded call.
uint32_t cr_AUTH_verify(cr_auth_t *auth, uint32_t *verified) {
  if (auth == nullptr || verified == nullptr) return CR_BAD_PARAMETER;
  *verified = 0;
  return guarded([&]() -> uint32_t {
    StorePtr store;
    uint32_t rc = create_auth_cert_store(auth, &store);
    if (rc != CR_OK) {
      log_message(CR_LOG_ERROR, "failed to create cert context, %d", static_cast<int>(rc));
      return rc;
    }
    // log_openssl_failure reports the oldest queued error, so the queue must be empty before the
    // check that it is meant to explain.
    ERR_clear_error();
    // No separate content is passed, so the signature must carry its own. With flags at 0 both the
    // certificate chains and the signatures are checked.
    if (PKCS7_verify(auth->p7, nullptr, store.get(), nullptr, nullptr, 0) != 1) {
      log_openssl_failure("verification failed, openssl error %ld <%s>");
      ERR_clear_error();
      return CR_FAILURE;
    }
    *verified = 1;
    auth->verified = 1;
    log_message(CR_LOG_DEBUG, "verification passed");
    return CR_OK;
  });
}

// Needs an earlier successful cr_AUTH_verify. The manifest is extracted first, then the names; if
// either step fails the caller gets CR_FAILURE and no object. A result is released with
// cr_AUTH_R_free.
uint32_t cr_AUTH_get_result(cr_auth_t *auth, cr_auth_result_t **result) {
  if (auth == nullptr || result == nullptr) return CR_BAD_PARAMETER;
  if (auth->verified == 0) {
    log_message(CR_LOG_ERROR, "signature is not in verified state to get details");
    return CR_BAD_PARAMETER;
  }
  auto *r = static_cast<cr_auth_result_t *>(ko::mem_calloc(1, sizeof(cr_auth_result_t)));
  if (r == nullptr) return CR_NO_MEMORY;
  uint32_t rc = get_manifest_from_signature(auth, r);
  if (rc == CR_OK) rc = fill_signer_common_names(auth, r);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Unable to populate auth result info, %d", 1);
    // The object was zeroed, so manifest is null when the first step failed, and free accepts
    // that.
    free(r->manifest);
    free(r);
    return CR_FAILURE;
  }
  *result = r;
  return CR_OK;
}

uint32_t cr_AUTH_R_free(cr_auth_result_t *result) {
  if (result == nullptr) return CR_BAD_PARAMETER;
  free(result->manifest);
  free(result);
  return CR_OK;
}

// Hands out a pointer into the result, not a copy. It stays valid until cr_AUTH_R_free and must
// not be freed by the caller; the two name getters below follow the same rule.
uint32_t cr_AUTH_R_get_manifest(const cr_auth_result_t *result, const char **manifest) {
  if (result == nullptr || manifest == nullptr) return CR_BAD_PARAMETER;
  *manifest = result->manifest;
  return CR_OK;
}

uint32_t cr_AUTH_R_get_issuer_common_name(const cr_auth_result_t *result, const char **name) {
  if (result == nullptr || name == nullptr) return CR_BAD_PARAMETER;
  *name = result->issuer;
  return CR_OK;
}

uint32_t cr_AUTH_R_get_subject_common_name(const cr_auth_result_t *result, const char **name) {
  if (result == nullptr || name == nullptr) return CR_BAD_PARAMETER;
  *name = result->subject;
  return CR_OK;
}

// Answers 1 or 0 like ca_bundle_check, not a status code, so a null path or an unreadable file
// gives 0.
uint32_t cr_verify_ca_bundle_file(const char *path) {
  if (path == nullptr) return 0;
  BioPtr bio(BIO_new_file(path, "r"));
  if (!bio) {
    ERR_clear_error();
    log_message(CR_LOG_ERROR, "failed to read cert file: %s", path);
    log_message(CR_LOG_INFO, "number of vaild certs: %d", 0);
    return 0;
  }
  return ca_bundle_check(bio.get());
}

uint32_t cr_verify_ca_bundle_buf(const unsigned char *buf, uint32_t len) {
  if (buf == nullptr) return 0;
  // A length above INT32_MAX would turn negative as an int, and OpenSSL takes a negative length as
  // a request to measure the buffer with strlen.
  BioPtr bio(len <= INT32_MAX ? BIO_new_mem_buf(buf, static_cast<int>(len)) : nullptr);
  if (!bio) {
    log_message(CR_LOG_ERROR, "failed to read cert file from memory");
    log_message(CR_LOG_INFO, "number of vaild certs: %d", 0);
    return 0;
  }
  return ca_bundle_check(bio.get());
}
