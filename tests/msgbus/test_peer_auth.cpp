// Peer authentication of pipe connections between real processes: copies
// of this program in a temporary agent tree, each with the signature file
// of the case beside it, connect to a pipe server of the test and speak the
// handshake; and the authentication object itself on a socket pair, against
// a client that misbehaves on purpose, with a short time-out. The checks of
// a peer run off the loop: one that waits (in its user's turn of the
// hashing threads, or stuck in the middle) leaves the loop serving.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "core/msgbus/ko_named_pipe_auth.h"
#include "ko/ko_dispatcher.h"
#include "support/pipe_harness.h"
#include "support/raw_handshake.h"

using namespace kotest;

namespace {

// ---- the client mode of the copies ----

__attribute__((constructor)) void client_mode() {
  ko_test_auth::serve_as_client_if_asked();
}

std::string own_user() {
  struct passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

pki::Identity load_ca() {
  pki::Identity ca;
  const std::string cert = kauth::read_file(std::string(KO_TEST_PKI_DIR) + "/ca.pem");
  const std::string key = kauth::read_file(std::string(KO_TEST_PKI_DIR) + "/ca.key");
  BIO *cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO *kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  ca.cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  ca.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  return ca;
}

class PeerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(side.start("auth"), KO_OK);
    self_hash = kauth::sha256_hex(kauth::read_file("/proc/self/exe"));
  }

  // A copy of this program in folder with the given signature file text
  // ("" for none), optionally altered after signing.
  std::string place(const std::string &folder, const std::string &signature, bool alter = false) {
    const std::string dir = root.dir + folder;
    const std::string exe = dir + "/peer";
    ko_test_auth::copy_file("/proc/self/exe", exe);
    chmod(exe.c_str(), 0755);
    if (alter) std::ofstream(exe, std::ios::binary | std::ios::app) << "x";
    if (!signature.empty()) kauth::write_file(dir + "/ko_msgbus_auth.sig", signature);
    return exe;
  }
  std::string signed_by(const pki::Identity &who, const std::string &rule,
                        const std::string &hash = "") {
    return kauth::signature_of(
        kauth::manifest_of({{"peer", hash.empty() ? self_hash : hash, rule}}), who);
  }

  // Starts a copy as a client of the server, as the user uid when it is
  // not -1, which connects once the file go exists when one is named; its
  // pid.
  pid_t start_client(const std::string &exe, const char *seek = nullptr, int uid = -1,
                     const std::string &go = "") {
    std::vector<std::pair<std::string, std::string>> vars;
    if (seek != nullptr) vars.emplace_back("KO_AUTH_CLIENT_SEEK", seek);
    if (!go.empty()) vars.emplace_back("KO_AUTH_CLIENT_GO", go);
    return ko_test_auth::start_raw_client(exe, root.socket_path("auth"), vars, uid);
  }
  // Serves until the client ends; its exit code (0 admitted).
  int wait_client(pid_t pid) {
    int status = -1;
    loop.run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int run_client(const std::string &exe, const char *seek = nullptr, int uid = -1) {
    return wait_client(start_client(exe, seek, uid));
  }
  // What the server has logged so far at Info and above, in bytes.
  size_t default_bytes() {
    std::lock_guard<std::mutex> lock(side.log.mutex);
    size_t n = 0;
    for (const auto &[severity, text] : side.log.lines)
      if (severity <= KO_LOG_SEV_INFO) n += text.size();
    return n;
  }

  Sysroot root;
  TestLoop loop;
  ServerSide side{loop};
  std::string self_hash;
};

const char kExeRule[] = "AuthType==ExecutableValidation and PlatformID==LINUX";

// Every refused peer is closed; signed peers before and after are admitted
// on the same server, and an established connection keeps working.
TEST_F(PeerAuth, AdmitsSignedPeersAndRefusesTheOthers) {
  const std::string signer_rule = kExeRule;
  pki::Identity ca = load_ca();
  pki::Identity signer, revoked;
  pki::issue(&signer, {.cn = "Case Signer", .serial = 501}, &ca);
  pki::issue(&revoked, {.cn = "Revoked Signer", .serial = 502}, &ca);
  kauth::write_file(program_data_dir() + "/crlstore/test_ca.crl", pki::crl_pem(ca, {502}));
  kauth::Pki &strangers = kauth::test_pki();

  ASSERT_EQ(run_client(place("/a/signed", signed_by(signer, signer_rule))), 0);
  const size_t admitted = side.connections.size();
  EXPECT_EQ(admitted, 1u);
  struct Case {
    const char *name;
    std::string signature;
    bool alter;
  } refused[] = {
      {"unsigned peer", "", false},
      {"tampered executable", signed_by(signer, signer_rule), true},
      {"signature from an untrusted CA", signed_by(strangers.stranger, signer_rule), false},
      {"revoked signer", signed_by(revoked, signer_rule), false},
      {"manifest naming another hash", signed_by(signer, signer_rule, std::string(64, 'A')), false},
      {"rule naming another user", signed_by(signer, signer_rule + " User==no-such-user-here"),
       false},
      {"rule naming another group", signed_by(signer, signer_rule + " Group==no-such-group-here"),
       false},
  };
  int n = 0;
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_client(place("/r/" + std::to_string(n++), c.signature, c.alter)), 1);
    EXPECT_EQ(side.connections.size(), admitted);
  }
  // Other peers of the server are unaffected.
  EXPECT_EQ(run_client(place("/a/again", signed_by(signer, signer_rule + " User==" + own_user()))),
            0);
  EXPECT_EQ(side.connections.size(), admitted + 1);
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_ERROR, "ko_peer_process_sig_verify failed"));
  kauth::write_file(program_data_dir() + "/crlstore/test_ca.crl",
                    kauth::read_file(std::string(KO_TEST_PKI_DIR) + "/crl.pem"));
}

// How many descriptors this process holds.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// An admitted peer that passes descriptors with its packets (up to 332
// packets of 64 each, as many as a process may hold): the link is cut at
// the first, and none of them stays open here, neither in libuv's queue
// nor after their close off the loop.
TEST_F(PeerAuth, DescriptorsPassedAfterTheHandshakeCutTheLinkAndAreNotKept) {
  pki::Identity ca = load_ca();
  pki::Identity signer;
  pki::issue(&signer, {.cn = "Passer Signer", .serial = 511}, &ca);
  const std::string exe = place("/passer", signed_by(signer, kExeRule));
  ASSERT_EQ(run_client(exe), 0) << "the peer is admitted";
  const size_t before = open_descriptors();
  const pid_t pid = ko_test_auth::start_raw_client(exe, root.socket_path("auth"),
                                                   {{"KO_AUTH_CLIENT_PASS_FDS", "332"}});
  EXPECT_EQ(wait_client(pid), 5);
  ASSERT_TRUE(loop.run_until([&] {
    return side.log.has(KO_LOG_SEV_ERROR, "descriptor passed outside the handshake");
  })) << "the link was cut";
  // Their close runs on the hashing threads: the count comes back.
  size_t held = open_descriptors();
  loop.run_until([&] { return (held = open_descriptors()) <= before + 4; }, 30);
  std::printf("[ figures  ] descriptors passed after the handshake: %zu held before, %zu after\n",
              before, held);
  EXPECT_LE(held, before + 4);
}

// Failed admissions of one user, each from a fresh hard link of one
// program under a path of about 3.5 KiB, with no signature file beside it:
// the first few are told in full (their paths cut), the rest counted, so
// that the lines at the default level (Info and above) come to a few KiB
// however many there are.
TEST_F(PeerAuth, FailedAdmissionsOfOneUserAreToldInABoundedNumberOfLines) {
  const std::string program = place("/linked", "");
  std::string deep = root.dir;
  for (int i = 0; i < 14; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
  const size_t before = default_bytes();
  constexpr int kRuns = 40;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    const std::string dir = deep + "/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::filesystem::create_hard_link(program, dir + "/peer");
    EXPECT_EQ(run_client(dir + "/peer"), 1) << i;
  }
  const size_t written = default_bytes() - before;
  // A few are told in full in each interval of 10 s the runs took.
  const auto intervals = 1 + std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                     .count() /
                                 10;
  std::printf(
      "[ figures  ] %d failed admissions from %zu-byte paths wrote %zu bytes at Info and "
      "above, in %lld interval(s) of 10 s\n",
      kRuns, deep.size() + 8, written, static_cast<long long>(intervals));
  EXPECT_LE(written, static_cast<size_t>(intervals) * 8192u);
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_ERROR, "open sig file <")) << "the first are told";
}

// A thousand failed admissions of one user, each from a fresh hard link of
// one program with no signature file beside it, twenty at a time: every
// line they write at the default level is in the tally of failures told,
// the last of each one ("negotiate failed") among them, so that they come
// to a few KiB, a few told in full in each interval of 10 s and the rest
// counted; one more in the next interval tells the count.
TEST_F(PeerAuth, AThousandFailedAdmissionsUnderFreshLinksWriteAFewKiB) {
  const std::string program = place("/thousand", "");
  const size_t before = default_bytes();
  constexpr int kRuns = 1000;
  constexpr int kAtOnce = 20;
  const auto started = std::chrono::steady_clock::now();
  int refused = 0;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<pid_t> clients;
    for (int i = first; i < first + kAtOnce && i < kRuns; ++i) {
      const std::string dir = root.dir + "/thousand/" + std::to_string(i);
      std::filesystem::create_directories(dir);
      std::filesystem::create_hard_link(program, dir + "/peer");
      clients.push_back(start_client(dir + "/peer"));
    }
    for (pid_t pid : clients) refused += wait_client(pid) == 1 ? 1 : 0;
  }
  // One more in the next interval is told in full, with the count.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(10500));
  const std::string last = root.dir + "/thousand/last";
  std::filesystem::create_directories(last);
  std::filesystem::create_hard_link(program, last + "/peer");
  refused += run_client(last + "/peer") == 1 ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - started;
  const size_t written = default_bytes() - before;
  const auto intervals = 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10;
  std::printf(
      "[ figures  ] %d failed admissions from fresh links (%d at a time, %d refused) wrote %zu "
      "bytes at Info and above in %lld ms, %lld interval(s) of 10 s\n",
      kRuns + 1, kAtOnce, refused, written,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<long long>(intervals));
  EXPECT_EQ(refused, kRuns + 1);
  EXPECT_LE(written, static_cast<size_t>(intervals) * 4096u);
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_ERROR, "more failed admissions of uid"))
      << "the count is told";
}

// The executable's digest is taken from its first byte, wherever the peer
// left the descriptor's offset.
TEST_F(PeerAuth, PeerThatSeeksItsExecutableDescriptorIsJudgedByTheWholeFile) {
  const std::string sig = signed_by(kauth::test_pki().signer, kExeRule);
  pki::Identity ca = load_ca();
  pki::Identity signer;
  pki::issue(&signer, {.cn = "Seek Signer", .serial = 503}, &ca);
  EXPECT_EQ(run_client(place("/s", signed_by(signer, kExeRule)), "4096"), 0);
  EXPECT_EQ(side.connections.size(), 1u);
}

// ---- checks that wait ----

// Holds the crypto library of the bus (its dispatcher's lock) on a thread
// of its own, as a stalled file system would hold a check: a check of a peer
// that reaches the signature's verification waits there until it is let go
// (or, as a hang guard, 60 s have passed).
class CryptoHold {
 public:
  CryptoHold() {
    thread_ = std::thread([this] {
      ko_dispatcher_t *dispatcher = nullptr;
      ko_dispatcher_lock(&dispatcher);
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      cond_.notify_all();
      cond_.wait_for(lock, std::chrono::seconds(60), [this] { return let_go_; });
      // Not within this lock: the dispatcher's is always taken first.
      lock.unlock();
      ko_dispatcher_unlock(dispatcher);
      lock.lock();
      held_ = false;
    });
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return held_; });
  }
  ~CryptoHold() { let_go(); }
  // Still held: false once it was let go, or gave up.
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  void let_go() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      let_go_ = true;
      cond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool held_ = false, let_go_ = false;
  std::thread thread_;
};

// A check of a peer of another user gets stuck in the middle (in the
// verification of its signature): the server goes on deciding root's peer
// meanwhile, and the user's next peer waits for the user's turn of the
// hashing threads rather than for the loop. Once the stuck check goes on,
// both of the user's peers are decided. The peers without a signature file
// are refused by their check without the crypto library. The processes are
// all started before the crypto library is held (a fork waits for it) and
// connect when told.
TEST_F(PeerAuth, ACheckStuckInTheMiddleHoldsOnlyItsUsersTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // The other user reaches the copies and the server's socket in the tree.
  ASSERT_EQ(chmod(root.dir.c_str(), 0755), 0);
  pki::Identity ca = load_ca();
  pki::Identity signer;
  pki::issue(&signer, {.cn = "Stuck Signer", .serial = 504}, &ca);
  const std::string stuck = place("/stuck", signed_by(signer, kExeRule));
  const std::string next = place("/next", "");
  const std::string roots = place("/roots", "");
  constexpr int kOther = 54321;
  // Admitted once: its digest is known since, so that its check next time
  // waits only in the crypto library.
  ASSERT_EQ(run_client(stuck, nullptr, kOther), 0);
  const auto go = [&](const std::string &name) { kauth::write_file(root.dir + "/go/" + name, ""); };
  const auto begun = [&](pid_t pid) {
    const std::string line = "peer_id=<" + std::to_string(pid) + ">, uid=";
    return loop.run_until([&] { return side.log.has(KO_LOG_SEV_DEBUG, line); });
  };
  const pid_t first = start_client(stuck, nullptr, kOther, root.dir + "/go/first");
  const pid_t second = start_client(next, nullptr, kOther, root.dir + "/go/second");
  const pid_t of_root = start_client(roots, nullptr, -1, root.dir + "/go/root");
  CryptoHold hold;
  go("first");
  EXPECT_TRUE(begun(first));
  EXPECT_TRUE(loop.run_until([&] {
    return side.log.has(KO_LOG_SEV_DEBUG, "validating <" + root.dir + "/stuck/");
  })) << "the first check began";
  go("second");
  EXPECT_TRUE(begun(second));
  go("root");
  EXPECT_EQ(wait_client(of_root), 1) << "root's peer without a signature file";
  const bool still_stuck = hold.holding();
  const bool second_decided =
      side.log.has(KO_LOG_SEV_ERROR, "open sig file <" + root.dir + "/next/");
  hold.let_go();
  EXPECT_TRUE(still_stuck) << "root's peer was decided only once the stuck check went on";
  EXPECT_FALSE(second_decided) << "the user's second check did not wait for the user's turn";
  EXPECT_EQ(wait_client(second), 1);
  EXPECT_EQ(wait_client(first), 0) << "the stuck check's peer, once it went on";
}

// ---- the authentication object on a socket pair ----

struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
};

class AuthObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    uv_pipe_init(loop.uv, &pipe, 1);
    ASSERT_EQ(uv_pipe_open(&pipe, sv[0]), 0);
  }
  void TearDown() override {
    if (auth != nullptr) ko_named_pipe_auth_release(auth);
    uv_close(reinterpret_cast<uv_handle_t *>(&pipe), nullptr);
    loop.drain();
    if (sv[1] >= 0) close(sv[1]);
  }
  // A fresh authentication on a fresh socket pair, for the next case.
  void restart() {
    TearDown();
    auth = nullptr;
    outcome.calls = 0;
    outcome.status = -1;
    sv[1] = -1;
    SetUp();
  }
  // Starts a server-side authentication with the time-out.
  void start(unsigned int timeout_ms) {
    ASSERT_EQ(ko_named_pipe_auth_create(loop.uv, test_crypto_provider(), &pipe, &auth), KO_OK);
    ko_named_pipe_auth_set_server(auth);
    ko_named_pipe_auth_set_logger(auth, log.get());
    ASSERT_EQ(ko_named_pipe_auth_start(
                  auth, timeout_ms,
                  [](ko_named_pipe_auth_t *, int status, void *data, ko_message_auth_info_t *info) {
                    auto *o = static_cast<Outcome *>(data);
                    o->status = status;
                    ++o->calls;
                    ko_message_auth_info_release(info);
                  },
                  &outcome),
              KO_OK);
    EXPECT_EQ(outcome.calls, 0) << "never from inside start";
  }
  // Runs the client script on a thread against the authentication.
  int run(const ko_test_auth::HandshakeScript &script, unsigned int timeout_ms = 20000) {
    start(timeout_ms);
    std::thread client([&] {
      ko_test_auth::run_client_handshake(sv[1], script);
      shutdown(sv[1], SHUT_WR);
    });
    loop.run_until([&] { return outcome.calls > 0; }, 30);
    // The connection would close its end now: the client stops waiting.
    shutdown(sv[0], SHUT_RDWR);
    client.join();
    EXPECT_EQ(outcome.calls, 1);
    return outcome.status;
  }

  Sysroot root;
  TestLoop loop;
  int sv[2] = {-1, -1};
  uv_pipe_t pipe{};
  ko_named_pipe_auth_t *auth = nullptr;
  Outcome outcome;
  CaptureLogger log;
};

TEST_F(AuthObject, ClientScripts) {
  using Script = ko_test_auth::HandshakeScript;
  struct Case {
    const char *name;
    std::function<void(Script &)> change;
    int status;
  } cases[] = {
      {"well-behaved", [](Script &) {}, KO_OK},
      {"types 3 negotiate to 1", [](Script &s) { s.types = 3; }, KO_OK},
      {"types without the core exchange", [](Script &s) { s.types = 2; },
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"record split across reads", [](Script &s) { s.split_at = 17; }, KO_OK},
      {"record longer than 2048 bytes", [](Script &s) { s.oversized = true; },
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"descriptor seeked before passing", [](Script &s) { s.exe_offset = 100000; }, KO_OK},
      {"no executable descriptor", [](Script &s) { s.pass_exe_fd = false; },
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"a genuine executable other than its own", [](Script &s) { s.exe_path = "/bin/sleep"; },
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"closes after the types", [](Script &s) { s.silent_from_step = 1; },
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"passphrase of 1023 bytes", [](Script &s) { s.passphrase.assign(1023, 'p'); }, KO_OK},
      {"passphrase of 1024 bytes", [](Script &s) { s.passphrase.assign(1024, 'p'); },
       KO_ERROR_MSGBUS_UNTRUSTED},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    Script script;
    c.change(script);
    EXPECT_EQ(run(script), c.status) << [&] {
      std::string all;
      for (auto &l : log.lines) all += l.second + "\n";
      return all;
    }();
  }
}

// A client that never answers ends the authentication with 512 once the
// time-out passes, counted from the start even when the loop has not run
// for a while before it (its cached time is then behind the clock).
TEST_F(AuthObject, SilentPeerTimesOut) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  start(300);
  EXPECT_TRUE(loop.run_until([&] { return outcome.calls > 0; }, 10));
  // The loop's clock counts whole milliseconds: one may be lost.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(299));
  EXPECT_EQ(outcome.status, KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(outcome.calls, 1);
}

// The peer's check is under way and stuck (in the crypto library, which
// another thread holds): the loop goes on meanwhile, and the authentication
// ends by its time-out, once, while the check is still stuck. The
// authentication is then released, as its connection would be; the check
// holds it until its late result, which is dropped.
TEST_F(AuthObject, CheckStuckPastTheTimeOutEndsTheAuthenticationOnce) {
  // The peer is this program: a first authentication takes its digest, so
  // that its check next time waits only in the crypto library.
  ASSERT_EQ(run(ko_test_auth::HandshakeScript{}), KO_OK);
  restart();
  // The checks that ended, by their last line.
  const auto checks_ended = [&] {
    std::lock_guard<std::mutex> lock(log.mutex);
    return std::count_if(log.lines.begin(), log.lines.end(), [](const auto &l) {
      return l.second.find("verify_cms_msg ") != std::string::npos;
    });
  };
  const auto ended_before = checks_ended();
  CryptoHold hold;
  start(300);
  EXPECT_TRUE(loop.run_until([&] { return outcome.calls > 0; }, 30));
  const bool still_stuck = hold.holding();
  EXPECT_TRUE(still_stuck) << "the outcome came only once the check could go on";
  EXPECT_EQ(checks_ended(), ended_before) << "the check ended before the outcome";
  EXPECT_EQ(outcome.status, KO_ERROR_MSGBUS_UNTRUSTED);
  ko_named_pipe_auth_release(auth);
  auth = nullptr;
  hold.let_go();
  // The check ends now; its result comes to nobody.
  EXPECT_TRUE(loop.run_until([&] { return checks_ended() > ended_before; }));
  loop.drain();
  EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
