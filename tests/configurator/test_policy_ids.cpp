// Local policy ids never replace a stored policy object: an id that is
// taken is drawn again. The id source is replaced inside the library's
// objects so that ids repeat.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/configurator/ko_configurator_internal.h"
#include "ko/ko_policy_db.h"
#include "ko/ko_policy_service.h"
#include "ko/ko_rand.h"

namespace {

// Feeds the policy service a scripted list of numbers in place of its random source, so the ids it
// builds can be predicted and made to collide. The test stores policies through the service with
// chosen lists, then reads the id pairs from the settings table. The list and its position are
// globals because the hook is a plain function without arguments; both are set anew before each
// script.
std::vector<unsigned long> g_numbers;
size_t g_next = 0;
unsigned long scripted_number() {
  // The list starts over at its end, so a list of one number repeats forever. It must not be
  // empty, as the remainder would then divide by zero.
  return g_numbers[g_next++ % g_numbers.size()];
}

// Wraps a single policy as an array holding one pair of metadata and data. The caller releases the
// result; the inner references are dropped here.
ko_variant_t *one_policy(const char *name, const char *data) {
  ko_table_t *meta = nullptr;
  ko_table_create(&meta);
  for (const auto &kv : {std::pair<const char *, const char *>{"po_feature", "F"},
                         {"po_category", "C"},
                         {"po_type", "T"},
                         {"po_name", name}}) {
    ko_variant_t *v = nullptr;
    ko_variant_create_from_string(kv.second, std::string(kv.second).size(), &v);
    ko_table_add_entry(meta, kv.first, v);
    ko_variant_release(v);
  }
  ko_variant_t *meta_v = nullptr, *data_v = nullptr, *pair_v = nullptr, *all_v = nullptr;
  ko_variant_create_from_table(meta, &meta_v);
  ko_table_release(meta);
  ko_variant_create_from_string(data, std::string(data).size(), &data_v);
  ko_array_t *pair = nullptr, *all = nullptr;
  ko_array_create(&pair);
  ko_array_push(pair, meta_v);
  ko_array_push(pair, data_v);
  ko_variant_create_from_array(pair, &pair_v);
  ko_array_create(&all);
  ko_array_push(all, pair_v);
  ko_variant_create_from_array(all, &all_v);
  for (ko_variant_t *v : {meta_v, data_v, pair_v}) ko_variant_release(v);
  ko_array_release(pair);
  ko_array_release(all);
  return all_v;
}

TEST(LocalPolicyIds, ATakenIdIsDrawnAgain) {
  ko_db_t *db = nullptr;
  ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &db), KO_OK);
  ko_table_t *uri = nullptr;
  ko_table_create(&uri);
  ko_variant_t *product = nullptr;
  ko_variant_create_from_string("PROD", 4, &product);
  ko_table_add_entry(uri, "software_id", product);
  ko_variant_release(product);

  // The hook is global to the process, so it has to be set back to ko_sys_rand before the test
  // ends.
  ko::configurator::policy_id_number = scripted_number;
  g_numbers = {7, 8};  // the first policy takes local_7 and its settings local_8
  ko_variant_t *first = one_policy("first", "one");
  ASSERT_EQ(ko_policy_service_set_policies(uri, db, first), KO_OK);
  g_next = 0;
  // The draws go 7 (taken by the first policy), 9 for the policy and 10 for its settings, giving
  // "local_9/local_10".
  g_numbers = {7, 9, 10};  // local_7 is taken: the second policy gets local_9
  ko_variant_t *second = one_policy("second", "two");
  ASSERT_EQ(ko_policy_service_set_policies(uri, db, second), KO_OK);

  ko_db_recordset_t *rows = nullptr;
  ASSERT_EQ(db_get_policy_settings_objects(db, nullptr, nullptr, &rows), KO_OK);
  std::vector<std::string> keys;
  while (ko_db_recordset_next(rows) == KO_OK) {
    const char *po = nullptr, *pso = nullptr;
    ko_db_recordset_get_string(rows, 1, &po);
    ko_db_recordset_get_string(rows, 2, &pso);
    keys.push_back(std::string(po) + "/" + pso);
  }
  ko_db_recordset_release(rows);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"local_7/local_8", "local_9/local_10"}));

  // Every number taken: the element fails instead of replacing a policy.
  g_next = 0;
  // Each draw now gives 7, so the service has to give up after some tries instead of drawing
  // forever.
  g_numbers = {7};
  ko_variant_t *third = one_policy("third", "three");
  EXPECT_EQ(ko_policy_service_set_policies(uri, db, third), KO_ERROR_INTERNAL);
  ko::configurator::policy_id_number = ko_sys_rand;

  for (ko_variant_t *v : {first, second, third}) ko_variant_release(v);
  ko_table_release(uri);
  ko_db_close(db);
}

}  // namespace
