// Auth rule texts as a table, and the rule engine judging real running
// processes by pid: copies of a program in the agent tree with their
// signature files beside them.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "core/msgbus/ko_msgbus_auth_engine.h"
#include "core/msgbus/ko_msgbus_auth_rule.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"

namespace {

// Checks the rule parser by itself, then the judgment of live processes. The parser test walks a
// table and reads the condition mask and the three value lists back through the C getters, with
// the helper here turning each returned array into comparable strings. The process tests copy a
// program into a shared agent tree, start it there, write a signed manifest beside it and ask for
// a verdict by pid. Because the tree is shared, each process gets a folder of its own. The last
// test runs the queued check on a private loop, before and after the process runs exec.
std::vector<std::string> names(ko_array_t *list) {
  std::vector<std::string> out;
  size_t n = 0;
  ko_array_size(list, &n);
  // Element positions start at 1, so a list of two is read at 1 and 2.
  for (size_t i = 1; i <= n; ++i) {
    ko_variant_t *v = nullptr;
    const char *s = nullptr;
    ko_array_get_element_at(list, i, &v);
    ko_variant_get_string(v, &s);
    // The text belongs to the variant, so it is copied into out before the variant is released.
    out.emplace_back(s);
    ko_variant_release(v);
  }
  return out;
}

using Names = std::vector<std::string>;
// These are bits of one mask: a rule with an executable and a user condition is expected to report
// kExe | kUser.
constexpr uint16_t kExe = KO_MSGBUS_AUTH_EXECUTABLE_VALIDATION;
constexpr uint16_t kChallenge = KO_MSGBUS_AUTH_CHALLENGE_RESPONSE;
constexpr uint16_t kPlatform = KO_MSGBUS_AUTH_RULE_PLATFORM;
constexpr uint16_t kUser = KO_MSGBUS_AUTH_RULE_USER;
constexpr uint16_t kGroup = KO_MSGBUS_AUTH_RULE_GROUP;

TEST(AuthRule, Texts) {
  // An empty list here means that its getter must fail. Creation succeeds even for a text without
  // a known condition, which gives mask 0. In "Group==staff,,wheel" the empty value between the
  // commas is dropped, leaving two groups, and "User== Group" sets no bit at all because a key
  // without values is no condition.
  struct Case {
    const char *text;
    uint16_t mask;
    Names users, groups, platforms;
  } cases[] = {
      {"AuthType==ExecutableValidation and User==root", kExe | kUser, {"root"}, {}, {}},
      {"PlatformID==LINUX,AIX", kPlatform, {}, {}, {"LINUX", "AIX"}},
      {"AuthType==ExecutableValidation,ChallengeResponse", kExe | kChallenge, {}, {}, {}},
      {"AuthType==ChallengeResponse", kChallenge, {}, {}, {}},
      {"", 0, {}, {}, {}},
      {"Other==x and Foo==bar", 0, {}, {}, {}},
      {"user==root authtype==ExecutableValidation", 0, {}, {}, {}},  // keys are case-sensitive
      {"User== Group", 0, {}, {}, {}},                               // no values
      {"User=a User===b=c", kUser, {"a", "b"}, {}, {}},              // one '=' run; up to next '='
      {"User==a,b User==c", kUser, {"a", "b", "c"}, {}, {}},         // repeated keys add
      {"Group==staff,,wheel", kGroup, {}, {"staff", "wheel"}, {}},
      {"  \tAuthType==ExecutableValidation\n and\tGroup==g  ", kExe | kGroup, {}, {"g"}, {}},
      {"and and and", 0, {}, {}, {}},
      {"AuthType==NothingKnown", 0, {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ko_msgbus_auth_rule_t *rule = nullptr;
    ASSERT_EQ(ko_msgbus_auth_rule_create(c.text, &rule), KO_OK);
    // Starts with all bits set, so a getter that left its output untouched could not pass the rows
    // that expect 0.
    uint16_t mask = 0xffff;
    ASSERT_EQ(ko_msgbus_auth_rule_get_auth_conditions(rule, &mask), KO_OK);
    EXPECT_EQ(mask, c.mask);
    struct {
      int (*get)(const ko_msgbus_auth_rule_t *, ko_array_t **);
      const Names &want;
    } lists[] = {{ko_msgbus_auth_rule_get_users, c.users},
                 {ko_msgbus_auth_rule_get_groups, c.groups},
                 {ko_msgbus_auth_rule_get_platforms, c.platforms}};
    for (const auto &l : lists) {
      ko_array_t *list = nullptr;
      // A condition the rule lacks is reported as an error, not as an empty array, so there is
      // nothing to release in this branch.
      if (l.want.empty()) {
        EXPECT_EQ(l.get(rule, &list), KO_ERROR_BAD_ARGUMENT);
      } else {
        ASSERT_EQ(l.get(rule, &list), KO_OK);
        EXPECT_EQ(names(list), l.want);
        ko_array_release(list);
      }
    }
    EXPECT_EQ(ko_msgbus_auth_rule_release(rule), KO_OK);
  }
  ko_msgbus_auth_rule_t *rule = nullptr;
  EXPECT_EQ(ko_msgbus_auth_rule_create(nullptr, &rule), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_auth_rule_create("x", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_auth_rule_release(nullptr), KO_ERROR_BAD_ARGUMENT);
}

// Looks up the real uid, the same kind of id that verify passes for a process. The name is copied
// into the returned string because getpwuid may reuse its storage on the next call.
std::string own_user() {
  struct passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}
std::string own_group() {
  struct group *gr = getgrgid(getgid());
  return gr != nullptr ? gr->gr_name : "";
}

TEST(AuthRule, UserAndGroupConditions) {
  const int32_t uid = static_cast<int32_t>(getuid()), gid = static_cast<int32_t>(getgid());
  EXPECT_TRUE(ko::msgbus::user_matches(own_user().c_str(), uid));
  // The name is right and the id is off by one, so a match on the name's mere existence would be
  // caught here.
  EXPECT_FALSE(ko::msgbus::user_matches(own_user().c_str(), uid + 1));
  EXPECT_FALSE(ko::msgbus::user_matches("no-such-user-here", uid));
  EXPECT_TRUE(ko::msgbus::group_matches(own_group().c_str(), gid));
  EXPECT_FALSE(ko::msgbus::group_matches(own_group().c_str(), gid + 1));
  // A user's name stands for its primary group.
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Passes the group from the passwd entry, not gid: the test may be running under a real group
  // other than its user's primary one.
  EXPECT_TRUE(ko::msgbus::group_matches(pw->pw_name, static_cast<int32_t>(pw->pw_gid)));
  EXPECT_FALSE(ko::msgbus::group_matches("no-such-group-here", gid));
}

// Built on the first call and kept until the test program exits, so files put there by one test
// stay in place for the later ones.
kauth::AgentTree &tree() {
  static kauth::AgentTree t(KO_CRYPTO_DIR);
  return t;
}

// A program copied into the tree and run there, stopped at the end.
struct Process {
  pid_t pid = -1;
  std::string exe;
  Process(const std::string &folder, const std::string &extra_bytes = "") {
    exe = tree().copy_executable("/bin/sleep", folder, "sleeper");
    // Bytes after the end of the image do not stop it from running but do change its hash. They
    // must be written before the child starts, as Linux refuses to write to a running executable.
    // The temporary stream closes at the end of its statement, so no writer is left open when
    // execl runs.
    if (!extra_bytes.empty()) {
      std::ofstream(exe, std::ios::binary | std::ios::app) << extra_bytes;
    }
    // Until execl succeeds the child still shows the test program's path, so the constructor polls
    // the path before it returns. The poll ends after 30000 pauses of 2 ms, about 60 s.
    pid = fork();
    if (pid == 0) {
      execl(exe.c_str(), "sleeper", "60", static_cast<char *>(nullptr));
      // Leaves without running the exit handlers and static destructors that the child inherited,
      // which include the shared tree's.
      _exit(127);
    }
    // Wait until the child runs the copy (a loaded machine may take seconds).
    for (int i = 0; i < 30000 && ko::msgbus::exe_path_of(pid) != exe; ++i) usleep(2000);
  }
  // waitpid reaps the killed child; until then its pid stays taken and cannot pass to another
  // process.
  ~Process() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class PidValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    tree();
    ASSERT_EQ(ko_msgbus_agent_crypto_provider_create(&provider_), KO_OK);
    // This is the hash of the original file, not of a copy, so a copy with appended bytes no
    // longer matches it.
    sleep_hash_ = kauth::sha256_hex(kauth::read_file("/bin/sleep"));
  }
  void TearDown() override { provider_->ops->release(provider_); }

  // Reads the real ids of the process itself, so User and Group conditions are judged against that
  // process and not against the caller.
  bool verify(const Process &p) {
    int32_t uid = -1, gid = -1;
    EXPECT_TRUE(ko::msgbus::real_ids_of(p.pid, &uid, &gid));
    return ko::msgbus::verify_process(provider_, p.pid, uid, gid, nullptr, nullptr);
  }
  // Writes the signature file into the folder the program runs from. A null signer stands for the
  // test PKI's regular one. Signing may follow the start of the process, since the file is looked
  // up when verify is called.
  void sign(const std::string &folder, const std::vector<kauth::Entry> &entries,
            const pki::Identity *signer = nullptr, bool tamper = false) {
    const pki::Identity &who = signer != nullptr ? *signer : kauth::test_pki().signer;
    kauth::write_file(tree().root + folder + "/ko_msgbus_auth.sig",
                      kauth::signature_of(kauth::manifest_of(entries), who, tamper));
  }

  ko_msgbus_crypto_provider_t *provider_ = nullptr;
  std::string sleep_hash_;
};

TEST_F(PidValidation, Decisions) {
  kauth::Pki &pki = kauth::test_pki();
  const std::string exe_rule = "AuthType==ExecutableValidation and PlatformID==LINUX";
  // Has the full 64 digits of a SHA-256 hash, so it is refused for its value and not for its
  // length; the "short hash" row covers length with 62 digits.
  const std::string other_hash = std::string(64, 'A');
  // One entry whose conditions all hold is enough, but conditions of different entries are not
  // combined. The hash counts only if the rule asks for executable validation: the empty rule
  // passes with another program's hash, while an entry without a rule element fails with the right
  // one. The "another user" row lists nobody, so it expects a pass when the test itself runs as
  // uid 65534.
  struct Case {
    const char *name;
    std::vector<kauth::Entry> entries;
    const pki::Identity *signer;
    bool tamper_signature;
    std::string extra_bytes;  // appended to the executable's copy
    bool passes;
  } cases[] = {
      {"signed executable", {{"s", sleep_hash_, exe_rule}}, nullptr, false, "", true},
      {"lower-case hash",
       {{"s", kauth::sha256_hex(kauth::read_file("/bin/sleep"), false), exe_rule}},
       nullptr,
       false,
       "",
       true},
      {"tampered executable", {{"s", sleep_hash_, exe_rule}}, nullptr, false, "x", false},
      {"manifest names another hash", {{"s", other_hash, exe_rule}}, nullptr, false, "", false},
      {"short hash", {{"s", sleep_hash_.substr(0, 62), exe_rule}}, nullptr, false, "", false},
      {"untrusted CA", {{"s", sleep_hash_, exe_rule}}, &pki.stranger, false, "", false},
      {"revoked signer", {{"s", sleep_hash_, exe_rule}}, &pki.revoked, false, "", false},
      {"tampered signature", {{"s", sleep_hash_, exe_rule}}, nullptr, true, "", false},
      {"second entry passes",
       {{"a", other_hash, exe_rule}, {"s", sleep_hash_, exe_rule}},
       nullptr,
       false,
       "",
       true},
      {"platform of one entry does not carry over",
       {{"a", other_hash, "PlatformID==LINUX and AuthType==ExecutableValidation"},
        {"b", sleep_hash_, "AuthType==ExecutableValidation and PlatformID==AIX"}},
       nullptr,
       false,
       "",
       false},
      {"empty rule", {{"s", other_hash, ""}}, nullptr, false, "", true},
      {"no AuthRule element", {{"s", sleep_hash_, "", false}}, nullptr, false, "", false},
      {"no entries", {}, nullptr, false, "", false},
      {"challenge only: not evaluated by pid",
       {{"s", other_hash, "AuthType==ChallengeResponse"}},
       nullptr,
       false,
       "",
       true},
      {"own user",
       {{"s", sleep_hash_, "AuthType==ExecutableValidation User==" + own_user()}},
       nullptr,
       false,
       "",
       true},
      {"another user",
       {{"s", sleep_hash_,
         "AuthType==ExecutableValidation User=="
         "no-such-user-here,nobody"}},
       nullptr,
       false,
       "",
       getuid() == 65534},
      {"own group", {{"s", sleep_hash_, "Group==" + own_group()}}, nullptr, false, "", true},
      {"another group",
       {{"s", sleep_hash_, "Group==no-such-group-here"}},
       nullptr,
       false,
       "",
       false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Gives /apps/case0, /apps/case1 and so on, so no case finds the signature file of an earlier
    // one.
    const std::string folder = "/apps/case" + std::to_string(n++);
    Process p(folder, c.extra_bytes);
    sign(folder, c.entries, c.signer, c.tamper_signature);
    EXPECT_EQ(verify(p), c.passes);
  }
}

TEST_F(PidValidation, MissingSignatureFileFails) {
  Process p("/apps/unsigned");
  EXPECT_FALSE(verify(p));
  // The broker form returns an int, where 0 refuses and 1 admits.
  EXPECT_EQ(ko_peer_process_sig_verify_broker(nullptr, nullptr, p.pid, provider_), 0);
}

// The caller hands over only a pid, so the User condition can hold only if the check finds the
// owner of the process by itself.
TEST_F(PidValidation, BrokerFormTakesTheKernelsIds) {
  Process p("/apps/broker_form");
  sign("/apps/broker_form",
       {{"s", sleep_hash_, "AuthType==ExecutableValidation User==" + own_user()}});
  uv_loop_t loop;
  uv_loop_init(&loop);
  EXPECT_EQ(ko_peer_process_sig_verify_broker(&loop, nullptr, p.pid, provider_), 1);
  EXPECT_EQ(ko_peer_process_sig_verify_broker(&loop, nullptr, p.pid, nullptr), 0);
  // This pid is above the highest that Linux can assign (4194304), so it names no process.
  EXPECT_EQ(ko_peer_process_sig_verify_broker(&loop, nullptr, 999999999, provider_), 0);
  uv_loop_close(&loop);
}

// The broker's queued form: a failure is answered from memory only for the
// same process with the same image. A process that fails (its program has
// no signature file beside it) and then runs exec of a signed program is
// checked afresh and passes.
TEST_F(PidValidation, QueuedFormChecksAProcessAfreshAfterItsExec) {
  const std::string target = tree().copy_executable("/bin/sleep", "/apps/exec_target", "sleeper");
  sign("/apps/exec_target",
       {{"s", sleep_hash_, "AuthType==ExecutableValidation User==" + own_user()}});
  const std::string shell = tree().copy_executable("/bin/sh", "/apps/exec_shell", "shell");
  // The pipe holds the shell at its read, which keeps the unsigned image in place until the test
  // has made its first two checks.
  int to_shell[2];
  ASSERT_EQ(pipe(to_shell), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_shell[0], 0);
    close(to_shell[0]);
    close(to_shell[1]);
    // The shell's exec replaces the image under the same pid. Started as an ordinary command, the
    // target could get a pid of its own and the checked process would stay the shell.
    const std::string line = "read go; exec '" + target + "' 60";
    execl(shell.c_str(), "shell", "-c", line.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(to_shell[0]);
  const auto runs = [&](const std::string &exe) {
    for (int i = 0; i < 30000; ++i) {
      if (ko::msgbus::exe_path_of(pid) == exe) return true;
      usleep(2000);
    }
    return false;
  };
  // uv_run returns once the loop has no work left, so the callback has written to the local
  // verdict before it is read. A result of -1 would mean that the callback never ran.
  const auto queued_verdict = [&] {
    uv_loop_t loop;
    uv_loop_init(&loop);
    int verdict = -1;
    EXPECT_EQ(ko_peer_process_sig_verify_broker_queue(
                  &loop, nullptr, pid, static_cast<int32_t>(getuid()), provider_,
                  [](void *data, int v) { *static_cast<int *>(data) = v; }, &verdict),
              KO_OK);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return verdict;
  };
  ASSERT_TRUE(runs(shell));
  EXPECT_EQ(queued_verdict(), 0) << "the first check of the unsigned program";
  const int again = queued_verdict();
  // Both values are refusals: 0 from a fresh check, the other from the remembered failure.
  EXPECT_TRUE(again == 0 || again == KO_PEER_PID_FAILURE_RECALLED) << again;
  ASSERT_EQ(write(to_shell[1], "go\n", 3), 3);
  // The shell acts on the line in its own time; without this wait the next check could still meet
  // the unsigned image.
  ASSERT_TRUE(runs(target));
  EXPECT_EQ(queued_verdict(), 1) << "the signed program the process runs now";
  close(to_shell[1]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
