// Policy URIs and policy bags of the agent's client library.
#include "ko_client.h"

#include <array>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <tuple>

namespace {

using text_t = std::optional<std::string>;
using policy_key = std::tuple<std::string, std::string, std::string, std::string>;

// A variant reference released at the end of its scope.
struct variant_ref {
  // Null until a library call fills it through &v, so an instance whose call failed or was skipped
  // releases nothing.
  ko_variant_t *v = nullptr;
  ~variant_ref() {
    if (v != nullptr) ko_variant_release(v);
  }
};

// Null and empty text differ: null clears the field, while "" leaves it set. A field holding ""
// therefore still gets an entry in ko_policy_uri_get_table and still satisfies policy_key_of.
int set_text(text_t &field, const char *text) {
  if (text == nullptr) {
    field.reset();
  } else {
    field = std::string(text);
  }
  return KO_OK;
}

// Wraps text in a variant and adds it under key. The length is passed explicitly, so the text is
// not cut at an embedded zero byte on the way into the variant.
int put_string(ko_table_t *table, const char *key, const std::string &text) {
  ko_variant_t *value = nullptr;
  int rc = ko_variant_create_from_string(text.data(), text.size(), &value);
  if (rc != KO_OK) return rc;
  rc = ko_table_add_entry(table, key, value);
  // The creating reference ends here whether or not the add worked, which relies on the table
  // holding one of its own.
  ko_variant_release(value);
  return rc;
}

// The string entry of a table, when it is one.
bool get_string(ko_table_t *table, const char *key, std::string *out) {
  variant_ref value;
  const char *text = nullptr;
  // The order matters: the variant is read once the lookup has filled it, and text is copied into
  // *out while value still holds its reference. A missing entry and an entry of another kind both
  // answer false, with *out unchanged.
  if (ko_table_get_value(table, key, &value.v) != KO_OK ||
      ko_variant_get_string(value.v, &text) != KO_OK || text == nullptr)
    return false;
  *out = text;
  return true;
}

}  // namespace

// Each field is either unset or holds its own copy of the text. The last four together form the
// key of a policy in a bag; the first four appear in the table form alone.
struct ko_policy_uri_s {
  text_t software_id, version, user_id, location_id, feature, category, type, name;
};

struct ko_policy_bag_s {
  // policy -> section -> setting -> value (one reference held each)
  std::map<policy_key, std::map<std::string, std::map<std::string, ko_variant_t *>>> policies;
  ~ko_policy_bag_s() {
    // One release per setting matches the single reference that store took for it. Deleting a
    // half-filled bag works the same way, which ko_policy_bag_create_from_variant uses when it
    // fails.
    for (auto &policy : policies)
      for (auto &section : policy.second)
        for (auto &setting : section.second) ko_variant_release(setting.second);
  }
};

namespace {

// Fails when one of the four naming fields is unset and then leaves *key as it was. The product
// selectors are not looked at, so two URIs that differ in version alone reach the same policy.
bool policy_key_of(const ko_policy_uri_t *uri, policy_key *key) {
  if (!uri->feature || !uri->category || !uri->type || !uri->name) return false;
  *key = {*uri->feature, *uri->category, *uri->type, *uri->name};
  return true;
}

// Stores value under the policy, section and setting, replacing an earlier
// value; the bag takes its own reference.
void store(ko_policy_bag_t *bag, const policy_key &key, const std::string &section,
           const std::string &setting, ko_variant_t *value) {
  // The index operators create the missing policy, section and setting on the way, and a new
  // setting starts as a null pointer. That is how a first store is told from a replacement below.
  ko_variant_t *&slot = bag->policies[key][section][setting];
  // Taking the new reference before dropping the old one matters when the same variant is stored
  // again: its count goes from 1 to 2 and back to 1, where the opposite order would pass through 0
  // and destroy it.
  ko_variant_add_ref(value);
  if (slot != nullptr) ko_variant_release(slot);
  slot = value;
}

// Builds a table from the settings and turns it into a variant. The caller gets one reference in
// *out on success, and the working table is released on both outcomes.
int section_to_variant(const std::map<std::string, ko_variant_t *> &settings, ko_variant_t **out) {
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) return rc;
  for (const auto &setting : settings) {
    rc = ko_table_add_entry(table, setting.first.c_str(), setting.second);
    if (rc != KO_OK) break;
  }
  if (rc == KO_OK) rc = ko_variant_create_from_table(table, out);
  ko_table_release(table);
  return rc;
}

// Builds the two-element array [metadata, sections] for one policy, the form that add_policy reads
// back. Each step runs only while rc is KO_OK, so the first failure skips the remaining ones and
// control still reaches the releases at the end.
int policy_to_variant(const policy_key &key,
                      const std::map<std::string, std::map<std::string, ko_variant_t *>> &data,
                      ko_variant_t **out) {
  ko_table_t *meta = nullptr;
  ko_table_t *sections = nullptr;
  ko_array_t *pair = nullptr;
  int rc = ko_table_create(&meta);
  if (rc == KO_OK) rc = ko_table_create(&sections);
  if (rc == KO_OK) rc = ko_array_create(&pair);
  if (rc == KO_OK) rc = put_string(meta, "po_feature", std::get<0>(key));
  if (rc == KO_OK) rc = put_string(meta, "po_category", std::get<1>(key));
  if (rc == KO_OK) rc = put_string(meta, "po_type", std::get<2>(key));
  if (rc == KO_OK) rc = put_string(meta, "po_name", std::get<3>(key));
  // A policy without sections passes straight through and gets an empty data table, so it keeps
  // its place in the variant form.
  for (auto section = data.begin(); rc == KO_OK && section != data.end(); ++section) {
    variant_ref value;
    rc = section_to_variant(section->second, &value.v);
    if (rc == KO_OK) rc = ko_table_add_entry(sections, section->first.c_str(), value.v);
  }
  variant_ref meta_v, data_v;
  if (rc == KO_OK) rc = ko_variant_create_from_table(meta, &meta_v.v);
  if (rc == KO_OK) rc = ko_variant_create_from_table(sections, &data_v.v);
  // Metadata has to be pushed first, since add_policy tells the two tables apart by position
  // alone.
  if (rc == KO_OK) rc = ko_array_push(pair, meta_v.v);
  if (rc == KO_OK) rc = ko_array_push(pair, data_v.v);
  if (rc == KO_OK) rc = ko_variant_create_from_array(pair, out);
  // The null checks are needed because a failed create skips the later ones: if meta could not be
  // made, sections and pair are still null here.
  if (pair != nullptr) ko_array_release(pair);
  if (sections != nullptr) ko_table_release(sections);
  if (meta != nullptr) ko_table_release(meta);
  return rc;
}

// Context handed through the void pointer of the table walks. It borrows the bag and key from
// add_policy's frame, and section stays null until add_section makes a copy for its inner walk.
struct section_walk {
  ko_policy_bag_t *bag;
  const policy_key *key;
  const char *section;
};

int add_setting(const char *setting, ko_variant_t *value, void *cb_data, ko_bool_t *) {
  auto *walk = static_cast<section_walk *>(cb_data);
  store(walk->bag, *walk->key, walk->section, setting, value);
  return KO_OK;
}

int add_section(const char *section, ko_variant_t *value, void *cb_data, ko_bool_t *) {
  auto *walk = static_cast<section_walk *>(cb_data);
  ko_table_t *settings = nullptr;
  // Answering KO_OK lets the walk go on to the next section, so one malformed section does not
  // fail the import.
  if (ko_variant_get_table(value, &settings) != KO_OK) return KO_OK;
  // A fresh context per section leaves the outer one untouched. If the section's table is empty,
  // add_setting is not called and the bag gets no entry for it.
  section_walk inner{walk->bag, walk->key, section};
  const int rc = ko_table_foreach(settings, add_setting, &inner);
  ko_table_release(settings);
  return rc;
}

// Reads one [metadata, data] pair into the bag. Two elements with the same four names merge into
// one policy, and for a setting present in both the later value wins through store.
int add_policy(size_t, ko_variant_t *element, void *cb_data, ko_bool_t *) {
  auto *bag = static_cast<ko_policy_bag_t *>(cb_data);
  ko_array_t *pair = nullptr;
  if (ko_variant_get_array(element, &pair) != KO_OK) return KO_OK;
  size_t size = 0;
  variant_ref meta_v, data_v;
  ko_table_t *meta = nullptr;
  ko_table_t *data = nullptr;
  std::array<std::string, 4> names;
  int rc = KO_OK;
  // Array positions count from 1, so the pair's elements are 1 and 2. Each call depends on what
  // the one before it produced, and when a check fails rc remains KO_OK, which skips the element
  // without ending the walk.
  if (ko_array_size(pair, &size) == KO_OK && size == 2 &&
      ko_array_get_element_at(pair, 1, &meta_v.v) == KO_OK &&
      ko_array_get_element_at(pair, 2, &data_v.v) == KO_OK &&
      ko_variant_get_table(meta_v.v, &meta) == KO_OK &&
      ko_variant_get_table(data_v.v, &data) == KO_OK && get_string(meta, "po_feature", &names[0]) &&
      get_string(meta, "po_category", &names[1]) && get_string(meta, "po_type", &names[2]) &&
      get_string(meta, "po_name", &names[3])) {
    const policy_key key{names[0], names[1], names[2], names[3]};
    bag->policies[key];  // a policy without sections is kept too
    section_walk walk{bag, &key, nullptr};
    rc = ko_table_foreach(data, add_section, &walk);
  }
  // The tables may be null if the chain above stopped early, whereas pair was obtained before it
  // and is released without a check.
  if (data != nullptr) ko_table_release(data);
  if (meta != nullptr) ko_table_release(meta);
  ko_array_release(pair);
  return rc;
}

}  // namespace

extern "C" {

int ko_policy_uri_create(ko_policy_uri_t **uri) {
  if (uri == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *uri = new (std::nothrow) ko_policy_uri_s;
  // The nothrow form of new answers null instead of throwing, so the failure reaches C callers as
  // a code.
  return *uri == nullptr ? KO_ERROR_NO_MEMORY : KO_OK;
}

// Expands to one exported setter per field, so the argument must be both a member of
// ko_policy_uri_s and the suffix declared in the header. The catch turns a failed text copy into a
// result code before it can leave the C interface.
#define KO_URI_SETTER(field)                                              \
  int ko_policy_uri_set_##field(ko_policy_uri_t *uri, const char *text) { \
    if (uri == nullptr) return KO_ERROR_BAD_ARGUMENT;                     \
    try {                                                                 \
      return set_text(uri->field, text);                                  \
    } catch (const std::bad_alloc &) {                                    \
      return KO_ERROR_NO_MEMORY;                                          \
    }                                                                     \
  }
KO_URI_SETTER(software_id)
KO_URI_SETTER(version)
KO_URI_SETTER(user_id)
KO_URI_SETTER(location_id)
KO_URI_SETTER(feature)
KO_URI_SETTER(category)
KO_URI_SETTER(type)
KO_URI_SETTER(name)
#undef KO_URI_SETTER

int ko_policy_uri_get_table(const ko_policy_uri_t *uri, ko_table_t **table) {
  if (uri == nullptr || table == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The table is built under a local name and handed over once complete, so *table stays unchanged
  // on failure.
  ko_table_t *made = nullptr;
  int rc = ko_table_create(&made);
  if (rc != KO_OK) return rc;
  const std::pair<const char *, const text_t *> fields[] = {{"software_id", &uri->software_id},
                                                            {"version", &uri->version},
                                                            {"user_id", &uri->user_id},
                                                            {"location_id", &uri->location_id},
                                                            {"feature", &uri->feature},
                                                            {"category", &uri->category},
                                                            {"type", &uri->type},
                                                            {"name", &uri->name}};
  for (const auto &field : fields) {
    // After the first failure the remaining fields are skipped, and the half-filled table is
    // released below.
    if (rc == KO_OK && field.second->has_value())
      rc = put_string(made, field.first, **field.second);
  }
  if (rc != KO_OK) {
    ko_table_release(made);
    return rc;
  }
  *table = made;
  return KO_OK;
}

int ko_policy_uri_release(ko_policy_uri_t *uri) {
  if (uri == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete uri;
  return KO_OK;
}

int ko_policy_bag_create(ko_policy_bag_t **bag) {
  if (bag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *bag = new (std::nothrow) ko_policy_bag_s;
  return *bag == nullptr ? KO_ERROR_NO_MEMORY : KO_OK;
}

int ko_policy_bag_set_value(ko_policy_bag_t *bag, const ko_policy_uri_t *uri, const char *section,
                            const char *setting, ko_variant_t *value) {
  policy_key key;
  // The null checks come first because policy_key_of dereferences uri; an incomplete URI gets the
  // same code as a null argument.
  if (bag == nullptr || uri == nullptr || section == nullptr || setting == nullptr ||
      value == nullptr || !policy_key_of(uri, &key))
    return KO_ERROR_BAD_ARGUMENT;
  try {
    store(bag, key, section, setting, value);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

int ko_policy_bag_get_value(const ko_policy_bag_t *bag, const ko_policy_uri_t *uri,
                            const char *section, const char *setting, ko_variant_t **value) {
  policy_key key;
  if (bag == nullptr || uri == nullptr || section == nullptr || setting == nullptr ||
      value == nullptr || !policy_key_of(uri, &key))
    return KO_ERROR_BAD_ARGUMENT;
  // Looks up with find at each level, since indexing would add empty entries for whatever is
  // missing and cannot be used on a const bag.
  auto policy = bag->policies.find(key);
  if (policy == bag->policies.end()) return KO_ERROR_NOT_FOUND;
  auto sect = policy->second.find(section);
  if (sect == policy->second.end()) return KO_ERROR_NOT_FOUND;
  auto found = sect->second.find(setting);
  if (found == sect->second.end()) return KO_ERROR_NOT_FOUND;
  // The caller's own reference keeps the value alive even if the setting is later replaced or the
  // bag released.
  ko_variant_add_ref(found->second);
  *value = found->second;
  return KO_OK;
}

int ko_policy_bag_get_variant(const ko_policy_bag_t *bag, ko_variant_t **variant) {
  if (bag == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    ko_array_t *policies = nullptr;
    int rc = ko_array_create(&policies);
    if (rc != KO_OK) return rc;
    for (auto policy = bag->policies.begin(); rc == KO_OK && policy != bag->policies.end();
         ++policy) {
      // Declared inside the loop so that each element's local reference ends with its round, after
      // the array has been given it. An empty bag skips the loop and yields an empty array.
      variant_ref element;
      rc = policy_to_variant(policy->first, policy->second, &element.v);
      if (rc == KO_OK) rc = ko_array_push(policies, element.v);
    }
    if (rc == KO_OK) rc = ko_variant_create_from_array(policies, variant);
    ko_array_release(policies);
    return rc;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int ko_policy_bag_create_from_variant(const ko_variant_t *variant, ko_policy_bag_t **bag) {
  if (variant == nullptr || bag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_array_t *policies = nullptr;
  if (ko_variant_get_array(variant, &policies) != KO_OK) return KO_ERROR_CONDITION_FAILED;
  auto *made = new (std::nothrow) ko_policy_bag_s;
  // A failed allocation is carried in rc rather than returned at once, so that policies is still
  // released below.
  int rc = made == nullptr ? KO_ERROR_NO_MEMORY : KO_OK;
  try {
    if (rc == KO_OK) rc = ko_array_foreach(policies, add_policy, made);
  } catch (const std::bad_alloc &) {
    rc = KO_ERROR_NO_MEMORY;
  }
  ko_array_release(policies);
  if (rc != KO_OK) {
    // Policies read before the failure go with the bag, whose destructor gives back their
    // references; *bag is not written.
    delete made;
    return rc;
  }
  *bag = made;
  return KO_OK;
}

int ko_policy_bag_release(ko_policy_bag_t *bag) {
  if (bag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete bag;
  return KO_OK;
}

}  // extern "C"
