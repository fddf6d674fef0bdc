// Inner layout of the proxy records, shared by the proxy library's source
// files (the tables, detection and the effective configuration build on it).
// Nothing here is part of the public interface.
#ifndef KO_UTILS_PROXY_INTERNAL_H
#define KO_UTILS_PROXY_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ko/ko_proxy.h"
#include "ko/ko_variant.h"

// Keys of the variant forms. Other processes read these tables, so the names
// and value types never change.
namespace ko::proxy_keys {
inline constexpr const char *kServer = "server";
inline constexpr const char *kServerPort = "server_port";
inline constexpr const char *kIsAuthRequired = "is_auth_rqued";
inline constexpr const char *kUserName = "user_name";
inline constexpr const char *kUserPassword = "user_passwd";
inline constexpr const char *kType = "type";
inline constexpr const char *kFlag = "flag";
inline constexpr const char *kNicScopeId = "nic_scope_id";

inline constexpr const char *kExclusionList = "exclusion_list";
inline constexpr const char *kBypassLocal = "bypass_local_address";
inline constexpr const char *kProxyUsageType = "proxy_usage_type";
inline constexpr const char *kAllowUserConfig = "allow_user_config";
inline constexpr const char *kSystemProxyAuth = "system_proxy_auth";
inline constexpr const char *kProxyList = "proxy_list";

inline constexpr const char *kHttpUserName = "http_user_name";
inline constexpr const char *kHttpUserPassword = "http_user_passwd";
inline constexpr const char *kFtpUserName = "ftp_user_name";
inline constexpr const char *kFtpUserPassword = "ftp_user_passwd";
inline constexpr const char *kHttpAuthRequired = "http_auth_rqrd";
inline constexpr const char *kFtpAuthRequired = "ftp_auth_rqrd";
}  // namespace ko::proxy_keys

namespace ko::proxy_detail {

using refcount_t = std::atomic<std::int32_t>;
using text_t = std::optional<std::string>;

inline void ref_take(refcount_t &count) {
  count.fetch_add(1, std::memory_order_relaxed);
}
// The release that reaches zero sees every write made through other
// references before it frees.
inline bool ref_drop(refcount_t &count) {
  return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// The pointer of an optional text, or null when it is absent.
inline const char *c_str_or_null(const text_t &text) {
  return text ? text->c_str() : nullptr;
}

// Credentials of the system proxy.
struct system_auth {
  text_t http_user;
  text_t http_password;
  text_t ftp_user;
  text_t ftp_password;
  bool ftp_auth_required = false;
  bool http_auth_required = false;
};

// A proxy has no address while `address` is empty or absent; such a proxy is
// never stored, listed or turned into a table.
inline bool has_address(const text_t &address) {
  return address && !address->empty();
}

}  // namespace ko::proxy_detail

struct ko_proxy_s {
  ko::proxy_detail::text_t address;
  std::int32_t port = 0;
  bool use_auth = false;
  ko::proxy_detail::text_t user;  // present only while use_auth is set
  ko::proxy_detail::text_t password;
  std::int32_t protocol_type = 0;
  std::int32_t flag = 0;
  std::uint32_t scope_id = 0;
};

struct ko_proxy_list_s {
  ko_array_t *array = nullptr;  // proxy tables; shared with variants made from the list
  std::int32_t last_proxy_index = 0;
  ko::proxy_detail::refcount_t refs{1};
};

struct ko_proxy_config_s {
  bool bypass_local = false;
  ko::proxy_detail::text_t exclusion_urls;
  std::int32_t proxy_usage_type = KO_PROXY_USAGE_TYPE_NONE;
  ko_proxy_list_t *proxy_list = nullptr;  // one reference held; may be absent
  std::unique_ptr<ko::proxy_detail::system_auth> auth;
  bool allow_local_proxy_configuration = false;
  ko::proxy_detail::refcount_t refs{1};
};

// The proxy table of a record, as a table variant (the caller releases it).
// 1 for a proxy without address, 4 when memory runs out.
int ko_proxy_as_variant(const ko_proxy_t *proxy, ko_variant_t **variant);
// A new record from a proxy table: a key that is missing or not readable as
// its type leaves the field zero, and the address is taken as stored. 1 when
// memory runs out.
int ko_proxy_from_table(const ko_table_t *table, ko_proxy_t **proxy);

#endif  // KO_UTILS_PROXY_INTERNAL_H
