// PKCS#10 certificate requests: subject entries, the public key of a
// run-time key, signing with SHA-256 and the PEM text.
#include "cr_req.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdlib>

#include "cr_internal.h"
#include "cr_openssl_text.h"
#include "utils/common/ko_alloc.h"

// Builds a certificate request in steps around one owned X509_REQ. cr_REQ_new creates the handle,
// cr_REQ_set_option fills in subject entries and the public key, and cr_REQ_generate signs the
// result and returns it as PEM text in a new item. Options have to be set before generating, since
// the signature covers them. cr_REQ_free releases the handle.
struct cr_req_s {
  X509_REQ *req;  // owned
};

namespace {

// A null result also tells cr_REQ_set_option that the option is not a subject entry.
const char *subject_field(int option) {
  switch (option) {
    case CR_REQ_OPT_COUNTRY:
      return "C";
    case CR_REQ_OPT_STATE:
      return "ST";
    case CR_REQ_OPT_LOCALITY:
      return "L";
    case CR_REQ_OPT_ORGANIZATION:
      return "O";
    case CR_REQ_OPT_ORG_UNIT:
      return "OU";
    case CR_REQ_OPT_COMMON_NAME:
      return "CN";
    default:
      return nullptr;
  }
}

}  // namespace

uint32_t cr_REQ_new(cr_lib_t *lib, cr_req_t **req) {
  if (lib == nullptr || req == nullptr) {
    log_message(CR_LOG_ERROR, "invalid argument for create request object");
    return CR_BAD_PARAMETER;
  }
  auto *r = static_cast<cr_req_t *>(ko::mem_calloc(1, sizeof(cr_req_t)));
  if (r == nullptr) return CR_NO_MEMORY;
  // The handle reaches the caller only once it holds a request, so a failure here has to free the
  // bare record itself.
  r->req = X509_REQ_new();
  if (r->req == nullptr) {
    log_message(CR_LOG_ERROR, "failed to create the x509 request object, %s",
                next_error_function());
    free(r);
    return CR_FAILURE;
  }
  *req = r;
  return CR_OK;
}

uint32_t cr_REQ_free(cr_req_t *req) {
  if (req == nullptr) return CR_BAD_PARAMETER;
  X509_REQ_free(req->req);
  free(req);
  return CR_OK;
}

// The option decides which type is read from the variable arguments: a C string for subject
// entries, a const cr_rkey_t pointer for the public key, nothing for CR_REQ_OPT_RESERVED. A caller
// passing another type causes undefined behaviour.
uint32_t cr_REQ_set_option(cr_req_t *req, int option, ...) {
  if (req == nullptr || req->req == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid request handle to set option function");
    return CR_BAD_PARAMETER;
  }
  const char *field = subject_field(option);
  // Unknown options leave before va_start, so this return needs no va_end; later errors go through
  // rc instead.
  if (field == nullptr && option != CR_REQ_OPT_RESERVED && option != CR_REQ_OPT_PUBLIC_KEY) {
    log_message(CR_LOG_ERROR, "Unable to set req option %d\n", option);
    return CR_FAILURE;
  }
  va_list ap;
  va_start(ap, option);
  uint32_t rc = CR_OK;
  if (field != nullptr) {
    const char *text = va_arg(ap, const char *);
    if (text == nullptr) {
      rc = CR_BAD_PARAMETER;
    } else {
      // An entry OpenSSL refuses is dropped; the option still succeeds.
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req->req), field, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>(text), -1, -1, 0);
      ERR_clear_error();
    }
  } else if (option == CR_REQ_OPT_PUBLIC_KEY) {
    const auto *key = va_arg(ap, const cr_rkey_t *);
    // A symmetric run-time key has no public half to put into a request.
    if (key == nullptr || key->pkey == nullptr || key->key_class != CR_KEY_ASYMMETRIC) {
      rc = CR_BAD_PARAMETER;
    } else {
      // Only the public half is encoded into the request.
      X509_REQ_set_pubkey(req->req, key->pkey);
      ERR_clear_error();
    }
  }
  va_end(ap);
  if (rc != CR_OK) log_message(CR_LOG_ERROR, "Invalid argument for req option %d", option);
  return rc;
}

// On success the caller owns the new item; on failure out is left untouched.
uint32_t cr_REQ_generate(cr_req_t *req, const cr_rkey_t *key, cr_item_t **out) {
  if (req == nullptr || req->req == nullptr || key == nullptr || out == nullptr) {
    log_message(CR_LOG_ERROR, "bad parameters to sign request object");
    return CR_BAD_PARAMETER;
  }
  // next_error_function takes the oldest queued error, so leftovers from earlier calls would
  // otherwise be logged as the cause.
  ERR_clear_error();
  // A public key is refused before OpenSSL is called, so the log line then carries an empty
  // function name.
  if (key->pkey == nullptr || key->key_type != CR_KEY_PRIVATE ||
      X509_REQ_sign(req->req, key->pkey, EVP_sha256()) <= 0) {
    log_message(CR_LOG_ERROR, "failed to sign the request object, %s", next_error_function());
    ERR_clear_error();
    return CR_FAILURE;
  }
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    log_message(CR_LOG_ERROR, "failed to create memory bio, %s", next_error_function());
    return CR_FAILURE;
  }
  // Points at the buffer owned by the BIO, so the BIO must stay alive until the item has been
  // given the text.
  BUF_MEM *mem = nullptr;
  uint32_t rc = CR_OK;
  // The upper limit protects the cast to a 32-bit length below.
  if (PEM_write_bio_X509_REQ(bio, req->req) != 1 || BIO_get_mem_ptr(bio, &mem) != 1 ||
      mem == nullptr || mem->length == 0 || mem->length > UINT32_MAX) {
    log_message(CR_LOG_ERROR, "failed to get data from req, %s", next_error_function());
    rc = CR_FAILURE;
  }
  cr_item_t *item = nullptr;
  if (rc == CR_OK) {
    rc = cr_ITEM_new(&item);
    if (rc != CR_OK) log_message(CR_LOG_ERROR, "failed to create item, %d", static_cast<int>(rc));
  }
  if (rc == CR_OK) {
    rc = cr_ITEM_set_data(item, reinterpret_cast<const unsigned char *>(mem->data),
                          static_cast<uint32_t>(mem->length));
    if (rc != CR_OK) {
      log_message(CR_LOG_ERROR, "failed to set data, %d", static_cast<int>(rc));
      cr_ITEM_free(item);
    } else {
      *out = item;
    }
  }
  // Reached with or without an error, which is why the steps above test rc rather than return.
  BIO_free(bio);
  return rc;
}
