// The accepting side's check by the broker's verdict: a bus of this program
// whose discovery file names a broker stand-in on the test's own loop, and
// peers (this program, and copies of it) connecting to the bus. Only the
// stand-in's explicit positive verdict admits a peer; the images it refuses
// are refused at once, for the user they failed for and the signature file
// (or the folder without one) beside them, for a fixed time after their
// failure, unless the process had ended before the verdict came.
//
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/msgbus/ko_broker_protocol.h"
#include "ko/ko_msgbus.h"
#include "support/pipe_harness.h"
#include "support/raw_handshake.h"

using namespace kotest;
using namespace ko::broker_protocol;

namespace {

__attribute__((constructor)) void client_mode() {
  ko_test_auth::serve_as_client_if_asked();
}

enum class Verdict { verified, not_verified, other_text, error_status, echoed, none };

class BrokerVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake.start("fake_broker"), KO_OK);
    fake.received.hook = [this](ko_message_t *m) { answer(m); };
    std::ofstream(program_data_dir() + "/.msgbus/config.ini", std::ios::trunc)
        << "[MsgBus]\nmsgbus_broker_pid=" << getpid()
        << "\nmsgbus_broker_id=" << root.socket_path("fake_broker") << "\n";
    start_bus();
  }
  void TearDown() override { stop_bus(); }

  // A bus of the program that serves one service, registered with the
  // stand-in.
  void start_bus() {
    bus_pipe.clear();
    ASSERT_EQ(ko_msgbus_create("verdict_test", &bus), KO_OK);
    ko_msgbus_set_logger(bus, bus_log.get());
    ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
    // A bus listens once it serves something.
    ASSERT_EQ(ko_msgbus_server_create(bus, "verdict.service", &server), KO_OK);
    ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ASSERT_EQ(ko_msgbus_server_start(
                  server,
                  [](ko_msgbus_server_t *, ko_message_t *, void *, ko_msgbus_client_request_t *) {
                    return 0;
                  },
                  nullptr),
              KO_OK);
    // The registration of the service names the bus's pipe.
    ASSERT_TRUE(loop.run_until([&] { return !bus_pipe.empty(); }));
  }
  void stop_bus() {
    // The stand-in keeps serving while the bus stops.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      if (server != nullptr) {
        ko_msgbus_server_stop(server);
        ko_msgbus_server_release(server);
      }
      ko_msgbus_stop(bus, 1);
      stopped = true;
    });
    loop.run_until([&] { return stopped.load(); }, 30);
    stopper.join();
    ko_msgbus_release(bus);
    bus = nullptr;
    server = nullptr;
  }

  void answer(ko_message_t *m) {
    const char *type = nullptr;
    if (ko::msgbus::message_type_of(m) != KO_MESSAGE_TYPE_REQUEST ||
        ko_message_get_property(m, kPropNameServiceRequestType, &type) != KO_OK)
      return;
    const char *pipe = nullptr;
    if (std::strcmp(type, kRegisterServiceRequest) == 0 &&
        ko_message_get_property(m, kPropServiceId, &pipe) == KO_OK && pipe != nullptr)
      bus_pipe = pipe;
    if (std::strcmp(type, kVerifyPeerPidRequest) != 0 || fake.connections.empty()) return;
    ++verify_requests;
    if (hold) {
      held.push_back(m);
      return;
    }
    const char *peer = nullptr;
    ko_message_get_property(m, kPropPeerId, &peer);
    const std::string exe =
        peer != nullptr ? ko::msgbus::exe_path_of(static_cast<int32_t>(std::atoi(peer))) : "";
    reply_to(m, verdict_for ? verdict_for(exe) : verdict);
  }

  // Answers the verify request m with the verdict.
  void reply_to(ko_message_t *m, Verdict verdict) {
    if (verdict == Verdict::none) return;
    Message reply = new_message();
    ko::msgbus::message_set_type(reply.get(), KO_MESSAGE_TYPE_REPLY);
    ko::msgbus::message_set_name(reply.get(), ko::msgbus::name_field::destination, m->source_name);
    reply->header.destination_pid = m->header.source_pid;
    reply->header.correlation_id = m->header.correlation_id;
    const char *text = verdict == Verdict::not_verified ? kNotVerifiedVerdict
                       : verdict == Verdict::other_text ? "verified"
                                                        : kVerifiedVerdict;
    ko_message_set_property(reply.get(), kPropServiceName, text);
    ko_message_set_property(reply.get(), kPropNameServiceReplyType, kVerifyPeerPidRequest);
    if (verdict == Verdict::error_status) reply->header.status = KO_ERROR_NOT_FOUND;
    if (verdict == Verdict::echoed)
      ko_message_set_property(reply.get(), kPropNameServiceRequestType, kVerifyPeerPidRequest);
    ko_message_consumer_t *c = ko_named_pipe_connection_as_consumer(fake.connections.back());
    c->ops->on_message(c, reply.get());
  }

  // Runs exe as a client of the bus, as the user uid when it is not -1,
  // with the variables vars; its exit code (0 admitted).
  int run_client(const std::string &exe, int uid = -1,
                 const std::vector<std::pair<std::string, std::string>> &vars = {}) {
    const pid_t pid = ko_test_auth::start_raw_client(exe, bus_pipe, vars, uid);
    int status = -1;
    loop.run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string unsigned_copy(const std::string &name) {
    const std::string exe = root.dir + "/unsigned/" + name;
    ko_test_auth::copy_file("/proc/self/exe", exe);
    chmod(exe.c_str(), 0755);
    return exe;
  }
  std::string self() const { return ko::msgbus::exe_path_of(getpid()); }
  // Lines of the bus's log holding part.
  int bus_lines(const std::string &part) {
    std::lock_guard<std::mutex> lock(bus_log.mutex);
    int n = 0;
    for (const auto &[severity, text] : bus_log.lines) n += text.find(part) != std::string::npos;
    return n;
  }

  Sysroot root;
  TestLoop loop;
  ServerSide fake{loop};
  CaptureLogger bus_log;
  ko_msgbus_t *bus = nullptr;
  ko_msgbus_server_t *server = nullptr;
  std::string bus_pipe;  // set on the test's loop
  std::atomic<int> verify_requests{0};
  Verdict verdict = Verdict::verified;
  // When set, the verdict on each verify request, by the path of the
  // executable of the process it names; else verdict.
  std::function<Verdict(const std::string &exe)> verdict_for;
  // While set, verify requests are held unanswered, for reply_to.
  bool hold = false;
  std::vector<ko_message_t *> held;  // each kept by fake.received
};

// Each answer of the broker in turn, for a peer the broker is asked about,
// and the same program run again: only the explicit positive verdict admits
// it, and only the explicit negative one is remembered, so that the next
// run is refused without a new request. An error or any other text tells
// nothing about the program's file: its next run is asked about again.
TEST_F(BrokerVerdict, OnlyTheExplicitVerdictAdmitsAndOnlyTheNegativeOneIsRemembered) {
  struct Case {
    const char *name;
    Verdict verdict;
    int exit_code;
    bool remembered;
  } cases[] = {
      {"Verified", Verdict::verified, 0, false},
      {"Not_Verified", Verdict::not_verified, 1, true},
      {"another text", Verdict::other_text, 1, false},
      {"an error status", Verdict::error_status, 1, false},
      {"the request's own property echoed", Verdict::echoed, 1, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    verdict = c.verdict;
    const int before = verify_requests;
    // The admitted peer is this signed program; each refused one a copy of
    // its own, refused before any exchange.
    const std::string exe =
        c.exit_code == 0 ? self() : unsigned_copy("verdict" + std::to_string(n++));
    EXPECT_EQ(run_client(exe), c.exit_code);
    EXPECT_EQ(verify_requests, before + 1);
    EXPECT_EQ(run_client(exe), c.exit_code) << "run again";
    EXPECT_EQ(verify_requests, before + (c.remembered ? 1 : 2)) << "run again";
  }
}

// A broker that never answers: the verify request's reply time-out refuses
// the peer, and tells nothing about its program: the next run is asked
// about again.
TEST_F(BrokerVerdict, UnansweredRequestRefusesAndIsNotRemembered) {
  verdict = Verdict::none;
  EXPECT_EQ(run_client(self()), 1);
  EXPECT_EQ(verify_requests, 1);
  EXPECT_EQ(run_client(self()), 1);
  EXPECT_EQ(verify_requests, 2);
}

// The broker refuses a program run by one user (as it does when a User
// condition of its manifest names another): the same program of another
// user is asked about again and admitted, while the first user's next run
// is refused from the cache.
TEST_F(BrokerVerdict, AFailureIsRememberedForItsUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // The other user reaches the bus's socket in the test's tree.
  ASSERT_EQ(chmod(root.dir.c_str(), 0755), 0);
  constexpr int kOther = 54321;
  verdict = Verdict::not_verified;
  EXPECT_EQ(run_client(self(), kOther), 1);
  EXPECT_EQ(verify_requests, 1);
  verdict = Verdict::verified;
  EXPECT_EQ(run_client(self()), 0) << "root's run of the same program";
  EXPECT_EQ(verify_requests, 2);
  EXPECT_EQ(run_client(self(), kOther), 1) << "the other user's next run";
  EXPECT_EQ(verify_requests, 2) << "refused from the cache";
}

// A refused executable is refused at once, without asking the broker, until
// a fixed time after its failure: attempts meanwhile do not extend it.
TEST_F(BrokerVerdict, FailedValidationCacheExpires) {
  verdict = Verdict::not_verified;
  const std::string exe = unsigned_copy("cached");
  EXPECT_EQ(run_client(exe), 1);
  // The failure came before the client ended. It is kept in whole seconds
  // for 5 s: it expires within 5 to 6 s of the failure, and a renewal by the
  // retry at 2 s would keep it until at least 7 s.
  const auto failed_by = std::chrono::steady_clock::now();
  EXPECT_EQ(verify_requests, 1);
  std::this_thread::sleep_until(failed_by + std::chrono::seconds(2));
  EXPECT_EQ(run_client(exe), 1);
  EXPECT_EQ(verify_requests, 1) << "refused from the cache";
  std::this_thread::sleep_until(failed_by + std::chrono::milliseconds(6500));
  EXPECT_EQ(run_client(exe), 1);
  EXPECT_EQ(verify_requests, 2);
}

// A bus released and a new one made in the same process: the stand-in's
// provider still reaches the crypto library, so it authenticates the new
// bus, which registers its service and has its peers verified again.
TEST_F(BrokerVerdict, ANewBusAfterAReleaseIsServed) {
  EXPECT_EQ(run_client(self()), 0);
  stop_bus();
  unsigned char digest[32];
  EXPECT_EQ(test_crypto_provider()->ops->digest(test_crypto_provider(), "abc", 3, digest), KO_OK);
  start_bus();
  EXPECT_EQ(run_client(self()), 0);
  EXPECT_EQ(verify_requests, 2);
}

// The passphrase and product a client presents when its manifest rule asks
// for challenge-response as well, and that rule.
constexpr char kPassphrase[] = "verdict-passphrase";
constexpr char kProduct[] = "VERDICTPEER";
constexpr char kChallengeRule[] =
    "AuthType==ExecutableValidation,ChallengeResponse and PlatformID==LINUX";

// One program hard-linked into two folders, the first without a signature
// file, the second with a genuine one; the broker refuses the program run
// from the first and admits it run from the second. The refusal is
// remembered for the first folder only: the run from the second is asked
// about and admitted, and the next run from the first is refused without a
// request. Both for a manifest rule on the executable alone and for one
// that asks for a passphrase as well (a wrong one is then refused by the
// bus after the broker's positive verdict, and that is not remembered).
TEST_F(BrokerVerdict, ARefusalIsRememberedForTheFolderItsProgramRanFromOnly) {
  unsigned char md[32];
  ASSERT_EQ(ko_msgbus_passphrase_digest(bus, kPassphrase, std::strlen(kPassphrase), md), KO_OK);
  std::string hash;
  char two[3];
  for (unsigned char byte : md) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hash += two;
  }
  std::filesystem::create_directories(root.dir + "/etc/ko.d/" + kProduct);
  std::ofstream(root.dir + "/etc/ko.d/" + kProduct + "/config.xml")
      << "<AuthorizationHash>" << hash << "</AuthorizationHash>\n";
  const std::string challenge_signature = root.dir + "/challenge.sig";
  ASSERT_TRUE(ko_test_auth::sign_with_rule(challenge_signature, kChallengeRule, {self()}))
      << "the signature file with a challenge-response rule";
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char *name;
    std::string signature;  // the genuine signature file beside the second link
    Vars vars;
  } cases[] = {
      // The one beside this program lists it by its hash, and so the copy.
      {"executable rule", ko::msgbus::signature_path_of(self()), {}},
      {"challenge-response rule",
       challenge_signature,
       {{"KO_AUTH_CLIENT_PASSPHRASE", kPassphrase}, {"KO_AUTH_CLIENT_PRODUCT", kProduct}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool challenge = !c.vars.empty();
    const std::string without = root.dir + "/without_" + (challenge ? "challenge" : "exe");
    const std::string with = root.dir + "/with_" + (challenge ? "challenge" : "exe");
    ko_test_auth::copy_file("/proc/self/exe", without + "/peer");
    chmod((without + "/peer").c_str(), 0755);
    std::filesystem::create_directories(with);
    std::filesystem::create_hard_link(without + "/peer", with + "/peer");
    ko_test_auth::copy_file(c.signature, with + "/ko_msgbus_auth.sig");
    verdict_for = [without](const std::string &exe) {
      return exe.rfind(without + "/", 0) == 0 ? Verdict::not_verified : Verdict::verified;
    };

    const int before = verify_requests;
    const auto first_started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_client(without + "/peer", -1, c.vars), 1);
    EXPECT_EQ(verify_requests, before + 1);
    if (challenge) {
      const int asked = verify_requests;
      EXPECT_EQ(run_client(with + "/peer", -1,
                           {{"KO_AUTH_CLIENT_PASSPHRASE", "not the passphrase"},
                            {"KO_AUTH_CLIENT_PRODUCT", kProduct}}),
                1)
          << "a wrong passphrase";
      EXPECT_EQ(verify_requests, asked + 1) << "a wrong passphrase";
      EXPECT_TRUE(bus_log.has(KO_LOG_SEV_WARNING, "challenge and response validation rule failed."))
          << "the bus refused the wrong passphrase";
    }
    const int asked = verify_requests;
    EXPECT_EQ(run_client(with + "/peer", -1, c.vars), 0) << "the link beside its signature file";
    EXPECT_EQ(verify_requests, asked + 1) << "the link beside its signature file was asked about";

    const int asked_again = verify_requests;
    EXPECT_EQ(run_client(without + "/peer", -1, c.vars), 1) << "the first folder again";
    const auto again_ended = std::chrono::steady_clock::now();
    // The failure came after the first run started and the look-up of the
    // last before it ended: less than 5 s between them puts that look-up
    // inside the window, whatever the whole seconds the failure is kept in.
    const bool within = again_ended - first_started < std::chrono::milliseconds(4500);
    if (within) {
      EXPECT_EQ(verify_requests, asked_again) << "the first folder again: refused from the cache";
    }
    std::printf(
        "[ figures  ] %s: the first folder's second run ended %lld ms after its first started%s\n",
        c.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(again_ended - first_started)
                .count()),
        within ? "" : ", past the window: its refusal from the cache is not checked");
  }
}

// A client that ends before the broker's verdict on it comes: the broker
// answers so for any process that is gone, which says nothing about the
// program's files. The refusal is not remembered: the next client of the
// same program is asked about again and admitted.
TEST_F(BrokerVerdict, ARefusalOfAClientThatEndedBeforeTheVerdictIsNotRemembered) {
  hold = true;
  const pid_t pid = ko_test_auth::start_raw_client(self(), bus_pipe);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(loop.run_until([&] { return held.size() == 1; })) << "the bus asked about it";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  bool reaped = false;
  ASSERT_TRUE(loop.run_until([&] {
    int status = 0;
    reaped = reaped || waitpid(pid, &status, WNOHANG) == pid;
    return reaped;
  }));
  hold = false;
  const char kEnded[] = "validating peer id via negotiate failed.";
  const int ended = bus_lines(kEnded);
  reply_to(held.front(), Verdict::not_verified);
  // The bus ends that authentication before the next client comes.
  ASSERT_TRUE(loop.run_until([&] { return bus_lines(kEnded) > ended; }))
      << "the bus refused the client that ended";
  EXPECT_EQ(run_client(self()), 0) << "the next client of the program";
  EXPECT_EQ(verify_requests, 2) << "the next client was asked about";
}

}  // namespace
