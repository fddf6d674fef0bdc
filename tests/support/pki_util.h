// A small certificate authority for the tests: EC keys, certificates with
// chosen validity, purpose and issuer, CRLs, and PKCS#7 signatures that
// carry a manifest attribute.
#pragma once

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace pki {

inline const char kManifestOid[] = "1.3.6.1.4.1.32473.1.777";

struct Identity {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  ~Identity() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

struct CertSpec {
  std::string cn;
  long not_before = -3600;  // seconds from now
  long not_after = 86400;
  bool ca = false;
  const char *eku = "emailProtection";
  long serial = 1;
};

inline void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A new identity; issuer null makes it self-signed.
inline void issue(Identity *id, const CertSpec &want, const Identity *issuer) {
  id->key = EVP_EC_gen("P-256");
  X509 *c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), want.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), want.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), want.not_after);
  X509_NAME *name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(want.cn.c_str()), -1, -1, 0);
  X509 *issuer_cert = issuer != nullptr ? issuer->cert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(c, id->key);
  if (want.ca) {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, issuer_cert, NID_key_usage, "critical,digitalSignature");
    if (want.eku != nullptr) add_ext(c, issuer_cert, NID_ext_key_usage, want.eku);
  }
  X509_sign(c, issuer != nullptr ? issuer->key : id->key, EVP_sha256());
  id->cert = c;
}

// Takes the text written into a memory BIO and frees the BIO.
inline std::string take_text(BIO *b) {
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string cert_pem(X509 *cert) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  return take_text(b);
}

// A CRL of issuer revoking the given serials.
inline std::string crl_pem(const Identity &issuer, const std::vector<long> &revoked) {
  X509_CRL *crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert));
  ASN1_TIME *t = X509_gmtime_adj(nullptr, -600);
  X509_CRL_set1_lastUpdate(crl, t);
  X509_gmtime_adj(t, 86400);
  X509_CRL_set1_nextUpdate(crl, t);
  for (long serial : revoked) {
    X509_REVOKED *r = X509_REVOKED_new();
    ASN1_INTEGER *s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    X509_gmtime_adj(t, -300);
    X509_REVOKED_set_revocationDate(r, t);
    X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(s);
  }
  ASN1_TIME_free(t);
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.key, EVP_sha256());
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  X509_CRL_free(crl);
  return take_text(b);
}

inline int manifest_nid() {
  int nid = OBJ_txt2nid(kManifestOid);
  if (nid == NID_undef) nid = OBJ_create(kManifestOid, "TestManifest", "TestManifest");
  return nid;
}

struct SignerSpec {
  const Identity *who;
  int attr_nid;            // 0: no manifest attribute
  std::string attr_value;  // the attribute's octets
  int attr_type = V_ASN1_OCTET_STRING;
};

// A PEM PKCS#7 signature over content, with the content inside.
inline std::string sign_pem(const std::string &content, const std::vector<SignerSpec> &signers,
                            bool tamper = false) {
  BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  PKCS7 *p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY);
  for (const SignerSpec &s : signers) {
    PKCS7_SIGNER_INFO *si = PKCS7_sign_add_signer(p7, s.who->cert, s.who->key, EVP_sha256(), 0);
    if (s.attr_nid != 0) {
      if (s.attr_type == V_ASN1_OCTET_STRING) {
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char *>(s.attr_value.data()),
                              static_cast<int>(s.attr_value.size()));
        PKCS7_add_signed_attribute(si, s.attr_nid, V_ASN1_OCTET_STRING, os);
      } else {
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, 42);
        PKCS7_add_signed_attribute(si, s.attr_nid, V_ASN1_INTEGER, i);
      }
    }
  }
  PKCS7_final(p7, in, PKCS7_BINARY);
  if (tamper) {
    ASN1_OCTET_STRING *os = p7->d.sign->contents->d.data;
    os->data[0] ^= 1;
  }
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS7(out, p7);
  BIO_free(in);
  PKCS7_free(p7);
  return take_text(out);
}

// What a signature file may carry more than once, as whoever writes one
// may repeat it: copies of its first signer record (each names the same
// certificate), of its first digest algorithm, CRLs, and signed attributes.
struct Repeats {
  int signers = 1;  // signer records in all
  // The copies hold the first one's valid signature, or (bare) no signed
  // attributes and a one-byte signature, as written without the signer's
  // key: each is still checked as far as its chain.
  bool bare = false;
  int digests = 1;       // digest algorithms listed in all
  int digest_nid = 0;    // the algorithm the added ones name (0: the first's)
  std::string crl = "";  // a PEM CRL carried crls times
  int crls = 0;
  int attributes = 0;           // signed attributes added to the last signer record
  int unsigned_attributes = 0;  // unsigned attributes added to it
};

// The PEM signature pem reshaped as repeats asks; "" when pem does not
// parse.
inline std::string reshaped(const std::string &pem, const Repeats &repeats) {
  BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKCS7 *p7 = PEM_read_bio_PKCS7(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (p7 == nullptr || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    return "";
  }
  PKCS7_SIGNED *sign = p7->d.sign;
  PKCS7_SIGNER_INFO *first = sk_PKCS7_SIGNER_INFO_value(sign->signer_info, 0);
  while (sk_PKCS7_SIGNER_INFO_num(sign->signer_info) < repeats.signers) {
    auto *copy =
        static_cast<PKCS7_SIGNER_INFO *>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), first));
    if (repeats.bare) {
      sk_X509_ATTRIBUTE_pop_free(copy->auth_attr, X509_ATTRIBUTE_free);
      copy->auth_attr = nullptr;
      ASN1_OCTET_STRING_set(copy->enc_digest, reinterpret_cast<const unsigned char *>("x"), 1);
    }
    sk_PKCS7_SIGNER_INFO_push(sign->signer_info, copy);
  }
  PKCS7_SIGNER_INFO *last = sk_PKCS7_SIGNER_INFO_value(
      sign->signer_info, sk_PKCS7_SIGNER_INFO_num(sign->signer_info) - 1);
  for (int i = 0; i < repeats.attributes; ++i) {
    ASN1_INTEGER *value = ASN1_INTEGER_new();
    ASN1_INTEGER_set(value, i);
    // Attributes of a type that nothing reads; the record's signature no
    // longer verifies.
    sk_X509_ATTRIBUTE_push(
        last->auth_attr, X509_ATTRIBUTE_create(NID_pkcs9_unstructuredName, V_ASN1_INTEGER, value));
  }
  for (int i = 0; i < repeats.unsigned_attributes; ++i) {
    ASN1_INTEGER *value = ASN1_INTEGER_new();
    ASN1_INTEGER_set(value, i);
    if (last->unauth_attr == nullptr) last->unauth_attr = sk_X509_ATTRIBUTE_new_null();
    sk_X509_ATTRIBUTE_push(last->unauth_attr, X509_ATTRIBUTE_create(NID_pkcs9_unstructuredName,
                                                                    V_ASN1_INTEGER, value));
  }
  X509_ALGOR *digest = sk_X509_ALGOR_value(sign->md_algs, 0);
  while (sk_X509_ALGOR_num(sign->md_algs) < repeats.digests) {
    X509_ALGOR *added = X509_ALGOR_dup(digest);
    if (repeats.digest_nid != 0)
      X509_ALGOR_set0(added, OBJ_nid2obj(repeats.digest_nid), V_ASN1_NULL, nullptr);
    sk_X509_ALGOR_push(sign->md_algs, added);
  }
  if (repeats.crls > 0) {
    BIO *cb = BIO_new_mem_buf(repeats.crl.data(), static_cast<int>(repeats.crl.size()));
    X509_CRL *crl = PEM_read_bio_X509_CRL(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    for (int i = 0; crl != nullptr && i < repeats.crls; ++i) PKCS7_add_crl(p7, crl);
    X509_CRL_free(crl);
  }
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS7(out, p7);
  PKCS7_free(p7);
  return take_text(out);
}

}  // namespace pki
