// Policy service: policies variants to and from the policy tables.
#include <cstdio>
#include <optional>
#include <string>

#include "ko/ko_policy_db.h"
#include "ko/ko_policy_service.h"
#include "ko/ko_rand.h"
#include "ko_configurator_internal.h"

namespace ko::configurator {
// Ids are drawn through this pointer, so assigning another function changes every id that local_id
// makes without touching the callers. It must not be null when policies are stored.
unsigned long (*policy_id_number)(void) = ko_sys_rand;
}

namespace {

using text_t = std::optional<std::string>;

// Owns one variant reference and drops it at scope exit, which is what lets the functions below
// return early at any step. Copying is disabled because two owners would release the same
// reference twice. The address of v is handed out as an output argument, so it should still be
// null at that moment, or the earlier reference would be lost.
struct variant_ref {
  ko_variant_t *v = nullptr;
  variant_ref() = default;
  variant_ref(const variant_ref &) = delete;
  variant_ref &operator=(const variant_ref &) = delete;
  ~variant_ref() {
    if (v != nullptr) ko_variant_release(v);
  }
};

// The same ownership rule for a table: at most one reference, released once, and null means there
// is nothing to release.
struct table_ref {
  ko_table_t *t = nullptr;
  table_ref() = default;
  table_ref(const table_ref &) = delete;
  table_ref &operator=(const table_ref &) = delete;
  ~table_ref() {
    if (t != nullptr) ko_table_release(t);
  }
};

// Keeps a query result alive for as long as its rows are read. Texts fetched from a row belong to
// the recordset and must be copied if they are needed after this object ends.
struct rows_ref {
  ko_db_recordset_t *r = nullptr;
  rows_ref() = default;
  rows_ref(const rows_ref &) = delete;
  rows_ref &operator=(const rows_ref &) = delete;
  ~rows_ref() {
    if (r != nullptr) ko_db_recordset_release(r);
  }
};

// Reads an optional string entry; false when the entry holds another type.
bool read_text(ko_table_t *table, const char *key, text_t *out) {
  variant_ref value;
  // Any failed lookup counts as an absent entry: the output is emptied and the read still
  // succeeds. False is left for an entry that exists but gives no string.
  if (ko_table_get_value(table, key, &value.v) != KO_OK) {
    out->reset();
    return true;
  }
  const char *text = nullptr;
  if (ko_variant_get_string(value.v, &text) != KO_OK || text == nullptr) return false;
  *out = std::string(text);
  return true;
}

// Turns an absent text into null, while an empty text stays "". The pointer is valid only as long
// as the optional it came from is alive and unchanged.
const char *c_str(const text_t &text) {
  return text ? text->c_str() : nullptr;
}

int put_text(ko_table_t *table, const char *key, const char *text) {
  ko_variant_t *value = nullptr;
  int rc = ko_variant_create_from_string(text, std::string::npos, &value);
  if (rc != KO_OK) return rc;
  rc = ko_table_add_entry(table, key, value);
  // The reference made here is dropped whether or not the add succeeded, so the caller has nothing
  // to clean up.
  ko_variant_release(value);
  return rc;
}

std::string local_id() {
  char text[48];
  // The longest result fits: 6 characters of prefix, at most 20 digits for a 64-bit number and the
  // terminator make 27 of the 48 bytes.
  std::snprintf(text, sizeof text, "local_%lu", ko::configurator::policy_id_number());
  return text;
}

// A local policy object id that no stored object has: a collision would
// replace that object and, through the foreign keys, its settings.
int fresh_policy_object_id(ko_db_t *db, std::string *id) {
  // Each candidate is looked up in the database. An empty result means the id is free, a row means
  // it is taken and another is drawn, and any other code is returned as it is. After 16 taken ids
  // in a row the function gives up with KO_ERROR_INTERNAL rather than looping on.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = local_id();
    // Declared inside the loop so that each attempt releases its recordset before the next query.
    rows_ref rows;
    int rc = db_get_policy_objects(db, candidate.c_str(), &rows.r);
    if (rc != KO_OK) return rc;
    rc = ko_db_recordset_next(rows.r);
    if (rc == KO_ERROR_NO_MORE_ITEMS) {
      *id = std::move(candidate);
      return KO_OK;
    }
    if (rc != KO_OK) return rc;
  }
  return KO_ERROR_INTERNAL;
}

// The first row of fields comes from the uri table and the second from the element's metadata
// table. An empty optional means the entry was absent, which store_element treats differently from
// an empty string.
struct element_texts {
  text_t product, version, user_id, location_id;
  text_t feature, category, type, name, pso_name, param_int, param_str;
};

// The steps of one element inside its transaction.
int store_element(ko_db_t *db, const element_texts &e, const ko_variant_t *data) {
  // The settings object is looked up by the values a new one would be
  // stored with, so an element without optional fields finds only its own
  // object and never another policy's.
  const char *pso_name = e.pso_name ? e.pso_name->c_str() : c_str(e.name);
  // Absent parameters become "0" and "", and the same values serve the lookup and the insert.
  // Changing a default in only one of the two places would make a repeated import miss its own
  // earlier object and add a second one.
  const char *param_int = e.param_int ? e.param_int->c_str() : "0";
  const char *param_str = e.param_str ? e.param_str->c_str() : "";
  // An element without a name is not looked up at all; it goes on to be stored as a new policy
  // object.
  if (e.name) {
    rows_ref rows;
    int rc = db_get_policy_setting_object_id(db, c_str(e.product), c_str(e.feature),
                                             c_str(e.category), c_str(e.type), c_str(e.name),
                                             pso_name, param_int, param_str, &rows.r);
    if (rc != KO_OK) return rc;
    // Only the first match is used. No row at all is the normal case for a new policy and falls
    // through to the insert below.
    rc = ko_db_recordset_next(rows.r);
    if (rc == KO_OK) {
      const char *pso_id = nullptr;
      const char *po_id = nullptr;
      rc = ko_db_recordset_get_string(rows.r, 1, &pso_id);
      if (rc == KO_OK) rc = ko_db_recordset_get_string(rows.r, 2, &po_id);
      if (rc != KO_OK) return rc;
      if (pso_id == nullptr || po_id == nullptr) return KO_ERROR_INTERNAL;
      // Copies: the recordset's texts end with it.
      const std::string pso(pso_id), po(po_id);
      // On this path only the data of the existing settings object is replaced; no object or
      // assignment is added. The ids are passed policy object first, the reverse of their column
      // order in the recordset.
      return db_update_policy_settings_object_data_by_key(db, data, po.c_str(), pso.c_str());
    }
    if (rc != KO_ERROR_NO_MORE_ITEMS) return rc;
  }
  std::string object_id;
  int rc = fresh_policy_object_id(db, &object_id);
  if (rc != KO_OK) return rc;
  const std::string settings_id = local_id();
  // The policy object goes in first, because the settings object and the product assignment added
  // after it both carry its id.
  rc = db_add_policy_object(db, object_id.c_str(), c_str(e.name), c_str(e.feature),
                            c_str(e.category), c_str(e.type), "0", "0");
  if (rc == KO_OK)
    rc = db_add_policy_settings_object(db, object_id.c_str(), settings_id.c_str(), pso_name, "0",
                                       data, param_int, param_str,
                                       e.version ? e.version->c_str() : "0");
  if (rc != KO_OK) return rc;
  const char *method = nullptr;
  const char *param = nullptr;
  // A user id of "u1" gives the pair "user" and "u1". A location id alone gives two empty strings,
  // and with neither of them both stay null. When both ids are present, the user id decides.
  if (e.user_id || e.location_id) {
    method = e.user_id ? "user" : "";
    param = e.user_id ? e.user_id->c_str() : "";
  }
  return db_add_policy_product_assignment(db, object_id.c_str(), c_str(e.product), method, param);
}

// One element: KO_OK, or the code that ends the walk.
int set_element(ko_table_t *uri, ko_db_t *db, ko_variant_t *element) {
  ko_array_t *pair = nullptr;
  // An element that is not an array is skipped with KO_OK, so the walk in
  // ko_policy_service_set_policies goes on to the next one.
  if (ko_variant_get_array(element, &pair) != KO_OK) return KO_OK;
  size_t size = 0;
  variant_ref meta_v, data_v;
  table_ref meta;
  // Raw bytes would be kept as a blob, which the reading takes for a
  // serialized table: they would read back as another variant or fail every
  // later read of the product's policies, so such data is of no kind the
  // policy database keeps, and its element is skipped.
  ko_vartype_t data_type = KO_VARTYPE_NULL;
  // The order of the tests matters: the size is checked before the two positions are read, and the
  // data's type is asked only once the data is known to be non-null. Position 1 is the metadata
  // table and position 2 the data.
  const bool usable = ko_array_size(pair, &size) == KO_OK && size == 2 &&
                      ko_array_get_element_at(pair, 1, &meta_v.v) == KO_OK &&
                      ko_array_get_element_at(pair, 2, &data_v.v) == KO_OK && data_v.v != nullptr &&
                      ko_variant_get_type(data_v.v, &data_type) == KO_OK &&
                      data_type != KO_VARTYPE_RAW &&
                      ko_variant_get_table(meta_v.v, &meta.t) == KO_OK;
  // Released before the result is examined so that both outcomes drop it. The two members stay
  // usable through the references that meta_v and data_v hold.
  ko_array_release(pair);
  if (!usable) return KO_OK;

  element_texts e;
  const bool read =
      read_text(uri, "software_id", &e.product) && read_text(uri, "version", &e.version) &&
      read_text(uri, "user_id", &e.user_id) && read_text(uri, "location_id", &e.location_id) &&
      read_text(meta.t, "po_feature", &e.feature) &&
      read_text(meta.t, "po_category", &e.category) && read_text(meta.t, "po_type", &e.type) &&
      read_text(meta.t, "po_name", &e.name) && read_text(meta.t, "pso_name", &e.pso_name) &&
      read_text(meta.t, "pso_param_int", &e.param_int) &&
      read_text(meta.t, "pso_param_Str", &e.param_str);
  // Product, feature, category and type are required. Unlike an element of the wrong shape, which
  // is skipped, one that lacks any of these or holds a non-string entry ends the whole walk with
  // an error.
  if (!read || !e.product || !e.feature || !e.category || !e.type) return KO_ERROR_INTERNAL;

  int rc = db_add_policy_instance(db);
  if (rc != KO_OK) return rc;
  // The transaction covers this element alone, so a failure undoes its own rows while elements
  // stored earlier in the walk remain.
  rc = ko_db_transaction_begin(db);
  if (rc != KO_OK) return rc;
  rc = store_element(db, e, data_v.v);
  if (rc != KO_OK) {
    // The element failed whatever the rollback answers.
    ko_db_transaction_cancel(db);
    return rc;
  }
  return ko_db_transaction_end(db);
}

// The output is cleared first, so a caller that reuses the result never sees a pointer left from
// another column.
int column_text(ko_db_recordset_t *rows, int column, const char **text) {
  *text = nullptr;
  return ko_db_recordset_get_string(rows, column, text);
}

// The metadata table and data of the current row as [metadata, data].
int row_to_element(ko_db_recordset_t *rows, ko_bool_t with_data, ko_variant_t **element) {
  table_ref meta;
  int rc = ko_table_create(&meta.t);
  // Entry names paired with their column in the query result. These entries are written even when
  // the column is null, in which case the text is empty.
  static const std::pair<const char *, int> kAlways[] = {{"po_feature", 1}, {"po_category", 2},
                                                         {"po_type", 3},    {"po_name", 4},
                                                         {"pso_name", 5},   {"pso_digest", 8}};
  // Once rc holds an error the remaining rounds do nothing, so the first failure is the one
  // returned.
  for (const auto &column : kAlways) {
    const char *text = nullptr;
    if (rc == KO_OK) rc = column_text(rows, column.second, &text);
    if (rc == KO_OK) rc = put_text(meta.t, column.first, text == nullptr ? "" : text);
  }
  // These two entries are left out when their column is null, so a reader can tell an unset
  // parameter from an empty one.
  static const std::pair<const char *, int> kWhenSet[] = {{"pso_param_int", 6},
                                                          {"pso_param_Str", 7}};
  for (const auto &column : kWhenSet) {
    const char *text = nullptr;
    if (rc == KO_OK) rc = column_text(rows, column.second, &text);
    if (rc == KO_OK && text != nullptr) rc = put_text(meta.t, column.first, text);
  }
  variant_ref meta_v, data_v;
  if (rc == KO_OK) rc = ko_variant_create_from_table(meta.t, &meta_v.v);
  if (rc == KO_OK) {
    if (with_data) {
      rc =
          ko_db_recordset_get_variant_macro_expanded(rows, 9, KO_VARTYPE_TABLE, &data_v.v, nullptr);
    } else {
      // Without data an empty table takes its place, which keeps the element a pair in the shape
      // set_element expects.
      table_ref empty;
      rc = ko_table_create(&empty.t);
      if (rc == KO_OK) rc = ko_variant_create_from_table(empty.t, &data_v.v);
    }
  }
  ko_array_t *pair = nullptr;
  if (rc == KO_OK) rc = ko_array_create(&pair);
  if (rc == KO_OK) rc = ko_array_push(pair, meta_v.v);
  if (rc == KO_OK) rc = ko_array_push(pair, data_v.v);
  if (rc == KO_OK) rc = ko_variant_create_from_array(pair, element);
  // The pair is still null if an earlier step failed, hence the test.
  if (pair != nullptr) ko_array_release(pair);
  return rc;
}

}  // namespace

extern "C" {

// Stores a list of [metadata, data] pairs for the product named by the uri table. Elements are
// handled in order and the first error stops the walk; an empty list succeeds without touching the
// database.
KO_API int ko_policy_service_set_policies(ko_table_t *uri, ko_db_t *policy_db,
                                          ko_variant_t *policies) {
  if (uri == nullptr || policy_db == nullptr || policies == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_array_t *elements = nullptr;
  int rc = ko_variant_get_array(policies, &elements);
  if (rc != KO_OK) return rc;
  size_t size = 0;
  ko_array_size(elements, &size);
  try {
    // Array positions start at 1, so the last one equals the size.
    for (size_t i = 1; rc == KO_OK && i <= size; ++i) {
      variant_ref element;
      if (ko_array_get_element_at(elements, i, &element.v) != KO_OK) continue;
      rc = set_element(uri, policy_db, element.v);
    }
  } catch (const std::bad_alloc &) {
    // The texts are held in std::string, which can throw. The exception is turned into a code here
    // because it must not leave a C function, and the element array is still released below.
    rc = KO_ERROR_NO_MEMORY;
  }
  ko_array_release(elements);
  return rc;
}

// Reads a product's policies back as an array of pairs. When there are none it returns KO_OK with
// the count at 0 and leaves the policies output as it was, so the caller should set that to null
// beforehand.
KO_API int ko_policy_service_get_policies(ko_table_t *uri, ko_db_t *policy_db, size_t *count,
                                          ko_variant_t **policies, ko_bool_t with_data) {
  if (uri == nullptr || policy_db == nullptr || count == nullptr || policies == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  try {
    text_t product, version, user_id, location_id;
    variant_ref probe;
    // Probed separately because read_text reports a missing entry as success. A missing
    // software_id thus returns the lookup's own code, while one of the wrong type returns
    // KO_ERROR_TYPE_MISMATCH.
    int rc = ko_table_get_value(uri, "software_id", &probe.v);
    if (rc != KO_OK) return rc;
    if (!read_text(uri, "software_id", &product) || !product ||
        !read_text(uri, "version", &version) || !read_text(uri, "user_id", &user_id) ||
        !read_text(uri, "location_id", &location_id))
      return KO_ERROR_TYPE_MISMATCH;
    const char *method = nullptr;
    const char *param = nullptr;
    // An absent user id passes null for both method and parameter, an empty one passes "0" for
    // both, and any other is matched as "user" with its value. A location id without a user id
    // yields no policies and runs no query.
    if (user_id) {
      method = user_id->empty() ? "0" : "user";
      param = user_id->empty() ? "0" : user_id->c_str();
    } else if (location_id) {
      *count = 0;
      return KO_OK;
    }
    rows_ref rows;
    rc = with_data ? db_get_product_policies(policy_db, product->c_str(), c_str(version), method,
                                             param, &rows.r)
                   : db_get_product_policies_metadata(policy_db, product->c_str(), c_str(version),
                                                      method, param, &rows.r);
    if (rc != KO_OK) return rc;
    ko_array_t *result = nullptr;
    rc = ko_array_create(&result);
    if (rc != KO_OK) return rc;
    while ((rc = ko_db_recordset_next(rows.r)) == KO_OK) {
      variant_ref element;
      rc = row_to_element(rows.r, with_data, &element.v);
      if (rc == KO_OK) rc = ko_array_push(result, element.v);
      if (rc != KO_OK) break;
    }
    if (rc == KO_ERROR_NO_MORE_ITEMS) {
      size_t size = 0;
      ko_array_size(result, &size);
      rc = KO_OK;
      // The output variant is made only for a non-empty result, and the count is written only
      // after that succeeded, so a failure here does not report policies that were not delivered.
      if (size != 0) rc = ko_variant_create_from_array(result, policies);
      if (rc == KO_OK) *count = size;
    }
    ko_array_release(result);
    return rc;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Unlike ko_policy_service_get_policies, this returns an array variant even when no user is found,
// so an empty result is an empty array.
KO_API int ko_policy_service_get_ubp_assignment_list(ko_db_t *policy_db, const char *product,
                                                     ko_variant_t **users) {
  if (policy_db == nullptr || product == nullptr || users == nullptr) return KO_ERROR_BAD_ARGUMENT;
  rows_ref rows;
  int rc = db_get_ubp_assignment_user_list(policy_db, product, &rows.r);
  if (rc != KO_OK) return rc;
  ko_array_t *names = nullptr;
  rc = ko_array_create(&names);
  if (rc != KO_OK) return rc;
  while ((rc = ko_db_recordset_next(rows.r)) == KO_OK) {
    const char *text = nullptr;
    rc = column_text(rows.r, 1, &text);
    variant_ref name;
    if (rc == KO_OK)
      rc = ko_variant_create_from_string(text == nullptr ? "" : text, std::string::npos, &name.v);
    if (rc == KO_OK) rc = ko_array_push(names, name.v);
    if (rc != KO_OK) break;
  }
  if (rc == KO_ERROR_NO_MORE_ITEMS) rc = ko_variant_create_from_array(names, users);
  ko_array_release(names);
  return rc;
}

// A null uri, or one that gives no table, is not an error: the call returns KO_OK and leaves the
// bag as it was. The same happens when the product has no policies, so a caller has to set the bag
// to null first and test it afterwards.
KO_API int get_agent_policies(ko_policy_uri_t *uri, ko_db_t *policy_db, ko_policy_bag_t **bag) {
  if (bag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  table_ref table;
  if (uri == nullptr || ko_policy_uri_get_table(uri, &table.t) != KO_OK || table.t == nullptr)
    return KO_OK;
  size_t count = 0;
  variant_ref policies;
  int rc = ko_policy_service_get_policies(table.t, policy_db, &count, &policies.v, 1);
  if (rc == KO_OK && policies.v != nullptr) rc = ko_policy_bag_create_from_variant(policies.v, bag);
  return rc;
}

// Unwraps the uri and the bag and passes them to ko_policy_service_set_policies. An error can
// therefore leave the elements before the failing one stored.
KO_API int ko_import_policies(ko_db_t *policy_db, ko_policy_uri_t *uri, ko_policy_bag_t *bag) {
  if (policy_db == nullptr || uri == nullptr || bag == nullptr) return KO_ERROR_BAD_ARGUMENT;
  table_ref table;
  int rc = ko_policy_uri_get_table(uri, &table.t);
  if (rc != KO_OK) return rc;
  variant_ref policies;
  rc = ko_policy_bag_get_variant(bag, &policies.v);
  if (rc != KO_OK) return rc;
  return ko_policy_service_set_policies(table.t, policy_db, policies.v);
}

}  // extern "C"
