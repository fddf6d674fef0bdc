// The broker's books: which registrations are taken, which are refused, and
// what a discover answers, over a made-up view of processes and sockets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/ko_broker/ko_broker_registry.h"
#include "apps/ko_broker/ko_broker_services.h"
#include "core/msgbus/ko_message_internal.h"
#include "ko/ko_regex.h"
#include "ko/ko_result.h"

namespace {

using ko::broker::registry;
using ko::broker::sender;

constexpr const char *kFolder = "/root/var/Quarno/.msgbus/";
constexpr int64_t kBroker = 100;

struct FakeOs final : ko::broker::os_view {
  std::map<std::string, int32_t> sockets;  // path -> owner
  std::map<std::string, uint64_t> inodes;  // path -> file number (0 when not listed)
  std::map<int64_t, uint64_t> processes;   // pid -> start time
  bool blind = false;                      // every look fails (no descriptor left)
  bool socket_at(const std::string &path, ko::broker::socket_file *file) const override {
    auto it = sockets.find(path);
    if (it == sockets.end()) return false;
    auto inode = inodes.find(path);
    *file = ko::broker::socket_file{it->second, 7, inode != inodes.end() ? inode->second : 0};
    return true;
  }
  ko::broker::liveness process_start_time(int64_t pid, uint64_t *t) const override {
    if (blind) return ko::broker::liveness::unknown;
    auto it = processes.find(pid);
    if (it == processes.end()) return ko::broker::liveness::gone;
    *t = it->second;
    return ko::broker::liveness::running;
  }
};

std::string pipe_of(int64_t pid, const char *tail = "0x1_7") {
  return std::string(kFolder) + ko::broker::kPipePrefix + std::to_string(pid) + "." + tail;
}

class Books : public ::testing::Test {
 protected:
  Books() : books(kFolder, kBroker, os) {
    os.processes = {{kBroker, 1}, {200, 2}, {300, 3}};
    os.sockets = {{pipe_of(kBroker), 0}, {pipe_of(200), 1000}, {pipe_of(300), 1001}};
  }
  FakeOs os;
  registry books;
  const sender broker{kBroker, 0};
  const sender a{200, 1000};
  const sender b{300, 1001};
};

TEST_F(Books, ServiceRegistrationChecks) {
  const std::string a_pipe = pipe_of(200);
  const std::string long_pipe = std::string(kFolder) + ko::broker::kPipePrefix + "200." +
                                std::string(ko::broker::kMaxSocketPath, 'x');
  os.sockets[long_pipe] = 1000;
  const std::string nested = std::string(kFolder) + "sub/" + ko::broker::kPipePrefix + "200.x";
  os.sockets[nested] = 1000;
  const std::string dotted = std::string(kFolder) + "../" + ko::broker::kPipePrefix + "200.x";
  os.sockets[dotted] = 1000;
  const std::string other_pid_name = pipe_of(2000);  // "2000" begins with "200"
  os.sockets[other_pid_name] = 1000;
  struct Case {
    const char *what;
    sender from;
    const char *name;
    std::string pipe;
    const char *host;
    int rc;
  };
  const Case cases[] = {
      {"own pipe", a, "svc.a", a_pipe, "localhost", KO_OK},
      {"another process's pipe", b, "svc.b", a_pipe, "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"a pipe of another user", sender{200, 1001}, "svc.c", a_pipe, "localhost",
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"a pid whose digits begin the owner's", a, "svc.d", other_pid_name, "localhost",
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"a path outside the bus folder", a, "svc.e",
       "/tmp/" + std::string(ko::broker::kPipePrefix) + "200.x", "localhost",
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"a path in a sub-folder", a, "svc.f", nested, "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"a path with ..", a, "svc.g", dotted, "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"a path past the socket address", a, "svc.h", long_pipe, "localhost",
       KO_ERROR_MSGBUS_UNTRUSTED},
      {"no socket there", a, "svc.i", pipe_of(200, "gone"), "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"a remote host", a, "svc.j", a_pipe, "example.org", KO_ERROR_BAD_ARGUMENT},
      {"no pipe", a, "svc.k", "", "localhost", KO_ERROR_BAD_ARGUMENT},
      {"the name service from another process", a, "ko.msgbus.name_service.service", a_pipe,
       "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"the pubsub service from another process", a, "ko.msgbus.pubsub_service.service", a_pipe,
       "localhost", KO_ERROR_MSGBUS_UNTRUSTED},
      {"the name service from the broker", broker, "ko.msgbus.name_service.service",
       pipe_of(kBroker), "localhost", KO_OK},
      {"a name held by another running process", b, "svc.a", pipe_of(300), "localhost",
       KO_ERROR_CONDITION_FAILED},
      {"the same process again", a, "svc.a", a_pipe, "localhost", KO_OK},
  };
  for (const Case &c : cases)
    EXPECT_EQ(books.register_service(c.from, c.name, c.pipe.c_str(), c.host, "prod"), c.rc)
        << c.what;
  EXPECT_EQ(books.service_count(), 2u);
  const auto *found = books.discover("svc.a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, 200);
  EXPECT_EQ(found->socket_path, a_pipe);
}

TEST_F(Books, OnlyLiveHoldersAreAnsweredAndOwnersUnregister) {
  ASSERT_EQ(books.register_service(a, "svc", pipe_of(200).c_str(), "localhost", "p"), KO_OK);
  EXPECT_EQ(books.unregister_service(b, "svc"), KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(books.unregister_service(a, "other"), KO_ERROR_NOT_FOUND);

  // The process ends and its pid comes back for another program: the entry
  // is not that program's.
  os.processes[200] = 99;
  EXPECT_EQ(books.discover("svc"), nullptr);
  EXPECT_EQ(books.service_count(), 0u);

  // A dead holder does not keep a name from a new process.
  os.processes[200] = 2;
  ASSERT_EQ(books.register_service(a, "svc", pipe_of(200).c_str(), "localhost", "p"), KO_OK);
  os.processes.erase(200);
  EXPECT_EQ(books.register_service(b, "svc", pipe_of(300).c_str(), "localhost", "p"), KO_OK);
  ASSERT_NE(books.discover("svc"), nullptr);
  EXPECT_EQ(books.discover("svc")->pid, 300);
  EXPECT_EQ(books.unregister_service(b, "svc"), KO_OK);
  EXPECT_EQ(books.discover("svc"), nullptr);
}

// A discover answers a path only while it holds the socket file that was
// registered there: the socket's owner may have put a link (no socket), a
// socket moved from elsewhere (another file) or a socket of another user in
// its place since. The entry itself stays its process's.
TEST_F(Books, DiscoverAnswersOnlyTheSocketThatWasRegistered) {
  struct Case {
    const char *what;
    std::function<void(FakeOs &, const std::string &)> change;
    bool answered;
  };
  const Case cases[] = {
      {"unchanged", [](FakeOs &, const std::string &) {}, true},
      {"a link or another file in its place",
       [](FakeOs &os, const std::string &pipe) { os.sockets.erase(pipe); }, false},
      {"another socket moved over it",
       [](FakeOs &os, const std::string &pipe) { os.inodes[pipe] = 99; }, false},
      {"a socket of another user",
       [](FakeOs &os, const std::string &pipe) { os.sockets[pipe] = 1001; }, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "svc." + std::to_string(++n);
    const std::string pipe = pipe_of(200, name.c_str());
    os.sockets[pipe] = 1000;
    os.inodes[pipe] = 10 + n;
    ASSERT_EQ(books.register_service(a, name.c_str(), pipe.c_str(), "localhost", "p"), KO_OK);
    c.change(os, pipe);
    EXPECT_EQ(books.discover(name.c_str()) != nullptr, c.answered) << c.what;
    EXPECT_EQ(books.register_service(b, name.c_str(), pipe_of(300).c_str(), "localhost", "p"),
              KO_ERROR_CONDITION_FAILED)
        << c.what << ": the name stays with its running process";
  }
  // The process registers the socket now at its path (its pipe server was
  // started again): that one is answered.
  const std::string pipe = pipe_of(200, "svc.3");
  ASSERT_EQ(books.register_service(a, "svc.3", pipe.c_str(), "localhost", "p"), KO_OK);
  ASSERT_NE(books.discover("svc.3"), nullptr);
  EXPECT_EQ(books.discover("svc.3")->socket_path, pipe);
}

// A process that cannot be looked at (the broker ran out of descriptors)
// is not a process that ended: nothing is dropped or taken over meanwhile.
TEST_F(Books, AnUnknownLivenessKeepsEveryEntry) {
  ASSERT_EQ(books.register_service(a, "svc", pipe_of(200).c_str(), "localhost", "p"), KO_OK);
  ASSERT_EQ(books.register_service(broker, "ko.msgbus.name_service.service",
                                   pipe_of(kBroker).c_str(), "localhost", "p"),
            KO_OK);
  os.blind = true;
  ASSERT_NE(books.discover("svc"), nullptr);
  EXPECT_NE(books.discover("ko.msgbus.name_service.service"), nullptr);
  EXPECT_EQ(books.register_service(b, "svc", pipe_of(300).c_str(), "localhost", "p"),
            KO_ERROR_MSGBUS_IO)
      << "the sender itself cannot be looked at: try again";
  EXPECT_EQ(books.register_subscriber(b, "t", "0", "localhost"), KO_ERROR_MSGBUS_IO);
  os.blind = false;
  EXPECT_EQ(books.register_service(b, "svc", pipe_of(300).c_str(), "localhost", "p"),
            KO_ERROR_CONDITION_FAILED);
  ASSERT_NE(books.discover("svc"), nullptr);
  EXPECT_EQ(books.discover("svc")->pid, 200);
  EXPECT_EQ(books.service_count(), 2u);
}

TEST_F(Books, NamesAreBoundedInLengthAndCount) {
  const std::string longest(ko::broker::kMaxNameLength, 'n');
  std::string too_long = longest;
  too_long.push_back('n');
  const std::string pipe = pipe_of(200);
  EXPECT_EQ(books.register_service(a, longest.c_str(), pipe.c_str(), "localhost", "p"), KO_OK);
  EXPECT_EQ(books.register_service(a, too_long.c_str(), pipe.c_str(), "localhost", "p"),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(books.register_subscriber(a, too_long.c_str(), "0", "localhost"),
            KO_ERROR_BAD_ARGUMENT);
  for (size_t i = 1; i < ko::broker::kMaxEntriesPerProcess; ++i) {
    std::string topic(1, 't');
    topic.append(std::to_string(i));
    ASSERT_EQ(books.register_subscriber(a, topic.c_str(), "0", "localhost"), KO_OK);
  }
  EXPECT_EQ(books.register_service(a, "one.more", pipe.c_str(), "localhost", "p"),
            KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(books.register_subscriber(a, "one.more", "0", "localhost"), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(books.register_subscriber(a, "t1", "0", "localhost"), KO_OK)
      << "a repeated registration is no new entry";
  EXPECT_EQ(books.register_subscriber(b, "t1", "0", "localhost"), KO_OK)
      << "the count is per process";
}

TEST_F(Books, LinkDownDropsEverythingOfThatProcess) {
  ASSERT_EQ(books.register_service(a, "one", pipe_of(200).c_str(), "localhost", "p"), KO_OK);
  ASSERT_EQ(books.register_service(a, "two", pipe_of(200).c_str(), "localhost", "p"), KO_OK);
  ASSERT_EQ(books.register_service(b, "three", pipe_of(300).c_str(), "localhost", "p"), KO_OK);
  ASSERT_EQ(books.register_subscriber(a, "t.*", "0", "localhost"), KO_OK);
  ASSERT_EQ(books.register_subscriber(b, "t.*", pipe_of(300).c_str(), "localhost"), KO_OK);
  books.drop_process(200);
  EXPECT_EQ(books.discover("one"), nullptr);
  EXPECT_EQ(books.discover("two"), nullptr);
  EXPECT_NE(books.discover("three"), nullptr);
  EXPECT_EQ(books.subscriber_count(), 1u);
}

TEST_F(Books, SubscriberRegistrationChecks) {
  EXPECT_EQ(books.register_subscriber(a, "topic", "0", "localhost"), KO_OK);
  EXPECT_EQ(books.register_subscriber(a, "topic", "0", "localhost"), KO_OK);
  EXPECT_EQ(books.subscriber_count(), 1u) << "a repeated registration is no second entry";
  EXPECT_EQ(books.register_subscriber(b, "topic", pipe_of(200).c_str(), "localhost"),
            KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(books.register_subscriber(b, "topic", "0", "remote"), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(books.unregister_subscriber(b, "topic"), KO_ERROR_NOT_FOUND)
      << "another process's filter stays";
  EXPECT_EQ(books.unregister_subscriber(a, "topic"), KO_OK);
  EXPECT_EQ(books.subscriber_count(), 0u);
}

// A publication goes to the processes with a filter that matches its whole
// topic; unregistering or a link-down drops the filter.
TEST_F(Books, FiltersChooseTheProcessesAPublicationGoesTo) {
  ASSERT_EQ(books.register_subscriber(a, "pay\\.(roll|slip)", "0", "localhost"), KO_OK);
  ASSERT_EQ(books.register_subscriber(b, "other", "0", "localhost"), KO_OK);
  EXPECT_EQ(books.register_subscriber(b, "pay(", "0", "localhost"), KO_ERROR_REGEX_COMPILE);
  const struct {
    int64_t pid;
    const char *topic;
    bool wanted;
  } cases[] = {
      {200, "pay.roll", true},   {200, "pay.slip", true},  {200, "pay.rolls", false},
      {200, "xpay.roll", false}, {200, "payxroll", false}, {300, "pay.roll", false},
      {300, "other", true},      {400, "other", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(books.wants(c.pid, c.topic), c.wanted) << c.pid << " " << c.topic;
  ASSERT_EQ(books.unregister_subscriber(a, "pay\\.(roll|slip)"), KO_OK);
  EXPECT_FALSE(books.wants(200, "pay.roll"));
  books.drop_process(300);
  EXPECT_FALSE(books.wants(300, "other"));
}

// Filters that backtrack exponentially on a topic, as many as four
// processes of one user may hold, matched with the system's clocks: each
// one gives up soon and counts as not matching, publication after
// publication, while the ordinary filters of another user and of another
// process of the same user keep matching beside them. (What one such
// publication costs is measured in bench/ko_broker.)
TEST_F(Books, BacktrackingFiltersOfManyProcessesLeaveOrdinaryFiltersMatching) {
  const std::string worst = std::string(60, 'a') + "c";
  const char *kFilter = "(.*a){12}";
  std::vector<sender> attackers;
  for (int64_t pid = 201; pid <= 204; ++pid) {
    os.processes[pid] = static_cast<uint64_t>(pid);
    attackers.push_back({pid, 1000});
    for (size_t i = 0; i < ko::broker::kMaxEntriesPerProcess; ++i) {
      const std::string filter = std::string(kFilter) + "|n" + std::to_string(i);
      ASSERT_EQ(books.register_subscriber(attackers.back(), filter.c_str(), "0", "localhost"),
                KO_OK);
    }
  }
  const sender same_user{205, 1000};
  os.processes[same_user.pid] = 5;
  ASSERT_EQ(books.register_subscriber(same_user, "a+c", "0", "localhost"), KO_OK);
  ASSERT_EQ(books.register_subscriber(b, "a+c", "0", "localhost"), KO_OK);
  for (int i = 0; i < 20; ++i) {
    for (const sender &s : attackers) EXPECT_FALSE(books.wants(s.pid, worst.c_str(), 0)) << i;
    EXPECT_TRUE(books.wants(same_user.pid, worst.c_str(), 0)) << i;
    EXPECT_TRUE(books.wants(b.pid, worst.c_str(), 0)) << i;
  }
}

// Clocks that tests move: each reading of busy_ns() adds step to it, the
// cost of whatever ran since the last reading; a spike is added once, to
// the spike_in-th reading from now, as when the machine took the thread
// away once.
struct FakeClock final : ko::broker::match_clock {
  uint64_t wall = 1'000'000'000;
  mutable uint64_t busy = 0;
  uint64_t spike = 0;
  mutable int spike_in = 0;
  uint64_t step = 0;
  uint64_t wall_ns() const override { return wall; }
  uint64_t busy_ns() const override {
    busy += step;
    if (spike_in > 0 && --spike_in == 0) busy += spike;
    return busy;
  }
};

// A process that is not metered is never held back, however much it is
// charged; it is metered once looking at its filters cost more than
// kCostlyNs twice in a row. Metered processes spend the share of their pair
// of users (publisher, subscriber): a burst, then a tenth of the time that
// passes. A second metered process of the same user spends from the same
// share; what the metered processes of a pair miss is told once a minute
// for the pair, with the count since; every other process and pair goes on
// as before, the same process for another publisher too. A process that
// ended leaves its share spent, and a quiet minute ends the metering.
TEST(MatchBudget, MeteredProcessesSpendTheShareOfTheirPairOfUsers) {
  using ko::broker::match_budget;
  FakeClock clock;
  match_budget budget(clock);
  constexpr uint64_t kMs = 1'000'000;
  for (int i = 0; i < 100; ++i) budget.charge(1000, 10, 1000, 10 * kMs);
  EXPECT_TRUE(budget.allows(1000, 10, 1000)) << "not metered";
  const struct {
    uint64_t ns;
    bool meters;
  } looks[] = {{match_budget::kCostlyNs + 1, false}, {match_budget::kCostlyNs, false},
               {match_budget::kCostlyNs + 1, false}, {kMs / 10, false},
               {match_budget::kCostlyNs + 1, false}, {match_budget::kCostlyNs + 1, true}};
  for (const auto &l : looks) {
    EXPECT_FALSE(budget.metered(1000, 10));
    EXPECT_EQ(budget.costly_look(1000, 10, 1000, l.ns), l.meters) << l.ns;
  }
  EXPECT_TRUE(budget.metered(1000, 10));
  budget.forget(10);

  uint64_t dropped = 0;
  budget.meter(1000, 20);
  EXPECT_TRUE(budget.metered(1000, 20));
  ASSERT_TRUE(budget.allows(1000, 20, 1000));
  budget.charge(1000, 20, 1000, match_budget::kBurstNs + kMs);
  EXPECT_FALSE(budget.allows(1000, 20, 1000));
  EXPECT_TRUE(budget.held_back(1000, 1000, &dropped)) << "the first time the pair misses one";
  EXPECT_EQ(dropped, 1u);
  budget.meter(1000, 21);
  EXPECT_FALSE(budget.allows(1000, 21, 1000)) << "one share for all processes of the user";
  EXPECT_FALSE(budget.held_back(1000, 1000, &dropped)) << "told once a minute for the pair";
  EXPECT_FALSE(budget.held_back(1000, 1000, &dropped));
  EXPECT_TRUE(budget.held_back(1001, 1000, &dropped)) << "another pair, told of on its own";
  budget.meter(1000, 30);
  const struct {
    int32_t publisher;
    int64_t process;
    int32_t subscriber;
  } others[] = {{1000, 10, 1000}, {0, 20, 1000}, {1000, 30, 1001}, {1001, 30, 1001}};
  for (const auto &o : others)
    EXPECT_TRUE(budget.allows(o.publisher, o.process, o.subscriber))
        << o.publisher << " " << o.process << " " << o.subscriber;
  EXPECT_FALSE(budget.metered(0, 20)) << "metered for publisher 1000 only";
  budget.charge(0, 20, 1000, 10 * match_budget::kBurstNs);
  EXPECT_TRUE(budget.allows(0, 20, 1000)) << "another publisher spends no share on it";

  clock.wall += 10 * kMs;  // a tenth of it grows back: 1 ms, the balance is 0
  EXPECT_FALSE(budget.allows(1000, 20, 1000));
  clock.wall += 1 * kMs;
  EXPECT_TRUE(budget.allows(1000, 20, 1000));

  // A long time, metered throughout, fills one burst, no more.
  for (int i = 0; i < 2; ++i) {
    clock.wall += 30'000 * kMs;
    budget.meter(1000, 20);
    budget.meter(1000, 21);
  }
  budget.charge(1000, 20, 1000, match_budget::kBurstNs - 1);
  EXPECT_TRUE(budget.allows(1000, 20, 1000));
  budget.charge(1000, 21, 1000, 1);
  EXPECT_FALSE(budget.allows(1000, 20, 1000));
  EXPECT_TRUE(budget.held_back(1000, 1000, &dropped)) << "a minute after it was last told";
  EXPECT_EQ(dropped, 3u) << "the two not told of, and this one";

  budget.forget(20);
  EXPECT_FALSE(budget.metered(1000, 20));
  EXPECT_TRUE(budget.allows(1000, 20, 1000)) << "a new process of that pid";
  EXPECT_FALSE(budget.allows(1000, 21, 1000)) << "the share stays spent";

  clock.wall += match_budget::kMeteredNs;  // a quiet minute
  EXPECT_TRUE(budget.allows(1000, 21, 1000));
  EXPECT_FALSE(budget.metered(1000, 21));
  budget.charge(1000, 21, 1000, 10 * match_budget::kBurstNs);
  EXPECT_TRUE(budget.allows(1000, 21, 1000)) << "ordinary again";
}

// The looks at the processes of one user for one publication add up: once
// they took more than kUserCostlyNs for two publications in a row, the
// processes looked at past that are metered, however many processes or
// connections the filters are spread over; the ones looked at before and
// another user's processes are not. What many publications cost together
// never adds up: it is their publishers', whatever its volume.
TEST(MatchBudget, TheLooksAtAUsersProcessesForOnePublicationAddUp) {
  using ko::broker::match_budget;
  FakeClock clock;
  match_budget budget(clock);
  const uint64_t look = match_budget::kCostlyNs / 2;  // never costly alone
  const int64_t within = static_cast<int64_t>(match_budget::kUserCostlyNs / look);
  const int publications[2] = {};
  for (int p = 0; p < 2; ++p) {
    budget.judging(&publications[p]);
    for (int64_t process = 1; process <= within + 2; ++process) {
      EXPECT_FALSE(budget.costly_look(7, 1000 + process, 2000, look / 8)) << "another user's";
      EXPECT_EQ(budget.costly_look(7, process, 1000, look), p == 1 && process > within)
          << "publication " << p << ", process " << process;
    }
  }
  EXPECT_FALSE(budget.metered(7, within)) << "looked at before the user's looks were costly";
  EXPECT_TRUE(budget.metered(7, within + 1));
  EXPECT_FALSE(budget.metered(7, 1001));

  // Ordinary filters of four processes of one user, met by as many
  // publications as the thread can match in a minute.
  const uint64_t ordinary = 40'000;  // 256 filters in a build with sanitizers
  for (int i = 0; i < 375'000; ++i) {
    budget.judging(&publications[i % 2]);
    for (int64_t process = 100; process < 104; ++process)
      ASSERT_FALSE(budget.costly_look(7, process, 3000, ordinary)) << i;
  }
  EXPECT_FALSE(budget.metered(7, 100));
}

// A publication's looks count in its publisher's turn by what they cost
// together, for every process it is matched for.
TEST(MatchBudget, APublicationsLooksCountInItsPublishersTurnTogether) {
  using ko::broker::match_budget;
  FakeClock clock;
  match_budget budget(clock);
  const uint64_t packet = match_budget::kTurnPacketNs;
  const int publications[2] = {};
  budget.judging(&publications[0]);
  EXPECT_EQ(budget.turn_packets(packet / 2), 0u);
  budget.judging(&publications[0]);
  EXPECT_EQ(budget.turn_packets(packet / 2), 1u) << "two halves for one publication";
  EXPECT_EQ(budget.turn_packets(3 * packet), 3u);
  budget.judging(&publications[1]);
  EXPECT_EQ(budget.turn_packets(packet / 2), 0u) << "another publication begins afresh";
  budget.judging(nullptr);
  EXPECT_EQ(budget.turn_packets(packet - 1), 0u) << "a look of its own";
  budget.judging(nullptr);
  EXPECT_EQ(budget.turn_packets(packet - 1), 0u);
}

// Through the books: what matching one publication costs, over every
// process it is matched for, is charged to the turn of the user who
// published it, whoever's filters it met.
TEST_F(Books, MatchingIsChargedToThePublishersTurn) {
  using ko::broker::match_budget;
  FakeClock clock;
  clock.step = match_budget::kTurnPacketNs * 3 / 4;  // what each look costs
  registry timed(kFolder, kBroker, os, clock);
  std::vector<std::pair<int32_t, unsigned>> charged;
  timed.set_publisher_charge(
      [&](int32_t user, unsigned packets) { charged.emplace_back(user, packets); });
  ASSERT_EQ(timed.register_subscriber(a, "x", "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(b, "y", "0", "localhost"), KO_OK);
  const int publications[2] = {};
  EXPECT_FALSE(timed.wants(a.pid, "z", 7, &publications[0]));
  EXPECT_FALSE(timed.wants(b.pid, "z", 7, &publications[0]));
  EXPECT_FALSE(timed.wants(a.pid, "z", 7, &publications[1]));
  EXPECT_FALSE(timed.wants(a.pid, "z", 7));
  EXPECT_FALSE(timed.wants(b.pid, "z", 7));
  const std::vector<std::pair<int32_t, unsigned>> once{{7, 1}};
  EXPECT_EQ(charged, once) << "one packet's worth, all of it the first publication's";
}

// Through the books: a filter whose match gives up is told of once, however
// often it meets such topics, and meters its process; once that process
// spent its pair's time it no longer matches, and is told of once, while
// the same publications reach another user's filters, and the filters of
// another process of the same user, and publications of another user still
// reach it.
TEST_F(Books, GivingUpAndRunningOutAreToldOnce) {
  using ko::broker::match_budget;
  FakeClock clock;
  registry timed(kFolder, kBroker, os, clock);
  std::vector<std::string> told;
  timed.set_notice([&](const std::string &line) { told.push_back(line); });
  const std::string worst = std::string(60, 'a') + "c";
  const std::string cheap(12, 'a');
  const sender same_user{201, a.uid};
  os.processes[same_user.pid] = 4;
  ASSERT_EQ(timed.register_subscriber(a, "(.*a){12}", "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(a, "(.*a){12}|x", "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(b, "a+c", "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(same_user, "a+c", "0", "localhost"), KO_OK);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(timed.wants(a.pid, worst.c_str(), a.uid));
  ASSERT_EQ(told.size(), 2u) << "one line per filter";
  EXPECT_NE(told[0].find("(.*a){12}"), std::string::npos) << told[0];
  EXPECT_TRUE(timed.wants(a.pid, cheap.c_str(), a.uid)) << "cheap topics match";

  // Every stretch between two readings now costs half of what marks a
  // process whose filters together are costly.
  clock.step = match_budget::kCostlyNs / 2;
  told.clear();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(timed.wants(a.pid, worst.c_str(), a.uid));
  EXPECT_FALSE(timed.wants(a.pid, cheap.c_str(), a.uid)) << "the process spent its time";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("process <200> of user <1000>"), std::string::npos) << told[0];
  EXPECT_TRUE(timed.wants(a.pid, cheap.c_str(), b.uid)) << "a publication of another user";
  EXPECT_TRUE(timed.wants(b.pid, worst.c_str(), a.uid)) << "another user's filter";
  EXPECT_TRUE(timed.wants(same_user.pid, worst.c_str(), a.uid))
      << "another process of the same user";
  EXPECT_EQ(told.size(), 1u);
}

// Through the books: one publication of a user whose topic makes an
// ordinary filter of another user's process backtrack past kCheapSteps
// meters that process for the publisher's publications only. The
// process's own user's and a third user's publications, as many as would
// spend a pair's share many times over if they were metered, all match
// and nothing is told of their pairs; the publisher's own ordinary
// publications to it spend that pair's share, run out and are told of.
TEST_F(Books, ACostlyTopicOfOneUserMetersOnlyThatUsersPublications) {
  using ko::broker::match_budget;
  FakeClock clock;
  clock.step = 10'000;  // every stretch between two readings costs 10 us
  registry timed(kFolder, kBroker, os, clock);
  std::vector<std::string> told;
  timed.set_notice([&](const std::string &line) { told.push_back(line); });
  for (int i = 1; i <= 9; ++i) {
    const std::string filter = "ev\\..*\\.done\\.n" + std::to_string(i);
    ASSERT_EQ(timed.register_subscriber(a, filter.c_str(), "0", "localhost"), KO_OK);
  }
  ASSERT_EQ(timed.register_subscriber(a, "ev\\..*\\.done", "0", "localhost"), KO_OK);
  const std::string costly = "ev." + std::string(3000, 'a') + "done";
  EXPECT_FALSE(timed.wants(a.pid, costly.c_str(), b.uid));
  // Each publication costs the process 11 readings, 110 us when metered:
  // 1000 of them spend the burst of a pair 22 times over.
  for (const int32_t publisher : {a.uid, 0}) {
    int matched = 0;
    for (int i = 0; i < 1000; ++i) matched += timed.wants(a.pid, "ev.x.done", publisher) ? 1 : 0;
    EXPECT_EQ(matched, 1000) << "publications of user " << publisher;
  }
  EXPECT_TRUE(told.empty()) << told.front();
  int matched = 0;
  for (int i = 0; i < 1000; ++i) matched += timed.wants(a.pid, "ev.x.done", b.uid) ? 1 : 0;
  EXPECT_LT(matched, 1000) << "the publisher's pair spent its share";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("on publications of user <1001>"), std::string::npos) << told[0];
}

// Cheap filters, as many as a process may hold, are not metered however
// many publications they meet (a millisecond apart), nor is anybody beside
// them. Filters whose
// matching costs two publications in a row more than kCostlyNs together
// meter their process, which then spends its pair's time and is held back
// alone.
TEST_F(Books, ManyCheapFiltersHoldNothingBackCostlyOnesOnlyTheirOwnProcess) {
  using ko::broker::match_budget;
  FakeClock clock;
  clock.step = 10'000;  // every stretch between two readings costs 10 us
  registry timed(kFolder, kBroker, os, clock);
  const sender many{400, 1002};
  const sender same_user{401, 1002};
  os.processes[many.pid] = 4;
  os.processes[same_user.pid] = 5;
  // Filters "x0", "x1", ...: each matches one topic, cheaply.
  auto name = [](size_t i) { return std::string(1, 'x').append(std::to_string(i)); };
  for (size_t i = 0; i < ko::broker::kMaxEntriesPerProcess; ++i)
    ASSERT_EQ(timed.register_subscriber(many, name(i).c_str(), "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(same_user, "a+c", "0", "localhost"), KO_OK);
  ASSERT_EQ(timed.register_subscriber(b, "a+c", "0", "localhost"), KO_OK);
  const std::string last = name(ko::broker::kMaxEntriesPerProcess - 1);
  for (int i = 0; i < 1000; ++i) {
    clock.wall += 1'000'000;
    ASSERT_TRUE(timed.wants(many.pid, last.c_str(), 1003)) << i;
    ASSERT_TRUE(timed.wants(same_user.pid, "aac", 1003)) << i;
    ASSERT_TRUE(timed.wants(b.pid, "aac", 1003)) << i;
  }

  clock.step = match_budget::kCostlyNs + 1;
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(timed.wants(many.pid, last.c_str(), 1003)) << "the publications that showed it";
  int matched = 0;
  for (int i = 0; i < 100; ++i) matched += timed.wants(many.pid, last.c_str(), 1003) ? 1 : 0;
  EXPECT_LT(matched, 100) << "its time ran out";
  clock.step = 10'000;
  EXPECT_FALSE(timed.wants(many.pid, last.c_str(), 1003)) << "held back until its share grows";
  EXPECT_TRUE(timed.wants(same_user.pid, "aac", 1003)) << "another process of the same user";
  EXPECT_TRUE(timed.wants(b.pid, "aac", 1003)) << "another user's process";
}

// A look at cheap filters that the machine made costly once, for every
// publication in a row, is timed again, and the second time is what
// counts: the process is never metered for it, and every publication
// matches. Its own user's publications are judged the same way.
TEST_F(Books, ALookTheMachineMadeCostlyOnceIsTimedAgain) {
  using ko::broker::match_budget;
  FakeClock clock;
  clock.step = 10'000;
  registry timed(kFolder, kBroker, os, clock);
  std::vector<std::string> told;
  timed.set_notice([&](const std::string &line) { told.push_back(line); });
  auto name = [](size_t i) { return std::string(1, 'x').append(std::to_string(i)); };
  for (size_t i = 0; i < ko::broker::kMaxEntriesPerProcess; ++i)
    ASSERT_EQ(timed.register_subscriber(a, name(i).c_str(), "0", "localhost"), KO_OK);
  const std::string last = name(ko::broker::kMaxEntriesPerProcess - 1);
  clock.spike = 5 * match_budget::kCostlyNs;
  for (const int32_t publisher : {b.uid, a.uid}) {
    int matched = 0;
    for (int i = 0; i < 200; ++i) {
      clock.spike_in = 2;  // the reading that ends the first look
      matched += timed.wants(a.pid, last.c_str(), publisher) ? 1 : 0;
    }
    EXPECT_EQ(matched, 200) << "publications of user " << publisher;
  }
  EXPECT_TRUE(told.empty()) << told.front();
}

// The sender of a request is the peer its connection authenticated.
TEST(RequestSender, HeaderPidMustBeTheAuthenticatedPeer) {
  struct Case {
    const char *what;
    bool has_info;
    bool self;
    int info_pid;
    int trust;
    int64_t header_pid;
    bool accepted;
    int64_t pid;
  };
  const Case cases[] = {
      {"peer with its own pid", true, false, 200, KO_TRUST_LEVEL_TRUSTED, 200, true, 200},
      {"peer claiming another pid", true, false, 200, KO_TRUST_LEVEL_TRUSTED, 300, false, 0},
      {"peer claiming no pid", true, false, 200, KO_TRUST_LEVEL_TRUSTED, 0, false, 0},
      {"untrusted peer", true, false, 200, KO_TRUST_LEVEL_LIMITED, 200, false, 0},
      {"this process", true, true, kBroker, KO_TRUST_LEVEL_TRUSTED, 0, true, kBroker},
      {"this process with its pid", true, true, kBroker, KO_TRUST_LEVEL_TRUSTED, kBroker, true,
       kBroker},
      {"this process claiming another pid", true, true, kBroker, KO_TRUST_LEVEL_TRUSTED, 200, false,
       0},
      {"no auth info", false, false, 0, 0, 200, false, 0},
  };
  for (const Case &c : cases) {
    ko_message_t *m = nullptr;
    ASSERT_EQ(ko_message_create(&m), KO_OK);
    m->header.source_pid = c.header_pid;
    if (c.has_info) {
      ko_message_auth_info_t *info = nullptr;
      ko_message_auth_info_create(&info);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_PID, c.info_pid);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_UID, 1000);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, c.self ? 1 : 0);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, c.trust);
      ko_message_set_auth_info(m, info);
      ko_message_auth_info_release(info);
    }
    sender from;
    EXPECT_EQ(ko::broker::request_sender(m, kBroker, 0, &from), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(from.pid, c.pid) << c.what;
    }
    ko_message_release(m);
  }
}

}  // namespace
