// Helpers of the proxy tests: owning handles, proxies built in one call, the
// fields of a proxy as one comparable value and MessagePack round trips.
#ifndef KO_TESTS_PROXY_PROXY_TEST_UTIL_H
#define KO_TESTS_PROXY_PROXY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "ko/ko_deserializer.h"
#include "ko/ko_proxy.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"
#include "support/handle.h"

namespace proxytest {

using proxy_ptr = ko_test::Handle<ko_proxy_t, ko_proxy_release>;
using list_ptr = ko_test::Handle<ko_proxy_list_t, ko_proxy_list_release>;
using config_ptr = ko_test::Handle<ko_proxy_config_t, ko_proxy_config_release>;
using variant_ptr = ko_test::Handle<ko_variant_t, ko_variant_release>;
using table_ptr = ko_test::Handle<ko_table_t, ko_table_release>;
using array_ptr = ko_test::Handle<ko_array_t, ko_array_release>;

// Every field of a proxy record; texts that are null read as "<null>".
struct proxy_fields {
  // The marker keeps a null text apart from an empty one, so a record with address "" differs from
  // a default one.
  std::string address = "<null>";
  int port = 0;
  bool use_auth = false;
  std::string user = "<null>";
  std::string password = "<null>";
  int type = 0;
  int flag = 0;
  unsigned int scope_id = 0;

  // Equality rests on this tuple alone, so a field left out here would never make two records
  // differ. It holds references and must not outlive the record.
  auto tie() const {
    return std::tie(address, port, use_auth, user, password, type, flag, scope_id);
  }
  bool operator==(const proxy_fields &other) const { return tie() == other.tie(); }
};

// GoogleTest prints values through this operator, so a failed comparison shows the fields instead
// of raw bytes.
inline std::ostream &operator<<(std::ostream &out, const proxy_fields &f) {
  return out << "{" << f.address << " port " << f.port << " auth " << f.use_auth << " " << f.user
             << "/" << f.password << " type " << f.type << " flag " << f.flag << " scope "
             << f.scope_id << "}";
}

inline std::string text_or_null(const char *text) {
  return text ? std::string(text) : std::string("<null>");
}

// Reads a proxy through its public getters and copies the texts, so the result stays valid after
// the proxy is released. A failing getter marks the test as failed but does not stop the reading.
inline proxy_fields fields_of(const ko_proxy_t *proxy) {
  proxy_fields f;
  // Null at the start, so a text that a getter leaves unset reads as "<null>".
  const char *address = nullptr, *user = nullptr, *password = nullptr;
  ko_bool_t use_auth = 0;
  EXPECT_EQ(ko_proxy_get_address(proxy, &address), KO_OK);
  EXPECT_EQ(ko_proxy_get_port(proxy, &f.port), KO_OK);
  EXPECT_EQ(ko_proxy_get_authentication(proxy, &use_auth, &user, &password), KO_OK);
  EXPECT_EQ(ko_proxy_get_protocol_type(proxy, &f.type), KO_OK);
  EXPECT_EQ(ko_proxy_get_flag(proxy, &f.flag), KO_OK);
  EXPECT_EQ(ko_proxy_get_scopeid(proxy, &f.scope_id), KO_OK);
  f.address = text_or_null(address);
  f.use_auth = use_auth != 0;
  f.user = text_or_null(user);
  f.password = text_or_null(password);
  return f;
}

// A proxy with the given fields; credentials only when use_auth is set.
inline proxy_ptr make_proxy(const proxy_fields &f) {
  ko_proxy_t *p = nullptr;
  EXPECT_EQ(ko_proxy_create(&p), KO_OK);
  // Only the marker skips the setter; an empty address is passed on as an empty text.
  if (f.address != "<null>") {
    EXPECT_EQ(ko_proxy_set_address(p, f.address.c_str()), KO_OK);
  }
  EXPECT_EQ(ko_proxy_set_port(p, f.port), KO_OK);
  // Without use_auth the user and password of the record are ignored. With it, a "<null>" user
  // would be stored as that literal text, so both have to be given.
  if (f.use_auth) {
    EXPECT_EQ(ko_proxy_set_authentication(p, 1, f.user.c_str(), f.password.c_str()), KO_OK);
  }
  EXPECT_EQ(ko_proxy_set_protocol_type(p, f.type), KO_OK);
  EXPECT_EQ(ko_proxy_set_flag(p, f.flag), KO_OK);
  EXPECT_EQ(ko_proxy_set_scopeid(p, f.scope_id), KO_OK);
  return proxy_ptr(p);
}

inline list_ptr make_list() {
  ko_proxy_list_t *l = nullptr;
  EXPECT_EQ(ko_proxy_list_create(&l), KO_OK);
  return list_ptr(l);
}

inline config_ptr make_config() {
  ko_proxy_config_t *c = nullptr;
  EXPECT_EQ(ko_proxy_config_create(&c), KO_OK);
  return config_ptr(c);
}

// The proxy at a 0-based index of a list, as fields.
inline proxy_fields proxy_at(const ko_proxy_list_t *list, int index) {
  ko_proxy_t *p = nullptr;
  EXPECT_EQ(ko_proxy_list_get_proxy(list, index, &p), KO_OK) << "index " << index;
  // An index without a proxy has already failed the test above; the default record lets the caller
  // go on without reading through null.
  if (p == nullptr) return {};
  // The list hands out a handle that the caller must release. This one does so after the fields
  // have been copied.
  proxy_ptr owned(p);
  return fields_of(p);
}

inline size_t list_size(const ko_proxy_list_t *list) {
  size_t size = 0;
  EXPECT_EQ(ko_proxy_list_size(list, &size), KO_OK);
  return size;
}

// The MessagePack bytes of a variant.
inline std::string to_bytes(const ko_variant_t *v) {
  ko_serializer_t *writer = nullptr;
  EXPECT_EQ(ko_serializer_create(&writer), KO_OK);
  EXPECT_EQ(ko_serializer_add_variant(writer, v), KO_OK);
  const char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ko_serializer_get(writer, &data, &size), KO_OK);
  // Copied before the writer is destroyed, and with an explicit size because MessagePack bytes may
  // contain zeros.
  std::string bytes(data ? data : "", size);
  ko_serializer_destroy(writer);
  return bytes;
}

// The variant of MessagePack bytes as another process reads them (the
// network reading).
inline variant_ptr from_bytes(const std::string &bytes) {
  ko_deserializer_t *reader = nullptr;
  EXPECT_EQ(ko_deserializer_create(&reader), KO_OK);
  EXPECT_EQ(ko_deserializer_put(reader, bytes.data(), bytes.size()), KO_OK);
  ko_variant_t *v = nullptr;
  // Takes one value only; bytes after it are not looked at.
  EXPECT_EQ(ko_deserializer_network_get_next(reader, &v), KO_OK);
  // The reader goes away before the variant is used, so the variant must not depend on it.
  ko_deserializer_destroy(reader);
  return variant_ptr(v);
}

}  // namespace proxytest

#endif  // KO_TESTS_PROXY_PROXY_TEST_UTIL_H
