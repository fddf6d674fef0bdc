// A bus whose broker stalls: the broker process is held (SIGSTOP) while a
// client's request to a served service runs out its time-out, and the
// client's bus must still stop within a bound, whether the broker has come
// back by then (the connection the lookup made during the stall has since
// completed its handshake) or is still held (that handshake is still under
// way). The client stops in its own process, so a stop that never returns
// fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "ko_broker/process_harness.h"

namespace {

using namespace kobroker;

AgentTree *g_tree = nullptr;

class TreeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_tree = new AgentTree(); }
  void TearDown() override {
    delete g_tree;
    g_tree = nullptr;
  }
};

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TreeEnvironment());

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

class BrokerStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(BrokerStall, ClientBusStopsWithinBound) {
  const StallCase &param = GetParam();
  auto broker = start_broker(*g_tree);
  auto server = start_peer({"server", "stall.echo"});
  // Served once before the stall: the broker knows the service.
  Child first({KO_PEER_PATH, "client", "stall.echo", "warm"});
  ASSERT_TRUE(first.wait_line("status 0 warm"));
  const std::vector<std::string> asker{"ask-on-signal", "stall.echo",
                                       std::to_string(kRequestTimeoutMs)};
  std::unique_ptr<Child> client;
  if (!param.client_starts_in_stall) client = start_peer(asker);

  const auto stalled_at = std::chrono::steady_clock::now();
  broker->signal(SIGSTOP);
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
  EXPECT_EQ(client->wait_exit(10000ms), 0);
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

}  // namespace
