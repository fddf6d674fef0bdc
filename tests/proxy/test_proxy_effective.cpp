// The effective proxy configuration from an agent context: the stored
// policy's list by usage type, the default policy when none is stored, and
// stored passwords decrypted with the agent key through the crypto library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "configurator/agent_tree.h"
#include "ko/ko_context.h"
#include "ko/ko_crypto.h"
#include "ko/ko_logger.h"
#include "ko/ko_proxy.h"
#include "ko/ko_proxy_db.h"

extern "C" {
#include "cr_cipher.h"
#include "cr_keystore.h"
#include "cr_lib.h"
#include "cr_rkey.h"
}

namespace {

using cfgtest::AgentTree;

// The agent key in a keystore of the agent tree, and its public half to
// seal passwords as the policy code stores them.
class AgentKey {
 public:
  // One key pair serves the whole process. It is built on first use, because generating an RSA key
  // is slow and the tests only need the same pair for sealing and decrypting.
  static AgentKey &get() {
    static AgentKey key;
    return key;
  }
  // The pointer is lent: the tests put it into their contexts and must not release it.
  ko_crypto_t *crypto() const { return crypto_; }

  // Base64 of the text encrypted with the agent's public key.
  std::string seal(const std::string &plain) const {
    cr_cipher_t *cipher = nullptr;
    EXPECT_EQ(cr_CIPHER_new(lib_, pub_, CR_ALG_RSA_PKCS1, nullptr, 0, CR_ENCRYPT, &cipher), CR_OK);
    // A 2048-bit RSA key gives a block of 256 bytes, so 512 is enough. On entry len is the room
    // available, and after the call it is the length written. The Base64 text is then 344
    // characters.
    unsigned char out[512];
    uint32_t len = sizeof out;
    EXPECT_EQ(
        cr_CIPHER_encrypt_buffer(cipher, reinterpret_cast<const unsigned char *>(plain.data()),
                                 static_cast<uint32_t>(plain.size()), out, &len),
        CR_OK);
    cr_CIPHER_free(cipher);
    return base64(out, len);
  }

 private:
  // Failures abort, because a constructor cannot use ASSERT and no test here could run without the
  // key. The keystore directory and its secrets are set up before the crypto object that uses them
  // is initialized.
  AgentKey() {
    const std::string keystore = cfgtest::below(AgentTree::get().root(), "keystore");
    cfgtest::fs::create_directories(keystore);
    // Each text is exactly 32 characters long, matching the length passed beside it, so the two
    // must be changed together.
    cr_LIB_set_keystore_secrets("test-keystore-passphrase-0000001", 32,
                                "test-keystore-salt-0000000000001", 32);
    ko_crypto_ctx_t *ctx = nullptr;
    ko_crypto_ctx_create(&ctx);
    ko_crypto_ctx_set_keystore(ctx, keystore.c_str());
    ko_crypto_ctx_set_role(ctx, 1);
    ko_crypto_create(&crypto_);
    if (ko_crypto_initialize(ctx, crypto_) != KO_OK) std::abort();
    ko_crypto_ctx_release(ctx);
    cr_rkey_t *priv = nullptr;
    // The order matters: the library must be loaded before it can make a key, and the private half
    // must exist before it is persisted. The short-circuit stops at the first failure. Storing it
    // under the agent key id lets the crypto object decrypt what seal produces.
    if (cr_LIB_load(nullptr, &lib_) != CR_OK ||
        cr_RKEY_asym_new(lib_, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub_, &priv) != CR_OK ||
        cr_RKEY_to_persist(lib_, priv, KO_CRYPTO_AGENT_KEY_ID) != CR_OK)
      std::abort();
    // The persisted copy is enough for decryption, so the private half in memory is freed. The
    // public half stays for seal.
    cr_RKEY_free(lib_, priv);
  }
  // Packs three bytes into a 24-bit number and writes it as four 6-bit digits. Missing bytes count
  // as zero and their digits become '='. The single byte 0x4D gives 0x4D0000, so digits 19 and 16
  // and then padding: "TQ==".
  static std::string base64(const unsigned char *bytes, size_t len) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < len; i += 3) {
      const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < len ? bytes[i + 1] << 8 : 0) |
                         (i + 2 < len ? bytes[i + 2] : 0);
      out += digits[(n >> 18) & 63];
      out += digits[(n >> 12) & 63];
      out += i + 1 < len ? digits[(n >> 6) & 63] : '=';
      out += i + 2 < len ? digits[n & 63] : '=';
    }
    return out;
  }
  ko_crypto_t *crypto_ = nullptr;
  cr_lib_t *lib_ = nullptr;
  cr_rkey_t *pub_ = nullptr;
};

// A logger that keeps the texts of the messages it receives.
struct TextLogger {
  // Must remain the first member, because on_log casts the ko_logger_t pointer straight back to a
  // TextLogger.
  ko_logger_t base{};
  std::vector<std::string> texts;
  TextLogger() {
    // Static, because the logger keeps a pointer to the table after the constructor returns. Only
    // the log callback is supplied.
    static const ko_logger_methods_t methods = {on_log, nullptr, nullptr, nullptr};
    base.methods = &methods;
    base.ref_count = -1;
  }
  static int on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
    // Wide and null texts are skipped, so a test that searches texts sees only the narrow
    // messages.
    if (!msg->wide && msg->text != nullptr)
      reinterpret_cast<TextLogger *>(logger)->texts.emplace_back(
          static_cast<const char *>(msg->text));
    return 0;
  }
};

struct seen_proxy {
  std::string server;
  int port;
  bool use_auth;
  std::string user, password;
  // Compares the password too, so a proxy that still carries its sealed text does not equal the
  // expected plain one.
  bool operator==(const seen_proxy &o) const {
    return server == o.server && port == o.port && use_auth == o.use_auth && user == o.user &&
           password == o.password;
  }
};
// Lets a failed expectation print the proxy in readable form.
std::ostream &operator<<(std::ostream &os, const seen_proxy &p) {
  return os << p.server << ":" << p.port << " auth " << p.use_auth << " " << p.user << "/"
            << p.password;
}

class EffectiveProxyConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a reset tree, so no policy or proxy from an earlier one remains. The
    // database key is set before the datastores are opened.
    AgentTree::get().reset();
    const ko_configurator_info_t info = cfgtest::make_info();
    ASSERT_EQ(ko_configurator_create(&info, &c_), KO_OK);
    ASSERT_EQ(ko_configurator_set_database_key(c_, cfgtest::kDbKey, 64), KO_OK);
    ko_configurator_datastore_options_t options{};
    // Only the policy datastore is requested. The other kinds keep the zeros from the empty
    // initializer.
    options.kinds[KO_CONFIGURATOR_DB_POLICY] = {1, KO_DB_MODE_READ_WRITE_CREATE};
    ASSERT_EQ(ko_configurator_intialize_datastores(c_, &options), KO_OK);
    ko_configurator_datastore_t policy{};
    ASSERT_EQ(c_->methods->get_datastore(c_, KO_CONFIGURATOR_DB_POLICY, &policy), KO_OK);
    // The handle is borrowed from the configurator and is valid only until TearDown releases it,
    // so it is not closed separately.
    db_ = policy.db;
    ASSERT_EQ(ko_proxy_db_create_schema(db_), KO_OK);
    ASSERT_EQ(ko_context_create(&context_), KO_OK);
    // The code under test gets its configurator and crypto object from the context by these names,
    // so a test can replace or remove one by setting the name again.
    ko_context_set_object_info(context_, "ko.object.ko.configurator", c_);
    ko_context_set_object_info(context_, "ko.object.crypto", AgentKey::get().crypto());
  }
  void TearDown() override {
    // The context goes first, because it still refers to the configurator released on the next
    // line.
    ko_context_release(context_);
    c_->methods->release(c_);
  }

  // Writes a policy straight to the database. The password is stored as given, so the caller must
  // seal it first, or pass unsealed text on purpose to test a failure.
  void store_policy(int usage, bool allow_local, bool http_auth = false,
                    const std::string &http_password = "") {
    ko_proxy_config_t *config = nullptr;
    ASSERT_EQ(ko_proxy_config_create(&config), KO_OK);
    ko_proxy_config_set_proxy_usage_type(config, usage);
    ko_proxy_config_set_allow_local_proxy_configuration(config, allow_local);
    if (http_auth)
      ko_proxy_config_set_system_proxy_authentication(config, 0, 1, "sysuser",
                                                      http_password.c_str());
    ASSERT_EQ(ko_proxy_db_add_proxy_config(db_, config), KO_OK);
    ko_proxy_config_release(config);
  }
  // The flag decides whether the proxy counts as global or local. Without a user no authentication
  // is set, and the password argument is ignored.
  void store_proxy(const char *server, int port, int flag, const char *user = nullptr,
                   const std::string &password = "") {
    ko_proxy_t *proxy = nullptr;
    ASSERT_EQ(ko_proxy_create(&proxy), KO_OK);
    ko_proxy_set_address(proxy, server);
    ko_proxy_set_port(proxy, port);
    ko_proxy_set_flag(proxy, flag);
    if (user != nullptr) ko_proxy_set_authentication(proxy, 1, user, password.c_str());
    ASSERT_EQ(ko_proxy_db_add_proxy(db_, proxy), KO_OK);
    ko_proxy_release(proxy);
  }

  // The effective configuration's proxies.
  std::vector<seen_proxy> proxies(ko_proxy_config_t *config) {
    std::vector<seen_proxy> out;
    ko_proxy_list_t *list = nullptr;
    if (ko_proxy_config_get_proxy_list(config, &list) != KO_OK) return out;
    size_t n = 0;
    ko_proxy_list_size(list, &n);
    for (size_t i = 0; i < n; ++i) {
      ko_proxy_t *p = nullptr;
      if (ko_proxy_list_get_proxy(list, static_cast<int>(i), &p) != KO_OK) continue;
      const char *server = nullptr, *user = nullptr, *password = nullptr;
      int port = 0;
      ko_bool_t auth = 0;
      ko_proxy_get_address(p, &server);
      ko_proxy_get_port(p, &port);
      ko_proxy_get_authentication(p, &auth, &user, &password);
      // The texts are copied before the release below, because they belong to the proxy. A missing
      // user or password becomes an empty text.
      out.push_back({server, port, auth != 0, user ? user : "", password ? password : ""});
      ko_proxy_release(p);
    }
    ko_proxy_list_release(list);
    return out;
  }

  ko_configurator_t *c_ = nullptr;
  ko_db_t *db_ = nullptr;
  void *context_ = nullptr;
};

TEST_F(EffectiveProxyConfig, ConfiguredUsageGivesTheGlobalProxiesWithPlainPasswords) {
  store_policy(KO_PROXY_USAGE_TYPE_CONFIGURED, false);
  store_proxy("global1", 8080, KO_PROXY_FLAG_GLOBAL, "alice", AgentKey::get().seal("s3cret"));
  store_proxy("global2", 3128, KO_PROXY_FLAG_GLOBAL);
  // Must not appear in the result: configured usage takes the global proxies only, so two of the
  // three stored come back.
  store_proxy("local1", 8081, KO_PROXY_FLAG_LOCAL);
  ko_proxy_config_t *config = nullptr;
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  const std::vector<seen_proxy> got = proxies(config);
  const std::vector<seen_proxy> want = {{"global1", 8080, true, "alice", "s3cret"},
                                        {"global2", 3128, false, "", ""}};
  EXPECT_EQ(got.size(), 2u);
  // Searches instead of comparing the vectors, so the test does not depend on the order in which
  // the database returns rows.
  for (const seen_proxy &p : want) EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
  ko_proxy_config_release(config);
}

TEST_F(EffectiveProxyConfig, SystemUsageGivesLocalProxiesOrTheDetectedOnes) {
  // The HTTP system credentials are sealed in the policy and must come out in plain text, even
  // while no proxy is stored.
  store_policy(KO_PROXY_USAGE_TYPE_SYSTEM, true, true, AgentKey::get().seal("sys-pass"));
  ko_proxy_config_t *config = nullptr;
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  EXPECT_TRUE(proxies(config).empty());
  ko_bool_t required = 0;
  const char *user = nullptr, *password = nullptr;
  ASSERT_EQ(ko_proxy_config_get_system_proxy_authentication(config, 0, &required, &user, &password),
            KO_OK);
  EXPECT_TRUE(required);
  EXPECT_STREQ(user, "sysuser");
  EXPECT_STREQ(password, "sys-pass");
  ko_proxy_config_release(config);

  store_proxy("local1", 8081, KO_PROXY_FLAG_LOCAL, "bob", AgentKey::get().seal("pw"));
  // Under system usage the global proxy is left out even though it is stored, so only local1 is
  // expected.
  store_proxy("global1", 8080, KO_PROXY_FLAG_GLOBAL);
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  EXPECT_EQ(proxies(config), (std::vector<seen_proxy>{{"local1", 8081, true, "bob", "pw"}}));
  ko_proxy_config_release(config);

  // Local configuration not allowed: detection, which finds no system
  // proxy here, and no configured proxy is added.
  ASSERT_EQ(ko_proxy_db_remove_proxy_config(db_), KO_OK);
  store_policy(KO_PROXY_USAGE_TYPE_SYSTEM, false);
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  EXPECT_TRUE(proxies(config).empty());
  ko_proxy_config_release(config);

  ASSERT_EQ(ko_proxy_db_remove_proxy_config(db_), KO_OK);
  // Local configuration is allowed here, yet usage none still gives no proxies: the usage type
  // outweighs the local permission.
  store_policy(KO_PROXY_USAGE_TYPE_NONE, true);
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  EXPECT_TRUE(proxies(config).empty());
  ko_proxy_config_release(config);
}

TEST_F(EffectiveProxyConfig, APasswordThatDoesNotDecryptIsNeverHandedOn) {
  // The text is valid Base64 but far too short for a 256-byte RSA block, so decoding succeeds and
  // decryption has to fail.
  store_policy(KO_PROXY_USAGE_TYPE_SYSTEM, true, true, "bm90IGVuY3J5cHRlZA==");
  std::string sealed_elsewhere = AgentKey::get().seal("x");  // damaged below
  // Four Base64 characters hold three bytes, so this zeroes the start of the block while keeping
  // its length and valid encoding. Only the decryption step can notice the damage.
  sealed_elsewhere.replace(0, 4, "AAAA");
  // Fails one step earlier than p2, since the text cannot even be decoded.
  store_proxy("p1", 1, KO_PROXY_FLAG_LOCAL, "u1", "not base64 !!");
  store_proxy("p2", 2, KO_PROXY_FLAG_LOCAL, "u2", sealed_elsewhere);
  store_proxy("p3", 3, KO_PROXY_FLAG_LOCAL, "u3", AgentKey::get().seal("good"));
  TextLogger logger;
  ko_context_set_object_info(context_, "ko.object.logger", &logger.base);
  ko_proxy_config_t *config = nullptr;
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  const std::vector<seen_proxy> got = proxies(config);
  EXPECT_EQ(got.size(), 3u);
  // A bad password drops the user and the authentication flag with it, but the proxy stays with
  // its address and port. One bad entry does not affect p3.
  for (const seen_proxy &p :
       {seen_proxy{"p1", 1, false, "", ""}, seen_proxy{"p2", 2, false, "", ""},
        seen_proxy{"p3", 3, true, "u3", "good"}})
    EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
  // The outputs start with values that differ from the expected ones, so the checks show that the
  // call really cleared them.
  ko_bool_t required = 1;
  const char *user = "x", *password = "x";
  ASSERT_EQ(ko_proxy_config_get_system_proxy_authentication(config, 0, &required, &user, &password),
            KO_OK);
  EXPECT_FALSE(required);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  ko_proxy_config_release(config);
  // Each failure is logged, never with the stored text.
  int undecryptable = 0;
  for (const std::string &text : logger.texts) {
    if (text.find("cannot be decrypted") != std::string::npos) ++undecryptable;
    EXPECT_EQ(text.find("not base64"), std::string::npos) << text;
    EXPECT_EQ(text.find("bm90IGVuY3J5cHRlZA"), std::string::npos) << text;
  }
  // One failure each for the policy's password, p1 and p2. The good password of p3 adds none.
  EXPECT_EQ(undecryptable, 3);

  // Without a crypto object nothing decrypts: every stored password drops.
  ko_context_set_object_info(context_, "ko.object.crypto", nullptr);
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  // This includes p3, whose password decrypted while the crypto object was present.
  for (const seen_proxy &p : proxies(config)) EXPECT_FALSE(p.use_auth) << p;
  ko_proxy_config_release(config);
}

// With an empty database the call still succeeds and supplies system usage with the exclusion text
// "0".
TEST_F(EffectiveProxyConfig, NothingStoredGivesTheDefaultPolicy) {
  ko_proxy_config_t *config = nullptr;
  ASSERT_EQ(ko_proxy_get_config(context_, &config), KO_OK);
  int usage = -1;
  ko_proxy_config_get_proxy_usage_type(config, &usage);
  EXPECT_EQ(usage, KO_PROXY_USAGE_TYPE_SYSTEM);
  const char *exclusion = nullptr;
  ko_proxy_config_get_exclusion_urls(config, &exclusion);
  EXPECT_STREQ(exclusion, "0");
  ko_proxy_list_t *list = nullptr;
  // The default configuration carries no proxy list at all, and the getter reports that with an
  // error instead of giving an empty list.
  EXPECT_EQ(ko_proxy_config_get_proxy_list(config, &list), KO_ERROR_BAD_ARGUMENT);
  ko_proxy_config_release(config);
  EXPECT_EQ(ko_proxy_get_config(nullptr, &config), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_proxy_get_config(context_, nullptr), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(EffectiveProxyConfig, DetectionAddsTheConfiguredAlternatesByScheme) {
  ko_proxy_config_t *config = nullptr;
  ASSERT_EQ(ko_proxy_config_create(&config), KO_OK);
  ko_proxy_list_t *list = nullptr;
  // The getter gives a reference to the configuration's own list, so proxies added through it are
  // seen by detection without setting the list again.
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config, &list), KO_OK);
  for (int type : {KO_PROXY_TYPE_HTTP, KO_PROXY_TYPE_FTP, KO_PROXY_TYPE_BOTH}) {
    ko_proxy_t *p = nullptr;
    ko_proxy_create(&p);
    std::string name = "t";
    name += std::to_string(type);
    ko_proxy_set_address(p, name.c_str());
    ko_proxy_set_protocol_type(p, type);
    ko_proxy_list_add_proxy(list, p);
    ko_proxy_release(p);
  }
  ko_proxy_list_release(list);
  const struct {
    const char *url;
    // No system proxy is found here, so the count is the alternates alone: of three, the one for
    // the scheme and the one for both. An https URL uses the HTTP type.
    size_t count;
  } cases[] = {{"ftp://host/x", 2}, {"https://host", 2}, {"http://host", 2}};
  for (const auto &c : cases) {
    ko_proxy_list_t *found = nullptr;
    ASSERT_EQ(ko_proxy_config_detect_system_proxy(config, nullptr, c.url, &found), KO_OK) << c.url;
    size_t n = 0;
    ko_proxy_list_size(found, &n);
    EXPECT_EQ(n, c.count) << c.url;
    ko_proxy_list_release(found);
  }
  ko_proxy_list_t *none = nullptr;
  // No alternate serves the file scheme, so nothing is left to return. The result is an error with
  // the output still null, not an empty list.
  EXPECT_EQ(ko_proxy_config_detect_system_proxy(config, nullptr, "file:///x", &none),
            KO_ERROR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  ko_proxy_config_release(config);
}

}  // namespace
