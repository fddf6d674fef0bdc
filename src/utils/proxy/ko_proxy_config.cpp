// The proxy configuration: which proxies are in use, what bypasses them and
// which credentials the system proxy needs, with its table form.
#include <memory>
#include <string>

#include "utils/proxy/ko_proxy_internal.h"
#include "utils/proxy/ko_proxy_variant.h"

namespace {

using namespace ko::proxy_detail;
namespace keys = ko::proxy_keys;

// Keeps a reference-counted proxy policy: a proxy list, the bypass settings and the system proxy's
// credentials, held separately for HTTP and FTP. Functions that build a configuration hold it in
// config_ptr until it is complete, so an early return drops the reference and frees what was made.
// The table form nests the credentials and the list as values of their own, and the writing and
// reading sides must use the same keys. Lists and arrays are shared by reference count, so the
// functions here differ in whether they take over a reference or add one.
struct config_release {
  void operator()(ko_proxy_config_t *config) const { ko_proxy_config_release(config); }
};
using config_ptr = std::unique_ptr<ko_proxy_config_t, config_release>;

// Points the list at another array, taking over the caller's reference.
void replace_array(ko_proxy_list_t *list, ko_array_t *array) {
  // The old array is released before the new one is stored. The reference the caller hands over
  // keeps the new array alive even if both are the same.
  ko_array_release(list->array);
  list->array = array;
}

// Credentials that are set are written whether or not their part requires authentication, so
// switching the requirement off does not lose them in the table form.
int auth_as_variant(const system_auth &auth, ko_variant_t **variant) {
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) return rc;
  // rc is still KO_OK from creating the table, so this first step needs no check; each later one
  // does.
  if (auth.http_user) rc = put_string(table, keys::kHttpUserName, *auth.http_user);
  if (rc == KO_OK && auth.http_password)
    rc = put_string(table, keys::kHttpUserPassword, *auth.http_password);
  if (rc == KO_OK && auth.ftp_user) rc = put_string(table, keys::kFtpUserName, *auth.ftp_user);
  if (rc == KO_OK && auth.ftp_password)
    rc = put_string(table, keys::kFtpUserPassword, *auth.ftp_password);
  if (rc == KO_OK) rc = put_bool(table, keys::kHttpAuthRequired, auth.http_auth_required);
  if (rc == KO_OK) rc = put_bool(table, keys::kFtpAuthRequired, auth.ftp_auth_required);
  if (rc != KO_OK) {
    ko_table_release(table);
    return rc;
  }
  return wrap_table(table, variant);
}

// Missing keys are no error. Unlike ko_proxy_from_table, this reads the credentials without
// looking at the auth flags, matching what auth_as_variant writes.
void auth_from_table(const ko_table_t *table, system_auth *auth) {
  const table_reader reader(table);
  reader.get_string(keys::kHttpUserName, &auth->http_user);
  reader.get_string(keys::kHttpUserPassword, &auth->http_password);
  reader.get_string(keys::kFtpUserName, &auth->ftp_user);
  reader.get_string(keys::kFtpUserPassword, &auth->ftp_password);
  reader.get_bool(keys::kHttpAuthRequired, &auth->http_auth_required);
  reader.get_bool(keys::kFtpAuthRequired, &auth->ftp_auth_required);
}

// Fills a new configuration from a configuration table; throws on a failed
// allocation.
void config_from_table(const ko_table_t *table, ko_proxy_config_t *config) {
  // The results of these reads are ignored, so a table without some of the keys is still accepted.
  const table_reader reader(table);
  reader.get_string(keys::kExclusionList, &config->exclusion_urls);
  reader.get_bool(keys::kBypassLocal, &config->bypass_local);
  reader.get_int32(keys::kProxyUsageType, &config->proxy_usage_type);
  reader.get_bool(keys::kAllowUserConfig, &config->allow_local_proxy_configuration);
  // get_table hands over a reference that has to be released on both paths, which is why a throw
  // is caught, the table released and the exception passed on. config->auth must already exist;
  // ko_proxy_config_create makes it.
  if (ko_table_t *auth = reader.get_table(keys::kSystemProxyAuth)) {
    try {
      auth_from_table(auth, config->auth.get());
    } catch (...) {
      ko_table_release(auth);
      throw;
    }
    ko_table_release(auth);
  }
  // The array's reference passes to the list, so it is not released here.
  if (ko_array_t *array = reader.get_array(keys::kProxyList))
    replace_array(config->proxy_list, array);
}

}  // namespace

extern "C" {

KO_API int ko_proxy_config_create(ko_proxy_config_t **config) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // From here the deleter cleans up: if a later step fails, the early return releases the partly
  // built configuration.
  config_ptr made(new (std::nothrow) ko_proxy_config_t());
  if (!made) return KO_ERROR_NO_MEMORY;
  made->auth.reset(new (std::nothrow) system_auth());
  if (!made->auth) return KO_ERROR_NO_MEMORY;
  if (ko_proxy_list_create(&made->proxy_list) != KO_OK) return KO_ERROR_NO_MEMORY;
  *config = made.release();
  return KO_OK;
}

KO_API int ko_proxy_config_add_ref(ko_proxy_config_t *config) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ref_take(config->refs);
  return KO_OK;
}

// Only the release that drops the last reference frees the configuration. The list loses just the
// one reference held here and lives on if someone else holds another.
KO_API int ko_proxy_config_release(ko_proxy_config_t *config) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!ref_drop(config->refs)) return KO_OK;
  // The list is null when ko_proxy_config_create failed before making it, or after a null list was
  // set.
  if (config->proxy_list != nullptr) ko_proxy_list_release(config->proxy_list);
  delete config;
  return KO_OK;
}

KO_API int ko_proxy_config_set_proxy_usage_type(ko_proxy_config_t *config, int type) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The number is stored as given, with no check against known usage types.
  config->proxy_usage_type = type;
  return KO_OK;
}

KO_API int ko_proxy_config_get_proxy_usage_type(const ko_proxy_config_t *config, int *type) {
  if (config == nullptr || type == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *type = config->proxy_usage_type;
  return KO_OK;
}

KO_API int ko_proxy_config_set_bypass_local(ko_proxy_config_t *config, ko_bool_t bypass) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Any nonzero value counts as true, so a caller that sets 5 reads back 1.
  config->bypass_local = bypass != 0;
  return KO_OK;
}

KO_API int ko_proxy_config_get_bypass_local(const ko_proxy_config_t *config, ko_bool_t *bypass) {
  if (config == nullptr || bypass == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *bypass = config->bypass_local ? 1 : 0;
  return KO_OK;
}

KO_API int ko_proxy_config_set_allow_local_proxy_configuration(ko_proxy_config_t *config,
                                                               ko_bool_t allow) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  config->allow_local_proxy_configuration = allow != 0;
  return KO_OK;
}

KO_API int ko_proxy_config_get_allow_local_proxy_configuration(const ko_proxy_config_t *config,
                                                               ko_bool_t *allow) {
  if (config == nullptr || allow == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *allow = config->allow_local_proxy_configuration ? 1 : 0;
  return KO_OK;
}

// Takes over the caller's reference without adding one: a caller that goes on using the list must
// call ko_proxy_list_add_ref first. A null list is accepted and leaves the configuration without
// one.
KO_API int ko_proxy_config_set_proxy_list(ko_proxy_config_t *config, ko_proxy_list_t *list) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_list_t *old = config->proxy_list;
  config->proxy_list = list;
  // Released last, so the configuration never points at a freed list. Setting again the list just
  // obtained from the getter balances out: the getter added one reference and this drops one.
  if (old != nullptr) ko_proxy_list_release(old);
  return KO_OK;
}

// The caller gets a reference of its own and must release it. A configuration whose list was set
// to null answers KO_ERROR_BAD_ARGUMENT, as a null argument does.
KO_API int ko_proxy_config_get_proxy_list(const ko_proxy_config_t *config, ko_proxy_list_t **list) {
  if (config == nullptr || list == nullptr || config->proxy_list == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_list_add_ref(config->proxy_list);
  *list = config->proxy_list;
  return KO_OK;
}

// Null removes the exclusions, while an empty text is stored as a value. The getter returns "" for
// both, but the table form has the key only for the stored text.
KO_API int ko_proxy_config_set_exclusion_urls(ko_proxy_config_t *config, const char *urls) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (urls == nullptr) {
    config->exclusion_urls.reset();
    return KO_OK;
  }
  return guarded(KO_ERROR_NO_MEMORY, [&] {
    // The copy is complete before it is assigned, so a failed allocation keeps the old exclusions.
    config->exclusion_urls = std::string(urls);
    return KO_OK;
  });
}

// The text belongs to the configuration; copy it before the exclusions change or the last
// reference goes.
KO_API int ko_proxy_config_get_exclusion_urls(const ko_proxy_config_t *config, const char **urls) {
  if (config == nullptr || urls == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *urls = config->exclusion_urls ? config->exclusion_urls->c_str() : "";
  return KO_OK;
}

// Sets the credentials of one part or of both. Null texts are allowed only when authentication is
// not required; then just the flag changes and stored credentials stay.
KO_API int ko_proxy_config_set_system_proxy_authentication(ko_proxy_config_t *config, int type,
                                                           ko_bool_t auth_required,
                                                           const char *user, const char *password) {
  if (config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (auth_required && (user == nullptr || password == nullptr)) return KO_ERROR_BAD_ARGUMENT;
  if (!config->auth) {
    config->auth.reset(new (std::nothrow) system_auth());
    if (!config->auth) return KO_ERROR_BAD_ARGUMENT;
  }
  system_auth &auth = *config->auth;
  // A user without a password, or the reverse, is not stored.
  const bool both_texts = user != nullptr && password != nullptr;
  // KO_PROXY_TYPE_HTTP selects the HTTP part, KO_PROXY_TYPE_FTP the FTP part, and any other type
  // selects both.
  const bool http = type != KO_PROXY_TYPE_FTP;
  const bool ftp = type != KO_PROXY_TYPE_HTTP;
  return guarded(KO_ERROR_NO_MEMORY, [&] {
    // Every copy is made before anything changes: a failure changes nothing.
    text_t http_user, http_password, ftp_user, ftp_password;
    // Each part gets its own copies, since they are moved into the record separately below.
    if (both_texts) {
      if (http) {
        http_user.emplace(user);
        http_password.emplace(password);
      }
      if (ftp) {
        ftp_user.emplace(user);
        ftp_password.emplace(password);
      }
    }
    // From here on there are only flag writes and string moves, which do not allocate, so both
    // parts are updated completely.
    if (http) {
      auth.http_auth_required = auth_required != 0;
      if (both_texts) {
        auth.http_user = std::move(http_user);
        auth.http_password = std::move(http_password);
      }
    }
    if (ftp) {
      auth.ftp_auth_required = auth_required != 0;
      if (both_texts) {
        auth.ftp_user = std::move(ftp_user);
        auth.ftp_password = std::move(ftp_password);
      }
    }
    return KO_OK;
  });
}

KO_API int ko_proxy_config_get_system_proxy_authentication(const ko_proxy_config_t *config,
                                                           int type, ko_bool_t *auth_required,
                                                           const char **user,
                                                           const char **password) {
  if (config == nullptr || auth_required == nullptr || user == nullptr || password == nullptr ||
      !config->auth)
    return KO_ERROR_BAD_ARGUMENT;
  const system_auth &auth = *config->auth;
  // Any type other than KO_PROXY_TYPE_HTTP reads the FTP part. After a set that covered both
  // parts, either one gives the same answer.
  const bool http = type == KO_PROXY_TYPE_HTTP;
  const text_t &part_user = http ? auth.http_user : auth.ftp_user;
  const text_t &part_password = http ? auth.http_password : auth.ftp_password;
  *auth_required = (http ? auth.http_auth_required : auth.ftp_auth_required) ? 1 : 0;
  // The texts are returned as a pair or not at all: a user read from a table without its password
  // gives two nulls. The pointers belong to the configuration.
  const bool both = part_user && part_password;
  *user = both ? part_user->c_str() : nullptr;
  *password = both ? part_password->c_str() : nullptr;
  return KO_OK;
}

KO_API int ko_proxy_config_get_system_proxy(const ko_proxy_config_t *config,
                                            ko_proxy_list_t **list) {
  return KO_ERROR_NOT_SUPPORTED;
}

// Builds the table step by step; the first failure sticks in rc, skips the rest and releases the
// table.
KO_API int ko_proxy_config_as_variant(const ko_proxy_config_t *config, ko_variant_t **variant) {
  if (config == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) return rc;
  // A form missing a value would read back as another policy: any value
  // that cannot be added fails the whole form.
  if (config->exclusion_urls) rc = put_string(table, keys::kExclusionList, *config->exclusion_urls);
  if (rc == KO_OK) rc = put_bool(table, keys::kBypassLocal, config->bypass_local);
  if (rc == KO_OK) rc = put_int32(table, keys::kProxyUsageType, config->proxy_usage_type);
  if (rc == KO_OK)
    rc = put_bool(table, keys::kAllowUserConfig, config->allow_local_proxy_configuration);
  if (rc == KO_OK && config->auth) {
    ko_variant_t *auth = nullptr;
    // The nested call fills auth and its result code goes to put along with the address of auth.
    // Passing the address rather than the value keeps this independent of the order in which the
    // arguments are evaluated.
    rc = put(table, keys::kSystemProxyAuth, auth_as_variant(*config->auth, &auth), &auth);
  }
  // Without a list the key is left out, and reading such a form back gives the list that
  // ko_proxy_config_create made.
  if (rc == KO_OK && config->proxy_list != nullptr) {
    ko_variant_t *list = nullptr;
    rc = put(table, keys::kProxyList, ko_proxy_list_to_variant(config->proxy_list, &list), &list);
  }
  if (rc != KO_OK) {
    ko_table_release(table);
    return rc;
  }
  return wrap_table(table, variant);
}

// The new configuration is handed out only when the whole table was read; on failure the caller's
// pointer is left unchanged.
KO_API int ko_proxy_config_from_variant(const ko_variant_t *variant, ko_proxy_config_t **config) {
  if (variant == nullptr || config == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_table_t *table = nullptr;
  int rc = ko_variant_get_table(variant, &table);
  if (rc != KO_OK) return rc;
  ko_proxy_config_t *made = nullptr;
  if (ko_proxy_config_create(&made) != KO_OK) {
    ko_table_release(table);
    return KO_ERROR_BAD_ARGUMENT;
  }
  config_ptr owned(made);
  // guarded turns a throw into an error code, so the release of the table below is reached on that
  // path too.
  rc = guarded(KO_ERROR_BAD_ARGUMENT, [&] {
    config_from_table(table, made);
    return KO_OK;
  });
  ko_table_release(table);
  // On this return owned still holds the configuration and frees it.
  if (rc != KO_OK) return rc;
  *config = owned.release();
  return KO_OK;
}

// The copy starts with a reference count of its own and has its own texts and credentials, so
// later setter calls on one do not show in the other.
KO_API int ko_proxy_config_copy(const ko_proxy_config_t *config, ko_proxy_config_t **copy) {
  if (config == nullptr || copy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_config_t *made = nullptr;
  int rc = ko_proxy_config_create(&made);
  if (rc != KO_OK) return rc;
  config_ptr owned(made);
  rc = guarded(KO_ERROR_NO_MEMORY, [&] {
    made->allow_local_proxy_configuration = config->allow_local_proxy_configuration;
    made->bypass_local = config->bypass_local;
    made->exclusion_urls = config->exclusion_urls;
    made->proxy_usage_type = config->proxy_usage_type;
    // Copies the contents, not the pointer. A source without credentials leaves the copy with
    // those that ko_proxy_config_create made.
    if (config->auth) *made->auth = *config->auth;
    return KO_OK;
  });
  if (rc != KO_OK) return rc;
  // The copy has a list object of its own over the same proxies; which proxy
  // last worked is the source's business.
  if (config->proxy_list != nullptr) {
    // replace_array takes over a reference, so one is added first; without it, releasing both
    // lists would drop the source's reference twice.
    ko_array_add_ref(config->proxy_list->array);
    replace_array(made->proxy_list, config->proxy_list->array);
  }
  *copy = owned.release();
  return KO_OK;
}

}  // extern "C"
