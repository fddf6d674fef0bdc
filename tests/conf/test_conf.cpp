// Configuration paths and configured applications, against a temporary
// system root. The cached getters keep their first value for the life of the
// process, so every case that reads them runs in a child process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ko/ko_conf.h"
#include "support/runtime_test_support.h"

namespace {

// The file behind the cached getters. Tests write it below the temporary root.
constexpr const char kAgentFile[] = "/etc/ko.d/ORXAGENT3000/config.xml";

// Copies the text, so the result stays valid after the caller releases the buffer.
std::string text_of(ko_temp_buffer_t *buf) {
  return static_cast<const char *>(ko_temp_buffer_get(buf));
}

// Getter result: status and, on 0, the text.
struct Got {
  int rc;
  std::string text;
};

// Calls one path getter with a buffer of its own. The text is copied before uninit and only on
// KO_OK; on failure it stays empty and the status tells the cases apart.
Got get(int (*getter)(ko_temp_buffer_t *)) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  Got got{getter(&buf), {}};
  if (got.rc == KO_OK) got.text = text_of(&buf);
  ko_temp_buffer_uninit(&buf);
  return got;
}

// Same as get, for a named product and tag. This getter reads the file on every call, so tests may
// use it in the parent process and rewrite the file between calls.
Got property(const char *product, const char *tag) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  Got got{ko_conf_application_get_property_str(product, tag, &buf), {}};
  if (got.rc == KO_OK) got.text = text_of(&buf);
  ko_temp_buffer_uninit(&buf);
  return got;
}

// Runs body in a forked child, where the process-wide caches start empty; the
// child's expectations decide its exit code, and its failure report goes to
// stderr, which the parent shows when the child fails.
template <typename Body>
void in_fresh_process(Body body) {
  // The child inherits the parent's memory, so its caches are empty only as long as the parent
  // never calls a cached getter. Keep such calls inside the body. Standard output is joined to
  // standard error because gtest prints failures to the former and a death test captures the
  // latter.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

class ConfTest : public ::testing::Test {
 protected:
  // The fast style forks on the spot, so the child sees the captured variables and the files
  // already written. The other style would start the program again and run the test from its
  // beginning.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // gtest builds a new fixture for each test, so no files carry over from one test to the next;
  // the rows of a table inside one test do share this root.
  ko_test::TempRoot root_;
};

// The tag reader, through the product property getter: file text -> status
// and value.
TEST_F(ConfTest, TagReadingTable) {
  // Blanks and line ends are trimmed at both ends but tabs are kept, and a value with nothing left
  // counts as an error. The first pair wins when a tag repeats. A closing tag ahead of the opening
  // one has a status of its own, KO_ERROR_INTERNAL.
  struct Case {
    const char *file;
    int rc;
    const char *value;
  } cases[] = {
      {"<x>plain</x>", KO_OK, "plain"},
      {"<x>  two blanks\n</x>", KO_OK, "two blanks"},
      {"<x> a  b \n \n</x>", KO_OK, "a  b"},
      {"<x>\tkeeps tab\t</x>", KO_OK, "\tkeeps tab\t"},
      {"<x>v</x>", KO_OK, "v"},
      {"<x>   </x>", KO_ERROR_BAD_ARGUMENT, nullptr},
      {"<x></x>", KO_ERROR_BAD_ARGUMENT, nullptr},
      {"<x>no close", KO_ERROR_BAD_ARGUMENT, nullptr},
      {"no open</x>", KO_ERROR_BAD_ARGUMENT, nullptr},
      {"</x> then <x>v</x>", KO_ERROR_INTERNAL, nullptr},
      {"<a><x>first</x><x>second</x></a>", KO_OK, "first"},
      {"<x>v\0hidden</x>", KO_ERROR_BAD_ARGUMENT, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    root_.write("/etc/ko.d/PROD/config.xml", c.file);
    const Got got = property("PROD", "x");
    EXPECT_EQ(got.rc, c.rc);
    if (c.value != nullptr) {
      EXPECT_EQ(got.text, c.value);
    }
  }
}

TEST_F(ConfTest, PropertyFileErrors) {
  // A missing file and an empty one both give KO_ERROR_INTERNAL, whereas a tag missing from a file
  // with text gives KO_ERROR_BAD_ARGUMENT.
  EXPECT_EQ(property("NOPROD", "x").rc, KO_ERROR_INTERNAL);
  root_.write("/etc/ko.d/EMPTY/config.xml", "");
  EXPECT_EQ(property("EMPTY", "x").rc, KO_ERROR_INTERNAL);
  EXPECT_EQ(ko_conf_application_get_property_str(nullptr, "x", nullptr), KO_ERROR_BAD_ARGUMENT);
  // A tag too long for its opening and closing texts is refused, not cut.
  const std::string long_tag(253, 't');
  root_.write("/etc/ko.d/PROD/config.xml", "<" + long_tag + ">v</" + long_tag + ">");
  EXPECT_EQ(property("PROD", long_tag.c_str()).rc, KO_ERROR_BAD_ARGUMENT);
  // The longest tag that works: its closing text is 252 + 3 = 255 characters, or 256 bytes with
  // the terminator. One letter more would need 257.
  const std::string fitting_tag(252, 't');
  root_.write("/etc/ko.d/PROD/config.xml", "<" + fitting_tag + ">v</" + fitting_tag + ">");
  EXPECT_EQ(property("PROD", fitting_tag.c_str()).text, "v");
}

TEST_F(ConfTest, ProductIdsThatLeaveTheFolderAreRefused) {
  // These files lie where the refused ids would lead: an empty id or "." to ko.d itself, ".." to
  // /etc, and "A/B" to a nested folder. Without the check those lookups would succeed and return a
  // value, not merely fail to find a file.
  root_.write("/etc/ko.d/config.xml", "<x>outside</x>");
  root_.write("/etc/config.xml", "<x>outside</x>");
  root_.write("/etc/ko.d/A/B/config.xml", "<x>nested</x>");
  for (const char *product : {"", ".", "..", "A/B", "../ko.d", "A\\B"}) {
    SCOPED_TRACE(product);
    EXPECT_EQ(property(product, "x").rc, KO_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(ko_conf_application_is_exist(product), 0);
  }
  EXPECT_EQ(property(std::string(256, 'p').c_str(), "x").rc, KO_ERROR_BAD_ARGUMENT);
}

TEST_F(ConfTest, PropertyInt) {
  // Digits are read up to the first other character, so "42abc" gives 42. Text without a leading
  // number gives 0 with KO_OK, which a caller cannot tell from a real 0.
  root_.write("/etc/ko.d/PROD/config.xml", "<n>42abc</n><l>abc</l><m>-7</m>");
  int value = -1;
  EXPECT_EQ(ko_conf_application_get_property_int("PROD", "n", &value), KO_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(ko_conf_application_get_property_int("PROD", "l", &value), KO_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ko_conf_application_get_property_int("PROD", "m", &value), KO_OK);
  EXPECT_EQ(value, -7);
  // A known value, to show that a failed read leaves the output variable alone.
  value = 5;
  EXPECT_EQ(ko_conf_application_get_property_int("PROD", "none", &value), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(value, 5);
}

TEST_F(ConfTest, ApplicationExists) {
  root_.write("/etc/ko.d/PROD/config.xml", "<x>1</x>");
  // A folder without config.xml does not count as an existing application.
  root_.make_folder("/etc/ko.d/BARE");
  EXPECT_EQ(ko_conf_application_is_exist("PROD"), 1);
  EXPECT_EQ(ko_conf_application_is_exist("BARE"), 0);
  EXPECT_EQ(ko_conf_application_is_exist(nullptr), 0);
}

TEST_F(ConfTest, ApplicationsScanListsProductFolders) {
  // Here the folders have no config.xml and are listed all the same, so a scanned id need not pass
  // ko_conf_application_is_exist. The plain file below must not be counted.
  for (int i = 0; i < 25; ++i) root_.make_folder("/etc/ko.d/PROD" + std::to_string(i));
  root_.write("/etc/ko.d/not_a_folder", "x");
  ko_conf_applications_t *list = nullptr;
  ASSERT_EQ(ko_conf_applications_create(&list), KO_OK);
  ASSERT_EQ(ko_conf_applications_scan(list), KO_OK);
  size_t count = 0;
  ASSERT_EQ(ko_conf_applications_get_size(list, &count), KO_OK);
  EXPECT_EQ(count, 25u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    const char *id = nullptr;
    ASSERT_EQ(ko_conf_applications_get_product_id(list, i, &id), KO_OK);
    ASSERT_NE(id, nullptr);
    ids.emplace_back(id);
  }
  // A folder is read in no fixed order, so the ids are sorted first. This also puts equal ids side
  // by side for the duplicate check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), "PROD0");
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  // An index past the end is not an error: the call returns KO_OK and sets the pointer to null.
  // The sentinel shows that the null was written, so callers must test the pointer and not just
  // the status.
  const char *id = "sentinel";
  EXPECT_EQ(ko_conf_applications_get_product_id(list, count, &id), KO_OK);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(ko_conf_applications_release(list), KO_OK);
}

TEST_F(ConfTest, ApplicationsScanOfMissingFolderAddsNothing) {
  ko_conf_applications_t *list = nullptr;
  ASSERT_EQ(ko_conf_applications_create(&list), KO_OK);
  EXPECT_EQ(ko_conf_applications_scan(list), KO_OK);
  // Starts at 1 so that the zero below must come from the call.
  size_t count = 1;
  EXPECT_EQ(ko_conf_applications_get_size(list, &count), KO_OK);
  EXPECT_EQ(count, 0u);
  ko_conf_applications_release(list);
  EXPECT_EQ(ko_conf_applications_scan(nullptr), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(ConfTest, DerivedPaths) {
  root_.write(kAgentFile,
              "<Configuration><InstallPath>/opt/agent</InstallPath>\n"
              "<DataPath>/data/agent</DataPath><InstallTime>1700000000</InstallTime>"
              "</Configuration>");
  // One child runs all getters, so the values read for the first rows also serve the later ones.
  // The data path "/data/agent" gives "/data/agent/db", and the install path "/opt/agent" gives
  // "/opt/agent/lib".
  in_fresh_process([&] {
    struct {
      int (*getter)(ko_temp_buffer_t *);
      const char *value;
    } expected[] = {
        {ko_conf_get_data_path, "/data/agent"},
        {ko_conf_get_db_path, "/data/agent/db"},
        {ko_conf_get_keystore_path, "/data/agent/keystore"},
        {ko_conf_get_certstore_path, "/data/agent/certstore"},
        {ko_conf_get_crlstore_path, "/data/agent/crlstore"},
        {ko_conf_get_logs_path, "/data/agent/logs"},
        {ko_conf_get_install_path, "/opt/agent"},
        {ko_conf_get_rsdk_lib_path, "/opt/agent"},
        {ko_conf_get_root_install_path, "/opt/agent"},
        {ko_conf_get_lib_path, "/opt/agent/lib"},
        {ko_conf_get_tools_lib_path, "/opt/agent/lib/tools"},
        {ko_conf_get_crypto_lib_path, "/opt/agent/lib/tools"},
        {ko_conf_get_install_time, "1700000000"},
    };
    for (const auto &e : expected) {
      const Got got = get(e.getter);
      EXPECT_EQ(got.rc, KO_OK);
      EXPECT_EQ(got.text, e.value);
    }
    // This path does not come from the agent file: it is a fixed folder below the system root and
    // keeps its closing slash.
    EXPECT_EQ(get(ko_conf_get_install_log_path).text, root_.path("/var/log/"));
    EXPECT_EQ(ko_conf_get_db_path(nullptr), KO_ERROR_BAD_ARGUMENT);
  });
}

TEST_F(ConfTest, CachedValueSurvivesFileChange) {
  root_.write(kAgentFile, "<DataPath>/first</DataPath>");
  in_fresh_process([&] {
    EXPECT_EQ(get(ko_conf_get_data_path).text, "/first");
    // The child writes to the same file on disk, yet the getter keeps answering with the value
    // from its first call.
    root_.write(kAgentFile, "<DataPath>/second</DataPath>");
    EXPECT_EQ(get(ko_conf_get_data_path).text, "/first");
    // The derived path is built from the cached data path, so it stays in step with it and does
    // not mix in the new file's value.
    EXPECT_EQ(get(ko_conf_get_db_path).text, "/first/db");
  });
}

TEST_F(ConfTest, FailedReadIsNotCached) {
  // A value of blanks only is a failure for the cached getters too, but they report it as
  // KO_ERROR_DS_PATH_NOT_FOUND.
  root_.write(kAgentFile, "<DataPath>   </DataPath>");
  in_fresh_process([&] {
    EXPECT_EQ(get(ko_conf_get_data_path).rc, KO_ERROR_DS_PATH_NOT_FOUND);
    ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
    // Ten bytes are the nine letters and the terminator. A derived getter that fails must leave
    // the caller's buffer as it was.
    std::memcpy(ko_temp_buffer_get(&buf), "untouched", 10);
    EXPECT_EQ(ko_conf_get_keystore_path(&buf), KO_ERROR_DS_PATH_NOT_FOUND);
    EXPECT_EQ(text_of(&buf), "untouched");
    ko_temp_buffer_uninit(&buf);
    // Only a successful read is remembered, so once the file is repaired the same process gets the
    // new value.
    root_.write(kAgentFile, "<DataPath>/now</DataPath>");
    EXPECT_EQ(get(ko_conf_get_data_path).text, "/now");
  });
}

TEST_F(ConfTest, CachedGetterFailures) {
  // Missing file, empty file, blank value, reversed tags and absent tag all end in one status
  // here, although the property getter tells some of them apart.
  struct {
    const char *file;  // nullptr: no agent file
    int rc;
  } cases[] = {
      {nullptr, KO_ERROR_DS_PATH_NOT_FOUND},
      {"", KO_ERROR_DS_PATH_NOT_FOUND},
      {"<InstallPath>  </InstallPath>", KO_ERROR_DS_PATH_NOT_FOUND},
      {"</InstallPath><InstallPath>/x</InstallPath>", KO_ERROR_DS_PATH_NOT_FOUND},
      {"<DataPath>/x</DataPath>", KO_ERROR_DS_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
    // The error code form does not throw when there is no file to remove, and removing it keeps
    // one row's file from reaching the next.
    std::error_code ec;
    std::filesystem::remove(root_.path(kAgentFile), ec);
    if (c.file != nullptr) root_.write(kAgentFile, c.file);
    in_fresh_process([&] { EXPECT_EQ(get(ko_conf_get_install_path).rc, c.rc); });
  }
}

TEST_F(ConfTest, LongValuesUpToTheCacheSize) {
  // 300 characters exceed the inline area of a temp buffer, so both the plain and the derived
  // getter have to grow it.
  const std::string long_path = "/" + std::string(299, 'p');
  // 4095 characters and the terminator make 4096 bytes, the longest value that is accepted; one
  // character more is refused.
  const std::string fits(4095, 'd');
  const std::string too_long(4096, 'd');
  root_.write(kAgentFile, "<InstallPath>" + long_path + "</InstallPath><DataPath>" + fits +
                              "</DataPath><InstallTime>" + too_long + "</InstallTime>");
  in_fresh_process([&] {
    EXPECT_EQ(get(ko_conf_get_install_path).text, long_path);
    EXPECT_EQ(get(ko_conf_get_lib_path).text, long_path + "/lib");
    EXPECT_EQ(get(ko_conf_get_data_path).text, fits);
    // The value that is too long is reported as not found instead of being returned cut, and the
    // other values from the same file are not affected.
    EXPECT_EQ(get(ko_conf_get_install_time).rc, KO_ERROR_DS_PATH_NOT_FOUND);
  });
}

}  // namespace
