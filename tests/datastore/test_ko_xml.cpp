// The XML library as its callers use it: a manifest read from memory and
// walked entry by entry, documents made, saved and loaded again.
#include <cstring>

#include "ds_test_util.h"
#include "ko_xml.h"

namespace {

using namespace dstest;

// Owns one document for a scope. The destructor releases it even when a fatal assertion leaves the
// test early.
struct XmlDoc {
  // xml is set to null by its initializer before this body runs, although it is declared further
  // down.
  XmlDoc() { EXPECT_EQ(ko_xml_create(&xml), KO_OK); }
  ~XmlDoc() { ko_xml_release(xml); }
  ko_xml_t *xml = nullptr;
};

TEST(KoXml, AManifestIsWalkedEntryByEntry) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<MsgbusAuthManifest>\n  <!-- entries -->\n"
      "  <MsgbusAuth Name=\"kosvc\" SHA256=\"00ff\"><AuthRule>User==root</AuthRule></MsgbusAuth>\n"
      "  text between\n"
      "  <MsgbusAuth Aliases=\"old\"/>\n  <Other/>\n</MsgbusAuthManifest>\n";
  XmlDoc doc;
  ASSERT_EQ(ko_xml_load_from_buffer(doc.xml, text.data(), text.size()), KO_OK);
  // This is the document node above the top element, so search paths begin with the name of the
  // top element.
  ko_xml_node_t *root = ko_xml_get_node(doc.xml);
  // Two entries have this name; the search returns the first in document order.
  ko_xml_node_t *entry = ko_xml_node_search_by_path(root, "MsgbusAuthManifest/MsgbusAuth");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(ko_xml_node_attribute_get(entry, "Name"), "kosvc");
  EXPECT_STREQ(ko_xml_node_attribute_get(entry, "SHA256"), "00ff");
  // An absent attribute is null and not an empty string, so callers can tell the two apart.
  EXPECT_EQ(ko_xml_node_attribute_get(entry, "Aliases"), nullptr);
  EXPECT_STREQ(ko_xml_node_get_data(ko_xml_node_get_child_by_name(entry, "AuthRule")),
               "User==root");
  ko_xml_node_t *second = ko_xml_node_get_next_sibling(entry);  // text and comments skipped
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(ko_xml_node_attribute_get(second, "Aliases"), "old");
  EXPECT_EQ(ko_xml_node_get_child_by_name(second, "AuthRule"), nullptr);
  ko_xml_node_t *third = ko_xml_node_get_next_sibling(second);
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(ko_xml_node_get_name(third), "Other");
  EXPECT_EQ(ko_xml_node_get_next_sibling(third), nullptr);
  EXPECT_EQ(ko_xml_node_search_by_path(root, "MsgbusAuthManifest/Absent"), nullptr);
}

TEST(KoXml, LoadingAnswersWhyItFailed) {
  TempDir dir;
  XmlDoc doc;
  EXPECT_EQ(ko_xml_load_from_file(doc.xml, dir.file("absent.xml").c_str()),
            KO_ERROR_XML_FILE_NOT_FOUND);
  const char bad[] = "<a><b></a>";
  // sizeof counts the terminating zero, so one is taken off and the parser gets the 10 characters
  // of markup.
  EXPECT_EQ(ko_xml_load_from_buffer(doc.xml, bad, sizeof bad - 1), KO_ERROR_INTERNAL);
  EXPECT_EQ(ko_xml_node_get_child_count(ko_xml_get_node(doc.xml)), 0);  // left empty
  // An empty buffer is a valid empty document, unlike malformed text.
  EXPECT_EQ(ko_xml_load_from_buffer(doc.xml, "", 0), KO_OK);
}

TEST(KoXml, ADocumentMadeHereSavesAndLoadsBack) {
  TempDir dir;
  const std::string file = dir.file("made.xml");
  {
    XmlDoc doc;
    // Prepares the new document before any node is added to it.
    ASSERT_EQ(ko_xml_construct(doc.xml), KO_OK);
    ko_xml_node_t *root = ko_xml_get_node(doc.xml);
    ko_xml_node_t *config = nullptr, *item = nullptr, *refused = nullptr;
    ASSERT_EQ(ko_xml_node_create(root, "Configuration", &config), KO_OK);
    ASSERT_EQ(ko_xml_node_create(config, "Item", &item), KO_OK);
    // Takes plain text. The markup characters are escaped on saving and restored on loading, so
    // callers do not escape them.
    ASSERT_EQ(ko_xml_node_set_data(item, "a < b & \"c\""), KO_OK);
    // Covers an empty name, a blank, a leading digit, a markup character and the slash that
    // separates path steps.
    for (const char *name : {"", "two words", "1st", "a<b", "a/b"}) {
      EXPECT_EQ(ko_xml_node_create(config, name, &refused), KO_ERROR_BAD_ARGUMENT) << name;
    }
    // The document node holds the whole tree and cannot be deleted like an element.
    EXPECT_EQ(ko_xml_node_delete(root), KO_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(ko_xml_save_to_file(doc.xml, file.c_str()), KO_OK);
  }
  XmlDoc doc;
  ASSERT_EQ(ko_xml_load_from_file(doc.xml, file.c_str()), KO_OK);
  ko_xml_node_t *item =
      ko_xml_node_search_by_path(ko_xml_get_node(doc.xml), "/Configuration//Item");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(ko_xml_node_get_data(item), "a < b & \"c\"");
  // Saving does not create missing folders.
  EXPECT_EQ(ko_xml_save_to_file(doc.xml, dir.file("no/such/folder.xml").c_str()),
            KO_ERROR_PLATFORM_CALL_FAILED);
}

// Load and save take the same UTF-8 name to the same file, whatever the
// platform's code page; only a regular file is loaded.
TEST(KoXml, FilesAreNamedByTheirUtf8PathAndMustBeRegular) {
  TempDir dir;
  const std::string file = dir.file("r\xc3\xa9glages \xe6\x97\xa5.xml");
  {
    XmlDoc doc;
    ASSERT_EQ(ko_xml_construct(doc.xml), KO_OK);
    ko_xml_node_t *node = nullptr;
    ASSERT_EQ(ko_xml_node_create(ko_xml_get_node(doc.xml), "Saved", &node), KO_OK);
    ASSERT_EQ(ko_xml_save_to_file(doc.xml, file.c_str()), KO_OK);
  }
  XmlDoc doc;
  ASSERT_EQ(ko_xml_load_from_file(doc.xml, file.c_str()), KO_OK);
  EXPECT_NE(ko_xml_node_search_by_path(ko_xml_get_node(doc.xml), "Saved"), nullptr);
  // A folder exists but is no regular file, so the answer differs from the one for a missing file.
  EXPECT_EQ(ko_xml_load_from_file(doc.xml, dir.path().c_str()), KO_ERROR_PLATFORM_CALL_FAILED);
#if defined(_WIN32)
  const char *device = "NUL";
#else
  const char *device = "/dev/null";
#endif
  EXPECT_EQ(ko_xml_load_from_file(doc.xml, device), KO_ERROR_PLATFORM_CALL_FAILED);
  // The document held the Saved element from the load above, so 0 shows that a failed load also
  // drops the earlier content.
  EXPECT_EQ(ko_xml_node_get_child_count(ko_xml_get_node(doc.xml)), 0);  // left empty
}

TEST(KoXml, DepthCountsLevelsOfElementsOnly) {
  // The last two cases put the deepest branch in different places. In the fourth it is r, c, d, e,
  // making 4, after a shallower one; in the fifth it comes first and a shallow d follows. A depth
  // taken from the first or the last branch alone would fail one of them.
  const struct Case {
    const char *text;
    int depth;
  } cases[] = {
      {"<?xml version=\"1.0\"?>", 0},       {"<r/>", 1},
      {"<r>text<!-- note --></r>", 1},      {"<r><a><b/></a><c><d><e/></d></c><f/></r>", 4},
      {"<r><a><b><c/></b></a><d/></r>", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ko_xml_t *xml = nullptr;
    ASSERT_EQ(ko_xml_create(&xml), KO_OK);
    ASSERT_EQ(ko_xml_load_from_buffer(xml, c.text, std::strlen(c.text)), KO_OK);
    EXPECT_EQ(ko_xml_get_depth(xml), c.depth);
    ko_xml_release(xml);
  }
  // -1 keeps a missing document apart from an empty one, whose depth is 0.
  EXPECT_EQ(ko_xml_get_depth(nullptr), -1);
}

}  // namespace
