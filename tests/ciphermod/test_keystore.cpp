// Keystore: the stored record checked byte for byte after an independent
// decryption, the record parser, size limits, the role rules, identifiers
// that would leave the directory, missing secrets, crash-safe replacement,
// and two processes sharing one keystore.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "cr_file_utils.h"
#include "cr_keystore_record.h"
#include "ks_fixture.h"

using namespace crtest;
using namespace crtest2;

namespace {

// Derives the key and decrypts with OpenSSL alone, calling none of the code under test, so a
// mistake shared by the keystore's writer and reader still shows. AES-256-CBC takes a 16-byte IV,
// so the IV is the first 16 bytes of kPass. On failure the test is marked failed and an empty
// buffer comes back.
Bytes independent_decrypt(const Bytes &file) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(kPass, 32, reinterpret_cast<const unsigned char *>(kSalt), 32, 10000,
                              EVP_sha256(), 32, key),
            1);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
  Bytes out(file.size() + 16);
  int n1 = 0, n2 = 0;
  // The chain stops at the first failing call. The final step checks the padding, which is where a
  // wrong key usually shows, and n1 + n2 counts as a length only when all three calls succeeded.
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                         reinterpret_cast<const unsigned char *>(kPass)) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n1, file.data(), static_cast<int>(file.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return out;
}

// The counterpart of independent_decrypt, with the same key and IV. It lets a test store record
// text that the keystore's own writer would not produce, so that reading gets past decryption and
// fails on the content.
Bytes independent_encrypt(const std::string &text) {
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(kPass, 32, reinterpret_cast<const unsigned char *>(kSalt), 32, 10000,
                    EVP_sha256(), 32, key);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds 1 to 16 bytes: a text of 16 bytes becomes 32, one of 17 also becomes 32. Text
  // size plus 16 is therefore enough for both calls.
  Bytes out(text.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                     reinterpret_cast<const unsigned char *>(kPass));
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char *>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string base64(const Bytes &b) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes give 4 * 2 + 1 = 9. The return value n leaves the NUL out, so the resize cuts
  // the string to 8.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Builds the expected plaintext with its exact field order, leading newline and closing newline.
// The Base64 value stays on one line because EVP_EncodeBlock inserts no breaks. A change to the
// stored layout has to be made here as well.
std::string record_text(const Bytes &value, uint32_t type, uint32_t bits, uint32_t asym,
                        uint32_t mode, uint32_t format) {
  return "\nbuffer=" + base64(value) + "\ncipher=102\ntype=" + std::to_string(type) +
         "\nlength=" + std::to_string(bits) + "\nasymtype=" + std::to_string(asym) +
         "\nalgorithm=0\nmode=" + std::to_string(mode) + "\nkeyformat=" + std::to_string(format) +
         "\n";
}

}  // namespace

TEST_F(CrKeystore, StoredRecordIsTheExactTextUnderTheKeystoreKey) {
  struct Case {
    uint32_t asym, format, mode, mode_flag;
  } cases[] = {
      {CR_ASYM_RSA, CR_KEY_FORMAT_DER, CR_MODE_DEFAULT, 0},
      {CR_ASYM_DSA, CR_KEY_FORMAT_PGP, CR_MODE_DEFAULT, 0},
      {CR_ASYM_DSA, CR_KEY_FORMAT_DER, CR_MODE_DEFAULT, 0},
      {CR_ASYM_RSA, CR_KEY_FORMAT_DER, CR_MODE_FIPS140, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asym * 1000 + c.format);
    set_mode_role(CR_MODE_DEFAULT, CR_ROLE_OFFICER);
    cr_rkey_t *pub = nullptr;
    cr_rkey_t *priv = pair(c.asym, c.format, &pub);
    ASSERT_NE(priv, nullptr);
    // The pair was made in default mode and only now does the mode change, so the expected mode
    // line depends on the mode at the time of storing, not on the one the key was created in.
    set_mode_role(c.mode, CR_ROLE_OFFICER);
    const uint32_t bits = c.asym == CR_ASYM_RSA ? 2048 : 1024;
    // Both halves go under the same identifier, so each store after the very first also replaces
    // an existing record.
    for (cr_rkey_t *k : {priv, pub}) {
      uint32_t type = 0;
      cr_RKEY_get_info(lib_, k, CR_RKEY_INFO_TYPE, &type);
      ASSERT_EQ(cr_RKEY_to_persist(lib_, k, "key1"), CR_OK);
      // The whole file is handed over as ciphertext: the stored form has no header, salt or IV in
      // front.
      Bytes plain = independent_decrypt(read_file(dir_.file("key1")));
      EXPECT_EQ(std::string(plain.begin(), plain.end()),
                record_text(value(k), type, bits, c.asym, c.mode_flag, c.format));

      // And back: the same value, type and format.
      cr_rkey_t *back = nullptr;
      ASSERT_EQ(cr_RKEY_from_persist(lib_, "key1", &back), CR_OK);
      EXPECT_EQ(value(back), value(k));
      uint32_t v = 0;
      cr_RKEY_get_info(lib_, back, CR_RKEY_INFO_TYPE, &v);
      EXPECT_EQ(v, type);
      cr_RKEY_get_info(lib_, back, CR_RKEY_INFO_ASYM_TYPE, &v);
      EXPECT_EQ(v, c.asym);
      cr_RKEY_get_info(lib_, back, CR_RKEY_INFO_LENGTH, &v);
      EXPECT_EQ(v, bits);
      EXPECT_EQ(back->format, c.format);
      cr_RKEY_free(lib_, back);
    }
  }
}

TEST_F(CrKeystore, RecordParser) {
  const std::string b64 = "AQIDBA==";  // 01 02 03 04
  // The numbers follow atoi: "  +102xyz" reads as 102, "abc" as 0, and "-1" becomes 0xffffffff
  // once held in a uint32_t. That row also ends without a newline, and its last line must still
  // count.
  struct Case {
    const char *name;
    std::string text;
    uint32_t rc;
    // Parsing can succeed without yielding a key: a text with no buffer line returns CR_OK, and
    // only fetching the key reports CR_NO_KEY_DATA. A buffer line that is present but decodes to
    // nothing fails the parse itself.
    bool has_key;
    // Compared only in rows whose rc is CR_OK; the zeros in the failing rows are not checked.
    uint32_t cipher, type, length;
  } cases[] = {
      {"plain", "\nbuffer=" + b64 + "\ncipher=102\ntype=106\nlength=2048\n", CR_OK, true, 102, 106,
       2048},
      {"CR LF, line without '=', unknown name",
       "\r\nbuffer=" + b64 + "\r\nnoise\r\ncolour=blue\r\ncipher=102\r\ntype=105\r\n", CR_OK, true,
       102, 105, 0},
      {"later line wins", "cipher=1\ncipher=102\nbuffer=" + b64 + "\n", CR_OK, true, 102, 0, 0},
      {"atoi reading", "cipher=  +102xyz\ntype=-1\nlength=abc\nbuffer=" + b64, CR_OK, true, 102,
       0xffffffffu, 0},
      {"no buffer line", "cipher=102\n", CR_OK, false, 102, 0, 0},
      {"empty buffer", "buffer=\ncipher=102\n", CR_KEY_RECORD_UNREADABLE, false, 0, 0, 0},
      {"buffer of no Base64", "buffer=!!!!\n", CR_KEY_RECORD_UNREADABLE, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    keystore_key_t *h = nullptr;
    // Each row gets a new handle, since a field the text does not name is expected to read 0 and
    // must not carry over from the row before.
    ASSERT_EQ(keystore_key_new("/tmp", "id", &h), CR_OK);
    EXPECT_EQ(parse_key_record(c.text.c_str(), c.text.size(), h), c.rc);
    if (c.rc == CR_OK) {
      EXPECT_EQ(h->cipher, c.cipher);
      EXPECT_EQ(h->type, c.type);
      EXPECT_EQ(h->length, c.length);
      cr_item_t *item = nullptr;
      EXPECT_EQ(keystore_key_get_key(h, &item), c.has_key ? CR_OK : CR_NO_KEY_DATA);
      if (c.has_key) {
        EXPECT_EQ(item_bytes(item), (Bytes{1, 2, 3, 4}));
        // The item handed out belongs to the caller and is freed apart from the handle.
        cr_ITEM_free(item);
      }
    }
    keystore_key_free(h);
  }
}

TEST_F(CrKeystore, FilesThatCannotBeRead) {
  // Records that decrypt but hold no key, and files of the wrong size.
  struct Case {
    const char *name;
    // The 48 bytes are three whole AES blocks, so that file is not refused for its length alone.
    // The last two rows decrypt properly: one lacks a key value, the other names a cipher number
    // that is not accepted.
    Bytes file;
  } cases[] = {
      {"empty file", {}},
      {"8193 bytes", Bytes(8193, 0x41)},
      {"not a ciphertext", Bytes(48, 0x41)},
      {"no buffer line", independent_encrypt("\ncipher=102\ntype=106\n")},
      {"unknown class", independent_encrypt("\nbuffer=AQID\ncipher=7\n")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir_.file("bad"), c.file);
    cr_rkey_t *k = nullptr;
    // The public call folds these different causes into CR_FAILURE and must leave the output
    // pointer null.
    EXPECT_EQ(cr_RKEY_from_persist(lib_, "bad", &k), CR_FAILURE);
    EXPECT_EQ(k, nullptr);
  }
  EXPECT_TRUE(logged("Key data too large"));
  EXPECT_TRUE(logged("Failed to get key record from keystore\n"));

  // The value limit: 5376 bytes fit, one more does not.
  keystore_key_t *h = nullptr;
  ASSERT_EQ(keystore_key_new(dir_.path().c_str(), "big", &h), CR_OK);
  // In Base64 5376 bytes take 5376 / 3 * 4 = 7168 characters, so a record at the value limit, with
  // its other lines and padding, stays below the 8193-byte file refused above.
  Bytes big(5376, 7);
  cr_item_t *item = item_of(big);
  ASSERT_EQ(keystore_key_set_key(h, item), CR_OK);
  EXPECT_EQ(keystore_key_write(lib_, h), CR_OK);
  big.push_back(7);
  // The test frees the item itself after the write, so keystore_key_set_key does not take
  // ownership of it.
  cr_ITEM_free(item);
  item = item_of(big);
  ASSERT_EQ(keystore_key_set_key(h, item), CR_OK);
  // The oversized value is accepted when set; the limit applies at the write.
  EXPECT_EQ(keystore_key_write(lib_, h), CR_FAILURE);
  EXPECT_TRUE(logged("Invalid sized key data buffer"));
  cr_ITEM_free(item);
  keystore_key_free(h);
}

TEST_F(CrKeystore, RolesModesAndExistence) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_RSA, CR_KEY_FORMAT_DER, &pub);
  ASSERT_NE(priv, nullptr);
  cr_rkey_t *sym = sym_key(CR_ALG_AES256_CBC, 32);
  ASSERT_NE(sym, nullptr);

  struct Case {
    // Expected results for storing, destroying and zeroizing. A user in FIPS140 mode may neither
    // store nor destroy, while zeroizing depends on the role alone and answers a user with
    // CR_BAD_PARAMETER rather than CR_NOT_ALLOWED.
    uint32_t mode, role, store, destroy, zeroize;
  } cases[] = {
      {CR_MODE_DEFAULT, CR_ROLE_USER, CR_OK, CR_OK, CR_BAD_PARAMETER},
      {CR_MODE_DEFAULT, CR_ROLE_OFFICER, CR_OK, CR_OK, CR_OK},
      {CR_MODE_FIPS140, CR_ROLE_USER, CR_NOT_ALLOWED, CR_NOT_ALLOWED, CR_BAD_PARAMETER},
      {CR_MODE_FIPS140_SSL, CR_ROLE_OFFICER, CR_OK, CR_OK, CR_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode * 10000 + c.role);
    // The seed record is stored as officer in default mode because the FIPS140 user row could not
    // store it.
    set_mode_role(CR_MODE_DEFAULT, CR_ROLE_OFFICER);
    ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "seed"), CR_OK);
    set_mode_role(c.mode, c.role);
    EXPECT_EQ(cr_RKEY_to_persist(lib_, sym, "sym"), CR_NOT_ALLOWED);
    EXPECT_EQ(cr_RKEY_to_persist(lib_, priv, "k"), c.store);
    uint32_t state = 0;
    ASSERT_EQ(cr_RKEY_persist_exists(lib_, "k", &state), CR_OK);
    // A refused store must leave no record behind.
    EXPECT_EQ(state, c.store == CR_OK ? CR_PERSIST_KEY_PRESENT : CR_PERSIST_KEY_ABSENT);
    // Reading works in every mode and role.
    cr_rkey_t *back = nullptr;
    ASSERT_EQ(cr_RKEY_from_persist(lib_, "seed", &back), CR_OK);
    cr_RKEY_free(lib_, back);
    EXPECT_EQ(cr_RKEY_destroy(lib_, "seed"), c.destroy);
    EXPECT_EQ(cr_RKEY_zeroize(lib_), c.zeroize);
    // In the FIPS140 user row both destroy and zeroize are refused, so the seed is still there.
    // Clearing as officer gives the next row an empty keystore.
    set_mode_role(CR_MODE_DEFAULT, CR_ROLE_OFFICER);
    EXPECT_EQ(cr_RKEY_zeroize(lib_), CR_OK);
    EXPECT_EQ(cr_RKEY_persist_exists(lib_, "seed", &state), CR_OK);
    EXPECT_EQ(state, CR_PERSIST_KEY_ABSENT);
  }
  EXPECT_TRUE(logged("Saving symmetric keys is not allowed"));
  EXPECT_TRUE(logged("Key zeroization is only allowed in officer role"));

  // Twice under one identifier: one file holding the second key.
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "twice"), CR_OK);
  ASSERT_EQ(cr_RKEY_to_persist(lib_, priv, "twice"), CR_OK);
  cr_rkey_t *back = nullptr;
  ASSERT_EQ(cr_RKEY_from_persist(lib_, "twice", &back), CR_OK);
  EXPECT_EQ(value(back), value(priv));
  cr_RKEY_free(lib_, back);

  // Reading or destroying a missing key returns CR_PERSIST_KEY_ABSENT as the result itself,
  // whereas cr_RKEY_persist_exists returns CR_OK and puts that value in state.
  EXPECT_EQ(cr_RKEY_from_persist(lib_, "none", &back), CR_PERSIST_KEY_ABSENT);
  EXPECT_EQ(cr_RKEY_destroy(lib_, "none"), CR_PERSIST_KEY_ABSENT);
  EXPECT_EQ(cr_RKEY_destroy(lib_, "twice"), CR_OK);
  EXPECT_NE(access(dir_.file("twice").c_str(), F_OK), 0);
}

TEST_F(CrKeystore, IdentifiersAndPaths) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  // Identifiers that would leave the keystore directory.
  uint32_t state = 0;
  cr_rkey_t *k = nullptr;
  for (const char *id : {"", ".", "..", "../outside", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cr_RKEY_to_persist(lib_, pub, id), CR_BAD_PARAMETER);
    EXPECT_EQ(cr_RKEY_persist_exists(lib_, id, &state), CR_BAD_PARAMETER);
    EXPECT_EQ(cr_RKEY_from_persist(lib_, id, &k), CR_BAD_PARAMETER);
    EXPECT_EQ(cr_RKEY_destroy(lib_, id), CR_BAD_PARAMETER);
  }
  // A null identifier gets different codes: CR_FAILURE from the existence check, CR_BAD_PARAMETER
  // from the store.
  EXPECT_EQ(cr_RKEY_persist_exists(lib_, nullptr, &state), CR_FAILURE);
  EXPECT_EQ(cr_RKEY_to_persist(lib_, pub, nullptr), CR_BAD_PARAMETER);

  // The whole path may have 2046 characters, not 2047.
  const size_t room = 2046 - dir_.path().size() - 1;
  // One character is set aside for the separator: a directory path of 20 characters leaves 2046 -
  // 20 - 1 = 2025 for the name. Such a name is longer than common file systems allow, yet the
  // check still returns CR_OK.
  EXPECT_EQ(cr_RKEY_persist_exists(lib_, std::string(room, 'a').c_str(), &state), CR_OK);
  EXPECT_EQ(cr_RKEY_persist_exists(lib_, std::string(room + 1, 'a').c_str(), &state), CR_FAILURE);

  // Without a keystore path.
  char *saved = settings_->keystore_path;
  settings_->keystore_path = nullptr;
  EXPECT_EQ(cr_RKEY_to_persist(lib_, pub, "x"), CR_KEYSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_RKEY_persist_exists(lib_, "x", &state), CR_KEYSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_RKEY_from_persist(lib_, "x", &k), CR_KEYSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_RKEY_destroy(lib_, "x"), CR_KEYSTORE_PATH_NOT_SET);
  EXPECT_EQ(cr_RKEY_zeroize(lib_), CR_KEYSTORE_PATH_NOT_SET);
  // The checks above are EXPECTs, which do not leave the test early, so the path is always put
  // back before the fixture's teardown.
  settings_->keystore_path = saved;
}

// The last unload wipes the secrets: a library loaded without them cannot
// write or read, and says at which step.
TEST(CrKeystoreSecrets, MissingSecretsFailAtTheirSteps) {
  capture_logs();
  TempDir dir;
  cr_resource_list_t *settings = cr_get_default_resource_list();
  ASSERT_EQ(cr_LIB_set_keystore_path(settings, dir.path().c_str(), dir.path().size()), CR_OK);
  cr_lib_t *lib = nullptr;
  ASSERT_EQ(cr_LIB_load(settings, &lib), CR_OK);
  // The secrets belong to the process, not to a library handle, so this test depends on earlier
  // tests having unloaded theirs. It stops here if they are still set.
  ASSERT_FALSE(keystore_secrets_set());
  cr_rkey_t *pub = nullptr, *priv = nullptr;
  ASSERT_EQ(cr_RKEY_asym_new(lib, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_PGP, &pub, &priv), CR_OK);
  EXPECT_EQ(cr_RKEY_to_persist(lib, pub, "k"), CR_FAILURE);
  EXPECT_TRUE(logged("Failed to encrypt the record"));
  EXPECT_NE(access(dir.file("k").c_str(), F_OK), 0);

  keystore_key_t *h = nullptr;
  ASSERT_EQ(keystore_key_new(dir.path().c_str(), "k", &h), CR_OK);
  ASSERT_EQ(rkey_to_keystore_key(lib, pub, h), CR_OK);
  // The inner layer names the failing step; cr_RKEY_to_persist reported the same situation as
  // CR_FAILURE.
  EXPECT_EQ(keystore_key_write(lib, h), CR_KEY_RECORD_ENCRYPT_FAILED);

  write_bytes(dir.file("k"), Bytes(32, 1));
  EXPECT_EQ(keystore_key_read(lib, h), CR_KEY_RECORD_UNREADABLE);
  EXPECT_TRUE(logged("Failed to get key record from keystore\n"));
  cr_rkey_t *k = nullptr;
  EXPECT_EQ(cr_RKEY_from_persist(lib, "k", &k), CR_FAILURE);

  // Once set, the same library writes and reads.
  ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
  // The handle has been through a failed write and a failed read and must still be writable. This
  // write also replaces the 32 filler bytes, which the next read could not have used.
  EXPECT_EQ(keystore_key_write(lib, h), CR_OK);
  EXPECT_EQ(cr_RKEY_from_persist(lib, "k", &k), CR_OK);
  cr_RKEY_free(lib, k);
  keystore_key_free(h);
  cr_RKEY_free(lib, pub);
  cr_RKEY_free(lib, priv);
  EXPECT_EQ(cr_LIB_unload(&lib), CR_OK);
}

// A second reference to the library survives another's unload: the cached
// keystore key goes, the next use derives it again.
TEST_F(CrKeystore, UnloadOfASharedLibraryKeepsTheKeystoreWorking) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  cr_lib_t *second = nullptr;
  ASSERT_EQ(cr_LIB_load(nullptr, &second), CR_OK);
  cr_rkey_t *ks_key = nullptr;
  // Taken before the unload on purpose, so that the cached key is dropped while a caller still
  // holds it.
  ASSERT_EQ(get_keystore_encryption_key(lib_, &ks_key), CR_OK);
  ASSERT_EQ(cr_LIB_unload(&second), CR_OK);
  // A key handed out before the unload is still whole.
  ASSERT_NE(ks_key->sym_key, nullptr);
  EXPECT_EQ(ks_key->sym_key->len, 32u);
  EXPECT_EQ(free_run_time_key(lib_, ks_key), CR_OK);
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "after"), CR_OK);
  cr_rkey_t *back = nullptr;
  ASSERT_EQ(cr_RKEY_from_persist(lib_, "after", &back), CR_OK);
  EXPECT_EQ(value(back), value(pub));
  cr_RKEY_free(lib_, back);
}

namespace {
// Set only in the forked child, together with the hook, so the parent's own writes run through.
int hook_stop_at = 0;
void stop_hook(int step) {
  // _exit runs no destructors or exit handlers, so nothing tidies up after the writer, much as if
  // it had been killed. Status 7 tells this exit from a write that ran to its end.
  if (step == hook_stop_at) _exit(7);
}
}  // namespace

// A writer that dies at any step leaves the previous record readable.
TEST_F(CrKeystore, WriterCrashLeavesTheOldRecord) {
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub);
  ASSERT_NE(priv, nullptr);
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "k"), CR_OK);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      hook_stop_at = step;
      write_file_step_hook = stop_hook;
      cr_RKEY_to_persist(lib_, priv, "k");
      // Reached only if the hook never fired; status 0 then fails the parent's check for 7.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    cr_rkey_t *back = nullptr;
    ASSERT_EQ(cr_RKEY_from_persist(lib_, "k", &back), CR_OK);
    // After steps 1 and 2 the old record is still in place; after step 3 the new one has replaced
    // it.
    EXPECT_EQ(value(back), value(step < 3 ? pub : priv));
    cr_RKEY_free(lib_, back);
    // Puts the old record back for the next round, and shows that a store still works after a
    // writer died.
    ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "k"), CR_OK);
  }
}

// Two processes replace and read one record side by side: every read
// gives one of the two keys, never a failure.
TEST_F(CrKeystore, TwoProcessesShareOneRecord) {
  cr_rkey_t *pub_a = nullptr;
  cr_rkey_t *priv_a = pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub_a);
  cr_rkey_t *pub_b = nullptr;
  cr_rkey_t *priv_b = pair(CR_ASYM_DSA, CR_KEY_FORMAT_DER, &pub_b);
  ASSERT_NE(priv_a, nullptr);
  ASSERT_NE(priv_b, nullptr);
  const Bytes a = value(priv_a);
  const Bytes b = value(priv_b);
  ASSERT_EQ(cr_RKEY_to_persist(lib_, priv_a, "shared"), CR_OK);

  // Counts failures instead of using EXPECT, because a failure recorded in the forked child would
  // not reach the parent's test result. The child passes its outcome on through its exit status.
  auto run_side = [&](cr_rkey_t *mine) {
    int bad = 0;
    for (int i = 0; i < 60; ++i) {
      if (cr_RKEY_to_persist(lib_, mine, "shared") != CR_OK) ++bad;
      cr_rkey_t *back = nullptr;
      if (cr_RKEY_from_persist(lib_, "shared", &back) != CR_OK) {
        ++bad;
        continue;
      }
      Bytes v = value(back);
      // The other side may have replaced the record since this side's write, so either key is
      // right. Anything else, such as a mix of the two, counts as bad.
      if (v != a && v != b) ++bad;
      cr_RKEY_free(lib_, back);
    }
    return bad;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_side(priv_b) == 0 ? 0 : 1);
  // Runs before waitpid so that both sides work at the same time.
  EXPECT_EQ(run_side(priv_a), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing but the record is left in the directory.
  EXPECT_EQ(run("ls -A '" + dir_.path() + "'"), bytes_of("shared\n"));
}

// The mode flag of the first record against the current mode.
TEST_F(CrKeystore, ModeSwitchCheck) {
  cr_rkey_t *pub = nullptr;
  ASSERT_NE(pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub), nullptr);
  EXPECT_EQ(check_mode_switch(lib_), CR_OK);             // empty keystore
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "k"), CR_OK);  // flag 0
  EXPECT_EQ(check_mode_switch(lib_), CR_OK);
  set_mode_role(CR_MODE_FIPS140, CR_ROLE_USER);
  EXPECT_EQ(check_mode_switch(lib_), CR_ALREADY_INITIALIZED);
  EXPECT_TRUE(logged("Mode switching in user role is not allowed"));
  set_mode_role(CR_MODE_FIPS140, CR_ROLE_OFFICER);
  // For an officer the check is not just a query: finding flag 0 in FIPS140 mode, it returns CR_OK
  // and removes the record, as the lookup below confirms.
  EXPECT_EQ(check_mode_switch(lib_), CR_OK);
  uint32_t state = 0;
  ASSERT_EQ(cr_RKEY_persist_exists(lib_, "k", &state), CR_OK);
  EXPECT_EQ(state, CR_PERSIST_KEY_ABSENT);
  // A record written outside the default mode switches back the other way.
  ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "k"), CR_OK);  // flag 1
  EXPECT_EQ(check_mode_switch(lib_), CR_OK);
  set_mode_role(CR_MODE_DEFAULT, CR_ROLE_USER);
  EXPECT_EQ(check_mode_switch(lib_), CR_ALREADY_INITIALIZED);
  write_bytes(dir_.file("k"), Bytes(16, 1));  // unreadable record
  // A record that cannot be read makes the check fail; it is not treated like an empty keystore.
  EXPECT_EQ(check_mode_switch(lib_), CR_FAILURE);
}
