// The files beside a peer's executable against the broker, with real
// processes: a hostile local user's copy of a program with a FIFO as its
// signature file, a program file grown to gigabytes, one program under two
// hard links, an admitted program rewritten in place with its times put
// back, and one program in a folder without a signature file and in one
// with it. The broker keeps serving legitimate peers throughout, the
// hostile ones are refused, a file already hashed is not hashed again
// unless it changed, and a refusal is remembered for the folder that lacked
// the signature file only. Each case prints its figures.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ko_broker/process_harness.h"
#include "support/file_release.h"

namespace {

using namespace kobroker;
namespace fs = std::filesystem;

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TreeEnvironment());

AgentTree &tree() {
  return *TreeEnvironment::tree();
}

// The signature file the build made for the test peer (it lists the peer).
std::string peer_signature() {
  return (fs::path(KO_PEER_PATH).parent_path() / "ko_msgbus_auth.sig").string();
}

// A folder of the user's own with a copy of the test peer; its path.
std::string user_copy(const std::string &name) {
  const std::string dir = tree().root + "/home/" + name;
  fs::create_directories(dir);
  ko_test::copy_over(KO_PEER_PATH, dir + "/peer");
  chmod((dir + "/peer").c_str(), 0755);
  return dir;
}

std::unique_ptr<Child> run_from(const std::string &dir, std::vector<std::string> args,
                                std::vector<std::string> env = {}) {
  args.insert(args.begin(), dir + "/peer");
  return std::make_unique<Child>(std::move(args), DescriptorLimit{}, std::move(env));
}

long long ms_between(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Where the ".comment" section of an ELF program lies in its file (what
// the compiler noted; nothing reads it when the program runs); 0 when it
// has none.
uint64_t comment_offset(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  Elf64_Ehdr eh{};
  if (bytes.size() < sizeof eh) return 0;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  const auto section = [&](unsigned i, Elf64_Shdr *sh) {
    const uint64_t at = eh.e_shoff + uint64_t{i} * sizeof *sh;
    if (at + sizeof *sh > bytes.size()) return false;
    std::memcpy(sh, bytes.data() + at, sizeof *sh);
    return true;
  };
  Elf64_Shdr names{};
  if (!section(eh.e_shstrndx, &names)) return 0;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!section(i, &sh) || names.sh_offset + sh.sh_name >= bytes.size()) return 0;
    if (std::strcmp(bytes.data() + names.sh_offset + sh.sh_name, ".comment") == 0 &&
        sh.sh_size > 1 && sh.sh_offset + sh.sh_size <= bytes.size())
      return sh.sh_offset;
  }
  return 0;
}

class BrokerPeerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
    server_ = start_peer({"server", "test.files.legit"});
    ASSERT_TRUE(bus_.started());
    ASSERT_EQ(request_until_served(bus_.get(), "test.files.legit", "first").status, KO_OK);
  }

  // Runs the attacker's client from dir and waits for the broker's
  // refusal (its log line holding refusal); meanwhile legitimate requests
  // must each be served within their own bounded time. The attacker must
  // end refused. Prints the figures as what.
  void expect_refused_while_serving(const std::string &dir, const std::string &refusal,
                                    const char *what) {
    const auto start = std::chrono::steady_clock::now();
    auto attacker = run_from(dir, {"client", "test.files.legit", what});
    const bool refused = broker_->wait_containing(refusal);
    const auto refused_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(refused) << "the broker logged <" << refusal << ">";
    std::chrono::milliseconds slowest{0};
    int failed = 0;
    for (int i = 0; i < 5; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      failed += request(bus_.get(), "test.files.legit", "during").status != KO_OK;
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked));
    }
    std::printf(
        "[ figures  ] %s: refused after %lld ms; of 5 legitimate requests meanwhile %d failed, "
        "the slowest took %lld ms\n",
        what, static_cast<long long>(refused_after.count()), failed,
        static_cast<long long>(slowest.count()));
    EXPECT_EQ(failed, 0) << "legitimate requests while the attacker connects";
    // The attacker's client asks for 20 s at most, then says how it ended.
    ASSERT_TRUE(attacker->wait_containing("status ", 40000ms)) << "the attacker's client ended";
    EXPECT_EQ(attacker->count_containing("status 0 "), 0) << "the attacker was served";
  }

  std::unique_ptr<Child> broker_;
  std::unique_ptr<Child> server_;
  Bus bus_;
};

// A FIFO named as the signature file: opening it must not wait for a
// writer; the broker refuses the peer at once and serves everyone else.
TEST_F(BrokerPeerFiles, FifoAsSignatureFileIsRefusedWithoutBlocking) {
  const std::string dir = user_copy("fifo");
  ASSERT_EQ(mkfifo((dir + "/ko_msgbus_auth.sig").c_str(), 0644), 0);
  expect_refused_while_serving(dir, "open sig file <" + dir, "FIFO signature file");
}

// An executable grown (sparsely) to 8 GiB beside a genuine signature
// file: it is refused by its size without being read, and the broker
// serves everyone else meanwhile.
TEST_F(BrokerPeerFiles, HugeExecutableIsRefusedBySize) {
  const std::string dir = user_copy("huge");
  fs::copy_file(peer_signature(), dir + "/ko_msgbus_auth.sig");
  ASSERT_EQ(truncate((dir + "/peer").c_str(), 8LL << 30), 0);
  expect_refused_while_serving(dir, "is above the limit", "8 GiB executable");
}

// One program under two names (hard links, each with the signature file
// beside it): the broker hashes the file once, whichever name runs.
TEST_F(BrokerPeerFiles, HardLinksOfOneExecutableAreHashedOnce) {
  const std::string first = user_copy("link_a");
  const std::string second = tree().root + "/home/link_b";
  fs::create_directories(second);
  fs::create_hard_link(first + "/peer", second + "/peer");
  for (const std::string &dir : {first, second})
    fs::copy_file(peer_signature(), dir + "/ko_msgbus_auth.sig");
  struct stat st {};
  ASSERT_EQ(stat((first + "/peer").c_str(), &st), 0);
  const std::string hashed = ":" + std::to_string(st.st_ino) + "> of ";

  auto a = run_from(first, {"server", "test.files.link_a"});
  ASSERT_TRUE(a->wait_line("up"));
  ASSERT_EQ(request_until_served(bus_.get(), "test.files.link_a", "a").status, KO_OK);
  auto b = run_from(second, {"server", "test.files.link_b"});
  ASSERT_TRUE(b->wait_line("up"));
  ASSERT_EQ(request_until_served(bus_.get(), "test.files.link_b", "b").status, KO_OK);
  const int hashes = broker_->count_containing("hashing executable <") > 0
                         ? broker_->count_containing(hashed)
                         : -1;
  std::printf("[ figures  ] two hard links of one program admitted: %d hash(es) of the file\n",
              hashes);
  EXPECT_EQ(hashes, 1);
}

// A copy of a signed program is admitted; its owner then changes a byte of
// it in place (same file, same size) and puts its access and modification
// times back. The digest remembered for the file must not be taken for the
// changed one: the next run is hashed afresh and refused.
TEST_F(BrokerPeerFiles, ProgramRewrittenInPlaceWithItsTimesPutBackIsRefused) {
  const std::string dir = user_copy("rewrite");
  const std::string exe = dir + "/peer";
  fs::copy_file(peer_signature(), dir + "/ko_msgbus_auth.sig");
  auto first = run_from(dir, {"client", "test.files.legit", "before", "20"});
  ASSERT_TRUE(first->wait_containing("status ", 40000ms));
  ASSERT_EQ(first->line_containing("status "), "status 0 before") << "the genuine copy";
  ASSERT_EQ(first->wait_exit(10000ms), 0);
  const auto reaped = std::chrono::steady_clock::now();

  struct stat before {};
  ASSERT_EQ(stat(exe.c_str(), &before), 0);
  const std::string hashed = ":" + std::to_string(before.st_ino) + "> of ";
  // The broker's lines come through a pipe of their own, which the test
  // may read later than a client's: its hash of the genuine copy is waited
  // for, and so is its hash of the changed one below.
  ASSERT_TRUE(eventually([&] { return broker_->count_containing(hashed) > 0; }))
      << "the genuine copy was hashed";
  const int hashes_before = broker_->count_containing(hashed);
  const uint64_t at = comment_offset(exe);
  ASSERT_NE(at, 0u) << "the test peer has a .comment section";
  // The kernel lets go of the program a little after its client was reaped.
  const int fd = ko_test::open_released(exe, O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::printf("[ figures  ] the program could be written %lld ms after its client was reaped\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - reaped)
                                         .count()));
  char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(at + 1)), 1);
  byte = static_cast<char>(byte ^ 0x20);
  ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at + 1)), 1);
  close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(exe.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  auto second = run_from(dir, {"client", "test.files.legit", "after", "4"});
  ASSERT_TRUE(second->wait_containing("status ", 40000ms)) << "the changed copy's client ended";
  const std::string outcome = second->line_containing("status ");
  eventually([&] { return broker_->count_containing(hashed) > hashes_before; });
  const int hashes_after = broker_->count_containing(hashed);
  std::printf(
      "[ figures  ] copy rewritten in place, times put back: broker hashed it %d time(s) before "
      "and %d after; the changed copy ended with <%s>, the server handled it %d time(s)\n",
      hashes_before, hashes_after, outcome.c_str(), server_->count("handling after"));
  EXPECT_EQ(outcome.rfind("status 0 ", 0), std::string::npos) << "the changed copy was served";
  EXPECT_EQ(server_->count("handling after"), 0);
  EXPECT_GT(hashes_after, hashes_before) << "the changed copy was not hashed again";
}

// The passphrase a peer presents when its manifest rule asks for
// challenge-response as well, and that rule.
constexpr char kPassphrase[] = "peer-files-passphrase";
constexpr char kChallengeRule[] =
    "AuthType==ExecutableValidation,ChallengeResponse and PlatformID==LINUX";

// The test peer's product, configured for the life of the object with the
// digest of passphrase as its authorization hash: the broker and the
// servers check the passphrase a peer presents against it.
class ProductPassphrase {
 public:
  ProductPassphrase(ko_msgbus_t *bus, const std::string &passphrase)
      : folder_(tree().root + "/etc/ko.d/ko_msgbus_test_peer") {
    unsigned char md[32];
    ok_ = ko_msgbus_passphrase_digest(bus, passphrase.data(), passphrase.size(), md) == KO_OK;
    std::string hex;
    char two[3];
    for (unsigned char byte : md) {
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    fs::create_directories(folder_);
    std::ofstream(folder_ + "/config.xml")
        << "<AuthorizationHash>" << hex << "</AuthorizationHash>\n";
  }
  ~ProductPassphrase() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

// How a client of the test peer ended: its "status <code> <echo>" line.
std::string outcome_of(Child &client) {
  return client.wait_containing("status ", 40000ms) ? client.line_containing("status ")
                                                    : "(no outcome)";
}

bool admitted(const std::string &outcome) {
  return outcome.rfind("status 0 ", 0) == 0;
}

// One program hard-linked into two folders: the first without a signature
// file, the second with a genuine one. The broker refuses the program run
// from the first for want of that file, and remembers the refusal for the
// program in that folder only: the same program run from the second is
// judged afresh and admitted at once. A genuine signature file put into the
// first folder afterwards counts only once the failure has expired (5 to
// 6 s after it): a run from there before is refused at once, from the
// cache, and a run after it is admitted. Both for a manifest rule on the
// executable alone and for one that asks for a passphrase as well (a wrong
// one is then refused: the rule is in force).
TEST_F(BrokerPeerFiles, AFailureForWantOfASignatureFileHoldsForItsFolderOnly) {
  ProductPassphrase product(bus_.get(), kPassphrase);
  ASSERT_TRUE(product.ok()) << "the passphrase's digest";
  const std::string challenge_signature = tree().root + "/home/challenge.sig";
  ASSERT_TRUE(ko_test_auth::sign_with_rule(challenge_signature, kChallengeRule, {KO_PEER_PATH}))
      << "the signature file with a challenge-response rule";
  struct Case {
    const char *name;
    std::string signature;  // the genuine signature file to put beside the program
    std::vector<std::string> env;
  } cases[] = {
      {"executable rule", peer_signature(), {}},
      {"challenge-response rule",
       challenge_signature,
       {std::string("KO_TEST_PEER_PASSPHRASE=") + kPassphrase}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool challenge = !c.env.empty();
    const std::string tag = challenge ? "challenge" : "exe";
    const std::string with = tree().root + "/home/with_" + tag;
    // Folders of their own, which an earlier run of the test may have left.
    for (const std::string &dir : {tree().root + "/home/without_" + tag, with}) {
      std::error_code ec;
      ASSERT_TRUE(ko_test::remove_all_released(dir, ec)) << dir << ": " << ec.message();
    }
    const std::string without = user_copy("without_" + tag);
    fs::create_directories(with);
    fs::create_hard_link(without + "/peer", with + "/peer");
    fs::copy_file(c.signature, with + "/ko_msgbus_auth.sig");

    const auto first_started = std::chrono::steady_clock::now();
    auto first = run_from(without, {"client", "test.files.legit", "without", "4"}, c.env);
    const std::string first_outcome = outcome_of(*first);
    const auto refused_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(admitted(first_outcome)) << first_outcome;
    EXPECT_TRUE(broker_->wait_containing("open sig file <" + without + "/ko_msgbus_auth.sig>"))
        << "the broker refused it for want of a signature file";

    std::string wrong_outcome = "(none)";
    if (challenge) {
      auto wrong = run_from(with, {"client", "test.files.legit", "wrong", "4"},
                            {"KO_TEST_PEER_PASSPHRASE=not the passphrase"});
      wrong_outcome = outcome_of(*wrong);
      EXPECT_FALSE(admitted(wrong_outcome)) << "a wrong passphrase: " << wrong_outcome;
      EXPECT_TRUE(broker_->wait_containing("challenge and response validation rule failed."))
          << "the broker refused the wrong passphrase";
    }

    const auto second_started = std::chrono::steady_clock::now();
    auto second = run_from(with, {"client", "test.files.legit", "with"}, c.env);
    const std::string second_outcome = outcome_of(*second);
    const auto second_ended = std::chrono::steady_clock::now();
    EXPECT_EQ(second_outcome, "status 0 with") << "the program beside its signature file";

    // A genuine signature file in the first folder now: the failure still
    // holds there until it expires.
    fs::copy_file(c.signature, without + "/ko_msgbus_auth.sig");
    const auto third_started = std::chrono::steady_clock::now();
    auto third = run_from(without, {"client", "test.files.legit", "again", "4"}, c.env);
    const std::string third_outcome = outcome_of(*third);
    const auto third_ended = std::chrono::steady_clock::now();
    // The failure came after the first run started and the broker's check
    // of the third before its outcome was seen: less than 5 s between them
    // puts that check inside the window, whatever the whole seconds the
    // failure is kept in.
    const bool within = third_ended - first_started < 4500ms;
    const std::string at_once = "peer process <" + std::to_string(third->pid()) + "> of uid <";
    if (within) {
      EXPECT_FALSE(admitted(third_outcome)) << "within the window: " << third_outcome;
      EXPECT_TRUE(eventually([&] {
        for (const std::string &line : broker_->lines_containing(at_once))
          if (line.find("refused at once") != std::string::npos) return true;
        return false;
      })) << "the broker refused it from its cache";
    } else {
      std::printf(
          "[ figures  ] %s: the run with a signature file put in the folder ended %lld ms after "
          "the failed run started, past the window: its refusal is not checked\n",
          c.name, ms_between(first_started, third_ended));
    }

    // The failure has expired by 6 s after it: 6.5 s after the refusal was
    // seen, the folder's signature file is read.
    std::this_thread::sleep_until(refused_at + 6500ms);
    const auto fourth_started = std::chrono::steady_clock::now();
    auto fourth = run_from(without, {"client", "test.files.legit", "after"}, c.env);
    const std::string fourth_outcome = outcome_of(*fourth);
    EXPECT_EQ(fourth_outcome, "status 0 after") << "after the window";

    std::printf(
        "[ figures  ] %s: refused from the folder without a signature file after %lld ms "
        "(<%s>)%s%s; the hard link beside one admitted %lld ms after that refusal, in %lld ms "
        "(<%s>); a run from the first folder with a signature file put there started %lld ms "
        "and ended %lld ms after the failed run started (<%s>); one %lld ms after the refusal "
        "ended <%s>\n",
        c.name, ms_between(first_started, refused_at), first_outcome.c_str(),
        challenge ? "; a wrong passphrase ended " : "",
        challenge ? ("<" + wrong_outcome + ">").c_str() : "", ms_between(refused_at, second_ended),
        ms_between(second_started, second_ended), second_outcome.c_str(),
        ms_between(first_started, third_started), ms_between(first_started, third_ended),
        third_outcome.c_str(), ms_between(refused_at, fourth_started), fourth_outcome.c_str());
  }
}

}  // namespace
