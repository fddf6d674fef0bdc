// A client whose broker stalls: the broker process is held (SIGSTOP) while
// the client's request to a served service runs out its time-out. The
// client's bus must then stop within a bound and leave nothing behind,
// whether it stops once the broker is back, while the broker is still held
// (handshakes with it still under way), or during the stall with the broker
// coming back while the stop runs; and whether the client was connected to
// the broker before the stall or started during it. The client stops in its
// own process, so a stop that never returns fails the test instead of
// hanging it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "ko_broker/process_harness.h"
#include "msgbus/transport_fixture.h"

namespace {

using namespace kobroker;

constexpr int kRequestTimeoutMs = 2000;
// A stop closes what it cannot drain within a few seconds; this bound
// leaves room for a loaded machine.
constexpr auto kStopBound = 20000ms;

// What a child reported in a line "<word> <code> <ms>".
struct Report {
  int code = -1;
  long long ms = -1;
};

// One line "<word> <code> <ms>" of the child, once it has printed it.
bool wait_report(Child &child, const std::string &word, Report *out,
                 std::chrono::milliseconds limit) {
  if (!child.wait_containing(word + " ", limit)) return false;
  const std::string line = child.line_containing(word + " ");
  return std::sscanf(line.c_str() + word.size(), " %d %lld", &out->code, &out->ms) == 2;
}

// When the client's bus stops, and what the broker does meanwhile.
enum class StopAt {
  kBrokerBack,     // the broker was held 5 s and has been back for 0.5 s
  kStallResuming,  // during the stall; the broker is back 5.5 s after it began
  kStallHeld,      // during the stall; the broker stays held until the stop returned
};

struct StallCase {
  const char *name;
  bool client_starts_in_stall;  // else its bus is connected to the broker before
  StopAt stop_at;
};

void PrintTo(const StallCase &c, std::ostream *os) {
  *os << c.name;
}

class BrokerStall : public ::testing::TestWithParam<StallCase> {
 protected:
  // One agent tree for every case: each starts its own broker in it.
  static void SetUpTestSuite() { tree_ = new AgentTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static AgentTree *tree_;
};

AgentTree *BrokerStall::tree_ = nullptr;

TEST_P(BrokerStall, ClientBusStopsWithinBound) {
  const StallCase &param = GetParam();
  auto broker = start_broker(*tree_);
  auto server = start_peer({"server", "stall.echo"});
  // Served once before the stall: the broker knows the service.
  Child first({KO_PEER_PATH, "client", "stall.echo", "warm", "60"});
  ASSERT_TRUE(first.wait_line("status 0 warm"));
  const std::vector<std::string> asker{"ask-on-signal", "stall.echo",
                                       std::to_string(kRequestTimeoutMs)};
  std::unique_ptr<Child> client;
  if (!param.client_starts_in_stall) client = start_peer(asker);

  const auto stalled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(hold(*broker));
  if (param.client_starts_in_stall) client = start_peer(asker);
  client->signal(SIGUSR1);
  Report asked;
  ASSERT_TRUE(wait_report(*client, "asked", &asked, 20000ms));
  EXPECT_EQ(asked.code, KO_ERROR_TIMEOUT) << "the broker is held: the request times out";
  EXPECT_GE(asked.ms, kRequestTimeoutMs - 100);

  if (param.stop_at == StopAt::kBrokerBack) {
    std::this_thread::sleep_until(stalled_at + 5000ms);
    broker->signal(SIGCONT);
    // Time for the handshakes that waited on the broker to end.
    std::this_thread::sleep_for(500ms);
  }
  client->signal(SIGTERM);
  if (param.stop_at == StopAt::kStallResuming) {
    std::this_thread::sleep_until(stalled_at + 5500ms);
    broker->signal(SIGCONT);
  }
  Report stopped;
  const bool returned = wait_report(*client, "stopped", &stopped, kStopBound);
  broker->signal(SIGCONT);
  std::printf("[ figures  ] %s: request ended after %lld ms with %d; stop %s after %lld ms\n",
              param.name, asked.ms, asked.code, returned ? "returned" : "did not return",
              returned ? stopped.ms : -1LL);
  EXPECT_TRUE(returned) << "ko_msgbus_stop did not return within "
                        << std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()
                        << " s";
  EXPECT_EQ(stopped.code, KO_OK);
  // The client's exit status also tells of what its bus left behind (the
  // sanitizer's leak report ends a process with 1).
  EXPECT_EQ(client->wait_exit(30000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, BrokerStall,
    ::testing::Values(
        StallCase{"ConnectedClientStopsAfterBrokerIsBack", false, StopAt::kBrokerBack},
        StallCase{"ConnectedClientStopsInStall", false, StopAt::kStallResuming},
        StallCase{"ConnectedClientStopsInStallBrokerHeld", false, StopAt::kStallHeld},
        StallCase{"ClientStartedInStallStopsAfterBrokerIsBack", true, StopAt::kBrokerBack},
        StallCase{"ClientStartedInStallStopsInStall", true, StopAt::kStallResuming},
        StallCase{"ClientStartedInStallStopsInStallBrokerHeld", true, StopAt::kStallHeld}),
    [](const auto &info) { return std::string(info.param.name); });

// A publication still on its way to a held broker when the bus stops is
// dropped, and the bus says so, naming its topic.
TEST(BrokerHeld, PublicationDroppedByTheStopIsLogged) {
  AgentTree tree;
  auto broker = start_broker(tree);
  ASSERT_TRUE(hold(*broker));
  kotest::CaptureLogger log;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_msgbus_stall_test", &bus), KO_OK);
  ko_msgbus_set_logger(bus, log.get());
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  ko_message_t *m = nullptr;
  ASSERT_EQ(ko_message_create(&m), KO_OK);
  EXPECT_EQ(ko_msgbus_publish(bus, "stall.last.words", KO_MSGBUS_REACH_OUTPROC, m), KO_OK);
  ko_message_release(m);
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  broker->signal(SIGCONT);
  EXPECT_TRUE(log.has(KO_LOG_SEV_WARNING,
                      "publication of topic <stall.last.words> not sent to the broker, the bus "
                      "is stopping"))
      << [&] {
           std::string all;
           for (const auto &[severity, text] : log.lines) all += text + "\n";
           return all;
         }();
  ko_msgbus_release(bus);
}

// A publisher faster than its broker reads: the broker is held while the
// publisher publishes flat out, until the publisher's bus refuses it for
// want of room, and then goes on. Every publication the publisher was told
// went through reaches the subscriber, and the publisher's link to the
// broker is never cut for what its own process queued on it.
TEST(BrokerHeld, PublisherHeldBackLosesNothing) {
  AgentTree tree;
  setenv("KO_TEST_PEER_LOG", "*.Warning", 1);
  auto broker = start_broker(tree);
  constexpr long long kCount = 30000;
  const std::string count = std::to_string(kCount);
  auto subscriber = start_peer({"counting-subscriber", "stall\\.flood", count});
  auto publisher = start_peer({"counted-publisher", "stall.flood", count});
  unsetenv("KO_TEST_PEER_LOG");
  // The broker knows the subscription: the publisher's probes reach it.
  ASSERT_TRUE(subscriber->wait_line("probed", 120000ms));
  publisher->signal(SIGUSR1);
  ASSERT_TRUE(hold(*broker));
  // Held until the publisher's bus holds it back, or it was told that all
  // went through (a bus that holds nothing back).
  eventually(
      [&] {
        return publisher->count("held back") > 0 ||
               publisher->count_containing("published " + count) > 0;
      },
      120000ms);
  broker->signal(SIGCONT);
  EXPECT_EQ(publisher->count("held back"), 1)
      << "the publisher was not held back while the broker was held";
  ASSERT_TRUE(publisher->wait_containing("published " + count, 300000ms));
  const bool all = subscriber->wait_line("all " + count, 120000ms);
  if (!all) {
    subscriber->signal(SIGUSR1);
    subscriber->wait_containing("counted ", 10000ms);
  }
  std::printf("[ figures  ] %s; subscriber: %s\n", publisher->line_containing("published ").c_str(),
              all ? ("all " + count).c_str() : subscriber->line_containing("counted ").c_str());
  EXPECT_TRUE(all) << "publications told KO_OK were lost";
  EXPECT_EQ(publisher->count_containing("disconnecting it"), 0)
      << publisher->line_containing("disconnecting it");
  EXPECT_EQ(publisher->count_containing("not sent to the broker"), 0)
      << publisher->line_containing("not sent to the broker");
  EXPECT_EQ(publisher->count_containing("failed "), 0) << publisher->line_containing("failed ");
}

// A client that asks more of a held server than its connection holds: the
// requests past the connection's bound end at once with 9, the connection
// stays, and once the server goes on, what was queued is served.
TEST(ServerHeld, RequestsPastTheBoundEndAtOnce) {
  AgentTree tree;
  setenv("KO_TEST_PEER_LOG", "*.Warning", 1);
  auto broker = start_broker(tree);
  auto server = start_peer({"server", "stall.held"});
  Child first({KO_PEER_PATH, "client", "stall.held", "warm", "60"});
  ASSERT_TRUE(first.wait_line("status 0 warm"));
  ASSERT_TRUE(hold(*server));
  // More outstanding than the connection holds and the kernel takes.
  Child flood({KO_PEER_PATH, "service-flood", "stall.held", "16000"});
  unsetenv("KO_TEST_PEER_LOG");
  const bool refused = flood.wait_line("status 9", 180000ms);
  server->signal(SIGCONT);
  EXPECT_TRUE(refused) << "no request was refused for want of room";
  // The queued requests are served once the server goes on.
  EXPECT_TRUE(flood.wait_containing("ended ", 120000ms));
  Child after({KO_PEER_PATH, "client", "stall.held", "after", "60"});
  EXPECT_TRUE(after.wait_line("status 0 after", 120000ms));
  EXPECT_EQ(flood.count_containing("disconnecting it"), 0)
      << flood.line_containing("disconnecting it");
  EXPECT_EQ(flood.count("status 6"), 0) << "a request waited for its time-out";
  std::printf("[ figures  ] %s\n", flood.line_containing("refuses a message").c_str());
}

}  // namespace
