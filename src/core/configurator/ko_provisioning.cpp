// Schema and configuration provisioning of an installed agent: the tables
// of every agent database, the agent configuration values, status
// defaults, default policies and the access rights of the database files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "ko/ko_acl.h"
#include "ko/ko_configurator.h"
#include "ko/ko_policy_db.h"
#include "ko/ko_proxy_db.h"
#include "ko_configurator_internal.h"
#include "ko_repository.h"

namespace {

using ko::configurator::kAgentConfigurationPath;
using ko::configurator::run_sql;

// The agent's folders are formed with the platform's separator, and the
// data path loses one trailing separator of its own kind.
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// IF NOT EXISTS lets provisioning run again over a database in use and keep its rows. The conflict
// clause makes an insert with a known TASK_OBJECT_ID replace the earlier task instead of failing.
constexpr const char *kTaskTable =
    "CREATE TABLE IF NOT EXISTS KO_ORX_TASK(TASK_OBJECT_ID TEXT NOT NULL, TASK_ID TEXT NOT "
    "NULL,TASK_NAME TEXT NOT NULL, TASK_DIGEST TEXT NOT NULL, TASK_TYPE TEXT NOT NULL, "
    "TASK_PRIORITY TEXT NOT NULL, TASK_DATA BLOB, TIMESTAMP TEXT NOT NULL, PRIMARY KEY "
    "(TASK_OBJECT_ID) ON CONFLICT REPLACE)";
// The foreign key ties each assignment to its task: with foreign keys enforced, deleting a task
// deletes its assignment, and a changed task id follows through. The unique id allows one
// assignment per task.
constexpr const char *kTaskAssignmentTable =
    "CREATE TABLE IF NOT EXISTS KO_ORX_TASK_ASSIGNMENT (TASK_OBJECT_ID TEXT NOT NULL UNIQUE, "
    "META_PRODUCT TEXT NOT NULL, META_METHOD\tTEXT, META_PARAM TEXT, PRIMARY KEY "
    "(TASK_OBJECT_ID) ON CONFLICT REPLACE, FOREIGN KEY (TASK_OBJECT_ID) REFERENCES "
    "KO_ORX_TASK(TASK_OBJECT_ID) ON UPDATE CASCADE ON DELETE CASCADE )";
constexpr const char *kP2pContentTable =
    "CREATE TABLE IF NOT EXISTS P2P_CONTENT(HASH TEXT NOT NULL UNIQUE, CONTENT_TYPE TEXT NOT "
    "NULL, BASE_DIR TEXT NOT NULL, URN TEXT NOT NULL, CONTENT_SIZE INTEGER NOT NULL, "
    "CONTENT_CONTRIBUTOR TEXT NOT NULL, OWNED INTEGER NOT NULL, HIT_COUNT INTEGER NOT NULL, "
    "TIME_LAST_ACCESS TEXT NOT NULL, TIME_CREATED TEXT NOT NULL, STATE INTEGER NOT NULL, PRIMARY "
    "KEY (HASH) ON CONFLICT REPLACE)";
// The key is the pair of owner and attribute, so one owner can hold many attributes, and writing
// the same pair again replaces its row.
constexpr const char *kAgentStatsTable =
    "CREATE TABLE IF NOT EXISTS AGENT_STATS(OWNER TEXT NOT NULL, ATTRIBUTE TEXT NOT NULL, "
    "LAST_SENT TEXT NOT NULL, CURRENT TEXT NOT NULL, PRIMARY KEY (OWNER, ATTRIBUTE) ON CONFLICT "
    "REPLACE)";
// A service name has a single row, so registering the name again replaces the earlier entry, even
// from another process.
constexpr const char *kBusServicesTable =
    "CREATE TABLE IF NOT EXISTS KO_MSGBUS_SERVICES(SERVICE_NAME TEXT NOT NULL UNIQUE, SERVICE_ID "
    "TEXT NOT NULL, PRODUCT_ID TEXT NOT NULL, PROCESS_ID NUMBER, HOST_NAME TEXT NOT NULL, PRIMARY "
    "KEY (SERVICE_NAME) ON CONFLICT REPLACE)";
// All four key columns must match for a row to be replaced. Two processes of one service can
// therefore subscribe to the same topic side by side, while a repeated subscription from one
// process does not add a row.
constexpr const char *kBusSubscribersTable =
    "CREATE TABLE IF NOT EXISTS KO_MSGBUS_SUBSCRIBERS(TOPIC_NAME TEXT NOT NULL, SERVICE_ID TEXT "
    "NOT NULL, PRODUCT_ID TEXT NOT NULL, PROCESS_ID NUMBER, HOST_NAME TEXT NOT NULL, PRIMARY KEY "
    "(TOPIC_NAME, SERVICE_ID, PRODUCT_ID, PROCESS_ID) ON CONFLICT REPLACE)";
// Keyed by process id alone, so a process has one row and a later entry for the same id takes its
// place.
constexpr const char *kBusTrustTable =
    "CREATE TABLE IF NOT EXISTS KO_MSGBUS_AUTH_INFO(PID INTEGER, TRUST_LEVEL INTEGER, EXE_PATH "
    "TEXT, SUBJECT_NAME TEXT, SIGNER_NAME TEXT, GID INTEGER, UID INTEGER, SID TEXT, "
    "INSTNACE_COUNT INTEGER, CREATION_TIME TEXT, PRIMARY KEY (PID) ON CONFLICT REPLACE)";

// The statements in one transaction, cancelled at the first failure.
int in_transaction(ko_db_t *db, std::initializer_list<const char *> statements) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  // Statements run in the order given, so a table that others reference should be listed before
  // them, as the task table is before its assignments.
  for (const char *sql : statements) {
    rc = run_sql(db, sql);
    if (rc != KO_OK) {
      // Cancelling keeps the group whole: after an error none of the tables in the list has been
      // added.
      ko_db_transaction_cancel(db);
      return rc;
    }
  }
  return ko_db_transaction_end(db);
}

// Works in two stages. The service and subscriber tables are created together in one transaction,
// and only after it has ended is the trust table dropped and made anew.
int bus_schema(ko_db_t *db) {
  if (db == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  rc = run_sql(db, kBusServicesTable);
  if (rc == KO_OK) rc = run_sql(db, kBusSubscribersTable);
  if (rc == KO_OK) {
    rc = ko_db_transaction_end(db);
    if (rc != KO_OK) return rc;
    // The trust table starts empty at every provisioning.
    run_sql(db, "DROP TABLE KO_MSGBUS_AUTH_INFO");
    // The result of the drop is not looked at, since a new database has no such table yet; the
    // outcome of this creation is what the caller gets.
    return run_sql(db, kBusTrustTable);
  }
  run_sql(db, "DROP TABLE KO_MSGBUS_AUTH_INFO");
  ko_db_transaction_cancel(db);
  return rc;
}

// The length passed on leaves out the terminator. The value must not be null, because its length
// is measured here.
int set_str(ko_ds_t *ds, const char *path, const char *key, const char *value) {
  return ko_ds_set_str(ds, path, key, value, std::strlen(value));
}

// A text entry is present when it reads as a string.
bool has_str(ko_ds_t *ds, const char *path, const char *key) {
  // The value is fetched only to learn whether it exists, so its buffer is released at once. Any
  // failed read counts as absent.
  ko_buffer_t *value = nullptr;
  if (ko_ds_get_str(ds, path, key, &value) != KO_OK) return false;
  ko_buffer_release(value);
  return true;
}

// The stored sequence number is read and written as a 64-bit integer; the
// record's 32-bit field takes a larger stored number, and a number that
// would leave that range is refused rather than wrapped.
int write_sequence_number(ko_configurator_t *c, ko_ds_t *ds) {
  // Takes the larger of the record's number and the stored one, keeps it in the record and stores
  // the next. With 5 in the record and 9 stored, the record becomes 9 and 10 is stored; with 5 and
  // 3, the record stays 5 and 6 is stored.
  int64_t current = c->info.VpackSeqNumber;
  int64_t stored = 0;
  if (ko_ds_get_int64(ds, kAgentConfigurationPath, "VpackSeqNumber", &stored) == KO_OK &&
      stored > current)
    current = stored;
  // The limit itself is refused because the number stored is one higher. 2147483646 still passes
  // and stores 2147483647, while 2147483647 is turned away with both record and store unchanged.
  if (current >= std::numeric_limits<int32_t>::max()) return KO_ERROR_UNSUPPORTED_VALUE;
  c->info.VpackSeqNumber = static_cast<int32_t>(current);
  return ko_ds_set_int(ds, kAgentConfigurationPath, "VpackSeqNumber", current + 1);
}

int configure_values(ko_configurator_t *c, ko_ds_t *ds) {
  // The stored mode decides whether the default policies are written again.
  c->info.AgentModeChanged = 0;
  int16_t stored_mode = 0;
  // This comparison has to come before AgentMode is written below, or it would compare the mode
  // with itself. When no mode is stored yet, the flag stays 0.
  if (ko_ds_get_int16(ds, kAgentConfigurationPath, "AgentMode", &stored_mode) == KO_OK &&
      stored_mode != c->info.AgentMode)
    c->info.AgentModeChanged = 1;

  const char *path = kAgentConfigurationPath;
  // Each write runs only if those before it succeeded, so rc keeps the first error. The sequence
  // number and the property defaults further down are still attempted after such an error.
  int rc = set_str(ds, path, "AgentInstallPath", c->install_path);
  if (rc == KO_OK) rc = set_str(ds, path, "AgentDataPath", c->data_path);
  if (rc == KO_OK) rc = ko_ds_set_int(ds, path, "AgentMode", c->info.AgentMode);
  if (rc == KO_OK) rc = ko_ds_set_int(ds, path, "VDIMode", c->info.VDIMode);
  if (rc == KO_OK) rc = set_str(ds, path, "AgentSoftwareId", ko::configurator::kAgentSoftwareId);
  if (rc == KO_OK) rc = set_str(ds, path, "AgentLanguage", "N/A");
  if (rc == KO_OK) rc = set_str(ds, path, "ServerKeyHash", "N/A");
  if (rc == KO_OK) rc = ko_ds_set_int(ds, path, "CryptoRole", c->info.CryptoRole);
  if (rc == KO_OK) rc = ko_ds_set_int(ds, path, "CryptoMode", c->info.CryptoMode);
  if (rc == KO_OK) rc = set_str(ds, path, "AgentVersion", ko_configurator_agent_version());

  // A negative number in the record means the stored sequence number is left alone.
  if (c->info.VpackSeqNumber >= 0) {
    const int seq = write_sequence_number(c, ds);
    // A sequence number failure ends the function before the folders and defaults are written. An
    // error from the earlier writes takes precedence in the result.
    if (seq != KO_OK) return rc != KO_OK ? rc : seq;
  }

  const size_t len = std::strlen(c->data_path);
  // The record itself is shortened, after AgentDataPath was stored, so the stored value keeps the
  // separator it was given. A data path of "/data/" becomes "/data", and the logs folder below is
  // then "/data/logs" without a doubled separator.
  if (len > 0 && c->data_path[len - 1] == kSeparator) c->data_path[len - 1] = '\0';

  if (rc == KO_OK) {
    const std::pair<const char *, const char *> ids[] = {{"AgentGuid", c->info.AgentGuid},
                                                         {"TenantId", c->info.TenantId},
                                                         {"ServerId", c->info.ServerId}};
    for (const auto &id : ids) {
      // An empty id is not written, so an id already in the store survives a provisioning that
      // does not supply one.
      if (rc == KO_OK && id.second[0] != '\0') rc = set_str(ds, path, id.first, id.second);
    }
    const std::pair<const char *, const char *> folders[] = {{"AgentLogsPath", "logs"},
                                                             {"AgentKeystorePath", "keystore"},
                                                             {"AgentCertstorePath", "certstore"},
                                                             {"AgentCrlstorePath", "crlstore"},
                                                             {"AgentDbPath", "db"},
                                                             {"RuntimeSdkPath", "rsdk"}};
    for (const auto &folder : folders) {
      if (rc != KO_OK) break;
      const std::string value = std::string(c->data_path) + kSeparator + folder.second;
      rc = set_str(ds, path, folder.first, value.c_str());
    }
  }

  // Starting values for entries that change while the agent runs. They are written only where no
  // string is present, so provisioning again does not reset them.
  const struct {
    const char *path, *key, *value;
  } defaults[] = {{"AGENT\\SERVICES\\PROPERTY\\PROPERTIES", "PropertyVersion", "0"},
                  {"AGENT\\SERVICES\\POLICY\\DATA", "LastPolicyUpdateTime", "0"},
                  {"AGENT\\SERVICES\\PROPERTY\\PROPERTIES", "PropertyLastCollectionStatus", "1"},
                  {"AGENT\\SERVICES\\PROPERTY\\PROPERTIES", "PolicyLastEnforcementStatus", "1"}};
  for (const auto &d : defaults) {
    if (has_str(ds, d.path, d.key)) continue;
    const int set = set_str(ds, d.path, d.key, d.value);
    // An error from an earlier step is kept, and the remaining defaults are still tried.
    if (rc == KO_OK) rc = set;
  }
  return rc;
}

}  // namespace

extern "C" {

// Creates the tables database by database and returns at the first failure, so databases later in
// the order are not reached. Steps already finished are not undone, but calling again is possible
// because the tables created here tolerate being present.
KO_API int ko_configurator_configure_database_schema(ko_configurator_t *configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_db_t **db = configurator->db;
  int rc = db_add_policy_instance_change_schema(db[KO_CONFIGURATOR_DB_POLICY]);
  if (rc != KO_OK) return rc;
  rc = in_transaction(db[KO_CONFIGURATOR_DB_TASK], {kTaskTable, kTaskAssignmentTable});
  if (rc != KO_OK) return rc;
  rc = ko_repository_db_create_schema(db[KO_CONFIGURATOR_DB_POLICY]);
  if (rc != KO_OK) return rc;
  rc = ko_proxy_db_create_schema(db[KO_CONFIGURATOR_DB_POLICY]);
  if (rc != KO_OK) return rc;
  rc = in_transaction(db[KO_CONFIGURATOR_DB_CMNSVC], {kP2pContentTable});
  // A transaction of its own, so a failure here leaves the content table created just before in
  // place.
  if (rc == KO_OK) rc = in_transaction(db[KO_CONFIGURATOR_DB_CMNSVC], {kAgentStatsTable});
  if (rc != KO_OK) return rc;
  rc = ko_logger_db_schema_create(db[KO_CONFIGURATOR_DB_AGENT]);
  if (rc != KO_OK) return rc;
  rc = bus_schema(db[KO_CONFIGURATOR_DB_MSGBUS]);
  // The bus tables moved out of the common-services database.
  if (ko_db_t *cmnsvc = db[KO_CONFIGURATOR_DB_CMNSVC]) {
    // Results of these drops are ignored; the code returned is the one from bus_schema.
    run_sql(cmnsvc, "DROP TABLE IF EXISTS KO_MSGBUS_SERVICES");
    run_sql(cmnsvc, "DROP TABLE IF EXISTS KO_MSGBUS_SUBSCRIBERS");
    run_sql(cmnsvc, "DROP TABLE IF EXISTS auth_process_info");
  }
  return rc;
}

// The order is fixed: the schema must exist before default policies can be stored, and
// configure_values must run before them because it sets AgentModeChanged in the record.
KO_API int ko_configurator_configure_agent_policies(ko_configurator_t *configurator,
                                                    ko_bool_t proxy_type) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ko_configurator_configure_database_schema(configurator);
  if (rc != KO_OK) return rc;
  ko_ds_t *ds = configurator->agent_ds;
  // Checked only after the schema step, so a configurator without a datastore still gets its
  // tables before the call fails.
  if (ds == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    rc = configure_values(configurator, ds);
  } catch (const std::bad_alloc &) {
    // Building the folder paths can throw, and the exception must not leave a C function.
    return KO_ERROR_NO_MEMORY;
  }
  if (rc != KO_OK) return rc;
  return configure_default_agent_policies(configurator, proxy_type);
}

KO_API int ko_configurator_reconfigure_datastores_permissions(ko_configurator_t *configurator) {
  if (configurator == nullptr) return KO_ERROR_BAD_ARGUMENT;
#ifdef _WIN32
  // No access rights are changed on this platform, and the call reports success.
  return KO_OK;
#else
  // These hold the agent's identity, its policies with the proxy
  // credentials, and the common services' endpoints: the agent's services
  // (the owner) read and write them, the agent's group reads them, and no
  // other account may.
  for (const char *file : {"ko.db", "kopolicy.db", "kocmnsvc.db"}) {
    char path[KO_CONFIGURATOR_PATH_SIZE * 2];
    const int n = std::snprintf(path, sizeof path, "%s%cdb%c%s", configurator->data_path,
                                kSeparator, kSeparator, file);
    // snprintf returns the length the full path needs, without the terminator. A result equal to
    // the buffer size already means the last character was cut, so it is refused too, rather than
    // setting rights on a shortened path.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return KO_ERROR_BUFFER_CAPACITY;
    ko_acl_t *list = nullptr;
    int rc = ko_acl_create(KO_ACL_PRINCIPAL_GROUP, "qyv", &list);
    if (rc != KO_OK) return rc;
    // The mode is octal: 6 is read (4) plus write (2) for the owner, 4 is read for the group, and
    // 0 is nothing for others.
    rc = ko_acl_add(list, KO_ACL_ENTRY_MODE, 0640, 0, 0, 0);
    if (rc == KO_OK) rc = ko_acl_attach_object(list, path, KO_ACL_OBJECT_FILE, 0);
    // Released before the result is tested, so a failed file does not leak its list. The first
    // failure ends the loop: files before it have their new rights and those after it are
    // unchanged.
    ko_acl_release(list);
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
#endif
}

}  // extern "C"
