// The ini-file datastore: when the file is written, what it holds, and values
// of every kind read back by a fresh datastore.
#include <thread>

#include "ds_test_util.h"
#include "ko/ko_ds_ini.h"

namespace {

using namespace dstest;

// Each test gets its own temporary folder, so files of one test cannot reach another. Most tests
// write through one datastore, release it, and then look at the file's text or open a second
// datastore on it, which proves the values went through the disk.
class IniDs : public ::testing::Test {
 protected:
  // An empty name means the fixture's own file_. A failed open is only recorded here, because a
  // function that returns a value cannot use ASSERT; tests that depend on the pointer check it
  // themselves.
  ds_ptr open(int write_back = 0, const std::string &file = "") {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_ini_open((file.empty() ? file_ : file).c_str(), write_back, &ds), KO_OK);
    return ds_ptr(ds);
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this initialiser calls
  // dir_.
  std::string file_ = dir_.file("ko_firewall_rules.ini");
};

TEST_F(IniDs, TheFileIsWrittenAtReleaseAndOnlyWhenSomethingAskedForIt) {
  const std::string file = dir_.file("sub/folder/rules.ini");
  // The temporary datastore is released at once, with no set made and a write-back flag of 0, so
  // nothing has asked for the file.
  open(0, file).reset();
  EXPECT_TRUE(exists(dir_.file("sub/folder")));  // the folder, not the file
  EXPECT_FALSE(exists(file));
  open(1, file).reset();
  EXPECT_TRUE(exists(file));  // the flag of the open asks for it

  ds_ptr ds = open();
  ASSERT_EQ(ko_ds_set_str(ds.get(), "FirewallRules", "Rule_1", "x", 1), KO_OK);
  EXPECT_FALSE(exists(file_));  // nothing before release
  ds.reset();
  EXPECT_EQ(read_file(file_), "[FirewallRules]\nRule_1=x\n");

  // A failed set still asks for the write-back of the unchanged table.
  ds = open(0, dir_.file("other.ini"));
  ko_variant_t *null_value = nullptr;
  ASSERT_EQ(ko_variant_create(&null_value), KO_OK);
  variant_ptr n(null_value);
  EXPECT_EQ(ko_ds_set_variant(ds.get(), "S", "K", n.get()), KO_ERROR_DS_WRITE_FAILED);
  ds.reset();
  EXPECT_TRUE(exists(dir_.file("other.ini")));
}

TEST_F(IniDs, PlainTextStaysReadableInTheFile) {
  ds_ptr ds = open();
  const std::string rule = "Allow Agent HTTP Server,/opt/Quarno/agent/bin/kocmnsvc,0,,,,,1";
  ASSERT_EQ(ko_ds_set_str(ds.get(), "FirewallRules", "Rule_1", rule.c_str(), rule.size()), KO_OK);
  // The explicit length counts each escaped backslash once: C:\Program Files\x is 18 bytes.
  ASSERT_EQ(ko_ds_set_str(ds.get(), "Paths", "Win", "C:\\Program Files\\x", 18), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds.get(), "Identifier", "Count", -12), KO_OK);
  ds.reset();
  // Sections stand in the order they were first set, not sorted, with one blank line between them.
  // Backslashes and commas are written as they are.
  EXPECT_EQ(read_file(file_),
            "[FirewallRules]\nRule_1=" + rule +
                "\n\n[Paths]\nWin=C:\\Program Files\\x\n\n[Identifier]\nCount=-12\n");
}

// Values of arbitrary bytes survive the file: each is written, the
// datastore released, and a fresh one reads the same bytes back.
TEST_F(IniDs, ArbitraryBytesSurviveTheFile) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  // Each value holds something that a line-based text format could lose or misread: raw newlines,
  // blanks at the edges, quotes, text that looks like an escape, an empty value, or bytes that are
  // not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AllBytes", all_bytes},
      {"Injection", "v\n[Other]\nInjected=1"},
      {"EdgeBlanks", "  padded\t "},
      {"QuotedLooking", "\"quoted\""},
      {"EscapeLooking", "\\x41 and \\\\"},
      {"HalfQuote", "\"open"},
      {"Empty", ""},
      {"Utf8", "gr\xc3\xbc\xc3\x9f"},
      {"BadUtf8", "a\xc3(b\xff"},
      {"CarriageReturn", "a\rb"},
      {"Hash", "# not a comment"},
  };
  ds_ptr ds = open();
  for (const auto &[key, value] : cases) {
    // The size is passed along because all_bytes starts with a zero byte; taken as a C string it
    // would be empty.
    ASSERT_EQ(ko_ds_set_blob(ds.get(), "Values", key.c_str(), value.data(), value.size()), KO_OK)
        << key;
  }
  variant_ptr d = make_double(-0.1);
  variant_ptr t = make_table();
  ASSERT_EQ(ko_ds_set_variant(ds.get(), "Values", "Double", d.get()), KO_OK);
  ASSERT_EQ(ko_ds_set_variant(ds.get(), "Values", "Table", t.get()), KO_OK);
  // The release has to come before the next open. With ds = open() alone, the new datastore would
  // be opened before the old one had written the file.
  ds.reset();
  // Had the newline in the Injection value been written raw, a line starting with [Other] would be
  // found here.
  EXPECT_EQ(read_file(file_).find("\n[Other]"), std::string::npos);
  ds = open();
  for (const auto &[key, value] : cases) {
    EXPECT_EQ(get_blob(ds.get(), "Values", key.c_str()), value) << key;
  }
  int64_t injected = 0;
  // The code for a missing path, not a missing key, shows that no section Other came into being.
  EXPECT_EQ(ko_ds_get_int64(ds.get(), "Other", "Injected", &injected), KO_ERROR_DS_PATH_NOT_FOUND);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_ds_get_variant(ds.get(), "Values", "Double", KO_VARTYPE_DOUBLE, &v), KO_OK);
  variant_ptr got_d(v);
  EXPECT_TRUE(equal(got_d.get(), d.get()));
  // With KO_VARTYPE_NULL as the wanted type the table still comes back as a table, equal to the
  // one stored.
  ASSERT_EQ(ko_ds_get_variant(ds.get(), "Values", "Table", KO_VARTYPE_NULL, &v), KO_OK);
  variant_ptr got_t(v);
  EXPECT_TRUE(equal(got_t.get(), t.get()));
}

// The file the datastore reads is the one it writes, also for a name
// outside ASCII.
TEST_F(IniDs, AFileNamedOutsideAsciiIsReadBackFromTheSameFile) {
  const std::string file = dir_.file("r\xc3\xa8gles.ini");
  ds_ptr ds = open(0, file);
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(ko_ds_set_int(ds.get(), "S", "K", 7), KO_OK);
  // ds.release() gives up ownership, so the result of the release can be checked and the smart
  // pointer does not release a second time.
  ASSERT_EQ(ko_ds_database_release(ds.release()), KO_OK);
  ds = open(0, file);
  ASSERT_NE(ds, nullptr);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds.get(), "S", "K", &v), KO_OK);
  EXPECT_EQ(v, 7);
}

TEST_F(IniDs, IntegersAreDecimalTextAndReadWithAutomaticBase) {
  ds_ptr ds = open();
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_variant_create_from_uint64(UINT64_MAX, &v), KO_OK);
  variant_ptr max(v);
  ASSERT_EQ(ko_ds_set_variant(ds.get(), "N", "Max", max.get()), KO_OK);
  ds.reset();
  // The 64 bits are written as a signed number: UINT64_MAX has every bit set, which reads as -1.
  EXPECT_EQ(read_file(file_), "[N]\nMax=-1\n");
  // The text is written by hand to cover forms the datastore did not produce here: blanks around
  // the equals sign, 0x1F (16 + 15 = 31), a leading zero for octal (010 = 8), and text without
  // digits, which reads as 0 with KO_OK.
  write_file(file_, "[N]\nMax=-1\nHex = 0x1F \nOct=010\nText=abc\nWide=70000\n");
  ds = open();
  ASSERT_EQ(ko_ds_get_variant(ds.get(), "N", "Max", KO_VARTYPE_UINT64, &v), KO_OK);
  variant_ptr got(v);
  int64_t i64 = 0;
  EXPECT_EQ(ko_variant_get_int64(v, &i64), KO_OK);
  EXPECT_EQ(i64, -1);
  int32_t i32 = 0;
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "N", "Hex", &i32), KO_OK);
  EXPECT_EQ(i32, 31);
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "N", "Oct", &i32), KO_OK);
  EXPECT_EQ(i32, 8);
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "N", "Text", &i32), KO_OK);
  EXPECT_EQ(i32, 0);
  int16_t i16 = 0;
  EXPECT_EQ(ko_ds_get_int16(ds.get(), "N", "Wide", &i16), KO_OK);
  // 70000 - 65536 = 4464 is what remains; the read still answers KO_OK, so a caller gets no sign
  // of the cut.
  EXPECT_EQ(i16, static_cast<int16_t>(70000));  // cut to 16 bits
}

TEST_F(IniDs, NamesTheFileCannotCarryAreRefused) {
  ds_ptr ds = open();
  // Written as they are, these keys could not be told from the file's own syntax, or would lose
  // their edge blanks when read. Blanks inside a key are fine, as the set further down shows.
  for (const char *key : {"a=b", "line\nbreak", "#comment", "[section", " lead", "trail "}) {
    EXPECT_EQ(ko_ds_set_int(ds.get(), "S", key, 1), KO_ERROR_DS_WRITE_FAILED) << key;
  }
  EXPECT_EQ(ko_ds_set_int(ds.get(), "S]x", "K", 1), KO_ERROR_DS_WRITE_FAILED);
  EXPECT_EQ(ko_ds_set_int(ds.get(), "S\nx", "K", 1), KO_ERROR_DS_WRITE_FAILED);
  ASSERT_EQ(ko_ds_set_int(ds.get(), "Path\\With\\Backslashes", "Key With Blanks", 1), KO_OK);
  ds.reset();
  ds = open();
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds.get(), "Path\\With\\Backslashes", "Key With Blanks", &v), KO_OK);
  EXPECT_EQ(v, 1);
}

TEST_F(IniDs, RemovalCodes) {
  ds_ptr ds = open();
  ASSERT_EQ(ko_ds_set_int(ds.get(), "S", "A", 1), KO_OK);
  ASSERT_EQ(ko_ds_set_int(ds.get(), "S", "B", 2), KO_OK);
  // A missing path gives the same code whether the whole path or one value is to be removed.
  EXPECT_EQ(ko_ds_rem(ds.get(), "Absent", nullptr, 1), KO_ERROR_DS_PATH_NOT_FOUND);
  EXPECT_EQ(ko_ds_rem(ds.get(), "Absent", "A", 0), KO_ERROR_DS_PATH_NOT_FOUND);
  ASSERT_EQ(ko_ds_rem(ds.get(), "S", "A", 0), KO_OK);
  ds.reset();
  EXPECT_EQ(read_file(file_), "[S]\nB=2\n");
}

TEST_F(IniDs, PathsOfTheLimitOrLongerAreRefusedWhole) {
  std::string base = dir_.file("");
  // The filler makes up the exact length: base, then the letters, then 4 characters for the
  // extension give 259, the longest path accepted.
  std::string fits = base + std::string(259 - base.size() - 4, 'a') + ".ini";
  ASSERT_EQ(fits.size(), 259u);
  ds_ptr ds = open(1, fits);
  ASSERT_NE(ds, nullptr);
  ds.reset();
  EXPECT_TRUE(exists(fits));

  std::string too_long = dir_.file("deeper/") + std::string(260, 'b') + ".ini";
  std::string exact = base + std::string(260 - base.size() - 4, 'c') + ".ini";
  ASSERT_EQ(exact.size(), 260u);
  for (const std::string &path : {exact, too_long}) {
    ko_ds_t *refused = nullptr;
    EXPECT_EQ(ko_ds_ini_open(path.c_str(), 1, &refused), KO_ERROR_CONVERSION_FAILED);
    EXPECT_EQ(refused, nullptr);
  }
  // The refusal comes before any folder is made, so a path that is too long leaves nothing behind.
  EXPECT_FALSE(exists(dir_.file("deeper")));
}

TEST_F(IniDs, AWriteBackThatFailsIsReported) {
  const std::string file = dir_.file("gone/rules.ini");
  ds_ptr ds = open(0, file);
  ASSERT_EQ(ko_ds_set_int(ds.get(), "S", "K", 1), KO_OK);
  // The open made this folder; taking it away leaves the write at release with nowhere to put the
  // file.
  std::filesystem::remove_all(dir_.file("gone"));
  EXPECT_EQ(ko_ds_database_release(ds.release()), KO_ERROR_PLATFORM_CALL_FAILED);
}

TEST(IniDsOpen, AFolderThatCannotBeMadeAnswersCreateFailed) {
  TempDir dir;
  // A plain file takes the name that the open would need for a folder.
  write_file(dir.file("plain"), "a file, not a folder");
  ko_ds_t *ds = nullptr;
  EXPECT_EQ(ko_ds_ini_open(dir.file("plain/rules.ini").c_str(), 0, &ds), KO_ERROR_DS_CREATE_FAILED);
  EXPECT_EQ(ds, nullptr);
  EXPECT_EQ(ko_ds_ini_open(nullptr, 0, &ds), KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
