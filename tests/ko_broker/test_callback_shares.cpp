// The work a root process runs for what it receives (a server's handlers,
// a subscriber's callbacks, a client's answers), while an ordinary user
// sends it more of that work than it can do: the user's work waits in its
// turn, bounded by its share, and root's own is served about as fast as
// when nobody floods; and what a root client keeps of what a user's server
// writes while the client awaits its reply is bounded, as is its stop. The
// user's processes are real ones, run by a throwaway account that the test
// makes (as root; skipped otherwise).
//
// The user's publications here go straight to the root subscriber's
// process over the user's own connection to it (which a peer that runs code
// of its own can do), so that they wait in the subscriber's process and
// nowhere else. Publications that come through the broker reach a
// subscriber on its one connection to the broker, in whose queue each
// publishing user needs a share of its own for root's publications to pass
// a user's flood; that is the broker's part, not tested here.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ko_broker/process_harness.h"
#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

// A root process's callback for a publication waits behind at most one of
// a flood's callbacks in each turn and those already on the thread pool
// (four threads): what five of the subscriber's 2 ms callbacks cost is
// allowed beside ten times the idle time.
constexpr long long kCallbackMs = 2;
constexpr long long kAllowedBehindUs = 5 * kCallbackMs * 1000;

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
  // env: variables it gets beside the test's own.
  Child &run(const std::string &name, const Account *account, const std::vector<std::string> &args,
             const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv{g_setting->peer};
    argv.insert(argv.end(), args.begin(), args.end());
    children_.emplace_back(
        name, std::make_unique<Child>(as_account(account, argv), DescriptorLimit{}, env));
    return *children_.back().second;
  }
  // The first request of a new process of account (root when null) to
  // service, in ms; -1 when it was not served.
  long long first_request_ms(const Account *account, const std::string &service) {
    Child &asker = run("asker", account, {"ask-on-signal", service, "60000"});
    if (!asker.wait_line("up", 120000ms)) return -1;
    asker.signal(SIGUSR1);
    if (!asker.wait_containing("asked ", 120000ms)) return -1;
    int code = -1;
    long long ms = -1;
    std::sscanf(asker.line_containing("asked ").c_str(), "asked %d %lld", &code, &ms);
    asker.signal(SIGTERM);
    EXPECT_TRUE(asker.wait_containing("stopped "));
    EXPECT_EQ(code, KO_OK);
    return code == KO_OK ? ms : -1;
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
// process's first request, and another user's, are served about as fast as
// when nobody floods, while most of the flood's requests still wait.
TEST_F(CallbackShares, ServersRequestsOfOneUserWaitInTheirTurn) {
  Child &server = run("server", nullptr, {"server", "test.slow", std::to_string(kCallbackMs)});
  ASSERT_TRUE(server.wait_line("up"));
  first_request_ms(nullptr, "test.slow");
  first_request_ms(other_user(), "test.slow");
  std::vector<long long> idle_root, idle_other;
  for (int i = 0; i < 3; ++i) {
    idle_root.push_back(first_request_ms(nullptr, "test.slow"));
    idle_other.push_back(first_request_ms(other_user(), "test.slow"));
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
  for (int i = 0; i < 3; ++i) {
    flooded_root.push_back(first_request_ms(nullptr, "test.slow"));
    flooded_other.push_back(first_request_ms(other_user(), "test.slow"));
  }
  long long ended = 0;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_TRUE(flooders[i]->running()) << "flooder " << i;
    const long long after = ask_count(*flooders[i], "report ");
    ASSERT_GE(before[i], 0);
    ASSERT_GE(after, before[i]);
    ended += after - before[i];
  }
  std::printf(
      "[ figures  ] while %d processes of one user keep %d requests each outstanding to a root "
      "server whose handler takes %lld ms on the pool (%lld of them ended meanwhile): a root "
      "process's first request %lld ms (idle %lld ms), another user's %lld ms (idle %lld ms), "
      "medians of 3\n",
      kFlooders, kOutstanding, kCallbackMs, ended, median(flooded_root), median(idle_root),
      median(flooded_other), median(idle_other));
  for (const auto *figures : {&idle_root, &idle_other, &flooded_root, &flooded_other})
    ASSERT_GE(*std::min_element(figures->begin(), figures->end()), 0) << "a request not served";
  EXPECT_GT(ended, 0) << "the flood went on meanwhile";
  EXPECT_LE(median(flooded_root), 10 * median(idle_root)) << "root's request";
  EXPECT_LE(median(flooded_other), 10 * median(idle_other)) << "another user's request";
}

// A root subscriber of ev\..* spends 2 ms in its callback for every
// publication, on the thread pool or on the i/o thread. A user's process
// sends it publications straight over its own connection, thousands a
// second, each burst followed by a request it waits for (so that it keeps
// the subscriber as busy as the subscriber lets it). Root's publications to
// the subscriber meanwhile each arrive about as fast as when nobody floods;
// the subscriber holds a bounded number of the user's, and handles every
// one the user sent in the end.
class SubscriberCallbacks : public CallbackShares,
                            public ::testing::WithParamInterface<const char *> {};

TEST_P(SubscriberCallbacks, OneUsersPublicationsWaitInTheirTurn) {
  const std::string mode = GetParam();
  Child &subscriber =
      run("subscriber", nullptr,
          {"slow-subscriber", "ev\\..*", std::to_string(kCallbackMs), mode, "test.sink"});
  ASSERT_TRUE(subscriber.wait_line("up"));
  // The delays of a root process's count publications, 20 ms apart.
  const auto stamped = [&](const std::string &mark) {
    Child &publisher =
        run("publisher", nullptr, {"stamped-publisher", "ev.root", mark, "20", "20"});
    std::vector<long long> us;
    EXPECT_TRUE(eventually(
        [&] { return subscriber.lines_containing("stamped " + mark + " ").size() == 20; },
        180000ms))
        << subscriber.lines_containing("stamped " + mark + " ").size() << " of 20 arrived";
    for (const std::string &line : subscriber.lines_containing("stamped " + mark + " ")) {
      int i = 0;
      long long delay = 0;
      if (std::sscanf(line.c_str() + ("stamped " + mark + " ").size(), "%d %lld", &i, &delay) == 2)
        us.push_back(delay);
    }
    publisher.signal(SIGTERM);
    return us;
  };
  ASSERT_EQ(stamped("warm").size(), 20u);
  const std::vector<long long> idle = stamped("idle");
  ASSERT_EQ(idle.size(), 20u);
  const long long rss_before = resident_kb(subscriber.pid());

  Child &flooder = run("flooder", user(), {"direct-flood", "test.sink", "ev.flood", "1000"});
  ASSERT_TRUE(flooder.wait_line("flooding", 120000ms));
  // Under way: the subscriber has had a good part of the flood already.
  ASSERT_TRUE(eventually([&] { return ask_count(subscriber, "handled ") >= 2000; }, 120000ms));
  const std::vector<long long> flooded = stamped("flooded");
  const long long rss_flooded = resident_kb(subscriber.pid());
  EXPECT_TRUE(flooder.running());
  flooder.signal(SIGUSR1);
  ASSERT_TRUE(flooder.wait_containing("sent ", 60000ms));
  const long long sent = std::atoll(flooder.line_containing("sent ").substr(5).c_str());
  // Nothing the subscriber took in is lost: it has every one in the end.
  long long handled = -1;
  EXPECT_TRUE(
      eventually([&] { return (handled = ask_count(subscriber, "handled ")) >= sent; }, 300000ms));
  const long long idle_median = median(idle);
  std::printf(
      "[ figures  ] root's subscriber with callbacks of %lld ms on the %s, while a user's process "
      "sends it publications straight (%lld sent, %lld handled): root's 20 publications arrive in "
      "%lld us median, %lld us at most (idle %lld us median, %lld us at most); the subscriber's "
      "memory %lld KiB before the flood, %lld KiB in it\n",
      kCallbackMs, mode == "pool" ? "thread pool" : "i/o thread", sent, handled, median(flooded),
      flooded.empty() ? -1 : *std::max_element(flooded.begin(), flooded.end()), idle_median,
      *std::max_element(idle.begin(), idle.end()), rss_before, rss_flooded);
  ASSERT_EQ(flooded.size(), 20u) << "root's publications, all of them";
  EXPECT_EQ(handled, sent);
  // Each against the slowest idle delivery (a loaded machine delays one
  // now and then, idle too), and their middle against the idle middle.
  const long long idle_max = *std::max_element(idle.begin(), idle.end());
  EXPECT_LE(median(flooded), 10 * idle_median + kAllowedBehindUs) << "root's publications";
  for (size_t i = 0; i < flooded.size(); ++i)
    EXPECT_LE(flooded[i], 10 * idle_max + kAllowedBehindUs) << "root's publication " << i;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, SubscriberCallbacks, ::testing::Values("pool", "io"),
                         [](const auto &info) {
                           return std::string(info.param) == "pool" ? "OnThePool" : "OnTheIoThread";
                         });

// A root client asks a user's server 4,000 times at once, each answer's
// callback taking 2 ms on the thread pool, and once half of them ran, a
// root server once: root's answer is not queued behind the user's, which
// all arrive.
TEST_F(CallbackShares, ClientsAnswersOfOneUserWaitInTheirTurn) {
  // It answers at once on its i/o thread: its answers come faster than
  // the client's callbacks take them.
  Child &users = run("user's server", user(), {"slow-subscriber", "none", "0", "io", "test.user"});
  ASSERT_TRUE(users.wait_line("up"));
  Child &roots = run("root's server", nullptr, {"server", "test.rootsvc"});
  ASSERT_TRUE(roots.wait_line("up"));
  // The time from root's request to its answer's callback, in µs.
  const auto answered_us = [&](int count) {
    Child &client = run("client", nullptr,
                        {"slow-answers", "test.user", std::to_string(count),
                         std::to_string(kCallbackMs), "test.rootsvc"});
    if (!client.wait_containing("answered ", 180000ms)) return -1LL;
    const long long us = std::atoll(client.line_containing("answered ").substr(9).c_str());
    EXPECT_TRUE(client.wait_line("answers " + std::to_string(count), 180000ms))
        << "every answer of the user's";
    client.signal(SIGTERM);
    return us;
  };
  answered_us(0);
  std::vector<long long> idle, loaded;
  for (int i = 0; i < 3; ++i) idle.push_back(answered_us(0));
  constexpr int kAsked = 4000;
  for (int i = 0; i < 3; ++i) loaded.push_back(answered_us(kAsked));
  std::printf(
      "[ figures  ] a root client with %d answers of a user's server to take, each callback %lld "
      "ms on the pool: its request to a root server answered in %lld us (idle %lld us), medians "
      "of 3\n",
      kAsked, kCallbackMs, median(loaded), median(idle));
  for (const auto *figures : {&idle, &loaded})
    ASSERT_GE(*std::min_element(figures->begin(), figures->end()), 0) << "not answered";
  EXPECT_LE(median(loaded), 10 * median(idle) + kAllowedBehindUs);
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
