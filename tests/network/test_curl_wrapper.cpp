// The easy-handle wrapper on its own.
#include <gtest/gtest.h>

#include <string>

#include "core/network/ko_curl.h"

namespace {

// Drives the libcurl easy-handle wrapper directly, without a service or an event loop: one test
// follows a handle through creation, two inits and release, and the other checks the exact text of
// the entries built for name overrides and request headers.
TEST(CurlWrapper, InitKeepsTheHandleAndResetsIt) {
  ko_curl_t *curl = nullptr;
  ASSERT_EQ(KO_OK, ko_curl_create(&curl));
  EXPECT_EQ(nullptr, curl->handle);
  ASSERT_EQ(KO_OK, ko_curl_init(curl));
  CURL *first = curl->handle;
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(KO_OK, ko_curl_set_private_data(curl, curl));
  ASSERT_EQ(KO_OK, ko_curl_init(curl));
  EXPECT_EQ(first, curl->handle);
  // Starts non-null, so the null expected below can only come from the getter writing it.
  void *data = curl;
  ASSERT_EQ(KO_OK, ko_curl_get_private_data(curl->handle, &data));
  EXPECT_EQ(nullptr, data);  // options cleared
  EXPECT_EQ(KO_OK, ko_curl_release(curl));
  EXPECT_EQ(KO_ERROR_BAD_ARGUMENT, ko_curl_init(nullptr));
}

TEST(CurlWrapper, ResolveEntriesAndHeaderLines) {
  ko_curl_t *curl = nullptr;
  ASSERT_EQ(KO_OK, ko_curl_create(&curl));
  ASSERT_EQ(KO_OK, ko_curl_init(curl));
  ko_url_resolve_info_t resolve = {"agent.example", 443, "10.0.0.7"};
  ASSERT_EQ(KO_OK, ko_curl_set_resolve_info(curl, &resolve));
  ASSERT_NE(nullptr, curl->resolve);
  EXPECT_STREQ("agent.example:443:10.0.0.7", curl->resolve->data);
  EXPECT_EQ(nullptr, curl->headers);  // kept apart from the header list
  // A host name of 300 characters is refused, so an entry has a bounded length.
  std::string host(300, 'h');
  ko_url_resolve_info_t too_long = {host.c_str(), 1, "10.0.0.7"};
  EXPECT_EQ(KO_ERROR_BAD_ARGUMENT, ko_curl_set_resolve_info(curl, &too_long));
  ko_url_resolve_info_t partial = {"h", 1, nullptr};
  EXPECT_EQ(KO_OK, ko_curl_set_resolve_info(curl, &partial));  // nothing set

  ko_table_t *table = nullptr;
  ASSERT_EQ(KO_OK, ko_table_create(&table));
  ko_variant_t *v = nullptr;
  ko_variant_create_from_string("v1", 2, &v);
  ko_table_add_entry(table, "X-One", v);
  // The test gives up its variant here, yet the header line below must still carry v1.
  ko_variant_release(v);
  ASSERT_EQ(KO_OK, ko_curl_set_custom_header(curl, table));
  ASSERT_NE(nullptr, curl->headers);
  EXPECT_STREQ("X-One: v1", curl->headers->data);
  ko_table_release(table);
  // Leaves the field null, so the release that follows finds no stale list.
  EXPECT_EQ(KO_OK, ko_curl_slist_release(curl));
  EXPECT_EQ(nullptr, curl->headers);
  EXPECT_EQ(KO_OK, ko_curl_release(curl));
}

}  // namespace
