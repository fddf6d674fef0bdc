// Policy tables, the agent log table and the policy service on an
// in-memory policy database.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ko/ko_policy_db.h"
#include "ko/ko_policy_service.h"
#include "ko_database.h"

namespace {

// Runs the policy tables, the agent log table and the policy service against a database that lives
// only in memory, then compares what was stored with expected texts. The first fixture opens the
// database and creates the policy tables before each test and closes it afterwards, so no row
// passes from one test to the next. Its helpers turn a recordset into strings, so one comparison
// covers values and, where vectors are compared, row order. The second fixture builds on the first
// with a request table naming the product "PROD" and with builders for the nested variant the
// service takes. Service tests write through that variant and read the result back through the
// service or straight from the tables.
class PolicyDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &db_), KO_OK);
    ASSERT_EQ(db_add_policy_instance(db_), KO_OK);
  }
  void TearDown() override { ko_db_close(db_); }

  // Every row of a recordset as texts joined by '|'.
  static std::vector<std::string> rows(ko_db_recordset_t *set, int columns) {
    std::vector<std::string> out;
    // Any status other than KO_OK ends the loop, so a read that stops early shows up as missing
    // rows in the caller's comparison.
    while (ko_db_recordset_next(set) == KO_OK) {
      std::string row;
      // Columns count from 1. A row of p1, PROD, 0, 0 becomes "p1|PROD|0|0".
      for (int c = 1; c <= columns; ++c) {
        const char *text = nullptr;
        ko_db_recordset_get_string(set, c, &text);
        if (c > 1) row += '|';
        row += text == nullptr ? "<null>" : text;
      }
      out.push_back(row);
    }
    // The helper uses up the recordset it is given. Callers may reuse their variable for the next
    // query but must not read or release the old set again.
    ko_db_recordset_release(set);
    return out;
  }
  // Gives the number of rows in a table, or -1 when a step fails, so a failed query can't pass for
  // an empty table. The name is joined into the SQL because a table name can't be bound as a
  // parameter; callers pass fixed names.
  int count(const char *table) {
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    ko_db_statement_t *st = nullptr;
    ko_db_recordset_t *set = nullptr;
    int32_t n = -1;
    // The chain stops at the first step that fails, which is why each handle is tested for null
    // before its release. The recordset goes before the statement it came from.
    if (ko_db_statement_create(db_, sql.c_str(), &st) == KO_OK &&
        ko_db_statement_execute_query(st, &set) == KO_OK && ko_db_recordset_next(set) == KO_OK)
      ko_db_recordset_get_int(set, 1, &n);
    if (set != nullptr) ko_db_recordset_release(set);
    if (st != nullptr) ko_db_statement_release(st);
    return n;
  }
  // The caller owns the returned reference and must release it. The size leaves out the
  // terminating zero.
  static ko_variant_t *text(const char *s) {
    ko_variant_t *v = nullptr;
    ko_variant_create_from_string(s, std::string(s).size(), &v);
    return v;
  }
  // Adds a policy object whose fields are fixed apart from its id and category. A failed ASSERT
  // leaves only this helper, not the test that called it, though the test is still marked as
  // failed.
  void add_object(const char *po, const char *category = "General") {
    ASSERT_EQ(db_add_policy_object(db_, po, "My Default", "FEAT", category, "General", "d", "0"),
              KO_OK);
  }

  ko_db_t *db_ = nullptr;
};

TEST_F(PolicyDb, AssignmentsStoreAbsentMethodAsZeroAndMatchParamsWithoutCase) {
  add_object("p1");
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p1", "PROD", nullptr, nullptr), KO_OK);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p1", "PROD", "user", "Alice"), KO_OK);
  ko_db_recordset_t *set = nullptr;
  ASSERT_EQ(db_get_policy_product_assignments(db_, "p1", "PROD", nullptr, nullptr, &set), KO_OK);
  EXPECT_EQ(rows(set, 4), (std::vector<std::string>{"p1|PROD|0|0", "p1|PROD|user|Alice"}));
  // The row was stored as "Alice" and is removed as "ALICE". The next call passes nulls and so
  // removes the row stored as "0" and "0", which leaves the table empty.
  ASSERT_EQ(db_remove_policy_product_assignment(db_, "p1", "PROD", "user", "ALICE"), KO_OK);
  ASSERT_EQ(db_remove_policy_product_assignment(db_, "p1", "PROD", nullptr, nullptr), KO_OK);
  EXPECT_EQ(count("KO_POLICY_PRODUCT_ASSIGNMENT"), 0);
  EXPECT_EQ(db_add_policy_product_assignment(db_, nullptr, "PROD", nullptr, nullptr),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(db_add_policy_product_assignment(nullptr, "p1", "PROD", nullptr, nullptr),
            KO_ERROR_BAD_ARGUMENT);
}

TEST_F(PolicyDb, AssignmentFiltersApplyAsGiven) {
  add_object("p1");
  add_object("p2");
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p1", "A", "user", "bob"), KO_OK);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p1", "B", nullptr, nullptr), KO_OK);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p2", "A", "user", "bob"), KO_OK);
  // Each case gives the four filters and the rows they should select. A null policy or product
  // does not narrow the result, and neither does a null method with a null param: "p1" alone finds
  // both the user row and the "0|0" row. Once a method is given, the param counts too, so "user"
  // with "BOB" finds the two rows stored with "bob".
  const struct {
    const char *po, *product, *method, *param;
    std::set<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {"p1|A|user|bob", "p1|B|0|0", "p2|A|user|bob"}},
      {"p1", nullptr, nullptr, nullptr, {"p1|A|user|bob", "p1|B|0|0"}},
      {nullptr, nullptr, "user", "BOB", {"p1|A|user|bob", "p2|A|user|bob"}},
      {"p1", nullptr, "user", "bob", {"p1|A|user|bob"}},
      {"p1", "B", nullptr, nullptr, {"p1|B|0|0"}},
      {"p2", "B", nullptr, nullptr, {}},
      {nullptr, "A", "user", nullptr, {}},  // a null param stands for the stored "0"
  };
  for (const auto &c : cases) {
    ko_db_recordset_t *set = nullptr;
    ASSERT_EQ(db_get_policy_product_assignments(db_, c.po, c.product, c.method, c.param, &set),
              KO_OK);
    const std::vector<std::string> got = rows(set, 4);
    // Sets are compared because the order of rows is not part of this check. The message prints
    // "-" for a null filter, since a null char pointer must not be streamed.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected)
        << (c.po ? c.po : "-") << " " << (c.product ? c.product : "-") << " "
        << (c.method ? c.method : "-") << " " << (c.param ? c.param : "-");
  }
}

TEST_F(PolicyDb, QueriesSelectAsTheirArgumentsSay) {
  add_object("p1");
  add_object("enf", ".orx_enforce");
  ko_variant_t *data = text("x");
  ASSERT_EQ(db_add_policy_settings_object(db_, "p1", "s1", "n", "d", data, nullptr, nullptr, "t1"),
            KO_OK);
  ASSERT_EQ(db_add_policy_settings_object(db_, "enf", "s2", "n", "d", data, "0", "", "t1"), KO_OK);
  ko_variant_release(data);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "p1", "PROD", nullptr, nullptr), KO_OK);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "enf", "PROD", nullptr, nullptr), KO_OK);

  ko_db_recordset_t *set = nullptr;
  ASSERT_EQ(db_get_policy_settings_objects(db_, nullptr, "s1", &set), KO_OK);
  EXPECT_EQ(rows(set, 2).size(), 2u);  // a pso_id alone selects nothing
  ASSERT_EQ(db_get_policy_settings_objects(db_, "p1", "s1", &set), KO_OK);
  EXPECT_EQ(rows(set, 2), (std::vector<std::string>{"p1|s1"}));
  // Both policies are assigned to PROD, yet only the row of "p1" comes back: the object in
  // category ".orx_enforce" is left out of the metadata.
  ASSERT_EQ(db_get_product_policies_metadata(db_, "PROD", nullptr, nullptr, nullptr, &set), KO_OK);
  EXPECT_EQ(rows(set, 2), (std::vector<std::string>{"FEAT|General"}));
  ASSERT_EQ(db_get_product_policies_metadata(db_, "PROD", "other", nullptr, nullptr, &set), KO_OK);
  EXPECT_TRUE(rows(set, 1).empty());

  // A text that looks like SQL is only ever a value.
  const char *hostile = "x'); DROP TABLE KO_POLICY_OBJECT; --";
  // The quote in this text would end an SQL literal if the text were pasted into a statement.
  // Stored as a value it comes back unchanged, and the count of 3 (p1, enf and this one) shows
  // that the table was not dropped.
  ASSERT_EQ(db_add_policy_object(db_, hostile, hostile, "F", "C", "T", "d", "0"), KO_OK);
  ASSERT_EQ(db_get_policy_objects(db_, hostile, &set), KO_OK);
  EXPECT_EQ(rows(set, 1), (std::vector<std::string>{hostile}));
  EXPECT_EQ(count("KO_POLICY_OBJECT"), 3);
  // Removing a policy object takes its settings objects along: "s1" goes with "p1", and the one
  // row left is "s2" of "enf".
  ASSERT_EQ(db_remove_policy_object(db_, "p1"), KO_OK);
  EXPECT_EQ(count("KO_POLICY_OBJECT"), 2);
  EXPECT_EQ(count("KO_POLICY_SETTINGS_OBJECT"), 1);
}

TEST_F(PolicyDb, MigrationKeepsRowsAndCopiesByColumnName) {
  ko_variant_t *data = text("kept");
  add_object("p1");
  ASSERT_EQ(db_add_policy_settings_object(db_, "p1", "s1", "n", "d", data, "1", "a", "t"), KO_OK);
  // The change is applied twice because it must also cope with a table it has already converted.
  // The single settings row has to survive both runs.
  ASSERT_EQ(db_add_policy_instance_change_schema(db_), KO_OK);
  ASSERT_EQ(db_add_policy_instance_change_schema(db_), KO_OK);
  EXPECT_EQ(count("KO_POLICY_SETTINGS_OBJECT"), 1);

  // An older layout: columns in another order, PSO_PARAM_STR missing.
  ko_db_t *old = nullptr;
  ASSERT_EQ(ko_db_open(":memory:", KO_DB_MODE_READ_WRITE, &old), KO_OK);
  // The old table puts PSO_ID before PO_ID and has seven columns. Its row is written in that
  // order, so 's9' is the settings id and 'p9' the policy id.
  for (const char *sql :
       {"CREATE TABLE KO_POLICY_SETTINGS_OBJECT (PSO_ID TEXT NOT NULL, PO_ID TEXT NOT NULL, "
        "PSO_NAME TEXT NOT NULL, PSO_DIGEST TEXT NOT NULL, PSO_DATA BLOB, PSO_PARAM_INT TEXT, "
        "PSO_TIMESTAMP TEXT NOT NULL)",
        "INSERT INTO KO_POLICY_SETTINGS_OBJECT VALUES('s9', 'p9', 'n', 'd', NULL, '3', 't')"}) {
    ko_db_statement_t *st = nullptr;
    ASSERT_EQ(ko_db_statement_create(old, sql, &st), KO_OK);
    ASSERT_EQ(ko_db_statement_execute(st), KO_OK);
    ko_db_statement_release(st);
  }
  ASSERT_EQ(db_add_policy_instance_change_schema(old), KO_OK);
  ko_db_recordset_t *set = nullptr;
  // Looking the row up by "p9" and "s9" shows that each value followed its column name. A copy by
  // position could have put the settings id in the place of the policy id.
  ASSERT_EQ(db_get_policy_settings_objects(old, "p9", "s9", &set), KO_OK);
  EXPECT_EQ(rows(set, 3), (std::vector<std::string>{"p9|s9|d"}));
  ko_db_close(old);
  ko_variant_release(data);
}

TEST_F(PolicyDb, AgentLogsKeepTheNewestRows) {
  ASSERT_EQ(ko_logger_db_schema_create(db_), KO_OK);
  for (int i = 0; i < 150; ++i) {
    char stamp[32];
    // Three padded digits make the stamps sort as text in the same order as the numbers, so 050
    // comes after 049 and before 149.
    std::snprintf(stamp, sizeof stamp, "2026-01-01 00:%03d", i);
    ASSERT_EQ(ko_logger_db_add_log(db_, stamp, "Info", "agent", "line"), KO_OK);
  }
  EXPECT_EQ(ko_logger_db_adjust_logs(db_, 0), KO_ERROR_BAD_ARGUMENT);
  // Of the 150 rows numbered 0 to 149, the limit of 100 drops the oldest 50. The rows left run
  // from 050 to 149 and are read oldest first. A limit of 0 is refused beforehand and must not
  // empty the table.
  ASSERT_EQ(ko_logger_db_adjust_logs(db_, 100), KO_OK);
  ko_db_recordset_t *set = nullptr;
  ASSERT_EQ(ko_logger_db_get_logs(db_, &set), KO_OK);
  const std::vector<std::string> left = rows(set, 1);
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.front(), "2026-01-01 00:050");
  EXPECT_EQ(left.back(), "2026-01-01 00:149");
}

// ---- policy service ----

class PolicyService : public PolicyDb {
 protected:
  void SetUp() override {
    // The base opens the database first, and TearDown goes the other way round: the request table
    // is released before the database closes.
    PolicyDb::SetUp();
    ASSERT_EQ(ko_table_create(&uri_), KO_OK);
    put(uri_, "software_id", "PROD");
  }
  void TearDown() override {
    ko_table_release(uri_);
    PolicyDb::TearDown();
  }
  static void put(ko_table_t *t, const char *key, const char *value) {
    ko_variant_t *v = text(value);
    // The local reference is dropped right after the add, so from then on the table alone keeps
    // the value alive.
    ko_table_add_entry(t, key, v);
    ko_variant_release(v);
  }
  // A policies variant of one element; meta holds key/value pairs.
  static ko_variant_t *policies(std::vector<std::pair<const char *, const char *>> meta,
                                const char *data) {
    // The new text variant is handed over to the other overload, which releases it, so nothing is
    // left to release here.
    return policies(std::move(meta), text(data));
  }
  // The same with data of any kind, whose reference it takes.
  static ko_variant_t *policies(std::vector<std::pair<const char *, const char *>> meta,
                                ko_variant_t *dv) {
    // Builds the shape the service reads: an outer array with one element, which is itself an
    // array of metadata table and data. Each container is released once it has been wrapped in a
    // variant, and the caller ends up owning only the outermost variant.
    ko_table_t *m = nullptr;
    ko_table_create(&m);
    for (const auto &kv : meta) put(m, kv.first, kv.second);
    ko_variant_t *mv = nullptr;
    ko_variant_create_from_table(m, &mv);
    ko_table_release(m);
    ko_array_t *pair = nullptr;
    ko_array_create(&pair);
    // The order is fixed: metadata is element 1 and data element 2, and stored_data() reads the
    // data back from position 2.
    ko_array_push(pair, mv);
    ko_array_push(pair, dv);
    ko_variant_release(mv);
    ko_variant_release(dv);
    ko_variant_t *pv = nullptr;
    ko_variant_create_from_array(pair, &pv);
    ko_array_release(pair);
    ko_array_t *all = nullptr;
    ko_array_create(&all);
    ko_array_push(all, pv);
    ko_variant_release(pv);
    ko_variant_t *out = nullptr;
    ko_variant_create_from_array(all, &out);
    ko_array_release(all);
    return out;
  }
  static std::vector<std::pair<const char *, const char *>> general(const char *name = "N") {
    // Only the name varies, so two calls with the same name describe the same policy to the
    // service, while another name describes another policy.
    return {{"po_feature", "F"}, {"po_category", "C"}, {"po_type", "T"}, {"po_name", name}};
  }
  // The data texts of the product's policies, in the order read.
  std::vector<std::string> stored_data(ko_table_t *uri) {
    size_t n = 0;
    ko_variant_t *got = nullptr;
    EXPECT_EQ(ko_policy_service_get_policies(uri, db_, &n, &got, 1), KO_OK);
    std::vector<std::string> out;
    // When the product has no policies the service succeeds and leaves the output as it was, so a
    // null here means an empty list.
    if (got == nullptr) return out;
    ko_array_t *all = nullptr;
    ko_variant_get_array(got, &all);
    // Array elements count from 1, so the loop runs up to and including n. Every variant and array
    // fetched inside it is released before the next round.
    for (size_t i = 1; i <= n; ++i) {
      ko_variant_t *pair = nullptr, *data = nullptr;
      ko_array_t *p = nullptr;
      ko_array_get_element_at(all, i, &pair);
      ko_variant_get_array(pair, &p);
      ko_array_get_element_at(p, 2, &data);
      const char *s = nullptr;
      ko_variant_get_string(data, &s);
      // Data that can't be read as text is given a marker instead of being dropped, so the number
      // of entries still matches n.
      out.push_back(s == nullptr ? "<not text>" : s);
      ko_variant_release(data);
      ko_array_release(p);
      ko_variant_release(pair);
    }
    ko_array_release(all);
    ko_variant_release(got);
    return out;
  }
  ko_table_t *uri_ = nullptr;
};

TEST_F(PolicyService, RoundTripReplacesOnlyTheMatchingData) {
  ko_variant_t *first = policies(general(), "one");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, first), KO_OK);
  ko_variant_release(first);
  ko_db_recordset_t *set = nullptr;
  ASSERT_EQ(db_get_policy_objects(db_, nullptr, &set), KO_OK);
  const std::vector<std::string> ids = rows(set, 1);
  ASSERT_EQ(ids.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the id begins
  // with "local_".
  EXPECT_EQ(ids[0].rfind("local_", 0), 0u);

  ko_variant_t *second = policies(general(), "two");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, second), KO_OK);
  ko_variant_release(second);
  // The second call carries the same metadata, so it replaces "one" with "two" in place. The id
  // read afterwards is the one from the first call, and no second object appears.
  EXPECT_EQ(stored_data(uri_), (std::vector<std::string>{"two"}));
  ASSERT_EQ(db_get_policy_objects(db_, nullptr, &set), KO_OK);
  EXPECT_EQ(rows(set, 1), ids);

  // Without the optional names the element is its own policy, not the one
  // stored with a settings name.
  ko_variant_t *named = policies({{"po_feature", "F"},
                                  {"po_category", "C"},
                                  {"po_type", "T"},
                                  {"po_name", "M"},
                                  {"pso_name", "S"},
                                  {"pso_param_int", "1"}},
                                 "named");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, named), KO_OK);
  ko_variant_release(named);
  ko_variant_t *bare = policies(general("M"), "bare");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, bare), KO_OK);
  ko_variant_release(bare);
  const std::vector<std::string> data = stored_data(uri_);
  // A multiset compares the three texts whatever order they are read in and would still notice a
  // text stored twice.
  EXPECT_EQ(std::multiset<std::string>(data.begin(), data.end()),
            (std::multiset<std::string>{"two", "named", "bare"}));
}

TEST_F(PolicyService, UpdateTouchesOnlyTheSettingsObjectOfItsPolicy) {
  // Two products whose policies share a settings id.
  for (const char *po : {"pa", "pb"})
    ASSERT_EQ(db_add_policy_object(db_, po, "N", "F", "C", "T", "0", "0"), KO_OK);
  ko_variant_t *a = text("a"), *b = text("b");
  ASSERT_EQ(db_add_policy_settings_object(db_, "pa", "same", "N", "0", a, "0", "", "0"), KO_OK);
  ASSERT_EQ(db_add_policy_settings_object(db_, "pb", "same", "N", "0", b, "0", "", "0"), KO_OK);
  ko_variant_release(a);
  ko_variant_release(b);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "pa", "PROD", nullptr, nullptr), KO_OK);
  ASSERT_EQ(db_add_policy_product_assignment(db_, "pb", "OTHER", nullptr, nullptr), KO_OK);

  // The metadata fits both stored objects, so only the product in the request tells them apart.
  // PROD leads to "pa", whose data becomes "new". An update that looked for the settings id "same"
  // alone would also overwrite the "b" that belongs to OTHER.
  ko_variant_t *update = policies(general(), "new");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, update), KO_OK);
  ko_variant_release(update);
  EXPECT_EQ(stored_data(uri_), (std::vector<std::string>{"new"}));
  ko_table_t *other = nullptr;
  ko_table_create(&other);
  put(other, "software_id", "OTHER");
  EXPECT_EQ(stored_data(other), (std::vector<std::string>{"b"}));
  ko_table_release(other);
}

TEST_F(PolicyService, FailuresAreReportedAndTheCallersVariantStaysAsGiven) {
  ko_variant_t *no_feature =
      policies({{"po_category", "C"}, {"po_type", "T"}, {"po_name", "N"}}, "x");
  // A missing feature ends the call with an error and no policy object is stored.
  EXPECT_EQ(ko_policy_service_set_policies(uri_, db_, no_feature), KO_ERROR_INTERNAL);
  ko_variant_release(no_feature);
  EXPECT_EQ(count("KO_POLICY_OBJECT"), 0);

  // No policy name: the insert fails inside the transaction, which rolls
  // back cleanly, and the failure still reaches the caller.
  ko_variant_t *no_name =
      policies({{"po_feature", "F"}, {"po_category", "C"}, {"po_type", "T"}}, "x");
  EXPECT_EQ(ko_policy_service_set_policies(uri_, db_, no_name), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(count("KO_POLICY_OBJECT"), 0);

  ko_array_t *all = nullptr;
  ko_variant_t *pair = nullptr, *meta = nullptr;
  ko_array_t *p = nullptr;
  ko_table_t *m = nullptr;
  // Walks back down the caller's own variant, from the outer array through its pair to the
  // metadata table, to count the entries after the failed call.
  ko_variant_get_array(no_name, &all);
  ko_array_get_element_at(all, 1, &pair);
  ko_variant_get_array(pair, &p);
  ko_array_get_element_at(p, 1, &meta);
  ko_variant_get_table(meta, &m);
  size_t size = 0;
  ko_table_size(m, &size);
  EXPECT_EQ(size, 3u);  // no "pso_digest" was added
  ko_table_release(m);
  ko_variant_release(meta);
  ko_array_release(p);
  ko_variant_release(pair);
  ko_array_release(all);
  ko_variant_release(no_name);
  EXPECT_EQ(ko_policy_service_set_policies(nullptr, db_, nullptr), KO_ERROR_BAD_ARGUMENT);
}

// Raw data would be kept as a blob that reads back as a serialized table:
// its element is skipped, and the product's policies stay readable.
TEST_F(PolicyService, RawDataIsSkippedAndThePoliciesStayReadable) {
  ko_variant_t *kept = policies(general("kept"), "kept");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, kept), KO_OK);
  ko_variant_release(kept);
  // Bytes that begin a MessagePack map which never ends.
  const unsigned char bytes[] = {0x81, 0xa1, 'k', 0xc4, 0x40};
  ko_variant_t *raw = nullptr;
  ASSERT_EQ(ko_variant_create_from_raw(bytes, sizeof bytes, &raw), KO_OK);
  ko_variant_t *skipped = policies(general("raw"), raw);
  // A skipped element does not count as a failure, so the call succeeds although it stores nothing
  // from this variant.
  EXPECT_EQ(ko_policy_service_set_policies(uri_, db_, skipped), KO_OK);
  ko_variant_release(skipped);
  EXPECT_EQ(stored_data(uri_), (std::vector<std::string>{"kept"}));
}

TEST_F(PolicyService, UserSelectorsPickAssignments) {
  ko_table_t *alice = nullptr;
  ko_table_create(&alice);
  put(alice, "software_id", "PROD");
  put(alice, "user_id", "Alice");
  ko_variant_t *mine = policies(general("mine"), "alice's");
  ASSERT_EQ(ko_policy_service_set_policies(alice, db_, mine), KO_OK);
  ko_variant_release(mine);
  // This request has no user_id, so its policy is assigned to the product without naming a user.
  ko_variant_t *everyone = policies(general("all"), "everyone's");
  ASSERT_EQ(ko_policy_service_set_policies(uri_, db_, everyone), KO_OK);
  ko_variant_release(everyone);

  ko_table_t *upper = nullptr;
  ko_table_create(&upper);
  put(upper, "software_id", "PROD");
  put(upper, "user_id", "ALICE");
  // The user is matched without regard to case. A request that names a user gets that user's
  // policies alone, without the one assigned to the product as a whole.
  EXPECT_EQ(stored_data(upper), (std::vector<std::string>{"alice's"}));
  ko_variant_t *users = nullptr;
  ASSERT_EQ(ko_policy_service_get_ubp_assignment_list(db_, "PROD", &users), KO_OK);
  ko_array_t *names = nullptr;
  ko_variant_get_array(users, &names);
  size_t n = 0;
  ko_array_size(names, &n);
  // PROD has two assignments, but only the one made for a user is listed.
  EXPECT_EQ(n, 1u);
  ko_array_release(names);
  ko_variant_release(users);

  ko_table_t *location = nullptr;
  ko_table_create(&location);
  put(location, "software_id", "PROD");
  put(location, "location_id", "L1");
  // Both outputs start with values the service would not produce, so the test can tell "set to 0"
  // from "left alone". The pointer is only compared and must never be dereferenced or released.
  size_t count_out = 99;
  ko_variant_t *untouched = reinterpret_cast<ko_variant_t *>(0x1);
  EXPECT_EQ(ko_policy_service_get_policies(location, db_, &count_out, &untouched, 1), KO_OK);
  EXPECT_EQ(count_out, 0u);
  EXPECT_EQ(untouched, reinterpret_cast<ko_variant_t *>(0x1));

  ko_table_t *empty = nullptr;
  ko_table_create(&empty);
  // The product is required: without "software_id" the request is answered with an error rather
  // than an empty result.
  EXPECT_EQ(ko_policy_service_get_policies(empty, db_, &count_out, &untouched, 1),
            KO_ERROR_NOT_FOUND);
  for (ko_table_t *t : {alice, upper, location, empty}) ko_table_release(t);
}

}  // namespace
