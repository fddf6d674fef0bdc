// XML-file datastore: paths name nested elements from the document's root,
// keys the elements below them whose text holds the values. The file is
// saved after every change.
#include <string>
#include <string_view>

#include "ko/ko_ds_xml.h"
#include "ko_ds_internal.h"
#include "ko_utils_replace.h"
#include "ko_xml.h"

namespace {

using ko::ds::guarded;

// Levels of elements a datastore path and its key may name together. A
// document nested deeper holds elements no path reaches, and its indented
// text grows with the square of its depth when saved, so it is refused at
// open; a set never makes one.
constexpr int kMaxDepth = KO_DS_XML_MAX_DEPTH;

// Levels of elements below the root that the node path names.
int levels(const std::string &path) {
  int n = 0;
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    if (slash != 0) ++n;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return n;
}

struct Xml : ko::ds::Record {
  Xml(std::string file, ko_xml_t *document, bool read_only);
  ~Xml() { ko_xml_release(doc); }
  std::string path;
  ko_xml_t *doc;
};

Xml *xml_record(ko_ds_t *ds) {
  return ko::ds::record<Xml>(ds);
}

std::string node_path(const char *path) {
  std::string p(path);
  for (char &c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::string key_path(const char *path, const char *key) {
  return node_path(path) + '/' + key;
}

ko_xml_node_t *find(Xml *x, const std::string &path) {
  return ko_xml_node_search_by_path(ko_xml_get_node(x->doc), path.c_str());
}

// The text a value is stored as; 8 for the values that have none.
int stored_text(const ko_variant_t *value, std::string &out) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  int rc = ko_variant_get_type(value, &type);
  if (rc != KO_OK) return rc;
  if (ko::ds::is_integer_or_bool(type)) return ko::ds::integer_text(value, type, out);
  if (type == KO_VARTYPE_STRING || type == KO_VARTYPE_RAW) {
    const unsigned char *bytes = nullptr;
    std::size_t size = 0;
    rc = ko_variant_get_raw(value, &bytes, &size);
    if (rc != KO_OK) return rc;
    std::string_view text(reinterpret_cast<const char *>(bytes), size);
    out.assign(text.substr(0, text.find('\0')));
    return KO_OK;
  }
  return KO_ERROR_UNSUPPORTED_VALUE;
}

// Finds or creates the element of every component of the path. Nodes made
// here are recorded in *first_created (the topmost one) so that a failure
// can take them out again.
int make_path(Xml *x, const std::string &path, ko_xml_node_t **node,
              ko_xml_node_t **first_created) {
  ko_xml_node_t *current = ko_xml_get_node(x->doc);
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    ko_xml_node_t *child = ko_xml_node_get_child_by_name(current, name.c_str());
    if (!child) {
      int rc = ko_xml_node_create(current, name.c_str(), &child);
      if (rc != KO_OK) return rc;
      if (!*first_created) *first_created = child;
    }
    current = child;
  }
  *node = current;
  return KO_OK;
}

int xml_set(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value) {
  if (!ds || !path || !key || !value) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Xml *x = xml_record(ds);
    ko_vartype_t type = KO_VARTYPE_NULL;
    int rc = ko_variant_get_type(value, &type);
    if (rc != KO_OK) return rc;
    if (type == KO_VARTYPE_TABLE || type == KO_VARTYPE_ARRAY) return KO_ERROR_UNSUPPORTED_VALUE;
    if (levels(key_path(path, key)) > kMaxDepth) return KO_ERROR_BAD_ARGUMENT;
    // The text first: a value without a text form changes nothing.
    std::string text;
    rc = stored_text(value, text);
    if (rc != KO_OK) return rc;

    ko_xml_node_t *first_created = nullptr;
    ko_xml_node_t *node = find(x, key_path(path, key));
    if (!node) {
      ko_xml_node_t *parent = find(x, node_path(path));
      rc = parent ? KO_OK : make_path(x, node_path(path), &parent, &first_created);
      if (rc == KO_OK) rc = ko_xml_node_create(parent, key, &node);
      if (rc == KO_OK && !first_created) first_created = node;
    }
    if (rc == KO_OK) rc = ko_xml_node_set_data(node, text.c_str());
    if (rc != KO_OK) {
      // Nothing of a failed set stays in the document, and nothing lands at
      // another place than the one asked for.
      if (first_created) ko_xml_node_delete(first_created);
      return rc;
    }
    return ko_xml_save_to_file(x->doc, x->path.c_str());
  });
}

int xml_get(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
            ko_variant_t **value) {
  if (!ds || !path || !key || !value || wanted == KO_VARTYPE_TABLE || wanted == KO_VARTYPE_ARRAY) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return guarded([&] {
    ko_xml_node_t *node = find(xml_record(ds), key_path(path, key));
    if (!node) return KO_ERROR_DS_KEY_NOT_FOUND;
    if (!ko_xml_node_has_data(node)) return KO_ERROR_DS_READ_FAILED;
    const char *text = ko_xml_node_get_data(node);
    if (!text) return KO_ERROR_DS_READ_FAILED;
    if (ko::ds::is_integer_or_bool(wanted)) return ko::ds::integer_from_text(text, wanted, value);
    const std::size_t size = std::char_traits<char>::length(text);
    if (wanted == KO_VARTYPE_RAW) return ko_variant_create_from_raw(text, size, value);
    if (wanted == KO_VARTYPE_STRING) return ko_variant_create_from_string(text, size, value);
    return KO_ERROR_UNSUPPORTED_VALUE;
  });
}

int xml_rem(ko_ds_t *ds, const char *path, const char *key) {
  if (!ds || !path) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    Xml *x = xml_record(ds);
    ko_xml_node_t *node = find(x, key ? key_path(path, key) : node_path(path));
    if (!node) return KO_OK;
    int rc = ko_xml_node_delete(node);
    if (rc != KO_OK) return rc;
    rc = ko_xml_node_release(node);
    if (rc != KO_OK) return rc;
    // A removal that did not reach the file is reported.
    return ko_xml_save_to_file(x->doc, x->path.c_str());
  });
}

int xml_release(ko_ds_t *ds) {
  delete xml_record(ds);  // nothing is saved here
  return KO_OK;
}

struct XmlIterator : ko::ds::Iterator {
  XmlIterator(ko_xml_node_t *n, int c);
  ko_xml_node_t *node;
  int count;
  ko_xml_node_t *cursor = nullptr;
  bool started = false;
};

int iterator_next(ko_ds_iterator_t *it, ko_buffer_t **name) {
  XmlIterator *i = ko::ds::iterator<XmlIterator>(it);
  if (i->count <= 0) return KO_ERROR_NO_MORE_ITEMS;
  i->cursor =
      i->started ? ko_xml_node_get_next_sibling(i->cursor) : ko_xml_node_get_first_child(i->node);
  i->started = true;
  if (!i->cursor) return KO_ERROR_NO_MORE_ITEMS;
  const char *text = ko_xml_node_get_name(i->cursor);
  return ko::ds::new_buffer(text, std::char_traits<char>::length(text), name);
}

int iterator_release(ko_ds_iterator_t *it) {
  delete ko::ds::iterator<XmlIterator>(it);
  return KO_OK;
}

const ko_ds_iterator_methods_t kIteratorMethods = {iterator_next, iterator_release};

XmlIterator::XmlIterator(ko_xml_node_t *n, int c)
    : Iterator(&kIteratorMethods), node(n), count(c) {}

int xml_iterator_create(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                        ko_ds_iterator_t **iterator) {
  if (!ds || !path || !iterator) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    // Every child element is named, whether it holds text or children: the
    // flag does not narrow the walk.
    ko_xml_node_t *node = find(xml_record(ds), node_path(path));
    if (!node) return KO_ERROR_DS_PATH_NOT_FOUND;
    *iterator = new XmlIterator(node, ko_xml_node_get_child_count(node));
    return KO_OK;
  });
}

const ko_ds_methods_t kXmlMethods = {
    xml_set, xml_get, nullptr, nullptr, xml_rem, xml_release, xml_iterator_create,
};

// A read-only datastore has no set and no rem (7), so its file is never written.
const ko_ds_methods_t kXmlReadOnlyMethods = {
    nullptr, xml_get, nullptr, nullptr, nullptr, xml_release, xml_iterator_create,
};

Xml::Xml(std::string file, ko_xml_t *document, bool read_only)
    : Record(read_only ? &kXmlReadOnlyMethods : &kXmlMethods),
      path(std::move(file)),
      doc(document) {}

int open_xml(const char *path, bool read_only, ko_ds_t **ds) {
  if (!path || !*path || !ds) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    ko_xml_t *doc = nullptr;
    int rc = ko_xml_create(&doc);
    if (rc != KO_OK) return rc;
    // Clearing a dead writer's temporary files is a write; a datastore that
    // only reads leaves the folder as it found it.
    if (!read_only) ko_remove_dead_writer_files(path);
    rc = ko_xml_load_from_file(doc, path);
    if (rc == KO_OK && ko_xml_get_depth(doc) > kMaxDepth) rc = KO_ERROR_UNSUPPORTED_VALUE;
    if (rc == KO_ERROR_XML_FILE_NOT_FOUND) {
      // A missing file starts as an empty document, written at once so that
      // the file exists from now on, unless the datastore only reads.
      rc = ko_xml_construct(doc);
      if (rc == KO_OK && !read_only) ko_xml_save_to_file(doc, path);
    }
    if (rc != KO_OK) {
      ko_xml_release(doc);
      return rc;
    }
    try {
      *ds = new Xml(path, doc, read_only);
    } catch (...) {
      ko_xml_release(doc);
      throw;
    }
    return KO_OK;
  });
}

}  // namespace

extern "C" {

KO_API int ko_ds_xml_open(const char *path, ko_ds_t **ds) {
  return open_xml(path, false, ds);
}

KO_API int ko_ds_xml_open_read_only(const char *path, ko_ds_t **ds) {
  return open_xml(path, true, ds);
}

}  // extern "C"
