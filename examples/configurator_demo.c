/* The agent configurator from a plain C program.
 *
 * In an agent tree under a temporary KO_SYSROOT: makes the agent key in the
 * encrypted keystore, provisions the agent databases keyed with the agent
 * key hash (tables, configuration values, default policies, file modes),
 * writes the firewall exception rules, stores a proxy policy whose password
 * is sealed with the agent key, and reads the effective proxy configuration
 * back with the password decrypted. Then an agent service, a process of its
 * own, reads its configuration record from the keyed agent database: the
 * configurator unlocks it with the agent key hash it computes from the
 * agent's keystore, once the service has handed over the keystore's secrets. */
#include "configurator_demo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ko/ko_bytebuffer.h>
#include <ko/ko_configurator.h>
#include <ko/ko_crypto.h>
#include <ko/ko_proxy.h>
#include <ko/ko_proxy_db.h>

#include <ko/ko_context.h>
#include "ciphermod.h"
#include "example_check.h"

/* Demonstration secrets of the keystore, 32 printable characters each. */
static const char kPassphrase[] = "example-agent-passphrase-0000001";
/* The length 32 passed to cr_LIB_set_keystore_secrets is written out at both call sites, so this
   text and the passphrase must keep exactly 32 characters before the terminating null. */
static const char kSalt[] = "example-agent-salt-0000000000001";

/* Returns 0 on success. The result of fclose counts because buffered text may reach the disk only
   at that point. */
static int write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f == NULL) return 1;
  fputs(text, f);
  return fclose(f) != 0;
}

/* Creates root + folders[i] in array order with one mkdir each, so a parent must come before its
   children in the list. A folder that already exists counts as a failure, which means root has to
   be fresh. */
static int make_folders(const char *root, const char *const *folders, size_t count) {
  char path[512];
  size_t i;
  for (i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s%s", root, folders[i]);
    if (mkdir(path, 0700) != 0) return 1;
  }
  return 0;
}

/* Packs three bytes into a 24-bit number and emits it as four 6-bit digits, padding a short last
   group with '='. The single byte 0x4D gives n = 0x4D0000, digits 19 and 16, hence "TQ==". The
   caller's buffer needs 4 characters per started group of 3 bytes plus the null: 512 input bytes
   take 685. */
static void base64(const unsigned char *in, size_t len, char *out) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i;
  for (i = 0; i < len; i += 3) {
    unsigned long n = (unsigned long)in[i] << 16;
    if (i + 1 < len) n |= (unsigned long)in[i + 1] << 8;
    if (i + 2 < len) n |= in[i + 2];
    *out++ = digits[(n >> 18) & 63];
    *out++ = digits[(n >> 12) & 63];
    *out++ = i + 1 < len ? digits[(n >> 6) & 63] : '=';
    *out++ = i + 2 < len ? digits[n & 63] : '=';
  }
  *out = '\0';
}

/* The agent key in the keystore; *sealed := "proxy-password" encrypted
 * with its public half, as the policy code stores passwords. */
static int make_agent_key(ko_crypto_t **crypto, const char *keystore, char *sealed) {
  ko_crypto_ctx_t *ctx = NULL;
  cr_lib_t *lib = NULL;
  cr_rkey_t *pub = NULL;
  cr_rkey_t *priv = NULL;
  cr_cipher_t *cipher = NULL;
  unsigned char out[512];
  uint32_t out_len = sizeof out;
  static const char kPlain[] = "proxy-password";
  int rc = 1;

  /* The secrets go in first, since the steps below write the private key to the encrypted
     keystore. */
  if (cr_LIB_set_keystore_secrets(kPassphrase, 32, kSalt, 32) != CR_OK) return 1;
  CHECK(ko_crypto_ctx_create(&ctx));
  ko_crypto_ctx_set_keystore(ctx, keystore);
  ko_crypto_ctx_set_role(ctx, 1); /* the officer role writes the keystore */
  /* The chain stops at the first failing step, leaving the later handles null for the cleanup
     below. The plaintext length drops the terminating null, so only the 14 characters of the
     password are encrypted. */
  if (ko_crypto_create(crypto) == KO_OK && ko_crypto_initialize(ctx, *crypto) == KO_OK &&
      cr_LIB_load(NULL, &lib) == CR_OK &&
      cr_RKEY_asym_new(lib, CR_ASYM_RSA, 2048, CR_KEY_FORMAT_DER, &pub, &priv) == CR_OK &&
      cr_RKEY_to_persist(lib, priv, KO_CRYPTO_AGENT_KEY_ID) == CR_OK &&
      cr_CIPHER_new(lib, pub, CR_ALG_RSA_PKCS1, NULL, 0, CR_ENCRYPT, &cipher) == CR_OK &&
      cr_CIPHER_encrypt_buffer(cipher, (const unsigned char *)kPlain, sizeof kPlain - 1, out,
                               &out_len) == CR_OK) {
    /* The cipher text is binary, so it is stored as text. A 2048-bit RSA block is 256 bytes and
       becomes 344 characters, well within the caller's 1024. */
    base64(out, out_len, sealed);
    rc = 0;
  }
  /* Cleanup runs on success and failure alike: the cipher before the keys, and the keys before the
     library handle they are freed through. The crypto object is not released here, because the
     caller goes on using it. */
  if (cipher != NULL) cr_CIPHER_free(cipher);
  if (priv != NULL) cr_RKEY_free(lib, priv);
  if (pub != NULL) cr_RKEY_free(lib, pub);
  if (lib != NULL) cr_LIB_unload(&lib);
  ko_crypto_ctx_release(ctx);
  if (rc != 0) fprintf(stderr, "cannot make the agent key\n");
  return rc;
}

/* Expects the agent key to be in the keystore already, as the database key is derived from it.
   Key, databases, policies, file modes and firewall rules follow in that order. */
static int provision(ko_configurator_t *c, ko_crypto_t *crypto) {
  ko_configurator_datastore_options_t options;
  ko_configurator_datastore_t out;
  ko_bytebuffer_t *hash = NULL;
  int kind;
  int rc;

  /* The databases are keyed with the agent key hash. */
  CHECK(ko_bytebuffer_create(KO_CRYPTO_AGENT_KEY_HASH_LENGTH, &hash));
  /* The key has to be set before the databases are initialized further down. The result is kept in
     rc and checked only after the hash buffer is released, so a failure does not leak it. */
  rc = ko_crypto_get_agent_private_key_hash_hex_encode(crypto, hash);
  if (rc == KO_OK)
    rc = ko_configurator_set_database_key(c, (const char *)ko_bytebuffer_get_bytes(hash),
                                          ko_bytebuffer_get_size(hash));
  ko_bytebuffer_release(hash);
  CHECK(rc);

  memset(&options, 0, sizeof options);
  /* Enables each of the kinds 0 to 5 with the same open mode; the memset leaves the remaining
     options at zero. */
  for (kind = 0; kind < 6; ++kind) {
    options.kinds[kind].enabled = 1;
    options.kinds[kind].open_mode = 3;
  }
  CHECK(ko_configurator_intialize_datastores(c, &options));
  /* Only the result of the call matters here: it confirms that each kind can be fetched, while out
     is overwritten on every pass. */
  for (kind = 0; kind < 6; ++kind) CHECK(c->methods->get_datastore(c, kind, &out));
  CHECK(ko_configurator_configure_agent_policies(c, 0));
  CHECK(ko_configurator_reconfigure_datastores_permissions(c));
  CHECK(ko_firewall_exceptions_add_constant_rules(c));
  /* These ports repeat, as text, the numbers run_configurator_agent sets on the configurator;
     change them together. */
  CHECK(ko_firewall_exceptions_add_dynamic_rules(c, "8081", "8082"));
  return 0;
}

/* Needs the policy database in c->db, so provision must have succeeded first. The sealed text is
   stored as it is, already encrypted and base64 encoded. */
static int store_proxy_policy(ko_configurator_t *c, const char *sealed) {
  ko_proxy_config_t *config = NULL;
  ko_proxy_t *proxy = NULL;
  struct ko_db_s *db = c->db[KO_CONFIGURATOR_DB_POLICY];
  CHECK(ko_proxy_config_create(&config));
  ko_proxy_config_set_proxy_usage_type(config, KO_PROXY_USAGE_TYPE_CONFIGURED);
  CHECK(ko_proxy_db_add_proxy_config(db, config));
  ko_proxy_config_release(config);
  CHECK(ko_proxy_create(&proxy));
  ko_proxy_set_address(proxy, "proxy.example");
  ko_proxy_set_port(proxy, 3128);
  ko_proxy_set_flag(proxy, KO_PROXY_FLAG_GLOBAL);
  ko_proxy_set_authentication(proxy, 1, "agent", sealed);
  CHECK(ko_proxy_db_add_proxy(db, proxy));
  ko_proxy_release(proxy);
  return 0;
}

static int show_effective_proxies(ko_configurator_t *c, ko_crypto_t *crypto, const char *sealed) {
  void *context = NULL;
  ko_proxy_config_t *config = NULL;
  ko_proxy_list_t *list = NULL;
  size_t count = 0;
  size_t i;
  CHECK(ko_context_create(&context));
  /* ko_proxy_get_config receives nothing but the context, so the configurator and the crypto
     object are handed over under these names. */
  ko_context_set_object_info(context, "ko.object.ko.configurator", c);
  ko_context_set_object_info(context, "ko.object.crypto", crypto);
  CHECK(ko_proxy_get_config(context, &config));
  /* Without a list, count stays 0, the loop is skipped and the function answers 1. */
  if (ko_proxy_config_get_proxy_list(config, &list) == KO_OK) ko_proxy_list_size(list, &count);
  printf("  effective proxies: %zu\n", count);
  for (i = 0; i < count; ++i) {
    ko_proxy_t *proxy = NULL;
    const char *address = NULL;
    const char *user = NULL;
    const char *password = NULL;
    ko_bool_t auth = 0;
    int port = 0;
    if (ko_proxy_list_get_proxy(list, (int)i, &proxy) != KO_OK) continue;
    ko_proxy_get_address(proxy, &address);
    ko_proxy_get_port(proxy, &port);
    ko_proxy_get_authentication(proxy, &auth, &user, &password);
    /* The password itself is not printed. A value that differs from the sealed text is taken as
       the sign that it was decrypted on the way out. */
    printf("    %s:%d user %s, password decrypted: %s\n", address, port, auth ? user : "-",
           auth && password != NULL && strcmp(password, sealed) != 0 ? "yes" : "no");
    ko_proxy_release(proxy);
  }
  if (list != NULL) ko_proxy_list_release(list);
  ko_proxy_config_release(config);
  ko_context_release(context);
  /* store_proxy_policy adds one proxy to a new database, so exactly one is expected back. */
  return count == 1 ? 0 : 1;
}

int run_configurator_agent(const char *root) {
  static const char *const folders[] = {
      "/etc", "/etc/ko.d",  "/etc/ko.d/ORXAGENT3000", "/opt", "/opt/agent",
      "/var", "/var/agent", "/var/agent/keystore"};
  char path[512];
  char sealed[1024];
  ko_configurator_info_t info;
  ko_configurator_t *c = NULL;
  ko_crypto_t *crypto = NULL;
  ko_configurator_paths_t paths;
  int rc = 1;

  if (make_folders(root, folders, sizeof folders / sizeof folders[0]) != 0) return 1;
  /* The buffer named path first holds the XML text for config.xml and is reused further down for
     the keystore folder. */
  snprintf(path, sizeof path,
           "<Configuration><InstallPath>%s/opt/agent</InstallPath>"
           "<DataPath>%s/var/agent/</DataPath></Configuration>",
           root, root);
  {
    char file[512];
    snprintf(file, sizeof file, "%s/etc/ko.d/ORXAGENT3000/config.xml", root);
    if (write_text(file, path) != 0) return 1;
  }
  /* Set before the first library call, because the agent's paths are read once per process. */
  setenv("KO_SYSROOT", root, 1);
  snprintf(path, sizeof path, "%s/var/agent/keystore", root);
  if (make_agent_key(&crypto, path, sealed) != 0) return 1;

  memset(&info, 0, sizeof info);
  info.AgentMode = 1;
  info.VpackSeqNumber = 0;
  if (ko_configurator_create(&info, &c) == KO_OK) {
    ko_configurator_set_guid(c, "{6d3c1f7a-0000-4000-8000-00000000e001}");
    ko_configurator_set_http_port(c, 8081);
    ko_configurator_set_udp_port(c, 8082);
    /* rc is still 1 here, so a failure in either step, or in creating the configurator, falls
       through to the releases and is reported as 1. */
    if (provision(c, crypto) == 0 && store_proxy_policy(c, sealed) == 0) {
      c->methods->get_paths(c, &paths);
      printf("  provisioned agent %s (version %s) in %s\n", paths.info->AgentGuid,
             ko_configurator_agent_version(), paths.data_path);
      printf("  databases in %s/db, firewall rules in %s/ko_firewall_rules.ini\n", paths.data_path,
             paths.data_path);
      rc = show_effective_proxies(c, crypto, sealed);
    }
    c->methods->release(c);
  }
  /* The crypto object outlives the configurator, which has been working with it until its release
     above. */
  ko_crypto_deinitialize(crypto);
  ko_crypto_release(crypto);
  return rc;
}

/* Runs in a fresh process that inherits no library state, so the root and the secrets are set
   again. The secrets must equal those make_agent_key used, or the keystore holding the agent key
   cannot be read. */
int run_agent_service(const char *root) {
  ko_configurator_t *c = NULL;
  int rc;
  setenv("KO_SYSROOT", root, 1);
  /* A real service reads these from its deployment's secrets file. */
  if (cr_LIB_set_keystore_secrets(kPassphrase, 32, kSalt, 32) != CR_OK) return 1;
  rc = ko_service_configurator_create(&c);
  if (rc != KO_OK) {
    fprintf(stderr, "the agent service cannot read its configuration: %d\n", rc);
    return 1;
  }
  printf("  an agent service read its record from the keyed database: agent %s, mode %d\n",
         c->info.AgentGuid, c->info.AgentMode);
  c->methods->release(c);
  return 0;
}

/* Runs the example itself with option and root in a child; 0 when it
 * exited with 0. */
static int run_child(const char *self, const char *option, const char *root) {
  int status = 0;
  pid_t child;
  /* Flushing first keeps the output in order: when stdout is a pipe or a file, the parent's
     buffered lines would otherwise appear after the child's. */
  fflush(stdout);
  child = fork();
  if (child == 0) {
    /* execl returns only when it fails. _exit then ends the copy without running the parent's exit
       handlers, and 127 reaches the parent as a failure. No PATH search takes place, so self must
       be a usable path. */
    execl(self, self, option, root, (char *)NULL);
    _exit(127);
  }
  /* A failed fork (-1), a failed wait, death by a signal and any nonzero exit code all collapse to
     1. */
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0
             ? 0
             : 1;
}

int demo_configurator(const char *self) {
  /* A writable array rather than a pointer to a literal, since mkdtemp replaces the six X
     characters in place. */
  char root[] = "/tmp/ko_example_agent_XXXXXX";
  char command[128];
  int rc;

  printf("agent configurator\n");
  if (mkdtemp(root) == NULL) return 1;
  rc = run_child(self, "--configurator-agent", root);
  /* The service reads what the first child left on disk, so it starts only after that child has
     exited with 0. */
  if (rc == 0) rc = run_child(self, "--agent-service", root);
  /* The tree is removed after a failure too, and a removal that fails turns a success into 1. */
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0) rc = 1;
  if (rc != 0) fprintf(stderr, "the configurator part failed\n");
  return rc;
}
