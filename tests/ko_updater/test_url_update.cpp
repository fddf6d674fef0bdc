// The identity-service URL updates over fixture common-services databases:
// the move to the new endpoints and the write of the old ones, what they
// leave in the database, what they log and when they restart the service.
#include <gtest/gtest.h>

#include <string>

#include "ko_updater/updater_tree.h"

namespace {

using updtest::AgentTree;
using updtest::CmnsvcDb;
using updtest::Entry;
using updtest::kAccessName;
using updtest::kDbKey;
using updtest::kIamPath;
using updtest::kRegistrationName;
using updtest::read_db;
using updtest::RecordingService;

// Stored and expected URLs are both built from the table the updater exposes, so the tests hold no
// endpoint of their own.
const ko_updater_endpoints_t &endpoints() {
  return *ko_updater_endpoints();
}
std::string old_prod(const std::string &path) {
  return endpoints().old_prod + path;
}
std::string old_preprod(const std::string &path) {
  return endpoints().old_preprod + path;
}
std::string new_prod(const std::string &path) {
  return endpoints().new_prod + path;
}
std::string new_preprod(const std::string &path) {
  return endpoints().new_preprod + path;
}

// The write appends these same paths to the base it chooses, so they must match the updater's own.
// The move keeps whatever path is stored and does not depend on them.
const char kRegPath[] = "/iam/v1.0/registration";
const char kTokPath[] = "/iam/v1.0/token";

class UrlUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first get() builds the tree and publishes its paths, so this must come before the
    // configurator is created.
    AgentTree::get().reset();
    RecordingService::reset();
    args_.option = kKoUpdaterOptionMove;
    args_.crypto_role = 1;
    context_.args = &args_;
    context_.logger = &log_.base;
    context_.service = RecordingService::table();
    ASSERT_EQ(ko_config_configurator_create(&context_), KO_OK);
  }
  void TearDown() override {
    // Null when SetUp failed to create it or when a test has already released it and cleared the
    // pointer.
    if (context_.configurator != nullptr)
      context_.configurator->methods->release(context_.configurator);
  }
  // 64 is the length of the key's hex text without its terminator.
  int move() { return update_kocmnsvc_db(&context_, kDbKey, 64); }
  int write(int preprod) { return update_kocmnsvc_db_test(&context_, kDbKey, 64, preprod); }

  // Two unrelated paths before the entry, so its ID is not 1.
  static void other_paths(CmnsvcDb &db) {
    // Each new path takes the next ID, so these two get 1 and 2 and the identity-service entry
    // after them gets 3.
    db.set("AGENT\\CONFIGURATION", "AgentMode", "0");
    db.set("PROXY\\", "Server", "proxy.local");
  }

  ko_updater_args_t args_{};
  ko_updater_context_t context_{};
  updtest::LogLines log_;
};

// One stored pair of URLs and what the move makes of it.
struct MoveCase {
  // Shown by SCOPED_TRACE, so that a failure in the loop names its case.
  const char *name;
  std::string registration, access;
  std::string want_registration, want_access;
  int want_rc;
};

TEST_F(UrlUpdate, MoveRewritesKnownEndpointsAndTheLastRewriteDecides) {
  const std::string long_path = "/" + std::string(300, 'p');
  // A stored URL of 255 characters whose new base is one character longer.
  const std::string full =
      old_prod("/" + std::string(254 - std::strlen(endpoints().old_prod), 'f'));
  // The base's length cancels out: base + 1 for the slash + (254 - base) = 255. The stored URL is
  // thus still readable, and only the rebuilt one is too long.
  ASSERT_EQ(full.size(), 255u);
  // If the new base were not longer, the result would fit and the case "new url too long" would no
  // longer test what it says.
  ASSERT_GT(std::strlen(endpoints().new_prod), std::strlen(endpoints().old_prod));
  // The wanted URLs and the wanted answer are independent: with the access URL on another host,
  // the registration URL is moved and stays moved, yet the answer is KO_ERROR_INTERNAL.
  const MoveCase cases[] = {
      {"production", old_prod(kRegPath), old_prod(kTokPath), new_prod(kRegPath), new_prod(kTokPath),
       KO_OK},
      {"pre-production", old_preprod(kRegPath), old_preprod(kTokPath), new_preprod(kRegPath),
       new_preprod(kTokPath), KO_OK},
      {"each to its own", old_prod(kRegPath), old_preprod(kTokPath), new_prod(kRegPath),
       new_preprod(kTokPath), KO_OK},
      // Everything from the first '/' after "://" is kept as it stands.
      {"unusual paths", old_prod("//iam//v1.0/registration?next=https://x.test/a&b=1"),
       old_preprod("/t?u=a/b#frag"), new_prod("//iam//v1.0/registration?next=https://x.test/a&b=1"),
       new_preprod("/t?u=a/b#frag"), KO_OK},
      // The new base replaces everything before the path, a port included.
      {"port", old_prod(":8443/iam"), old_prod(kTokPath), new_prod("/iam"), new_prod(kTokPath),
       KO_OK},
      // A URL on no old endpoint is left alone; the access-token rewrite
      // that follows decides the answer.
      {"registration already moved", new_prod(kRegPath), old_prod(kTokPath), new_prod(kRegPath),
       new_prod(kTokPath), KO_OK},
      {"registration on another host", "https://iam.other.test/iam/v1.0/registration",
       old_prod(kTokPath), "https://iam.other.test/iam/v1.0/registration", new_prod(kTokPath),
       KO_OK},
      {"access on another host", old_prod(kRegPath), "https://iam.other.test/t", new_prod(kRegPath),
       "https://iam.other.test/t", KO_ERROR_INTERNAL},
      // A URL that should move and cannot leaves both as they were.
      {"no path", old_prod(kRegPath), endpoints().old_prod, old_prod(kRegPath),
       endpoints().old_prod, KO_ERROR_INTERNAL},
      {"stored url too long", old_prod(long_path), old_prod(kTokPath), old_prod(long_path),
       old_prod(kTokPath), KO_ERROR_INTERNAL},
      {"new url too long", full, old_prod(kTokPath), full, old_prod(kTokPath), KO_ERROR_INTERNAL},
  };
  for (const MoveCase &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test and not once per case, so each pass clears the database and the
    // recorded calls itself.
    AgentTree::get().reset();
    RecordingService::reset();
    {
      // The inner block closes this connection before the updater opens the same file.
      CmnsvcDb db;
      other_paths(db);
      db.set_iam(c.registration, c.access);
    }
    EXPECT_EQ(move(), c.want_rc);
    const auto stored = read_db();
    ASSERT_EQ(stored.count(kIamPath), 1u);
    // The move rewrites the entry in place and keeps its ID, 3 after the two other paths.
    EXPECT_EQ(stored.at(kIamPath).id, 3);
    // The whole map is compared, so a value added by the move would fail as well as a wrong URL.
    EXPECT_EQ(stored.at(kIamPath).values,
              (std::map<std::string, std::string>{{kRegistrationName, c.want_registration},
                                                  {kAccessName, c.want_access}}));
    EXPECT_EQ(stored.at("PROXY\\").values.at("Server"), "proxy.local");
    // The service is restarted only after a move that answers 0.
    if (c.want_rc == KO_OK) {
      // The move restarts without touching the failure actions; the write, tested below, also
      // disables and restores them.
      EXPECT_EQ(RecordingService::calls, (std::vector<std::string>{"check", "stop", "start"}));
    } else {
      EXPECT_TRUE(RecordingService::calls.empty());
    }
  }
}

TEST_F(UrlUpdate, MoveLogsTheUrlsItReadAndBuilt) {
  {
    CmnsvcDb db;
    // One production and one pre-production URL, so that a log line built with the other URL's
    // base would be noticed.
    db.set_iam(old_prod(kRegPath), old_preprod(kTokPath));
  }
  ASSERT_EQ(move(), KO_OK);
  for (const std::string &line :
       {std::string("5|update_kocmnsvc_db|Got IAMCredentials id =1"),
        "5|update_kocmnsvc_db|Got registrationTokenUrl =" + old_prod(kRegPath),
        "5|update_kocmnsvc_db|Got accessTokenUrl =" + old_preprod(kTokPath),
        "5|update_kocmnsvc_db|Got new_registrationTokenUrl =" + new_prod(kRegPath),
        "5|update_kocmnsvc_db|Got new_accessTokenUrl =" + new_preprod(kTokPath),
        std::string("5|update_kocmnsvc_db|Registration URL updated successfully in DB"),
        std::string("5|update_kocmnsvc_db|Access URL updated successfully in DB"),
        std::string("5|update_kocmnsvc_db|initiate Common Services restart")})
    EXPECT_TRUE(log_.has(line)) << line;
}

TEST_F(UrlUpdate, MoveWithoutAnEntryOrUrlsChangesAndRestartsNothing) {
  for (bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "entry without urls" : "no entry");
    AgentTree::get().reset();
    RecordingService::reset();
    {
      CmnsvcDb db;
      other_paths(db);
      // Here the path exists but holds neither URL, which the move must treat like a missing
      // entry.
      if (entry) db.set(kIamPath, "ClientId", "agent-7");
    }
    const auto before = read_db();
    // Finding nothing to move also answers KO_OK, so that answer alone does not mean that the
    // service was restarted.
    EXPECT_EQ(move(), KO_OK);
    EXPECT_EQ(read_db(), before);
    EXPECT_TRUE(RecordingService::calls.empty());
  }
  EXPECT_TRUE(log_.has("|quarno registration token url prod and pre-prod not found."));
}

// A statement the database refuses rolls the move back, whichever row it
// was and whatever the other row's rewrite would give.
TEST_F(UrlUpdate, MoveThatFailsHalfwayLeavesBothUrls) {
  for (const char *refused : {"AccessTokenUrl", "RegistrationTokenUrl"}) {
    SCOPED_TRACE(refused);
    AgentTree::get().reset();
    RecordingService::reset();
    {
      CmnsvcDb db;
      db.set_iam(old_prod(kRegPath), old_prod(kTokPath));
      // In SQLite, RAISE(ABORT) undoes only the refused statement. When the access row is refused,
      // the registration row rewritten before it returns to its old value only if the updater
      // rolls back the whole transaction.
      const std::string trigger = std::string(
                                      "CREATE TRIGGER refuse BEFORE UPDATE ON AGENT_CHILD "
                                      "WHEN NEW.NAME = '") +
                                  refused + "' BEGIN SELECT RAISE(ABORT, 'no'); END";
      ASSERT_EQ(db.exec(trigger.c_str()), KO_OK);
    }
    EXPECT_EQ(move(), KO_ERROR_INTERNAL);
    EXPECT_EQ(read_db().at(kIamPath).values,
              (std::map<std::string, std::string>{{kRegistrationName, old_prod(kRegPath)},
                                                  {kAccessName, old_prod(kTokPath)}}));
    // A restart after a rollback would interrupt the service for an unchanged database.
    EXPECT_TRUE(RecordingService::calls.empty());
  }
  EXPECT_TRUE(
      log_.has("5|update_new_access_token_url_in_db|New access token url update failed "
               "return value rc="));
  EXPECT_TRUE(log_.has("2|update_kocmnsvc_db|Access URL update failed in DB"));
  EXPECT_TRUE(log_.has("2|update_kocmnsvc_db|Registration URL update failed in DB"));
}

TEST_F(UrlUpdate, OpenAndKeyFailuresAnswerTheDatabaseCode) {
  {
    CmnsvcDb db;
    db.set_iam(old_prod(kRegPath), old_prod(kTokPath));
  }
  // Another key: the entry's lookup is the first statement and fails.
  const char other[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  // A wrong key of the right length: opening and keying the file do not report it, only the first
  // statement that reads the file does.
  const int rc = update_kocmnsvc_db(&context_, other, 64);
  // The answer is the engine's code on top of this base, so it lies above it.
  EXPECT_GT(rc, KO_DB_ERROR_ENGINE_BASE);
  EXPECT_TRUE(log_.has("6|update_kocmnsvc_db|IAMCredentials id not found"));
  // Read back with the right key, which shows that the attempt with the wrong one did no harm to
  // the file.
  EXPECT_EQ(read_db().at(kIamPath).values.at(kRegistrationName), old_prod(kRegPath));

  // The write creates nothing through a key that does not open the file.
  EXPECT_EQ(update_kocmnsvc_db_test(&context_, other, 64, 0), KO_ERROR_INTERNAL);
  EXPECT_EQ(read_db().at(kIamPath).values.at(kAccessName), old_prod(kTokPath));

  // Without a configurator there is no path to open.
  context_.configurator->methods->release(context_.configurator);
  // Cleared so that TearDown does not release it a second time.
  context_.configurator = nullptr;
  EXPECT_NE(move(), KO_OK);
  EXPECT_NE(write(0), KO_OK);
  // No calls were cleared since SetUp, so this holds for the moves and the writes with the wrong
  // key and without a configurator.
  EXPECT_TRUE(RecordingService::calls.empty());
}

TEST_F(UrlUpdate, WriteCreatesTheEntryAfterTheHighestId) {
  for (bool others : {false, true}) {
    SCOPED_TRACE(others ? "after two paths" : "empty tables");
    AgentTree::get().reset();
    RecordingService::reset();
    {
      CmnsvcDb db;
      // With the two paths the highest ID is 2 and the new entry gets 3; with empty tables there
      // is no highest ID and it gets 1.
      if (others) other_paths(db);
    }
    EXPECT_EQ(write(0), KO_OK);
    const auto stored = read_db();
    ASSERT_EQ(stored.count(kIamPath), 1u);
    EXPECT_EQ(
        stored.at(kIamPath),
        (Entry{others ? 3 : 1,
               {{kRegistrationName, old_prod(kRegPath)}, {kAccessName, old_prod(kTokPath)}}}));
    // The failure actions are off for the stop and back after the start.
    EXPECT_EQ(RecordingService::calls,
              (std::vector<std::string>{"check", "disable", "stop", "start", "restore"}));
  }
  // These lines come from the second pass, the one with IDs already in the table.
  EXPECT_TRUE(log_.has("5|update_kocmnsvc_db_test|Got MAX(id) from agent_parent table =2"));
  EXPECT_TRUE(log_.has("5|update_kocmnsvc_db_test|id=3 inserted in agent_parent table\n"));
  EXPECT_TRUE(log_.has("5|update_kocmnsvc_db_test|Access URL inserted successfully in DB"));
}

TEST_F(UrlUpdate, WriteUpdatesAnExistingEntry) {
  for (int preprod : {0, 1}) {
    SCOPED_TRACE(preprod);
    AgentTree::get().reset();
    {
      CmnsvcDb db;
      other_paths(db);
      // Neither value is on an old endpoint. The move would leave both alone, while the write
      // replaces them whatever they are.
      db.set_iam(new_prod(kRegPath), std::string("https://elsewhere.test/t"));
      db.set(kIamPath, "ClientId", "agent-7");
    }
    EXPECT_EQ(write(preprod), KO_OK);
    const std::string base = preprod ? endpoints().old_preprod : endpoints().old_prod;
    // The ID and the unrelated ClientId must survive, so the write has to update the entry and not
    // delete and recreate it.
    EXPECT_EQ(read_db().at(kIamPath), (Entry{3,
                                             {{kRegistrationName, base + kRegPath},
                                              {kAccessName, base + kTokPath},
                                              {"ClientId", "agent-7"}}}));
  }
  EXPECT_TRUE(log_.has("5|update_kocmnsvc_db_test|Registration URL updated successfully in DB"));
}

TEST_F(UrlUpdate, WriteThatFailsHalfwayLeavesNoEntryBehind) {
  {
    CmnsvcDb db;
    other_paths(db);
    // The entry does not exist yet, so the trigger watches inserts. The parent row and the
    // registration URL go in first and the access URL is refused, which leaves two earlier inserts
    // to undo.
    ASSERT_EQ(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON AGENT_CHILD "
                      "WHEN NEW.NAME = 'AccessTokenUrl' BEGIN SELECT RAISE(ABORT, 'no'); END"),
              KO_OK);
  }
  const auto before = read_db();
  EXPECT_EQ(write(1), KO_ERROR_INTERNAL);
  // Comparing the whole content also catches a parent row left without values.
  EXPECT_EQ(read_db(), before);
  EXPECT_TRUE(
      log_.has("5|insert_new_access_token_url_in_db|New access token url insertation "
               "failed return value rc="));
  EXPECT_TRUE(RecordingService::calls.empty());
}

TEST_F(UrlUpdate, RestartAnswersTheStartAndIgnoresAFailedStop) {
  {
    CmnsvcDb db;
    db.set_iam(old_prod(kRegPath), old_prod(kTokPath));
  }
  // Both results are static and outlive the test; the reset in the next SetUp puts them back to
  // KO_OK.
  RecordingService::stop_result = KO_ERROR_PLATFORM_CALL_FAILED;
  RecordingService::start_result = KO_ERROR_PLATFORM_CALL_FAILED;
  EXPECT_EQ(write(0), KO_ERROR_PLATFORM_CALL_FAILED);
  // The start is tried although the stop failed, and the failure actions are restored although the
  // start failed, so the service is not left without them.
  EXPECT_EQ(RecordingService::calls,
            (std::vector<std::string>{"check", "disable", "stop", "start", "restore"}));
  EXPECT_TRUE(log_.has("2|update_kocmnsvc_db_test|Common Services stop failed."));
  EXPECT_TRUE(log_.has("2|update_kocmnsvc_db_test|Common Services start failed."));

  // Without a service control the restart cannot happen.
  context_.service = nullptr;
  // The URLs can still be written, but a restart that cannot be done must show in the answer.
  EXPECT_EQ(write(0), KO_ERROR_PLATFORM_CALL_FAILED);
}

TEST(RebaseUrl, KeepsThePathAndRefusesWhatDoesNotFit) {
  char out[16];
  // The path "/p?q" is put behind the new base of 11 characters: 11 + 4 = 15, and the terminator
  // fills the last of the 16 bytes.
  EXPECT_EQ(ko_updater_rebase_url("https://a.test/p?q", "https://b.t", out, sizeof out), KO_OK);
  EXPECT_STREQ(out, "https://b.t/p?q");
  // 15 characters and the terminator fit exactly; one more does not.
  EXPECT_EQ(ko_updater_rebase_url("https://a/123", "https://b.t", out, sizeof out), KO_OK);
  EXPECT_STREQ(out, "https://b.t/123");
  // 11 + 5 = 16 characters would need 17 bytes. The result is refused as a whole and not cut
  // short, since a shortened URL could still look valid.
  EXPECT_EQ(ko_updater_rebase_url("https://a/1234", "https://b.t", out, sizeof out),
            KO_ERROR_BUFFER_CAPACITY);
  // A refusal for lack of room leaves an empty string, not the result of the call before.
  EXPECT_STREQ(out, "");
  // No slash follows the host, so there is no path to keep.
  EXPECT_EQ(ko_updater_rebase_url("https://a.test", "https://b", out, sizeof out),
            KO_ERROR_UNSUPPORTED_VALUE);
  // There is a slash here, but no "://" before it, so the start of the path cannot be told and the
  // URL is refused.
  EXPECT_EQ(ko_updater_rebase_url("a.test/x", "https://b", out, sizeof out),
            KO_ERROR_UNSUPPORTED_VALUE);
}

}  // namespace
