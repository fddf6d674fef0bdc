// Proxy records, proxy lists and the proxy policy: accessors, ownership and
// refused arguments.
#include <cstring>
#include <string>
#include <vector>

#include "proxy_test_util.h"

namespace {

using namespace proxytest;

// One address case: the text handed to ko_proxy_set_address and the text ko_proxy_get_address must
// give back. The two differ only where the setter adds brackets, as with "::1" and "[::1]".
struct address_case {
  const char *given;
  const char *stored;
};

// Brackets go around a bare IPv6 literal, also one with a zone or an IPv4 tail. A text that
// already starts with a bracket is left as it is, so "[::1]:3128" keeps its port outside the
// brackets. Host names, IPv4 addresses and host:port texts are stored as given, and the empty text
// is accepted too.
TEST(ProxyAddress, OnlyIpv6LiteralsAreBracketed) {
  const address_case cases[] = {
      {"fe80::1", "[fe80::1]"},
      {"2001:db8::5%eth0", "[2001:db8::5%eth0]"},
      {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
      {"::1", "[::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"[::1]:3128", "[::1]:3128"},
      {"proxy.example.net", "proxy.example.net"},
      {"192.0.2.7", "192.0.2.7"},
      {"proxy.example.net:8080", "proxy.example.net:8080"},
      {"192.0.2.7:3128", "192.0.2.7:3128"},
      {"cafe:beef", "cafe:beef"},  // one colon: a host and a port, not an address
      {"fe80::1%", "fe80::1%"},    // an empty zone is no IPv6 literal
      {"", ""},
  };
  // A fresh record for each case keeps the address of one case from answering for the next.
  for (const auto &c : cases) {
    proxy_ptr p = make_proxy({});
    ASSERT_EQ(ko_proxy_set_address(p.get(), c.given), KO_OK) << c.given;
    const char *stored = nullptr;
    ASSERT_EQ(ko_proxy_get_address(p.get(), &stored), KO_OK);
    EXPECT_STREQ(stored, c.stored) << c.given;
  }
}

// The stored address is bounded by KO_PROXY_MAX_ADDRESS. A longer text is cut and the call still
// answers KO_OK, so a caller learns of the cut only by reading the address back.
TEST(ProxyAddress, ReplacingAndCuttingLongTexts) {
  proxy_ptr p = make_proxy({});
  const char *stored = nullptr;
  ASSERT_EQ(ko_proxy_get_address(p.get(), &stored), KO_OK);
  EXPECT_EQ(stored, nullptr);  // a new proxy has no address

  const std::string host(5000, 'h');
  ASSERT_EQ(ko_proxy_set_address(p.get(), host.c_str()), KO_OK);
  ASSERT_EQ(ko_proxy_get_address(p.get(), &stored), KO_OK);
  EXPECT_EQ(std::string(stored), host.substr(0, KO_PROXY_MAX_ADDRESS));

  // Brackets count within the bound.
  std::string v6 = "fe80:";
  while (v6.size() < 2000) v6 += ":1";
  // The loop above ends at 2001 characters: five of "fe80:" and 998 times ":1". That is far more
  // groups than an IPv6 address can have, yet brackets are expected, so the setter's check for a
  // literal is no full address parse.
  ASSERT_EQ(ko_proxy_set_address(p.get(), v6.c_str()), KO_OK);
  ASSERT_EQ(ko_proxy_get_address(p.get(), &stored), KO_OK);
  // Both brackets must survive the cut, so the text between them gives way: it keeps
  // KO_PROXY_MAX_ADDRESS minus two characters.
  EXPECT_EQ(strlen(stored), static_cast<size_t>(KO_PROXY_MAX_ADDRESS));
  EXPECT_EQ(stored[0], '[');
  EXPECT_EQ(stored[KO_PROXY_MAX_ADDRESS - 1], ']');

  // A short text replaces the long one whole, with nothing left of the earlier tail. The address
  // is fetched again after the set instead of reusing the pointer of the earlier read.
  ASSERT_EQ(ko_proxy_set_address(p.get(), "second.example.net"), KO_OK);
  ASSERT_EQ(ko_proxy_get_address(p.get(), &stored), KO_OK);
  EXPECT_STREQ(stored, "second.example.net");
}

// The record's flag and its two texts change together: on needs both a user and a password, off
// drops both. The system proxy authentication of a configuration behaves differently, see
// SystemProxyAuthenticationByType.
TEST(ProxyAuthentication, CredentialsLiveOnlyWhileAuthenticationIsOn) {
  proxy_ptr p = make_proxy({});
  EXPECT_EQ(fields_of(p.get()), proxy_fields{});

  // Half a pair of credentials is refused whichever half is missing, and the flag must still be
  // off afterwards.
  EXPECT_EQ(ko_proxy_set_authentication(p.get(), 1, "user", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_proxy_set_authentication(p.get(), 1, nullptr, "pw"), KO_ERROR_BAD_ARGUMENT);
  EXPECT_FALSE(fields_of(p.get()).use_auth);

  ASSERT_EQ(ko_proxy_set_authentication(p.get(), 1, "alice", "s3cret"), KO_OK);
  proxy_fields f = fields_of(p.get());
  EXPECT_TRUE(f.use_auth);
  EXPECT_EQ(f.user, "alice");
  EXPECT_EQ(f.password, "s3cret");

  // Credentials can be replaced directly, without turning authentication off in between.
  ASSERT_EQ(ko_proxy_set_authentication(p.get(), 1, "bob", "other"), KO_OK);
  EXPECT_EQ(fields_of(p.get()).user, "bob");

  // A refused change keeps the credentials that were set.
  EXPECT_EQ(ko_proxy_set_authentication(p.get(), 1, "carol", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(fields_of(p.get()).user, "bob");

  // With the flag at 0 the texts passed along are not stored, and those set before are dropped.
  // Both fields then read "<null>", which is not the same as an empty text.
  ASSERT_EQ(ko_proxy_set_authentication(p.get(), 0, "ignored", "ignored"), KO_OK);
  f = fields_of(p.get());
  EXPECT_FALSE(f.use_auth);
  EXPECT_EQ(f.user, "<null>");
  EXPECT_EQ(f.password, "<null>");
  // Turning authentication on again needs the credentials again.
  ASSERT_EQ(ko_proxy_set_authentication(p.get(), 1, "dave", "pw"), KO_OK);
  EXPECT_EQ(fields_of(p.get()).user, "dave");
}

// Each call has a null where a handle, an input text or an output pointer is required, and must
// answer KO_ERROR_BAD_ARGUMENT instead of touching it.
TEST(ProxyRecords, RefuseNullArguments) {
  proxy_ptr p = make_proxy({"proxy.example.net", 3128});
  list_ptr list = make_list();
  config_ptr config = make_config();
  const char *text = nullptr;
  int number = 0;
  unsigned int scope = 0;
  ko_bool_t flag = 0;
  size_t size = 0;
  ko_proxy_t *proxy_out = nullptr;
  ko_proxy_list_t *list_out = nullptr;
  ko_proxy_config_t *config_out = nullptr;
  ko_variant_t *variant_out = nullptr;

  // Where other arguments are null as well, they are legal ones, so the handle alone causes the
  // refusal: credentials may be null while the flag is 0, and a null list is a valid way to detach
  // a configuration's list. A new accessor belongs in this table with one entry for each pointer
  // it refuses.
  const std::vector<int> answers = {
      ko_proxy_create(nullptr),
      ko_proxy_release(nullptr),
      ko_proxy_set_address(nullptr, "x"),
      ko_proxy_set_address(p.get(), nullptr),
      ko_proxy_get_address(nullptr, &text),
      ko_proxy_get_address(p.get(), nullptr),
      ko_proxy_set_port(nullptr, 1),
      ko_proxy_get_port(p.get(), nullptr),
      ko_proxy_set_scopeid(nullptr, 1),
      ko_proxy_get_scopeid(p.get(), nullptr),
      ko_proxy_set_protocol_type(nullptr, 1),
      ko_proxy_get_protocol_type(p.get(), nullptr),
      ko_proxy_set_flag(nullptr, 1),
      ko_proxy_get_flag(p.get(), nullptr),
      ko_proxy_set_authentication(nullptr, 0, nullptr, nullptr),
      ko_proxy_get_authentication(p.get(), nullptr, &text, &text),
      ko_proxy_get_authentication(p.get(), &flag, nullptr, &text),
      ko_proxy_get_authentication(p.get(), &flag, &text, nullptr),
      ko_proxy_list_create(nullptr),
      ko_proxy_list_add_ref(nullptr),
      ko_proxy_list_release(nullptr),
      ko_proxy_list_add_proxy(nullptr, p.get()),
      ko_proxy_list_add_proxy(list.get(), nullptr),
      ko_proxy_list_size(nullptr, &size),
      ko_proxy_list_size(list.get(), nullptr),
      ko_proxy_list_get_proxy(nullptr, 0, &proxy_out),
      ko_proxy_list_get_proxy(list.get(), 0, nullptr),
      ko_proxy_list_set_last_proxy_index(nullptr, 0),
      ko_proxy_list_get_last_proxy_index(list.get(), nullptr),
      ko_proxy_list_to_variant(nullptr, &variant_out),
      ko_proxy_list_to_variant(list.get(), nullptr),
      ko_proxy_list_from_variant(nullptr, &list_out),
      ko_proxy_config_create(nullptr),
      ko_proxy_config_add_ref(nullptr),
      ko_proxy_config_release(nullptr),
      ko_proxy_config_set_proxy_usage_type(nullptr, 1),
      ko_proxy_config_get_proxy_usage_type(config.get(), nullptr),
      ko_proxy_config_set_bypass_local(nullptr, 1),
      ko_proxy_config_get_bypass_local(config.get(), nullptr),
      ko_proxy_config_set_allow_local_proxy_configuration(nullptr, 1),
      ko_proxy_config_get_allow_local_proxy_configuration(config.get(), nullptr),
      ko_proxy_config_set_proxy_list(nullptr, nullptr),
      ko_proxy_config_get_proxy_list(config.get(), nullptr),
      ko_proxy_config_set_exclusion_urls(nullptr, "x"),
      ko_proxy_config_get_exclusion_urls(config.get(), nullptr),
      ko_proxy_config_set_system_proxy_authentication(nullptr, 0, 0, nullptr, nullptr),
      ko_proxy_config_get_system_proxy_authentication(config.get(), 0, nullptr, &text, &text),
      ko_proxy_config_get_system_proxy_authentication(config.get(), 0, &flag, nullptr, &text),
      ko_proxy_config_get_system_proxy_authentication(config.get(), 0, &flag, &text, nullptr),
      ko_proxy_config_as_variant(nullptr, &variant_out),
      ko_proxy_config_as_variant(config.get(), nullptr),
      ko_proxy_config_from_variant(nullptr, &config_out),
      ko_proxy_config_copy(nullptr, &config_out),
      ko_proxy_config_copy(config.get(), nullptr),
  };
  // The calls have already run, in the order written, when the table was built. The printed number
  // is the zero-based position of the failing call in it.
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], KO_ERROR_BAD_ARGUMENT) << i;
  EXPECT_EQ(number, 0);
  EXPECT_EQ(scope, 0u);
  // These pointers were passed to calls whose source handle was null; a refused call must leave
  // its output as it was.
  EXPECT_EQ(proxy_out, nullptr);
  EXPECT_EQ(list_out, nullptr);
  EXPECT_EQ(config_out, nullptr);
  EXPECT_EQ(variant_out, nullptr);
}

// Checks three rules of the list: proxies come back whole and in the order they were added, an
// index outside the list is an error, and a proxy without address is not taken in.
TEST(ProxyList, KeepsOrderAndAnswersOutsideIndexes) {
  list_ptr list = make_list();
  EXPECT_EQ(list_size(list.get()), 0u);
  const proxy_fields proxies[] = {
      {"[fe80::1]", 8080, false, "<null>", "<null>", KO_PROXY_TYPE_HTTP, KO_PROXY_FLAG_GLOBAL, 3},
      {"ftp-proxy.example.net", 2121, true, "ftpuser", "ftppw", KO_PROXY_TYPE_FTP,
       KO_PROXY_FLAG_LOCAL, 0},
      {"192.0.2.9", 3128, false, "<null>", "<null>", KO_PROXY_TYPE_BOTH, KO_PROXY_FLAG_GLOBAL, 0},
  };
  // The temporary record is released at the end of each statement. That works because the list
  // stores a copy of its values and does not need the record afterwards.
  for (const auto &f : proxies)
    ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy(f).get()), KO_OK);
  ASSERT_EQ(list_size(list.get()), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy_at(list.get(), i), proxies[i]);

  ko_proxy_t *out = nullptr;
  // With three proxies the valid indexes are 0 to 2, so 3 is the first one past the end. The
  // negative index must be caught as well, and neither call may write the output.
  EXPECT_EQ(ko_proxy_list_get_proxy(list.get(), 3, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_proxy_list_get_proxy(list.get(), -1, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);

  // A proxy without address is no proxy of a list.
  EXPECT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy({}).get()), KO_ERROR_BAD_ARGUMENT);
  // An empty text counts as no address here, although ko_proxy_set_address accepts it on a record.
  // The size stays at 3 after both refusals.
  EXPECT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy({""}).get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(list_size(list.get()), 3u);

  // The odd start value shows that the getter really writes the 0 of a new list.
  int last = -5;
  ASSERT_EQ(ko_proxy_list_get_last_proxy_index(list.get(), &last), KO_OK);
  EXPECT_EQ(last, 0);
  ASSERT_EQ(ko_proxy_list_set_last_proxy_index(list.get(), 2), KO_OK);
  ASSERT_EQ(ko_proxy_list_get_last_proxy_index(list.get(), &last), KO_OK);
  EXPECT_EQ(last, 2);
}

// Changes made to a record after it was added must not reach the list. To alter a listed proxy it
// is not enough to keep the record and set its fields.
TEST(ProxyList, AddingCopiesTheRecord) {
  list_ptr list = make_list();
  proxy_ptr p = make_proxy({"a.example.net", 1});
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), p.get()), KO_OK);
  ASSERT_EQ(ko_proxy_set_address(p.get(), "b.example.net"), KO_OK);
  ASSERT_EQ(ko_proxy_set_port(p.get(), 2), KO_OK);
  const proxy_fields listed = proxy_at(list.get(), 0);
  EXPECT_EQ(listed.address, "a.example.net");
  EXPECT_EQ(listed.port, 1);
}

// The list checks its elements late: making it from an array that holds the number 7 succeeds, and
// only reading that element fails.
TEST(ProxyList, ElementThatIsNotATableAnswers2) {
  ko_array_t *array = nullptr;
  ASSERT_EQ(ko_array_create(&array), KO_OK);
  array_ptr owned_array(array);
  ko_variant_t *number = nullptr;
  ASSERT_EQ(ko_variant_create_from_int32(7, &number), KO_OK);
  ASSERT_EQ(ko_array_push(array, number), KO_OK);
  // The array holds the element from here on, so the creator's reference is given back.
  ko_variant_release(number);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_variant_create_from_array(array, &v), KO_OK);
  variant_ptr form(v);

  ko_proxy_list_t *l = nullptr;
  // Only the outer type matters at this point; an array is accepted whatever its elements are.
  ASSERT_EQ(ko_proxy_list_from_variant(form.get(), &l), KO_OK);
  list_ptr list(l);
  ko_proxy_t *out = nullptr;
  EXPECT_EQ(ko_proxy_list_get_proxy(list.get(), 0, &out), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(out, nullptr);

  // A variant that is not an array makes no list.
  ko_variant_t *text = nullptr;
  ASSERT_EQ(ko_variant_create_from_string("x", 1, &text), KO_OK);
  variant_ptr owned_text(text);
  ko_proxy_list_t *none = nullptr;
  EXPECT_EQ(ko_proxy_list_from_variant(text, &none), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(none, nullptr);
}

// Each reference needs one release. The list, with the proxy in it, must stay usable until the
// last one is given back.
TEST(ProxyList, ReferencesKeepTheListAlive) {
  list_ptr list = make_list();
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy({"kept.example.net", 80}).get()), KO_OK);
  ko_proxy_list_t *extra = list.get();
  // The extra reference has to be taken before the owning pointer is reset; otherwise the reset
  // would drop the last one and the raw pointer would dangle.
  ASSERT_EQ(ko_proxy_list_add_ref(extra), KO_OK);
  list.reset();  // the first reference goes
  EXPECT_EQ(proxy_at(extra, 0).address, "kept.example.net");
  EXPECT_EQ(ko_proxy_list_release(extra), KO_OK);
}

// The output variables start with values that differ from the expected defaults, so a getter that
// answers KO_OK without writing is noticed.
TEST(ProxyConfig, NewConfigurationDefaults) {
  config_ptr config = make_config();
  int usage = -1;
  ko_bool_t flag = 1;
  const char *text = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_usage_type(config.get(), &usage), KO_OK);
  EXPECT_EQ(usage, KO_PROXY_USAGE_TYPE_NONE);
  ASSERT_EQ(ko_proxy_config_get_bypass_local(config.get(), &flag), KO_OK);
  EXPECT_EQ(flag, 0);
  // Set back to 1 because the getter before has just written 0 into the same variable.
  flag = 1;
  ASSERT_EQ(ko_proxy_config_get_allow_local_proxy_configuration(config.get(), &flag), KO_OK);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(config.get(), &text), KO_OK);
  // The exclusion text of a new configuration is empty, not null, unlike the user and password
  // below.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");

  // A new configuration already owns an empty list, so proxies can be added without setting one
  // first. The getter hands out a reference, which list_ptr gives back.
  ko_proxy_list_t *l = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &l), KO_OK);
  list_ptr list(l);
  EXPECT_EQ(list_size(list.get()), 0u);

  const char *user = "x", *password = "x";
  flag = 1;
  ASSERT_EQ(
      ko_proxy_config_get_system_proxy_authentication(config.get(), 0, &flag, &user, &password),
      KO_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);

  // This getter answers that it is not supported, so nothing is owned through the pointer after
  // the call.
  EXPECT_EQ(ko_proxy_config_get_system_proxy(config.get(), &l), KO_ERROR_NOT_SUPPORTED);
}

TEST(ProxyConfig, ScalarsAndExclusionText) {
  config_ptr config = make_config();
  ASSERT_EQ(ko_proxy_config_set_proxy_usage_type(config.get(), KO_PROXY_USAGE_TYPE_CONFIGURED),
            KO_OK);
  ASSERT_EQ(ko_proxy_config_set_bypass_local(config.get(), 1), KO_OK);
  ASSERT_EQ(ko_proxy_config_set_allow_local_proxy_configuration(config.get(), 1), KO_OK);
  ASSERT_EQ(ko_proxy_config_set_exclusion_urls(config.get(), "*.local;<local>"), KO_OK);
  int usage = 0;
  ko_bool_t bypass = 0, allow = 0;
  const char *text = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_usage_type(config.get(), &usage), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_bypass_local(config.get(), &bypass), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_allow_local_proxy_configuration(config.get(), &allow), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(config.get(), &text), KO_OK);
  EXPECT_EQ(usage, KO_PROXY_USAGE_TYPE_CONFIGURED);
  EXPECT_EQ(bypass, 1);
  EXPECT_EQ(allow, 1);
  EXPECT_STREQ(text, "*.local;<local>");
  // Null is allowed here and clears the text to "", whereas ko_proxy_set_address refuses null.
  ASSERT_EQ(ko_proxy_config_set_exclusion_urls(config.get(), nullptr), KO_OK);
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(config.get(), &text), KO_OK);
  EXPECT_STREQ(text, "");
}

TEST(ProxyConfig, SettingTheListTakesOverTheCallersReference) {
  config_ptr config = make_config();
  list_ptr list = make_list();
  ASSERT_EQ(ko_proxy_list_add_proxy(list.get(), make_proxy({"p.example.net", 8080}).get()), KO_OK);
  // Gives up ownership without dropping the reference, since the configuration takes it over. If
  // list_ptr kept it, the same reference would be released twice.
  ko_proxy_list_t *given = list.release();
  ASSERT_EQ(ko_proxy_config_set_proxy_list(config.get(), given), KO_OK);

  ko_proxy_list_t *got = nullptr;
  ASSERT_EQ(ko_proxy_config_get_proxy_list(config.get(), &got), KO_OK);
  // The getter returns the very same list with one more reference, not a copy.
  EXPECT_EQ(got, given);
  ko_proxy_list_release(got);  // the configuration's reference remains

  // Setting the same list again with a reference of its own is safe.
  ASSERT_EQ(ko_proxy_list_add_ref(given), KO_OK);
  // The list has two references before this call, the configuration's and the one just added. The
  // setter drops the old and keeps the new, so one remains and the list survives being replaced by
  // itself.
  ASSERT_EQ(ko_proxy_config_set_proxy_list(config.get(), given), KO_OK);
  EXPECT_EQ(proxy_at(given, 0).address, "p.example.net");

  // Null detaches the list and drops the configuration's last reference, so the raw pointer must
  // not be used below. Reading the list is then an error, which tells "no list" from "empty list".
  ASSERT_EQ(ko_proxy_config_set_proxy_list(config.get(), nullptr), KO_OK);
  got = nullptr;
  EXPECT_EQ(ko_proxy_config_get_proxy_list(config.get(), &got), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(got, nullptr);
}

// The flag and credentials of one part of the system proxy authentication.
struct auth_part {
  bool required;
  std::string user;
  std::string password;
  bool operator==(const auth_part &o) const {
    return required == o.required && user == o.user && password == o.password;
  }
};
// Lets GoogleTest print both sides readably when a comparison fails.
std::ostream &operator<<(std::ostream &out, const auth_part &p) {
  return out << "{" << p.required << " " << p.user << "/" << p.password << "}";
}

// Reads one part in a single call. The check uses EXPECT because the ASSERT macros return without
// a value and so cannot stand in a function that returns one.
auth_part system_auth(const ko_proxy_config_t *config, int type) {
  ko_bool_t required = 0;
  const char *user = nullptr, *password = nullptr;
  EXPECT_EQ(
      ko_proxy_config_get_system_proxy_authentication(config, type, &required, &user, &password),
      KO_OK);
  return {required != 0, text_or_null(user), text_or_null(password)};
}

TEST(ProxyConfig, SystemProxyAuthenticationByType) {
  config_ptr config = make_config();
  ko_proxy_config_t *c = config.get();

  // Both parts at once.
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(c, KO_PROXY_TYPE_BOTH, 1, "u", "p"),
            KO_OK);
  // The parentheses are needed: the preprocessor would take the commas inside the braces for
  // separators of macro arguments.
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{true, "u", "p"}));
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{true, "u", "p"}));

  // Clearing the http flag without texts keeps every credential.
  ASSERT_EQ(
      ko_proxy_config_set_system_proxy_authentication(c, KO_PROXY_TYPE_HTTP, 0, nullptr, nullptr),
      KO_OK);
  // The user and password outlive the flag here, whereas ko_proxy_set_authentication drops them
  // when it is turned off.
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{false, "u", "p"}));
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{true, "u", "p"}));

  // One part only.
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(c, KO_PROXY_TYPE_FTP, 1, "fu", "fp"),
            KO_OK);
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{true, "fu", "fp"}));
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{false, "u", "p"}));
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(c, KO_PROXY_TYPE_HTTP, 1, "hu", "hp"),
            KO_OK);
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{true, "hu", "hp"}));
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{true, "fu", "fp"}));

  // Any type but 0 reads the ftp part; any type but 0 and 1 writes both.
  EXPECT_EQ(system_auth(c, 5), (auth_part{true, "fu", "fp"}));
  // With both texts given they are stored even though the flag is 0, and type 7 reaches both
  // parts.
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 7, 0, "x", "y"), KO_OK);
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{false, "x", "y"}));
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{false, "x", "y"}));

  // Requiring authentication without both texts changes nothing.
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 0, 1, "z", nullptr),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 0, 1, nullptr, "z"),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_HTTP), (auth_part{false, "x", "y"}));

  // A single text with the flag off only sets the flag.
  ASSERT_EQ(ko_proxy_config_set_system_proxy_authentication(c, 1, 0, "only-user", nullptr), KO_OK);
  EXPECT_EQ(system_auth(c, KO_PROXY_TYPE_FTP), (auth_part{false, "x", "y"}));
}

// The same reference rule as for lists, with the exclusion text as the sign that the configuration
// is still alive.
TEST(ProxyConfig, ReferencesKeepTheConfigurationAlive) {
  config_ptr config = make_config();
  ASSERT_EQ(ko_proxy_config_set_exclusion_urls(config.get(), "kept"), KO_OK);
  ko_proxy_config_t *extra = config.get();
  ASSERT_EQ(ko_proxy_config_add_ref(extra), KO_OK);
  config.reset();
  const char *text = nullptr;
  ASSERT_EQ(ko_proxy_config_get_exclusion_urls(extra, &text), KO_OK);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(ko_proxy_config_release(extra), KO_OK);
}

}  // namespace
