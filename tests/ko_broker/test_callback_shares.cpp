// The work a root process runs for what it receives (a server's handlers,
// a subscriber's callbacks, a client's answers), while an ordinary user
// sends it more of that work than it can do: the user's work waits in its
// turn, bounded by its share, and root's own waits behind a bounded number
// of the user's; and what a root client keeps of what a user's server
// writes while the client awaits its reply is bounded, as is its stop. The user's processes are
// real ones, run by a throwaway account that the test makes (as root; skipped otherwise).
//
// The judgement is by counts, not by the clock: the process under test
// keeps a tally of the flood's work it began (KO_TEST_TALLY, see the test
// peer), and tells for each judged message of root's (or another user's)
// the tally when the message came to it and when its own work began. The
// difference is the flood's work served ahead of it, which the turns bound
// however loaded the machine is. The times are printed as figures only.
//
// The user's publications here go straight to the root subscriber's
// process over the user's own connection to it (which a peer that runs code
// of its own can do), so that they wait in the subscriber's process and
// nowhere else; root's judged ones come the same way, over root's own
// connection. Publications that come through the broker reach a
// subscriber on its one connection to the broker, in whose queue each
// publishing user needs a share of its own for root's publications to pass
// a user's flood; that is the broker's part, not tested here.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_callback_turns.h"
#include "core/msgbus/ko_user_accounts.h"
#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

constexpr long long kCallbackMs = 2;

// How many of one flooding user's callbacks on the i/o thread may begin
// between a message of root's reaching its socket and root's callback: the
// i/o thread gives the user's connection one turn after another, each of
// kPacketsPerTurn packets, a callback counting one packet for every
// kIoTimePerPacket it runs, so that one of these callbacks fills a turn;
// root's connection is read at the loop's next poll, before which the
// user's turn under way when root's message came and one more may run.
constexpr long long kIoBound = 2;
static_assert(kCallbackMs * 1000 >= (ko::msgbus::user_accounts::kPacketsPerTurn - 1) *
                                        ko::msgbus::kIoTimePerPacket.count(),
              "one callback of the test fills a turn of the i/o thread");

// The count of the line "<what> <key> <n>" of a child (-1 when it has
// none).
long long count_told(Child &child, const std::string &what, const std::string &key) {
  const std::string prefix = what + " " + key + " ";
  const std::string line = child.line_containing(prefix);
  if (line.rfind(prefix, 0) != 0) return -1;
  return std::atoll(line.c_str() + prefix.size());
}

// The flood's work that the process began while the judged message key
// waited in it: from its count at from ("arrived", or the writer's
// "written") to the one its own work began with; none when a line is
// missing. A count read after the message came (the writer reads it once
// its write is surely out) may pass the one its work began with.
using Ahead = std::optional<long long>;
Ahead served_ahead(Child &from_child, const std::string &from, Child &process,
                   const std::string &key) {
  const long long before = count_told(from_child, from, key);
  const long long began = count_told(process, "began", key);
  if (before < 0 || began < 0) return std::nullopt;
  return began - before;
}

std::string listed(const std::vector<Ahead> &v) {
  std::string text;
  for (const Ahead &n : v) {
    if (!text.empty()) text += ' ';
    text += n ? std::to_string(*n) : std::string("?");
  }
  return text;
}

// Each count told, and within bound.
void expect_within(const std::vector<Ahead> &counts, long long bound, const std::string &what) {
  for (size_t i = 0; i < counts.size(); ++i) {
    ASSERT_TRUE(counts[i].has_value())
        << what << " " << i << " was not told arriving and beginning";
    EXPECT_LE(*counts[i], bound) << what << " " << i << " waited behind the flood";
  }
}

class CallbackShares : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_setting == nullptr) GTEST_SKIP() << "needs root to make user accounts";
    ASSERT_TRUE(g_setting->first.ready() && g_setting->second.ready()) << "useradd failed";
    broker_ = start_broker(g_setting->tree);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    // What every process said, the broker's log among it.
    for (const auto &[name, child] : children_) {
      std::fprintf(stderr, "---- %s (pid %d):\n", name.c_str(), static_cast<int>(child->pid()));
      for (const std::string &line : child->lines_containing(""))
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (broker_ != nullptr) {
      std::fprintf(stderr, "---- broker:\n");
      for (const std::string &line : broker_->lines_containing(""))
        std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  // The signed peer with args, run as account (as root when null); named
  // for the report of a failure.
  Child &run(const std::string &name, const Account *account, const std::vector<std::string> &args,
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv{g_setting->peer};
    argv.insert(argv.end(), args.begin(), args.end());
    children_.emplace_back(name, std::make_unique<Child>(as_account(account, argv),
                                                         DescriptorLimit{}, std::move(env)));
    return *children_.back().second;
  }
  // A tally file of its own for a process of this test, and the variable
  // that names it.
  static std::string new_tally() {
    static int made = 0;
    return g_setting->tree.root + "/tally" + std::to_string(++made);
  }
  static std::string tally_variable(const std::string &tally) { return "KO_TEST_TALLY=" + tally; }

  // A request of a new process of account (root when null) to service:
  // its key, and in *ms how long it took (-1 when it was not served).
  std::string first_request(const Account *account, const std::string &service, long long *ms) {
    *ms = -1;
    Child &asker = run("asker", account, {"ask-on-signal", service, "60000"});
    if (!asker.wait_line("up", 120000ms)) return "";
    asker.signal(SIGUSR1);
    if (!asker.wait_containing("asked ", 120000ms)) return "";
    int code = -1;
    long long taken = -1;
    std::sscanf(asker.line_containing("asked ").c_str(), "asked %d %lld", &code, &taken);
    asker.signal(SIGTERM);
    EXPECT_TRUE(asker.wait_containing("stopped "));
    EXPECT_EQ(code, KO_OK);
    if (code == KO_OK) *ms = taken;
    return "asked." + std::to_string(asker.pid()) + ".1";
  }
  static const Account *user() { return &g_setting->first; }
  static const Account *other_user() { return &g_setting->second; }

  std::unique_ptr<Child> broker_;
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> children_;
};

// The last number of the line holding prefix that child prints when asked
// with the signal (-1: no such line came).
long long ask_count(Child &child, const std::string &prefix, int signal_number = SIGUSR1) {
  const size_t before = child.lines_containing(prefix).size();
  child.signal(signal_number);
  if (!eventually([&] { return child.lines_containing(prefix).size() > before; }, 30000ms))
    return -1;
  const std::vector<std::string> lines = child.lines_containing(prefix);
  const std::string &line = lines.back();
  return std::atoll(line.substr(line.rfind(' ') + 1).c_str());
}

// Four processes of a user keep 1,500 requests each outstanding to a root
// server whose handler takes 2 ms on the thread pool. The server takes each
// user's requests in turns and no more of the user's than its share: a root
// process's first request, and another user's, each wait behind a bounded
// number of the flood's handlers, while the flood goes on.
TEST_F(CallbackShares, ServersRequestsOfOneUserWaitInTheirTurn) {
  Child &server = run("server", nullptr, {"server", "test.slow", std::to_string(kCallbackMs)},
                      {tally_variable(new_tally())});
  ASSERT_TRUE(server.wait_line("up"));
  long long ms = 0;
  first_request(nullptr, "test.slow", &ms);
  first_request(other_user(), "test.slow", &ms);
  std::vector<long long> idle_root, idle_other;
  for (int i = 0; i < 3; ++i) {
    first_request(nullptr, "test.slow", &ms);
    idle_root.push_back(ms);
    first_request(other_user(), "test.slow", &ms);
    idle_other.push_back(ms);
  }

  constexpr int kFlooders = 4;
  constexpr int kOutstanding = 1500;
  std::vector<Child *> flooders;
  for (int i = 0; i < kFlooders; ++i)
    flooders.push_back(
        &run("flooder", user(), {"service-flood", "test.slow", std::to_string(kOutstanding)}));
  for (Child *f : flooders) {
    ASSERT_TRUE(f->wait_line("flooding", 120000ms));
    ASSERT_TRUE(f->wait_line("ended 100", 120000ms));
  }
  std::vector<long long> before;
  for (Child *f : flooders) before.push_back(ask_count(*f, "report "));
  std::vector<long long> flooded_root, flooded_other;
  std::vector<Ahead> ahead_root, ahead_other;
  for (int i = 0; i < 3; ++i) {
    for (const Account *account : {static_cast<const Account *>(nullptr), other_user()}) {
      const std::string key = first_request(account, "test.slow", &ms);
      (account == nullptr ? flooded_root : flooded_other).push_back(ms);
      EXPECT_TRUE(server.wait_containing("began " + key + " ")) << key;
      (account == nullptr ? ahead_root : ahead_other)
          .push_back(served_ahead(server, "arrived", server, key));
    }
  }
  long long ended = 0;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_TRUE(flooders[i]->running()) << "flooder " << i;
    const long long after = ask_count(*flooders[i], "report ");
    ASSERT_GE(before[i], 0);
    ASSERT_GE(after, before[i]);
    ended += after - before[i];
  }
  const long long bound = pool_bound();
  std::printf(
      "[ figures  ] while %d processes of one user keep %d requests each outstanding to a root "
      "server whose handler takes %lld ms on the pool (%lld of them ended meanwhile): the "
      "flood's handlers begun ahead of a root process's first request %s, of another user's %s "
      "(bound %lld); those requests took %lld ms and %lld ms (idle %lld ms and %lld ms), "
      "medians of 3\n",
      kFlooders, kOutstanding, kCallbackMs, ended, listed(ahead_root).c_str(),
      listed(ahead_other).c_str(), bound, median(flooded_root), median(flooded_other),
      median(idle_root), median(idle_other));
  for (const auto *figures : {&idle_root, &idle_other, &flooded_root, &flooded_other})
    ASSERT_GE(*std::min_element(figures->begin(), figures->end()), 0) << "a request not served";
  EXPECT_GT(ended, 0) << "the flood went on meanwhile";
  expect_within(ahead_root, bound, "root's request");
  expect_within(ahead_other, bound, "the other user's request");
}

// A root subscriber of ev\..* spends 2 ms in its callback for every
// publication, on the thread pool or on the i/o thread. A user's process
// sends it publications straight over its own connection, thousands a
// second, each burst followed by a request it waits for (so that it keeps
// the subscriber as busy as the subscriber lets it). Each of root's
// publications to the subscriber meanwhile waits behind a bounded number
// of the user's callbacks; the subscriber holds a bounded number of the
// user's, and handles every one the user sent in the end.
class SubscriberCallbacks : public CallbackShares,
                            public ::testing::WithParamInterface<const char *> {};

TEST_P(SubscriberCallbacks, OneUsersPublicationsWaitInTheirTurn) {
  const std::string mode = GetParam();
  const std::string tally = new_tally();
  Child &subscriber =
      run("subscriber", nullptr,
          {"slow-subscriber", "ev\\..*", std::to_string(kCallbackMs), mode, "test.sink"},
          {tally_variable(tally)});
  ASSERT_TRUE(subscriber.wait_line("up"));
  // Root's publisher writes to the subscriber's socket, which its bus
  // makes once it has taken the service.
  std::string socket;
  ASSERT_TRUE(
      eventually([&] { return !(socket = g_setting->tree.socket_of(subscriber.pid())).empty(); }));
  constexpr int kRoot = 20;
  // What the flood's callbacks served ahead of each of count publications
  // of a root process, 20 ms apart and each once the one before has begun
  // (none waits behind another of root's), counted from their arrival in the
  // subscriber's router (*from_router) and from their writing into its
  // socket (*from_socket); and each one's time from its sending to its
  // callback, in µs.
  struct Round {
    std::vector<Ahead> from_router, from_socket;
    std::vector<long long> us;
  };
  const auto stamped = [&](const std::string &mark) {
    Child &publisher = run("publisher", nullptr,
                           {"direct-stamped", "test.sink", socket, "ev.root", mark,
                            std::to_string(kRoot), "20", tally});
    Round round;
    EXPECT_TRUE(eventually(
        [&] {
          return subscriber.lines_containing("stamped " + mark + ".").size() == kRoot &&
                 publisher.lines_containing("written " + mark + ".").size() == kRoot;
        },
        180000ms))
        << subscriber.lines_containing("stamped " + mark + ".").size() << " of " << kRoot
        << " arrived, " << publisher.lines_containing("written " + mark + ".").size()
        << " were written";
    for (int i = 0; i < kRoot; ++i) {
      const std::string key = mark + "." + std::to_string(i);
      if (count_told(subscriber, "stamped", key) < 0) continue;
      round.from_router.push_back(served_ahead(subscriber, "arrived", subscriber, key));
      round.from_socket.push_back(served_ahead(publisher, "written", subscriber, key));
      round.us.push_back(count_told(subscriber, "stamped", key));
    }
    publisher.signal(SIGTERM);
    return round;
  };
  ASSERT_EQ(stamped("warm").us.size(), static_cast<size_t>(kRoot));
  const Round idle = stamped("idle");
  ASSERT_EQ(idle.us.size(), static_cast<size_t>(kRoot));
  const long long rss_before = resident_kb(subscriber.pid());

  Child &flooder = run("flooder", user(), {"direct-flood", "test.sink", "ev.flood", "1000"});
  ASSERT_TRUE(flooder.wait_line("flooding", 120000ms));
  // Under way: the subscriber has had a good part of the flood already.
  ASSERT_TRUE(eventually([&] { return ask_count(subscriber, "handled ") >= 2000; }, 120000ms));
  const Round flooded = stamped("flooded");
  const long long rss_flooded = resident_kb(subscriber.pid());
  EXPECT_TRUE(flooder.running());
  flooder.signal(SIGUSR1);
  ASSERT_TRUE(flooder.wait_containing("sent ", 60000ms));
  const long long sent = std::atoll(flooder.line_containing("sent ").substr(5).c_str());
  // Nothing the subscriber took in is lost: it has every one in the end.
  long long handled = -1;
  EXPECT_TRUE(
      eventually([&] { return (handled = ask_count(subscriber, "handled ")) >= sent; }, 300000ms));
  // On the pool, root's publication waits in the subscriber's turns from
  // its arrival in the router; on the i/o thread it waits in its socket
  // while the i/o thread serves the user's connection in turns.
  const bool on_pool = mode == "pool";
  const std::vector<Ahead> &judged = on_pool ? flooded.from_router : flooded.from_socket;
  const long long bound = on_pool ? pool_bound() : kIoBound;
  std::printf(
      "[ figures  ] root's subscriber with callbacks of %lld ms on the %s, while a user's process "
      "sends it publications straight (%lld sent, %lld handled): the user's callbacks begun "
      "ahead of each of root's %d publications, from its arrival in the router: %s; from its "
      "writing into the socket: %s (bound %lld, counted from the %s); root's publications "
      "arrive in %lld us median, %lld us at most (idle %lld us median, %lld us at most); the "
      "subscriber's memory %lld KiB before the flood, %lld KiB in it\n",
      kCallbackMs, on_pool ? "thread pool" : "i/o thread", sent, handled, kRoot,
      listed(flooded.from_router).c_str(), listed(flooded.from_socket).c_str(), bound,
      on_pool ? "router" : "socket", median(flooded.us),
      flooded.us.empty() ? -1 : *std::max_element(flooded.us.begin(), flooded.us.end()),
      median(idle.us), *std::max_element(idle.us.begin(), idle.us.end()), rss_before, rss_flooded);
  ASSERT_EQ(flooded.us.size(), static_cast<size_t>(kRoot)) << "root's publications, all of them";
  EXPECT_EQ(handled, sent);
  expect_within(judged, bound, "root's publication");
}

INSTANTIATE_TEST_SUITE_P(Callbacks, SubscriberCallbacks, ::testing::Values("pool", "io"),
                         [](const auto &info) {
                           return std::string(info.param) == "pool" ? "OnThePool" : "OnTheIoThread";
                         });

// A root client asks a user's server 4,000 times at once, each answer's
// callback taking 2 ms on the thread pool, and once half of them ran, a
// root server once: root's answer waits behind a bounded number of the
// user's answers' callbacks, and all of the user's arrive.
TEST_F(CallbackShares, ClientsAnswersOfOneUserWaitInTheirTurn) {
  // It answers at once on its i/o thread: its answers come faster than
  // the client's callbacks take them.
  Child &users = run("user's server", user(), {"slow-subscriber", "none", "0", "io", "test.user"});
  ASSERT_TRUE(users.wait_line("up"));
  Child &roots = run("root's server", nullptr, {"server", "test.rootsvc"});
  ASSERT_TRUE(roots.wait_line("up"));
  // The user's answers' callbacks begun ahead of root's answer (*ahead), and
  // the time from root's request to its answer's callback, in µs.
  const auto answered_us = [&](int count, Ahead *ahead) {
    Child &client = run("client", nullptr,
                        {"slow-answers", "test.user", std::to_string(count),
                         std::to_string(kCallbackMs), "test.rootsvc"},
                        {tally_variable(new_tally())});
    *ahead = std::nullopt;
    if (!client.wait_containing("answered ", 180000ms)) return -1LL;
    const long long us = std::atoll(client.line_containing("answered ").substr(9).c_str());
    *ahead = served_ahead(client, "arrived", client, "answer");
    EXPECT_TRUE(client.wait_line("answers " + std::to_string(count), 180000ms))
        << "every answer of the user's";
    client.signal(SIGTERM);
    return us;
  };
  Ahead ahead;
  answered_us(0, &ahead);
  std::vector<long long> idle, loaded;
  std::vector<Ahead> loaded_ahead;
  for (int i = 0; i < 3; ++i) idle.push_back(answered_us(0, &ahead));
  constexpr int kAsked = 4000;
  for (int i = 0; i < 3; ++i) {
    loaded.push_back(answered_us(kAsked, &ahead));
    loaded_ahead.push_back(ahead);
  }
  const long long bound = pool_bound();
  std::printf(
      "[ figures  ] a root client with %d answers of a user's server to take, each callback %lld "
      "ms on the pool: the user's callbacks begun ahead of its answer from a root server %s "
      "(bound %lld); that request answered in %lld us (idle %lld us), medians of 3\n",
      kAsked, kCallbackMs, listed(loaded_ahead).c_str(), bound, median(loaded), median(idle));
  for (const auto *figures : {&idle, &loaded})
    ASSERT_GE(*std::min_element(figures->begin(), figures->end()), 0) << "not answered";
  expect_within(loaded_ahead, bound, "root's answer");
}

// A root client that subscribes to ev\..* with a callback of 20 ms on the
// thread pool asks a user's server, which holds the request unanswered and
// has a thread of its own write publications of ev.flood, 16 KiB each,
// straight on the client's connection as fast as the client reads them: no
// bus of the sender bounds them. While the reply is awaited the client
// reads on, so that the reply can come through; of the rest it keeps no
// more than the user's share of its callbacks waiting, and drops what is
// past it (told in its log): after 20,000 of them its memory stays within
// a fixed allowance of what it held before it asked (it would hold the
// whole flood, hundreds of MiB, if it kept all it read). Then either the
// server answers, and the reply arrives; or the client stops meanwhile:
// its stop drops the callbacks that wait for the pool, so that no more
// begin after it began than the pool had at once, where the others would
// all run first, each 20 ms.
class AwaitedReply : public CallbackShares, public ::testing::WithParamInterface<const char *> {};

TEST_P(AwaitedReply, WhatTheServerWritesMeanwhileIsBounded) {
  const bool answered = std::string(GetParam()) == "answers";
  constexpr long long kFlood = 20000;
  constexpr int kPayload = 16 * 1024;
  // What the client's bus, a connection, the share of callbacks of 16 KiB
  // publications and the allocator round them may take over the control.
  constexpr long long kAllowanceKb = 64 * 1024;
  // The pool's four threads had one each when the stop began, and the i/o
  // thread may start a few more before it comes to the stop.
  constexpr long long kBegunStopping = 64;
  Child &server = run("user's server", user(),
                      {"wire-flooding-server", "test.wire", "ev.flood", std::to_string(kPayload)});
  ASSERT_TRUE(server.wait_line("up"));
  // Where the address sanitizer runs, the client gives freed memory back
  // at once, so that its resident size shows what it holds.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asan = std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
                           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  Child &client =
      run("root's client", nullptr, {"subscribed-asker", "test.wire", "300000", "ev\\..*", "20"},
          {asan, "KO_TEST_PEER_LOG=*.Warning"});
  ASSERT_TRUE(client.wait_line("up", 120000ms));
  const long long control_kb = resident_kb(client.pid());
  client.signal(SIGUSR1);
  ASSERT_TRUE(server.wait_line("flooding", 120000ms));
  ASSERT_TRUE(eventually([&] { return ask_count(server, "written ") >= kFlood; }, 300000ms));
  const long long flooded_kb = resident_kb(client.pid());
  EXPECT_EQ(client.count_containing("asked "), 0) << "the reply is still awaited";
  const long long handled = ask_count(client, "handled ", SIGUSR2);
  EXPECT_TRUE(client.wait_containing("dropped", 30000ms)) << "the drops are told";
  long long begun_stopping = -1, stop_ms = -1;
  if (answered) {
    server.signal(SIGUSR2);
    ASSERT_TRUE(client.wait_containing("asked ", 120000ms)) << "the awaited reply";
    EXPECT_EQ(client.line_containing("asked ").rfind("asked 0 ", 0), 0u)
        << client.line_containing("asked ");
  } else {
    client.signal(SIGTERM);
    // Hundreds of seconds where every callback read runs first.
    ASSERT_TRUE(client.wait_containing("stopped ", 300000ms));
    int rc = -1;
    std::sscanf(client.line_containing("stopped ").c_str(), "stopped %d %lld %lld", &rc, &stop_ms,
                &begun_stopping);
    EXPECT_EQ(rc, KO_OK);
    EXPECT_LE(begun_stopping, kBegunStopping) << "callbacks begun after the stop began";
  }
  std::printf(
      "[ figures  ] a root client awaiting a user's server's reply while the server writes "
      "%lld publications of %d bytes down its connection: resident %lld KiB -> %lld KiB (%+lld "
      "KiB), %lld callbacks begun of 20 ms; %s\n",
      kFlood, kPayload, control_kb, flooded_kb, flooded_kb - control_kb, handled,
      answered ? client.line_containing("asked ").c_str()
               : ("stopped in " + std::to_string(stop_ms) + " ms, " +
                  std::to_string(begun_stopping) + " callbacks begun meanwhile")
                     .c_str());
  EXPECT_LE(flooded_kb - control_kb, kAllowanceKb) << "the client keeps what it read";
}

INSTANTIATE_TEST_SUITE_P(Intake, AwaitedReply, ::testing::Values("answers", "stops"),
                         [](const auto &info) {
                           return std::string(info.param) == "answers" ? "ThenTheServerAnswers"
                                                                       : "ThenTheClientStops";
                         });

}  // namespace
