// Policies variants as management servers and agent services hand them
// over, read from MessagePack bytes: stored through the policy service into
// a policy database and read back, and taken into a policy bag whose
// variant form reads back to the same bag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/configurator/ko_configurator_internal.h"
#include "ko/ko_deserializer.h"
#include "ko/ko_policy_db.h"
#include "ko/ko_policy_service.h"
#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"
#include "support/variant_bytes.h"

namespace {

using kofuzz::bytes_of;
using kofuzz::check;

std::string bag_form(const ko_variant_t *v) {
  ko_policy_bag_t *bag = nullptr;
  if (ko_policy_bag_create_from_variant(v, &bag) != KO_OK) return {};
  ko_variant_t *form = nullptr;
  check(ko_policy_bag_get_variant(bag, &form) == KO_OK);
  const std::string out = bytes_of(form);
  ko_variant_release(form);
  ko_policy_bag_release(bag);
  return out;
}

void read_bag(const ko_variant_t *v) {
  ko_policy_bag_t *bag = nullptr;
  if (ko_policy_bag_create_from_variant(v, &bag) != KO_OK) return;
  ko_variant_t *form = nullptr;
  check(ko_policy_bag_get_variant(bag, &form) == KO_OK);
  check(bag_form(form) == bytes_of(form));
  ko_variant_release(form);
  ko_policy_bag_release(bag);
}

void store(ko_variant_t *v) {
  ko_db_t *db = nullptr;
  if (ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &db) != KO_OK) return;
  // The tables exist before: a variant without any element to store
  // creates none.
  check(db_add_policy_instance(db) == KO_OK);
  ko_table_t *uri = nullptr;
  ko_variant_t *product = nullptr;
  if (ko_table_create(&uri) == KO_OK &&
      ko_variant_create_from_string("PROD", 4, &product) == KO_OK) {
    ko_table_add_entry(uri, "software_id", product);
    const std::string before = bytes_of(v);
    ko_policy_service_set_policies(uri, db, v);
    check(bytes_of(v) == before);  // the caller's variant is only read
    size_t count = 0;
    ko_variant_t *got = nullptr;
    check(ko_policy_service_get_policies(uri, db, &count, &got, 1) == KO_OK);
    if (got != nullptr) {
      ko_array_t *elements = nullptr;
      size_t size = 0;
      check(ko_variant_get_array(got, &elements) == KO_OK);
      ko_array_size(elements, &size);
      check(size == count);
      ko_array_release(elements);
      ko_variant_release(got);
    }
  }
  if (product != nullptr) ko_variant_release(product);
  if (uri != nullptr) ko_table_release(uri);
  ko_db_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ko_deserializer_t *reader = nullptr;
  if (ko_deserializer_create(&reader) != KO_OK) return 0;
  if (ko_deserializer_put(reader, data, size) == KO_OK) {
    ko_variant_t *v = nullptr;
    if (ko_deserializer_network_get_next(reader, &v) == KO_OK) {
      read_bag(v);
      store(v);
      ko_variant_release(v);
    }
  }
  ko_deserializer_destroy(reader);
  return 0;
}
