// Tables: byte order of keys, replace and remove, walks and their stop rule,
// wide-character keys, and a randomized comparison with a reference map.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "variant/variant_test_util.h"

using namespace kotest;

namespace {

// These tests drive the ko_table functions through small helpers and compare what comes back with
// written-out lists or with a std::map. A walk hands each key to log_key or log_wkey, which append
// it to a key_log and may raise the stop flag. The helpers walk, keys_of and size_of give three
// separate views of one table, so a test can check that they agree. The map works as a reference
// because std::string compares its characters as unsigned bytes, the same order the tables must
// keep.
struct key_log {
  std::vector<std::string> keys;
  std::vector<std::wstring> wkeys;
  // Compared with the key only by log_key. For log_wkey any non-empty text means "stop at the
  // first key", whatever that key is.
  std::string stop_at;
  // Written into the walk's stop flag. The default of 1 ends a walk, and a test sets 2 to show
  // that other nonzero values do not.
  ko_bool_t stop_value = 1;
};

// Expecting a zero flag on entry means that a value left by the previous call must not leak into
// the next one. With stop_value 2 set at "a", the call for "b" must again see 0.
int log_key(const char *key, ko_variant_t *, void *data, ko_bool_t *stop) {
  auto *log = static_cast<key_log *>(data);
  EXPECT_EQ(*stop, 0);
  log->keys.push_back(key);
  if (log->stop_at == key) *stop = log->stop_value;
  return 0;
}

int log_wkey(const wchar_t *key, ko_variant_t *, void *data, ko_bool_t *stop) {
  auto *log = static_cast<key_log *>(data);
  log->wkeys.push_back(key);
  // The key is already pushed at this point, so a size of 1 means this is the first call.
  if (log->wkeys.size() == 1 && !log->stop_at.empty()) *stop = log->stop_value;
  return 0;
}

std::vector<std::string> walk(ko_table_t *t) {
  key_log log;
  EXPECT_EQ(ko_table_foreach(t, log_key, &log), KO_OK);
  return log.keys;
}

std::vector<std::string> keys_of(const ko_table_t *t) {
  ko_array_t *keys = nullptr;
  EXPECT_EQ(ko_table_get_keys(t, &keys), KO_OK);
  std::vector<std::string> out;
  // A failed call has already been recorded, so this only keeps the code below from using a null
  // array.
  if (keys == nullptr) return out;
  array_ptr hold(keys);
  size_t n = 0;
  EXPECT_EQ(ko_array_size(keys, &n), KO_OK);
  // Array positions start at 1, so the last element is at n, not n - 1.
  for (size_t i = 1; i <= n; ++i) {
    ko_variant_t *k = nullptr;
    EXPECT_EQ(ko_array_get_element_at(keys, i, &k), KO_OK);
    // Each fetched element carries a reference of its own, which this handle gives back at the end
    // of every round.
    variant_ptr key(k);
    ko_vartype_t type = -1;
    EXPECT_EQ(ko_variant_get_type(k, &type), KO_OK);
    EXPECT_EQ(type, KO_VARTYPE_STRING);
    out.push_back(variant_text(k));
  }
  return out;
}

// The temporary handle drops its reference when the statement ends, so from then on the table's
// own reference keeps the value alive. A key must hold no NUL byte, since c_str() would end it
// there.
void add(ko_table_t *t, const std::string &key, int64_t value) {
  ASSERT_EQ(ko_table_add_entry(t, key.c_str(), i64(value).get()), KO_OK) << key;
}

size_t size_of(const ko_table_t *t) {
  size_t n = 0;
  EXPECT_EQ(ko_table_size(t, &n), KO_OK);
  return n;
}

}  // namespace

TEST(Tables, KeysAreOrderedByTheirUnsignedBytes) {
  auto t = new_table();
  // The keys come in shuffled. Read as a signed char, 0xC3 would be -61 and sort before "B"; as an
  // unsigned byte it is 195 and sorts last. A prefix comes before its extensions, so "a" precedes
  // "a\x01", and 0x01 puts that before "ab".
  for (const char *key : {"b", "\xC3\xA9", "a", "ab", "B", "abc", "z", "a\x01", "\x7F"}) {
    add(t.get(), key, 1);
  }
  const std::vector<std::string> expected = {"B", "a", "a\x01", "ab",      "abc",
                                             "b", "z", "\x7F",  "\xC3\xA9"};
  EXPECT_EQ(walk(t.get()), expected);
  EXPECT_EQ(keys_of(t.get()), expected);
  EXPECT_EQ(size_of(t.get()), expected.size());
}

// The same entries make the same table whatever order their keys came in,
// for tables far larger than a handful of entries, and stay in order as
// more keys come in out of order, are replaced and removed.
TEST(Tables, LargeTablesKeepOrderWhateverOrderKeysCameIn) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    char key[16];
    // Starting at 1000 gives every key four digits, k1000 to k1299, so byte order equals numeric
    // order. Without equal widths "k10" would sort before "k9".
    std::snprintf(key, sizeof key, "k%d", 1000 + i);
    keys.push_back(key);
  }
  auto ascending = new_table();
  auto descending = new_table();
  std::map<std::string, int64_t> model;
  for (size_t i = 0; i < keys.size(); ++i) {
    add(ascending.get(), keys[i], static_cast<int64_t>(i));
    // The value follows the key, not the insertion step: at i = 0 this adds k1299 with 299, just
    // as the ascending table does at i = 299. Otherwise the two tables could not compare equal.
    add(descending.get(), keys[keys.size() - 1 - i], static_cast<int64_t>(keys.size() - 1 - i));
    model[keys[i]] = static_cast<int64_t>(i);
  }
  // Captures by reference, so each call compares against the model as it stands then. A failed
  // ASSERT inside returns from the lambda only, and the test goes on.
  auto check = [&](const std::string &when) {
    std::vector<std::string> expected;
    for (const auto &entry : model) expected.push_back(entry.first);
    for (ko_table_t *t : {ascending.get(), descending.get()}) {
      ASSERT_EQ(walk(t), expected) << when;
      ASSERT_EQ(size_of(t), model.size()) << when;
      for (const auto &[key, value] : model) {
        ko_variant_t *v = nullptr;
        ASSERT_EQ(ko_table_get_value(t, key.c_str(), &v), KO_OK) << when << ": " << key;
        variant_ptr got(v);
        EXPECT_EQ(int_of(v), value) << when << ": " << key;
      }
    }
    ko_bool_t same = 0;
    ASSERT_EQ(ko_table_is_equal(ascending.get(), descending.get(), &same), KO_OK);
    EXPECT_EQ(same, 1) << when;
  };
  check("filled");
  // "k1150x" lands between k1150 and k1151, "a" before everything and "z" after everything, while
  // "k1000" exists already and is replaced. The count therefore grows by three, from 300 to 303.
  for (const char *key : {"k1150x", "a", "k1000", "z"}) {
    for (ko_table_t *t : {ascending.get(), descending.get()}) add(t, key, 7);
    model[key] = 7;
  }
  check("after keys out of order");
  // Removes k1000 near the front, k1150 right before its longer neighbour "k1150x", and the last
  // key, which brings the count back to 300.
  for (const std::string &key : {keys[0], keys[150], std::string("z")}) {
    for (ko_table_t *t : {ascending.get(), descending.get()})
      ASSERT_EQ(ko_table_remove_entry(t, key.c_str()), KO_OK) << key;
    model.erase(key);
  }
  check("after removals");
}

TEST(Tables, AddingAKeyAgainReplacesItsValue) {
  auto t = new_table();
  auto first = i64(1);
  auto second = i64(2);
  ASSERT_EQ(ko_table_add_entry(t.get(), "k", first.get()), KO_OK);
  // One reference belongs to the local handle and one to the table.
  EXPECT_EQ(refs(first.get()), 2);
  ASSERT_EQ(ko_table_add_entry(t.get(), "k", second.get()), KO_OK);
  EXPECT_EQ(size_of(t.get()), 1u);
  EXPECT_EQ(refs(first.get()), 1);  // the table let go of the first value
  EXPECT_EQ(refs(second.get()), 2);
  ko_variant_t *v = nullptr;
  ASSERT_EQ(ko_table_get_value(t.get(), "k", &v), KO_OK);
  variant_ptr got(v);
  // Compares pointers: the table returns the stored object itself, not a copy.
  EXPECT_EQ(v, second.get());
  // Adding the value already stored under the key keeps it alive.
  ASSERT_EQ(ko_table_add_entry(t.get(), "k", second.get()), KO_OK);
  // The handle, the table and got hold one each. Storing the same value again must take one
  // reference and drop one, leaving the total unchanged.
  EXPECT_EQ(refs(second.get()), 3);
}

TEST(Tables, EmptyAndMissingKeys) {
  auto t = new_table();
  auto v = i64(1);
  EXPECT_EQ(ko_table_add_entry(t.get(), "", v.get()), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(size_of(t.get()), 0u);
  add(t.get(), "x", 1);
  // Starts out non-null so that the null check after the call proves a failed lookup clears the
  // output.
  ko_variant_t *out = v.get();
  EXPECT_EQ(ko_table_get_value(t.get(), "", &out), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  out = v.get();
  EXPECT_EQ(ko_table_get_value(t.get(), "y", &out), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ko_table_remove_entry(t.get(), "y"), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(ko_table_remove_entry(t.get(), ""), KO_ERROR_NOT_FOUND);
  ASSERT_EQ(ko_table_remove_entry(t.get(), "x"), KO_OK);
  EXPECT_EQ(ko_table_remove_entry(t.get(), "x"), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(size_of(t.get()), 0u);

  EXPECT_EQ(ko_table_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_add_entry(t.get(), nullptr, v.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_add_entry(t.get(), "k", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_get_value(t.get(), "k", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_get_keys(t.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_size(nullptr, nullptr), KO_ERROR_BAD_ARGUMENT);
}

TEST(Tables, ATableNeverHoldsItself) {
  auto t = new_table();
  // This variant holds a reference on the table. If the table also held the variant, the two would
  // keep each other alive and neither count could reach zero.
  auto self = make(ko_variant_create_from_table, t.get());
  EXPECT_EQ(ko_table_add_entry(t.get(), "me", self.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_add_wentry(t.get(), L"me", self.get()), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(size_of(t.get()), 0u);
  // A refused add must not keep a reference on the value.
  EXPECT_EQ(refs(self.get()), 1);
  auto other = new_table();
  // The same variant is accepted by a different table, so the refusal depends on which table it
  // wraps, not on its type.
  ASSERT_EQ(ko_table_add_entry(other.get(), "t", self.get()), KO_OK);
}

TEST(Tables, OnlyAStopFlagOfExactlyOneEndsTheWalk) {
  auto t = new_table();
  for (const char *key : {"a", "b", "c"}) add(t.get(), key, 1);
  key_log two;
  two.stop_at = "a";
  two.stop_value = 2;
  ASSERT_EQ(ko_table_foreach(t.get(), log_key, &two), KO_OK);
  EXPECT_EQ(two.keys, (std::vector<std::string>{"a", "b", "c"}));
  key_log one;
  one.stop_at = "b";
  ASSERT_EQ(ko_table_foreach(t.get(), log_key, &one), KO_OK);
  EXPECT_EQ(one.keys, (std::vector<std::string>{"a", "b"}));

  key_log wtwo;
  wtwo.stop_at = "first";
  wtwo.stop_value = 2;
  ASSERT_EQ(ko_table_wforeach(t.get(), log_wkey, &wtwo), KO_OK);
  EXPECT_EQ(wtwo.wkeys.size(), 3u);
  key_log wone;
  wone.stop_at = "first";
  ASSERT_EQ(ko_table_wforeach(t.get(), log_wkey, &wone), KO_OK);
  EXPECT_EQ(wone.wkeys, (std::vector<std::wstring>{L"a"}));

  // A missing callback and a missing table are told apart by their error codes.
  EXPECT_EQ(ko_table_foreach(t.get(), nullptr, nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_table_wforeach(t.get(), nullptr, nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_table_foreach(nullptr, log_key, &one), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_table_wforeach(nullptr, log_wkey, &one), KO_ERROR_BAD_ARGUMENT);
}

TEST(Tables, KeyArrayOutlivesTheTable) {
  ko_array_t *keys = nullptr;
  {
    auto t = new_table();
    add(t.get(), "one", 1);
    add(t.get(), "two", 2);
    ASSERT_EQ(ko_table_get_keys(t.get(), &keys), KO_OK);
  }
  array_ptr hold(keys);
  ko_variant_t *k = nullptr;
  // Keys are in table order and positions start at 1, so 2 is "two". The table is already gone
  // here, so the array must own its elements.
  ASSERT_EQ(ko_array_get_element_at(keys, 2, &k), KO_OK);
  variant_ptr key(k);
  EXPECT_EQ(variant_text(k), "two");
  EXPECT_EQ(refs(k), 2);  // the array's reference and ours

  auto empty = new_table();
  EXPECT_TRUE(keys_of(empty.get()).empty());
}

TEST(WideKeys, AreStoredAsUtf8AndComeBackWhole) {
  auto t = new_table();
  const std::wstring key = L"schl\u00FCssel\U0001F511";
  auto v = i64(5);
  ASSERT_EQ(ko_table_add_wentry(t.get(), key.c_str(), v.get()), KO_OK);
  // U+00FC becomes the two bytes C3 BC and U+1F511 the four bytes F0 9F 94 91, so the narrow view
  // shows the stored form.
  EXPECT_EQ(keys_of(t.get()), (std::vector<std::string>{"schl\xC3\xBCssel\xF0\x9F\x94\x91"}));

  ko_variant_t *out = nullptr;
  ASSERT_EQ(ko_table_get_wvalue(t.get(), key.c_str(), &out), KO_OK);
  variant_ptr got(out);
  EXPECT_EQ(out, v.get());

  key_log log;
  ASSERT_EQ(ko_table_wforeach(t.get(), log_wkey, &log), KO_OK);
  EXPECT_EQ(log.wkeys, (std::vector<std::wstring>{key}));

  // Keys longer than the temp buffers' inline area.
  std::wstring long_key;
  // Where wchar_t has 32 bits, each of these characters takes four bytes in UTF-8, giving a key of
  // 400 bytes.
  for (int i = 0; i < 100; ++i) long_key += static_cast<wchar_t>(0x10400 + i);
  ASSERT_EQ(ko_table_add_wentry(t.get(), long_key.c_str(), v.get()), KO_OK);
  ASSERT_EQ(ko_table_get_wvalue(t.get(), long_key.c_str(), &out), KO_OK);
  variant_ptr got_long(out);
  key_log both;
  ASSERT_EQ(ko_table_wforeach(t.get(), log_wkey, &both), KO_OK);
  EXPECT_EQ(both.wkeys, (std::vector<std::wstring>{key, long_key}));

  ASSERT_EQ(ko_table_remove_wentry(t.get(), key.c_str()), KO_OK);
  ASSERT_EQ(ko_table_remove_wentry(t.get(), long_key.c_str()), KO_OK);
  EXPECT_EQ(ko_table_remove_wentry(t.get(), key.c_str()), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(size_of(t.get()), 0u);
  // Both handles refer to v, which was stored under two keys. Removing the entries drops the
  // table's two references, and these resets drop the other two, leaving only v's own.
  got.reset();
  got_long.reset();
  EXPECT_EQ(refs(v.get()), 1);
}

TEST(WideKeys, KeysThatAreNotUnicodeTextNeverMatchAnEntry) {
  auto t = new_table();
  auto v = i64(1);
  ASSERT_EQ(ko_table_add_wentry(t.get(), L"k", v.get()), KO_OK);
  // A converter that stopped at the bad character would map all of these to
  // "k" and so hit, replace or remove the entry above.
  for (wchar_t bad : not_unicode_wide_chars()) {
    SCOPED_TRACE(static_cast<long>(bad));
    const wchar_t key[] = {L'k', bad, L'\0'};
    auto other = i64(2);
    EXPECT_EQ(ko_table_add_wentry(t.get(), key, other.get()), KO_ERROR_CONVERSION_FAILED);
    EXPECT_EQ(refs(other.get()), 1);
    // Preset to a real value so that a lookup that fails without clearing it would be noticed.
    ko_variant_t *out = v.get();
    EXPECT_EQ(ko_table_get_wvalue(t.get(), key, &out), KO_ERROR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ko_table_remove_wentry(t.get(), key), KO_ERROR_NOT_FOUND);
  }
  ASSERT_EQ(size_of(t.get()), 1u);
  ko_variant_t *out = nullptr;
  ASSERT_EQ(ko_table_get_value(t.get(), "k", &out), KO_OK);
  variant_ptr got(out);
  EXPECT_EQ(out, v.get());

  EXPECT_EQ(ko_table_add_wentry(t.get(), L"", v.get()), KO_ERROR_NO_MEMORY);
  EXPECT_EQ(ko_table_get_wvalue(t.get(), L"", &out), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(ko_table_add_wentry(t.get(), nullptr, v.get()), KO_ERROR_BAD_ARGUMENT);
}

TEST(WideKeys, WalkSkipsKeysThatAreNotUtf8AndReportsOnlyTheLastOne) {
  // "\xC3" is cut short and sorts between "a" and the euro sign.
  auto t = new_table();
  for (const char *key : {"a", "\xC3", "\xE2\x82\xAC"}) add(t.get(), key, 1);
  key_log earlier;
  // The failure at "\xC3" does not survive the good key after it, so the walk reports success
  // although one key was skipped.
  EXPECT_EQ(ko_table_wforeach(t.get(), log_wkey, &earlier), KO_OK);
  EXPECT_EQ(earlier.wkeys, (std::vector<std::wstring>{L"a", L"\u20AC"}));

  add(t.get(), "\xFF", 1);  // sorts last
  key_log last;
  EXPECT_EQ(ko_table_wforeach(t.get(), log_wkey, &last), KO_ERROR_CONVERSION_FAILED);
  EXPECT_EQ(last.wkeys, (std::vector<std::wstring>{L"a", L"\u20AC"}));

  // A walk stopped on a good key reached no bad one last.
  key_log stopped;
  stopped.stop_at = "first";
  EXPECT_EQ(ko_table_wforeach(t.get(), log_wkey, &stopped), KO_OK);
  EXPECT_EQ(stopped.wkeys, (std::vector<std::wstring>{L"a"}));
}

TEST(Tables, RandomOperationsMatchAReferenceMap) {
  // The fixed seed and plain use of rng() % n repeat the same run each time, so a failure at a
  // given step can be reproduced.
  std::mt19937 rng(20261215);
  const std::string alphabet = std::string("abB\x80\xFFz\x01", 7);
  auto random_key = [&] {
    std::string key;
    // Seven characters and lengths of 1 to 3 allow 7 + 49 + 343 = 399 keys, so 4000 steps often
    // replace, remove and find existing ones.
    const int len = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < len; ++i) key += alphabet[rng() % alphabet.size()];
    return key;
  };

  auto t = new_table();
  std::map<std::string, int64_t> model;
  for (int64_t step = 0; step < 4000; ++step) {
    const std::string key = random_key();
    // Must be read before the model changes, since it decides which result the table has to give.
    const bool present = model.count(key) != 0;
    switch (rng() % 3) {
      case 0:
        // Using the step as the value makes every write distinct, so a stale value left by a
        // failed replace would show.
        add(t.get(), key, step);
        model[key] = step;
        break;
      case 1:
        ASSERT_EQ(ko_table_remove_entry(t.get(), key.c_str()),
                  present ? KO_OK : KO_ERROR_NOT_FOUND);
        model.erase(key);
        break;
      default: {
        ko_variant_t *v = nullptr;
        ASSERT_EQ(ko_table_get_value(t.get(), key.c_str(), &v),
                  present ? KO_OK : KO_ERROR_NOT_FOUND);
        variant_ptr got(v);
        // The guard also protects the model: operator[] on a missing key would insert it and upset
        // the size check below.
        if (present) {
          EXPECT_EQ(int_of(v), model[key]);
        }
        break;
      }
    }
    ASSERT_EQ(size_of(t.get()), model.size());
    // The size is checked after every step, but the full key lists only at steps 0, 200 and so on
    // up to 3800, since each comparison visits every entry.
    if (step % 200 == 0) {
      std::vector<std::string> expected;
      for (const auto &entry : model) expected.push_back(entry.first);
      ASSERT_EQ(walk(t.get()), expected) << "step " << step;
      ASSERT_EQ(keys_of(t.get()), expected) << "step " << step;
    }
  }
}
