// What an ordinary user's peers make a bus process hold is charged to that
// user's account and bounded there, so that the user at its bound costs root
// and other users nothing: unfinished packets on every connection the user
// can open (to the broker, to a root server, and a root client's connections
// to the user's services), one large publication waiting for many stopped
// connections of one process, and another user's flood of publications
// towards a root subscriber that reads slowly. Root processes and another
// ordinary user are served meanwhile (their times, beside the idle ones of
// the same run, are printed as figures), and root's publications wait
// behind a bounded number of the user's. The accounts are made for the
// test and removed after it; without root the tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/msgbus/ko_user_accounts.h"
#include "ko/ko_logger.h"
#include "ko/ko_result.h"
#include "ko_broker/unprivileged_harness.h"
#include "support/sanitizer_build.h"

namespace {

using namespace kobroker;

constexpr size_t kMiB = 1024u * 1024u;

class UserAccountsProcesses : public UnprivilegedPeers {
 protected:
  // The test peers log their warnings, shown when a test fails.
  static void SetUpTestSuite() { setenv("KO_TEST_PEER_LOG", "*.Warning", 1); }
  static void TearDownTestSuite() { unsetenv("KO_TEST_PEER_LOG"); }
  // Whether a fresh process of account (root when null) is served by
  // service, and in *ms how long that took.
  static bool served_in(const Account *account, const std::string &service, const std::string &echo,
                        long long *ms) {
    const auto start = std::chrono::steady_clock::now();
    const bool served = ask_as(account, service, echo, 60) == "served " + echo;
    *ms = ms_since(start);
    return served;
  }
  // Three requests of root's and three of the other user's fresh processes
  // to service: how many were served, their times in *root and *other.
  static int ask_three(const std::string &service, const std::string &what,
                       std::vector<long long> *root, std::vector<long long> *other) {
    int served = 0;
    for (int i = 0; i < 3; ++i) {
      long long ms = 0;
      served += served_in(nullptr, service, what + "r" + std::to_string(i), &ms) ? 1 : 0;
      root->push_back(ms);
      served += served_in(&g_setting->second, service, what + "o" + std::to_string(i), &ms) ? 1 : 0;
      other->push_back(ms);
    }
    return served;
  }
};

// One user holds, on every connection it can open to a root process, as
// much of unfinished packets as the bus lets it: three connections, each
// the start of a packet that declares 63 MiB, 128 MiB - 64 bytes in all
// (the whole of what the process once held for everyone), and a byte more
// every 4 s on each, which no longer counts as progress. Root's and
// another user's requests, each from a fresh process, are served
// meanwhile, to the broker and to the root server, no connection but the
// user's is cut, and the user's own connections are cut by the idle limit
// of a partial packet while it still trickles.
TEST_F(UserAccountsProcesses, UnfinishedPacketsOfOneUserLeaveOthersServed) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.partial");
  const Account &user = g_setting->first;
  long long ms = 0;
  ASSERT_TRUE(served_in(nullptr, "test.partial", "first", &ms));
  ASSERT_TRUE(served_in(&g_setting->second, "test.partial", "first", &ms));
  std::vector<long long> idle_root, idle_other;
  EXPECT_EQ(ask_three("test.partial", "idle", &idle_root, &idle_other), 6);

  struct Case {
    const char *what;
    std::string socket;
  };
  const Case cases[] = {{"the broker", tree().broker_pipe()},
                        {"a root server", tree().socket_of(server->pid())}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.socket.empty());
    auto attacker =
        run_peer(&user, {"raw-partial", c.socket, "3", std::to_string(128 * kMiB - 64)});
    ShowOnFailure show;
    show.add("the broker", broker.get());
    show.add("the root server", server.get());
    show.add("the user's raw peer", attacker.get());
    ASSERT_TRUE(attacker->wait_containing("holding 1", 120000ms));
    std::vector<long long> root, other;
    const int served = ask_three("test.partial", "held", &root, &other);
    // Each of the user's connections of the first round ends while it
    // trickles.
    const bool all_cut =
        eventually([&] { return attacker->count_containing("cut 1 ") == 3; }, 120000ms);
    std::string cut_after;
    for (const std::string &line : attacker->lines_containing("cut 1 "))
      cut_after += " " + line.substr(line.rfind(' ') + 1);
    std::printf(
        "[ figures  ] one user holding 128 MiB - 64 of unfinished packets on 3 connections to "
        "%s, a byte more on each every 4 s: root's fresh request %lld ms (idle %lld ms), "
        "another user's %lld ms (idle %lld ms), medians of 3, %d of 6 served; the user's "
        "connections cut after%s ms\n",
        c.what, median(root), median(idle_root), median(other), median(idle_other), served,
        cut_after.c_str());
    EXPECT_EQ(served, 6) << "a request of root or of the other user failed";
    EXPECT_TRUE(all_cut) << "a trickle kept an unfinished packet";
    // Every connection the broker and the server cut for what it would
    // hold of unfinished packets was the user's: none of root's (the
    // server's own connection to the broker among them), none of the other
    // user's.
    const std::string users = "of user <" + std::to_string(user.uid) + "> would hold";
    for (Child *process : {broker.get(), server.get()})
      EXPECT_EQ(process->count_containing(" would hold "), process->count_containing(users))
          << (process == broker.get() ? "the broker" : "the root server");
    attacker->signal(SIGTERM);
    EXPECT_GE(attacker->wait_exit(30000ms), 0);
  }
  EXPECT_TRUE(server->running());
}

// Two users hold their shares of unfinished packets in the broker, on
// connections that wrote most of a packet and stalled: the first
// 128 MiB - 64 on three, then the second 64 MiB - 64 on two (its share
// beside the first). Root still has room for a whole packet of its own: its
// 40 MiB publication to a root subscriber arrives whole, and none of root's
// connections is cut. A run shows it when the users' connections still
// held what they wrote once the broker had read root's publication (a small
// one right after it on the same connection reached another root
// subscriber by then); a stalled connection is cut 10 s after its last
// progress, so on a machine too slow for that the run is made again, with
// a new broker, and after three such runs the test is skipped.
TEST_F(UserAccountsProcesses, UsersAtTheirSharesOfUnfinishedPacketsLeaveRootAWholePacket) {
  constexpr size_t kPublication = 40 * kMiB;
  const std::string root_cut = "of user <0> would hold";
  // One run: whether the users' connections held throughout.
  const auto run = [&](int attempt) {
    auto broker = start_broker(tree());
    auto subscriber = run_peer(nullptr, {"subscriber", "ev\\.big"});
    auto after = run_peer(nullptr, {"subscriber", "ev\\.big\\.after"});
    std::vector<std::unique_ptr<Child>> held;  // the users' raw peers
    std::unique_ptr<Child> publisher;
    ShowOnFailure show;
    show.add("the broker", broker.get());
    show.add("root's subscriber", subscriber.get());
    EXPECT_TRUE(subscriber->wait_line("up"));
    EXPECT_TRUE(after->wait_line("up"));
    // Root's publisher is through to the broker, and known to the
    // subscribers, before the users hold anything.
    publisher =
        run_peer(nullptr, {"signal-publisher", "ev.big", "big", std::to_string(kPublication)});
    show.add("root's publisher", publisher.get());
    if (!subscriber->wait_line("got big ready", 120000ms)) {
      ADD_FAILURE() << "root's publisher is not through";
      return false;
    }
    struct Holder {
      const Account &user;
      const char *connections;
      size_t bytes;
    };
    const Holder holders[] = {{g_setting->first, "3", 128 * kMiB - 64},
                              {g_setting->second, "2", 64 * kMiB - 64}};
    // Each user's connections are made first; they write, the first user's
    // and then the second's, once all are made.
    for (const Holder &h : holders) {
      held.push_back(run_peer(&h.user, {"raw-partial", tree().broker_pipe(), h.connections,
                                        std::to_string(h.bytes), "stall", "on-signal"}));
      show.add("a user's raw peer", held.back().get());
    }
    for (auto &h : held)
      if (!h->wait_line("connected", 120000ms)) {
        ADD_FAILURE() << "a user's peer is not connected";
        return false;
      }
    std::chrono::steady_clock::time_point first_held;
    for (auto &h : held) {
      h->signal(SIGUSR1);
      if (!h->wait_line("holding 1", 120000ms)) {
        ADD_FAILURE() << "a user's peer does not hold";
        return false;
      }
      if (&h == &held.front()) first_held = std::chrono::steady_clock::now();
    }
    const auto start = std::chrono::steady_clock::now();
    publisher->signal(SIGUSR1);
    const bool read = eventually(
        [&] { return after->count("got big after") > 0 || broker->count_containing(root_cut) > 0; },
        120000ms);
    const long long read_ms = ms_since(start), held_ms = ms_since(first_held);
    int cut_before = 0;
    for (auto &h : held) cut_before += h->count_containing("cut 1 ");
    EXPECT_TRUE(read) << "root's publication was neither read nor cut";
    // What the broker read, it hands on: the large one comes, or was cut.
    EXPECT_TRUE(eventually(
        [&] { return subscriber->count("got big") > 0 || broker->count_containing(root_cut) > 0; },
        120000ms));
    const int arrived = subscriber->count("got big"), cut = broker->count_containing(root_cut);
    std::printf(
        "[ figures  ] run %d: two users at their shares of unfinished packets in the broker "
        "(128 MiB - 64 and 64 MiB - 64): root's publication of %zu MiB arrived %d of 1 (read by "
        "the broker in %lld ms, %lld ms after the first user held its share); root's connections "
        "cut for unfinished packets %d; the users' connections cut before it was read %d\n",
        attempt, kPublication / kMiB, arrived, read_ms, held_ms, cut, cut_before);
    EXPECT_EQ(arrived, 1) << broker->line_containing(root_cut);
    EXPECT_EQ(cut, 0) << broker->line_containing(root_cut);
    return read && cut_before == 0;
  };
  bool shown = false;
  for (int attempt = 1; attempt <= 3 && !shown && !HasFailure(); ++attempt) shown = run(attempt);
  // Root's publication came whole in every run; where the machine never
  // left the users' holds in place long enough, no run showed the case.
  if (!shown && !HasFailure())
    GTEST_SKIP() << "in no run did the users' connections hold until the broker had read "
                    "root's publication (the machine is too slow for 10 s)";
}

// Counts the bytes a bus read from the sockets of each process, from its
// trace lines.
class ReadCounter {
 public:
  ReadCounter() {
    static const ko_logger_methods_t methods = {on_log, [](ko_logger_t *) {}, nullptr, nullptr};
    base_.methods = &methods;
    base_.ref_count = -1;
  }
  ko_logger_t *get() { return &base_; }
  // What was read from the sockets of process pid.
  long long from(pid_t pid) {
    const std::string socket =
        "ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_" + std::to_string(pid) + ".";
    std::lock_guard<std::mutex> guard(lock_);
    long long n = 0;
    for (const auto &[pipe, bytes] : by_pipe_)
      if (pipe.find(socket) != std::string::npos) n += bytes;
    return n;
  }

 private:
  static int on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
    auto *self = reinterpret_cast<ReadCounter *>(logger);
    if (msg->text == nullptr || msg->wide) return 0;
    const std::string text = static_cast<const char *>(msg->text);
    long bytes = 0;
    char pipe[512] = {};
    if (std::sscanf(text.c_str(), "Received %ld bytes from pipe <%511[^>]>", &bytes, pipe) != 2)
      return 0;
    std::lock_guard<std::mutex> guard(self->lock_);
    self->by_pipe_[pipe] += bytes;
    return 0;
  }
  ko_logger_t base_{};
  std::mutex lock_;
  std::map<std::string, long long> by_pipe_;
};

int ignore_answer(int, ko_message_t *reply, void *, ko_msgbus_request_t *request) {
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  return 0;
}

// From a root client's side: it asks two services of the user, each of
// which answers with the start of a packet as long as a packet may be,
// 64 MiB - 32 bytes of it, and never its end. While the client holds them
// (128 MiB - 64 bytes in all, read to the last byte), its requests to a
// root server are served: its connection to the broker is not cut.
TEST_F(UserAccountsProcesses, UnfinishedAnswersOfOneUsersServicesLeaveTheClientServed) {
  auto broker = start_broker(tree());
  auto server = start_server(nullptr, "test.partial");
  const Account &user = g_setting->first;
  constexpr long long kAnswer = 64 * kMiB - 32;
  const std::string text = std::to_string(kAnswer - 8);  // after the packet's head
  auto first = run_peer(&user, {"partial-server", "test.partial.u1", text});
  auto second = run_peer(&user, {"partial-server", "test.partial.u2", text});
  ShowOnFailure show;
  show.add("the broker", broker.get());
  show.add("the user's first service", first.get());
  show.add("the user's second service", second.get());
  ASSERT_TRUE(first->wait_line("up") && second->wait_line("up"));

  ReadCounter counter;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_broker_user_accounts_test", &bus), KO_OK);
  ko_msgbus_set_logger(bus, counter.get());
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  // In microseconds: a request of a process that is connected already
  // takes about a millisecond.
  const auto timed = [&](const char *echo, long long *us) {
    const auto start = std::chrono::steady_clock::now();
    const int status = request(bus, "test.partial", echo, 60000).status;
    *us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                start)
              .count();
    return status;
  };
  EXPECT_EQ(request_until_served(bus, "test.partial", "first").status, KO_OK);
  std::vector<long long> idle, held;
  long long us = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(timed("idle", &us), KO_OK);
    idle.push_back(us);
  }
  for (const char *service : {"test.partial.u1", "test.partial.u2"}) {
    ko_msgbus_endpoint_t *endpoint = nullptr;
    ASSERT_EQ(ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint), KO_OK);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 120000);
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_msgbus_request_t *asked = nullptr;
    EXPECT_EQ(ko_msgbus_async_send(endpoint, m, ignore_answer, nullptr, &asked), KO_OK);
    ko_message_release(m);
    ko_msgbus_endpoint_release(endpoint);
  }
  // The client has read both answers as far as they go (128 MiB through
  // the sanitizer's checks, on a starved machine too: a hang guard only).
  const bool read_all = eventually(
      [&] {
        return counter.from(first->pid()) >= kAnswer && counter.from(second->pid()) >= kAnswer;
      },
      300000ms);
  int served = 0;
  for (int i = 0; read_all && i < 3; ++i) {
    served += timed("held", &us) == KO_OK ? 1 : 0;
    held.push_back(us);
  }
  std::printf(
      "[ figures  ] a root client holding two unfinished answers of a user's services (%lld and "
      "%lld bytes read): its requests to a root server %lld us (idle %lld us), medians of 3, %d "
      "of 3 served\n",
      counter.from(first->pid()), counter.from(second->pid()), median(held), median(idle), served);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  ASSERT_TRUE(read_all) << "the client did not read the user's answers";
  EXPECT_EQ(served, 3) << "the client's requests to a root server";
}

// One process of a user holds 250 connections to the broker (the user's
// bound is 256), each with the filter big\..*, and stops itself; another
// process of the user publishes one big.x of 4 MiB, which the broker sends
// down every one of those connections. The publication is encoded and held
// once for all of them: the broker grows by a few times the payload, not by
// a copy for each connection; root's requests are served meanwhile; and
// once the stopped process ends, the memory comes back.
TEST_F(UserAccountsProcesses, APublicationForManyStoppedConnectionsIsHeldOnce) {
  // Where the address sanitizer runs, the broker has it give freed memory
  // back at once, so that its resident size shows what it holds.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string kept = sanitizer != nullptr ? sanitizer : "";
  setenv("ASAN_OPTIONS", (kept + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(),
         1);
  auto broker = start_broker(tree(), {"--log", "*.Info|broker.Debug"});
  if (sanitizer != nullptr)
    setenv("ASAN_OPTIONS", kept.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  auto server = start_server(nullptr, "test.verify");
  auto receiver = run_peer(nullptr, {"subscriber", "big\\..*"});
  std::unique_ptr<Child> stopped;  // the user's, once the idle figures are in
  ShowOnFailure show;
  show.add("the broker", broker.get());
  show.add("root's subscriber", receiver.get());
  ASSERT_TRUE(receiver->wait_line("up"));
  long long ms = 0;
  std::vector<long long> idle;
  ASSERT_NO_FATAL_FAILURE(idle_root_requests(&idle));

  constexpr int kConnections = 250;
  constexpr size_t kPayload = 4 * kMiB;
  const Account &user = g_setting->first;
  stopped = run_peer(&user, {"buses", std::to_string(kConnections), "big\\..*"});
  show.add("the user's stopped process", stopped.get());
  ASSERT_TRUE(stopped->wait_line("up", 300000ms));
  const std::string registered =
      "for <big\\..*> by process <" + std::to_string(stopped->pid()) + ">: <0>";
  ASSERT_TRUE(
      eventually([&] { return broker->count_containing(registered) >= kConnections; }, 120000ms))
      << broker->count_containing(registered) << " of the filters registered";
  stopped->signal(SIGSTOP);
  const long long before_kb = resident_kb(broker->pid());
  {
    auto publisher = run_peer(&user, {"publisher", "big.x", "big", "1", std::to_string(kPayload)});
    ASSERT_TRUE(publisher->wait_line("published"));
    // Root's subscriber had it: the broker has sent it down every
    // connection whose filter takes it.
    ASSERT_TRUE(receiver->wait_containing("got big", 120000ms));
  }
  const long long held_kb = resident_kb(broker->pid());
  std::vector<long long> loaded;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(root_request("loaded", &ms), "status 0 loaded");
    loaded.push_back(ms);
  }
  stopped->signal(SIGKILL);
  EXPECT_GE(stopped->wait_exit(60000ms), 0);
  ASSERT_TRUE(broker->wait_containing("process <" + std::to_string(stopped->pid()) + "> went away",
                                      120000ms));
  // A request through the broker after it let the connections go.
  EXPECT_EQ(root_request("after", &ms), "status 0 after");
  const long long after_kb = resident_kb(broker->pid());
  const long long payload_kb = static_cast<long long>(kPayload / 1024);
  std::printf(
      "[ figures  ] one publication of %zu MiB for %d stopped connections of one process: "
      "broker resident %lld kB -> %lld kB (%+lld kB, %.1f times the payload), %lld kB once the "
      "process ended; root's fresh request meanwhile %lld ms (idle %lld ms), medians of 3\n",
      kPayload / kMiB, kConnections, before_kb, held_kb, held_kb - before_kb,
      static_cast<double>(held_kb - before_kb) / static_cast<double>(payload_kb), after_kb,
      median(loaded), median(idle));
  // One copy in the broker and what its allocator keeps round it; under the
  // thread sanitizer each byte the broker touches has shadow memory beside
  // it, some times its size.
  const long long allowed_kb = (KO_TEST_UNDER_TSAN ? 16 : 4) * payload_kb;
  EXPECT_LE(held_kb - before_kb, allowed_kb) << "the broker holds copies of the publication";
  // What the broker freed may stay in its allocator's heap (glibc keeps
  // freed chunks below its moving mmap threshold): it is reused, not held.
  // The copies it held for the connections would be hundreds of payloads.
  EXPECT_LE(after_kb - before_kb, allowed_kb) << "the memory did not come back";
}

// The delivery times a slow subscriber printed for the publications marked
// mark ("got <mark> <ms>"), in order.
std::vector<long long> deliveries(Child &subscriber, const std::string &mark) {
  std::vector<long long> ms;
  const std::string prefix = "got " + mark + " ";
  for (const std::string &line : subscriber.lines_containing(prefix))
    if (line.rfind(prefix, 0) == 0) ms.push_back(std::atoll(line.c_str() + prefix.size()));
  return ms;
}

// A root subscriber of ev\..* takes kSlowMs for each publication, on its
// i/o thread or on the thread pool (where its callbacks waiting in the
// process hold its reading), so the broker's queue towards it grows while a
// user publishes
// ev.flood as fast as the broker takes it. The user's publications take at
// most the user's share of root's account there, past which they are
// dropped and told of; root's own publications to it, served in turns with
// the user's, all arrive, each behind a bounded number of the user's (the
// subscriber's tally of the user's it began, from root's publisher's
// sending, once the broker has admitted that publisher, to its own
// callback), and the broker never cuts root's
// subscriber for what the user sent.
class SlowRootSubscriber : public UserAccountsProcesses,
                           public ::testing::WithParamInterface<const char *> {};

TEST_P(SlowRootSubscriber, AnotherUsersFloodNeitherCutsNorStarvesIt) {
  // Slow enough that any flood outpaces it, on a loaded machine too (at
  // 2 ms a publication a sanitizer build's flood on two busy cores did not).
  constexpr long long kSlowMs = 10;
  auto broker = start_broker(tree());
  const std::string tally = tree().root + "/tally." + GetParam();
  auto subscriber =
      run_peer(nullptr, {"slow-reader", "ev\\..*", std::to_string(kSlowMs), GetParam()},
               {"KO_TEST_TALLY=" + tally});
  std::unique_ptr<Child> flood;
  ShowOnFailure show;
  show.add("the broker", broker.get());
  show.add("root's slow subscriber", subscriber.get());
  ASSERT_TRUE(subscriber->wait_line("up"));
  // Its "up" tells that its bus took the subscription, which reaches the
  // broker later: root publishes until one arrives before the timed ones.
  {
    auto warm = run_peer(nullptr, {"publisher", "ev.root", "warm"});
    ASSERT_TRUE(eventually([&] { return !deliveries(*subscriber, "warm").empty(); }));
  }
  {
    auto publisher = run_peer(nullptr, {"publisher", "ev.root", "idle", "10"});
    ASSERT_TRUE(publisher->wait_line("published"));
    ASSERT_TRUE(eventually([&] { return deliveries(*subscriber, "idle").size() == 10; }));
  }
  const std::vector<long long> idle = deliveries(*subscriber, "idle");

  const Account &user = g_setting->first;
  flood = run_peer(&user, {"flood-publisher", "ev.flood"});
  show.add("the user's publisher", flood.get());
  ASSERT_TRUE(flood->wait_line("up"));
  // The queue towards root's subscriber is full of the user's publications:
  // the broker drops them (or, before, cut the subscriber).
  // Dropped at the user's share of root's account, or of the queue of the
  // subscriber's connection.
  const std::string dropped = "of user <" + std::to_string(user.uid) + "> for ";
  ASSERT_TRUE(eventually(
      [&] {
        return broker->count_containing(dropped) > 0 ||
               broker->count_containing("that its peer does not take") > 0;
      },
      120000ms));
  constexpr int kRoot = 50;
  auto publisher = run_peer(nullptr, {"publisher", "ev.root", "root", std::to_string(kRoot)},
                            {"KO_TEST_JUDGED_TALLY=" + tally});
  // Its publications are judged once the broker has admitted it: the
  // broker's name service refused its request of no type. Until then
  // nothing of it is handled, however few of the user's are ahead.
  ASSERT_TRUE(publisher->wait_containing("asked the broker ", 180000ms));
  ASSERT_EQ(publisher->line_containing("asked the broker "),
            "asked the broker " + std::to_string(KO_ERROR_BAD_ARGUMENT));
  ASSERT_TRUE(publisher->wait_line("published", 120000ms));
  const bool all = eventually(
      [&] { return deliveries(*subscriber, "root").size() >= static_cast<size_t>(kRoot); },
      120000ms);
  EXPECT_TRUE(flood->running());
  const std::vector<long long> flooded = deliveries(*subscriber, "root");
  // The user's publications the subscriber began while each of root's was
  // on its way: from the count its publisher read once its bus had sent it
  // to the count its callback began with.
  std::vector<long long> ahead;
  std::string ahead_text;
  for (int i = 0; all && i < kRoot; ++i) {
    const std::string key = "root." + std::to_string(i);
    const auto count = [&](Child &child, const std::string &what) {
      const std::string prefix = what + " " + key + " ";
      const std::string line = child.line_containing(prefix);
      return line.rfind(prefix, 0) == 0 ? std::atoll(line.c_str() + prefix.size()) : -1LL;
    };
    EXPECT_TRUE(publisher->wait_containing("written " + key + " ")) << key;
    const long long written = count(*publisher, "written");
    const long long began = count(*subscriber, "began");
    if (written < 0 || began < 0) {
      ADD_FAILURE() << key << " was not told sent and begun";
      ahead_text += " ?";
      continue;
    }
    ahead.push_back(began - written);
    ahead_text += " " + std::to_string(ahead.back());
  }
  // Ahead of each of root's publications: as many of the user's as root's
  // earlier ones still queued beside it (the broker's queue serves the two
  // in turns), one more, and what one write and the kernel hold towards the
  // subscriber (a few dozen publications; before the broker kept little on
  // the way, the kernel's buffer alone held about 700 of the user's). On
  // the pool, the subscriber also runs the user's callbacks that wait in it
  // while it holds its reading of the broker's connection (from the user's
  // share of its waiting callbacks down to half of it), and then, once it
  // has read root's, those the pool's turns let go first.
  constexpr long long kAheadOnTheWay = 100;
  using ko::msgbus::bound_of;
  using ko::msgbus::cost;
  const auto &waiting = bound_of(cost::waiting_callbacks);
  const long long share = static_cast<long long>(waiting.per_owner / 2 / waiting.actor_share);
  const long long bound = kRoot + 1 + kAheadOnTheWay +
                          (std::string(GetParam()) == "pool" ? share / 2 + pool_bound() : 0);
  std::printf(
      "[ figures  ] root's publications to a root subscriber taking %lld ms for each (%s), "
      "while another user floods it: %zu of %d arrived; the user's begun ahead of each:%s "
      "(bound %lld); root's arrived %lld ms median, %lld ms at most after they were made (idle: "
      "median %lld ms, slowest %lld ms); the broker cut the subscriber %d times and told %d "
      "times of the user's publications it dropped\n",
      kSlowMs, GetParam(), flooded.size(), kRoot, ahead_text.c_str(), bound, median(flooded),
      flooded.empty() ? -1LL : *std::max_element(flooded.begin(), flooded.end()), median(idle),
      *std::max_element(idle.begin(), idle.end()),
      broker->count_containing("that its peer does not take"), broker->count_containing(dropped));
  EXPECT_TRUE(all) << "root's publications were lost";
  for (size_t i = 0; i < ahead.size(); ++i)
    EXPECT_LE(ahead[i], bound) << "root's publication " << i << " waited behind the user's";
  EXPECT_EQ(broker->count_containing("that its peer does not take"), 0)
      << "the broker cut root's subscriber";
  EXPECT_GE(broker->count_containing(dropped), 1) << "the drops were not told";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, SlowRootSubscriber, ::testing::Values("io", "pool"),
                         [](const auto &info) {
                           return std::string(info.param) == "pool" ? "OnThePool" : "OnTheIoThread";
                         });

}  // namespace
