/*
 * Puts a C interface of opaque handles over a pugixml document. A node handle is pugixml's own
 * node pointer under another type, so handles cost nothing to make and live only as long as their
 * node. Loading fills the document, the node functions walk or change it in place, and saving
 * builds the whole text in memory before the target file is touched. Functions that construct,
 * load, save, add nodes or set text catch std::bad_alloc and answer KO_ERROR_NO_MEMORY.
 */
#include "ko_xml.h"

#include <new>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "ko_utils_replace.h"
#include "ko_xml_file.h"

struct ko_xml_s {
  // Owns the memory of all its nodes and texts; resetting it invalidates every handle given out
  // before.
  pugi::xml_document doc;
};

namespace {

// Whitespace-only text is kept when it is an element's only child, so a
// value made of blanks reads back as it was written.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// The reverse of to_handle. The pointer is taken as it is, so a handle to a deleted node cannot be
// detected here.
pugi::xml_node to_node(ko_xml_node_t *handle) {
  return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct *>(handle));
}

ko_xml_node_t *to_handle(pugi::xml_node node) {
  return reinterpret_cast<ko_xml_node_t *>(node.internal_object());
}

bool is_text(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Steps over text, comments and declarations. Together with next_element it makes the walk that
// shows callers only elements.
pugi::xml_node first_element(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

pugi::xml_node next_element(pugi::xml_node node) {
  for (pugi::xml_node next = node.next_sibling(); next; next = next.next_sibling()) {
    if (next.type() == pugi::node_element) return next;
  }
  return {};
}

// Takes the first match in document order, comparing case-sensitively. Later siblings of the same
// name are reached through ko_xml_node_get_next_sibling.
pugi::xml_node child_element(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child = first_element(node); child; child = next_element(child)) {
    if (name == child.name()) return child;
  }
  return {};
}

// Bytes from 0x80 up are accepted without decoding, so names with UTF-8 letters pass.
bool name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool name_char(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An element name that the writer would put out as it is and the parser
// would read back: anything else would make the saved file unreadable.
bool valid_name(const char *name) {
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  // An empty name fails here too, as its first byte is the NUL.
  if (!name_start(*p)) return false;
  for (++p; *p; ++p) {
    if (!name_char(*p)) return false;
  }
  return true;
}

// Collects the saved text, up to a bound: the text is dropped, and the save
// refused, as soon as it would grow past it.
class BoundedWriter : public pugi::xml_writer {
 public:
  explicit BoundedWriter(std::size_t bound) : bound_(bound) {}
  // pugixml delivers the text in several chunks and offers no way to stop it from here, hence the
  // flag that makes the remaining calls do nothing. Without it, a chunk after the drop would fit
  // again and be kept.
  void write(const void *data, std::size_t size) override {
    if (over_) return;
    // Subtracting avoids an overflowing sum, and text_ never exceeds the bound. With a bound of
    // 100 and 90 bytes held, a chunk of 10 is kept and one of 11 ends the collection.
    if (size > bound_ - text_.size()) {
      over_ = true;
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(text_);
      return;
    }
    text_.append(static_cast<const char *>(data), size);
  }
  bool over() const { return over_; }
  const std::string &text() const { return text_; }

 private:
  std::size_t bound_;
  bool over_ = false;
  std::string text_;
};

int load_result(ko_xml_t *xml, const pugi::xml_parse_result &result) {
  // A file without any element (empty, or a declaration only) is an empty
  // document rather than an error: that is what construct and save leave.
  if (result.status == pugi::status_ok || result.status == pugi::status_no_document_element) {
    return KO_OK;
  }
  // A failed parse can leave the part read so far in the tree; it is dropped so that callers never
  // see half a document.
  xml->doc.reset();
  if (result.status == pugi::status_out_of_memory) return KO_ERROR_NO_MEMORY;
  if (result.status == pugi::status_file_not_found) return KO_ERROR_XML_FILE_NOT_FOUND;
  if (result.status == pugi::status_io_error) return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_ERROR_INTERNAL;
}

}  // namespace

extern "C" {

int ko_xml_create(ko_xml_t **xml) {
  if (!xml) return KO_ERROR_BAD_ARGUMENT;
  *xml = new (std::nothrow) ko_xml_t;
  return *xml ? KO_OK : KO_ERROR_NO_MEMORY;
}

int ko_xml_release(ko_xml_t *xml) {
  if (!xml) return KO_ERROR_BAD_ARGUMENT;
  delete xml;
  return KO_OK;
}

// Discards the old content first, so earlier node handles become invalid even when the call fails.
int ko_xml_construct(ko_xml_t *xml) {
  if (!xml) return KO_ERROR_BAD_ARGUMENT;
  try {
    xml->doc.reset();
    pugi::xml_node decl = xml->doc.append_child(pugi::node_declaration);
    // pugixml answers a failed append with a null attribute whose set_value returns false, so this
    // one condition covers each step.
    if (!decl || !decl.append_attribute("version").set_value("1.0") ||
        !decl.append_attribute("encoding").set_value("UTF-8")) {
      xml->doc.reset();
      return KO_ERROR_NO_MEMORY;
    }
  } catch (const std::bad_alloc &) {
    xml->doc.reset();
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_xml_load_from_file(ko_xml_t *xml, const char *path) {
  if (!xml || !path || !*path) return KO_ERROR_BAD_ARGUMENT;
  try {
    pugi::xml_parse_result result;
    // Two answers come back: rc tells whether the file could be reached, result how the parse
    // went. result means something only when rc is KO_OK.
    const int rc = ko::xml::load_regular_file(xml->doc, path, kParseFlags, result);
    if (rc != KO_OK) {
      // The document may still hold what was loaded earlier, so it is emptied on this path as
      // well.
      xml->doc.reset();
      return rc;
    }
    return load_result(xml, result);
  } catch (const std::bad_alloc &) {
    xml->doc.reset();
    return KO_ERROR_NO_MEMORY;
  }
}

int ko_xml_load_from_buffer(ko_xml_t *xml, const char *text, size_t len) {
  if (!xml || (!text && len)) return KO_ERROR_BAD_ARGUMENT;
  try {
    // load_buffer parses a copy, so the caller may free text afterwards. A length of 0 yields an
    // empty document and KO_OK.
    return load_result(xml, xml->doc.load_buffer(text ? text : "", len, kParseFlags));
  } catch (const std::bad_alloc &) {
    xml->doc.reset();
    return KO_ERROR_NO_MEMORY;
  }
}

int ko_xml_save_to_file(ko_xml_t *xml, const char *path) {
  if (!xml || !path || !*path) return KO_ERROR_BAD_ARGUMENT;
  try {
    BoundedWriter out(KO_XML_SAVE_MAX);
    xml->doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    // Checked before the replacement, so a text that is too long leaves the existing file alone.
    if (out.over()) return KO_ERROR_BUFFER_CAPACITY;
    int rc = ko_replace_file(path, out.text().data(), out.text().size());
    // The arguments were checked above, so a bad-argument answer from the replacement is reported
    // as a file that could not be written.
    return rc == KO_ERROR_BAD_ARGUMENT ? KO_ERROR_PLATFORM_CALL_FAILED : rc;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Visits nodes in document order, with depth following each step down or up. For a root element a
// holding b, a is seen at 1 and b at 2, so the answer is 2.
int ko_xml_get_depth(ko_xml_t *xml) {
  if (!xml) return -1;
  // Walked without recursion: the document may be nested arbitrarily deep.
  const pugi::xml_node root = xml->doc;
  int depth = 1;
  int deepest = 0;
  pugi::xml_node n = root.first_child();
  while (n) {
    // Text and comments are visited too but do not count: an element holding only text adds no
    // level below itself.
    if (n.type() == pugi::node_element && depth > deepest) deepest = depth;
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling. Arriving at the document node means that everything
    // was visited.
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) break;
    n = n.next_sibling();
  }
  return deepest;
}

ko_xml_node_t *ko_xml_get_node(ko_xml_t *xml) {
  return xml ? to_handle(xml->doc) : nullptr;
}

// Goes down one component at a time without going back: if the first a has no b but a second a
// does, "a/b" is not found. An empty path answers the starting node.
ko_xml_node_t *ko_xml_node_search_by_path(ko_xml_node_t *node, const char *path) {
  if (!node || !path) return nullptr;
  pugi::xml_node current = to_node(node);
  std::string_view rest(path);
  while (current && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty components are skipped, so "/a//b/" finds the same node as "a/b".
    if (!name.empty()) current = child_element(current, name);
  }
  return current ? to_handle(current) : nullptr;
}

ko_xml_node_t *ko_xml_node_get_child_by_name(ko_xml_node_t *node, const char *name) {
  if (!node || !name) return nullptr;
  pugi::xml_node child = child_element(to_node(node), name);
  return child ? to_handle(child) : nullptr;
}

ko_xml_node_t *ko_xml_node_get_first_child(ko_xml_node_t *node) {
  if (!node) return nullptr;
  pugi::xml_node child = first_element(to_node(node));
  return child ? to_handle(child) : nullptr;
}

ko_xml_node_t *ko_xml_node_get_next_sibling(ko_xml_node_t *node) {
  if (!node) return nullptr;
  pugi::xml_node next = next_element(to_node(node));
  return next ? to_handle(next) : nullptr;
}

// Walks the children on each call, so the cost grows with their number.
int ko_xml_node_get_child_count(ko_xml_node_t *node) {
  if (!node) return -1;
  int count = 0;
  for (pugi::xml_node child = first_element(to_node(node)); child; child = next_element(child)) {
    ++count;
  }
  return count;
}

const char *ko_xml_node_get_name(ko_xml_node_t *node) {
  return node ? to_node(node).name() : nullptr;
}

// An empty element, or one with only comments, answers 1, and so does one mixing text with child
// elements. Only child elements without text answer 0, as does any node that is no element, such
// as the document.
int ko_xml_node_has_data(ko_xml_node_t *node) {
  if (!node) return 0;
  pugi::xml_node n = to_node(node);
  if (n.type() != pugi::node_element) return 0;
  bool has_element = false;
  for (pugi::xml_node child = n.first_child(); child; child = child.next_sibling()) {
    if (is_text(child)) return 1;
    if (child.type() == pugi::node_element) has_element = true;
  }
  return has_element ? 0 : 1;
}

const char *ko_xml_node_get_data(ko_xml_node_t *node) {
  if (!ko_xml_node_has_data(node)) return nullptr;
  // Reads the first text child only: text split by a child element gives the part before it. An
  // element without text gives "", not null.
  return to_node(node).text().get();
}

const char *ko_xml_node_attribute_get(ko_xml_node_t *node, const char *name) {
  if (!node || !name) return nullptr;
  pugi::xml_attribute attr = to_node(node).attribute(name);
  return attr ? attr.value() : nullptr;
}

// The new element goes after the existing children. node is set only on success, and the handle
// belongs to the document.
int ko_xml_node_create(ko_xml_node_t *parent, const char *name, ko_xml_node_t **node) {
  if (!parent || !name || !node || !valid_name(name)) return KO_ERROR_BAD_ARGUMENT;
  pugi::xml_node p = to_node(parent);
  // Only the document and elements can take children.
  if (p.type() != pugi::node_element && p.type() != pugi::node_document) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  try {
    pugi::xml_node child = p.append_child(name);
    if (!child) return KO_ERROR_NO_MEMORY;
    *node = to_handle(child);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_xml_node_set_data(ko_xml_node_t *node, const char *text) {
  if (!node || !text) return KO_ERROR_BAD_ARGUMENT;
  pugi::xml_node n = to_node(node);
  if (n.type() != pugi::node_element) return KO_ERROR_BAD_ARGUMENT;
  try {
    // Changes the first text child, the one ko_xml_node_get_data reads, or adds one when there is
    // none. pugixml copies the text and escapes it when saving.
    return n.text().set(text) ? KO_OK : KO_ERROR_NO_MEMORY;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Handles to the node and to anything below it are invalid afterwards. A caller walking siblings
// must fetch the next one before deleting.
int ko_xml_node_delete(ko_xml_node_t *node) {
  if (!node) return KO_ERROR_BAD_ARGUMENT;
  pugi::xml_node n = to_node(node);
  pugi::xml_node parent = n.parent();
  // The document node is the one without a parent, which is how deleting the root is refused.
  if (!parent) return KO_ERROR_BAD_ARGUMENT;
  return parent.remove_child(n) ? KO_OK : KO_ERROR_INTERNAL;
}

int ko_xml_node_release(ko_xml_node_t *node) {
  return node ? KO_OK : KO_ERROR_BAD_ARGUMENT;
}

}  // extern "C"
