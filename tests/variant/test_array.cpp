// Arrays: 1-based addressing, refusal to hold themselves, walks.
#include <vector>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {

// An array of the values 1..n.
array_ptr counting_array(int n) {
  auto a = new_array();
  // Each temporary handle dies at the end of its statement, so afterwards the array's own
  // reference alone keeps the element alive. EXPECT is used because gtest's ASSERT macros need a
  // function returning void. With n = 0 the array comes back empty.
  for (int i = 1; i <= n; ++i) EXPECT_EQ(ko_array_push(a.get(), i32(i).get()), KO_OK);
  return a;
}

// What log_visit records, and when it should end the walk. Indexes start at 1, so the default
// stop_at of 0 matches no element and the walk runs to the end.
struct walk_log {
  std::vector<size_t> indexes;
  std::vector<int64_t> values;
  size_t stop_at = 0;
  ko_bool_t stop_value = 1;
};

// Visitor for ko_array_foreach. It returns 0 every time, so the stop flag is its only way to end a
// walk, and that flag must arrive cleared on each call.
int log_visit(size_t index, ko_variant_t *element, void *data, ko_bool_t *stop) {
  auto *log = static_cast<walk_log *>(data);
  EXPECT_EQ(*stop, 0);
  log->indexes.push_back(index);
  log->values.push_back(int_of(element));
  // The element is logged before the flag is set, so stop_at = 2 leaves indexes {1, 2}, not {1}.
  if (index == log->stop_at) *stop = log->stop_value;
  return 0;
}

}  // namespace

// Pushing must not copy the whole array each time: a peer's long array would
// otherwise take quadratic time to decode. Count how often the storage moves.
TEST(Arrays, PushMovesTheStorageOnlyLogarithmicallyOften) {
  ko_array_t *raw = nullptr;
  ASSERT_EQ(ko_array_create(&raw), KO_OK);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_variant_create(&v), KO_OK);
  int moves = 0;
  const void *storage = nullptr;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(ko_array_push(raw, v), KO_OK);
    // storage starts out null, so the first allocation counts as a move too.
    if (raw->items.data() != storage) {
      ++moves;
      storage = raw->items.data();
    }
  }
  // Doubling from 1 passes 100000 at the 18th allocation and growth by half takes about 30, so
  // both fit under 40. Growing by a fixed step would go far beyond it.
  EXPECT_LT(moves, 40);
  ko_variant_release(v);
  ko_array_release(raw);
}

TEST(Arrays, ElementsAreAddressedFromOne) {
  auto a = counting_array(3);
  size_t size = 0;
  ASSERT_EQ(ko_array_size(a.get(), &size), KO_OK);
  EXPECT_EQ(size, 3u);

  ko_variant_t *e = reinterpret_cast<ko_variant_t *>(0x1);
  EXPECT_EQ(ko_array_get_element_at(a.get(), 0, &e), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_get_element_at(a.get(), 4, &e), KO_ERROR_BAD_ARGUMENT);
  // A successful get hands out a new reference, so e is wrapped at once in a variant_ptr that
  // gives it back.
  ASSERT_EQ(ko_array_get_element_at(a.get(), 3, &e), KO_OK);
  variant_ptr last(e);
  EXPECT_EQ(int_of(last.get()), 3);
  ASSERT_EQ(ko_array_get_element_at(a.get(), 1, &e), KO_OK);
  variant_ptr first(e);
  EXPECT_EQ(int_of(first.get()), 1);

  auto empty = new_array();
  ASSERT_EQ(ko_array_size(empty.get(), &size), KO_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ko_array_get_element_at(empty.get(), 1, &e), KO_ERROR_BAD_ARGUMENT);
}

TEST(Arrays, SetReplacesOnlyExistingElements) {
  auto a = counting_array(2);
  auto nine = i32(9);
  // Index 3 is one past the end of two elements: set does not append there, and the size check at
  // the end still finds 2.
  EXPECT_EQ(ko_array_set_element_at(a.get(), 0, nine.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_set_element_at(a.get(), 3, nine.get()), KO_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(ko_array_set_element_at(a.get(), 2, nine.get()), KO_OK);
  ko_variant_t *e = nullptr;
  ASSERT_EQ(ko_array_get_element_at(a.get(), 2, &e), KO_OK);
  // The same pointer comes back, so the slot holds the variant itself, not a copy.
  EXPECT_EQ(e, nine.get());
  ko_variant_release(e);
  // Setting the element already in place keeps it alive.
  ASSERT_EQ(ko_array_set_element_at(a.get(), 2, nine.get()), KO_OK);
  // One reference is held by nine and one by the slot. The repeated set took one and gave one
  // back.
  EXPECT_EQ(refs(nine.get()), 2);
  size_t size = 0;
  ASSERT_EQ(ko_array_size(a.get(), &size), KO_OK);
  EXPECT_EQ(size, 2u);
}

TEST(Arrays, AnArrayNeverHoldsItself) {
  auto a = counting_array(1);
  // self holds a reference on a. If a also held self, neither count could reach zero and both
  // would leak.
  auto self = make(ko_variant_create_from_array, a.get());
  EXPECT_EQ(ko_array_push(a.get(), self.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_set_element_at(a.get(), 1, self.get()), KO_ERROR_BAD_ARGUMENT);
  size_t size = 0;
  ASSERT_EQ(ko_array_size(a.get(), &size), KO_OK);
  EXPECT_EQ(size, 1u);
  // The two refused calls must not have kept a reference on self.
  EXPECT_EQ(refs(self.get()), 1);

  // Another array, or a table holding this one, is fine.
  auto other = new_array();
  auto other_variant = make(ko_variant_create_from_array, other.get());
  EXPECT_EQ(ko_array_push(a.get(), other_variant.get()), KO_OK);
  auto t = new_table();
  ASSERT_EQ(ko_table_add_entry(t.get(), "a", self.get()), KO_OK);
  auto table_variant = make(ko_variant_create_from_table, t.get());
  EXPECT_EQ(ko_array_push(other.get(), table_variant.get()), KO_OK);
  // The deeper cycle a -> other -> t -> a is the caller's to break.
  ASSERT_EQ(ko_table_remove_entry(t.get(), "a"), KO_OK);
}

TEST(Arrays, WalkEndsAfterAnyNonZeroStopFlag) {
  auto a = counting_array(4);
  // 2 and 255 show that the flag is tested for non-zero, not compared with 1.
  for (ko_bool_t stop_value : {ko_bool_t{1}, ko_bool_t{2}, ko_bool_t{255}}) {
    walk_log log;
    log.stop_at = 2;
    log.stop_value = stop_value;
    // A walk cut short by its visitor still returns KO_OK.
    ASSERT_EQ(ko_array_foreach(a.get(), log_visit, &log), KO_OK);
    EXPECT_EQ(log.indexes, (std::vector<size_t>{1, 2})) << int{stop_value};
  }
  walk_log all;
  ASSERT_EQ(ko_array_foreach(a.get(), log_visit, &all), KO_OK);
  EXPECT_EQ(all.indexes, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(all.values, (std::vector<int64_t>{1, 2, 3, 4}));

  // A missing visitor and a missing array give different error codes.
  EXPECT_EQ(ko_array_foreach(a.get(), nullptr, nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_array_foreach(nullptr, log_visit, &all), KO_ERROR_BAD_ARGUMENT);
  auto empty = new_array();
  walk_log none;
  EXPECT_EQ(ko_array_foreach(empty.get(), log_visit, &none), KO_OK);
  EXPECT_TRUE(none.indexes.empty());
}

TEST(Arrays, NullArgumentsAreRefused) {
  auto a = new_array();
  auto v = i32(1);
  size_t size = 0;
  // Null handles are answered with an error code, also by add_ref and release.
  EXPECT_EQ(ko_array_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_push(a.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_push(nullptr, v.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_size(nullptr, &size), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_get_element_at(a.get(), 1, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_set_element_at(a.get(), 1, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_add_ref(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_array_release(nullptr), KO_ERROR_BAD_ARGUMENT);
}
