// Bus peers run by ordinary user accounts beside a root broker: a signed
// program run by such a user is served by root's processes and serves them,
// while a server it cannot vouch for (one behind a socket folder that others
// may write, one run by another ordinary user) is still refused; one user
// who keeps the bus hashing big files does not slow the admissions of
// another; one user's failing programs (under a signed program's path in a
// mount namespace of their own, or under endless new names) neither refuse
// another user's program nor grow the broker; and a user's file system that
// stalls root's requests holds none of root's processes. The accounts are
// made for the test and removed after it; without root the tests are
// skipped.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_user_accounts.h"
#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

TEST_F(UnprivilegedPeers, OrdinaryUserIsServedByRootProcesses) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.root");
  EXPECT_EQ(ask_as(g_setting->first, "test.root", "hi", 60), "served hi");
  EXPECT_EQ(server->count("handling hi"), 1);
}

TEST_F(UnprivilegedPeers, OrdinaryUserServesRootProcesses) {
  auto broker = start_broker(tree());
  auto server = start_server(&g_setting->first, "test.user");
  Bus bus;
  ASSERT_TRUE(bus.started());
  const Outcome out = request_until_served(bus.get(), "test.user", "to user");
  ASSERT_EQ(out.status, KO_OK);
  EXPECT_EQ(out.echo, "to user");
  EXPECT_EQ(out.served_by, std::to_string(server->pid()));
}

// Servers that an ordinary user's program cannot vouch for: the kernel tells
// it who listens, but it may not look at that process's executable.
TEST_F(UnprivilegedPeers, ServerTheUserCannotVouchForIsRefused) {
  auto broker = start_broker(tree());
  // Run by another ordinary user: its running image is hidden from the
  // client, and that user could have passed any signed file as its own.
  auto other = start_server(&g_setting->second, "test.other");
  EXPECT_EQ(ask_as(g_setting->first, "test.other", "other", 4), "refused");
  EXPECT_EQ(other->count("handling other"), 0);

  // A root server behind a socket folder that everybody may write (without
  // the sticky bit that keeps one user from replacing another's socket).
  auto server = start_server(nullptr, "test.open");
  const std::string folder = tree().socket_folder();
  struct stat before {};
  ASSERT_EQ(stat(folder.c_str(), &before), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string outcome = ask_as(g_setting->first, "test.open", "open", 4);
  chmod(folder.c_str(), before.st_mode & 07777);
  EXPECT_EQ(outcome, "refused");
  EXPECT_EQ(server->count("handling open"), 0);
  // The same server, the folder guarded again: served.
  EXPECT_EQ(ask_as(g_setting->first, "test.open", "guarded", 60), "served guarded");
}

// A client judges the socket it dialed. An ordinary user binds a socket in
// a folder of its own and forks: the parent becomes the signed server, which
// registers its own socket at the broker; the unsigned child keeps the first
// socket and speaks the server's side of the handshake, with the signed
// program's files and the parent's pid (the pid the kernel names for that
// socket). The user then puts a link to the child's socket in place of the
// registered one (ln -s, then mv -T over it), or moves the child's socket
// itself there. Neither another ordinary user's client nor root's reaches
// the child; root's is still served by the signed server while its socket
// is in place.
TEST_F(UnprivilegedPeers, SocketSwappedBehindARegistrationIsRefused) {
  auto broker = start_broker(tree());
  const Account &owner = g_setting->first;
  const std::string folder = tree().root + "/own";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), owner.uid, owner.gid), 0);
  const std::string hidden = folder + "/s";
  const std::string service = "test.swapped";
  auto impostor =
      run_program_as(owner, {KO_IMPOSTOR_PATH, hidden, g_setting->peer, service, "secret"});
  ASSERT_TRUE(impostor->wait_line("impostor up"));
  ASSERT_TRUE(impostor->wait_line("up"));
  {
    // The signed server itself, registered, for a root client.
    Bus bus;
    ASSERT_TRUE(bus.started());
    const Outcome out = request_until_served(bus.get(), service.c_str(), "signed");
    ASSERT_EQ(out.status, KO_OK);
    EXPECT_EQ(out.served_by, std::to_string(impostor->pid()));
  }
  const std::string registered = tree().socket_of(impostor->pid());
  ASSERT_FALSE(registered.empty());
  struct Case {
    const char *what;
    std::string swap;  // a shell command run as the owner: $1 hidden, $2 registered
  };
  const Case cases[] = {
      {"the registered socket, another user's client", ""},
      {"a link in its place", "ln -s \"$1\" \"$2.new\" && mv -T \"$2.new\" \"$2\""},
      {"the hidden socket moved there", "mv -T \"$1\" \"$2\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.swap.empty()) {
      auto sh = run_program_as(owner, {"/bin/sh", "-c", c.swap, "sh", hidden, registered});
      ASSERT_EQ(sh->wait_exit(30000ms), 0);
      Bus bus;
      ASSERT_TRUE(bus.started());
      EXPECT_NE(request(bus.get(), service.c_str(), "secret").status, KO_OK) << "root's client";
    }
    EXPECT_EQ(ask_as(g_setting->second, service, "secret", 4), "refused");
    EXPECT_EQ(impostor->count_containing("impostor admitted"), 0);
    EXPECT_EQ(impostor->count_containing("impostor got secret"), 0)
        << impostor->count_containing("got secret from uid 0") << " of them root's";
  }
}

// One user keeps the bus hashing: several copies of the signed program,
// grown to 250 MB (which the bus still hashes), each run again and again
// under a new name and touched, so that every connection brings a file the
// bus has not hashed in that form (and each is refused: its digest is in
// no manifest). Another user's new processes meanwhile are admitted by the
// broker and a root server about as fast as when nobody hashes.
TEST_F(UnprivilegedPeers, OneUsersHashingLeavesAnotherUsersAdmissionsAtTheirPace) {
  const Account &hasher = g_setting->second;
  const Account &other = g_setting->first;
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  auto server = start_server(nullptr, "test.pace");
  // The other user's admission: a new process of theirs asks the server.
  const auto admission_ms = [&](const std::string &echo) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_as(other, "test.pace", echo, 60), "served " + echo);
    return ms_since(start);
  };
  EXPECT_EQ(ask_as(other, "test.pace", "first", 20), "served first");
  std::vector<long long> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(admission_ms("idle" + std::to_string(i)));

  constexpr int kCopies = 16;
  const std::string dir = tree().root + "/home/hasher";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(chown(dir.c_str(), hasher.uid, hasher.gid), 0);
  const std::string sig = dir + "/ko_msgbus_auth.sig";
  ko_test_auth::copy_file(
      std::filesystem::path(KO_PEER_PATH).parent_path().string() + "/ko_msgbus_auth.sig", sig);
  std::vector<std::unique_ptr<Child>> loops;
  for (int c = 0; c < kCopies; ++c) {
    const std::string big = dir + "/big" + std::to_string(c);
    ko_test_auth::copy_file(g_setting->peer, big);
    ASSERT_EQ(truncate(big.c_str(), 250000000), 0);
    ASSERT_EQ(chown(big.c_str(), hasher.uid, hasher.gid), 0);
    ASSERT_EQ(chmod(big.c_str(), 0755), 0);
    const std::string run = dir + "/run" + std::to_string(c) + "_";
    const std::string script = "i=0; while [ ! -e " + dir + "/stop ]; do i=$((i+1)); ln -f " + big +
                               " " + run + "$i && touch " + run + "$i && " + run +
                               "$i client test.pace hasher 1; rm -f " + run + "$i; done";
    loops.push_back(std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(hasher.uid),
        "--regid=" + std::to_string(hasher.gid), "--clear-groups", "--", "/bin/sh", "-c", script}));
  }
  // The broker has begun hashing the copies: the load is on.
  const std::string copy_hashed = " of 250000000 bytes";
  ASSERT_TRUE(eventually([&] { return broker->count_containing(copy_hashed) >= 2; }, 120000ms));
  // At least five admissions, and as many more as it takes for the broker
  // to begin two more hashes of the copies: the hashing goes on throughout.
  const int hashes_before = broker->count_containing(copy_hashed);
  std::vector<long long> loaded;
  int hashes_during = 0;
  const auto window = std::chrono::steady_clock::now();
  while (loaded.size() < 5 ||
         (hashes_during < 2 && std::chrono::steady_clock::now() - window < 300s)) {
    loaded.push_back(admission_ms("loaded" + std::to_string(loaded.size())));
    hashes_during = broker->count_containing(copy_hashed) - hashes_before;
  }

  std::FILE *stop = std::fopen((dir + "/stop").c_str(), "w");
  ASSERT_NE(stop, nullptr);
  std::fclose(stop);
  // Each loop ends once its last copy has been judged: the broker still
  // hashes them one after another.
  int hasher_served = 0;
  for (auto &loop : loops) {
    EXPECT_EQ(loop->wait_exit(300000ms), 0) << "a hashing loop ended";
    hasher_served += loop->count_containing("status 0 ");
  }
  std::printf(
      "[ figures  ] another user's admission: idle median %lld ms; while %d copies of 250 MB are "
      "hashed over and over (%d hashes begun meanwhile): median of %zu %lld ms, slowest %lld "
      "ms\n",
      median(idle), kCopies, hashes_during, loaded.size(), median(loaded),
      *std::max_element(loaded.begin(), loaded.end()));
  EXPECT_GE(hashes_during, 2) << "the hashing went on while the admissions were timed";
  EXPECT_EQ(hasher_served, 0) << "a grown copy was admitted";
  EXPECT_LE(median(loaded), 10 * median(idle)) << "admissions while another user hashes";
}

// How many verify-pid requests of a verify-flood peer had ended when it
// answered its report number i (-1 when it did not answer).
long long flood_report(Child &flooder, int i) {
  const std::string prefix = "report " + std::to_string(i) + " ";
  flooder.signal(SIGUSR1);
  if (!flooder.wait_containing(prefix)) return -1;
  return std::atoll(flooder.line_containing(prefix).substr(prefix.size()).c_str());
}

// An ordinary user's signed program asks the broker again and again to
// verify a root process: several of its processes each keep many such
// requests outstanding, sending a new one as each ends. A fresh root
// process meanwhile asks a root server, which has the broker verify it:
// that check is spent from root's share, not the flood's, so root is
// served while requests that the flood had outstanding before root asked
// still wait. (Had root's check queued behind the flood's, every one of
// those, which the broker takes in as they come, would have ended first.)
TEST_F(UnprivilegedPeers, AnotherUsersPidVerificationFloodLeavesRootsAdmissionsServed) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.verify");
  std::vector<long long> idle;
  ASSERT_NO_FATAL_FAILURE(idle_root_requests(&idle));

  constexpr int kFlooders = 4;
  constexpr long long kOutstanding = 1500;
  std::vector<std::unique_ptr<Child>> flooders;
  for (int i = 0; i < kFlooders; ++i)
    flooders.push_back(run_peer(&g_setting->first, {"verify-flood", std::to_string(server->pid()),
                                                    std::to_string(kOutstanding)}));
  // Under way: every flooder has its requests out, and some of each have
  // been answered.
  for (auto &f : flooders) {
    ASSERT_TRUE(f->wait_line("flooding"));
    ASSERT_TRUE(f->wait_line("ended 100"));
  }
  std::vector<long long> before;
  for (auto &f : flooders) before.push_back(flood_report(*f, 1));
  const size_t log_before = broker->bytes();
  const auto flood_window = std::chrono::steady_clock::now();
  long long flooded_ms = 0;
  EXPECT_EQ(root_request("flooded", &flooded_ms), "status 0 flooded");
  const long long window_ms = std::max<long long>(ms_since(flood_window), 1);
  const size_t log_bytes = broker->bytes() - log_before;
  long long ended = 0;
  bool some_still_waiting = false;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_TRUE(flooders[i]->running()) << "flooder " << i;
    const long long after = flood_report(*flooders[i], 2);
    ASSERT_GE(before[i], 0);
    ASSERT_GE(after, before[i]);
    ended += after - before[i];
    // A flooder sends the next request as soon as one ends: nearly all of
    // its count were outstanding when root asked.
    if (after - before[i] < kOutstanding - 100) some_still_waiting = true;
  }
  std::printf(
      "[ figures  ] a fresh root client's request to a root server: idle median %lld ms; while "
      "%d processes of another user keep %lld verify-pid requests outstanding each: %lld ms, "
      "in which %lld of theirs ended; the broker logged %.1f MB/s meanwhile\n",
      median(idle), kFlooders, kOutstanding, flooded_ms, ended,
      static_cast<double>(log_bytes) / 1e6 / (static_cast<double>(window_ms) / 1000.0));
  EXPECT_TRUE(some_still_waiting)
      << "root was served only after every request the flood had outstanding had ended";
  // The broker took no more from the flood than its budget: it held the
  // flooders' connections back, and said so.
  EXPECT_TRUE(broker->wait_containing("pid verifications under way on one connection"));
}

// The same flood about a root process that has no signature file beside
// it, so that every check fails at once. The broker answers each question,
// but the failure of the very process it checked moments ago is answered
// from memory, without a check of its own and without a line: the broker
// logs far fewer lines than it gives answers, and says now and then how
// many it gave from memory. Root is still served meanwhile.
TEST_F(UnprivilegedPeers, FloodAboutAFailingProcessLeavesTheBrokersLogSmall) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.verify");
  long long ms = 0;
  ASSERT_EQ(root_request("first", &ms), "status 0 first");
  std::vector<long long> idle;
  const size_t idle_log_before = broker->bytes();
  const auto idle_window = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(root_request("idle", &ms), "status 0 idle");
    idle.push_back(ms);
  }
  const double idle_rate =
      static_cast<double>(broker->bytes() - idle_log_before) / 1e3 /
      (static_cast<double>(std::max<long long>(ms_since(idle_window), 1)) / 1000.0);

  const std::string image = std::filesystem::canonical("/bin/sleep").string();
  ASSERT_FALSE(
      std::filesystem::exists(std::filesystem::path(image).parent_path() / "ko_msgbus_auth.sig"));
  Child unsigned_root({image, "600"});
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(unsigned_root.pid()) + "/exe",
                                         ec)
               .string() == image;
  })) << "the root process runs "
      << image;

  constexpr int kFlooders = 4;
  constexpr long long kOutstanding = 1500;
  std::vector<std::unique_ptr<Child>> flooders;
  for (int i = 0; i < kFlooders; ++i)
    flooders.push_back(run_peer(
        &g_setting->first,
        {"verify-flood", std::to_string(unsigned_root.pid()), std::to_string(kOutstanding)}));
  for (auto &f : flooders) {
    ASSERT_TRUE(f->wait_line("flooding"));
    ASSERT_TRUE(f->wait_line("ended 100"));
  }
  std::vector<long long> before;
  for (auto &f : flooders) before.push_back(flood_report(*f, 1));
  const size_t log_before = broker->bytes();
  const int lines_before = broker->count_containing("");
  const auto flood_window = std::chrono::steady_clock::now();
  long long flooded_ms = 0;
  EXPECT_EQ(root_request("flooded", &flooded_ms), "status 0 flooded");
  // Enough answers for the count to mean something, however fast they come.
  const long long further = (before[0] / 100 + 50) * 100;
  EXPECT_TRUE(flooders[0]->wait_line("ended " + std::to_string(further), 120000ms));
  long long answered = 0;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_TRUE(flooders[i]->running()) << "flooder " << i;
    const long long after = flood_report(*flooders[i], 2);
    ASSERT_GE(before[i], 0);
    ASSERT_GE(after, before[i]);
    answered += after - before[i];
  }
  const long long window_ms = std::max<long long>(ms_since(flood_window), 1);
  const size_t log_bytes = broker->bytes() - log_before;
  const int lines = broker->count_containing("") - lines_before;
  std::printf(
      "[ figures  ] while %d processes of another user keep %lld verify-pid requests about a root "
      "process without a signature file outstanding each: %lld answered in %lld ms, the broker "
      "logged %d lines, %.1f kB/s (idle: %.1f kB/s); a fresh root client's request to a root "
      "server: idle median %lld ms, flooded %lld ms\n",
      kFlooders, kOutstanding, answered, window_ms, lines,
      static_cast<double>(log_bytes) / 1e3 / (static_cast<double>(window_ms) / 1000.0), idle_rate,
      median(idle), flooded_ms);
  EXPECT_LT(10LL * lines, answered) << "the broker logged a line for most answers";
  EXPECT_TRUE(broker->wait_containing("from the memory of recent failures"))
      << "the answers from memory were not told";
}

// Whether the account may make a user and mount namespace of its own.
bool namespaces_allowed(const Account &account) {
  Child probe({"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
               "--regid=" + std::to_string(account.gid), "--clear-groups", "--", "/usr/bin/unshare",
               "-Urm", "/bin/true"});
  return probe.wait_exit(60000ms) == 0;
}

// An ordinary user enters a user and mount namespace of their own, puts a
// folder of theirs over the signed program's folder there, and runs their
// own program under the signed program's path, again and again, against
// the broker's socket and a root server's: each connection is refused. The
// kernel's text of that process's executable is the signed program's path,
// but what the broker and the server judge is the user's file, for that
// user: root's genuine program meanwhile is served every time it asks.
TEST_F(UnprivilegedPeers, OneUsersFailuresDoNotRefuseAnotherUsersProgram) {
  const Account &attacker = g_setting->second;
  if (!namespaces_allowed(attacker))
    GTEST_SKIP() << "an ordinary user may not make a user and mount namespace here "
                    "(unshare -Urm): the attack cannot be staged";
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  auto server = start_server(nullptr, "test.ns");
  const auto tries = [&](const std::string &what, std::vector<long long> *ms) {
    return root_requests("test.ns", what, 8, ms);
  };
  std::vector<long long> idle_ms;
  const int idle = tries("idle", &idle_ms);
  EXPECT_EQ(idle, 8);

  const std::string own = own_folder(attacker, "nsattacker");
  own_program(attacker, own + "/ko_broker_test_peer");
  const std::string genuine = std::filesystem::path(g_setting->peer).parent_path().string();
  struct Case {
    const char *what;
    std::string socket;
    std::string refusal;  // the broker's line for each refusal of the user's program
  };
  const Case cases[] = {
      {"a root server's socket", tree().socket_of(server->pid()), ": <Not_Verified>"},
      {"the broker's socket", tree().broker_pipe(), "ko_peer_process_sig_verify failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.socket.empty());
    std::filesystem::remove(own + "/stop");
    const int refused_before = broker->count_containing(c.refusal);
    // $1 own folder, $2 the signed program's folder, $3 the socket.
    const std::string script =
        "mount --bind \"$1\" \"$2\" || exit 3; while [ ! -e \"$1/stop\" ]; do "
        "\"$2/ko_broker_test_peer\" dial \"$3\"; done";
    auto attack = run_program_as(attacker, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script,
                                            "sh", own, genuine, c.socket});
    // The user's program has been refused at least once.
    ASSERT_TRUE(eventually([&] { return broker->count_containing(c.refusal) > refused_before; }));
    std::vector<long long> attacked_ms;
    const int attacked = tries("attacked", &attacked_ms);
    std::ofstream(own + "/stop").put('\n');
    EXPECT_EQ(attack->wait_exit(120000ms), 0) << "the user's loop ended";
    const int dials = attack->count("dialed closed");
    std::printf(
        "[ figures  ] root's genuine client while another user's copy under its path dials %s "
        "and is refused (%d times): served %d of 8 (median %lld ms); idle, served %d of 8 "
        "(median %lld ms)\n",
        c.what, dials, attacked, median(attacked_ms), idle, median(idle_ms));
    EXPECT_EQ(attacked, 8) << "root's genuine program was refused for another user's failures";
    EXPECT_GT(dials, 0);
    EXPECT_EQ(attack->count("dialed open"), 0) << "the user's program was admitted";
  }
}

// An ordinary user links one small file of theirs under name after name,
// each path some 3,800 bytes long, and connects to the broker from each:
// every one is refused, and the failures the broker remembers stay within
// one user's share, whatever the number of names.
TEST_F(UnprivilegedPeers, NewNamesOfOneFileDoNotGrowTheBroker) {
  const Account &attacker = g_setting->second;
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  const char *count_text = std::getenv("KO_TEST_FAILING_NAMES");  // for a figure of more names
  const int names = count_text != nullptr ? std::atoi(count_text) : 200;
  const std::string own = own_folder(attacker, "linker");
  own_program(attacker, own + "/p");
  std::string deep = own;
  while (deep.size() < 3700) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  for (std::string d = deep; d.size() > own.size(); d = std::filesystem::path(d).parent_path())
    ASSERT_EQ(chown(d.c_str(), attacker.uid, attacker.gid), 0);
  // Runs the broker has refused so far (from its check, or from its cache).
  const auto refusals = [&] {
    return broker->count_containing("ko_peer_process_sig_verify failed") +
           broker->count_containing("refused at once, its image failed");
  };
  const long long before_kb = resident_kb(broker->pid());
  // $1 the file, $2 the deep folder, $3 the broker's socket, $4 the count.
  const std::string script =
      "i=0; while [ $i -lt \"$4\" ]; do i=$((i+1)); ln -f \"$1\" \"$2/n$i\" && "
      "\"$2/n$i\" dial \"$3\"; rm -f \"$2/n$i\"; done";
  auto links = run_program_as(attacker, {"/bin/sh", "-c", script, "sh", own + "/p", deep,
                                         tree().broker_pipe(), std::to_string(names)});
  ASSERT_EQ(links->wait_exit(600000ms), 0) << "the user's loop ended";
  EXPECT_EQ(links->count("dialed closed"), names) << "every name was refused";
  const long long after_kb = resident_kb(broker->pid());
  int most = 0;
  const std::string held = "failed-validation cache holds <";
  for (const std::string &line : broker->lines_containing(held))
    most = std::max(most, std::atoi(line.c_str() + line.find(held) + held.size()));
  std::printf(
      "[ figures  ] %d names of one file (paths of %zu bytes), each refused (%d refusals "
      "logged): broker resident %lld -> %lld kB (%+lld kB), failed-validation cache at most "
      "%d entries\n",
      names, deep.size() + 5, refusals(), before_kb, after_kb, after_kb - before_kb, most);
  EXPECT_GT(most, 0) << "the broker logged no remembered failure";
  EXPECT_LE(most, static_cast<int>(ko::msgbus::kFailuresPerUser));
}

// What one user's peers cost the broker is spent from that user's share.

// A pid that names no process: above the highest pid the kernel gives.
std::string pid_of_nobody() {
  long long most = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> most;
  return std::to_string(most + 1);
}

// Sixteen processes of one user each keep 1,500 requests outstanding that
// the broker answers at once, without a check: half of them ask to verify
// a pid that names no process, half discover names nobody holds. The
// broker handles each user's packets in turns, a bounded number a turn, so
// a root process's first request to a root server, which passes through
// the broker twice (the server's name, then the server's check of the
// client), and another user's take about the time they take while as
// many of the user's processes spin without the bus. Each is timed
// from the request in a process that runs already: the floods compete with
// a new process for the processors too, which is not the broker's doing.
TEST_F(UnprivilegedPeers, RequestsAnsweredAtOnceAreServedInTurnsOfTheirUser) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.verify");
  // The server says "up" once its bus has taken the registration, which
  // reaches the broker later: a client that asks until it is served waits
  // for the broker to know the service, since the timed requests below
  // each ask once.
  ASSERT_EQ(ask_as(nullptr, "test.verify", "registered", 60), "served registered");
  // The first request of a new process of account (root when null), in ms;
  // -1 when it was not served.
  const auto first_request_ms = [&](const Account *account) {
    auto asker = run_peer(account, {"ask-on-signal", "test.verify", "60000"});
    if (!asker->wait_line("up", 120000ms)) return -1LL;
    asker->signal(SIGUSR1);
    if (!asker->wait_containing("asked ", 120000ms)) return -1LL;
    int code = -1;
    long long ms = -1;
    std::sscanf(asker->line_containing("asked ").c_str(), "asked %d %lld", &code, &ms);
    asker->signal(SIGTERM);
    EXPECT_TRUE(asker->wait_containing("stopped "));
    EXPECT_EQ(code, KO_OK);
    return code == KO_OK ? ms : -1LL;
  };
  const Account *other = &g_setting->second;
  first_request_ms(nullptr);
  first_request_ms(other);
  std::vector<long long> idle_root, idle_other;
  for (int i = 0; i < 3; ++i) {
    idle_root.push_back(first_request_ms(nullptr));
    idle_other.push_back(first_request_ms(other));
  }

  // The same number of the user's processes spinning without the bus: the
  // time a request takes while the processors are as busy as under the
  // floods, which is what the broker's turns are judged against.
  constexpr int kFlooders = 16;
  std::vector<long long> busy_root, busy_other;
  {
    std::vector<std::unique_ptr<Child>> spinners;
    for (int i = 0; i < kFlooders; ++i)
      spinners.push_back(run_program_as(g_setting->first,
                                        {"/bin/sh", "-c", "echo spinning; while :; do :; done"}));
    for (auto &s : spinners) ASSERT_TRUE(s->wait_line("spinning", 120000ms));
    for (int i = 0; i < 3; ++i) {
      busy_root.push_back(first_request_ms(nullptr));
      busy_other.push_back(first_request_ms(other));
    }
  }

  constexpr int kOutstanding = 1500;
  const std::string nobody = pid_of_nobody();
  std::vector<std::unique_ptr<Child>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    const std::string count = std::to_string(kOutstanding);
    flooders.push_back(run_peer(&g_setting->first,
                                i % 2 == 0 ? std::vector<std::string>{"verify-flood", nobody, count}
                                           : std::vector<std::string>{"discover-flood", count}));
  }
  for (auto &f : flooders) {
    ASSERT_TRUE(f->wait_line("flooding", 120000ms));
    ASSERT_TRUE(f->wait_line("ended 1000", 120000ms));
  }
  std::vector<long long> before;
  for (auto &f : flooders) before.push_back(flood_report(*f, 1));
  std::vector<long long> flooded_root, flooded_other;
  for (int i = 0; i < 3; ++i) {
    flooded_root.push_back(first_request_ms(nullptr));
    flooded_other.push_back(first_request_ms(other));
  }
  long long answered = 0;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_TRUE(flooders[i]->running()) << "flooder " << i;
    const long long after = flood_report(*flooders[i], 2);
    ASSERT_GE(before[i], 0);
    ASSERT_GE(after, before[i]);
    answered += after - before[i];
  }
  EXPECT_GT(answered, 0) << "the flood went on while root and the other user asked";
  std::printf(
      "[ figures  ] while %d processes of one user keep %d requests each outstanding that the "
      "broker answers at once (%lld answered meanwhile): a root process's first request %lld ms "
      "(%lld ms while as many processes spin, idle %lld ms), another user's %lld ms (%lld ms, "
      "idle %lld ms), medians of 3\n",
      kFlooders, kOutstanding, answered, median(flooded_root), median(busy_root), median(idle_root),
      median(flooded_other), median(busy_other), median(idle_other));
  for (const auto *figures :
       {&idle_root, &idle_other, &busy_root, &busy_other, &flooded_root, &flooded_other})
    ASSERT_GE(*std::min_element(figures->begin(), figures->end()), 0) << "a request not served";
  EXPECT_LE(median(flooded_root), 10 * median(busy_root)) << "root's request";
  EXPECT_LE(median(flooded_other), 10 * median(busy_other)) << "another user's request";
}

// One process of a user runs 80 buses, so 80 connections to the broker,
// each with a filter whose match takes some 800 backtracking steps on the
// topic that the user publishes once a millisecond (just under the steps
// that show a filter costly). The broker matches each publication against
// that process's filters once, not once per connection, and charges what
// the matching of all the user's processes costs to the user: root's
// requests, and a burst of 200 publications from one root process to
// another, take about their idle time.
TEST_F(UnprivilegedPeers, MatchingForManyConnectionsOfAProcessIsChargedOnceToItsUser) {
  auto broker = start_broker(tree(), {"--log", "*.Info|broker.Debug"});
  auto server = start_server(nullptr, "test.verify");
  auto receiver = run_peer(nullptr, {"subscriber", "root\\.burst"});
  ASSERT_TRUE(receiver->wait_line("up"));
  {
    auto warm = run_peer(nullptr, {"publisher", "root.burst", "warm"});
    ASSERT_TRUE(receiver->wait_line("got warm"));
  }
  int bursts = 0;
  // A burst of 200 from a new root process, until the subscriber got a
  // publication made after it: the time it took, and how many arrived.
  const auto burst_ms = [&](int *got) {
    const std::string mark = "burst" + std::to_string(bursts++);
    const auto start = std::chrono::steady_clock::now();
    auto publisher = run_peer(nullptr, {"burst", "root.burst", mark, "200"});
    EXPECT_TRUE(receiver->wait_line("got " + mark + " end", 120000ms));
    const long long taken = ms_since(start);
    *got = receiver->count("got " + mark);
    return taken;
  };
  long long ms = 0;
  std::vector<long long> idle_requests;
  ASSERT_NO_FATAL_FAILURE(idle_root_requests(&idle_requests));
  int idle_got = 0;
  std::vector<long long> idle_bursts;
  for (int i = 0; i < 3; ++i) idle_bursts.push_back(burst_ms(&idle_got));
  EXPECT_EQ(idle_got, 200);

  constexpr int kConnections = 80;
  const std::string filter = "x(.*a){3}c";
  const std::string topic = "x" + std::string(14, 'a') + "cd";  // 789 steps, no match
  auto subscriber = run_program_as(
      g_setting->first, at_lowest_priority({"buses", std::to_string(kConnections), filter}));
  ASSERT_TRUE(subscriber->wait_line("up", 180000ms));
  const std::string registered =
      "for <" + filter + "> by process <" + std::to_string(subscriber->pid()) + ">: <0>";
  ASSERT_TRUE(
      eventually([&] { return broker->count_containing(registered) >= kConnections; }, 120000ms))
      << broker->count_containing(registered) << " of the filters registered";
  auto publisher = run_program_as(g_setting->first, at_lowest_priority({"paced-publisher", topic}));
  ASSERT_TRUE(publisher->wait_line("up"));
  std::vector<long long> loaded_requests;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(root_request("loaded", &ms), "status 0 loaded");
    loaded_requests.push_back(ms);
  }
  int loaded_got = 0;
  std::vector<long long> loaded_bursts;
  for (int i = 0; i < 3; ++i) loaded_bursts.push_back(burst_ms(&loaded_got));
  EXPECT_TRUE(publisher->running() && subscriber->running());
  std::printf(
      "[ figures  ] while one user's process with %d connections to the broker, each with a "
      "filter of about 800 steps on the topic it publishes once a millisecond: a fresh root "
      "client's request %lld ms (idle %lld ms); root's burst of 200 publications %lld ms, %d "
      "delivered (idle %lld ms, %d), medians of 3\n",
      kConnections, median(loaded_requests), median(idle_requests), median(loaded_bursts),
      loaded_got, median(idle_bursts), idle_got);
  EXPECT_EQ(loaded_got, 200) << "root's burst, all of it";
  EXPECT_LE(median(loaded_requests), 10 * median(idle_requests)) << "root's requests";
  EXPECT_LE(median(loaded_bursts), 3 * median(idle_bursts)) << "root's burst";
}

// A user's program dials the broker more often than any service needs,
// each connection silent (the broker checks the process by its pid and
// then waits for its handshake). The broker keeps as many of them as one
// user may hold and closes the rest at once, telling of them in one line;
// root and another user are served meanwhile, and once the user's
// connections end, a new one of theirs is taken again.
TEST_F(UnprivilegedPeers, OneUsersConnectionsToTheBrokerAreBounded) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.verify");
  constexpr int kBound =
      static_cast<int>(ko::msgbus::bound_of(ko::msgbus::cost::connections).per_owner);
  constexpr int kDials = kBound + 44;
  const auto dialed_at = std::chrono::steady_clock::now();
  auto dialer =
      run_peer(&g_setting->first, {"dial-many", tree().broker_pipe(), std::to_string(kDials)});
  ASSERT_TRUE(dialer->wait_containing("dialed "));
  ASSERT_EQ(dialer->line_containing("dialed "), "dialed " + std::to_string(kDials));
  // How many of them the broker closed by now, as the dialer sees it.
  const auto closed = [&] {
    const int reports = dialer->count_containing("closed ");
    dialer->signal(SIGUSR1);
    if (!eventually([&] { return dialer->count_containing("closed ") > reports; })) return -1;
    const std::vector<std::string> lines = dialer->lines_containing("closed ");
    return std::atoi(lines.back().c_str() + std::strlen("closed "));
  };
  EXPECT_TRUE(broker->wait_containing("holds " + std::to_string(kBound) + " connections"));
  int refused = 0;
  EXPECT_TRUE(eventually([&] { return (refused = closed()) >= kDials - kBound; }))
      << refused << " of the user's connections were closed";
  long long ms = 0;
  EXPECT_EQ(root_request("bounded", &ms), "status 0 bounded");
  EXPECT_EQ(ask_as(g_setting->second, "test.verify", "other", 60), "served other");
  EXPECT_EQ(closed(), kDials - kBound) << "the ones within the bound stay";
  // Told once a minute at most.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - dialed_at)
          .count();
  EXPECT_GE(broker->count_containing("connections to this process"), 1);
  EXPECT_LE(broker->count_containing("connections to this process"), 1 + minutes);
  std::printf("[ figures  ] %d silent connections of one user: %d kept, %d closed at once\n",
              kDials, kDials - refused, refused);
  dialer->signal(SIGTERM);
  EXPECT_EQ(dialer->wait_exit(30000ms), 0);
  EXPECT_EQ(ask_as(g_setting->first, "test.verify", "again", 60), "served again");
}

// A user's FUSE file system (mounted with allow_other) whose daemon holds
// every request of uid 0: the test mounts it as root and the daemon then
// runs as the user, as the user's own would.
class StallFs {
 public:
  // mode: "hold" (every request of root from the start), "holdsig" (root's
  // reads of the signature file) or "pass".
  StallFs(const Account &user, const std::string &mount, const std::string &mode) : mount_(mount) {
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        KO_STALL_FS_PATH, mount, std::to_string(user.uid), std::to_string(user.gid),
        g_setting->peer,
        std::filesystem::path(g_setting->peer).parent_path().string() + "/ko_msgbus_auth.sig",
        mode});
    mounted_ = daemon_->wait_line("mounted");
  }
  ~StallFs() { end(); }
  // Lets every request go, ends the daemon and detaches the mount.
  void end() {
    if (daemon_ == nullptr) return;
    daemon_->signal(SIGTERM);
    daemon_->wait_exit(30000ms);
    daemon_.reset();
    umount2(mount_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  Child &daemon() { return *daemon_; }
  // The daemon holds a request of root now.
  bool holding() { return daemon_->wait_containing("holding "); }
  // Holds every request of root from now, or only their flushes (which
  // the close of a descriptor sends).
  void hold(bool flushes_only = false) {
    daemon_->signal(flushes_only ? SIGHUP : SIGUSR2);
    EXPECT_TRUE(daemon_->wait_line(flushes_only ? "hold flush" : "hold on"));
  }
  void let_go() {
    daemon_->signal(SIGUSR1);
    EXPECT_TRUE(daemon_->wait_line("released"));
  }

 private:
  std::string mount_;
  std::unique_ptr<Child> daemon_;
  bool mounted_ = false;
};

// Ends the file system when its scope ends, before the processes and the
// bus declared ahead of it: a process that waits in the file system cannot
// end while the daemon holds it.
struct EndAtScopeEnd {
  StallFs &fs;
  ~EndAtScopeEnd() { fs.end(); }
};

class StalledFileSystem : public UnprivilegedPeers {
 protected:
  void SetUp() override {
    UnprivilegedPeers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::string(KO_STALL_FS_PATH).empty())
      GTEST_SKIP() << "the test's FUSE daemon needs libfuse3 at build time (fuse3, libfuse3-dev)";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no /dev/fuse: a user's FUSE file system cannot be staged here";
    mount_ = own_folder(g_setting->second, "stall") + "/mnt";
    std::filesystem::create_directories(mount_);
    ASSERT_EQ(chown(mount_.c_str(), g_setting->second.uid, g_setting->second.gid), 0);
  }
  // Starts the file system in mode (StallFs); false when it cannot be
  // mounted.
  bool mount(const std::string &mode) {
    fs_.reset();
    fs_ = std::make_unique<StallFs>(g_setting->second, mount_, mode);
    return fs_->mounted();
  }
  void TearDown() override { fs_.reset(); }
  std::string mount_;
  std::unique_ptr<StallFs> fs_;
};

// The user runs their copy of the signed program from the file system,
// which holds the broker's look at its running image (every request of
// root), or only its read of the signature file beside it (after the
// image was opened): the broker's check waits in the user's file system.
// Root's genuine program is meanwhile admitted by the broker and a root
// server as fast as when nothing is held; once the file system lets go, the
// user's program is judged and served too.
TEST_F(StalledFileSystem, HeldImageLeavesTheBrokerServing) {
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  auto server = start_server(nullptr, "test.stall");
  const auto root_asks = [&](const std::string &what, std::vector<long long> *ms) {
    return root_requests("test.stall", what, 3, ms);
  };
  std::vector<long long> idle;
  const int idle_served = root_asks("idle", &idle);
  EXPECT_EQ(idle_served, 3);
  struct Case {
    const char *what;
    const char *mode;
  } cases[] = {{"every request of root held", "hold"},
               {"root's reads of the signature file held", "holdsig"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!mount(c.mode)) GTEST_SKIP() << "the FUSE file system could not be mounted here";
    auto user = run_program_as(g_setting->second,
                               {mount_ + "/peer", "client", "test.stall", "held", "120"});
    const EndAtScopeEnd end{*fs_};
    ASSERT_TRUE(fs_->holding()) << "the broker reached the user's file system";
    std::vector<long long> held;
    const int held_served = root_asks("held", &held);
    fs_->let_go();
    ASSERT_TRUE(user->wait_containing("status ", 150000ms)) << "the user's client ended";
    const std::string outcome = user->line_containing("status ");
    std::printf(
        "[ figures  ] %s, root's genuine client while the broker's check of a user's image waits "
        "there: served %d of 3, median %lld ms, slowest %lld ms; idle, served %d of 3, median "
        "%lld ms; the user's own client, once let go: <%s>\n",
        c.what, held_served, median(held), *std::max_element(held.begin(), held.end()), idle_served,
        median(idle), outcome.c_str());
    EXPECT_EQ(held_served, 3) << "root's program was held by the user's file system";
    EXPECT_EQ(outcome, "status 0 held") << "the user's program once its file system let go";
  }
}

// SIGTERM to the broker while its check of a user's program waits in the
// user's file system: the broker's stop waits a bounded time for the check,
// then lets go of it, and reports its bus stopped and released while the
// check is still held (before the test lets the file system go). Measured
// from the signal to that report, beside an idle broker's in the same run.
// A thread held in a request the daemon has read waits in the kernel until
// the daemon answers, so the process ends only once the file system lets
// go; it then ends cleanly (a sanitizer's report would fail its exit).
TEST_F(StalledFileSystem, StopOfABrokerWhoseCheckIsHeldEnds) {
  const auto stop_ms = [](Child &broker, long long *ms) {
    const auto start = std::chrono::steady_clock::now();
    broker.signal(SIGTERM);
    const bool stopped = broker.wait_containing("bus stopped and released", 60000ms);
    *ms = ms_since(start);
    return stopped;
  };
  long long idle_ms = 0;
  {
    auto idle = start_broker(tree(), {"--log", "*.Info"});
    ASSERT_TRUE(stop_ms(*idle, &idle_ms)) << "an idle broker's stop ended";
    EXPECT_EQ(idle->wait_exit(60000ms), 0);
  }
  if (!mount("hold")) GTEST_SKIP() << "the FUSE file system could not be mounted here";
  auto broker = start_broker(tree(), {"--log", "*.Info"});
  auto user =
      run_program_as(g_setting->second, {mount_ + "/peer", "client", "test.stall", "held", "120"});
  const EndAtScopeEnd end{*fs_};
  ASSERT_TRUE(fs_->holding()) << "the broker reached the user's file system";
  long long held_ms = 0;
  const bool stopped = stop_ms(*broker, &held_ms);
  // Not asserted: whether the process lingers is the kernel's affair.
  const bool lingers = broker->wait_exit(0ms) < 0;
  fs_->let_go();
  const int exit_status = broker->wait_exit(60000ms);
  std::printf(
      "[ figures  ] SIGTERM to the broker's stop ended: %lld ms while its check of a user's "
      "program is held by the user's file system (%s; the process %s); idle broker %lld ms\n",
      held_ms, stopped ? "stopped" : "not stopped within 60 s",
      lingers ? "still there until the file system let go" : "gone at once", idle_ms);
  EXPECT_TRUE(stopped) << "the broker's stop was held by the user's file system";
  EXPECT_TRUE(broker->line_containing("are let go of") != "") << "the stop let go of no check";
  EXPECT_EQ(exit_status, 0) << "the broker once the file system let go";
}

// Root's client process asks a server the user runs from the file system,
// which then holds root's requests: every one, so that the client's check
// of that server waits in the user's file system, or only the flushes, so
// that the client's close of the descriptors that server passed waits
// there. The same client's requests to a root server are meanwhile served
// as fast as before.
TEST_F(StalledFileSystem, ClientsCheckOfAHeldServerLeavesItsOtherRequestsServed) {
  auto broker = start_broker(tree(), {"--log", "*.Warning|msgbus.Debug"});
  auto root_server = start_server(nullptr, "test.stall.root");
  if (!mount("pass")) GTEST_SKIP() << "the FUSE file system could not be mounted here";
  auto user_server =
      run_program_as(g_setting->second, {mount_ + "/peer", "server", "test.stall.user"});
  ASSERT_TRUE(user_server->wait_line("up"));
  const EndAtScopeEnd end{*fs_};
  struct Case {
    const char *what;
    bool flushes_only;
  } cases[] = {{"every request of root held", false}, {"root's flushes held", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A client process of its own for each case: it has not met the
    // user's server yet.
    Bus bus;
    ASSERT_TRUE(bus.started());
    ASSERT_EQ(request_until_served(bus.get(), "test.stall.root", "first").status, KO_OK);
    std::vector<long long> idle, held;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(request(bus.get(), "test.stall.root", "idle", 20000).status, KO_OK);
      idle.push_back(ms_since(start));
    }
    const int held_before = fs_->daemon().count_containing("holding ");
    fs_->hold(c.flushes_only);
    Outcome of_held;
    std::thread asker([&] { of_held = request(bus.get(), "test.stall.user", "held", 60000); });
    const bool holding =
        eventually([&] { return fs_->daemon().count_containing("holding ") > held_before; });
    int served = 0;
    for (int i = 0; holding && i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      served += request(bus.get(), "test.stall.root", "other", 20000).status == KO_OK ? 1 : 0;
      held.push_back(ms_since(start));
    }
    fs_->let_go();
    asker.join();
    ASSERT_TRUE(holding) << "the client reached the user's file system";
    std::printf(
        "[ figures  ] %s, a root client's requests to a root server while its dealings with a "
        "user's server wait there: served %d of 3, median %lld ms, slowest %lld ms; idle median "
        "%lld ms; the user's server's request, once let go: %d\n",
        c.what, served, median(held), *std::max_element(held.begin(), held.end()), median(idle),
        of_held.status);
    EXPECT_EQ(served, 3) << "the client's other requests were held by the user's file system";
  }
}

}  // namespace
