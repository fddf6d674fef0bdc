// Peers that do not take what waits for them pay alone, with real root
// processes: a stopped subscriber holds no other service's traffic through
// the broker, a subscriber that reads at its pace gets every large
// publication, and a connection whose peer has gone is closed while its
// reading is held. Judged by counts: what was served, what arrived.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ko_broker/process_harness.h"
#include "msgbus/transport_fixture.h"

namespace {

using namespace kobroker;

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TreeEnvironment());

AgentTree &tree() {
  return *TreeEnvironment::tree();
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A fresh root client's request to service: its status line.
std::string ask(const std::string &service, const std::string &echo) {
  Child client({KO_PEER_PATH, "client", service, echo, "60"});
  client.wait_containing("status ", 120000ms);
  return client.line_containing("status ");
}

class SlowPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KO_TEST_PEER_LOG", "*.Warning", 1); }
  static void TearDownTestSuite() { unsetenv("KO_TEST_PEER_LOG"); }
};

// One root subscriber of ev\.x is stopped while root publishes 6,000 ev.x:
// the broker keeps a bounded queue for it and drops the rest, and every
// other root service goes on: a witness subscriber gets each publication,
// and fresh clients of a root server are served, while it is stopped. Once
// it goes on, it gets root's later publications again.
TEST_F(SlowPeers, AStoppedSubscriberHoldsNoOtherServicesTraffic) {
  auto broker = start_broker(tree());
  auto server = start_peer({"server", "slow.peers.echo"});
  auto stopped = start_peer({"subscriber", "ev\\.x"});
  auto witness = start_peer({"subscriber", "ev\\..*"});
  {
    auto warm = start_peer({"publisher", "ev.x", "warm"});
    ASSERT_TRUE(stopped->wait_line("got warm", 120000ms));
    ASSERT_TRUE(witness->wait_line("got warm", 120000ms));
  }
  ASSERT_TRUE(hold(*stopped));
  constexpr int kFlood = 6000;
  auto flood = start_peer({"burst", "ev.x", "flood", std::to_string(kFlood)});
  ASSERT_TRUE(witness->wait_line("got flood end", 180000ms)) << "the witness missed the flood";
  const int flooded = witness->count("got flood");
  int served = 0;
  for (int i = 0; i < 3; ++i)
    served +=
        ask("slow.peers.echo", "held" + std::to_string(i)) == "status 0 held" + std::to_string(i)
            ? 1
            : 0;
  constexpr int kAfter = 100;
  auto after = start_peer({"burst", "ev.x", "after", std::to_string(kAfter)});
  ASSERT_TRUE(witness->wait_line("got after end", 120000ms));
  const int witnessed_after = witness->count("got after");
  stopped->signal(SIGCONT);
  auto again = start_peer({"burst", "ev.x", "again", "10"});
  const bool resumed = stopped->wait_line("got again end", 120000ms);
  std::printf(
      "[ figures  ] a stopped root subscriber and %d of root's publications for it: the witness "
      "got %d of them and %d of %d after; root's fresh clients served %d of 3; the stopped one, "
      "once on, got %d of the flood; the broker: %s\n",
      kFlood, flooded, witnessed_after, kAfter, served, stopped->count("got flood"),
      broker->line_containing("took nothing for").c_str());
  EXPECT_EQ(flooded, kFlood);
  EXPECT_EQ(witnessed_after, kAfter);
  EXPECT_EQ(served, 3) << "root's requests to a root server";
  EXPECT_TRUE(resumed) << "the subscriber did not get publications again";
}

// Two root publications of 40 MiB at once, from two processes, for one
// root subscriber that reads them at its pace: it gets both, several
// times over; nothing is cut or dropped for it.
TEST_F(SlowPeers, LargePublicationsAtOnceWaitForRoomAndArrive) {
  auto broker = start_broker(tree());
  auto subscriber = start_peer({"subscriber", "big\\..*"});
  {
    auto warm = start_peer({"publisher", "big.warm", "warm"});
    ASSERT_TRUE(subscriber->wait_line("got warm", 120000ms));
  }
  const std::string bytes = std::to_string(40u * 1024u * 1024u);
  constexpr int kRounds = 3;
  int arrived = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    Child first({KO_PEER_PATH, "publisher", "big.x", a, "1", bytes});
    Child second({KO_PEER_PATH, "publisher", "big.x", b, "1", bytes});
    const bool got =
        subscriber->wait_line("got " + a, 180000ms) && subscriber->wait_line("got " + b, 180000ms);
    arrived += got ? 2 : (subscriber->count("got " + a) + subscriber->count("got " + b));
    if (!got) break;
  }
  std::printf("[ figures  ] two 40 MiB publications at once, %d rounds: %d of %d arrived\n",
              kRounds, arrived, 2 * kRounds);
  EXPECT_EQ(arrived, 2 * kRounds);
  EXPECT_EQ(broker->count_containing("drops a message"), 0)
      << broker->line_containing("drops a message");
}

// A root process with 1,500 requests outstanding to a root server whose
// handlers take long exits: the server, whose reading of that connection
// is held by the requests that wait, closes the connection all the same,
// and its descriptors come back.
TEST_F(SlowPeers, AConnectionWhosePeerHasGoneIsClosedWhileHeld) {
  setenv("KO_TEST_PEER_LOG", "*.Info", 1);
  auto broker = start_broker(tree());
  auto server = start_peer({"server", "slow.peers.held", "100000"});
  setenv("KO_TEST_PEER_LOG", "*.Warning", 1);
  // The broker knows the service: the flood's requests reach the server.
  {
    Child warm({KO_PEER_PATH, "client", "slow.peers.held", "warm", "60"});
    ASSERT_TRUE(server->wait_line("handling warm", 120000ms));
  }
  size_t during = 0;
  {
    Child flood({KO_PEER_PATH, "service-flood", "slow.peers.held", "1500"});
    ASSERT_TRUE(flood.wait_line("flooding", 120000ms));
    // The server's handlers are busy and what waits for them holds its
    // reading of the flood's connection.
    ASSERT_TRUE(server->wait_containing("reads no more until they are fewer", 120000ms));
    during = open_descriptors(server->pid());
    flood.signal(SIGKILL);
    EXPECT_GE(flood.wait_exit(60000ms), 0);
  }
  const bool closed = server->wait_containing("has gone while its reading waited", 120000ms);
  const bool given_back =
      eventually([&] { return open_descriptors(server->pid()) < during; }, 60000ms);
  std::printf(
      "[ figures  ] the server's descriptors: %zu with the flood's connection, %zu after "
      "its client went\n",
      during, open_descriptors(server->pid()));
  EXPECT_TRUE(closed) << "the held connection of a peer that went was kept";
  EXPECT_TRUE(given_back) << "the server kept the descriptor of the peer that went";
}

}  // namespace
