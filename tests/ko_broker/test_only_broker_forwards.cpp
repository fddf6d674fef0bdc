// What an ordinary user's signed peer writes to a root process, on a
// connection of its own (to a root server) or on one that a root client
// dialed (to the user's server), reaches only that process's own endpoints:
// it is never sent on in the root process's name, to the broker or to
// another root server, nor to root's other peers, and a notice or a reply
// it forges is not taken for the root process's own. The peer writes
// messages of the pipe form the library writes, with its own pid as source
// (a peer that runs code of its own can). Root is served as before
// afterwards. The accounts are made for the test and removed after it;
// without root the tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

class OnlyTheBrokerForwards : public UnprivilegedPeers {
 protected:
  // The peers log their warnings (what they do not pass on among them),
  // shown when a test fails.
  static void SetUpTestSuite() { setenv("KO_TEST_PEER_LOG", "*.Warning", 1); }
  static void TearDownTestSuite() { unsetenv("KO_TEST_PEER_LOG"); }

  static const Account *user() { return &g_setting->first; }

  // Root's publications reach subscriber: a root publisher's with mark,
  // published until one arrived (so the broker knows the subscription).
  static bool gets_roots_publications(Child &subscriber, const std::string &topic,
                                      const std::string &mark) {
    auto publisher = run_peer(nullptr, {"publisher", topic, mark});
    const bool got = subscriber.wait_line("got " + mark, 60000ms);
    publisher->signal(SIGTERM);
    return got;
  }

  // A fresh root process's first request to service, one attempt (its
  // lookup asks the broker): its status.
  static int first_root_request(const std::string &service) {
    auto asker = run_peer(nullptr, {"ask-on-signal", service, "60000"});
    if (!asker->wait_line("up", 120000ms)) return -1;
    asker->signal(SIGUSR1);
    if (!asker->wait_containing("asked ", 120000ms)) return -1;
    int code = -1;
    std::sscanf(asker->line_containing("asked ").c_str(), "asked %d", &code);
    asker->signal(SIGTERM);
    EXPECT_TRUE(asker->wait_containing("stopped "));
    return code;
  }
};

struct Forgery {
  const char *name;
  std::vector<std::string> args;  // the forgery, as the peer's modes take it
  bool dialed;                    // written on a connection a root client dialed
  const char *never;              // nor does root log this (nullptr: nothing to watch)
};

void PrintTo(const Forgery &forgery, std::ostream *os) {
  *os << forgery.name;
}

class ForgedMessages : public OnlyTheBrokerForwards,
                       public ::testing::WithParamInterface<Forgery> {};

// A root process that serves test.root and subscribes to ev\.root is
// written a forgery by the user's peer: through the connection the peer
// opened to test.root, or, for a root process that asks the user's server,
// through the connection it dialed, ahead of the answer. The forgery is
// read before what the peer sends after it (an answer, or the answer to a
// request behind it). Then a fresh root process's first request to
// test.root is served, and root's publications still reach the subscriber.
TEST_P(ForgedMessages, RootKeepsItsNamesAndLinks) {
  const Forgery &forgery = GetParam();
  auto broker = start_broker(tree());
  std::unique_ptr<Child> root, peer;
  if (!forgery.dialed) {
    root = run_peer(nullptr, {"serve-subscribe", "test.root", "ev\\.root"});
    ASSERT_TRUE(root->wait_line("up"));
    ASSERT_TRUE(gets_roots_publications(*root, "ev.root", "before"));
    std::vector<std::string> args{"forge", "test.root"};
    args.insert(args.end(), forgery.args.begin(), forgery.args.end());
    peer = run_peer(user(), args);
    ASSERT_TRUE(peer->wait_line("forged 0", 120000ms));
  } else {
    std::vector<std::string> args{"forging-server", "test.user"};
    args.insert(args.end(), forgery.args.begin(), forgery.args.end());
    peer = run_peer(user(), args);
    ASSERT_TRUE(peer->wait_line("up"));
    root = run_peer(nullptr, {"serve-subscribe", "test.root", "ev\\.root", "test.user"});
    ASSERT_TRUE(root->wait_line("up"));
    ASSERT_TRUE(gets_roots_publications(*root, "ev.root", "before"));
    ASSERT_EQ(ask_as(nullptr, "test.root", "first", 60), "served first");
    root->signal(SIGUSR1);
    ASSERT_TRUE(root->wait_containing("asked ", 120000ms));
    EXPECT_EQ(root->line_containing("asked "), "asked 0");
    // Told before it answered, but read from its output on a thread of
    // its own.
    EXPECT_TRUE(peer->wait_line("forged 0"));
  }
  EXPECT_EQ(first_root_request("test.root"), KO_OK) << "root's request to test.root";
  EXPECT_TRUE(gets_roots_publications(*root, "ev.root", "after")) << "root's publications";
  if (forgery.never != nullptr) {
    EXPECT_EQ(root->count_containing(forgery.never), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedMessages,
    ::testing::Values(
        Forgery{"UnregisterServiceOnItsOwnConnection",
                {"unregister-service", "test.root"},
                false,
                nullptr},
        Forgery{"UnregisterSubscriberOnItsOwnConnection",
                {"unregister-subscriber", "ev\\.root"},
                false,
                nullptr},
        Forgery{"LinkDownOfTheBrokersPipeOnItsOwnConnection", {"link-down"}, false, nullptr},
        Forgery{"RegistrationRefusalsOnItsOwnConnection",
                {"registration-replies"},
                false,
                "refused the registration"},
        Forgery{"UnregisterServiceOnADialedConnection",
                {"unregister-service", "test.root"},
                true,
                nullptr},
        Forgery{"UnregisterSubscriberOnADialedConnection",
                {"unregister-subscriber", "ev\\.root"},
                true,
                nullptr},
        Forgery{"LinkDownOfTheBrokersPipeOnADialedConnection", {"link-down"}, true, nullptr},
        Forgery{"RegistrationRefusalsOnADialedConnection",
                {"registration-replies"},
                true,
                "refused the registration"}),
    [](const auto &info) { return std::string(info.param.name); });

// A root service that asks another root server as part of its work (its
// lookup of that server stays, with its connection): the user's request
// addressed to the other server, written on the user's connection to the
// relaying service, never reaches the other server, while the user's own
// requests to the relaying service are served through it.
TEST_F(OnlyTheBrokerForwards, RequestsForAnotherRootServerAreNotRelayed) {
  auto broker = start_broker(tree());
  auto target = run_peer(nullptr, {"serve-subscribe", "test.target", "ev\\.none"});
  ASSERT_TRUE(target->wait_line("up"));
  auto relay = run_peer(nullptr, {"relay", "test.relay", "test.target"});
  ASSERT_TRUE(relay->wait_line("up"));
  auto peer = run_peer(user(), {"forge", "test.relay", "request", "test.target", "forged"});
  ASSERT_TRUE(peer->wait_line("forged 0", 120000ms));
  // The target handles requests in the order they came: the relay's request
  // for the user's last one came after anything relayed before it.
  ASSERT_TRUE(target->wait_line("handling after"));
  EXPECT_EQ(target->count("handling forged"), 0);
  EXPECT_EQ(target->count("handling again"), 1);
}

// The user's publication addressed to a root server's process reaches that
// process's own subscriber, and none of the other root processes connected
// to it, past the broker's books: a root subscriber that has asked the
// server gets nothing of it, up to the server's answer to its next request.
TEST_F(OnlyTheBrokerForwards, PublicationForARootServerReachesOnlyItsOwnSubscribers) {
  auto broker = start_broker(tree());
  auto server = run_peer(nullptr, {"serve-subscribe", "test.root", "ev\\.forged"});
  ASSERT_TRUE(server->wait_line("up"));
  auto witness = run_peer(nullptr, {"serve-subscribe", "test.witness", "ev\\.forged", "test.root"});
  ASSERT_TRUE(witness->wait_line("up"));
  witness->signal(SIGUSR1);
  ASSERT_TRUE(witness->wait_line("asked 0", 120000ms));
  auto peer = run_peer(user(), {"forge", "test.root", "publish", "ev.forged", "forged"});
  ASSERT_TRUE(peer->wait_line("forged 0", 120000ms));
  EXPECT_TRUE(server->wait_line("got forged")) << "the server's own subscriber";
  witness->signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return witness->count("asked 0") == 2; }, 120000ms));
  EXPECT_EQ(witness->count("got forged"), 0);
}

}  // namespace
