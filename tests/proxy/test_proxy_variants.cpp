// Variant forms of the proxy records: the exact keys and value types other
// processes read, round trips in memory and through MessagePack bytes, and
// readers that meet missing or mistyped keys.
#include <map>
#include <string>
#include <vector>

#include "proxy_test_util.h"

namespace {

using namespace proxytest;

// Key -> variant type of a table.
std::map<std::string, ko_vartype_t> layout_of(ko_table_t *table) {
  std::map<std::string, ko_vartype_t> out;
  // The callback is a lambda without captures, so it converts to a plain function pointer; the
  // result map reaches it through the data pointer.
  ko_table_foreach(
      table,
      [](const char *key, ko_variant_t *value, void *data, ko_bool_t *) {
        // Starts as the null type, so a value whose type cannot be read shows up as a mismatch in
        // the comparison.
        ko_vartype_t type = KO_VARTYPE_NULL;
        ko_variant_get_type(value, &type);
        (*static_cast<std::map<std::string, ko_vartype_t> *>(data))[key] = type;
        return KO_OK;
      },
      &out);
  return out;
}

// The returned pointer owns the reference that ko_variant_get_table hands out, so the table stays
// usable after the variant is released.
table_ptr table_of(const ko_variant_t *v) {
  ko_table_t *t = nullptr;
  EXPECT_EQ(ko_variant_get_table(v, &t), KO_OK);
  return table_ptr(t);
}

table_ptr table_under(ko_table_t *table, const char *key) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_table_get_value(table, key, &v), KO_OK) << key;
  // A missing key has already been reported by the check above; the early return avoids asking a
  // null variant for its table.
  if (v == nullptr) return nullptr;
  variant_ptr owned(v);
  return table_of(v);
}

// The first proxy table of a list's variant form.
table_ptr first_proxy_table(const ko_proxy_list_t *list) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_proxy_list_to_variant(list, &v), KO_OK);
  variant_ptr form(v);
  ko_array_t *array = nullptr;
  EXPECT_EQ(ko_variant_get_array(v, &array), KO_OK);
  array_ptr owned(array);
  ko_variant_t *element = nullptr;
  // Array elements are counted from 1 here, while ko_proxy_list_get_proxy counts from 0. Index 1
  // is therefore the first proxy.
  EXPECT_EQ(ko_array_get_element_at(array, 1, &element), KO_OK);
  variant_ptr owned_element(element);
  return table_of(element);
}

// A proxy table written by hand, as another writer sends it.
variant_ptr proxy_table(const std::map<std::string, variant_ptr> &entries) {
  ko_table_t *t = nullptr;
  EXPECT_EQ(ko_table_create(&t), KO_OK);
  // Nothing here is specific to proxies; the configuration reader test builds its input with this
  // function as well. The map keeps its own references to the values, so the caller's entries are
  // still valid afterwards.
  for (const auto &[key, value] : entries)
    EXPECT_EQ(ko_table_add_entry(t, key.c_str(), value.get()), KO_OK);
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_table(t, &v), KO_OK);
  ko_table_release(t);
  return variant_ptr(v);
}

// This builder and the three after it each return a variant owned by the caller. The choice among
// them sets the exact variant type, which is what the reader tests vary.
variant_ptr str(const char *s) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_string(s, strlen(s), &v), KO_OK);
  return variant_ptr(v);
}
variant_ptr i32(int32_t n) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_int32(n, &v), KO_OK);
  return variant_ptr(v);
}
variant_ptr u64(uint64_t n) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_uint64(n, &v), KO_OK);
  return variant_ptr(v);
}
variant_ptr boolean(bool b) {
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_bool(b ? 1 : 0, &v), KO_OK);
  return variant_ptr(v);
}

// A list over an array holding the given variants.
list_ptr list_of(std::vector<variant_ptr> elements) {
  // The list is made from a finished array because ko_proxy_list_add_proxy refuses a proxy without
  // address, and the reader tests need exactly such tables. The elements come in by value, so the
  // function's references go at its end and the array's remain.
  ko_array_t *array = nullptr;
  EXPECT_EQ(ko_array_create(&array), KO_OK);
  for (const auto &e : elements) EXPECT_EQ(ko_array_push(array, e.get()), KO_OK);
  ko_variant_t *v = nullptr;
  EXPECT_EQ(ko_variant_create_from_array(array, &v), KO_OK);
  ko_array_release(array);
  variant_ptr form(v);
  ko_proxy_list_t *l = nullptr;
  EXPECT_EQ(ko_proxy_list_from_variant(v, &l), KO_OK);
  return list_ptr(l);
}

// Every value of a configuration, comparable at once.
struct config_fields {
  int usage = 0;
  bool bypass = false;
  bool allow = false;
  std::string exclusion;
  std::string auth[2][3];  // [http, ftp][flag, user, password]
  // Tells a configuration without list from one whose list is empty; both leave the vector of
  // proxies empty.
  bool has_list = false;
  std::vector<proxy_fields> proxies;

  // The texts of the authentication parts sit in a plain array, which has no comparison of its
  // own, hence the loops. The last proxy index is not among the fields, so two configurations that
  // differ only there compare equal.
  bool operator==(const config_fields &o) const {
    for (int part = 0; part < 2; ++part)
      for (int i = 0; i < 3; ++i)
        if (auth[part][i] != o.auth[part][i]) return false;
    return usage == o.usage && bypass == o.bypass && allow == o.allow && exclusion == o.exclusion &&
           has_list == o.has_list && proxies == o.proxies;
  }
};

std::ostream &operator<<(std::ostream &out, const config_fields &c) {
  out << "{usage " << c.usage << " bypass " << c.bypass << " allow " << c.allow << " excl '"
      << c.exclusion << "'";
  for (int part = 0; part < 2; ++part)
    out << " " << c.auth[part][0] << ":" << c.auth[part][1] << "/" << c.auth[part][2];
  out << " list " << c.has_list;
  for (const auto &p : c.proxies) out << " " << p;
  return out << "}";
}

// Takes a snapshot through the public getters. The texts are copied into strings, so the result
// stays valid after the configuration is changed or released, which the copy test relies on.
config_fields fields_of_config(const ko_proxy_config_t *config) {
  config_fields f;
  ko_bool_t flag = 0;
  const char *text = nullptr;
  EXPECT_EQ(ko_proxy_config_get_proxy_usage_type(config, &f.usage), KO_OK);
  EXPECT_EQ(ko_proxy_config_get_bypass_local(config, &flag), KO_OK);
  f.bypass = flag != 0;
  EXPECT_EQ(ko_proxy_config_get_allow_local_proxy_configuration(config, &flag), KO_OK);
  f.allow = flag != 0;
  EXPECT_EQ(ko_proxy_config_get_exclusion_urls(config, &text), KO_OK);
  f.exclusion = text_or_null(text);
  // The loop index doubles as the type argument: 0 reads the http part and 1 the ftp part.
  for (int part = 0; part < 2; ++part) {
    const char *user = nullptr, *password = nullptr;
    EXPECT_EQ(
        ko_proxy_config_get_system_proxy_authentication(config, part, &flag, &user, &password),
        KO_OK);
    f.auth[part][0] = flag ? "on" : "off";
    f.auth[part][1] = text_or_null(user);
    f.auth[part][2] = text_or_null(password);
  }
  ko_proxy_list_t *list = nullptr;
  // A failure here is a valid answer that means "no list", so it is not checked but leaves
  // has_list false.
  if (ko_proxy_config_get_proxy_list(config, &list) == KO_OK) {
    list_ptr owned(list);
    f.has_list = true;
    for (size_t i = 0; i < list_size(list); ++i)
      f.proxies.push_back(proxy_at(list, static_cast<int>(i)));
  }
  return f;
}

// The two sample proxies cover both layouts of a proxy table, with and without credentials. The
// address already has its brackets, so the stored text equals the given one and whole records can
// be compared.
const proxy_fields kAuthProxy = {
    "[2001:db8::8]", 3128, true, "alice", "pw", KO_PROXY_TYPE_BOTH, KO_PROXY_FLAG_GLOBAL, 4};
const proxy_fields kPlainProxy = {
    "ftp.example.net", 21, false, "<null>", "<null>", KO_PROXY_TYPE_FTP, KO_PROXY_FLAG_LOCAL, 0};

// A configuration with every value set and two proxies.
config_ptr full_config() {
  config_ptr config = make_config();
  ko_proxy_config_t *c = config.get();
  EXPECT_EQ(ko_proxy_config_set_proxy_usage_type(c, KO_PROXY_USAGE_TYPE_SYSTEM), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_bypass_local(c, 1), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_allow_local_proxy_configuration(c, 1), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_exclusion_urls(c, "*.corp;10.*"), KO_OK);
  // The parts differ in flag and texts, so a reader that mixes up http and ftp is noticed. The ftp
  // part keeps its texts although its flag is off.
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 0, 1, "hu", "hp"), KO_OK);
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 1, 0, "fu", "fp"), KO_OK);
  // The getter returns the configuration's own list, so the proxies added here land in the
  // configuration. Only the extra reference is released at the end.
  ko_proxy_list_t *list = nullptr;
  EXPECT_EQ(ko_proxy_config_get_proxy_list(c, &list), KO_OK);
  EXPECT_EQ(ko_proxy_list_add_proxy(list, make_proxy(kAuthProxy).get()), KO_OK);
  EXPECT_EQ(ko_proxy_list_add_proxy(list, make_proxy(kPlainProxy).get()), KO_OK);
  // Set to something other than 0 so that later tests can show that neither the variant form nor a
  // copy carries the index.
  EXPECT_EQ(ko_proxy_list_set_last_proxy_index(list, 1), KO_OK);
  ko_proxy_list_release(list);
  return config;
}

// Pins key names and value types, since other processes depend on them. The maps are compared
// whole, so an additional key fails the test just like a missing one.
TEST(ProxyForm, KeysAndTypes) {
  list_ptr list = make_list();
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy(kAuthProxy).get()), KO_OK);
  table_ptr with_auth = first_proxy_table(list.get());
  const std::map<std::string, ko_vartype_t> full = {
      {"server", KO_VARTYPE_STRING},      {"server_port", KO_VARTYPE_INT32},
      {"is_auth_rqued", KO_VARTYPE_BOOL}, {"user_name", KO_VARTYPE_STRING},
      {"user_passwd", KO_VARTYPE_STRING}, {"type", KO_VARTYPE_INT32},
      {"flag", KO_VARTYPE_INT32},         {"nic_scope_id", KO_VARTYPE_UINT32},
  };
  EXPECT_EQ(layout_of(with_auth.get()), full);

  list_ptr plain = make_list();
  ASSERT_EQ(ko_proxy_list_add_proxy(plain.get(), make_proxy(kPlainProxy).get()), KO_OK);
  // Without authentication the two credential keys are left out entirely instead of being written
  // empty or null.
  auto without = full;
  without.erase("user_name");
  without.erase("user_passwd");
  EXPECT_EQ(layout_of(first_proxy_table(plain.get()).get()), without);
}

TEST(ProxyForm, ConfigurationKeysAndTypes) {
  config_ptr config = full_config();
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_proxy_config_as_variant(config.get(), &v), KO_OK);
  variant_ptr form(v);
  table_ptr table = table_of(v);
  const std::map<std::string, ko_vartype_t> full = {
      {"exclusion_list", KO_VARTYPE_STRING},   {"bypass_local_address", KO_VARTYPE_BOOL},
      {"proxy_usage_type", KO_VARTYPE_INT32},  {"allow_user_config", KO_VARTYPE_BOOL},
      {"system_proxy_auth", KO_VARTYPE_TABLE}, {"proxy_list", KO_VARTYPE_ARRAY},
  };
  EXPECT_EQ(layout_of(table.get()), full);
  // All four text keys are expected although full_config has the ftp flag off: here the texts are
  // written whenever they are set, unlike in a proxy table, where they depend on the flag.
  const std::map<std::string, ko_vartype_t> auth = {
      {"http_user_name", KO_VARTYPE_STRING}, {"http_user_passwd", KO_VARTYPE_STRING},
      {"ftp_user_name", KO_VARTYPE_STRING},  {"ftp_user_passwd", KO_VARTYPE_STRING},
      {"http_auth_rqrd", KO_VARTYPE_BOOL},   {"ftp_auth_rqrd", KO_VARTYPE_BOOL},
  };
  EXPECT_EQ(layout_of(table_under(table.get(), "system_proxy_auth").get()), auth);

  // Texts that are not set and a missing list leave their keys out.
  config_ptr bare = make_config();
  ASSERT_EQ(ko_proxy_config_set_proxy_list(bare.get(), nullptr), KO_OK);
  ASSERT_EQ(ko_proxy_config_as_variant(bare.get(), &v), KO_OK);
  variant_ptr bare_form(v);
  table_ptr bare_table = table_of(v);
  // The exclusion text of the bare configuration is empty, and an empty text counts as not set.
  // The authentication table is still written, with its two flags alone.
  auto expected = full;
  expected.erase("exclusion_list");
  expected.erase("proxy_list");
  EXPECT_EQ(layout_of(bare_table.get()), expected);
  EXPECT_EQ(layout_of(table_under(bare_table.get(), "system_proxy_auth").get()),
            (std::map<std::string, ko_vartype_t>{{"http_auth_rqrd", KO_VARTYPE_BOOL},
                                                 {"ftp_auth_rqrd", KO_VARTYPE_BOOL}}));
}

// The variant form is a view of the list's array and no snapshot. A caller that wants an
// independent list has to go through bytes, as the MessagePack tests do.
TEST(ProxyForm, ListAndItsVariantShareOneArray) {
  list_ptr list = make_list();
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_proxy_list_to_variant(list.get(), &v), KO_OK);
  variant_ptr form(v);
  // Added only after the variant was made, so the variant can show it only through a shared array.
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy(kPlainProxy).get()), KO_OK);

  ko_array_t *array = nullptr;
  ASSERT_EQ(ko_variant_get_array(v, &array), KO_OK);
  array_ptr owned(array);
  size_t size = 0;
  ASSERT_EQ(ko_array_size(array, &size), KO_OK);
  EXPECT_EQ(size, 1u);  // added through the list, seen in the variant

  // Pushed into the variant's array, seen through a list made from it and
  // through the first list.
  ko_proxy_list_t *l = nullptr;
  ASSERT_EQ(ko_proxy_list_from_variant(v, &l), KO_OK);
  list_ptr second(l);
  std::map<std::string, variant_ptr> entries;
  entries["server"] = str("pushed.example.net");
  variant_ptr table = proxy_table(entries);
  // The push goes around the list functions. Both lists see the new table at index 1, behind the
  // proxy added at index 0, although neither was told of it.
  ASSERT_EQ(ko_array_push(array, table.get()), KO_OK);
  EXPECT_EQ(proxy_at(second.get(), 1).address, "pushed.example.net");
  EXPECT_EQ(proxy_at(list.get(), 1).address, "pushed.example.net");
  // The index belongs to the list object and not to the shared array, so a list made from a
  // variant starts at 0.
  int last = -1;
  ASSERT_EQ(ko_proxy_list_get_last_proxy_index(second.get(), &last), KO_OK);
  EXPECT_EQ(last, 0);
}

TEST(ProxyForm, ConfigurationRoundTripInMemory) {
  config_ptr config = full_config();
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_proxy_config_as_variant(config.get(), &v), KO_OK);
  variant_ptr form(v);
  ko_proxy_config_t *c = nullptr;
  ASSERT_EQ(ko_proxy_config_from_variant(v, &c), KO_OK);
  config_ptr back(c);
  const config_fields expected = fields_of_config(config.get());
  // Makes sure that the expected side really holds the full values; two configurations that both
  // read as defaults would otherwise compare equal.
  EXPECT_EQ(expected.auth[0][0], "on");
  EXPECT_EQ(expected.proxies.size(), 2u);
  EXPECT_EQ(fields_of_config(back.get()), expected);

  // The list read back shares the original's array.
  ko_proxy_list_t *original = nullptr, *read = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &original), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_proxy_list(back.get(), &read), KO_OK);
  list_ptr owned_original(original), owned_read(read);
  // Adding through the list read back must make the original grow from two proxies to three.
  ASSERT_EQ(ko_proxy_list_add_proxy(read, make_proxy({"third.example.net", 1}).get()), KO_OK);
  EXPECT_EQ(list_size(original), 3u);
  int last = -1;
  ASSERT_EQ(ko_proxy_list_get_last_proxy_index(read, &last), KO_OK);
  // The original's index is 1, but the variant form has no key for it, so the list read back
  // starts at 0.
  EXPECT_EQ(last, 0);
}

// Unlike the round trip in memory, nothing is shared here: the second configuration is built from
// decoded values alone, so each field has to survive the encoding.
TEST(ProxyForm, ConfigurationRoundTripThroughMessagePack) {
  config_ptr config = full_config();
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_proxy_config_as_variant(config.get(), &v), KO_OK);
  variant_ptr form(v);
  const std::string bytes = to_bytes(v);
  ASSERT_FALSE(bytes.empty());
  variant_ptr decoded = from_bytes(bytes);
  ASSERT_NE(decoded, nullptr);
  ko_proxy_config_t *c = nullptr;
  ASSERT_EQ(ko_proxy_config_from_variant(decoded.get(), &c), KO_OK);
  config_ptr back(c);
  EXPECT_EQ(fields_of_config(back.get()), fields_of_config(config.get()));
  // Written again, the configuration gives the same bytes.
  ASSERT_EQ(ko_proxy_config_as_variant(back.get(), &v), KO_OK);
  variant_ptr again(v);
  // Equal bytes are a stricter check than equal fields, because they also require the same order
  // of keys and the same integer forms.
  EXPECT_EQ(to_bytes(v), bytes);
}

TEST(ProxyForm, ProxyListThroughMessagePack) {
  list_ptr list = make_list();
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy(kAuthProxy).get()), KO_OK);
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy(kPlainProxy).get()), KO_OK);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_proxy_list_to_variant(list.get(), &v), KO_OK);
  variant_ptr form(v);
  variant_ptr decoded = from_bytes(to_bytes(v));
  ASSERT_NE(decoded, nullptr);
  ko_proxy_list_t *l = nullptr;
  ASSERT_EQ(ko_proxy_list_from_variant(decoded.get(), &l), KO_OK);
  list_ptr back(l);
  // The reads below need both proxies to exist, so a wrong size ends the test here.
  ASSERT_EQ(list_size(back.get()), 2u);
  EXPECT_EQ(proxy_at(back.get(), 0), kAuthProxy);
  EXPECT_EQ(proxy_at(back.get(), 1), kPlainProxy);
}

// MessagePack of a one-proxy list as another process writes it: map keys in
// another order and the narrowest integer forms.
TEST(ProxyForm, ReadsBytesOfAnotherWriter) {
  // A MessagePack fixstr keeps its length in the low five bits of the first byte, so this works
  // for texts of up to 31 characters. "type" has four and starts with 0xa4.
  auto fixstr = [](const std::string &s) { return std::string(1, char(0xa0 | s.size())) + s; };
  // An array of one element, then a map of eight entries. The count in the second byte must match
  // the pairs appended below; adding or removing one means changing it.
  std::string bytes = "\x91\x88";
  bytes += fixstr("type") + "\x02";
  bytes += fixstr("server") + fixstr("[fe80::2]");
  bytes += fixstr("server_port") + std::string("\xcd\x0c\x38", 3);  // 3128
  bytes += fixstr("is_auth_rqued") + "\xc3";
  bytes += fixstr("user_name") + fixstr("u1");
  bytes += fixstr("user_passwd") + fixstr("p1");
  bytes += fixstr("flag") + "\x01";
  // The explicit length is needed because a zero byte would otherwise end the literal and nothing
  // would be appended.
  bytes += fixstr("nic_scope_id") + std::string("\x00", 1);
  variant_ptr decoded = from_bytes(bytes);
  ASSERT_NE(decoded, nullptr);
  ko_proxy_list_t *l = nullptr;
  ASSERT_EQ(ko_proxy_list_from_variant(decoded.get(), &l), KO_OK);
  list_ptr list(l);
  // The port came as an unsigned 16-bit number and the type as a single byte, yet both fill their
  // integer fields: the reader goes by value and not by the width on the wire.
  EXPECT_EQ(proxy_at(list.get(), 0), (proxy_fields{"[fe80::2]", 3128, true, "u1", "p1",
                                                   KO_PROXY_TYPE_BOTH, KO_PROXY_FLAG_GLOBAL, 0}));
}

TEST(ProxyForm, ProxyReaderIgnoresMissingAndMistypedKeys) {
  struct reader_case {
    const char *name;
    // The entries hold functions that make variants, not the variants themselves. The rows can so
    // be copied from initializer lists, and each value is made only when its case runs.
    std::vector<std::pair<std::string, variant_ptr (*)()>> entries;
    proxy_fields expected;
  };
  // A mistyped key counts as missing: the port "80" as text leaves 0, and so does 2^40, which no
  // int32 can hold. An integer 1 is no authentication flag, so the credentials beside it are
  // dropped. The reader is also laxer than the setters: it adds no brackets and accepts a user
  // without password.
  const reader_case cases[] = {
      {"empty table", {}, {}},
      {"address as stored, no brackets added",
       {{"server", [] { return str("fe80::9"); }}},
       {"fe80::9"}},
      {"port given as text",
       {{"server", [] { return str("h"); }}, {"server_port", [] { return str("80"); }}},
       {"h"}},
      {"port beyond int32",
       {{"server", [] { return str("h"); }}, {"server_port", [] { return u64(1ull << 40); }}},
       {"h"}},
      {"credentials without authentication",
       {{"server", [] { return str("h"); }},
        {"user_name", [] { return str("u"); }},
        {"user_passwd", [] { return str("p"); }}},
       {"h"}},
      {"authentication flag as an integer",
       {{"server", [] { return str("h"); }},
        {"is_auth_rqued", [] { return i32(1); }},
        {"user_name", [] { return str("u"); }},
        {"user_passwd", [] { return str("p"); }}},
       {"h"}},
      {"server as a number",
       {{"server", [] { return i32(5); }}, {"flag", [] { return i32(2); }}},
       {"<null>", 0, false, "<null>", "<null>", 0, 2, 0}},
      {"wide scope and negative type",
       {{"nic_scope_id", [] { return u64(4000000000u); }}, {"type", [] { return i32(-1); }}},
       {"<null>", 0, false, "<null>", "<null>", -1, 0, 4000000000u}},
      {"authentication with one text",
       {{"server", [] { return str("h"); }},
        {"is_auth_rqued", [] { return boolean(true); }},
        {"user_name", [] { return str("u"); }}},
       {"h", 0, true, "u", "<null>"}},
  };
  for (const auto &c : cases) {
    std::map<std::string, variant_ptr> entries;
    for (const auto &[key, make] : c.entries) entries[key] = make();
    std::vector<variant_ptr> elements;
    elements.push_back(proxy_table(entries));
    // Going through list_of matters, since several of these tables have no usable address and
    // could not be added as records.
    list_ptr list = list_of(std::move(elements));
    EXPECT_EQ(proxy_at(list.get(), 0), c.expected) << c.name;
  }
}

// One mistyped key must not spoil the rest: each wrong value leaves its default, the unknown key
// is passed over, and the one valid key is still read.
TEST(ProxyForm, ConfigurationReaderIgnoresMistypedKeys) {
  std::map<std::string, variant_ptr> entries;
  entries["proxy_usage_type"] = str("2");
  entries["bypass_local_address"] = i32(1);
  entries["exclusion_list"] = i32(3);
  entries["system_proxy_auth"] = str("not a table");
  // A table stands where an array belongs, so the new configuration keeps its own empty list.
  entries["proxy_list"] = proxy_table({});
  entries["unknown"] = str("ignored");
  entries["allow_user_config"] = boolean(true);
  variant_ptr form = proxy_table(entries);
  ko_proxy_config_t *c = nullptr;
  ASSERT_EQ(ko_proxy_config_from_variant(form.get(), &c), KO_OK);
  config_ptr config(c);
  // The expected side starts from a new configuration, so it follows the defaults if they change.
  // The temporary lives until the fields have been copied.
  config_fields expected = fields_of_config(make_config().get());
  expected.allow = true;
  EXPECT_EQ(fields_of_config(config.get()), expected);

  // Only a table is a configuration.
  variant_ptr text = str("x");
  // Cleared because it still points to the configuration owned above; only then does the last
  // check show that the failed call wrote nothing.
  c = nullptr;
  EXPECT_EQ(ko_proxy_config_from_variant(text.get(), &c), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(c, nullptr);
}

TEST(ProxyConfig, CopySharesTheProxiesButNotTheIndex) {
  config_ptr config = full_config();
  ko_proxy_config_t *c = nullptr;
  ASSERT_EQ(ko_proxy_config_copy(config.get(), &c), KO_OK);
  config_ptr copy(c);
  EXPECT_EQ(fields_of_config(copy.get()), fields_of_config(config.get()));

  ko_proxy_list_t *original = nullptr, *copied = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &original), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_proxy_list(copy.get(), &copied), KO_OK);
  list_ptr owned_original(original), owned_copied(copied);
  // The copy has a list object of its own, with its own index, over the same array of proxies.
  EXPECT_NE(original, copied);
  int last = -1;
  ASSERT_EQ(ko_proxy_list_get_last_proxy_index(copied, &last), KO_OK);
  EXPECT_EQ(last, 0);
  // Added to the original only. The copy grows from two to three as well, so a copy gives no
  // protection against later changes to the proxies.
  ASSERT_EQ(ko_proxy_list_add_proxy(original, make_proxy({"shared.example.net", 1}).get()), KO_OK);
  EXPECT_EQ(list_size(copied), 3u);

  // The texts are the copy's own.
  ASSERT_EQ(ko_proxy_config_set_exclusion_urls(config.get(), "changed"), KO_OK);
  // Type 2 overwrites both parts of the source; the copy must still show the earlier "hu".
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(config.get(), 2, 1, "n", "n"), KO_OK);
  const config_fields copied_fields = fields_of_config(copy.get());
  EXPECT_EQ(copied_fields.exclusion, "*.corp;10.*");
  EXPECT_EQ(copied_fields.auth[0][1], "hu");

  // A source without list gives a copy with an empty one.
  ASSERT_EQ(ko_proxy_config_set_proxy_list(config.get(), nullptr), KO_OK);
  ASSERT_EQ(ko_proxy_config_copy(config.get(), &c), KO_OK);
  config_ptr listless(c);
  const config_fields f = fields_of_config(listless.get());
  // The source now answers an error for its list while the copy has an empty one, so a copy does
  // not reproduce the missing list.
  EXPECT_TRUE(f.has_list);
  EXPECT_TRUE(f.proxies.empty());
}

}  // namespace
