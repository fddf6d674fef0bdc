// Proxy texts of the system settings: list split, entry parse and the URLs
// of automatic detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/proxy/ko_proxy_text.h"

namespace {

using namespace ko::proxy_text;

// Semicolons, commas, blanks, tabs and line ends all separate, and empty pieces between them are
// dropped. So " a,,b\t\r\nc ;" gives three entries, and a text of separators alone gives none.
TEST(ProxyText, ListSplitsAtEverySeparator) {
  EXPECT_EQ(split_proxy_list(L"http=p1:8080;https=p2:8443"),
            (std::vector<std::wstring>{L"http=p1:8080", L"https=p2:8443"}));
  EXPECT_EQ(split_proxy_list(L" a,,b\t\r\nc ;"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_TRUE(split_proxy_list(L"").empty());
  EXPECT_TRUE(split_proxy_list(L";, \t").empty());
}

TEST(ProxyText, EntryParse) {
  struct Row {
    const wchar_t *entry;
    const wchar_t *address;  // nullptr: skipped
    int port;
    int kind;
  };
  // Without a port the scheme decides: 21 for ftp, 443 for https, 80 for http and for entries
  // without a scheme. A port that does not start with a digit or is too large becomes 0, not the
  // default, while "8080x" is read up to the x. Other schemes and empty hosts are skipped.
  const Row rows[] = {
      {L"http=proxy1:8080", L"proxy1", 8080, kKindHttp},
      {L"https=proxy2:8443", L"proxy2", 8443, kKindHttps},
      {L"ftp=fp:2121", L"fp", 2121, kKindFtp},
      {L"FTP=fp", L"fp", 21, kKindFtp},
      {L"Https=secure", L"secure", 443, kKindHttps},
      {L"http=plain", L"plain", 80, kKindHttp},
      {L"proxy:3128", L"proxy", 3128, kKindAll},
      {L"proxy", L"proxy", 80, kKindAll},
      {L"socks=s:1080", nullptr, 0, 0},
      {L"averyverylongscheme=s:1", nullptr, 0, 0},
      {L"http=http://[fe80::1]:8080", L"fe80::1", 8080, kKindHttp},
      {L"http=http://p.example:81", L"p.example", 81, kKindHttp},
      {L"https=[2001:db8::2]:3129", L"2001:db8::2", 3129, kKindHttps},
      {L"[2001:db8::2]", L"2001:db8::2", 80, kKindAll},
      {L"http=p:notaport", L"p", 0, kKindHttp},
      {L"http=p:99999", L"p", 0, kKindHttp},
      {L"http=p:123456789012345678901234", L"p", 0, kKindHttp},
      {L"http=p:8080x", L"p", 8080, kKindHttp},
      {L"http=:8080", nullptr, 0, 0},
      {L"http=", nullptr, 0, 0},
  };
  for (const Row &row : rows) {
    // The narrow copy names the row in failures; it converts character by character, which suits
    // these ASCII texts.
    SCOPED_TRACE(testing::Message() << std::string(row.entry, row.entry + wcslen(row.entry)));
    const auto parsed = parse_proxy_entry(row.entry);
    if (row.address == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address, row.address);
    EXPECT_EQ(parsed->port, row.port);
    EXPECT_EQ(parsed->kind, row.kind);
  }
}

TEST(ProxyText, LongEntriesAreCut) {
  // The entry has 610 characters. Of the 511 that are read, "http=" takes five, which leaves 506
  // for the host.
  const std::wstring host(600, L'h');
  const auto parsed = parse_proxy_entry(L"http=" + host + L":8080");
  ASSERT_TRUE(parsed);
  // Only the first 511 characters are read: the port is past them.
  EXPECT_EQ(parsed->address.size(), 506u);
  EXPECT_EQ(parsed->port, 80);
}

TEST(ProxyText, DetectionUrl) {
  EXPECT_EQ(*detection_url(L"https://host/x"), L"https://host/x");
  EXPECT_EQ(*detection_url(L"HTTP://host"), L"HTTP://host");
  EXPECT_EQ(*detection_url(L"ftp://host/x"), L"http://host/x");
  EXPECT_EQ(*detection_url(L"host/x"), L"http://host/x");
  EXPECT_EQ(*detection_url(L""), L"http://");
  EXPECT_FALSE(detection_url(std::wstring(512, L'a')));
  EXPECT_TRUE(detection_url(std::wstring(511, L'a')));
}

// A URL is followed only with an http or https scheme, in either case, and a host that is not
// empty.
TEST(ProxyText, OnlyWebConfigurationUrlsAreFollowed) {
  EXPECT_TRUE(is_followed_config_url(L"http://wpad.corp/proxy.pac"));
  EXPECT_TRUE(is_followed_config_url(L"HTTPS://pac.example:8443/p"));
  EXPECT_FALSE(is_followed_config_url(L"file://C:/Users/me/proxy.pac"));
  EXPECT_FALSE(is_followed_config_url(L"file:///C:/proxy.pac"));
  EXPECT_FALSE(is_followed_config_url(L"\\\\share\\proxy.pac"));
  EXPECT_FALSE(is_followed_config_url(L"http:///path"));
  EXPECT_FALSE(is_followed_config_url(L"javascript://x"));
  EXPECT_FALSE(is_followed_config_url(L""));
}

}  // namespace
