// The proxy record, its accessors and its table form.
#include <cstring>
#include <string>
#include <string_view>

#include "utils/proxy/ko_proxy_internal.h"
#include "utils/proxy/ko_proxy_variant.h"

namespace {

using namespace ko::proxy_detail;
namespace keys = ko::proxy_keys;

// Keeps one proxy as a record of optional texts and plain numbers behind C functions that check
// their pointers and return error codes. Setters that take text finish their copies before
// touching the record, so a failed copy leaves the old values in place. ko_proxy_as_variant writes
// the record to a table and ko_proxy_from_table reads the same keys back, so a field added to one
// belongs in the other too. Texts handed out by the getters stay owned by the record.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Explicit ASCII ranges keep the answer independent of the process locale, which isalnum would
// not.
bool is_zone_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.';
}

// An IPv6 literal without brackets: hex groups separated by at least two
// colons (an embedded IPv4 tail allowed), optionally followed by "%zone".
// "host:port" has a single colon and is not one.
bool is_ipv6_literal(std::string_view text) {
  // "fe80::1%eth0" splits into the address "fe80::1" and the zone "eth0". Without a '%', percent
  // is npos and substr keeps the whole text.
  const std::size_t percent = text.find('%');
  std::string_view address = text.substr(0, percent);
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    // A '%' with nothing after it, as in "fe80::1%", is not a literal.
    if (zone.empty()) return false;
    for (char c : zone)
      if (!is_zone_char(c)) return false;
  }
  int colons = 0;
  for (char c : address) {
    if (c == ':')
      ++colons;
    else if (!is_hex_digit(c) && c != '.')
      return false;
  }
  return colons >= 2;
}

// Puts a bare IPv6 literal in brackets, so its colons cannot be mistaken for the one before a
// port: "::1" is stored as "[::1]", while "[::1]" and host names stay as given. The empty test
// must come first, because front() on an empty view is undefined. An empty text is stored as an
// empty address.
void assign_address(ko_proxy_t *proxy, std::string_view text) {
  if (!text.empty() && text.front() != '[' && is_ipv6_literal(text)) {
    // Room for the two brackets is taken off first, so the stored form never exceeds
    // KO_PROXY_MAX_ADDRESS.
    text = text.substr(0, KO_PROXY_MAX_ADDRESS - 2);
    std::string bracketed;
    bracketed.reserve(text.size() + 2);
    bracketed.push_back('[');
    bracketed.append(text);
    bracketed.push_back(']');
    proxy->address = std::move(bracketed);
  } else {
    proxy->address.emplace(text.substr(0, KO_PROXY_MAX_ADDRESS));
  }
}

}  // namespace

int ko_proxy_as_variant(const ko_proxy_t *proxy, ko_variant_t **variant) {
  if (proxy == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // A proxy without an address has no table form.
  if (!has_address(proxy->address)) return KO_ERROR_BAD_ARGUMENT;
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) return rc;
  // A table missing a value would read back as another proxy, so any value
  // that cannot be added fails the whole form.
  rc = put_string(table, keys::kServer, *proxy->address);
  // The first failure sticks in rc and skips the remaining values. A credential that is not set
  // leaves its key out instead of being written as an empty text.
  if (rc == KO_OK && proxy->user) rc = put_string(table, keys::kUserName, *proxy->user);
  if (rc == KO_OK && proxy->password) rc = put_string(table, keys::kUserPassword, *proxy->password);
  if (rc == KO_OK) rc = put_int32(table, keys::kServerPort, proxy->port);
  if (rc == KO_OK) rc = put_bool(table, keys::kIsAuthRequired, proxy->use_auth);
  if (rc == KO_OK) rc = put_int32(table, keys::kType, proxy->protocol_type);
  if (rc == KO_OK) rc = put_int32(table, keys::kFlag, proxy->flag);
  if (rc == KO_OK) rc = put_uint32(table, keys::kNicScopeId, proxy->scope_id);
  if (rc != KO_OK) {
    ko_table_release(table);
    return rc;
  }
  // The table is not released here after this call; its reference is left to wrap_table.
  return wrap_table(table, variant);
}

// Builds a new record that the caller releases with ko_proxy_release. A missing key is not an
// error: the results of the reads are ignored, apart from the server's, which only decides whether
// an address is set.
int ko_proxy_from_table(const ko_table_t *table, ko_proxy_t **proxy) {
  return guarded(KO_ERROR_BAD_ARGUMENT, [&] {
    // The unique_ptr frees the half-filled record if a copy throws; ownership passes to the caller
    // only at the very end.
    auto record = std::make_unique<ko_proxy_t>();
    const table_reader reader(table);
    text_t server;
    // The address is taken as the writer stored it, within the record's bound.
    if (reader.get_string(keys::kServer, &server))
      record->address.emplace(std::string_view(*server).substr(0, KO_PROXY_MAX_ADDRESS));
    reader.get_int32(keys::kServerPort, &record->port);
    // This has to be read before the credentials, since their reading depends on it.
    reader.get_bool(keys::kIsAuthRequired, &record->use_auth);
    // Credentials belong to a proxy only while it uses authentication.
    if (record->use_auth) {
      reader.get_string(keys::kUserName, &record->user);
      reader.get_string(keys::kUserPassword, &record->password);
    }
    reader.get_int32(keys::kType, &record->protocol_type);
    reader.get_int32(keys::kFlag, &record->flag);
    reader.get_uint32(keys::kNicScopeId, &record->scope_id);
    *proxy = record.release();
    return KO_OK;
  });
}

extern "C" {

// The caller owns the new record and gives it back with ko_proxy_release.
KO_API int ko_proxy_create(ko_proxy_t **proxy) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *record = new (std::nothrow) ko_proxy_t();
  if (record == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *proxy = record;
  return KO_OK;
}

// The record has no reference count: this frees it at once, together with the texts its getters
// returned.
KO_API int ko_proxy_release(ko_proxy_t *proxy) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete proxy;
  return KO_OK;
}

KO_API int ko_proxy_set_address(ko_proxy_t *proxy, const char *address) {
  if (proxy == nullptr || address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded(KO_ERROR_NO_MEMORY, [&] {
    // Only the first KO_PROXY_MAX_ADDRESS bytes can be kept; an unbounded
    // strlen on a text from outside is never needed.
    const std::size_t len = strnlen(address, KO_PROXY_MAX_ADDRESS + 1);
    // The address is built in a scratch record and then moved over, so an allocation failure
    // leaves the proxy's old address.
    ko_proxy_t updated;
    assign_address(&updated, std::string_view(address, len));
    proxy->address = std::move(updated.address);
    return KO_OK;
  });
}

// The text belongs to the record: copy it before the next ko_proxy_set_address or
// ko_proxy_release.
KO_API int ko_proxy_get_address(const ko_proxy_t *proxy, const char **address) {
  if (proxy == nullptr || address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *address = c_str_or_null(proxy->address);
  return KO_OK;
}

// The port is stored unchecked, so range checks are up to the caller.
KO_API int ko_proxy_set_port(ko_proxy_t *proxy, int port) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  proxy->port = port;
  return KO_OK;
}

KO_API int ko_proxy_get_port(const ko_proxy_t *proxy, int *port) {
  if (proxy == nullptr || port == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *port = proxy->port;
  return KO_OK;
}

KO_API int ko_proxy_set_scopeid(ko_proxy_t *proxy, unsigned int scope_id) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  proxy->scope_id = scope_id;
  return KO_OK;
}

KO_API int ko_proxy_get_scopeid(const ko_proxy_t *proxy, unsigned int *scope_id) {
  if (proxy == nullptr || scope_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *scope_id = proxy->scope_id;
  return KO_OK;
}

// The type is kept as a plain number and is not compared with the known proxy types.
KO_API int ko_proxy_set_protocol_type(ko_proxy_t *proxy, int type) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  proxy->protocol_type = type;
  return KO_OK;
}

KO_API int ko_proxy_get_protocol_type(const ko_proxy_t *proxy, int *type) {
  if (proxy == nullptr || type == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *type = proxy->protocol_type;
  return KO_OK;
}

KO_API int ko_proxy_set_flag(ko_proxy_t *proxy, int flag) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  proxy->flag = flag;
  return KO_OK;
}

KO_API int ko_proxy_get_flag(const ko_proxy_t *proxy, int *flag) {
  if (proxy == nullptr || flag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *flag = proxy->flag;
  return KO_OK;
}

// With use_auth off, user and password are ignored and may be null, and the stored credentials are
// erased. With it on, both must be given, though empty texts are accepted.
KO_API int ko_proxy_set_authentication(ko_proxy_t *proxy, ko_bool_t use_auth, const char *user,
                                       const char *password) {
  if (proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!use_auth) {
    proxy->use_auth = false;
    proxy->user.reset();
    proxy->password.reset();
    return KO_OK;
  }
  if (user == nullptr || password == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded(KO_ERROR_NO_MEMORY, [&] {
    // Both copies are made before the record changes, so a failure leaves
    // the old credentials whole.
    std::string new_user(user), new_password(password);
    // Moving strings does not allocate, so the three fields change together. Because the copies
    // are complete by now, user and password may even point at this record's own texts.
    proxy->user = std::move(new_user);
    proxy->password = std::move(new_password);
    proxy->use_auth = true;
    return KO_OK;
  });
}

// All three output pointers are required, even by a caller that wants only one value. With
// authentication off both texts come back null; otherwise they belong to the record and last until
// its credentials change or it is released.
KO_API int ko_proxy_get_authentication(const ko_proxy_t *proxy, ko_bool_t *use_auth,
                                       const char **user, const char **password) {
  if (proxy == nullptr || use_auth == nullptr || user == nullptr || password == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  *use_auth = proxy->use_auth ? 1 : 0;
  *user = proxy->use_auth ? c_str_or_null(proxy->user) : nullptr;
  *password = proxy->use_auth ? c_str_or_null(proxy->password) : nullptr;
  return KO_OK;
}

}  // extern "C"
