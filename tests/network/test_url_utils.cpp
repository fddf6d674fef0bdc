// URL classification and splitting, the IP record and the formatted URL.
#include <gtest/gtest.h>

#include <string>

#include "core/network/ko_url_utils.h"

namespace {

// Feeds tables of URLs and host texts to the C URL functions and compares result codes, split
// parts and the rebuilt URL. A successful create hands out a record that the test reads through
// its fields and the query functions and then releases. Refusals use two codes: 1 for a null
// argument or an empty host text, 1010 for URL text that cannot be classified or split.
TEST(UrlUtils, SchemesPickTheirProtocolTypeWithoutRegardToCase) {
  struct Case {
    const char *url;
    int rc;
    int type;
  } cases[] = {
      {"http://a/", KO_OK, 0},     {"HTTPS://a/", KO_OK, 0}, {"Ftp://a/", KO_OK, 1},
      {"FILE:///etc/x", KO_OK, 2}, {"unc://a/b", KO_OK, 3},  {"gopher://a/", 1010, -1},
      {"http", 1010, -1},          {"", 1010, -1},
  };
  for (const Case &c : cases) {
    int type = -1;
    EXPECT_EQ(c.rc, ko_url_utils_get_protocol_type(c.url, &type)) << c.url;
    // The type is compared only on success; the -1 in the refused rows is filler.
    if (c.rc == KO_OK) {
      EXPECT_EQ(c.type, type) << c.url;
    }
  }
  int type;
  EXPECT_EQ(1, ko_url_utils_get_protocol_type(nullptr, &type));
  EXPECT_EQ(1, ko_url_utils_get_protocol_type("http://a", nullptr));
  EXPECT_EQ(1, ko_url_utils_is_secure_http("hTTps://x"));
  EXPECT_EQ(0, ko_url_utils_is_secure_http("http://x"));
  EXPECT_EQ(0, ko_url_utils_is_secure_http(nullptr));
}

// One input with its formatting switch and the expected parts. The host is the text as written in
// the URL, while address and scope come from the IP record made out of it.
struct Split {
  const char *url;
  int formatting;
  const char *scheme, *host, *port, *path, *address;
  int scope, ipv6;
  const char *formatted;
};

// With formatting 1, host "[fe80::1%3]" becomes address "[fe80::1]" plus scope 3; with 0 the
// brackets go, "%3" stays in the text and the scope is 0. The rebuilt URL uses the address, not
// the host. In the bare "2001:db8::5:81" the last group is taken as port 81.
TEST(UrlUtils, SplitsIntoSchemeHostPortAndPath) {
  const Split cases[] = {
      {"https://srv.example:8443/a b/c d", 1, "https", "srv.example", "8443", "a b/c d",
       "srv.example", 0, 0, "https://srv.example:8443/a%20b/c%20d"},
      {"http://host//two/slashes", 1, "http", "host", "", "two/slashes", "host", 0, 0,
       "http://host/two/slashes"},
      {"http://host", 1, "http", "host", "", "", "host", 0, 0, "http://host/"},
      {"http://[fe80::1%3]:8080/x", 1, "http", "[fe80::1%3]", "8080", "x", "[fe80::1]", 3, 1,
       "http://[fe80::1]:8080/x"},
      {"http://[fe80::1%3]:8080/x", 0, "http", "[fe80::1%3]", "8080", "x", "fe80::1%3", 0, 1,
       "http://fe80::1%3:8080/x"},
      {"http://[2001:db8::5]/p", 1, "http", "[2001:db8::5]", "", "p", "[2001:db8::5]", 0, 1,
       "http://[2001:db8::5]/p"},
      {"http://2001:db8::5:81/p", 1, "http", "2001:db8::5", "81", "p", "[2001:db8::5]", 0, 1,
       "http://[2001:db8::5]:81/p"},
      {"ftp://10.1.2.3:21/dir/f?x#y", 1, "ftp", "10.1.2.3", "21", "dir/f?x#y", "10.1.2.3", 0, 0,
       "ftp://10.1.2.3:21/dir/f?x#y"},
  };
  for (const Split &c : cases) {
    ko_url_info_t *info = nullptr;
    ASSERT_EQ(KO_OK, ko_url_utils_url_info_create(c.url, c.formatting, &info)) << c.url;
    EXPECT_STREQ(c.scheme, info->scheme) << c.url;
    EXPECT_STREQ(c.host, info->host) << c.url;
    EXPECT_STREQ(c.port, info->port) << c.url;
    EXPECT_STREQ(c.path, info->path) << c.url;
    EXPECT_STREQ(c.address, info->ip_address->address) << c.url;
    EXPECT_EQ(c.scope, info->ip_address->scope_id) << c.url;
    EXPECT_EQ(c.ipv6, ko_url_utils_is_ipv6(info)) << c.url;
    const char *formatted = nullptr;
    // The formatted text is read before the record is released and is not freed on its own.
    ASSERT_EQ(KO_OK, ko_url_utils_get_formatted_url(info, &formatted));
    EXPECT_STREQ(c.formatted, formatted) << c.url;
    EXPECT_EQ(KO_OK, ko_url_utils_url_info_release(info));
  }
}

TEST(UrlUtils, FormattedUrlHoldsEveryEscapedBlank) {
  // A path made only of blanks triples in length; the buffer follows.
  std::string url = "http://h/" + std::string(500, ' ');
  ko_url_info_t *info = nullptr;
  ASSERT_EQ(KO_OK, ko_url_utils_url_info_create(url.c_str(), 1, &info));
  std::string want = "http://h/";
  for (int i = 0; i < 500; ++i) want += "%20";
  EXPECT_EQ(want, info->formatted_url);
  ko_url_utils_url_info_release(info);
  // Only http and ftp URLs are escaped.
  ASSERT_EQ(KO_OK, ko_url_utils_url_info_create("unc://h/a b", 1, &info));
  EXPECT_STREQ("unc://h/a b", info->formatted_url);
  ko_url_utils_url_info_release(info);
}

TEST(UrlUtils, BadUrlsAreRefused) {
  const char *bad[] = {
      "http://[fe80::1%99999999999]/",   // scope id out of range
      "http://[fe80::1%12a]/",           // not a number
      "http://[fe80::1%]/",              // empty scope
      "http://host/a\r\nX-Injected: 1",  // control characters
      "mailto:someone",
  };
  for (const char *url : bad) {
    ko_url_info_t *info = nullptr;
    EXPECT_EQ(1010, ko_url_utils_url_info_create(url, 1, &info)) << url;
    // The pointer is null before each call, so this shows that a refusal hands out no record and
    // leaves nothing to release.
    EXPECT_EQ(nullptr, info);
  }
  ko_url_info_t *info = nullptr;
  EXPECT_EQ(1, ko_url_utils_url_info_create(nullptr, 1, &info));
  EXPECT_EQ(1, ko_url_utils_url_info_release(nullptr));
  ko_url_ip_address_t *ip = nullptr;
  // Unlike an empty URL, which answers 1010, an empty host counts as a bad argument.
  EXPECT_EQ(1, ko_url_utils_ip_address_create("", 1, &ip));
  EXPECT_EQ(1, ko_url_utils_ip_address_create(nullptr, 1, &ip));
}

TEST(UrlUtils, LongIpv6LiteralIsCutNotOverrun) {
  // The host has 204 characters: '[', 200 letters, ":1" and ']'. The cut loses the ":1" but keeps
  // the closing bracket.
  std::string host = "[" + std::string(200, 'a') + ":1]";
  ko_url_ip_address_t *ip = nullptr;
  ASSERT_EQ(KO_OK, ko_url_utils_ip_address_create(host.c_str(), 1, &ip));
  EXPECT_EQ(63u, strlen(ip->address));  // '[' + 61 + ']'
  ko_url_utils_ip_address_release(ip);
}

TEST(UrlUtils, Ipv4Recognition) {
  struct {
    const char *text;
    int want;
  } cases[] = {{"10.1.2.3", 1}, {"10.1.2.", 0}, {"10.1.2", 0},   {"10.1.2.3.4", 0},
               {"", 0},         {"a.b.c.d", 0}, {"999.1.1.1", 1}};
  for (auto &c : cases) EXPECT_EQ(c.want, is_ipv4(c.text)) << c.text;
  ko_url_info_t *info = nullptr;
  ASSERT_EQ(KO_OK, ko_url_utils_url_info_create("http://127.0.0.1:80/", 1, &info));
  EXPECT_EQ(1, ko_url_utils_is_ip(info));
  EXPECT_EQ(1, ko_url_utils_is_ipv4(info));
  ko_url_utils_url_info_release(info);
  // A host name still gives a valid record; it just does not count as an IP.
  ASSERT_EQ(KO_OK, ko_url_utils_url_info_create("http://name/", 1, &info));
  EXPECT_EQ(0, ko_url_utils_is_ip(info));
  ko_url_utils_url_info_release(info);
}

}  // namespace
