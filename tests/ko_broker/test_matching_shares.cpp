// What the broker's matching of topic filters costs is charged to the user
// who publishes: root's subscriber processes with many ordinary filters get
// every one of root's publications, whether root publishes much itself or
// another user publishes topics they do not want, or topics that cost much
// to match. The accounts are made for the test and removed after it;
// without root the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "ko_broker/unprivileged_harness.h"

namespace {

using namespace kobroker;

// Waits until the broker's log shows the subscription of process s to
// filter.
bool registered(Child &broker, Child &s, const std::string &filter) {
  const std::string by = "by process <" + std::to_string(s.pid()) + ">: <0>";
  const std::string matching = "for <" + filter + ">";
  return eventually(
      [&] {
        for (const std::string &line : broker.lines_containing(by))
          if (line.find(matching) != std::string::npos) return true;
        return false;
      },
      120000ms);
}

// A burst of count publications of topic from a new root process, marked
// mark: how many of them each subscriber got, counted once a publication
// made after them on the same connection has arrived.
std::vector<int> root_burst(std::vector<std::unique_ptr<Child>> &subscribers,
                            const std::string &topic, const std::string &mark, int count) {
  auto publisher = std::make_unique<Child>(
      std::vector<std::string>{g_setting->peer, "burst", topic, mark, std::to_string(count)});
  std::vector<int> got;
  for (auto &s : subscribers) {
    EXPECT_TRUE(s->wait_line("got " + mark + " end", 120000ms)) << mark;
    got.push_back(s->count("got " + mark));
  }
  return got;
}

std::string joined(const std::vector<int> &counts) {
  std::string text;
  for (int n : counts) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

// Root runs subscriber processes with many ordinary filters each; the one
// that root's topic "ev.root" matches is registered last, so that each of
// root's publications is matched against all of them. Root's bursts, each
// from a new root process, reach every subscriber, all of them: idle, while
// another user publishes in bursts a topic that none of the filters wants
// (each of its publications matched against all of them too), and once it
// stopped. Neither root's own volume nor the other user's spends anything
// that root's subscribers need. A burst is counted once a publication made
// after it, on the same connection, has arrived.
TEST_F(UnprivilegedPeers, OrdinaryFiltersGetEveryPublicationOfRootsBursts) {
  const struct {
    int processes;
    int filters;
    int burst;
  } cases[] = {{4, 50, 100}, {4, 200, 200}, {1, 200, 1000}};
  for (const auto &c : cases) {
    const std::string what = std::to_string(c.processes) + " root processes x " +
                             std::to_string(c.filters) + " ordinary filters, bursts of " +
                             std::to_string(c.burst);
    SCOPED_TRACE(what);
    auto broker = start_broker(tree(), {"--log", "*.Info|broker.Debug"});
    std::vector<std::unique_ptr<Child>> subscribers;
    for (int i = 0; i < c.processes; ++i)
      subscribers.push_back(
          run_peer(nullptr, {"subscribers-last", std::to_string(c.filters), "ev\\.root"}));
    for (auto &s : subscribers) {
      ASSERT_TRUE(s->wait_line("up", 120000ms));
      const std::string by = "by process <" + std::to_string(s->pid()) + ">: <0>";
      ASSERT_TRUE(registered(*broker, *s, "ev\\.root"))
          << broker->count_containing(by) << " registrations seen";
      // The bus may send registrations again (a change of the discovery
      // file): what counts is the order in which each filter came first.
      std::set<std::string> before;
      for (const std::string &line : broker->lines_containing(by)) {
        if (line.find("for <ev\\.root>") != std::string::npos) break;
        // The test peer's own filters ("ev\\.root\\.n<i>"); the bus's own
        // subscription comes too.
        const size_t at = line.find(" for <ev\\.root\\.n");
        if (at != std::string::npos) before.insert(line.substr(at, line.find("> by", at) - at));
      }
      EXPECT_EQ(before.size(), static_cast<size_t>(c.filters - 1))
          << "the filter that matches is the last one looked at";
    }
    {
      auto warm = run_peer(nullptr, {"publisher", "ev.root", "warm"});
      for (auto &s : subscribers) ASSERT_TRUE(s->wait_line("got warm"));
    }
    int bursts = 0;
    // A burst from a new root process: how many of its publications the
    // subscribers got in all, and in *ms how long until the last one had it.
    const auto burst = [&](long long *ms) {
      const std::string mark = "burst" + std::to_string(bursts++);
      const auto start = std::chrono::steady_clock::now();
      const std::vector<int> got = root_burst(subscribers, "ev.root", mark, c.burst);
      *ms = ms_since(start);
      return std::accumulate(got.begin(), got.end(), 0);
    };
    const int all = c.processes * c.burst;
    long long idle_ms[2] = {}, loaded_ms[2] = {}, after_ms = 0;
    const int idle[2] = {burst(&idle_ms[0]), burst(&idle_ms[1])};
    int loaded[2] = {};
    {
      auto flooder =
          run_program_as(g_setting->first, at_lowest_priority({"flood-publisher", "ev.other"}));
      ASSERT_TRUE(flooder->wait_line("up"));
      for (int i = 0; i < 2; ++i) loaded[i] = burst(&loaded_ms[i]);
      EXPECT_TRUE(flooder->running());
    }
    const int after = burst(&after_ms);
    std::printf(
        "[ figures  ] %s: delivered idle %d and %d of %d (%lld, %lld ms); while another user "
        "bursts a topic none of them wants %d and %d (%lld, %lld ms); after it %d (%lld ms)\n",
        what.c_str(), idle[0], idle[1], all, idle_ms[0], idle_ms[1], loaded[0], loaded[1],
        loaded_ms[0], loaded_ms[1], after, after_ms);
    EXPECT_EQ(idle[0], all);
    EXPECT_EQ(idle[1], all);
    EXPECT_EQ(loaded[0], all) << "while another user publishes";
    EXPECT_EQ(loaded[1], all) << "while another user publishes";
    EXPECT_EQ(after, all) << "once the other user stopped";
    EXPECT_EQ(broker->count_containing("spent their time"), 0)
        << broker->line_containing("spent their time");
    if (HasFailure()) {
      // What the broker told besides registrations, the last of it, and
      // what the subscribers said besides their publications.
      std::vector<std::string> told;
      for (const std::string &line : broker->lines_containing(""))
        if (line.find("subscriber request") == std::string::npos) told.push_back(line);
      for (size_t i = told.size() > 200 ? told.size() - 200 : 0; i < told.size(); ++i)
        std::fprintf(stderr, "broker: %s\n", told[i].c_str());
      for (auto &s : subscribers)
        for (const std::string &line : s->lines_containing(""))
          if (line.rfind("got ", 0) != 0)
            std::fprintf(stderr, "subscriber %d: %s\n", static_cast<int>(s->pid()), line.c_str());
    }
  }
}

// One publication of another user whose topic costs much to match against
// an ordinary filter of root's subscriber processes (ev. and 3,000 letters
// and done, which ev\..*\.done backtracks over to the end) meters those
// processes for that user's publications only: root's own bursts to them
// arrive whole right after it, and while the user goes on publishing such
// topics; if a pair runs out of matching time, it is the user's. Each
// process holds 10 filters, ev\..*\.done\.n1 to ev\..*\.done\.n9 and last
// ev\..*\.done, which root's topic ev.root.done meets; a fifth root process
// that wants the user's topic tells when the broker has matched it.
TEST_F(UnprivilegedPeers, AnotherUsersCostlyTopicMetersOnlyThatUsersPublications) {
  constexpr int kProcesses = 4, kBurst = 400;
  const std::string filter = "ev\\..*\\.done";
  const std::string topic = "ev.root.done";
  const std::string costly = "ev." + std::string(3000, 'a') + "done";
  auto broker = start_broker(tree(), {"--log", "*.Info|broker.Debug"});
  std::vector<std::unique_ptr<Child>> subscribers;
  for (int i = 0; i < kProcesses; ++i)
    subscribers.push_back(run_peer(nullptr, {"subscribers-last", "10", filter}));
  auto witness = run_peer(nullptr, {"subscriber", "ev\\.a+done"});
  ShowOnFailure show;
  show.add("the broker", broker.get());
  for (auto &s : subscribers) {
    ASSERT_TRUE(s->wait_line("up", 120000ms));
    ASSERT_TRUE(registered(*broker, *s, filter));
  }
  ASSERT_TRUE(witness->wait_line("up", 120000ms));
  ASSERT_TRUE(registered(*broker, *witness, "ev\\.a+done"));
  {
    auto warm = run_peer(nullptr, {"publisher", topic, "warm"});
    for (auto &s : subscribers) ASSERT_TRUE(s->wait_line("got warm"));
  }
  const std::vector<int> idle = root_burst(subscribers, topic, "idle", kBurst);
  {
    auto once = run_peer(&g_setting->first, {"publisher", costly, "costly", "1"});
    ASSERT_TRUE(witness->wait_line("got costly", 120000ms));
  }
  const std::vector<int> after_one = root_burst(subscribers, topic, "after", kBurst);
  std::vector<int> flooded;
  {
    // One every 100 ms, each sent as it is made (a flood's own connection
    // may not be admitted on a loaded machine while its lookups pile up).
    auto user = run_peer(&g_setting->first, {"publisher", costly, "again"});
    ASSERT_TRUE(witness->wait_line("got again", 120000ms));
    flooded = root_burst(subscribers, topic, "flooded", kBurst);
    EXPECT_TRUE(user->running());
  }
  const std::string user_pair =
      "on publications of user <" + std::to_string(g_setting->first.uid) + ">";
  std::printf(
      "[ figures  ] %d root processes x 10 ordinary filters, root's bursts of %d: idle %s; "
      "after one costly topic of another user %s; while that user goes on publishing it %s (%d "
      "of those reached a root process that wants them; pairs out of matching time told %d "
      "times, the user's %d)\n",
      kProcesses, kBurst, joined(idle).c_str(), joined(after_one).c_str(), joined(flooded).c_str(),
      witness->count("got again"), broker->count_containing("spent their time"),
      broker->count_containing(user_pair));
  const std::vector<int> all(kProcesses, kBurst);
  EXPECT_EQ(idle, all);
  EXPECT_EQ(after_one, all) << "after one costly topic of another user";
  EXPECT_EQ(flooded, all) << "while another user goes on publishing costly topics";
  EXPECT_EQ(broker->count_containing("spent their time"), broker->count_containing(user_pair))
      << "another pair ran out: " << broker->line_containing("spent their time");
}

}  // namespace
