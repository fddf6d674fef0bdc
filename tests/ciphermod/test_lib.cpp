// Library context: reference-counted load and unload, settings ownership, a
// FIPS load that fails on a machine without the FIPS provider, the store
// writes with their role and name checks, and the keystore secrets and key.
#include <gtest/gtest.h>

#include <filesystem>

#include "cr_internal.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

// Each string is exactly 32 characters, the length the secrets setter accepts. None holds a single
// quote, which would end the quoting of the shell command in pbkdf2_tool.
const char kPass[] = "0123456789abcdefghijklmnopqrstuv";
const char kSalt[] = "The salt of the keystore, 32 ch!";
const char kPass2[] = "another passphrase of 32 chars..";

// Returns the raw bytes of the keystore key for comparison with pbkdf2_tool. It checks with EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value; a null key
// gives an empty result, so the caller's comparison fails as well.
Bytes keystore_key_bytes(cr_lib_t *lib) {
  cr_rkey_t *key = nullptr;
  EXPECT_EQ(get_keystore_encryption_key(lib, &key), CR_OK);
  if (key == nullptr) return {};
  cr_item_t *item = nullptr;
  cr_ITEM_new(&item);
  EXPECT_EQ(cr_RKEY_get_info(lib, key, CR_RKEY_INFO_VALUE, item), CR_OK);
  uint32_t alg = 0;
  EXPECT_EQ(cr_RKEY_get_info(lib, key, CR_RKEY_INFO_ALGORITHM, &alg), CR_OK);
  EXPECT_EQ(alg, CR_ALG_AES256_CBC);
  // The bytes are copied out before the item and the key are released, so the result outlives
  // both.
  Bytes b = item_bytes(item);
  cr_ITEM_free(item);
  EXPECT_EQ(free_run_time_key(lib, key), CR_OK);
  return b;
}

// Derives the expected key with the openssl command line instead of the library: 32 bytes,
// SHA-256, 10000 iterations. A change to any of these parameters in the library shows up as a
// mismatch here.
Bytes pbkdf2_tool(const std::string &pass, const std::string &salt) {
  return run("openssl kdf -binary -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + pass +
             "' -kdfopt 'salt:" + salt + "' -kdfopt iter:10000 PBKDF2");
}

TEST(CrLib, ReferenceCountedLoadAndUnload) {
  // A non-null start value makes the null check below meaningful: it passes only if the failing
  // load itself cleared the output.
  cr_lib_t *lib = reinterpret_cast<cr_lib_t *>(0x1);
  EXPECT_EQ(cr_LIB_load(nullptr, &lib), CR_NOT_INITIALIZED);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(cr_LIB_load(nullptr, nullptr), CR_BAD_PARAMETER);

  cr_resource_list_t *settings = cr_get_default_resource_list();
  cr_lib_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(cr_LIB_load(settings, &first), CR_OK);
  // A null record asks for the context that is already loaded, so both pointers are equal and the
  // count goes from 1 to 2.
  ASSERT_EQ(cr_LIB_load(nullptr, &second), CR_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refcount.load(), 2u);

  // A record while loaded is refused and stays the caller's.
  cr_resource_list_t *other = cr_get_default_resource_list();
  cr_lib_t *third = reinterpret_cast<cr_lib_t *>(0x1);
  EXPECT_EQ(cr_LIB_load(other, &third), CR_ALREADY_INITIALIZED);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(cr_free_resource_list(other), CR_OK);
  // The loaded library holds this record, so the caller may not free it. The last unload does,
  // which is why the test never frees settings itself.
  EXPECT_EQ(cr_free_resource_list(settings), CR_NOT_ALLOWED);  // in use

  EXPECT_EQ(cr_LIB_unload(&second), CR_OK);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(first->refcount.load(), 1u);
  EXPECT_EQ(cr_LIB_perform_all_self_tests(first), CR_OK);
  // Unload sets the pointer it is given to null, so this copy keeps the old address and lets the
  // test try a second unload of a context that is already gone.
  cr_lib_t *stale = first;
  EXPECT_EQ(cr_LIB_unload(&first), CR_OK);  // frees the context and the record
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(cr_LIB_unload(&stale), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_LIB_load(nullptr, &lib), CR_NOT_INITIALIZED);
  EXPECT_EQ(cr_LIB_unload(&first), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_LIB_perform_all_self_tests(nullptr), CR_BAD_PARAMETER);

  // The process can load again with a new record.
  ASSERT_EQ(cr_LIB_load(cr_get_default_resource_list(), &lib), CR_OK);
  // The record was passed without keeping a pointer to it, because this last unload releases it.
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

// Without a FIPS provider the FIPS modes cannot load; the failure leaves no
// context and the default provider working for the next load.
TEST(CrLib, FailedFipsLoadThenNormalUse) {
  capture_logs();
  // Both FIPS records go through the same steps, so the second pass also shows that the first
  // failure did not disturb a later load.
  for (auto make : {cr_get_fips140_resource_list, cr_get_fips140_ssl_resource_list}) {
    cr_resource_list_t *fips = make();
    cr_lib_t *lib = reinterpret_cast<cr_lib_t *>(0x1);
    EXPECT_EQ(cr_LIB_load(fips, &lib), CR_FAILURE);
    EXPECT_EQ(lib, nullptr);
    // Had the failed load left a context behind, this null load would join it and succeed.
    EXPECT_EQ(cr_LIB_load(nullptr, &lib), CR_NOT_INITIALIZED);
    EXPECT_EQ(cr_free_resource_list(fips), CR_OK);  // still the caller's
  }
  EXPECT_TRUE(logged("Setting of openssl in FIPS mode fails."));
  EXPECT_EQ(crypto_set_fips_mode(2), CR_INVALID_ALGORITHM);
  // Switching FIPS mode off when it is already off counts as success and is only logged, while the
  // unknown mode 2 is refused.
  EXPECT_EQ(crypto_set_fips_mode(0), CR_OK);
  EXPECT_TRUE(logged("Openssl already in NON FIPS mode."));

  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(cr_get_default_resource_list(), &lib), CR_OK);
  cr_digest_t *d = nullptr;
  ASSERT_EQ(cr_DIGEST_new(lib, CR_DIGEST_SHA256, &d), CR_OK);
  unsigned char out[32];
  // len carries the buffer's capacity into a call and the result length out of it, so it is set
  // again before each later use.
  uint32_t len = sizeof out;
  ASSERT_EQ(cr_DIGEST_buffer(d, reinterpret_cast<const unsigned char *>("abc"), 3, out, &len),
            CR_OK);
  // This is the published SHA-256 test vector for "abc", so a working digest is proved by value
  // and not just by return code.
  EXPECT_EQ(to_hex(out, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  cr_DIGEST_free(d);
  cr_hmac_t *h = nullptr;
  ASSERT_EQ(cr_HMAC_new(lib, CR_HMAC_SHA256, out, 32, &h), CR_OK);
  len = sizeof out;
  EXPECT_EQ(cr_HMAC_buffer(h, out, 32, out, &len), CR_OK);
  cr_HMAC_free(h);
  cr_rkey_t *pub = nullptr, *priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(lib, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_DER, &pub, &priv), CR_OK);
  cr_RKEY_free(lib, pub);
  cr_RKEY_free(lib, priv);
  cr_item_t *item = item_of(Bytes(32, 1));
  cr_rkey_t *key = nullptr;
  ASSERT_EQ(cr_RKEY_sym_import(lib, item, CR_ALG_AES256_CBC, &key), CR_OK);
  cr_cipher_t *c = nullptr;
  unsigned char iv[16] = {};
  ASSERT_EQ(cr_CIPHER_new(lib, key, CR_ALG_AES256_CBC, iv, 16, CR_ENCRYPT, &c), CR_OK);
  unsigned char ct[32];
  len = sizeof ct;
  // The zero IV doubles as 16 bytes of plaintext. Padding adds a whole block when the input
  // already fills one, so 16 bytes in give 32 out and ct needs room for both blocks.
  EXPECT_EQ(cr_CIPHER_encrypt_buffer(c, iv, 16, ct, &len), CR_OK);
  EXPECT_EQ(len, 32u);
  cr_CIPHER_free(c);
  cr_RKEY_free(lib, key);
  cr_ITEM_free(item);
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

TEST(CrLib, SettingsAreLiveAfterLoad) {
  TempDir dir;
  cr_resource_list_t *settings = cr_get_default_resource_list();
  ASSERT_EQ(cr_LIB_set_keystore_path(settings, dir.path().c_str(), dir.path().size()), CR_OK);
  // Copied into a string, so that a failed call overwriting the path in the record would be
  // noticed.
  const std::string kept = settings->keystore_path;
  EXPECT_EQ(cr_LIB_set_keystore_path(settings, dir.file("missing").c_str(), 10), CR_FAILURE);
  EXPECT_EQ(kept, settings->keystore_path);
  EXPECT_EQ(settings->keystore_path_len, 4096u);
  EXPECT_EQ(cr_LIB_set_keystore_path(settings, nullptr, 1), CR_BAD_PARAMETER);
  // The length decides how much of the path is taken: the first 11 characters of
  // "/opt/crypto/extra" are "/opt/crypto".
  ASSERT_EQ(cr_LIB_set_crypto_path(settings, "/opt/crypto/extra", 11), CR_OK);
  EXPECT_STREQ(settings->crypto_path, "/opt/crypto");
  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(settings, &lib), CR_OK);
  const unsigned char pem[] = "-----BEGIN X509 CRL-----";
  EXPECT_EQ(cr_LIB_add_cert(lib, "a.pem", pem, sizeof pem), CR_NOT_ALLOWED);
  ASSERT_EQ(cr_LIB_set_officer_role(settings), CR_OK);  // changes the loaded library at once
  // The same call now fails for a different reason: the role check passes and the missing store
  // path is reported. The role is therefore tested before the path.
  EXPECT_EQ(cr_LIB_add_cert(lib, "a.pem", pem, sizeof pem), CR_CERTSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

TEST(CrLib, CertificateAndCrlStores) {
  capture_logs();
  TempDir root;
  const std::string certs = root.file("certs"), crls = root.file("crls");
  ASSERT_TRUE(std::filesystem::create_directory(certs));
  ASSERT_TRUE(std::filesystem::create_directory(crls));
  const auto in = [](const std::string &dir, const char *name) {
    return (std::filesystem::path(dir) / name).string();
  };
  cr_resource_list_t *settings = cr_get_default_resource_list();
  ASSERT_EQ(cr_LIB_set_officer_role(settings), CR_OK);
  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(settings, &lib), CR_OK);
  const Bytes pem = bytes_of("-----BEGIN CERTIFICATE-----\n...\n");
  const auto n = static_cast<uint32_t>(pem.size());
  EXPECT_EQ(cr_LIB_add_crl(lib, "x.crl", pem.data(), n), CR_CRLSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_LIB_remove_crl(lib, "x.crl"), CR_CRLSTORE_PATH_NOT_SET);
  EXPECT_TRUE(logged("crls path not initialized"));
  // The paths are set after the load, through the record the library is using, and the writes
  // below depend on them.
  ASSERT_EQ(cr_LIB_set_certstore_path(settings, certs.c_str(), certs.size()), CR_OK);
  ASSERT_EQ(cr_LIB_set_crlstore_path(settings, crls.c_str(), crls.size()), CR_OK);

  ASSERT_EQ(cr_LIB_add_cert(lib, "ca.pem", pem.data(), n), CR_OK);
  EXPECT_EQ(read_file(in(certs, "ca.pem")), pem);
  ASSERT_EQ(cr_LIB_add_crl(lib, "ca.crl", pem.data(), n), CR_OK);
  EXPECT_EQ(read_file(in(crls, "ca.crl")), pem);
  EXPECT_EQ(cr_LIB_remove_cert(lib, "ca.pem"), CR_OK);
  EXPECT_FALSE(std::filesystem::exists(in(certs, "ca.pem")));
  // Removing a name that was never added is a success, and it must not create a file of that name.
  EXPECT_EQ(cr_LIB_remove_cert(lib, "never.pem"), CR_OK);
  EXPECT_FALSE(std::filesystem::exists(in(certs, "never.pem")));
  EXPECT_EQ(cr_LIB_add_cert(lib, "e.pem", pem.data(), 0), CR_BAD_PARAMETER);

  // Names that would leave the store are refused before any file is touched.
  write_bytes(root.file("victim"), bytes_of("keep"));
  // The names cover climbing to the parent, reaching the sibling store, naming no file, naming the
  // folder itself or its parent, and descending into a subfolder.
  for (const char *name : {"../victim", "../crls/ca.crl", "", ".", "..", "sub/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cr_LIB_add_cert(lib, name, pem.data(), n), CR_BAD_PARAMETER);
    EXPECT_EQ(cr_LIB_remove_cert(lib, name), CR_BAD_PARAMETER);
    EXPECT_EQ(cr_LIB_remove_crl(lib, name), CR_BAD_PARAMETER);
  }
  // Both targets that the climbing names point at must be intact after the add and remove
  // attempts.
  EXPECT_EQ(read_file(root.file("victim")), bytes_of("keep"));
  EXPECT_EQ(read_file(in(crls, "ca.crl")), pem);

  // The user role may not write the stores.
  settings->role = CR_ROLE_USER;
  // The store path is set and the name is valid, so the role is the only reason left for a
  // refusal.
  EXPECT_EQ(cr_LIB_add_cert(lib, "u.pem", pem.data(), n), CR_NOT_ALLOWED);
  EXPECT_EQ(cr_LIB_remove_crl(lib, "ca.crl"), CR_NOT_ALLOWED);
  EXPECT_TRUE(logged("Saving certs in certstore is allowed only in officer role"));
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

TEST(CrLib, KeystoreSecretsAndKey) {
  capture_logs();
  const std::string pass(kPass, 32), salt(kSalt, 32), pass2(kPass2, 32);
  // Both lengths must be exactly 32: one short on the passphrase and one long on the salt are each
  // refused.
  EXPECT_EQ(cr_LIB_set_keystore_secrets(kPass, 31, kSalt, 32), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 33), CR_BAD_PARAMETER);
  EXPECT_EQ(cr_LIB_set_keystore_secrets(nullptr, 32, kSalt, 32), CR_BAD_PARAMETER);
  std::string tab = pass;
  // The length is still right here, so the control character alone causes the refusal.
  tab[5] = '\t';
  EXPECT_EQ(cr_LIB_set_keystore_secrets(tab.data(), 32, kSalt, 32), CR_BAD_PARAMETER);

  // Without a pair the load succeeds and the key cannot be had.
  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(cr_get_default_resource_list(), &lib), CR_OK);
  cr_rkey_t *key = nullptr;
  EXPECT_EQ(get_keystore_encryption_key(lib, &key), CR_FAILURE);
  EXPECT_EQ(key, nullptr);
  unsigned char iv[16];
  EXPECT_EQ(get_keystore_iv(iv), CR_FAILURE);
  // Set later: derived on first use.
  ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
  EXPECT_EQ(keystore_key_bytes(lib), pbkdf2_tool(pass, salt));
  ASSERT_EQ(get_keystore_iv(iv), CR_OK);
  // The IV comes straight from the passphrase, as the first 16 of its 32 characters, so it changes
  // with the passphrase.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(iv), 16), pass.substr(0, 16));
  // A new pair drops the cached key.
  ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass2, 32, kSalt, 32), CR_OK);
  // Only the passphrase differs from the first pair, so a key still served from the cache would
  // equal the earlier result and fail here.
  EXPECT_EQ(keystore_key_bytes(lib), pbkdf2_tool(pass2, salt));
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);

  // The last unload wiped the pair.
  EXPECT_FALSE(keystore_secrets_set());
  // The pair has to be set again before this load, since the unload above wiped it.
  ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
  ASSERT_EQ(cr_LIB_load(cr_get_default_resource_list(), &lib), CR_OK);  // derives at load
  cr_lib_t *shared = nullptr;
  ASSERT_EQ(cr_LIB_load(nullptr, &shared), CR_OK);
  EXPECT_EQ(cr_LIB_unload(&shared), CR_OK);  // drops the cache, the pair stays
  // The remaining reference must still get the same key, derived again from the pair that was
  // kept.
  EXPECT_EQ(keystore_key_bytes(lib), pbkdf2_tool(pass, salt));
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

}  // namespace
