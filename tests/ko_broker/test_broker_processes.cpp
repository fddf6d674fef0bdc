// The broker with real bus processes: requests and replies across
// processes, publications fanned out, late registration, processes that
// die, a broker that restarts, and requests the broker must refuse.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_user_accounts.h"
#include "ko/ko_deserializer.h"
#include "ko_broker/process_harness.h"
#include "support/pipe_harness.h"
#include "support/raw_handshake.h"

namespace {

using namespace kobroker;
using namespace ko::broker_protocol;

kotest::Variant u32(uint32_t value) {
  ko_variant_t *v = nullptr;
  ko_variant_create_from_uint32(value, &v);
  return kotest::Variant(v);
}

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TreeEnvironment());

AgentTree &tree() {
  return *TreeEnvironment::tree();
}

// A copy of this program started with KO_AUTH_CLIENT_SOCKET is a raw peer
// (see support/raw_handshake.h).
__attribute__((constructor)) void raw_client_mode() {
  ko_test_auth::serve_as_client_if_asked();
}

class BrokerProcesses : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start_broker() { return kobroker::start_broker(tree()); }
  // A registration of this process's own making, sent to the name service.
  static int send_registration(ko_msgbus_t *bus, const char *name, const std::string &pipe) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, kPropNameServiceRequestType, kRegisterServiceRequest);
    ko_message_set_property(m, kPropServiceName, name);
    ko_message_set_property(m, kPropServiceId, pipe.c_str());
    ko_message_set_property(m, kPropHostName, kLocalHost);
    ko_message_set_property(m, kPropSkipResponse, "0");
    const int status = request(bus, kNameService, "", 3000, m).status;
    ko_message_release(m);
    return status;
  }
};

TEST_F(BrokerProcesses, RequestAndReplyCrossProcesses) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.echo"});
  Bus bus;
  ASSERT_TRUE(bus.started());
  const Outcome out = request_until_served(bus.get(), "test.echo", "hello");
  ASSERT_EQ(out.status, KO_OK);
  EXPECT_EQ(out.echo, "hello");
  EXPECT_EQ(out.served_by, std::to_string(server->pid()));
  // A second request reuses what the first one found.
  EXPECT_EQ(request(bus.get(), "test.echo", "again").echo, "again");
  ASSERT_TRUE(server->wait_line("handling again"));
  EXPECT_EQ(server->count("handling again"), 1);
  // A name nobody serves is answered, not left to time out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(request(bus.get(), "test.nobody", "x", 10000).status, KO_ERROR_NOT_FOUND);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
}

// The packets that came on fd, decoded, until want of them came or limit
// passed (a guard against a hang only): how many came.
int read_packets(int fd, ko_deserializer_t *reader, int want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int got = 0;
  std::vector<char> buf(65536);
  while (got < want) {
    ko_variant_t *packet = nullptr;
    while (got < want && ko_deserializer_get_next(reader, &packet) == KO_OK) {
      ko_variant_release(packet);
      ++got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (got >= want || left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0 || ko_deserializer_put(reader, buf.data(), static_cast<size_t>(n)) != KO_OK) break;
  }
  return got;
}

// The broker handles each user's packets in turns. A signed process asks
// the name service two questions at a time, in one write, and the next two
// once both were answered, round after round for several turns, with one
// question alone halfway (so that one round's two questions fall into two
// turns whatever the packets before): every question is answered, and
// nothing else happens meanwhile that would wake the broker for the one
// taken when its turn came.
TEST_F(BrokerProcesses, QuestionsThatArriveTogetherAreEachAnswered) {
  constexpr int kRounds = 2 * ko::msgbus::user_accounts::kPacketsPerTurn;
  auto broker = start_broker();
  kotest::RawPeer peer(tree().broker_pipe());
  ASSERT_GE(peer.fd, 0);
  ASSERT_TRUE(ko_test_auth::run_client_handshake(peer.fd, {}));
  ASSERT_TRUE(peer.send(ko_test_auth::pid_packet(static_cast<uint32_t>(getpid()))));
  ko_deserializer_t *reader = nullptr;
  ASSERT_EQ(ko_deserializer_create(&reader), KO_OK);
  ASSERT_EQ(read_packets(peer.fd, reader, 1, 60000ms), 1) << "the broker's pid: admitted";
  int asked = 0;
  const auto question = [&] {
    kotest::Message m = kotest::new_message();
    ko::msgbus::message_set_type(m.get(), KO_MESSAGE_TYPE_REQUEST);
    ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::source, "raw.asker");
    ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::destination, kNameService);
    m->header.destination_pid = broker->pid();
    ko_message_set_property(m.get(), kPropNameServiceRequestType, kDiscoverServiceRequest);
    const std::string name = "test.nobody." + std::to_string(asked++);
    ko_message_set_property(m.get(), kPropServiceName, name.c_str());
    return kotest::message_packet(m.get(), getpid());
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<unsigned char> bytes = question();
    const int questions = round == kRounds / 2 ? 1 : 2;
    if (questions == 2) {
      const std::vector<unsigned char> second = question();
      bytes.insert(bytes.end(), second.begin(), second.end());
    }
    ASSERT_TRUE(peer.send(bytes));
    ASSERT_EQ(read_packets(peer.fd, reader, questions, 30000ms), questions)
        << "round " << round << ": the answers to questions " << asked - questions << " to "
        << asked - 1;
  }
  ko_deserializer_destroy(reader);
}

TEST_F(BrokerProcesses, PublicationReachesEverySubscriberOnce) {
  auto broker = start_broker();
  auto first = start_peer({"subscriber", "test\\.topic"});
  auto second = start_peer({"subscriber", "test\\.topic"});
  auto other = start_peer({"subscriber", "other\\.topic"});
  Bus bus;
  ASSERT_TRUE(bus.started());
  auto publish = [&](const char *mark) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, "mark", mark);
    EXPECT_EQ(ko_msgbus_publish(bus.get(), "test.topic", KO_MSGBUS_REACH_OUTPROC, m), KO_OK);
    ko_message_release(m);
  };
  // Until both subscribers are connected to the broker, publications may
  // miss them: probe first.
  ASSERT_TRUE(eventually([&] {
    publish("probe");
    std::this_thread::sleep_for(100ms);
    return first->count("got probe") > 0 && second->count("got probe") > 0;
  }));
  publish("final");
  ASSERT_TRUE(first->wait_line("got final"));
  ASSERT_TRUE(second->wait_line("got final"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first->count("got final"), 1);
  EXPECT_EQ(second->count("got final"), 1);
  EXPECT_EQ(other->count("got final"), 0) << "a filter that does not match";
}

// Every publication that reaches the router of this process from another
// process, by topic: what the broker sent here, whether a subscriber of this
// process asked for it or not.
class PublicationTap {
 public:
  PublicationTap() : base_{&kOps, 1, this} {}
  ko_message_consumer_t *consumer() { return &base_; }
  int seen(const std::string &topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[topic];
  }

 private:
  static int on_message(ko_message_consumer_t *c, ko_message_t *m) {
    auto *tap = static_cast<PublicationTap *>(c->owner);
    const char *topic = nullptr;
    if (ko::msgbus::message_type_of(m) != KO_MESSAGE_TYPE_PUBLISH || m->header.source_pid == 0 ||
        ko_message_get_property(m, KO_MSG_PUBLISH_TOPIC, &topic) != KO_OK || topic == nullptr)
      return KO_OK;
    std::lock_guard<std::mutex> lock(tap->mutex_);
    ++tap->seen_[topic];
    return KO_OK;
  }
  static void destroy(ko_message_consumer_t *) {}
  static constexpr ko_message_consumer_ops_t kOps = {on_message, destroy};

  ko_message_consumer_t base_;
  std::mutex mutex_;
  std::map<std::string, int> seen_;
};

// A bus of this process whose router is tapped, with subscribers of its
// own (reachability 1, callbacks on the i/o thread) that count the marks
// they get.
class TappedBus {
 public:
  TappedBus() {
    ko_msgbus_create("ko_msgbus_broker_test", &bus_);
    // Before the i/o thread runs: the router is its alone afterwards.
    ko_message_router_add_consumer(ko_msgbus_get_message_router(bus_), tap.consumer(), nullptr,
                                   KO_CONSUMER_KIND_SUBSCRIBER);
    started_ = ko_msgbus_start(bus_) == KO_OK;
  }
  ~TappedBus() {
    for (ko_msgbus_subscriber_t *s : subscribers_) {
      ko_msgbus_subscriber_unregister(s);
      ko_msgbus_subscriber_release(s);
    }
    ko_msgbus_stop(bus_, 1);
    ko_msgbus_release(bus_);
  }
  ko_msgbus_t *get() const { return bus_; }
  bool started() const { return started_; }
  // A new subscriber to filter; its index.
  size_t subscribe(const char *filter) {
    ko_msgbus_subscriber_t *s = nullptr;
    EXPECT_EQ(ko_msgbus_subscriber_create(bus_, &s), KO_OK);
    ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      marks_.emplace_back();
      subscribers_.push_back(s);
    }
    callback_data_.push_back(
        std::make_unique<std::pair<TappedBus *, size_t>>(this, marks_.size() - 1));
    EXPECT_EQ(ko_msgbus_subscriber_register(s, filter, on_publication, callback_data_.back().get()),
              KO_OK);
    return subscribers_.size() - 1;
  }
  // Unregisters subscriber i; returns once a request of this bus to the
  // broker, sent after the unregistration, was answered (the broker took
  // both in order).
  void unsubscribe(size_t i) {
    ASSERT_EQ(ko_msgbus_subscriber_unregister(subscribers_[i]), KO_OK);
    ASSERT_EQ(request(bus_, "test.nobody", "barrier").status, KO_ERROR_NOT_FOUND);
  }
  int got(size_t i, const std::string &mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_[i][mark];
  }
  PublicationTap tap;

 private:
  static int on_publication(const char *, ko_message_t *m, void *data) {
    auto *where = static_cast<std::pair<TappedBus *, size_t> *>(data);
    std::lock_guard<std::mutex> lock(where->first->mutex_);
    ++where->first->marks_[where->second][property_of(m, "mark")];
    return KO_OK;
  }

  ko_msgbus_t *bus_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<ko_msgbus_subscriber_t *> subscribers_;
  std::vector<std::map<std::string, int>> marks_;
  std::vector<std::unique_ptr<std::pair<TappedBus *, size_t>>> callback_data_;
};

constexpr const char *kSecretTopic = "probe.secret.payroll";
constexpr const char *kSecretFilter = "probe\\.secret\\.payroll";

// A publisher process that publishes count marks on topic, kept running
// until delivered() holds: a bus that stops drops the publications still on
// their way to the broker.
void publish_from_another_process(const char *topic, const char *mark, int count,
                                  const std::function<bool()> &delivered) {
  auto publisher = start_peer({"publisher", topic, mark, std::to_string(count)});
  EXPECT_TRUE(publisher->wait_line("published"));
  EXPECT_TRUE(eventually(delivered)) << topic << ": " << mark << " not delivered";
}

// Publishes mark on topic from another process until got() > 0: the
// subscriber behind got is registered with the broker and connected.
void publish_until_received(const char *topic, const char *mark, const std::function<int()> &got) {
  auto publisher = start_peer({"publisher", topic, mark});
  EXPECT_TRUE(eventually([&] { return got() > 0; })) << topic;
}

// A process that subscribed to another topic receives none of the
// publications of a topic it did not ask for, while the subscriber of that
// topic gets every one; "none" is checked once a later publication on this
// process's own topic has arrived, behind them on the same connection.
TEST_F(BrokerProcesses, PublicationsReachOnlyTheProcessesWhoseFiltersMatch) {
  auto broker = start_broker();
  auto subscriber = start_peer({"subscriber", kSecretFilter});
  TappedBus observer;
  ASSERT_TRUE(observer.started());
  const size_t own = observer.subscribe("observer\\.own");
  publish_until_received("observer.own", "ready", [&] { return observer.got(own, "ready"); });
  publish_until_received(kSecretTopic, "warm", [&] { return subscriber->count("got warm"); });

  publish_from_another_process(kSecretTopic, "secret", 5,
                               [&] { return subscriber->count("got secret") == 5; });
  publish_from_another_process("observer.own", "marker", 1,
                               [&] { return observer.got(own, "marker") == 1; });
  EXPECT_EQ(observer.tap.seen(kSecretTopic), 0) << "publications of a topic nobody here asked for";
  EXPECT_EQ(observer.tap.seen("observer.own"), observer.got(own, "ready") + 1)
      << "the tap sees what the subscribers see";
  EXPECT_EQ(subscriber->count("got secret"), 5);
}

// Two subscribers of one process share the broker's filter: the first one
// leaving keeps the publications coming for the second; the last one
// leaving stops them. A subscriber of another process witnesses that the
// broker routed the publications made after the last one left.
TEST_F(BrokerProcesses, PublicationsStopWithTheLastSubscriberOfAFilter) {
  auto broker = start_broker();
  auto witness = start_peer({"subscriber", kSecretFilter});
  TappedBus observer;
  ASSERT_TRUE(observer.started());
  const size_t own = observer.subscribe("observer\\.own");
  const size_t first = observer.subscribe(kSecretFilter);
  const size_t second = observer.subscribe(kSecretFilter);
  publish_until_received(kSecretTopic, "warm", [&] {
    return std::min(
        {observer.got(first, "warm"), observer.got(second, "warm"), witness->count("got warm")});
  });

  observer.unsubscribe(first);
  publish_from_another_process(kSecretTopic, "kept", 3,
                               [&] { return observer.got(second, "kept") == 3; });
  EXPECT_EQ(observer.got(first, "kept"), 0);

  observer.unsubscribe(second);
  const int before = observer.tap.seen(kSecretTopic);
  publish_from_another_process(kSecretTopic, "gone", 3,
                               [&] { return witness->count("got gone") == 3; });
  publish_from_another_process("observer.own", "marker", 1,
                               [&] { return observer.got(own, "marker") == 1; });
  EXPECT_EQ(observer.tap.seen(kSecretTopic), before) << "publications after the unsubscription";
}

// A client process that asks service once it is up: the milliseconds from
// its start to its answer, or -1 when it was not served within the guard.
long long timed_client(const char *service, const char *echo) {
  const auto start = std::chrono::steady_clock::now();
  Child client({KO_PEER_PATH, "client", service, echo, "60"});
  if (!client.wait_line(std::string("status 0 ") + echo, 90000ms)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The middle one of five timed clients (-1 when any was not served).
long long median_client(const char *service, const char *echo) {
  std::vector<long long> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(timed_client(service, echo));
    if (ms.back() < 0) return -1;
  }
  std::sort(ms.begin(), ms.end());
  return ms[2];
}

// Subscribers register topic filters that backtrack exponentially on the
// topic another process then keeps publishing, as many filters as the
// broker lets each process hold: another client is still served, and a
// subscriber of another process of the same user, whose filter matches that
// topic cheaply, gets every one of those publications while the processes
// of the costly filters are held back. (What the matching costs each
// publication is measured in bench/ko_broker; the client's times here are
// printed for comparison.)
TEST_F(BrokerProcesses, BacktrackingFiltersLeaveOtherClientsAndSubscribersServed) {
  constexpr int kWorst = 50;
  auto broker = start_broker();
  auto server = start_peer({"server", "test.timed"});
  TappedBus observer;
  ASSERT_TRUE(observer.started());
  const std::string worst = std::string(60, 'a') + "c";
  const size_t sees = observer.subscribe("a+c");
  ASSERT_EQ(request_until_served(observer.get(), "test.timed", "warm").status, KO_OK);
  const long long idle = median_client("test.timed", "idle");
  ASSERT_GT(idle, 0);

  std::vector<std::unique_ptr<Child>> subscribers;
  for (int i = 0; i < 4; ++i)
    subscribers.push_back(start_peer({"subscribers", "256", "(.*a){12}"}));
  // Each filter also matches a short run of a's, cheaply: once every
  // subscriber process got one, the broker holds all their filters.
  {
    auto ready = start_peer({"publisher", std::string(12, 'a'), "ready"});
    for (auto &s : subscribers) ASSERT_TRUE(s->wait_line("got ready", 60000ms));
  }
  const auto attack_start = std::chrono::steady_clock::now();
  // A burst of worst topics, then one every 100 ms, marked "worst end".
  auto attack = start_peer({"burst", worst, "worst", std::to_string(kWorst)});
  // The broker is at the worst topics once it forwarded one to the
  // observer (connected first, its filter is the first matched).
  ASSERT_TRUE(eventually([&] { return observer.got(sees, "worst end") > 0; }, 60000ms));
  EXPECT_EQ(observer.got(sees, "worst"), kWorst) << "an ordinary filter beside costly ones";
  const long long busy = median_client("test.timed", "busy");
  std::printf(
      "[ figures  ] client served in %lld ms idle, %lld ms while 4 x 256 backtracking "
      "filters meet topic a x 60 + c every 100 ms\n",
      idle, busy);
  ASSERT_GT(busy, 0) << "a client was not served within 60 s";
  // Told of once per filter, not per publication, and once a minute for
  // each process whose filters spent their share.
  EXPECT_TRUE(broker->wait_containing("gave up matching"));
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           std::chrono::steady_clock::now() - attack_start)
                           .count();
  for (auto &sub : subscribers) {
    const std::string pid = std::to_string(sub->pid());
    EXPECT_LE(broker->count_containing("<(.*a){12}> of process <" + pid), 1);
    EXPECT_LE(broker->count_containing("filters of process <" + pid + ">"), 1 + minutes);
  }
  EXPECT_TRUE(broker->wait_containing("spent their time"));
  EXPECT_EQ(broker->count_containing("filters of process <" + std::to_string(getpid()) + ">"), 0)
      << "the observer was never held back";
}

// A burst of publications reaches the subscriber whose filter matches, all
// of it, whatever another process of the same user subscribed to: filters
// that match nothing, more of them than a process needs for its own
// topics, cost a publication little and hold no subscriber back. A burst
// is counted once a publication made after it, on the same connection, has
// arrived; the same burst with no other filters is the reference, in the
// same run.
TEST_F(BrokerProcesses, ManyOrdinaryFiltersOfOneProcessHoldNoOtherSubscriberBack) {
  constexpr int kBurst = 100;
  auto broker = start_broker();
  // A subscriber of ev.*, and the count of one burst it received.
  auto receiver = [] {
    auto r = start_peer({"subscriber", "ev\\..*"});
    publish_until_received("ev.warm", "warm", [&] { return r->count("got warm"); });
    return r;
  };
  auto burst = [&](Child &to, const std::string &mark) {
    auto publisher = start_peer({"burst", "ev.x", mark, std::to_string(kBurst)});
    EXPECT_TRUE(to.wait_line("got " + mark + " end")) << mark;
    return to.count("got " + mark);
  };
  const int alone = burst(*receiver(), "alone");
  EXPECT_EQ(alone, kBurst);

  for (const int filters : {40, 100}) {
    // Filters "nothing\.here|n<i>", each matching its own topic only,
    // looked at before the receiver's (their connection came first).
    auto other = start_peer({"subscribers", std::to_string(filters), "nothing\\.here"});
    // Its registrations reach the broker in order: once the last filter
    // matched a publication, the broker holds all of them.
    const std::string last = "n" + std::to_string(filters - 1);
    publish_until_received(last.c_str(), "ready", [&] { return other->count("got ready"); });
    const std::string mark = "beside " + std::to_string(filters);
    const int beside = burst(*receiver(), mark);
    std::printf(
        "[ figures  ] burst of %d on ev.x: %d delivered alone, %d beside a process "
        "with %d filters that match nothing\n",
        kBurst, alone, beside, filters);
    EXPECT_EQ(beside, kBurst) << filters << " filters";
  }
  EXPECT_EQ(broker->count_containing("spent their time"), 0)
      << broker->line_containing("spent their time");
}

TEST_F(BrokerProcesses, ServerRegisteredBeforeTheBrokerIsFoundAfterwards) {
  // Whatever an earlier broker left: no broker now.
  std::ofstream(tree().discovery_file(), std::ios::trunc).flush();
  auto server = start_peer({"server", "test.early"});
  std::this_thread::sleep_for(300ms);
  auto broker = start_broker();
  Bus bus;
  const Outcome out = request_until_served(bus.get(), "test.early", "late");
  EXPECT_EQ(out.status, KO_OK);
  EXPECT_EQ(out.served_by, std::to_string(server->pid()));
}

TEST_F(BrokerProcesses, ServerKilledMidRequest) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.slow", "4000"});
  Bus bus;
  // Found first (the reply comes after the delay).
  ASSERT_EQ(request_until_served(bus.get(), "test.slow", "warm-up", 30000ms, 6000).status, KO_OK);

  ko_msgbus_endpoint_t *endpoint = nullptr;
  ASSERT_EQ(ko_msgbus_endpoint_create(bus.get(), "test.slow", nullptr, &endpoint), KO_OK);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 8000);
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  ko_message_set_property(m, "echo", "doomed");
  std::atomic<int> status{-1};
  ko_msgbus_request_t *handle = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                endpoint, m,
                [](int st, ko_message_t *reply, void *data, ko_msgbus_request_t *) {
                  if (reply != nullptr) ko_message_release(reply);
                  static_cast<std::atomic<int> *>(data)->store(st);
                  return 0;
                },
                &status, &handle),
            KO_OK);
  ASSERT_TRUE(server->wait_line("handling doomed"));
  server->signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return status.load() != -1; }));
  EXPECT_TRUE(status == KO_ERROR_MSGBUS_CONNECT_FAILED || status == KO_ERROR_TIMEOUT)
      << "status " << status.load();
  ko_msgbus_request_release(handle);
  ko_message_release(m);
  ko_msgbus_endpoint_release(endpoint);

  // The broker no longer names the dead process.
  Bus fresh;
  EXPECT_TRUE(eventually([&] {
    return request(fresh.get(), "test.slow", "after", 2000).status == KO_ERROR_NOT_FOUND;
  }));
}

TEST_F(BrokerProcesses, BrokerRestartsAndBusesRegisterAgain) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.restart"});
  {
    Bus bus;
    ASSERT_EQ(request_until_served(bus.get(), "test.restart", "one").status, KO_OK);
  }
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->wait_exit(10000ms), 0) << "a clean stop";
  EXPECT_EQ(tree().discovery_text(), "") << "the stopped broker is no longer announced";
  broker = start_broker();
  // Only the new broker can tell a new bus where the server is.
  Bus bus;
  const Outcome out = request_until_served(bus.get(), "test.restart", "two", 30000ms);
  EXPECT_EQ(out.status, KO_OK);
  EXPECT_EQ(out.served_by, std::to_string(server->pid()));
}

TEST_F(BrokerProcesses, RegistrationOfAnotherProcessesPipeIsRefused) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.owner"});
  Bus bus;
  ASSERT_EQ(request_until_served(bus.get(), "test.owner", "x").status, KO_OK);
  const std::string victim = tree().socket_of(server->pid());
  ASSERT_FALSE(victim.empty());
  EXPECT_EQ(send_registration(bus.get(), "test.stolen", victim), KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(send_registration(bus.get(), "test.owner", victim), KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(send_registration(bus.get(), kNameService, victim), KO_ERROR_MSGBUS_UNTRUSTED);
  EXPECT_EQ(request(bus.get(), "test.stolen", "x").status, KO_ERROR_NOT_FOUND);
  EXPECT_EQ(request(bus.get(), "test.owner", "y").served_by, std::to_string(server->pid()));
}

TEST_F(BrokerProcesses, ForgedSenderPidIsRefused) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.real"});
  Bus bus;
  ASSERT_EQ(request_until_served(bus.get(), "test.real", "x").status, KO_OK);
  const std::string victim = tree().socket_of(server->pid());
  ASSERT_FALSE(tree().broker_pipe().empty());

  // A raw peer announces its own pid, then sends a registration that
  // claims to come from the server's process and names its pipe.
  kotest::RawPeer peer(tree().broker_pipe());
  ASSERT_GE(peer.fd, 0);
  ASSERT_TRUE(
      peer.send(kotest::encode(kotest::array_of({kotest::u8(KO_PIPE_PACKET_PID).get(),
                                                 u32(static_cast<uint32_t>(getpid())).get()})
                                   .get())));
  kotest::Message m = kotest::new_message();
  ko::msgbus::message_set_type(m.get(), KO_MESSAGE_TYPE_REQUEST);
  ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::source, "forger");
  ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::destination, kNameService);
  ko_message_set_property(m.get(), kPropNameServiceRequestType, kRegisterServiceRequest);
  ko_message_set_property(m.get(), kPropServiceName, "test.forged");
  ko_message_set_property(m.get(), kPropServiceId, victim.c_str());
  ko_message_set_property(m.get(), kPropHostName, kLocalHost);
  std::this_thread::sleep_for(300ms);  // the pid exchange
  // A peer that skips the handshake is refused and its end closed: the
  // packet may not even be taken.
  peer.send(kotest::message_packet(m.get(), server->pid()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(request(bus.get(), "test.forged", "x").status, KO_ERROR_NOT_FOUND);
  EXPECT_EQ(request(bus.get(), "test.real", "y").status, KO_OK) << "the broker still serves";
}

// An unsigned process of this host that connects to the broker and sends
// its pid packet is refused: it receives no byte, while publications flow
// to the signed subscriber meanwhile.
TEST_F(BrokerProcesses, UnsignedLocalProcessReceivesNothing) {
  auto broker = start_broker();
  auto subscriber = start_peer({"subscriber", "test\\.topic"});
  Bus bus;
  ASSERT_TRUE(bus.started());
  ASSERT_FALSE(tree().broker_pipe().empty());
  const std::string copy = tree().root + "/unsigned/peer";
  ko_test_auth::copy_file("/proc/self/exe", copy);
  chmod(copy.c_str(), 0755);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) {
      ko_message_t *m = nullptr;
      ko_message_create(&m);
      ko_message_set_property(m, "mark", "flow");
      ko_msgbus_publish(bus.get(), "test.topic", KO_MSGBUS_REACH_OUTPROC, m);
      ko_message_release(m);
      std::this_thread::sleep_for(50ms);
    }
  });
  const pid_t pid = ko_test_auth::start_raw_client(copy, tree().broker_pipe());
  EXPECT_GT(pid, 0);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(eventually([&] { return subscriber->count("got flow") > 0; }));
  stop = true;
  publisher.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the refused process received bytes";
}

}  // namespace

namespace {

// A broker stand-in on a loop of the test's own: it answers every discover
// request for a named service twice, with status 12.
TEST(FakeBroker, SecondDiscoverReplyIsIgnored) {
  kotest::TestLoop loop;
  kotest::ServerSide fake(loop);
  const std::string name = "fake_broker";
  ASSERT_EQ(fake.start(name.c_str()), KO_OK);
  std::atomic<int> discovers{0};
  fake.received.hook = [&](ko_message_t *m) {
    const char *type = nullptr, *service = nullptr;
    if (ko::msgbus::message_type_of(m) != KO_MESSAGE_TYPE_REQUEST ||
        ko_message_get_property(m, kPropNameServiceRequestType, &type) != KO_OK ||
        std::strcmp(type, kDiscoverServiceRequest) != 0 ||
        ko_message_get_property(m, kPropServiceName, &service) != KO_OK || fake.connections.empty())
      return;
    ++discovers;
    for (int i = 0; i < 2; ++i) {
      kotest::Message reply = kotest::new_message();
      ko::msgbus::message_set_type(reply.get(), KO_MESSAGE_TYPE_REPLY);
      ko::msgbus::message_set_name(reply.get(), ko::msgbus::name_field::destination,
                                   m->source_name);
      reply->header.destination_pid = m->header.source_pid;
      reply->header.status = KO_ERROR_NOT_FOUND;
      ko_message_set_property(reply.get(), kPropNameServiceReplyType, kDiscoverServiceRequest);
      ko_message_consumer_t *c = ko_named_pipe_connection_as_consumer(fake.connections.back());
      c->ops->on_message(c, reply.get());
    }
  };
  {
    std::ofstream file(tree().discovery_file(), std::ios::trunc);
    file << "[MsgBus]\nmsgbus_broker_pid=" << getpid()
         << "\nmsgbus_broker_id=" << tree().socket_folder() << name << "\n";
  }
  Bus bus;
  ASSERT_TRUE(bus.started());
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
  };
  auto ask = [&](Seen &seen) {
    ko_msgbus_endpoint_t *endpoint = nullptr;
    ko_msgbus_endpoint_create(bus.get(), "test.ghost", nullptr, &endpoint);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 5000);
    kotest::Message m = kotest::new_message();
    ko_msgbus_request_t *handle = nullptr;
    EXPECT_EQ(ko_msgbus_async_send(
                  endpoint, m.get(),
                  [](int st, ko_message_t *reply, void *data, ko_msgbus_request_t *) {
                    if (reply != nullptr) ko_message_release(reply);
                    auto *s = static_cast<Seen *>(data);
                    s->status = st;
                    ++s->calls;
                    return 0;
                  },
                  &seen, &handle),
              KO_OK);
    EXPECT_TRUE(loop.run_until([&] { return seen.calls.load() > 0; }, 10));
    // Time for the second reply to arrive and be read.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    loop.run_until([&] { return std::chrono::steady_clock::now() > until; }, 2);
    ko_msgbus_request_release(handle);
    ko_msgbus_endpoint_release(endpoint);
  };
  Seen first, second;
  ask(first);
  EXPECT_EQ(first.status, KO_ERROR_NOT_FOUND);
  EXPECT_EQ(first.calls, 1);
  ask(second);
  EXPECT_EQ(second.status, KO_ERROR_NOT_FOUND) << "the lookup survives the duplicate";
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(discovers, 2);
}

}  // namespace
