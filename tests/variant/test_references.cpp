// Reference accounting: every holder takes exactly one reference and every
// replace, remove and release gives exactly one back. Leaks and double frees
// also show under the sanitizer builds.
#include "variant/variant_test_util.h"

using namespace kotest;

TEST(References, VariantsHoldOneReferenceOnTheirContainerOrBuffer) {
  auto t = new_table();
  auto tv = make(ko_variant_create_from_table, t.get());
  EXPECT_EQ(refs(t.get()), 2);
  ko_table_t *got = nullptr;
  ASSERT_EQ(ko_variant_get_table(tv.get(), &got), KO_OK);
  EXPECT_EQ(got, t.get());
  EXPECT_EQ(refs(t.get()), 3);
  ko_table_release(got);
  tv.reset();
  EXPECT_EQ(refs(t.get()), 1);

  auto a = new_array();
  auto av = make(ko_variant_create_from_array, a.get());
  ko_array_t *got_array = nullptr;
  ASSERT_EQ(ko_variant_get_array(av.get(), &got_array), KO_OK);
  EXPECT_EQ(refs(a.get()), 3);
  ko_array_release(got_array);
  ko_table_t *wrong = nullptr;
  EXPECT_EQ(ko_variant_get_table(av.get(), &wrong), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(wrong, nullptr);
  av.reset();
  EXPECT_EQ(refs(a.get()), 1);

  // A buffer taken from a variant outlives it, and the variant's release
  // drops exactly its own reference.
  ko_buffer_t *buffer = nullptr;
  {
    auto raw = make_raw("bytes");
    ASSERT_EQ(ko_variant_get_raw_buffer(raw.get(), &buffer), KO_OK);
    EXPECT_EQ(refs(buffer), 2);
  }
  buffer_ptr hold(buffer);
  EXPECT_EQ(refs(buffer), 1);
  const char *text = nullptr;
  size_t len = 0;
  ASSERT_EQ(ko_buffer_get_string(buffer, &text, &len), KO_OK);
  EXPECT_EQ(std::string(text, len), "bytes");
}

TEST(References, ContainersGiveBackEachValueExactlyOnce) {
  auto v = make(ko_variant_create_from_int32, int32_t{1});
  auto w = make(ko_variant_create_from_int32, int32_t{2});
  {
    auto t = new_table();
    ASSERT_EQ(ko_table_add_entry(t.get(), "a", v.get()), KO_OK);
    ASSERT_EQ(ko_table_add_entry(t.get(), "b", v.get()), KO_OK);
    EXPECT_EQ(refs(v.get()), 3);
    ASSERT_EQ(ko_table_add_entry(t.get(), "a", w.get()), KO_OK);  // replace
    EXPECT_EQ(refs(v.get()), 2);
    ASSERT_EQ(ko_table_remove_entry(t.get(), "b"), KO_OK);
    EXPECT_EQ(refs(v.get()), 1);
    ko_variant_t *out = nullptr;
    ASSERT_EQ(ko_table_get_value(t.get(), "a", &out), KO_OK);
    EXPECT_EQ(refs(w.get()), 3);
    ko_variant_release(out);
  }
  EXPECT_EQ(refs(w.get()), 1);  // the table's release let go of its value

  {
    auto a = new_array();
    ASSERT_EQ(ko_array_push(a.get(), v.get()), KO_OK);
    ASSERT_EQ(ko_array_push(a.get(), v.get()), KO_OK);
    EXPECT_EQ(refs(v.get()), 3);
    ASSERT_EQ(ko_array_set_element_at(a.get(), 1, w.get()), KO_OK);
    EXPECT_EQ(refs(v.get()), 2);
    EXPECT_EQ(refs(w.get()), 2);
    ko_variant_t *out = nullptr;
    ASSERT_EQ(ko_array_get_element_at(a.get(), 2, &out), KO_OK);
    EXPECT_EQ(refs(v.get()), 3);
    ko_variant_release(out);
  }
  EXPECT_EQ(refs(v.get()), 1);
  EXPECT_EQ(refs(w.get()), 1);
}

TEST(References, ReleasingTheOutermostValueFreesTheWholeTree) {
  // top: table { "list": [ raw, table { "deep": raw } ] }; we keep only the
  // raw buffer, which tells whether the variants above it were freed.
  ko_buffer_t *probe = nullptr;
  ko_variant_t *inner_probe = nullptr;
  {
    auto raw = make_raw("probe");
    ASSERT_EQ(ko_variant_get_raw_buffer(raw.get(), &probe), KO_OK);
    auto inner = new_table();
    ASSERT_EQ(ko_table_add_entry(inner.get(), "deep", raw.get()), KO_OK);
    auto list = new_array();
    ASSERT_EQ(ko_array_push(list.get(), raw.get()), KO_OK);
    ASSERT_EQ(ko_array_push(list.get(), make(ko_variant_create_from_table, inner.get()).get()),
              KO_OK);
    auto top = new_table();
    ASSERT_EQ(
        ko_table_add_entry(top.get(), "list", make(ko_variant_create_from_array, list.get()).get()),
        KO_OK);
    inner_probe = raw.get();
    ko_variant_add_ref(inner_probe);
    EXPECT_EQ(refs(inner_probe), 4);  // ours, the array's, the inner table's, and raw's
  }
  EXPECT_EQ(refs(inner_probe), 1);
  ko_variant_release(inner_probe);
  buffer_ptr hold(probe);
  EXPECT_EQ(refs(probe), 1);
}

TEST(References, KeyArraysAndEqualityLeaveNothingBehind) {
  auto a = new_table();
  auto b = new_table();
  auto v = make_string("x");
  ASSERT_EQ(ko_table_add_entry(a.get(), "k", v.get()), KO_OK);
  ASSERT_EQ(ko_table_add_entry(b.get(), "k", v.get()), KO_OK);
  ko_bool_t eq = 0;
  ASSERT_EQ(ko_table_is_equal(a.get(), b.get(), &eq), KO_OK);
  EXPECT_EQ(eq, 1);
  EXPECT_EQ(refs(v.get()), 3);
  EXPECT_EQ(refs(a.get()), 1);
  ko_array_t *keys = nullptr;
  ASSERT_EQ(ko_table_get_keys(a.get(), &keys), KO_OK);
  ko_array_release(keys);
  EXPECT_EQ(refs(v.get()), 3);
}
