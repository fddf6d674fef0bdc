// The chosen option and the identity-service URL updates of the
// common-services database, "kocmnsvc.db": the registration-token and
// access-token URLs are the child rows of the "IAMCredentials\" path of its
// "AGENT" datastore tables. A change ends with a restart of the
// common-services service, which reads the URLs only when it starts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "apps/ko_updater/ko_updater.h"
#include "ko/ko_bytebuffer.h"
#include "ko_database.h"

#ifndef KO_UPDATER_IAM_OLD_PROD_URL
#error "the identity-service base URLs are build settings"
#endif

namespace {

constexpr const char kSourceFile[] = "src/apps/ko_updater/ko_updater_config_param_handle.cpp";

#define UPDATER_LOG(context, severity, function, ...)                                        \
  ko_log((context)->logger, (severity), kKoUpdaterModule, kSourceFile, __LINE__, (function), \
         __VA_ARGS__)

constexpr const char kMove[] = "update_kocmnsvc_db";
constexpr const char kWrite[] = "update_kocmnsvc_db_test";

// The datastore path of the identity-service entry: its 15 bytes, without
// a terminator.
constexpr const char kIamPath[] = "IAMCredentials\\";
constexpr size_t kIamPathLength = sizeof kIamPath - 1;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif
constexpr size_t kDbPathLimit = 260;

const ko_updater_endpoints_t kEndpoints = {
    KO_UPDATER_IAM_OLD_PROD_URL, KO_UPDATER_IAM_OLD_PREPROD_URL, KO_UPDATER_IAM_NEW_PROD_URL,
    KO_UPDATER_IAM_NEW_PREPROD_URL};

struct Statement {
  ko_db_statement_t *handle = nullptr;
  ~Statement() {
    if (handle != nullptr) ko_db_statement_release(handle);
  }
};

struct Rows {
  ko_db_recordset_t *handle = nullptr;
  ~Rows() {
    if (handle != nullptr) ko_db_recordset_release(handle);
  }
};

// One of the two URLs, with the statements and messages that name it.
struct UrlKind {
  const char *select_sql;
  const char *update_sql;
  const char *insert_sql;
  const char *read_function;
  const char *read_failed;
  const char *not_read;
  const char *read;
  const char *built;
  const char *update_function;
  const char *update_failed;
  const char *rewrite_failed;
  const char *rewritten;
  const char *no_known_base;
  const char *insert_function;
  const char *insert_failed;
  const char *inserted;
  const char *updated;
};

const UrlKind kRegistration = {
    "SELECT VALUE FROM AGENT_CHILD WHERE ID = ? and NAME = 'RegistrationTokenUrl'",
    "UPDATE AGENT_CHILD SET VALUE = ? WHERE ID = ? and NAME = 'RegistrationTokenUrl'",
    "INSERT INTO AGENT_CHILD VALUES(?,'RegistrationTokenUrl',?)",
    "get_registration_token_url",
    "Getting RegistrationTokenUrl execute_query failed , rc=%d",
    "RegistrationTokenUrl not found",
    "Got registrationTokenUrl =%s",
    "Got new_registrationTokenUrl =%s",
    "update_new_registration_token_url_in_db",
    "New registration token url update failed return value rc=%d",
    "Registration URL update failed in DB",
    "Registration URL updated successfully in DB",
    "quarno registration token url prod and pre-prod not found.",
    "insert_new_registration_token_url_in_db",
    "New registration token url insertation failed return value rc=%d",
    "Registration URL inserted successfully in DB",
    "Registration URL updated successfully in DB",
};

const UrlKind kAccess = {
    "SELECT VALUE FROM AGENT_CHILD WHERE ID = ? and NAME = 'AccessTokenUrl'",
    "UPDATE AGENT_CHILD SET VALUE = ? WHERE ID = ? and NAME = 'AccessTokenUrl'",
    "INSERT INTO AGENT_CHILD VALUES(?,'AccessTokenUrl',?)",
    "get_access_token_url",
    "Getting AccessTokenUrl execute_query failed , rc=%d",
    "accessTokenUrl not found",
    "Got accessTokenUrl =%s",
    "Got new_accessTokenUrl =%s",
    "update_new_access_token_url_in_db",
    "New access token url update failed return value rc=%d",
    "Access URL update failed in DB",
    "Access URL updated successfully in DB",
    "quarno access token url prod and pre-prod not found.",
    "insert_new_access_token_url_in_db",
    "New access token url insertation failed return value rc=%d",
    "Access URL inserted successfully in DB",
    "Access URL updated successfully in DB",
};

// Opens "<data path>\DB\kocmnsvc.db" read-write and keys it. A path that
// is unknown or longer than the limit is not opened: the engine would take
// an empty name for a private temporary database.
int open_database(ko_updater_context_t *context, const char *key, size_t key_length, ko_db_t **db) {
  char path[kDbPathLimit + 1] = {};
  ko_configurator_paths_t paths{};
  if (context->configurator != nullptr &&
      context->configurator->methods->get_paths(context->configurator, &paths) == KO_OK &&
      paths.data_path != nullptr) {
    const int n = std::snprintf(path, kDbPathLimit, "%s%c%s%c%s", paths.data_path, kSeparator, "DB",
                                kSeparator, "kocmnsvc.db");
    if (n < 0 || static_cast<size_t>(n) >= kDbPathLimit) path[0] = '\0';
  }
  if (path[0] == '\0') return KO_ERROR_BAD_ARGUMENT;
  const int rc = ko_db_open(path, KO_DB_MODE_READ_WRITE, db);
  if (rc != KO_OK) return rc;
  // A key that does not open the file fails the first statement.
  ko_db_key(*db, key, key_length);
  return KO_OK;
}

// The first column of the query's first row as an integer: 0 with *value
// (untouched when there is no row), or the failure's code.
int query_int(ko_updater_context_t *context, ko_db_t *db, const char *sql, bool bind_path,
              const char *function, const char *execute_failed, int32_t *value) {
  Statement st;
  int rc = ko_db_statement_create(db, sql, &st.handle);
  if (rc == KO_OK && bind_path)
    rc = ko_db_statement_set_string(st.handle, 1, 1, kIamPath, kIamPathLength);
  Rows rows;
  if (rc == KO_OK) {
    rc = ko_db_statement_execute_query(st.handle, &rows.handle);
    if (rc != KO_OK) UPDATER_LOG(context, KO_LOG_SEV_INFO, function, execute_failed, rc);
  }
  if (rc == KO_OK) {
    rc = ko_db_recordset_next(rows.handle);
    if (rc == KO_OK) return ko_db_recordset_get_int(rows.handle, 1, value);
    if (rc == KO_ERROR_NO_MORE_ITEMS) rc = KO_OK;
  }
  return rc;
}

// The ID of the identity-service entry; -1 when there is none.
int get_id_for_iamcredentials(ko_updater_context_t *context, ko_db_t *db, int32_t *id) {
  *id = -1;
  return query_int(context, db, "SELECT ID FROM AGENT_PARENT WHERE PATH =?", true,
                   "get_id_for_iamcredentials",
                   "Getting id is for iam Credentials execute_query failed , rc=%d", id);
}

// Copies the stored URL of the kind into url (kKoUpdaterUrlSize bytes;
// empty when there is no row). A stored URL that does not fit is refused,
// never cut.
int read_url(ko_updater_context_t *context, ko_db_t *db, const UrlKind &kind, const char *function,
             int32_t id, char *url) {
  url[0] = '\0';
  Statement st;
  int rc = ko_db_statement_create(db, kind.select_sql, &st.handle);
  if (rc == KO_OK) rc = ko_db_statement_set_int(st.handle, 1, id);
  Rows rows;
  if (rc == KO_OK) {
    rc = ko_db_statement_execute_query(st.handle, &rows.handle);
    if (rc != KO_OK)
      UPDATER_LOG(context, KO_LOG_SEV_INFO, kind.read_function, kind.read_failed, rc);
  }
  if (rc == KO_OK) {
    rc = ko_db_recordset_next(rows.handle);
    if (rc == KO_ERROR_NO_MORE_ITEMS) return KO_OK;
  }
  const char *text = nullptr;
  if (rc == KO_OK) rc = ko_db_recordset_get_string(rows.handle, 1, &text);
  if (rc != KO_OK || text == nullptr) return rc;
  const size_t length = std::strlen(text);
  if (length >= kKoUpdaterUrlSize) {
    UPDATER_LOG(
        context, KO_LOG_SEV_INFO, function, "stored url of %lu characters is longer than %lu",
        static_cast<unsigned long>(length), static_cast<unsigned long>(kKoUpdaterUrlSize - 1));
    return KO_ERROR_BUFFER_CAPACITY;
  }
  std::memcpy(url, text, length + 1);
  return KO_OK;
}

// Runs an UPDATE (url, id) or an INSERT (id, url) statement.
int write_url(ko_updater_context_t *context, ko_db_t *db, const char *sql, bool id_first,
              int32_t id, const char *url, const char *function, const char *execute_failed) {
  Statement st;
  int rc = ko_db_statement_create(db, sql, &st.handle);
  const int url_position = id_first ? 2 : 1;
  if (rc == KO_OK)
    rc = ko_db_statement_set_string(st.handle, url_position, 1, url, std::strlen(url));
  if (rc == KO_OK) rc = ko_db_statement_set_int(st.handle, id_first ? 1 : 2, id);
  if (rc == KO_OK) {
    rc = ko_db_statement_execute(st.handle);
    if (rc != KO_OK) UPDATER_LOG(context, KO_LOG_SEV_INFO, function, execute_failed, rc);
  }
  return rc;
}

// Moves one stored (non-empty) URL to the new endpoint of its old one and
// answers the outcome. A URL on no old endpoint is left alone and answers
// 1: a later rewrite may still succeed. *failed is set when the URL should
// move and cannot (its new form does not fit, or the database refused the
// statement), so that the update is rolled back; *built once a new URL was
// formed.
int move_url(ko_updater_context_t *context, ko_db_t *db, const UrlKind &kind, int32_t id,
             const char *stored, bool *built, bool *failed) {
  const char *new_base = nullptr;
  if (std::strstr(stored, kEndpoints.old_prod) != nullptr)
    new_base = kEndpoints.new_prod;
  else if (std::strstr(stored, kEndpoints.old_preprod) != nullptr)
    new_base = kEndpoints.new_preprod;
  if (new_base == nullptr) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, "%s", kind.no_known_base);
    return KO_ERROR_BAD_ARGUMENT;
  }
  char url[kKoUpdaterUrlSize];
  int rc = ko_updater_rebase_url(stored, new_base, url, sizeof url);
  if (rc != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove,
                rc == KO_ERROR_BUFFER_CAPACITY ? "new url for %s would be longer than 255"
                                               : "stored url %s has no path",
                stored);
    UPDATER_LOG(context, KO_LOG_SEV_ERROR, kMove, "%s", kind.rewrite_failed);
    *failed = true;
    return rc;
  }
  UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, kind.built, url);
  *built = true;
  rc = write_url(context, db, kind.update_sql, false, id, url, kind.update_function,
                 kind.update_failed);
  if (rc != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_ERROR, kMove, "%s", kind.rewrite_failed);
    *failed = true;
  } else {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, "%s", kind.rewritten);
  }
  return rc;
}

// Ends the transaction: committed when status is 0, else rolled back.
// Answers the status, or the commit's failure.
int finish_transaction(ko_db_t *db, int status) {
  if (status != KO_OK) {
    ko_db_transaction_cancel(db);
    return status;
  }
  const int rc = ko_db_transaction_end(db);
  if (rc != KO_OK) ko_db_transaction_cancel(db);
  return rc;
}

// Restarts the common-services service; with failure_actions its failure
// actions are off from before the stop until after the start, so the
// service control manager does not restart it behind the updater's back.
int restart_common_services(ko_updater_context_t *context, const char *function,
                            bool failure_actions) {
  UPDATER_LOG(context, KO_LOG_SEV_INFO, function, "initiate Common Services restart");
  const ko_updater_service_control_t *service = context->service;
  if (service == nullptr) {
    UPDATER_LOG(context, KO_LOG_SEV_ERROR, function, "Common Services start failed.");
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  service->check_for_service_status(context);
  void *saved = nullptr;
  if (failure_actions) service->disable_failure_actions(context, &saved);
  if (service->stop(context) != KO_OK)
    UPDATER_LOG(context, KO_LOG_SEV_ERROR, function, "Common Services stop failed.");
  const int rc = service->start(context);
  if (rc != KO_OK)
    UPDATER_LOG(context, KO_LOG_SEV_ERROR, function, "Common Services start failed.");
  if (saved != nullptr) service->restore_failure_actions(context, saved);
  return rc;
}

// Creates the identity-service entry with both URLs: a parent row with the
// highest ID plus 1 and its two child rows. Answers the status of the last
// statement that ran.
int insert_entry(ko_updater_context_t *context, ko_db_t *db, const char *registration,
                 const char *access) {
  int32_t max_id = -1;
  int rc = query_int(context, db, "SELECT MAX(ID) FROM AGENT_PARENT", false,
                     "get_Max_id_from_agent_parent",
                     "Getting MAX(id) from agent_parent execute_query failed , rc=%d", &max_id);
  if (rc != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "getting max id failed\n");
    return rc;
  }
  UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "Got MAX(id) from agent_parent table =%d", max_id);
  // IDs are positive: a table without a row, or one whose highest ID has no
  // successor, gets no entry (the child rows could not follow it).
  if (max_id < 0 || max_id == INT32_MAX) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "id insertion failed\n");
    return KO_ERROR_INTERNAL;
  }
  const int32_t id = max_id + 1;
  {
    Statement st;
    rc = ko_db_statement_create(db, "INSERT INTO AGENT_PARENT VALUES(?,?)", &st.handle);
    if (rc == KO_OK) rc = ko_db_statement_set_int(st.handle, 1, id);
    if (rc == KO_OK) rc = ko_db_statement_set_string(st.handle, 2, 1, kIamPath, kIamPathLength);
    if (rc == KO_OK) {
      rc = ko_db_statement_execute(st.handle);
      if (rc != KO_OK)
        UPDATER_LOG(context, KO_LOG_SEV_INFO, "insert_iamcraditional_id",
                    "id insertation failed return value rc=%d", rc);
    }
  }
  if (rc != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "id insertion failed\n");
    return rc;
  }
  UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "id=%d inserted in agent_parent table\n", id);
  for (const auto &[kind, url] : {std::pair{&kRegistration, registration}, {&kAccess, access}}) {
    rc = write_url(context, db, kind->insert_sql, true, id, url, kind->insert_function,
                   kind->insert_failed);
    if (rc != KO_OK) return rc;
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "%s", kind->inserted);
  }
  return KO_OK;
}

}  // namespace

const ko_updater_endpoints_t *ko_updater_endpoints() {
  return &kEndpoints;
}

int ko_updater_rebase_url(const char *stored, const char *new_base, char *out, size_t size) {
  if (stored == nullptr || new_base == nullptr || out == nullptr || size == 0)
    return KO_ERROR_BAD_ARGUMENT;
  out[0] = '\0';
  const char *scheme_end = std::strstr(stored, "://");
  const char *path = scheme_end != nullptr ? std::strchr(scheme_end + 3, '/') : nullptr;
  if (path == nullptr) return KO_ERROR_UNSUPPORTED_VALUE;
  const size_t base_length = std::strlen(new_base);
  const size_t path_length = std::strlen(path);
  if (base_length + path_length >= size) return KO_ERROR_BUFFER_CAPACITY;
  std::memcpy(out, new_base, base_length);
  std::memcpy(out + base_length, path, path_length + 1);
  return KO_OK;
}

int update_kocmnsvc_db(ko_updater_context_t *context, const char *key, size_t key_length) {
  if (context == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_db_t *db = nullptr;
  int rc = open_database(context, key, key_length, &db);
  if (rc != KO_OK) return rc;

  int32_t id = -1;
  rc = get_id_for_iamcredentials(context, db, &id);
  if (rc != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_DEBUG, kMove, "IAMCredentials id not found");
    ko_db_close(db);
    return rc;
  }
  UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, "Got IAMCredentials id =%d", id);

  char registration[kKoUpdaterUrlSize];
  char access[kKoUpdaterUrlSize] = {};
  int status = read_url(context, db, kRegistration, kMove, id, registration);
  if (status != KO_OK) {
    UPDATER_LOG(context, KO_LOG_SEV_DEBUG, kMove, "%s", kRegistration.not_read);
  } else {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, kRegistration.read, registration);
    status = read_url(context, db, kAccess, kMove, id, access);
    if (status != KO_OK)
      UPDATER_LOG(context, KO_LOG_SEV_DEBUG, kMove, "%s", kAccess.not_read);
    else
      UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, kAccess.read, access);
  }

  // A URL that could not be read is moved by no later step. Otherwise each
  // rewrite's outcome becomes the status, so a registration URL left alone
  // (already moved, or on another host) does not keep the access-token URL
  // from moving. A failure that rolls back (a statement the database
  // refused, a URL that cannot take its new form) ends the moves.
  bool failed = status != KO_OK;
  bool built = false;
  if (!failed) {
    status = ko_db_transaction_begin(db);
    failed = status != KO_OK;
  }
  if (!failed) {
    for (const auto &[kind, url] : {std::pair{&kRegistration, registration}, {&kAccess, access}}) {
      if (url[0] == '\0') {
        UPDATER_LOG(context, KO_LOG_SEV_INFO, kMove, "%s", kind->no_known_base);
        continue;  // nothing to move: the status stays as it was
      }
      status = move_url(context, db, *kind, id, url, &built, &failed);
      if (failed) break;
    }
    if (finish_transaction(db, failed ? KO_ERROR_INTERNAL : KO_OK) != KO_OK) failed = true;
  }
  ko_db_close(db);

  if (failed || status != KO_OK) return KO_ERROR_INTERNAL;
  if (id == -1 || !built) return KO_OK;
  return restart_common_services(context, kMove, false);
}

int update_kocmnsvc_db_test(ko_updater_context_t *context, const char *key, size_t key_length,
                            int preprod) {
  if (context == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_db_t *db = nullptr;
  int rc = open_database(context, key, key_length, &db);
  if (rc != KO_OK) return rc;

  int32_t id = -1;
  if (get_id_for_iamcredentials(context, db, &id) == KO_OK)
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "Got IAMCredentials id =%d", id);
  else
    id = -1;

  const char *base = preprod != 0 ? kEndpoints.old_preprod : kEndpoints.old_prod;
  char registration[kKoUpdaterUrlSize];
  char access[kKoUpdaterUrlSize];
  const int r = std::snprintf(registration, sizeof registration, "%s/iam/v1.0/registration", base);
  const int a = std::snprintf(access, sizeof access, "%s/iam/v1.0/token", base);
  if (r < 0 || a < 0 || static_cast<size_t>(r) >= sizeof registration ||
      static_cast<size_t>(a) >= sizeof access) {
    ko_db_close(db);
    return KO_ERROR_INTERNAL;
  }

  // The entry and its two rows are made or changed together: a failure
  // leaves the database as it was.
  int last = ko_db_transaction_begin(db);
  if (last == KO_OK) {
    if (id == -1) {
      last = insert_entry(context, db, registration, access);
    } else if (id > 0) {
      for (const auto &[kind, url] :
           {std::pair{&kRegistration, registration}, {&kAccess, access}}) {
        last = write_url(context, db, kind->update_sql, false, id, url, kind->update_function,
                         kind->update_failed);
        if (last != KO_OK) break;
        UPDATER_LOG(context, KO_LOG_SEV_INFO, kWrite, "%s", kind->updated);
      }
    }
    last = finish_transaction(db, last);
  }
  ko_db_close(db);

  if (last != KO_OK) return KO_ERROR_INTERNAL;
  return restart_common_services(context, kWrite, true);
}

int ko_config_param_handle(ko_updater_context_t *context) {
  if (context == nullptr || context->args == nullptr || context->args->option == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  static const char kFunction[] = "ko_config_param_handle";
  int rc = ko_config_configurator_create(context);
  if (rc == KO_OK) rc = ko_config_crypto_create(context);
  if (rc == KO_OK) rc = ko_config_crypto_initialize(context);
  ko_bytebuffer_t *key = nullptr;
  if (rc == KO_OK) rc = ko_bytebuffer_create(KO_CRYPTO_AGENT_KEY_HASH_LENGTH, &key);
  if (rc == KO_OK) rc = ko_crypto_get_agent_private_key_hash_hex_encode(context->crypto, key);
  bool update_failed = false;
  if (rc == KO_OK) {
    const char *text = reinterpret_cast<const char *>(ko_bytebuffer_get_bytes(key));
    const size_t length = ko_bytebuffer_get_size(key);
    const char *option = context->args->option;
    if (std::strcmp(option, kKoUpdaterOptionMove) == 0)
      rc = update_kocmnsvc_db(context, text, length);
    else
      rc = update_kocmnsvc_db_test(context, text, length,
                                   std::strcmp(option, kKoUpdaterOptionPreprod) == 0);
    if (rc != KO_OK) {
      update_failed = true;
      UPDATER_LOG(context, KO_LOG_SEV_INFO, kFunction, "ko_config_param_handle return error rc=%d",
                  rc);
    }
  }
  if (key != nullptr) {
    // The key hash unlocks the agent databases: it does not outlive its use.
    std::memset(ko_bytebuffer_get_bytes(key), 0, ko_bytebuffer_get_size(key));
    ko_bytebuffer_release(key);
  }
  if (!update_failed) {
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kFunction, "ko_config_param_handle rc=%d", rc);
    UPDATER_LOG(context, KO_LOG_SEV_INFO, kFunction,
                "=====================configuration finished===========================");
  }
  return rc;
}
