// The updater's run in this process: the command line, the logger it picks
// and the lines it prints, the key read from the agent keystore, and the
// exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ko_updater/updater_tree.h"
#include "support/temp_dir.h"

namespace {

using updtest::AgentKey;
using updtest::AgentTree;
using updtest::CmnsvcDb;
using updtest::kIamPath;
using updtest::kRegistrationName;
using updtest::RecordingService;

// The parser is tested alone on a table of command lines, then the whole run is called as a
// function, with RecordingService's table in place of real service control. Argv turns a list of
// strings into the argc and argv that both take. The fixture's SetUp puts both URLs on the old
// production endpoint, and run captures what is printed. The tests then compare the return code,
// the text, the stored registration URL and the recorded service calls.
struct Argv {
  explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
    texts.insert(texts.begin(), "ko_updater.exe");
    // Taken only after the program name is inserted, since inserting moves the strings. The
    // pointers lead into this object's own texts, so a copy would still point into the original.
    for (auto &t : texts) pointers.push_back(t.data());
    // Ends the array as C programs expect. It is not counted by argc: one argument gives argc 2
    // and three pointers.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char **argv() { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<char *> pointers;
};

TEST(ParseArguments, OptionsAndLogDirectory) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char *option;
    const char *log_directory;
  };
  // The rows fix how extra arguments count. A single one after the option is ignored, even a bare
  // "-logdir"; with two or more, the first must be exactly "-logdir", and whatever follows the
  // folder is ignored. Option names are matched whole and by case.
  const Case cases[] = {
      {{}, 1, nullptr, nullptr},
      {{"-update_iam_tovrask_url_x"}, 1, nullptr, nullptr},
      {{"-UPDATE_IAM_TOVRASK_URL"}, 1, nullptr, nullptr},
      {{"-logdir", "C:\\logs"}, 1, nullptr, nullptr},
      {{"-update_iam_tovrask_url"}, 0, kKoUpdaterOptionMove, nullptr},
      {{"-update_iam_quarno_url_prod", "extra"}, 0, kKoUpdaterOptionProd, nullptr},
      {{"-update_iam_quarno_url_preprod", "-logdir"}, 0, kKoUpdaterOptionPreprod, nullptr},
      {{"-update_iam_tovrask_url", "-logdir", "C:\\logs", "more"},
       0,
       kKoUpdaterOptionMove,
       "C:\\logs"},
      {{"-update_iam_tovrask_url", "-LOGDIR", "C:\\logs"}, 1, nullptr, nullptr},
      {{"-update_iam_tovrask_url", "x", "y"}, 1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Argv argv(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Zeroed first, so the crypto_role of 1 expected below can only have been set by the parser.
    ko_updater_args_t args{};
    ASSERT_EQ(ko_updater_parse_arguments(argv.argc(), argv.argv(), &args), c.rc);
    if (c.rc != 0) {
      // A refused command line must leave no folder behind; this branch goes on without freeing
      // the arguments.
      EXPECT_EQ(args.log_directory, nullptr);
      continue;
    }
    EXPECT_STREQ(args.option, c.option);
    if (c.log_directory != nullptr)
      EXPECT_STREQ(args.log_directory, c.log_directory);
    else
      EXPECT_EQ(args.log_directory, nullptr);
    EXPECT_EQ(args.agent_mode, 0);
    EXPECT_EQ(args.crypto_mode, 0);
    EXPECT_EQ(args.crypto_role, 1);
    ko_updater_free_arguments(&args);
  }
}

class UpdaterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentTree::get().reset();
    // The recorder's state is static and would otherwise carry calls from one test into the next.
    RecordingService::reset();
    kotest::set_env("KO_KEYSTORE_SECRETS_FILE", AgentTree::get().secrets_file().c_str());
    // A local, so it is gone when SetUp returns and before the updater opens the same database.
    CmnsvcDb db(AgentKey::get().hash());
    db.set_iam(ko_updater_endpoints()->old_prod + std::string("/iam/v1.0/registration"),
               ko_updater_endpoints()->old_prod + std::string("/iam/v1.0/token"));
  }
  // Runs the program's body; the printed lines go to *out.
  int run(std::vector<std::string> args, std::string *out) {
    Argv argv(std::move(args));
    // A capture must be ended before another may begin, so nothing between this call and
    // GetCapturedStdout may return early.
    testing::internal::CaptureStdout();
    const int rc = ko_updater_run(argv.argc(), argv.argv(), RecordingService::table());
    *out = testing::internal::GetCapturedStdout();
    return rc;
  }
  // Both at() calls throw when the entry or the value is missing, which fails the test.
  static std::string stored_registration() {
    return updtest::read_db(AgentKey::get().hash()).at(kIamPath).values.at(kRegistrationName);
  }
  static std::string moved() {
    return ko_updater_endpoints()->new_prod + std::string("/iam/v1.0/registration");
  }
};

TEST_F(UpdaterRun, NothingToDoPrintsAndWritesNothing) {
  kotest::TempDir logs;
  // No argument, an unknown option with a valid folder, and a known option whose second argument
  // is not "-logdir".
  const std::vector<std::vector<std::string>> runs = {
      {}, {"-bogus", "-logdir", logs.path()}, {"-update_iam_tovrask_url", "x", logs.path()}};
  for (const auto &args : runs) {
    std::string out;
    EXPECT_EQ(run(args, &out), 0);
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::u8path(logs.path())));
  EXPECT_TRUE(RecordingService::calls.empty());
  EXPECT_NE(stored_registration(), moved());
}

TEST_F(UpdaterRun, LogDirectoryGetsTheTraceLog) {
  kotest::TempDir logs;
  std::string out;
  ASSERT_EQ(run({"-update_iam_tovrask_url", "-logdir", logs.path()}, &out), 0);
  // With a log file in use, this line is all that standard output gets; the messages go to the
  // file.
  EXPECT_EQ(out, "Check log file at " + logs.path() + "\\ko_updater.log\n");
  const std::string log = kotest::read_file(logs.file("ko_updater.log"));
  EXPECT_NE(log.find("ko_updater.Trace: configurator created successfully"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ko_updater.Info: ko_config_param_handle rc=0"), std::string::npos);
  EXPECT_NE(log.find("ko_updater.Info: =====================configuration finished"
                     "==========================="),
            std::string::npos);
  // The database was opened with the agent key hash from the keystore.
  EXPECT_EQ(stored_registration(), moved());
  // The order matters: the service is checked, then stopped, then started, each once.
  EXPECT_EQ(RecordingService::calls, (std::vector<std::string>{"check", "stop", "start"}));
}

TEST_F(UpdaterRun, UnwritableLogDirectoryFallsBackToTheConsole) {
  kotest::TempDir logs;
  // The stream is a temporary, closed at the end of the statement, so the file is on disk before
  // the run tries to use it as a folder.
  std::ofstream(logs.file("plain")) << "a file, not a folder";
  std::string out;
  ASSERT_EQ(run({"-update_iam_quarno_url_preprod", "-logdir", logs.file("plain")}, &out), 0);
  const std::string first = "file logger create failed, last error(3). Creating console logger.\n";
  ASSERT_EQ(out.compare(0, first.size(), first), 0) << out;
  // The console gets Info and above only.
  EXPECT_NE(out.find("ko_updater.Info: ko_config_param_handle rc=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("configurator created successfully"), std::string::npos);
  // SetUp stored the old production URL, so finding the pre-production one shows that the update
  // went through despite the lost log file.
  EXPECT_EQ(stored_registration(),
            ko_updater_endpoints()->old_preprod + std::string("/iam/v1.0/registration"));
}

TEST_F(UpdaterRun, FailuresPrintTheStatusAndSetTheExitCode) {
  {
    // Scoped so that the object is gone before the run. Only the access URL is replaced; the
    // registration URL stays on the old endpoint and can be moved, so the failure comes from the
    // second rewrite.
    CmnsvcDb db(AgentKey::get().hash());
    // The access-token URL, rewritten last, is on no old endpoint.
    db.set(kIamPath, updtest::kAccessName, "https://iam.other.test/iam/v1.0/token");
  }
  std::string out;
  // The returned code and the number in the closing message are the same status, here 3.
  EXPECT_EQ(run({"-update_iam_tovrask_url"}, &out), KO_ERROR_INTERNAL);
  const std::string last = "ko_updater operation failed with error <3>";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
  EXPECT_NE(out.find("ko_config_param_handle return error rc=3"), std::string::npos);
  EXPECT_EQ(out.find("configuration finished"), std::string::npos);

  // A restart whose start fails is a failed update too.
  RecordingService::start_result = KO_ERROR_PLATFORM_CALL_FAILED;
  // The foreign access URL is still stored, but this option gets past it and as far as the
  // restart, whose start result, 11, becomes the exit code.
  EXPECT_EQ(run({"-update_iam_quarno_url_prod"}, &out), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_NE(out.find("ko_updater operation failed with error <11>"), std::string::npos);
}

// A named secrets file that does not hold the pair stops the set-up; the
// pair never comes from anywhere else.
TEST_F(UpdaterRun, MalformedKeystoreSecretsStopTheSetUp) {
  const std::string short_file = AgentTree::get().root() + "/short_secrets";
  // Binary mode keeps the line ends as a bare "\n". The first line is the real passphrase, so the
  // second, "short", is what makes the file malformed.
  std::ofstream(short_file, std::ios::binary) << updtest::kPassphrase << "\nshort\n";
  // The two cases are a file with bad content and a path with no file; both must end with the same
  // error, 1.
  for (const std::string &named : {short_file, AgentTree::get().root() + "/no_such_file"}) {
    SCOPED_TRACE(named);
    kotest::set_env("KO_KEYSTORE_SECRETS_FILE", named.c_str());
    std::string out;
    EXPECT_EQ(run({"-update_iam_tovrask_url"}, &out), KO_ERROR_BAD_ARGUMENT);
    EXPECT_NE(out.find("ko_updater.Error: Setting up agent keystore failed , 1."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ko_updater operation failed with error <1>"), std::string::npos);
    // The set-up fails before the database is changed, so the URL from SetUp is still there.
    EXPECT_NE(stored_registration(), moved());
  }
}

}  // namespace
