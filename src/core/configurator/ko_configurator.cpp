// The configurator object: the agent configuration record, the agent's
// paths and the agent databases, opened on demand by kind.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ko/ko_conf.h"
#include "ko/ko_configurator.h"
#include "ko/ko_crypto.h"
#include "ko/ko_ds_database.h"
#include "ko/ko_temp_buffer.h"
#include "ko_configurator_internal.h"
#include "ko_utils_folder.h"
#include "utils/common/ko_temp_buffer_text.h"

#ifndef KO_AGENT_VERSION
// Used only when the build defines no version. It is what ko_configurator_agent_version returns
// and what open_file_database writes to the agent database as AgentVersion.
#define KO_AGENT_VERSION "0.0.0.0"
#endif

namespace {

using ko::configurator::kAgentConfigurationPath;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Indexed by database kind in open_file_database, so the order must follow the KO_CONFIGURATOR_DB_
// values of the file databases. The in-memory kind has no entry, because
// configurator_get_datastore opens it on a branch of its own.
constexpr const char *kFileNames[6] = {"ko.db",          "kopolicy.db", "kotask.db",
                                       "koscheduler.db", "msgbus.db",   "kocmnsvc.db"};

// Copies text into a path field of KO_CONFIGURATOR_PATH_SIZE bytes; false
// when it does not fit with its terminator.
bool put_path(char (&field)[KO_CONFIGURATOR_PATH_SIZE], const char *text) {
  const size_t len = std::strlen(text);
  // The comparison is >= because the terminator needs a byte too: a text one character shorter
  // than the field just fits, one of exactly the field's size is refused.
  if (len >= sizeof field) return false;
  std::memcpy(field, text, len + 1);
  return true;
}

// base, the separator and name into field; false when it does not fit.
bool join_path(char (&field)[KO_CONFIGURATOR_PATH_SIZE], const char *base, const char *name) {
  const int n = std::snprintf(field, sizeof field, "%s%c%s", base, kSeparator, name);
  // snprintf returns the length it wanted to write, so a result equal to the field size already
  // means a cut path. The sign is tested first, since a negative error cast to size_t would become
  // a huge number.
  return n >= 0 && static_cast<size_t>(n) < sizeof field;
}

// Writes through a volatile pointer so that the compiler keeps the stores. A plain memset on
// memory that is about to be freed may be optimised away, leaving the key behind.
void wipe(void *area, size_t size) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(area);
  while (size-- > 0) *p++ = 0;
}

// Clears the slot after closing: a null slot is what tells configurator_get_datastore to open the
// database again, and it makes a second close harmless.
void close_db(ko_configurator_t *c, int kind) {
  if (c->db[kind] != nullptr) ko_db_close(c->db[kind]);
  c->db[kind] = nullptr;
}

// Takes the pointer by reference so that the configurator's own field becomes null and no released
// datastore is handed out later.
void release_ds(ko_ds_t *&ds) {
  if (ds != nullptr) ko_ds_database_release(ds);
  ds = nullptr;
}

// Closes the file databases, each after the datastore over it.
void close_file_databases(ko_configurator_t *c) {
  // The in-memory database is deliberately not in this list. It survives a change of options and
  // is closed only by configurator_release.
  release_ds(c->scheduler_ds);
  close_db(c, KO_CONFIGURATOR_DB_SCHEDULER);
  close_db(c, KO_CONFIGURATOR_DB_POLICY);
  close_db(c, KO_CONFIGURATOR_DB_TASK);
  close_db(c, KO_CONFIGURATOR_DB_MSGBUS);
  release_ds(c->cmnsvc_ds);
  close_db(c, KO_CONFIGURATOR_DB_CMNSVC);
  release_ds(c->agent_ds);
  close_db(c, KO_CONFIGURATOR_DB_AGENT);
}

int open_file_database(ko_configurator_t *c, int kind) {
  char file[KO_CONFIGURATOR_PATH_SIZE];
  char folder[KO_CONFIGURATOR_PATH_SIZE];
  if (!join_path(folder, c->data_path, "db") || !join_path(file, folder, kFileNames[kind]))
    return KO_ERROR_BUFFER_CAPACITY;
  const int mode = static_cast<int>(c->options.kinds[kind].open_mode);
  // A mode that creates the file creates its folder as well.
  if (mode == KO_DB_MODE_READ_WRITE_CREATE) {
    const int made = ko_mkpath(folder);
    if (made != KO_OK) return made;
  }
  ko_db_t *db = nullptr;
  int rc = ko_db_open(file, mode, &db);
  if (rc != KO_OK) return rc;
  if (kind == KO_CONFIGURATOR_DB_AGENT) ko_db_provision(db);
  // An empty first byte means that no key was set, and the database is then used without one. The
  // length passed leaves out the terminator.
  if (c->db_key[0] != '\0') {
    rc = ko_db_key(db, c->db_key, KO_CONFIGURATOR_DB_KEY_LENGTH);
    if (rc != KO_OK) {
      ko_db_close(db);
      return rc;
    }
  }
  c->db[kind] = db;
  if (kind == KO_CONFIGURATOR_DB_AGENT) {
    // Done once per open; a failure here still leaves the database usable.
    if (ko_ds_database_create(db, "AGENT", &c->agent_ds) == KO_OK) {
      // Written at each open, so the stored version follows the program that last opened the
      // database.
      ko_ds_set_str(c->agent_ds, kAgentConfigurationPath, "AgentVersion", KO_AGENT_VERSION,
                    std::strlen(KO_AGENT_VERSION));
    }
  }
  return KO_OK;
}

// Opens the database of the kind on first use and hands out what is there. Past the argument
// checks out is filled even when the open failed, with null pointers then. A kind that is not
// enabled gives KO_OK with a null database, so callers must test the pointers as well as the
// result.
int configurator_get_datastore(ko_configurator_t *c, ko_configurator_datastore_kind_t kind,
                               ko_configurator_datastore_t *out) {
  if (c == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (kind < 0 || kind >= KO_CONFIGURATOR_DB_KINDS) return KO_ERROR_UNSUPPORTED_VALUE;
  int rc = KO_OK;
  if (kind == KO_CONFIGURATOR_DB_MEMORY) {
    // The in-memory database ignores the options: it needs no enabling, no key and no folder.
    if (c->db[kind] == nullptr) rc = ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &c->db[kind]);
  } else if (c->db[kind] == nullptr && (c->options.kinds[kind].enabled & 0xFF) != 0) {
    rc = open_file_database(c, kind);
  }
  ko_ds_t *ds = nullptr;
  if (kind == KO_CONFIGURATOR_DB_AGENT) {
    ds = c->agent_ds;
  } else if (kind == KO_CONFIGURATOR_DB_SCHEDULER || kind == KO_CONFIGURATOR_DB_CMNSVC) {
    // A reference to the configurator's field, so the datastore made here is kept for later calls
    // and released by close_file_databases. The policy, task, message bus and memory kinds have no
    // datastore and answer null for it.
    ko_ds_t *&slot = kind == KO_CONFIGURATOR_DB_SCHEDULER ? c->scheduler_ds : c->cmnsvc_ds;
    if (slot == nullptr && c->db[kind] != nullptr)
      ko_ds_database_create(c->db[kind],
                            kind == KO_CONFIGURATOR_DB_SCHEDULER ? "SCHEDULER" : "AGENT", &slot);
    ds = slot;
  }
  // Both pointers stay owned by the configurator. They end with its release or with the next
  // ko_configurator_intialize_datastores, so callers must not close or keep them beyond that.
  out->datastore = ds;
  out->db = c->db[kind];
  return rc;
}

// Hands out pointers into the configurator, not copies: they are valid until its release, and a
// later setter call shows through info.
int configurator_get_paths(ko_configurator_t *c, ko_configurator_paths_t *out) {
  if (c == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  out->info = &c->info;
  out->install_path = c->install_path;
  out->data_path = c->data_path;
  out->library_path = c->library_path;
  out->tools_path = c->tools_path;
  return KO_OK;
}

void configurator_release(ko_configurator_t *c) {
  if (c == nullptr) return;
  close_file_databases(c);
  close_db(c, KO_CONFIGURATOR_DB_MEMORY);
  // The key has to be cleared before the delete, while the memory still belongs to the object.
  wipe(c->db_key, sizeof c->db_key);
  delete c;
}

constexpr ko_configurator_methods_t kMethods = {configurator_get_datastore, configurator_get_paths,
                                                configurator_release};

int configurator_create_instance(ko_configurator_t **out) {
  auto *c = new (std::nothrow) ko_configurator_t();
  if (c == nullptr) return KO_ERROR_NO_MEMORY;
  ko_temp_buffer_t install;
  ko_temp_buffer_t data;
  // Both buffers are initialised before the first call that can fail, so the two uninit calls
  // below are right on each path.
  ko_temp_buffer_init(&install);
  ko_temp_buffer_init(&data);
  int rc = ko_conf_get_install_path(&install);
  if (rc == KO_OK) rc = ko_conf_get_data_path(&data);
  if (rc == KO_OK &&
      (!put_path(c->install_path, static_cast<const char *>(ko_temp_buffer_get(&install))) ||
       !put_path(c->data_path, static_cast<const char *>(ko_temp_buffer_get(&data))) ||
       !join_path(c->library_path, c->install_path, "lib") ||
       !join_path(c->tools_path, c->library_path, "tools")))
    rc = KO_ERROR_BUFFER_CAPACITY;
  ko_temp_buffer_uninit(&install);
  ko_temp_buffer_uninit(&data);
  if (rc != KO_OK) {
    // A plain delete is enough here, as no database has been opened and no key stored yet.
    delete c;
    return rc;
  }
  c->methods = &kMethods;
  c->data = c;
  *out = c;
  return KO_OK;
}

// Copies at most max characters of text into a zeroed field.
template <size_t N>
void put_text(char (&field)[N], const char *text, size_t max) {
  // Zeroing first does two things: it removes the tail of a longer earlier value, and it supplies
  // the terminator strncpy leaves out when the text is cut. With a field of 10 bytes at most 9
  // characters are copied, and byte 9 stays zero.
  std::memset(field, 0, N);
  std::strncpy(field, text, max < N - 1 ? max : N - 1);
}

// Accepts both letter cases and reads exactly length characters, so the text needs no terminator.
// A length of 0 would pass, which is why the caller checks the length first.
bool is_hex_text(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char ch = text[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
      return false;
  }
  return true;
}

// The crypto object through which service configurators read the agent
// key hash: made by the first that succeeds and kept for the life of the
// process. While it lives the boundary keeps its context, and with it the
// keystore's passphrase and salt that the program handed over; a crypto
// object released with each configurator would make the boundary wipe them
// at its last unload, and the next configurator (or the program's bus)
// could no longer read the keystore.
std::mutex g_crypto_mutex;
ko_crypto_t *g_crypto = nullptr;  // guarded by g_crypto_mutex

// Builds context, stores and crypto object in that order, each step skipped once one has failed.
// out is written only on full success, so g_crypto stays null after a failure and the next
// configurator tries again.
int make_crypto(ko_crypto_t **out) {
  const std::string keystore = ko::temp_buffer_text(ko_conf_get_keystore_path);
  const std::string certstore = ko::temp_buffer_text(ko_conf_get_certstore_path);
  const std::string crlstore = ko::temp_buffer_text(ko_conf_get_crlstore_path);
  ko_crypto_ctx_t *ctx = nullptr;
  int rc = ko_crypto_ctx_create(&ctx);
  if (rc != KO_OK) return rc;
  rc = ko_crypto_ctx_set_keystore(ctx, keystore.c_str());
  if (rc == KO_OK) rc = ko_crypto_ctx_set_certstore(ctx, certstore.c_str());
  if (rc == KO_OK) rc = ko_crypto_ctx_set_crlstore(ctx, crlstore.c_str());
  ko_crypto_t *crypto = nullptr;
  if (rc == KO_OK) rc = ko_crypto_create(&crypto);
  if (rc == KO_OK) rc = ko_crypto_initialize(ctx, crypto);
  // The context is released on success and failure alike; only the crypto object is passed on.
  ko_crypto_ctx_release(ctx);
  if (rc != KO_OK) {
    if (crypto != nullptr) ko_crypto_release(crypto);
    return rc;
  }
  *out = crypto;
  return KO_OK;
}

// The agent key hash that the agent's crypto library computes from the
// agent's keystore, as the configurator's database key.
int take_agent_key_hash(ko_configurator_t *c) {
  // Held to the end of the function, so two threads can't both create the object, and the hash
  // calls on the shared object run one at a time.
  std::lock_guard<std::mutex> guard(g_crypto_mutex);
  int rc = g_crypto != nullptr ? KO_OK : make_crypto(&g_crypto);
  ko_bytebuffer_t *hash = nullptr;
  if (rc == KO_OK) rc = ko_bytebuffer_create(KO_CONFIGURATOR_DB_KEY_LENGTH, &hash);
  if (rc == KO_OK) rc = ko_crypto_get_agent_private_key_hash_hex_encode(g_crypto, hash);
  // The copy below takes a fixed number of bytes, so a shorter hash would be read past its end and
  // a longer one cut to a wrong key.
  if (rc == KO_OK && ko_bytebuffer_get_size(hash) != KO_CONFIGURATOR_DB_KEY_LENGTH)
    rc = KO_ERROR_INTERNAL;
  if (rc == KO_OK) {
    std::memcpy(c->db_key, ko_bytebuffer_get_bytes(hash), KO_CONFIGURATOR_DB_KEY_LENGTH);
    c->db_key[KO_CONFIGURATOR_DB_KEY_LENGTH] = '\0';
  }
  if (hash != nullptr) {
    // The buffer holds the database key in clear text, so it is wiped before it is given back,
    // also when a step above failed.
    wipe(ko_bytebuffer_get_bytes(hash), ko_bytebuffer_get_size(hash));
    ko_bytebuffer_release(hash);
  }
  return rc;
}

}  // namespace

namespace ko::configurator {

int run_sql(ko_db_t *db, const char *sql) {
  ko_db_statement_t *statement = nullptr;
  int rc = ko_db_statement_create(db, sql, &statement);
  if (rc != KO_OK) return rc;
  rc = ko_db_statement_execute(statement);
  // Released whether or not the execution succeeded; the result of the execution is what the
  // caller gets.
  ko_db_statement_release(statement);
  return rc;
}

}  // namespace ko::configurator

extern "C" {

KO_API const char *ko_configurator_agent_version(void) {
  return KO_AGENT_VERSION;
}

KO_API int ko_configurator_create(const ko_configurator_info_t *info,
                                  ko_configurator_t **configurator) {
  if (info == nullptr || configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_configurator_t *c = nullptr;
  const int rc = configurator_create_instance(&c);
  if (rc != KO_OK) return rc;
  c->info = *info;
  *configurator = c;
  return KO_OK;
}

// Works in a fixed order: key, agent database, then the settings read from it. The caller's
// pointer is written only at the end, and each failure on the way releases the whole configurator.
KO_API int ko_service_configurator_create(ko_configurator_t **configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_configurator_t *c = nullptr;
  int rc = configurator_create_instance(&c);
  if (rc != KO_OK) return rc;
  // Without the key no agent database opens: one opened without it would
  // be a new file that no other agent program can read.
  rc = take_agent_key_hash(c);
  if (rc != KO_OK) {
    configurator_release(c);
    return rc;
  }
  // Enables the agent kind for this configurator itself, with a mode that also creates folder and
  // file, since the caller has had no chance to set options yet.
  c->options.kinds[KO_CONFIGURATOR_DB_AGENT] = {1, KO_DB_MODE_READ_WRITE_CREATE};
  ko_configurator_datastore_t agent{};
  configurator_get_datastore(c, KO_CONFIGURATOR_DB_AGENT, &agent);
  ko_ds_t *ds = agent.datastore;
  // The result of the open is not used; a failed open shows as a null datastore, and the caller
  // sees KO_ERROR_BAD_ARGUMENT whatever the cause was.
  if (ds == nullptr) {
    configurator_release(c);
    return KO_ERROR_BAD_ARGUMENT;
  }
  // Runs in parallel with names: entry i of one belongs to entry i of the other. All four settings
  // must be readable, and the first that is not ends the loop with its error.
  int16_t *required[] = {&c->info.AgentMode, &c->info.CryptoMode, &c->info.CryptoRole,
                         &c->info.VDIMode};
  const char *names[] = {"AgentMode", "CryptoMode", "CryptoRole", "VDIMode"};
  for (size_t i = 0; rc == KO_OK && i < 4; ++i)
    rc = ko_ds_get_int16(ds, kAgentConfigurationPath, names[i], required[i]);
  if (rc != KO_OK) {
    configurator_release(c);
    return rc;
  }
  // Unlike the four modes above, the sequence number may be missing and then counts as 0.
  if (ko_ds_get_int32(ds, kAgentConfigurationPath, "VpackSeqNumber", &c->info.VpackSeqNumber) !=
      KO_OK)
    c->info.VpackSeqNumber = 0;
  ko_buffer_t *text = nullptr;
  const char *str = nullptr;
  size_t len = 0;
  // The GUID and the tenant id are optional: a failed read leaves the field as it was and is no
  // error. Each successful read gives a buffer that has to be released before text is used again.
  if (ko_ds_get_str(ds, kAgentConfigurationPath, "AgentGuid", &text) == KO_OK) {
    if (ko_buffer_get_string(text, &str, &len) == KO_OK && str != nullptr)
      put_text(c->info.AgentGuid, str, KO_CONFIGURATOR_GUID_MAX);
    ko_buffer_release(text);
  }
  if (ko_ds_get_str(ds, kAgentConfigurationPath, "TenantId", &text) == KO_OK) {
    if (ko_buffer_get_string(text, &str, &len) == KO_OK && str != nullptr)
      put_text(c->info.TenantId, str, KO_CONFIGURATOR_TENANT_ID_MAX);
    ko_buffer_release(text);
  }
  *configurator = c;
  return KO_OK;
}

KO_API int ko_config_configurator_fromdb_create(ko_configurator_t **configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_configurator_t *c = nullptr;
  const int rc = ko_service_configurator_create(&c);
  if (rc != KO_OK) return rc;
  // Keeps the settings already read into info but lets go of the database file, datastore first.
  // The key and the options stay, so a later request for the agent kind opens it again.
  release_ds(c->agent_ds);
  close_db(c, KO_CONFIGURATOR_DB_AGENT);
  *configurator = c;
  return KO_OK;
}

// The port is stored unchecked. A value of 0 means unset to configure_default_agent_policies,
// which then writes 8081.
KO_API int ko_configurator_set_http_port(ko_configurator_t *configurator, int32_t port) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  configurator->info.HttpPort = port;
  return KO_OK;
}

// As with the HTTP port, 0 is kept here and becomes the default, 8082, when the default policies
// are written.
KO_API int ko_configurator_set_udp_port(ko_configurator_t *configurator, int32_t port) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  configurator->info.UdpPort = port;
  return KO_OK;
}

// A GUID that is too long is cut, not refused, and the call still returns KO_OK.
KO_API int ko_configurator_set_guid(ko_configurator_t *configurator, const char *guid) {
  if (configurator == nullptr || guid == nullptr) return KO_ERROR_BAD_ARGUMENT;
  put_text(configurator->info.AgentGuid, guid, KO_CONFIGURATOR_GUID_MAX);
  return KO_OK;
}

#ifndef _WIN32
KO_API int ko_configurator_set_tenant_id(ko_configurator_t *configurator, const char *tenant_id) {
  if (configurator == nullptr || tenant_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  put_text(configurator->info.TenantId, tenant_id, KO_CONFIGURATOR_TENANT_ID_MAX);
  return KO_OK;
}
#endif

// The key takes effect at the next open; databases already open are not touched. The text needs no
// terminator, because its length is fixed and checked before any character is read.
KO_API int ko_configurator_set_database_key(ko_configurator_t *configurator, const char *key_hex,
                                            size_t length) {
  if (configurator == nullptr || key_hex == nullptr || length != KO_CONFIGURATOR_DB_KEY_LENGTH ||
      !is_hex_text(key_hex, length))
    return KO_ERROR_BAD_ARGUMENT;
  std::memcpy(configurator->db_key, key_hex, length);
  configurator->db_key[length] = '\0';
  return KO_OK;
}

KO_API int ko_configurator_intialize_datastores(
    ko_configurator_t *configurator, const ko_configurator_datastore_options_t *options) {
  if (configurator == nullptr || options == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Databases are closed before the options change, because mode and enabling are looked at only
  // when a database is opened. Pointers handed out earlier by configurator_get_datastore for file
  // databases are invalid after this.
  close_file_databases(configurator);
  configurator->options = *options;
  return KO_OK;
}

}  // extern "C"
