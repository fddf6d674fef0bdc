// The mapper: which registration a path goes to, what reaches it, and what
// the mapper leaves alone.
#include "ds_test_util.h"
#include "ko/ko_ds_database.h"
#include "ko/ko_ds_ini.h"

namespace {

using namespace dstest;

// Two database datastores on one in-memory database and one ini datastore serve as targets. The
// tests write through the mapper and then read the targets directly, to see which one was reached
// and under what path.
class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    ko_db_t *db = nullptr;
    ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &db), KO_OK);
    db_.reset(db);
    ko_ds_t *ds = nullptr;
    ASSERT_EQ(ko_ds_database_create(db, "FIRST", &ds), KO_OK);
    first_.reset(ds);
    ASSERT_EQ(ko_ds_database_create(db, "SECOND", &ds), KO_OK);
    second_.reset(ds);
    ASSERT_EQ(ko_ds_ini_open(dir_.file("m.ini").c_str(), 0, &ds), KO_OK);
    ini_.reset(ds);
    ASSERT_EQ(ko_ds_mapper_create(&ds), KO_OK);
    mapper_.reset(ds);
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void add(int32_t type, ko_ds_t *ds) {
    ASSERT_EQ(ko_ds_mapper_ds_add(mapper_.get(), type, ds, nullptr), KO_OK);
  }

  TempDir dir_;
  db_ptr db_;
  // Members are destroyed in reverse order: the mapper goes before the datastores registered with
  // it, and those before the database that two of them were created on.
  ds_ptr first_, second_, ini_, mapper_;
};

TEST_F(Mapper, TheOldestMatchingRegistrationGetsThePathWithoutItsPrefix) {
  add(7, second_.get());  // no prefix: never chosen
  add(KO_DS_MAPPER_TYPE_DATABASE, first_.get());
  add(KO_DS_MAPPER_TYPE_DATABASE, second_.get());
  add(KO_DS_MAPPER_TYPE_INI, ini_.get());
  // The target sees the path without MDBH and its backslash, so the value lands in first_ under
  // AGENT\X. Both database registrations match; first_ was added earlier and wins.
  ASSERT_EQ(ko_ds_set_int(mapper_.get(), "MDBH\\AGENT\\X", "K", 5), KO_OK);
  ASSERT_EQ(ko_ds_set_int(mapper_.get(), "MINI\\Rules", "K", 6), KO_OK);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(first_.get(), "AGENT\\X", "K", &v), KO_OK);
  EXPECT_EQ(v, 5);
  // The value goes to one target only; a later registration of the same type gets no copy.
  EXPECT_EQ(ko_ds_get_int64(second_.get(), "AGENT\\X", "K", &v), KO_ERROR_DS_PATH_NOT_FOUND);
  EXPECT_EQ(ko_ds_get_int64(ini_.get(), "Rules", "K", &v), KO_OK);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(ko_ds_get_int64(mapper_.get(), "MINI\\Rules", "K", &v), KO_OK);
  ASSERT_EQ(ko_ds_rem(mapper_.get(), "MDBH\\AGENT\\X", "K", 0), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(first_.get(), "AGENT\\X", "K", &v), KO_ERROR_DS_KEY_NOT_FOUND);
}

TEST_F(Mapper, PathsWithoutARegisteredPrefixAnswer801) {
  int64_t v = 0;
  // With nothing registered yet, even a well-formed prefix has no target.
  EXPECT_EQ(ko_ds_set_int(mapper_.get(), "MDBH\\A", "K", 1), KO_ERROR_DS_NO_MAPPING);
  add(KO_DS_MAPPER_TYPE_DATABASE, first_.get());
  // In turn: the prefix without its backslash, in lower case, two prefixes with no registration,
  // an empty path, and the prefix not at the start. Matching is therefore exact, on case as well.
  for (const char *path : {"MDBH", "mdbh\\A", "MREG\\A", "MINI\\A", "", "XMDBH\\A"}) {
    EXPECT_EQ(ko_ds_set_int(mapper_.get(), path, "K", 1), KO_ERROR_DS_NO_MAPPING) << path;
    EXPECT_EQ(ko_ds_get_int64(mapper_.get(), path, "K", &v), KO_ERROR_DS_NO_MAPPING) << path;
    EXPECT_EQ(ko_ds_rem(mapper_.get(), path, nullptr, 1), KO_ERROR_DS_NO_MAPPING) << path;
  }
  // The prefix alone routes, with an empty path left for the datastore.
  EXPECT_EQ(ko_ds_set_int(mapper_.get(), "MDBH\\", "K", 1), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(first_.get(), "", "K", &v), KO_OK);
}

TEST_F(Mapper, RoutedCallsCheckWhatTheTargetNeeds) {
  add(KO_DS_MAPPER_TYPE_DATABASE, first_.get());
  // Calling through the method table passes by the public ko_ds functions, so the mapper's own
  // methods have to answer for the null arguments.
  const ko_ds_methods_t *m = mapper_->methods;
  variant_ptr value = make_double(1.0);
  ko_variant_t *out = nullptr;
  EXPECT_EQ(m->set(mapper_.get(), "MDBH\\A", nullptr, value.get()), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(m->set(mapper_.get(), "MDBH\\A", "K", nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(m->get(mapper_.get(), "MDBH\\A", "K", 0, nullptr), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(m->get(mapper_.get(), "MDBH\\A", nullptr, 0, &out), KO_ERROR_CONDITION_FAILED);
}

TEST_F(Mapper, RemovingRegistrationsAndReleasingLeaveTheDatastores) {
  EXPECT_EQ(ko_ds_mapper_ds_remove(mapper_.get(), first_.get()), KO_OK);  // never added
  add(KO_DS_MAPPER_TYPE_DATABASE, first_.get());
  add(KO_DS_MAPPER_TYPE_DATABASE, second_.get());
  // A datastore may be registered twice. The order is now first_, second_, first_.
  add(KO_DS_MAPPER_TYPE_DATABASE, first_.get());
  ASSERT_EQ(ko_ds_mapper_ds_remove(mapper_.get(), first_.get()), KO_OK);  // the oldest only
  // Removing first_ took out just its older entry, which leaves second_ ahead of the remaining
  // first_, so this goes to second_. Once second_ is removed too, path B goes to first_.
  ASSERT_EQ(ko_ds_set_int(mapper_.get(), "MDBH\\A", "K", 1), KO_OK);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(second_.get(), "A", "K", &v), KO_OK);
  ASSERT_EQ(ko_ds_mapper_ds_remove(mapper_.get(), second_.get()), KO_OK);
  ASSERT_EQ(ko_ds_set_int(mapper_.get(), "MDBH\\B", "K", 2), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(first_.get(), "B", "K", &v), KO_OK);

  // The mapper does not own its targets: both stay usable after it is gone. mapper_ is emptied by
  // release(), so the fixture does not release it again.
  ASSERT_EQ(ko_ds_mapper_release(mapper_.release()), KO_OK);
  EXPECT_EQ(ko_ds_set_int(first_.get(), "C", "K", 3), KO_OK);
  EXPECT_EQ(ko_ds_get_int64(second_.get(), "A", "K", &v), KO_OK);
}

TEST_F(Mapper, ArgumentsAreChecked) {
  ko_ds_t *out = nullptr;
  EXPECT_EQ(ko_ds_mapper_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  // A null datastore is an error, unlike removing one that was never added, which answers KO_OK.
  EXPECT_EQ(ko_ds_mapper_ds_add(mapper_.get(), 2, nullptr, "x"), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_mapper_ds_add(nullptr, 2, first_.get(), "x"), KO_ERROR_BAD_ARGUMENT);
  // Only a mapper takes registrations.
  EXPECT_EQ(ko_ds_mapper_ds_add(first_.get(), 2, second_.get(), "x"), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_mapper_ds_remove(mapper_.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_mapper_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_mapper_create(&out), KO_OK);
  EXPECT_EQ(ko_ds_database_release(out), KO_OK);  // the one release takes any kind
}

}  // namespace
