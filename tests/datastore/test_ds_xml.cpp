// The XML-file datastore: what reaches the file, read back by a fresh
// datastore and by the XML library itself.
#include "ds_test_util.h"
#include "ko/ko_ds_xml.h"
#include "ko_xml.h"

namespace {

using namespace dstest;

// Each test gets its own temporary folder and a config.xml path in it, where nothing exists until
// a test opens or writes it. Changes go through a datastore handle and are then checked in the
// file itself, with text_in_file, read_file or a fresh handle, so that a change kept only in
// memory cannot pass for a saved one.
class XmlDs : public ::testing::Test {
 protected:
  // EXPECT is used because fatal assertions need a function that returns void. After a failed open
  // the test goes on with whatever the call left in ds, which starts as null.
  ds_ptr open() {
    ko_ds_t *ds = nullptr;
    EXPECT_EQ(ko_ds_xml_open(file_.c_str(), &ds), KO_OK);
    return ds_ptr(ds);
  }

  // The text of the element at path in the file, as the XML library reads it.
  std::string text_in_file(const char *path) {
    ko_xml_t *xml = nullptr;
    EXPECT_EQ(ko_xml_create(&xml), KO_OK);
    EXPECT_EQ(ko_xml_load_from_file(xml, file_.c_str()), KO_OK);
    ko_xml_node_t *node = ko_xml_node_search_by_path(ko_xml_get_node(xml), path);
    std::string out =
        node ? (ko_xml_node_get_data(node) ? ko_xml_node_get_data(node) : "<none>") : "<missing>";
    if (node) out += cat("#", ko_xml_node_get_child_count(node));
    ko_xml_release(xml);
    return out;
  }

  // Must stay declared before file_, whose initializer calls it: members are initialized in
  // declaration order.
  TempDir dir_;
  std::string file_ = dir_.file("config.xml");
};

TEST_F(XmlDs, OpeningAMissingFileCreatesIt) {
  ASSERT_FALSE(exists(file_));
  ds_ptr ds = open();
  EXPECT_TRUE(exists(file_));
  ko_xml_t *xml = nullptr;
  ASSERT_EQ(ko_xml_create(&xml), KO_OK);
  EXPECT_EQ(ko_xml_load_from_file(xml, file_.c_str()), KO_OK);
  // The node asked here is the document above the top element, so 0 means the new file parses but
  // holds no element yet.
  EXPECT_EQ(ko_xml_node_get_child_count(ko_xml_get_node(xml)), 0);
  ko_xml_release(xml);
}

TEST_F(XmlDs, AReadOnlyDatastoreNeverWritesItsFile) {
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_xml_open_read_only(file_.c_str(), &raw), KO_OK);
  ds_ptr missing(raw);
  EXPECT_FALSE(exists(file_));  // a missing file reads as an empty document
  int64_t number = 0;
  EXPECT_EQ(ko_ds_get_int64(missing.get(), "A", "B", &number), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(ko_ds_set_int(missing.get(), "A", "B", 1), KO_ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(exists(file_));
  missing.reset();

  {
    // The block closes the writer before the read-only open, so the 42 read below can only come
    // from the file.
    ds_ptr writer = open();
    ASSERT_EQ(ko_ds_set_int(writer.get(), "A", "B", 42), KO_OK);
  }
  ASSERT_EQ(ko_ds_xml_open_read_only(file_.c_str(), &raw), KO_OK);
  ds_ptr reader(raw);
  EXPECT_EQ(ko_ds_get_int64(reader.get(), "A", "B", &number), KO_OK);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(ko_ds_rem(reader.get(), "A", "B", 0), KO_ERROR_NOT_SUPPORTED);
  // The refused removal must have left the saved node in place, not just returned its error.
  EXPECT_EQ(text_in_file("A/B"), "42#0");
  // A missing file is accepted in this mode, an empty name is not.
  EXPECT_EQ(ko_ds_xml_open_read_only("", &raw), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(XmlDs, SetCreatesTheNodesAndASecondSetOnlyReplacesTheText) {
  ds_ptr ds = open();
  // The backslash separates levels, so path A\B with key C becomes three nested elements, A/B/C.
  ASSERT_EQ(ko_ds_set_int(ds.get(), "A\\B", "C", -7), KO_OK);
  EXPECT_EQ(text_in_file("A/B/C"), "-7#0");
  // The length counts all 9 characters, outer blanks included. Markup characters and blanks must
  // both survive saving and parsing.
  ASSERT_EQ(ko_ds_set_str(ds.get(), "A\\B", "C", " <x> & y ", 9), KO_OK);
  // One child shows that the second set reused C; an added sibling would make this "#2".
  EXPECT_EQ(text_in_file("A/B"), "<none>#1");
  EXPECT_EQ(text_in_file("A/B/C"), " <x> & y #0");
  ds.reset();
  ds = open();
  EXPECT_EQ(get_str(ds.get(), "A\\B", "C"), " <x> & y ");
}

TEST_F(XmlDs, ValuesWithoutATextFormChangeNothing) {
  ds_ptr ds = open();
  ASSERT_EQ(ko_ds_set_int(ds.get(), "A", "K", 1), KO_OK);
  const std::string before = read_file(file_);
  variant_ptr t = make_table();
  variant_ptr d = make_double(1.5);
  ko_variant_t *null_value = nullptr;
  ASSERT_EQ(ko_variant_create(&null_value), KO_OK);
  variant_ptr n(null_value);
  // The three refused values aim at a path that does not exist yet, so nodes made before the value
  // was looked at would remain as A/New.
  EXPECT_EQ(ko_ds_set_variant(ds.get(), "A\\New", "T", t.get()), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_ds_set_variant(ds.get(), "A\\New", "D", d.get()), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_ds_set_variant(ds.get(), "A\\New", "N", n.get()), KO_ERROR_UNSUPPORTED_VALUE);
  // A later good set must not carry nodes of the refused ones into the file.
  ASSERT_EQ(ko_ds_set_int(ds.get(), "A", "K", 1), KO_OK);
  // Comparing whole files works because the set just before stores the same 1 again.
  EXPECT_EQ(read_file(file_), before);

  ko_variant_t *v = nullptr;
  // K holds a readable 1, so both refusals come from the wanted type alone, and each type has its
  // own error code.
  EXPECT_EQ(ko_ds_get_variant(ds.get(), "A", "K", KO_VARTYPE_DOUBLE, &v),
            KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_ds_get_variant(ds.get(), "A", "K", KO_VARTYPE_TABLE, &v), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(XmlDs, AFailedNodeCreationWritesNothingAnywhere) {
  ds_ptr ds = open();
  ASSERT_EQ(ko_ds_set_int(ds.get(), "A", "K", 1), KO_OK);
  const std::string before = read_file(file_);
  // "bad name" cannot be an element name: the walk must not go on and put
  // the key under A or at the root instead.
  EXPECT_EQ(ko_ds_set_int(ds.get(), "A\\New\\bad name\\Deep", "K2", 2), KO_ERROR_BAD_ARGUMENT);
  // Here the path exists and only the key is no element name, since it begins with a digit.
  EXPECT_EQ(ko_ds_set_int(ds.get(), "A", "9key", 3), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(read_file(file_), before);
  ko_ds_iterator_t *it = nullptr;
  // An unchanged file does not prove that the tree in memory is unchanged. Listing A through the
  // same handle shows that New, a valid name ahead of the bad one, was not left behind either.
  ASSERT_EQ(ko_ds_iterator_create(ds.get(), 1, "A", &it), KO_OK);
  iterator_ptr owned(it);
  int end = 0;
  EXPECT_EQ(drain(it, &end), (std::vector<std::string>{"K"}));
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds.get(), "A", "K2", &v), KO_ERROR_DS_KEY_NOT_FOUND);
}

TEST_F(XmlDs, GetReadsTextsAndIntegersOfHandWrittenFiles) {
  write_file(file_,
             "<?xml version=\"1.0\"?>\n<Configuration><InstallPath>/opt/Quarno/agent"
             "</InstallPath><Port>0x1F</Port><Mode>010</Mode><Name>abc</Name>"
             "<Section><Inner>1</Inner></Section></Configuration>\n");
  ds_ptr ds = open();
  EXPECT_EQ(get_str(ds.get(), "Configuration", "InstallPath"), "/opt/Quarno/agent");
  int32_t n = 0;
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "Configuration", "Port", &n), KO_OK);
  // Integers are read with their C prefixes: 0x1F is 1 * 16 + 15 = 31, and 010 below is octal, so
  // 8. Text without digits, such as abc, reads as 0 and is no error.
  EXPECT_EQ(n, 31);
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "Configuration", "Mode", &n), KO_OK);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(ko_ds_get_int32(ds.get(), "Configuration", "Name", &n), KO_OK);
  EXPECT_EQ(n, 0);
  int64_t v = 0;
  // Section holds an element and no text of its own, which is a failed read and not a zero.
  EXPECT_EQ(ko_ds_get_int64(ds.get(), "Configuration", "Section", &v), KO_ERROR_DS_READ_FAILED);
}

TEST_F(XmlDs, RemovingAMissingNodeDoesNotSave) {
  const std::string text = "<R><A><B>1</B></A><C>2</C></R>";
  write_file(file_, text);
  ds_ptr ds = open();
  // A null key with flag 1 names the node at the path itself; a key with flag 0 names one child of
  // it. Removing what is not there succeeds in both forms.
  EXPECT_EQ(ko_ds_rem(ds.get(), "R\\Absent", nullptr, 1), KO_OK);
  EXPECT_EQ(ko_ds_rem(ds.get(), "R\\A", "Absent", 0), KO_OK);
  // The hand-written bytes are compared exactly, so a save that laid the text out differently
  // would show.
  EXPECT_EQ(read_file(file_), text);
  // B goes together with its parent A, which leaves C as the one child of R.
  ASSERT_EQ(ko_ds_rem(ds.get(), "R\\A", nullptr, 1), KO_OK);
  EXPECT_EQ(text_in_file("R"), "<none>#1");
  ASSERT_EQ(ko_ds_rem(ds.get(), "R", "C", 0), KO_OK);
  EXPECT_EQ(text_in_file("R"), "#0");
}

TEST_F(XmlDs, ChangesThatDoNotReachTheFileAreReported) {
  const std::string file = dir_.file("gone/config.xml");
  std::filesystem::create_directories(dir_.file("gone"));
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds_ptr ds(raw);
  // This first set succeeds while the folder exists, so the errors below come from the folder's
  // removal.
  ASSERT_EQ(ko_ds_set_int(ds.get(), "A", "K", 1), KO_OK);
  std::filesystem::remove_all(dir_.file("gone"));
  EXPECT_EQ(ko_ds_set_int(ds.get(), "A", "L", 2), KO_ERROR_PLATFORM_CALL_FAILED);
  // K must still be in memory for this to fail: removing a missing node would return KO_OK without
  // trying to save.
  EXPECT_EQ(ko_ds_rem(ds.get(), "A", "K", 0), KO_ERROR_PLATFORM_CALL_FAILED);
}

TEST_F(XmlDs, TheIteratorNamesEveryChildWhateverTheFlag) {
  // The three children differ in kind: one with text, one with an element inside, one with
  // nothing. They are expected in document order.
  write_file(file_, "<R><Leaf>1</Leaf><Path><X>1</X></Path><Empty/></R>");
  ds_ptr ds = open();
  for (ko_bool_t flag : {ko_bool_t{0}, ko_bool_t{1}}) {
    ko_ds_iterator_t *it = nullptr;
    ASSERT_EQ(ko_ds_iterator_create(ds.get(), flag, "R", &it), KO_OK);
    iterator_ptr owned(it);
    int end = 0;
    EXPECT_EQ(drain(it, &end), (std::vector<std::string>{"Leaf", "Path", "Empty"}));
    EXPECT_EQ(end, KO_ERROR_NO_MORE_ITEMS);
  }
  ko_ds_iterator_t *it = nullptr;
  ASSERT_EQ(ko_ds_iterator_create(ds.get(), 0, "R\\Leaf", &it), KO_OK);
  iterator_ptr owned(it);
  int end = 0;
  // The text of a leaf is no child, so the iterator is made and ends at once. A path that does not
  // exist fails earlier, when the iterator is created.
  EXPECT_TRUE(drain(it, &end).empty());
  EXPECT_EQ(end, KO_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ko_ds_iterator_create(ds.get(), 0, "R\\Absent", &it), KO_ERROR_DS_PATH_NOT_FOUND);
}

TEST_F(XmlDs, AFileThatIsNoXmlIsNotOpened) {
  // The closing tag does not match the element that is open, so the parser must reject the whole
  // file.
  write_file(file_, "<R><unclosed></R>");
  ko_ds_t *ds = nullptr;
  EXPECT_EQ(ko_ds_xml_open(file_.c_str(), &ds), KO_ERROR_INTERNAL);
  // A failed open leaves the caller's pointer null, so there is nothing to release.
  EXPECT_EQ(ds, nullptr);
  EXPECT_EQ(ko_ds_xml_open("", &ds), KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
