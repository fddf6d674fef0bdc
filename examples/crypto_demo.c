/* The cryptographic boundary from a plain C program.
 *
 * In a temporary folder: keeps an RSA key in the encrypted keystore and reads
 * it back, signs a manifest with the key read back and checks the signature,
 * then authenticates a signed manifest against the certificate and CRL stores
 * with a small PKI that the example makes for itself. */
#include "crypto_demo.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ciphermod.h"

/* Demonstration secrets, 32 printable characters each. The agent's own
 * keystore passphrase and salt come from its deployment settings. */
static const char kPassphrase[] = "example-keystore-passphrase-0001";
static const char kSalt[] = "example-keystore-salt-0000000001";
static const char kKeyId[] = "example_agent_key";
/* The signed attribute that carries the manifest, as hex text. */
static const char kManifestOid[] = "1.3.6.1.4.1.32473.1.777";

/* The last error the library logged, shown beside a failed call. */
static char g_last_error[256];

static void remember_error(int severity, const char *text) {
  if (severity == CR_LOG_ERROR) snprintf(g_last_error, sizeof g_last_error, "%s", text);
}

#define CR_CHECK(call)                                                                          \
  do {                                                                                          \
    uint32_t rc_ = (call);                                                                      \
    if (rc_ != CR_OK) {                                                                         \
      fprintf(stderr, "%s:%d: %s answered %u (%s)\n", __FILE__, __LINE__, #call, (unsigned)rc_, \
              g_last_error);                                                                    \
      goto done;                                                                                \
    }                                                                                           \
  } while (0)

#define FAIL(what)                                            \
  do {                                                        \
    fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, what); \
    goto done;                                                \
  } while (0)

/* Upper-case hex, as the manifest attribute and the manifest entries hold it. */
static void to_hex(const unsigned char *bytes, size_t len, char *out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * len] = '\0';
}

/* Removes a folder and everything below it. */
static int remove_folder(const char *path) {
  char child[512];
  struct dirent *entry;
  struct stat st;
  int rc = 0;
  DIR *d = opendir(path);
  if (d == NULL) return -1;
  while ((entry = readdir(d)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
    if (lstat(child, &st) == 0 && S_ISDIR(st.st_mode)) {
      rc |= remove_folder(child);
    } else {
      rc |= unlink(child);
    }
  }
  closedir(d);
  return rmdir(path) | rc;
}

/* SHA-256 of the running program, the entry a manifest would list for it. */
static uint32_t hash_program(cr_lib_t *lib, char hex[65]) {
  unsigned char chunk[4096];
  unsigned char digest[32];
  uint32_t len = sizeof digest;
  uint32_t rc = CR_FAILURE;
  cr_digest_t *sha = NULL;
  size_t n = 0;
  FILE *f = fopen("/proc/self/exe", "rb");
  if (f == NULL) return CR_FAILURE;
  if (cr_DIGEST_new(lib, CR_DIGEST_SHA256, &sha) == CR_OK) {
    rc = CR_OK;
    while (rc == CR_OK && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
      rc = cr_DIGEST_data_update(sha, chunk, (uint32_t)n);
    }
    if (rc == CR_OK && ferror(f)) rc = CR_FAILURE;
    if (rc == CR_OK) rc = cr_DIGEST_data_final(sha, digest, &len);
    cr_DIGEST_free(sha);
  }
  fclose(f);
  if (rc == CR_OK) to_hex(digest, len, hex);
  return rc;
}

/* 0 when sig is key's signature of text, 1 when it is not. */
static uint32_t verify_text(cr_lib_t *lib, const cr_rkey_t *key, const char *text,
                            const unsigned char *sig, uint32_t sig_len, uint32_t *mismatch) {
  cr_sign_t *verifier = NULL;
  uint32_t rc = cr_SIGN_new(lib, key, CR_DIGEST_SHA256, &verifier);
  if (rc != CR_OK) return rc;
  rc = cr_SIGN_verify_buffer(verifier, (const unsigned char *)text, (uint32_t)strlen(text), sig,
                             sig_len, mismatch);
  cr_SIGN_free(verifier);
  return rc;
}

/* ---- The example's own test PKI. The agent receives its CA certificates,
 * CRLs and signed manifests from its management server; the example makes a
 * CA, a signer certificate, CRLs and a PKCS#7 signature here with libcrypto
 * so that it has something to authenticate. */

struct test_pki {
  EVP_PKEY *ca_key;
  X509 *ca;
  EVP_PKEY *signer_key;
  X509 *signer;
};

static const long kSignerSerial = 2;

static int add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509_EXTENSION *ext;
  int ok;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, NULL, NULL, 0);
  ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
  ok = ext != NULL && X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok;
}

/* A certificate for key valid from an hour ago for a day: a self-signed CA
 * when ca is null, else a signing certificate issued by ca. */
static X509 *issue_cert(const char *cn, long serial, EVP_PKEY *key, X509 *ca, EVP_PKEY *ca_key) {
  X509 *cert = X509_new();
  X509 *issuer = ca != NULL ? ca : cert;
  int ok = cert != NULL && X509_set_version(cert, 2) &&
           ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) &&
           X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != NULL &&
           X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != NULL &&
           X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                      (const unsigned char *)cn, -1, -1, 0) &&
           X509_set_issuer_name(cert, X509_get_subject_name(issuer)) && X509_set_pubkey(cert, key);
  if (ok && ca == NULL) {
    ok = add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (ok) {
    ok = add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature");
  }
  if (ok) ok = X509_sign(cert, ca != NULL ? ca_key : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return NULL;
  }
  return cert;
}

static void free_pki(struct test_pki *pki) {
  X509_free(pki->signer);
  EVP_PKEY_free(pki->signer_key);
  X509_free(pki->ca);
  EVP_PKEY_free(pki->ca_key);
}

static int make_pki(struct test_pki *pki) {
  memset(pki, 0, sizeof *pki);
  pki->ca_key = EVP_EC_gen("P-256");
  pki->signer_key = EVP_EC_gen("P-256");
  if (pki->ca_key == NULL || pki->signer_key == NULL) return 0;
  pki->ca = issue_cert("Example Test CA", 1, pki->ca_key, NULL, NULL);
  if (pki->ca == NULL) return 0;
  pki->signer =
      issue_cert("Example Manifest Signer", kSignerSerial, pki->signer_key, pki->ca, pki->ca_key);
  return pki->signer != NULL;
}

/* pem when ok, else null with pem freed. */
static BIO *pem_if(int ok, BIO *pem) {
  if (ok) return pem;
  BIO_free(pem);
  return NULL;
}

/* The CA's CRL in PEM form, revoking serial when it is not 0. */
static BIO *crl_pem(const struct test_pki *pki, long serial) {
  X509_CRL *crl = X509_CRL_new();
  ASN1_TIME *now = X509_gmtime_adj(NULL, 0);
  ASN1_TIME *next = X509_gmtime_adj(NULL, 86400);
  BIO *pem = BIO_new(BIO_s_mem());
  int ok = crl != NULL && now != NULL && next != NULL && pem != NULL &&
           X509_CRL_set_version(crl, 1) &&
           X509_CRL_set_issuer_name(crl, X509_get_subject_name(pki->ca)) &&
           X509_CRL_set1_lastUpdate(crl, now) && X509_CRL_set1_nextUpdate(crl, next);
  if (ok && serial != 0) {
    X509_REVOKED *revoked = X509_REVOKED_new();
    ASN1_INTEGER *number = ASN1_INTEGER_new();
    ok = revoked != NULL && number != NULL && ASN1_INTEGER_set(number, serial) &&
         X509_REVOKED_set_serialNumber(revoked, number) &&
         X509_REVOKED_set_revocationDate(revoked, now) && X509_CRL_add0_revoked(crl, revoked);
    if (!ok) X509_REVOKED_free(revoked);
    ASN1_INTEGER_free(number);
  }
  ok = ok && X509_CRL_sort(crl) && X509_CRL_sign(crl, pki->ca_key, EVP_sha256()) > 0 &&
       PEM_write_bio_X509_CRL(pem, crl);
  X509_CRL_free(crl);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  return pem_if(ok, pem);
}

static BIO *cert_pem(X509 *cert) {
  BIO *pem = BIO_new(BIO_s_mem());
  return pem_if(pem != NULL && PEM_write_bio_X509(pem, cert), pem);
}

/* A PKCS#7 signature (PEM) by the signer over manifest, the manifest inside
 * and, as hex text, in the manifest attribute. */
static BIO *signed_manifest_pem(const struct test_pki *pki, const char *manifest) {
  const size_t len = strlen(manifest);
  char *hex = malloc(2 * len + 1);
  BIO *content = BIO_new_mem_buf(manifest, (int)len);
  BIO *pem = BIO_new(BIO_s_mem());
  PKCS7 *p7 = PKCS7_sign(NULL, NULL, NULL, NULL, PKCS7_PARTIAL | PKCS7_BINARY);
  PKCS7_SIGNER_INFO *si = NULL;
  ASN1_OCTET_STRING *attr = ASN1_OCTET_STRING_new();
  int nid = OBJ_txt2nid(kManifestOid);
  int ok;
  if (nid == NID_undef) nid = OBJ_create(kManifestOid, "ManifestAttr", "Signed manifest");
  ok = hex != NULL && content != NULL && pem != NULL && p7 != NULL && attr != NULL &&
       nid != NID_undef;
  if (ok) {
    to_hex((const unsigned char *)manifest, len, hex);
    si = PKCS7_sign_add_signer(p7, pki->signer, pki->signer_key, EVP_sha256(), 0);
    ok = si != NULL && ASN1_OCTET_STRING_set(attr, (const unsigned char *)hex, (int)(2 * len));
  }
  ok = ok && PKCS7_add_signed_attribute(si, nid, V_ASN1_OCTET_STRING, attr);
  if (ok) attr = NULL; /* the signer info owns it now */
  ok = ok && PKCS7_final(p7, content, PKCS7_BINARY) && PEM_write_bio_PKCS7(pem, p7);
  ASN1_OCTET_STRING_free(attr);
  PKCS7_free(p7);
  BIO_free(content);
  free(hex);
  return pem_if(ok, pem);
}

/* ---- Handing PEM text to the library. */

typedef uint32_t (*store_add_t)(cr_lib_t *lib, const char *name, const unsigned char *bytes,
                                uint32_t len);

/* Adds the PEM text held by pem (which is freed) to a store as name. */
static uint32_t store_pem(cr_lib_t *lib, store_add_t add, const char *name, BIO *pem) {
  char *data = NULL;
  long len = pem != NULL ? BIO_get_mem_data(pem, &data) : 0;
  uint32_t rc = len > 0 ? add(lib, name, (const unsigned char *)data, (uint32_t)len) : CR_FAILURE;
  BIO_free(pem);
  return rc;
}

/* A signature object parsed from the PEM text held by pem (which is freed). */
static uint32_t auth_from_pem(cr_lib_t *lib, BIO *pem, cr_auth_t **auth) {
  char *data = NULL;
  long len = pem != NULL ? BIO_get_mem_data(pem, &data) : 0;
  cr_item_t *item = NULL;
  uint32_t rc = len > 0 ? cr_ITEM_new(&item) : CR_FAILURE;
  if (rc == CR_OK) rc = cr_ITEM_set_data(item, (const unsigned char *)data, (uint32_t)len);
  if (rc == CR_OK) rc = cr_AUTH_new_ex(lib, item, auth);
  cr_ITEM_free(item);
  BIO_free(pem);
  return rc;
}

/* ---- The demonstration. */

static int keys_and_signatures(cr_lib_t *lib, const char *manifest) {
  cr_rkey_t *pub = NULL;
  cr_rkey_t *priv = NULL;
  cr_rkey_t *stored = NULL;
  cr_item_t *made = NULL;
  cr_item_t *read_back = NULL;
  cr_sign_t *signer = NULL;
  unsigned char sig[512];
  uint32_t sig_len = sizeof sig;
  uint32_t state = 0;
  uint32_t mismatch = 0;
  uint32_t altered_mismatch = 0;
  char altered[1024];
  int result = 1;

  CR_CHECK(cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv));
  CR_CHECK(cr_RKEY_to_persist(lib, priv, kKeyId));
  CR_CHECK(cr_RKEY_persist_exists(lib, kKeyId, &state));
  if (state != CR_PERSIST_KEY_PRESENT) FAIL("the stored key is not in the keystore");
  CR_CHECK(cr_RKEY_from_persist(lib, kKeyId, &stored));
  CR_CHECK(cr_ITEM_new(&made));
  CR_CHECK(cr_ITEM_new(&read_back));
  CR_CHECK(cr_RKEY_get_info(lib, priv, CR_RKEY_INFO_VALUE, made));
  CR_CHECK(cr_RKEY_get_info(lib, stored, CR_RKEY_INFO_VALUE, read_back));
  if (cr_ITEM_cmp(made, read_back) != CR_ITEMS_EQUAL) FAIL("the key read back differs");
  printf("  RSA-2048 key stored as \"%s\" and read back: same key\n", kKeyId);

  /* Signed with the key read back, checked with the public half made with
   * the original. */
  CR_CHECK(cr_SIGN_new(lib, stored, CR_DIGEST_SHA256, &signer));
  CR_CHECK(cr_SIGN_sign_buffer(signer, (const unsigned char *)manifest, (uint32_t)strlen(manifest),
                               sig, &sig_len));
  CR_CHECK(verify_text(lib, pub, manifest, sig, sig_len, &mismatch));
  snprintf(altered, sizeof altered, "%s ", manifest);
  CR_CHECK(verify_text(lib, pub, altered, sig, sig_len, &altered_mismatch));
  printf("  manifest signature (RSA/SHA-256, %u bytes): %s; of an altered manifest: %s\n",
         (unsigned)sig_len, mismatch == 0 ? "verifies" : "DOES NOT VERIFY",
         altered_mismatch == 1 ? "refused" : "ACCEPTED");
  result = mismatch == 0 && altered_mismatch == 1 ? 0 : 1;

done:
  cr_SIGN_free(signer);
  cr_ITEM_free(made);
  cr_ITEM_free(read_back);
  if (stored != NULL) cr_RKEY_free(lib, stored);
  if (priv != NULL) cr_RKEY_free(lib, priv);
  if (pub != NULL) cr_RKEY_free(lib, pub);
  return result;
}

static int authenticate_manifest(cr_lib_t *lib, const char *manifest) {
  struct test_pki pki;
  cr_auth_t *auth = NULL;
  cr_auth_result_t *found = NULL;
  const char *text = NULL;
  const char *subject = NULL;
  const char *issuer = NULL;
  uint32_t verified = 0;
  int result = 1;

  if (!make_pki(&pki)) FAIL("building the test PKI failed");
  CR_CHECK(store_pem(lib, cr_LIB_add_cert, "example_ca.pem", cert_pem(pki.ca)));
  CR_CHECK(store_pem(lib, cr_LIB_add_crl, "example_ca.crl", crl_pem(&pki, 0)));
  CR_CHECK(auth_from_pem(lib, signed_manifest_pem(&pki, manifest), &auth));
  CR_CHECK(cr_AUTH_verify(auth, &verified));
  CR_CHECK(cr_AUTH_get_result(auth, &found));
  CR_CHECK(cr_AUTH_R_get_manifest(found, &text));
  CR_CHECK(cr_AUTH_R_get_subject_common_name(found, &subject));
  CR_CHECK(cr_AUTH_R_get_issuer_common_name(found, &issuer));
  if (strcmp(text, manifest) != 0) FAIL("the authenticated manifest differs from the one signed");
  printf("  signed manifest authenticated against the CA and CRL stores\n");
  printf("    signer \"%s\", issuer \"%s\"\n", subject, issuer);
  printf("    manifest %s\n", text);

  /* The stores are read at every verification: a CRL that revokes the
   * signer now refuses the same signature. */
  CR_CHECK(store_pem(lib, cr_LIB_add_crl, "example_ca.crl", crl_pem(&pki, kSignerSerial)));
  g_last_error[0] = '\0';
  if (cr_AUTH_verify(auth, &verified) != CR_FAILURE || verified != 0) {
    FAIL("a revoked signer was accepted");
  }
  printf("  after the CA revokes the signer: refused (%s)\n", g_last_error);
  result = 0;

done:
  if (found != NULL) cr_AUTH_R_free(found);
  if (auth != NULL) cr_AUTH_free(auth);
  free_pki(&pki);
  return result;
}

int demo_crypto(void) {
  char dir[] = "/tmp/ko_crypto_XXXXXX";
  char keys[64], certs[64], crls[64];
  char exe_hash[65];
  char manifest[512];
  cr_resource_list_t *settings = NULL;
  cr_lib_t *lib = NULL;
  int result = 1;

  printf("crypto\n");
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(keys, sizeof keys, "%s/keystore", dir);
  snprintf(certs, sizeof certs, "%s/certs", dir);
  snprintf(crls, sizeof crls, "%s/crls", dir);
  if (mkdir(keys, 0700) != 0 || mkdir(certs, 0700) != 0 || mkdir(crls, 0700) != 0) {
    FAIL("cannot make the store folders");
  }

  cr_LIB_set_logger_cb(remember_error);
  CR_CHECK(
      cr_LIB_set_keystore_secrets(kPassphrase, sizeof kPassphrase - 1, kSalt, sizeof kSalt - 1));
  settings = cr_get_default_resource_list();
  if (settings == NULL) FAIL("no settings record");
  /* Adding certificates and CRLs to the stores takes the officer role. */
  CR_CHECK(cr_LIB_set_officer_role(settings));
  CR_CHECK(cr_LIB_set_keystore_path(settings, keys, strlen(keys)));
  CR_CHECK(cr_LIB_set_certstore_path(settings, certs, strlen(certs)));
  CR_CHECK(cr_LIB_set_crlstore_path(settings, crls, strlen(crls)));
  CR_CHECK(cr_LIB_load(settings, &lib));
  settings = NULL; /* the library's own from here */
  printf("  library loaded, stores in %s\n", dir);

  CR_CHECK(hash_program(lib, exe_hash));
  snprintf(manifest, sizeof manifest,
           "<MsgbusAuthManifest><MsgbusAuth Name=\"ko_example\" SHA256=\"%s\">"
           "<AuthRule>AuthType==ExecutableValidation</AuthRule></MsgbusAuth>"
           "</MsgbusAuthManifest>",
           exe_hash);
  if (keys_and_signatures(lib, manifest) != 0) goto done;
  if (authenticate_manifest(lib, manifest) != 0) goto done;
  result = 0;

done:
  if (lib != NULL) cr_LIB_unload(&lib);
  if (settings != NULL) cr_free_resource_list(settings);
  if (remove_folder(dir) != 0) {
    fprintf(stderr, "cannot remove %s\n", dir);
    result = 1;
  }
  return result;
}
