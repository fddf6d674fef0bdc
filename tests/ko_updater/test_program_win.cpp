// The ko_updater program run as a child process on an agent tree: the
// agent's paths in the registry, the agent key in the keystore of the data
// path (its secrets handed over in the environment), the common-services
// database keyed with the key's hash, and the test service registered as the
// common-services service.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ko_updater/test_service_fixture_win.h"
#include "ko_updater/updater_tree.h"
#include "support/temp_dir.h"

namespace {

using updtest::AgentKey;
using updtest::AgentTree;
using updtest::CmnsvcDb;
using updtest::kIamPath;
using updtest::kRegistrationName;

// The tests seed the agent's database, run the real executable through run_updater, and judge it
// from outside: by exit code and captured text, by what the database holds afterwards, and by how
// often the test service was started. SetUp starts that service once, so a count of 1 means the
// updater left it alone and 2 means it restarted it. The database object is a local in store and
// stored, so it is gone before a child starts or the test goes on.
struct ChildRun {
  // Keeps this value when the pipe or the process cannot be made, so a test that expects 0 fails
  // instead of passing on a child that did not run.
  DWORD exit_code = 0xFFFFFFFF;
  std::string out;  // the standard output and error together, lines ending in "\n"
};

std::wstring widen(const std::string &text) {
  return std::wstring(text.begin(), text.end());  // the test texts are ASCII
}

// Runs the program with the arguments, its output read through a pipe,
// bounded to two minutes.
ChildRun run_updater(const std::vector<std::string> &args) {
  ChildRun result;
  std::wstring command = L"\"" + (updtest::program_folder() / L"ko_updater.exe").wstring() + L"\"";
  // The quotes keep an argument with spaces whole: C:\my logs arrives as one argument, not two.
  // Nothing is escaped, so an argument must not hold a quote or end in a backslash.
  for (const std::string &a : args) command += L" \"" + widen(a) + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
  // The attributes above make both ends inheritable; the child needs the write end only.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  // With one pipe for both streams there is a single end to drain, so the child cannot block on a
  // second one that nobody reads.
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // has to be on for the pipe to reach the child, and with no environment block given the child
  // gets a copy of this process's variables.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  // Must come before the reading: while this process holds a write end, the pipe never reports its
  // end and the loop below would not finish.
  CloseHandle(write_end);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    // Reading comes before the wait, because a child that fills the pipe blocks until someone
    // empties it. ReadFile fails once the last write end is closed, which ends the loop.
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
      result.out.append(buffer, n);
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0)
      TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  // The C run-time writes its text-mode line ends as "\r\n".
  for (size_t at; (at = result.out.find("\r\n")) != std::string::npos;) result.out.erase(at, 1);
  return result;
}

const std::string kRegPath = "/iam/v1.0/registration";
const std::string kTokPath = "/iam/v1.0/token";

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentTree::get().reset();
    // The child reads the keystore with the deployment's secrets.
    kotest::set_env("KO_KEYSTORE_SECRETS_FILE", AgentTree::get().secrets_file().c_str());
    ASSERT_TRUE(service_.ok()) << GetLastError();
    ASSERT_TRUE(service_.start()) << GetLastError();
    ASSERT_EQ(service_.starts(), 1u);
  }
  static void store(const std::string &registration, const std::string &access) {
    CmnsvcDb db(AgentKey::get().hash());
    db.set("AGENT\\CONFIGURATION", "AgentMode", "0");
    db.set_iam(registration, access);
  }
  // Gives an empty map when the entry does not exist, so a test's at() then throws and fails that
  // test.
  static std::map<std::string, std::string> stored() {
    const auto all = updtest::read_db(AgentKey::get().hash());
    const auto it = all.find(kIamPath);
    return it != all.end() ? it->second.values : std::map<std::string, std::string>{};
  }
  static std::string old_prod(const std::string &p) { return ko_updater_endpoints()->old_prod + p; }
  static std::string new_prod(const std::string &p) { return ko_updater_endpoints()->new_prod + p; }

  // GoogleTest builds a new fixture for each test, so no two tests share this object.
  updtest::TestService service_;
};

// The three runs are no argument at all, an unknown option, and a known option followed by "-log"
// where only "-logdir" is accepted. All count as nothing to do, not as errors, hence exit code 0.
TEST_F(UpdaterProgram, NothingToDoPrintsAndWritesNothing) {
  store(old_prod(kRegPath), old_prod(kTokPath));
  kotest::TempDir logs;
  for (const auto &args :
       std::vector<std::vector<std::string>>{{},
                                             {"-update_iam_unknown", "-logdir", logs.path()},
                                             {"-update_iam_tovrask_url", "-log", logs.path()}}) {
    const ChildRun r = run_updater(args);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
  }
  // Two of the runs named this folder, yet neither may create a log file in it.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::u8path(logs.path())));
  EXPECT_EQ(stored().at(kRegistrationName), old_prod(kRegPath));
  EXPECT_EQ(service_.starts(), 1u);
}

TEST_F(UpdaterProgram, MoveWithLogDirectoryRestartsTheService) {
  store(old_prod(kRegPath), old_prod(kTokPath));
  kotest::TempDir logs;
  const ChildRun r = run_updater({"-update_iam_tovrask_url", "-logdir", logs.path()});
  EXPECT_EQ(r.exit_code, 0u) << r.out;
  EXPECT_EQ(r.out, "Check log file at " + logs.path() + "\\ko_updater.log\n");
  const std::string log = kotest::read_file(logs.file("ko_updater.log"));
  EXPECT_NE(log.find("ko_updater.Trace: configurator created successfully"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ko_updater.Info: =====================configuration finished"),
            std::string::npos);
  // Compares the whole entry: the move changes the endpoint of both URLs, keeps their paths and
  // adds no other value.
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{kRegistrationName, new_prod(kRegPath)},
                                                          {"AccessTokenUrl", new_prod(kTokPath)}}));
  // The test service writes its start line before it reports running, so waiting for that state
  // first makes sure the second line is there to count.
  EXPECT_TRUE(service_.wait_for(SERVICE_RUNNING));
  EXPECT_EQ(service_.starts(), 2u);
}

// Starts from a database without the registration entry, so the option has to create it rather
// than rewrite it.
TEST_F(UpdaterProgram, WriteOnTheConsoleCreatesTheEntry) {
  { CmnsvcDb db(AgentKey::get().hash()); }
  const ChildRun r = run_updater({"-update_iam_quarno_url_preprod"});
  EXPECT_EQ(r.exit_code, 0u) << r.out;
  EXPECT_NE(r.out.find("ko_updater.Info: ko_config_param_handle rc=0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("configurator created successfully"), std::string::npos);  // Trace
  EXPECT_EQ(stored().at(kRegistrationName), ko_updater_endpoints()->old_preprod + kRegPath);
  EXPECT_EQ(service_.starts(), 2u);
}

TEST_F(UpdaterProgram, UnwritableLogFolderFallsBackToTheConsole) {
  store(old_prod(kRegPath), old_prod(kTokPath));
  kotest::TempDir logs;
  // The temporary stream closes at the end of the statement, so the file exists before the child
  // runs. A log file cannot be created beneath a plain file, which forces the fallback.
  std::ofstream(std::filesystem::u8path(logs.file("plain"))) << "a file, not a folder";
  const ChildRun r = run_updater({"-update_iam_tovrask_url", "-logdir", logs.file("plain")});
  EXPECT_EQ(r.exit_code, 0u) << r.out;
  const std::string first = "file logger create failed, last error(3). Creating console logger.\n";
  // Comparing at position 0 requires the notice to come before anything the console logger prints.
  EXPECT_EQ(r.out.compare(0, first.size(), first), 0) << r.out;
  EXPECT_NE(r.out.find("ko_config_param_handle rc=0"), std::string::npos);
  EXPECT_EQ(stored().at(kRegistrationName), new_prod(kRegPath));
}

TEST_F(UpdaterProgram, FailedUpdateSetsTheExitCode) {
  // The access-token URL is the last rewrite: on another host, it fails
  // the move, and the service is not restarted.
  store(old_prod(kRegPath), "https://iam.other.test" + kTokPath);
  const ChildRun r = run_updater({"-update_iam_tovrask_url"});
  EXPECT_EQ(r.exit_code, 3u) << r.out;
  const std::string last = "ko_updater operation failed with error <3>";
  // Guards the subtraction below: with shorter output it would wrap round and substr would throw.
  ASSERT_GE(r.out.size(), last.size()) << r.out;
  // The message has to be the very end of the output, with no line break after it.
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_EQ(stored().at("AccessTokenUrl"), "https://iam.other.test" + kTokPath);
  EXPECT_EQ(service_.starts(), 1u);

  // Without the keystore's secrets the key cannot be read.
  kotest::set_env("KO_KEYSTORE_SECRETS_FILE", nullptr);
  // The variable stays changed after this test; the next SetUp sets it again before its own
  // children start.
  const ChildRun unkeyed = run_updater({"-update_iam_tovrask_url"});
  EXPECT_NE(unkeyed.exit_code, 0u) << unkeyed.out;
  EXPECT_NE(unkeyed.out.find("ko_updater operation failed with error <"), std::string::npos);
}

}  // namespace
