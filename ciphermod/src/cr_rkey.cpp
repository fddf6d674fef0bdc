// Run-time keys: the public key functions, the mode and role rules for
// asymmetric keys, and the random-number entry points.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "cr_internal.h"
#include "cr_pgp_blob.h"
#include "utils/common/ko_alloc.h"

namespace {

// Length rules for asymmetric keys. 0 when allowed, else the status.
uint32_t check_key_length(uint32_t mode, uint32_t asym_type, uint32_t bits) {
  // Default mode accepts 1024 and 2048 bits, the other modes 2048 only. Together with the DSA rule
  // below, no DSA key passes outside default mode: 1024 fails here, 2048 fails there with a
  // different status.
  bool allowed = mode == CR_MODE_DEFAULT ? (bits == 1024 || bits == 2048) : bits == 2048;
  if (!allowed) return CR_KEY_LENGTH_NOT_ALLOWED;
  if (asym_type == CR_ASYM_DSA && bits == 2048) {
    log_message(CR_LOG_ERROR, "DSA key length  2048 is not supported as of now.");
    return CR_NOT_ALLOWED;
  }
  return CR_OK;
}

bool valid_asym_type(uint32_t t) {
  return t == CR_ASYM_RSA || t == CR_ASYM_DSA;
}

// The rules shared by import and generation, in their order. key_type is
// only checked for an import.
uint32_t check_asym_rules(const cr_lib_t *lib, bool import, uint32_t asym_type, uint32_t key_type,
                          uint32_t bits, uint32_t format) {
  uint32_t mode = 0;
  uint32_t role = 0;
  // The missing-settings case ends here, so the rules below work on the real mode and role.
  if (!lib_mode_and_role(lib, &mode, &role)) return CR_BAD_PARAMETER;
  // Generation tests the type before the role, import after it. In a FIPS mode with the user role,
  // an unknown type therefore gives CR_BAD_PARAMETER for generation but CR_NOT_ALLOWED for import.
  if (!import && !valid_asym_type(asym_type)) return CR_BAD_PARAMETER;
  // In default mode either role may import and generate asymmetric keys.
  if (mode != CR_MODE_DEFAULT && role != CR_ROLE_OFFICER) {
    log_message(CR_LOG_ERROR, import ? "Importing keys is allowed only in officer role"
                                     : "Keys generation is allowed only in officer role");
    return CR_NOT_ALLOWED;
  }
  if (import && !valid_asym_type(asym_type)) return CR_BAD_PARAMETER;
  if (format != CR_KEY_FORMAT_PGP && format != CR_KEY_FORMAT_DER) return CR_BAD_PARAMETER;
  // The PGP blob holds DSA numbers only, so RSA cannot use that format.
  if (format == CR_KEY_FORMAT_PGP && asym_type != CR_ASYM_DSA) return CR_NOT_ALLOWED;
  if (import && key_type != CR_KEY_PUBLIC && key_type != CR_KEY_PRIVATE) return CR_BAD_PARAMETER;
  return check_key_length(mode, asym_type, bits);
}

uint32_t import_pgp_dsa_key(cr_rkey_t *rkey, const cr_item_t *item, uint32_t key_type) {
  // The reader leaves x and xlen alone for a public key, so they need these initial values. The
  // other pointers are set only when it succeeds and must not be used otherwise.
  const unsigned char *p, *q, *g, *y, *x = nullptr;
  uint32_t plen, qlen, glen, ylen, xlen = 0;
  if (get_PQGYX_from_PGP_format(&p, &plen, &q, &qlen, &g, &glen, &y, &ylen, &x, &xlen, key_type,
                                item->data, item->len) != CR_OK) {
    return CR_FAILURE;
  }
  cr_item_t parts[5] = {{plen, const_cast<unsigned char *>(p)},
                        {qlen, const_cast<unsigned char *>(q)},
                        {glen, const_cast<unsigned char *>(g)},
                        {ylen, const_cast<unsigned char *>(y)},
                        {xlen, const_cast<unsigned char *>(x)}};
  // The parts borrow the blob's bytes: only read, never freed.
  rkey->format = CR_KEY_FORMAT_PGP;
  // Any import error is reduced to CR_FAILURE.
  return crypto_import_pgp_dsa_key(&parts[0], &parts[1], &parts[2], &parts[3], &parts[4], key_type,
                                   rkey) == CR_OK
             ? CR_OK
             : CR_FAILURE;
}

// Exports the five numbers into temporary items, joins them into a blob, and hands that blob to
// item. The temporaries are freed on every path.
uint32_t get_dsa_pgp_key_value(const cr_rkey_t *rkey, cr_item_t *item) {
  // Starting from null lets the cleanup loop skip items that were never created after an earlier
  // one failed.
  cr_item_t *parts[5] = {};
  uint32_t rc = CR_OK;
  for (auto &part : parts) {
    if (rc == CR_OK) rc = c_ITEM_new(&part);
  }
  if (rc == CR_OK) {
    rc = crypto_export_pgp_dsa_key(rkey, parts[0], parts[1], parts[2], parts[3], parts[4]);
    if (rc != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to get the information for DSA key , %d",
                  static_cast<int>(rc));
      rc = CR_FAILURE;
    }
  }
  unsigned char *blob = nullptr;
  uint32_t bloblen = 0;
  if (rc == CR_OK) {
    rc = create_PGP_format_from_POQGYX(parts[0]->data, parts[0]->len, parts[1]->data, parts[1]->len,
                                       parts[2]->data, parts[2]->len, parts[3]->data, parts[3]->len,
                                       parts[4]->data, parts[4]->len, rkey->key_type, &blob,
                                       &bloblen);
    // A zero number has no bytes; the writer still needs a pointer to it.
    if (rc == CR_BAD_PARAMETER) rc = CR_FAILURE;
  }
  for (auto *part : parts) {
    if (part != nullptr) c_ITEM_free(part);
  }
  if (rc == CR_OK) {
    // On success the item owns the blob. On failure it is still ours, and it is wiped before being
    // freed because it may contain the private number.
    rc = item_take_data(item, blob, bloblen);
    if (rc != CR_OK) {
      OPENSSL_cleanse(blob, bloblen);
      free(blob);
    }
  }
  return rc;
}

uint32_t new_key_pair(uint32_t asym_type, uint32_t bits, uint32_t format, cr_rkey_t **pub,
                      cr_rkey_t **priv) {
  cr_rkey_t *k_pub = nullptr;
  cr_rkey_t *k_priv = nullptr;
  // If the second allocation fails, only the first record exists; if the first fails, free gets
  // null. Neither holds key material yet, so a plain free is enough.
  if (alloc_run_time_key(&k_pub) != CR_OK || alloc_run_time_key(&k_priv) != CR_OK) {
    log_message(CR_LOG_ERROR, "failed to create the memory for key");
    free(k_pub);
    return CR_NO_MEMORY;
  }
  cr_rkey_t *both[2] = {k_pub, k_priv};
  // Both halves get the same description and differ only in key_type. RSA is marked DER whatever
  // format was passed.
  for (cr_rkey_t *k : both) {
    k->key_class = CR_KEY_ASYMMETRIC;
    k->length = bits;
    k->asym_type = asym_type;
    k->format = asym_type == CR_ASYM_RSA ? CR_KEY_FORMAT_DER : format;
  }
  k_pub->key_type = CR_KEY_PUBLIC;
  k_priv->key_type = CR_KEY_PRIVATE;
  uint32_t rc = asym_type == CR_ASYM_RSA ? crypto_create_rsa_key(bits, k_priv, k_pub)
                                         : crypto_create_dsa_key(bits, format, k_priv, k_pub);
  // Either half may already hold key material at this point, so both go through
  // release_run_time_key instead of free. The caller's pointers stay untouched.
  if (rc != CR_OK) {
    release_run_time_key(k_pub);
    release_run_time_key(k_priv);
    return CR_FAILURE;
  }
  *pub = k_pub;
  *priv = k_priv;
  return CR_OK;
}

}  // namespace

// Key size in bytes for an algorithm. 0 means unknown, and import_sym_key uses that as its
// validity test.
uint32_t sym_key_bytes(uint32_t alg) {
  switch (alg) {
    case CR_ALG_AES128_CBC:
    case CR_ALG_AES128_ECB:
      return 16;
    case CR_ALG_AES256_CBC:
    case CR_ALG_AES256_ECB:
      return 32;
    case CR_ALG_3DES_ECB:
    case CR_ALG_3DES_CBC:
      return 24;
    default:
      return 0;
  }
}

// The record comes back zeroed, so sym_key and pkey are null and release_run_time_key can be
// called on it at any stage of filling it.
uint32_t alloc_run_time_key(cr_rkey_t **rkey) {
  if (rkey == nullptr) return CR_BAD_PARAMETER;
  auto *k = static_cast<cr_rkey_t *>(ko::mem_calloc(1, sizeof(cr_rkey_t)));
  if (k == nullptr) return CR_NO_MEMORY;
  k->format = CR_KEY_FORMAT_DER;
  *rkey = k;
  return CR_OK;
}

// Adds only the requirement of a library handle; the work is done by release_run_time_key.
uint32_t free_run_time_key(cr_lib_t *lib, cr_rkey_t *rkey) {
  if (lib == nullptr || rkey == nullptr) return CR_BAD_PARAMETER;
  return release_run_time_key(rkey);
}

uint32_t release_run_time_key(cr_rkey_t *rkey) {
  if (rkey == nullptr) return CR_BAD_PARAMETER;
  // A record whose import failed early may hold no key, in which case only the record is freed.
  if (rkey->sym_key != nullptr || rkey->pkey != nullptr) {
    uint32_t rc = crypto_delete_key(rkey);
    // If the key material cannot be deleted, the record itself is not freed here.
    if (rc != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to free key object , %d ", static_cast<int>(rc));
      return CR_FAILURE;
    }
  }
  free(rkey);
  return CR_OK;
}

uint32_t import_sym_key(cr_lib_t *lib, const cr_item_t *item, uint32_t alg, cr_rkey_t **rkey) {
  uint32_t bytes = sym_key_bytes(alg);
  if (bytes == 0) {
    log_message(CR_LOG_ERROR, "Invalid algorithm id");
    return CR_BAD_PARAMETER;
  }
  cr_rkey_t *k = nullptr;
  if (alloc_run_time_key(&k) != CR_OK) {
    log_message(CR_LOG_ERROR, "failed to create the memory for key");
    return CR_NO_MEMORY;
  }
  k->key_class = CR_KEY_SYMMETRIC;
  // The algorithm fixes the length: an AES-256 identifier gives 32 bytes, so 256 bits are recorded
  // and passed to the import.
  k->length = bytes * 8;
  k->alg_id = alg;
  if (crypto_import_sym_key(item, k->length, k) != CR_OK) {
    log_message(CR_LOG_ERROR, "failed to import symmetric key");
    free(k);
    return CR_NO_MEMORY;
  }
  *rkey = k;
  return CR_OK;
}

uint32_t import_asym_key(cr_lib_t *lib, const cr_item_t *item, uint32_t asym_type,
                         uint32_t key_type, uint32_t bits, uint32_t format, cr_rkey_t **rkey) {
  // Length, type and format rules are not tested here; cr_RKEY_asym_import applies them before
  // calling.
  if (item == nullptr || item->data == nullptr || rkey == nullptr) return CR_BAD_PARAMETER;
  cr_rkey_t *k = nullptr;
  if (alloc_run_time_key(&k) != CR_OK) {
    log_message(CR_LOG_ERROR, "failed to create the memory for key");
    return CR_NO_MEMORY;
  }
  k->key_class = CR_KEY_ASYMMETRIC;
  k->key_type = key_type;
  k->asym_type = asym_type;
  k->format = format;
  uint32_t rc;
  // The format is tested before the type, which works because the rules admit PGP for DSA only.
  // The announced bits are not used on this branch, so the size is learnt from the key itself
  // below.
  if (format == CR_KEY_FORMAT_PGP) {
    rc = import_pgp_dsa_key(k, item, key_type);
    log_message(rc == CR_OK ? CR_LOG_INFO : CR_LOG_ERROR, "%s",
                rc == CR_OK ? "Key imported successfully and recognized in PGP format"
                            : "PGP key format import failed");
  } else if (asym_type == CR_ASYM_DSA) {
    rc = crypto_import_dsa_key(item, key_type, bits, k);
    log_message(rc == CR_OK ? CR_LOG_INFO : CR_LOG_ERROR, "%s",
                rc == CR_OK ? "Key imported successfully and recognized in DSA format"
                            : "DSA key format import failed");
  } else {
    rc = crypto_import_rsa_key(item, key_type, bits, k);
    log_message(rc == CR_OK ? CR_LOG_INFO : CR_LOG_ERROR, "%s",
                rc == CR_OK ? "Key imported successfully and recognized in RSA format"
                            : "RSA key format import failed");
  }
  if (rc != CR_OK) {
    // The import may have failed with or without a key attached; the release handles both.
    release_run_time_key(k);
    return rc;
  }
  // The length is the key's own size: a caller's claim is not trusted. A
  // key that cannot be measured (OpenSSL out of memory) is a failure, not a
  // key of a refused length.
  int measured = EVP_PKEY_get_bits(k->pkey);
  if (measured <= 0) {
    log_message(CR_LOG_ERROR, "the imported key's length cannot be read");
    release_run_time_key(k);
    return CR_FAILURE;
  }
  k->length = static_cast<uint32_t>(measured);
  *rkey = k;
  return CR_OK;
}

uint32_t get_sym_key_value(cr_lib_t *lib, const cr_rkey_t *rkey, cr_item_t *item) {
  if (lib == nullptr || rkey == nullptr || item == nullptr) return CR_BAD_PARAMETER;
  // A record without symmetric key bytes is reported as an invalid algorithm, not as a bad
  // parameter.
  if (rkey->sym_key == nullptr || rkey->sym_key->data == nullptr) return CR_INVALID_ALGORITHM;
  return c_ITEM_set_data(item, rkey->sym_key->data, rkey->sym_key->len);
}

uint32_t get_asym_key_value(cr_lib_t *lib, const cr_rkey_t *rkey, cr_item_t *item) {
  if (lib == nullptr || rkey == nullptr || item == nullptr) return CR_BAD_PARAMETER;
  uint32_t rc;
  // The format stored when the key was imported or generated selects the export: a DSA key kept as
  // PGP comes out as a blob, other DSA keys through the DSA export, and the rest as RSA.
  if (rkey->asym_type == CR_ASYM_DSA && rkey->format == CR_KEY_FORMAT_PGP) {
    rc = get_dsa_pgp_key_value(rkey, item);
  } else if (rkey->asym_type == CR_ASYM_DSA) {
    rc = crypto_export_dsa_key(rkey, item);
  } else {
    rc = crypto_export_rsa_key(rkey, item);
  }
  // Whichever export failed, the caller sees one status; the detailed code appears only in the
  // log.
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to get the value of key , %d", static_cast<int>(rc));
    return CR_KEY_VALUE_UNAVAILABLE;
  }
  return CR_OK;
}

// ---------------------------------------------------------------- public

uint32_t cr_RKEY_sym_import(cr_lib_t *lib, const cr_item_t *item, uint32_t alg, cr_rkey_t **rkey) {
  if (lib == nullptr || item == nullptr || item->data == nullptr || rkey == nullptr) {
    return CR_BAD_PARAMETER;
  }
  return import_sym_key(lib, item, alg, rkey);
}

// Applies the rules twice, first to the announced size and then to the measured one. If a 1024-bit
// RSA key announced as 2048 gets through the import in a FIPS mode, the second check refuses it
// with CR_KEY_LENGTH_NOT_ALLOWED.
uint32_t cr_RKEY_asym_import(cr_lib_t *lib, const cr_item_t *item, uint32_t asym_type,
                             uint32_t key_type, uint32_t bits, uint32_t format, cr_rkey_t **rkey) {
  if (lib == nullptr || item == nullptr || item->data == nullptr || rkey == nullptr) {
    return CR_BAD_PARAMETER;
  }
  uint32_t rc = check_asym_rules(lib, true, asym_type, key_type, bits, format);
  if (rc != CR_OK) return rc;
  // A local pointer keeps the caller's rkey unchanged until the key has passed the second check.
  cr_rkey_t *k = nullptr;
  rc = import_asym_key(lib, item, asym_type, key_type, bits, format, &k);
  if (rc != CR_OK) return rc;
  // The key's real size must obey the same rules as the announced one.
  uint32_t mode = 0;
  uint32_t role = 0;
  // The result needs no test, as check_asym_rules already got mode and role from the same context.
  lib_mode_and_role(lib, &mode, &role);
  rc = check_key_length(mode, asym_type, k->length);
  if (rc != CR_OK) {
    free_run_time_key(lib, k);
    return rc;
  }
  *rkey = k;
  return CR_OK;
}

uint32_t cr_RKEY_asym_new(cr_lib_t *lib, uint32_t asym_type, uint32_t bits, uint32_t format,
                          cr_rkey_t **pub, cr_rkey_t **priv) {
  if (lib == nullptr || pub == nullptr || priv == nullptr) return CR_BAD_PARAMETER;
  // The 0 stands in for key_type, which is not examined for generation.
  uint32_t rc = check_asym_rules(lib, false, asym_type, 0, bits, format);
  if (rc != CR_OK) return rc;
  return new_key_pair(asym_type, bits, format, pub, priv);
}

// Derives the bytes, wraps them in a temporary item and imports that as a symmetric key. The
// algorithm comes from the derivation step, and the length recorded in the key comes from that
// algorithm, not from bits.
uint32_t cr_RKEY_derive_key(cr_lib_t *lib, uint32_t derivation_id, const cr_item_t *password,
                            const cr_item_t *salt, uint32_t iterations, uint32_t bits,
                            cr_rkey_t **rkey) {
  if (lib == nullptr || password == nullptr || salt == nullptr || rkey == nullptr) {
    return CR_BAD_PARAMETER;
  }
  // The division below would otherwise drop the remainder: 129 bits would become 16 bytes.
  if (bits % 8 != 0) {
    log_message(CR_LOG_ERROR, "Invalid key length , should be multiple of 8 bits");
    return CR_BAD_PARAMETER;
  }
  uint32_t len = bits / 8;
  // At least one byte is requested, because calloc may return null for size 0 and that would look
  // like a lack of memory.
  auto *bytes = static_cast<unsigned char *>(ko::mem_calloc(len > 0 ? len : 1, 1));
  if (bytes == nullptr) {
    log_message(CR_LOG_ERROR, "Failed to allocate memory %d ", static_cast<int>(len));
    return CR_NO_MEMORY;
  }
  uint32_t alg = 0;
  uint32_t rc = crypto_derive_sym_key(password, salt, derivation_id, &alg, iterations, len, bytes);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to derive the key ");
    free(bytes);
    return CR_FAILURE;
  }
  cr_item_t *item = nullptr;
  if (c_ITEM_new(&item) != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to allocate memory for key item");
    // From here on the buffer holds a derived key, so the error paths wipe it before freeing it.
    OPENSSL_cleanse(bytes, len);
    free(bytes);
    return CR_NO_MEMORY;
  }
  // Once this succeeds the item owns bytes, so only the item is freed afterwards; freeing both
  // would be a double free.
  rc = item_take_data(item, bytes, len);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to set the derived key");
    OPENSSL_cleanse(bytes, len);
    free(bytes);
    c_ITEM_free(item);
    return CR_FAILURE;
  }
  rc = import_sym_key(lib, item, alg, rkey);
  // The temporary item is freed whether or not the import worked. A failure to free it is logged
  // but does not change the returned status.
  if (c_ITEM_free(item) != CR_OK) log_message(CR_LOG_ERROR, "Failed to free key item");
  return rc;
}

// The selector decides what out must point to: a cr_item_t for CR_RKEY_INFO_VALUE, a uint32_t for
// the other selectors.
uint32_t cr_RKEY_get_info(cr_lib_t *lib, const cr_rkey_t *rkey, uint32_t selector, void *out) {
  if (lib == nullptr || rkey == nullptr || out == nullptr) return CR_BAD_PARAMETER;
  const bool symmetric = rkey->key_class == CR_KEY_SYMMETRIC;
  // Key type and asymmetric type have no meaning for a symmetric key, just as the algorithm has
  // none for an asymmetric one. They are refused so that an unset field is not returned as an
  // answer.
  if (symmetric && (selector == CR_RKEY_INFO_TYPE || selector == CR_RKEY_INFO_ASYM_TYPE)) {
    log_message(CR_LOG_ERROR, "Bad parameter for symmetric key");
    return CR_BAD_PARAMETER;
  }
  if (!symmetric && selector == CR_RKEY_INFO_ALGORITHM) return CR_BAD_PARAMETER;
  // Used by the numeric selectors only; the value selector casts out to an item instead.
  uint32_t *value = static_cast<uint32_t *>(out);
  switch (selector) {
    case CR_RKEY_INFO_VALUE:
      return symmetric ? get_sym_key_value(lib, rkey, static_cast<cr_item_t *>(out))
                       : get_asym_key_value(lib, rkey, static_cast<cr_item_t *>(out));
    case CR_RKEY_INFO_TYPE:
      *value = rkey->key_type;
      return CR_OK;
    case CR_RKEY_INFO_LENGTH:
      *value = rkey->length;
      return CR_OK;
    case CR_RKEY_INFO_CLASS:
      *value = rkey->key_class;
      return CR_OK;
    case CR_RKEY_INFO_ASYM_TYPE:
      *value = rkey->asym_type;
      return CR_OK;
    case CR_RKEY_INFO_ALGORITHM:
      *value = rkey->alg_id;
      return CR_OK;
    default:
      return CR_BAD_PARAMETER;
  }
}

uint32_t cr_RKEY_free(cr_lib_t *lib, cr_rkey_t *rkey) {
  if (lib == nullptr || rkey == nullptr) return CR_BAD_PARAMETER;
  return free_run_time_key(lib, rkey);
}

uint32_t cr_PRNG_seed(cr_lib_t *lib, const unsigned char *bytes, uint32_t len) {
  // The entropy estimate of 0.0 mixes the bytes in without crediting them as randomness. RAND_add
  // takes an int count, and the mask keeps it from turning negative. Null or empty input is
  // accepted and does nothing.
  if (bytes != nullptr && len > 0) RAND_add(bytes, static_cast<int>(len & 0x7fffffffu), 0.0);
  return CR_OK;
}

uint32_t cr_PRNG_gen_random_number(cr_lib_t *lib, unsigned char *buf, uint32_t len) {
  if (lib == nullptr || buf == nullptr) return CR_BAD_PARAMETER;
  // The buffer is cleared first, so if generation stops part way, the part not reached holds zeros
  // instead of old contents. A len of 0 skips this and is then refused by
  // crypto_generate_random_number with CR_BAD_PARAMETER.
  if (len > 0) memset(buf, 0, len);
  return crypto_generate_random_number(len, buf);
}
