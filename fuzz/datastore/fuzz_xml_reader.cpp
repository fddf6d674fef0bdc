// Loads any text as an XML document and walks every element the way the
// datastore and the manifest reader do: names, data, attributes, and the
// search by path of each element's own path. A walk that reaches every
// element must find the depth the library reports.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_xml.h"

namespace {

constexpr size_t kMaxVisits = 4096;

void touch(const char *text) {
  if (text) {
    volatile size_t n = std::strlen(text);
    (void)n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ko_xml_t *xml = nullptr;
  if (ko_xml_create(&xml) != 0) return 0;
  if (ko_xml_load_from_buffer(xml, reinterpret_cast<const char *>(data), size) == 0) {
    struct Visit {
      ko_xml_node_t *node;
      std::string path;
      bool first_of_names;  // every step of path is the first child of its name
      int depth;            // levels of elements down to this one
    };
    ko_xml_node_t *root = ko_xml_get_node(xml);
    std::vector<Visit> pending{{root, "", true, 0}};
    size_t visits = 0;
    int deepest = 0;
    while (!pending.empty() && visits++ < kMaxVisits) {
      Visit v = std::move(pending.back());
      pending.pop_back();
      if (v.depth > deepest) deepest = v.depth;
      touch(ko_xml_node_get_name(v.node));
      touch(ko_xml_node_get_data(v.node));
      touch(ko_xml_node_attribute_get(v.node, "SHA256"));
      // A path made of first-of-name steps is exactly what a search finds.
      if (v.first_of_names && ko_xml_node_search_by_path(root, v.path.c_str()) != v.node) {
        std::abort();
      }
      const int count = ko_xml_node_get_child_count(v.node);
      int seen = 0;
      for (ko_xml_node_t *child = ko_xml_node_get_first_child(v.node); child;
           child = ko_xml_node_get_next_sibling(child)) {
        ++seen;
        const char *name = ko_xml_node_get_name(child);
        const bool first = ko_xml_node_get_child_by_name(v.node, name) == child;
        pending.push_back({child, v.path + "/" + name, v.first_of_names && first, v.depth + 1});
      }
      if (seen != count) std::abort();
    }
    if (pending.empty() && ko_xml_get_depth(xml) != deepest) std::abort();
  }
  ko_xml_release(xml);
  return 0;
}
