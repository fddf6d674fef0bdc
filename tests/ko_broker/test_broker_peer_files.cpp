// The files beside a peer's executable against the broker, with real
// processes: a hostile local user's copy of a program with a FIFO as its
// signature file, a program file grown to gigabytes, one program under two
// hard links, and an admitted program rewritten in place with its times put
// back. The broker keeps serving legitimate peers throughout, the hostile
// ones are refused, and a file already hashed is not hashed again unless it
// changed. Each case prints its figures.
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

std::unique_ptr<Child> run_from(const std::string &dir, std::vector<std::string> args) {
  args.insert(args.begin(), dir + "/peer");
  return std::make_unique<Child>(std::move(args));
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

}  // namespace
