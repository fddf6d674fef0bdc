// A loaded library with a keystore directory and keystore secrets, shared
// by the keystore, signing and request tests.
#pragma once

#include <string>
#include <vector>

#include "ciphermod/cr_test_util.h"
#include "cr_internal.h"

namespace crtest2 {

using crtest::Bytes;

inline const char kPass[] = "0123456789abcdefghijklmnopqrstuv";
inline const char kSalt[] = "The salt of the keystore, 32 ch!";

class CrKeystore : public ::testing::Test {
 protected:
  void SetUp() override {
    crtest::capture_logs();
    ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
    settings_ = cr_get_default_resource_list();
    ASSERT_NE(settings_, nullptr);
    ASSERT_EQ(cr_LIB_set_keystore_path(settings_, dir_.path().c_str(), dir_.path().size()), CR_OK);
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
  }
  void TearDown() override {
    for (cr_rkey_t *k : keys_) cr_RKEY_free(lib_, k);
    if (lib_ != nullptr) {
      EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
    }
  }
  // Mode and role of the live settings.
  void set_mode_role(uint32_t mode, uint32_t role) {
    settings_->mode = mode;
    settings_->role = role;
  }
  // A new key pair, freed with the fixture: the private half is answered.
  cr_rkey_t *pair(uint32_t asym, uint32_t format, cr_rkey_t **pub) {
    cr_rkey_t *priv = nullptr;
    EXPECT_EQ(cr_RKEY_asym_new(lib_, asym, asym == CR_ASYM_RSA ? 2048 : 1024, format, pub, &priv),
              CR_OK);
    if (priv != nullptr) keys_.push_back(priv);
    if (*pub != nullptr) keys_.push_back(*pub);
    return priv;
  }
  // A symmetric key of n bytes, freed with the fixture.
  cr_rkey_t *sym_key(uint32_t alg, size_t n) {
    cr_item_t *bytes = crtest::item_of(Bytes(n, 1));
    cr_rkey_t *k = nullptr;
    EXPECT_EQ(cr_RKEY_sym_import(lib_, bytes, alg, &k), CR_OK);
    cr_ITEM_free(bytes);
    if (k != nullptr) keys_.push_back(k);
    return k;
  }
  Bytes value(const cr_rkey_t *k) {
    cr_item_t *item = nullptr;
    cr_ITEM_new(&item);
    EXPECT_EQ(cr_RKEY_get_info(lib_, k, CR_RKEY_INFO_VALUE, item), CR_OK);
    Bytes b = crtest::item_bytes(item);
    cr_ITEM_free(item);
    return b;
  }

  crtest::TempDir dir_;
  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
  std::vector<cr_rkey_t *> keys_;
};

}  // namespace crtest2
