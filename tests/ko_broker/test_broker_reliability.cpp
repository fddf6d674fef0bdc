// The broker under hostile load, with real processes: a broker whose
// descriptors run out, a peer that never reads, a flooder, a squatter on a
// service name, a process with two connections, and peers that hold partial
// packets. Each case is bounded in time and count and prints its figures.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/msgbus/ko_broker_protocol.h"
#include "ko/ko_deserializer.h"
#include "ko_broker/process_harness.h"
#include "msgbus/transport_fixture.h"
#include "support/pipe_harness.h"
#include "support/raw_handshake.h"

namespace {

using namespace kobroker;
using namespace ko::broker_protocol;

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TreeEnvironment());

AgentTree &tree() {
  return *TreeEnvironment::tree();
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int connect_to(const std::string &path, bool nonblocking) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A peer of this process on a raw socket to the broker: it authenticates
// like a bus, exchanges pids, and then writes and reads packets as the test
// says (or not at all).
class AuthPeer {
 public:
  explicit AuthPeer(const std::string &pipe) {
    fd_ = connect_to(pipe, false);
    if (fd_ < 0 || !ko_test_auth::run_client_handshake(fd_, ko_test_auth::HandshakeScript{}))
      return;
    const timeval send_limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    ko_variant_t *pid = nullptr;
    ko_variant_create_from_uint32(static_cast<uint32_t>(getpid()), &pid);
    kotest::Variant owned(pid);
    ready_ = write_all(
        kotest::encode(kotest::array_of({kotest::u8(KO_PIPE_PACKET_PID).get(), pid}).get()));
    ko_deserializer_create(&reader_);
  }
  ~AuthPeer() {
    if (fd_ >= 0) close(fd_);
    if (reader_ != nullptr) ko_deserializer_destroy(reader_);
  }
  bool ready() const { return ready_; }
  int fd() const { return fd_; }

  // Writes one packet whole, waiting at most stall for room; false when
  // there was none. A stream socket takes a small packet whole or not at
  // all; wrote_part tells whether one ever went in part.
  bool write_packet(const std::vector<unsigned char> &bytes, std::chrono::milliseconds stall) {
    for (;;) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(bytes.size())) return true;
      if (n > 0) {
        wrote_part_ = true;
        return false;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(stall.count())) != 1) return false;
    }
  }
  bool wrote_part() const { return wrote_part_; }

  bool write_all(const std::vector<unsigned char> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The packet of a discover request for service, with a correlation id.
  static std::vector<unsigned char> discover(const char *service, uint32_t correlation) {
    kotest::Message m = kotest::new_message();
    ko::msgbus::message_set_type(m.get(), KO_MESSAGE_TYPE_REQUEST);
    ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::source, "raw.peer.reply");
    ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::destination, kNameService);
    ko_message_set_property(m.get(), kPropNameServiceRequestType, kDiscoverServiceRequest);
    ko_message_set_property(m.get(), kPropServiceName, service);
    m->header.correlation_id = correlation;
    return kotest::message_packet(m.get(), getpid());
  }

  // Reads for up to limit_ms (less once want message packets came); the
  // message packets read so far. eof tells whether the broker closed.
  size_t read_messages(int limit_ms, size_t want = SIZE_MAX) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[65536];
    while (messages_ < want && !eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) break;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      ko_deserializer_put(reader_, buf, static_cast<size_t>(n));
      ko_variant_t *packet = nullptr;
      while (ko_deserializer_get_next(reader_, &packet) == KO_OK) {
        kotest::Variant owned(packet);
        ko_array_t *a = nullptr;
        if (ko_variant_get_array(packet, &a) != KO_OK) continue;
        ko_variant_t *type = nullptr;
        uint8_t t = 0;
        if (ko_array_get_element_at(a, 1, &type) == KO_OK) {
          ko_variant_get_uint8(type, &t);
          ko_variant_release(type);
        }
        ko_array_release(a);
        if (t == KO_PIPE_PACKET_MESSAGE) ++messages_;
      }
    }
    return messages_;
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool ready_ = false;
  bool eof_ = false;
  bool wrote_part_ = false;
  size_t messages_ = 0;
  ko_deserializer_t *reader_ = nullptr;
};

class BrokerReliability : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start_broker(DescriptorLimit limit = {}) {
    return kobroker::start_broker(tree(), {"--log", "*.Warning"}, limit);
  }
  // The pid the broker's name service gives for service (0: not found).
  static long discovered_pid(ko_msgbus_t *bus, const char *service) {
    ko_msgbus_endpoint_t *endpoint = nullptr;
    if (ko_msgbus_endpoint_create(bus, kNameService, nullptr, &endpoint) != KO_OK) return -1;
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 3000);
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, kPropNameServiceRequestType, kDiscoverServiceRequest);
    ko_message_set_property(m, kPropServiceName, service);
    ko_message_t *reply = nullptr;
    const int status = ko_msgbus_send(endpoint, m, &reply);
    long pid = 0;
    if (status == KO_OK && reply != nullptr) pid = std::atol(property_of(reply, kPropPid));
    if (reply != nullptr) ko_message_release(reply);
    ko_message_release(m);
    ko_msgbus_endpoint_release(endpoint);
    return status == KO_OK ? pid : (status == KO_ERROR_NOT_FOUND ? 0 : -status);
  }
};

// Idle connections fill the broker's descriptor table; a live server stays
// registered and answered throughout, the broker defers new connections
// instead of failing its own work, and takes them again afterwards.
TEST_F(BrokerReliability, DescriptorExhaustionForgetsNoRegistration) {
  auto broker = start_broker({128, 192});
  {
    std::ifstream limits("/proc/" + std::to_string(broker->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) == 0) {
        EXPECT_NE(line.find("192                  192"), std::string::npos)
            << "the soft limit is raised to the hard one: " << line;
      }
    }
  }
  auto server = start_peer({"server", "test.fd.kept"});
  Bus bus;
  ASSERT_EQ(request_until_served(bus.get(), "test.fd.kept", "before").status, KO_OK);
  const std::string pipe = tree().broker_pipe();
  // Connections are made as fast as the broker takes them from its
  // listening socket, until it says it takes no more (or 400 are made).
  std::vector<int> idle;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (idle.size() < 400 && broker->count_containing("takes no connection for now") == 0 &&
         std::chrono::steady_clock::now() < until) {
    const int fd = connect_to(pipe, true);
    if (fd >= 0)
      idle.push_back(fd);
    else
      std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(broker->wait_containing("takes no connection for now"));
  const Outcome during = request(bus.get(), "test.fd.kept", "during");
  std::printf("[ figures  ] %zu idle connections made; a request meanwhile: status %d\n",
              idle.size(), during.status);
  EXPECT_EQ(during.status, KO_OK);
  for (int fd : idle) close(fd);
  // Afterwards: the old registration still answers, and a new process
  // registers through a new connection.
  EXPECT_EQ(request(bus.get(), "test.fd.kept", "after").status, KO_OK);
  auto late = start_peer({"server", "test.fd.late"});
  EXPECT_EQ(request_until_served(bus.get(), "test.fd.late", "late").status, KO_OK);
  EXPECT_EQ(discovered_pid(bus.get(), "test.fd.kept"), server->pid());
}

// A peer that asks and never reads: the broker stops reading it once its
// answers pile up (their number stays bounded), and when more traffic is
// meant for it (publications of a topic its process subscribed to) past the
// cap, it is cut off for that reason, logged once. The broker keeps serving
// others throughout. The peer writes whole packets only, so that no other
// limit (a partial packet's idle time) can end it first, whatever the
// socket buffers of the machine hold.
TEST_F(BrokerReliability, PeerThatNeverReadsIsBoundedThenDisconnected) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.slow.other"});
  Bus bus;
  ASSERT_EQ(request_until_served(bus.get(), "test.slow.other", "x").status, KO_OK);
  // This process subscribes to the topic: the peer below is its second
  // connection to the broker, so the publications are meant for it too.
  std::atomic<long> delivered{0};
  ko_msgbus_subscriber_t *subscriber = nullptr;
  ASSERT_EQ(ko_msgbus_subscriber_create(bus.get(), &subscriber), KO_OK);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  ASSERT_EQ(ko_msgbus_subscriber_register(
                subscriber, "test.slow.topic",
                [](const char *, ko_message_t *, void *data) {
                  static_cast<std::atomic<long> *>(data)->fetch_add(1);
                  return 0;
                },
                &delivered),
            KO_OK);
  AuthPeer peer(tree().broker_pipe());
  ASSERT_TRUE(peer.ready());
  const long before = rss_kib(broker->pid());
  constexpr int kRequests = 20000;
  int sent = 0;
  // The broker stops reading: the socket fills and a packet finds no room
  // within the stall limit.
  while (
      sent < kRequests &&
      peer.write_packet(AuthPeer::discover("test.nobody", static_cast<uint32_t>(sent + 1)), 2000ms))
    ++sent;
  ASSERT_FALSE(peer.wrote_part()) << "every packet went whole or not at all";
  std::this_thread::sleep_for(1s);
  const long asked = rss_kib(broker->pid());
  EXPECT_EQ(request(bus.get(), "test.slow.other", "y").status, KO_OK) << "others are served";
  EXPECT_EQ(broker->count_containing("that its peer does not take"), 0);

  // Publications pile up for the peer until the broker cuts it (bounded).
  // Large ones reach the cap on bytes after about 130 of them, however
  // slowly a loaded machine runs the publisher.
  {
    auto publisher = start_peer({"flood-publisher", "test.slow.topic", "262144"});
    EXPECT_TRUE(broker->wait_containing("that its peer does not take", 120000ms));
  }
  const long after = rss_kib(broker->pid());
  // What the socket still held arrives, then the end of the stream.
  const size_t received = peer.read_messages(20000);
  std::printf(
      "[ figures  ] %d requests written (of %d); %ld publications reached this process's "
      "subscriber; %zu messages reached the peer before the cut; broker RSS %ld KiB -> %ld "
      "KiB (asked) -> %ld KiB (cut)\n",
      sent, kRequests, delivered.load(), received, before, asked, after);
  EXPECT_LT(sent, kRequests) << "the broker stopped reading the peer";
  EXPECT_TRUE(peer.eof()) << "the broker closed the connection";
  EXPECT_EQ(broker->count_containing("that its peer does not take"), 1);
  EXPECT_EQ(broker->count_containing("partial packet"), 0) << "cut by the cap, not another limit";
  EXPECT_GT(delivered.load(), 0) << "a subscriber that reads keeps getting them";
  EXPECT_EQ(request(bus.get(), "test.slow.other", "z").status, KO_OK) << "others are served";
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
}

// A flood of requests that the broker answers on its i/o thread: every
// reply arrives (back-pressure, not drops), a well-behaved client loses
// nothing meanwhile, and the broker's warnings are few.
TEST_F(BrokerReliability, FloodLosesNoReply) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.flood.other"});
  Bus bus;
  ASSERT_EQ(request_until_served(bus.get(), "test.flood.other", "x").status, KO_OK);
  AuthPeer flooder(tree().broker_pipe());
  ASSERT_TRUE(flooder.ready());
  constexpr size_t kRequests = 20000;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<unsigned char> batch;
    for (size_t i = 0; i < kRequests; ++i) {
      const auto packet = AuthPeer::discover("test.nobody", static_cast<uint32_t>(i + 1));
      batch.insert(batch.end(), packet.begin(), packet.end());
      if (batch.size() > 256 * 1024 || i + 1 == kRequests) {
        if (!flooder.write_all(batch)) return;
        batch.clear();
      }
    }
  });
  int client_failures = 0;
  std::thread client([&] {
    for (int i = 0; i < 30; ++i)
      client_failures += request(bus.get(), "test.flood.other", "z", 10000).status != KO_OK;
  });
  const size_t replies = flooder.read_messages(90000, kRequests);
  writer.join();
  client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int warnings = broker->count_containing("queue is full");
  std::printf(
      "[ figures  ] %zu requests, %zu replies in %.1f s (%zu lost); well-behaved client: "
      "%d of 30 failed; %d queue warnings logged\n",
      kRequests, replies, seconds, kRequests - replies, client_failures, warnings);
  EXPECT_EQ(replies, kRequests);
  EXPECT_EQ(client_failures, 0);
  EXPECT_LE(warnings, 2 * static_cast<int>(seconds) + 4) << "the warning is rate-limited";
}

// A client's answers wait for the thread pool in numbers that stop the
// reading of the connection they come on; each answer's callback asks the
// same server again and waits for that reply, which comes on the same
// connection: the reading goes on for it, and no callback waits out its
// time-out (before, the pool's threads all waited in such requests while
// their replies lay unread behind the held connection).
TEST_F(BrokerReliability, AReplyAwaitedOnAHeldConnectionIsRead) {
  auto broker = start_broker();
  auto server = start_peer({"server", "test.chained"});
  constexpr int kAnswers = 400;
  auto client = start_peer({"chained-answers", "test.chained", std::to_string(kAnswers), "30000"});
  // Each of the 400 callbacks may wait out its 30 s when the replies lie
  // unread: the guard lets four rounds of such waits end.
  ASSERT_TRUE(client->wait_containing("chained ", 300000ms));
  EXPECT_EQ(client->line_containing("chained "), "chained " + std::to_string(kAnswers) + " 0");
}

// A process with two connections to the broker gets each reply once, on
// the connection its request came in on.
TEST_F(BrokerReliability, ReplyGoesOnceOnItsOwnConnection) {
  auto broker = start_broker();
  AuthPeer asking(tree().broker_pipe());
  AuthPeer other(tree().broker_pipe());
  ASSERT_TRUE(asking.ready());
  ASSERT_TRUE(other.ready());
  // The other connection is answered once first: the broker has taken its
  // pid, which the asking connection shares.
  ASSERT_TRUE(other.write_all(AuthPeer::discover("test.none", 100)));
  ASSERT_EQ(other.read_messages(60000, 1), 1u);
  for (uint32_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(asking.write_all(AuthPeer::discover("test.none", i)));
  EXPECT_EQ(asking.read_messages(60000, 5), 5u);
  EXPECT_EQ(other.read_messages(1000), 1u) << "a reply went to the other connection";
}

// Another process holds the name: the server's registration is refused,
// logged at error in its own process, and sent again until it is taken
// once the holder is gone.
TEST_F(BrokerReliability, RefusedRegistrationIsReportedAndRetried) {
  auto broker = start_broker();
  auto squatter = start_peer({"server", "test.squatted"});
  kotest::CaptureLogger log;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_msgbus_reliability_test", &bus), KO_OK);
  ko_msgbus_set_logger(bus, log.get());
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  ASSERT_TRUE(eventually([&] { return discovered_pid(bus, "test.squatted") == squatter->pid(); }));
  ko_msgbus_server_t *server = nullptr;
  ASSERT_EQ(ko_msgbus_server_create(bus, "test.squatted", &server), KO_OK);
  ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ASSERT_EQ(ko_msgbus_server_start(
                server,
                [](ko_msgbus_server_t *, ko_message_t *, void *, ko_msgbus_client_request_t *) {
                  return 0;
                },
                nullptr),
            KO_OK);
  EXPECT_TRUE(eventually([&] {
    return log.has(KO_LOG_SEV_ERROR,
                   "refused the registration of service <test.squatted> with "
                   "status <2>");
  })) << "the refusal is reported";
  EXPECT_EQ(discovered_pid(bus, "test.squatted"), squatter->pid());
  squatter->signal(SIGKILL);
  squatter->wait_exit(20000ms);
  EXPECT_TRUE(eventually([&] { return discovered_pid(bus, "test.squatted") == getpid(); }, 40000ms))
      << "the registration is sent again and taken";
  ko_msgbus_server_stop(server);
  ko_msgbus_server_release(server);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
}

// Peers that send the start of a large packet and stop: the process-wide
// cap cuts the one that would pass it at once, the idle limit the others.
TEST_F(BrokerReliability, PartialPacketsAreBoundedInSizeAndTime) {
  auto broker = start_broker();
  const long before = rss_kib(broker->pid());
  // [0x23, str32 of 60 MiB ...]: a message packet whose text never ends.
  constexpr uint32_t kDeclared = 60u * 1024u * 1024u;
  constexpr size_t kSent = 48u * 1024u * 1024u;
  std::vector<unsigned char> head = {0x92,
                                     0xcc,
                                     KO_PIPE_PACKET_MESSAGE,
                                     0xdb,
                                     static_cast<unsigned char>(kDeclared >> 24),
                                     static_cast<unsigned char>(kDeclared >> 16),
                                     static_cast<unsigned char>(kDeclared >> 8),
                                     static_cast<unsigned char>(kDeclared)};
  head.resize(head.size() + kSent, 'a');
  std::vector<std::unique_ptr<AuthPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<AuthPeer>(tree().broker_pipe()));
    ASSERT_TRUE(peers.back()->ready());
  }
  // All three write at once: one written after the others had finished
  // could find them already cut by the idle limit on a slow machine, and
  // the cap never reached.
  {
    std::vector<std::thread> writers;
    for (auto &p : peers) writers.emplace_back([&p, &head] { p->write_all(head); });
    for (auto &w : writers) w.join();
  }
  const long held = rss_kib(broker->pid());
  EXPECT_TRUE(broker->wait_containing("held input past its cap"));
  const auto cut_at = std::chrono::steady_clock::now();
  size_t cut = 0;
  for (auto &p : peers) {
    p->read_messages(20000);
    cut += p->eof() ? 1 : 0;
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_at).count();
  std::printf(
      "[ figures  ] 3 peers x %zu MiB of a %u MiB packet: broker RSS %ld KiB -> %ld KiB "
      "held; %zu cut within %.1f s\n",
      kSent >> 20, kDeclared >> 20, before, held, cut, waited);
  EXPECT_EQ(cut, peers.size()) << "every partial packet ends in a cut";
  // The broker says why before it closes; its line may reach this process after
  // the end of the stream does.
  EXPECT_TRUE(broker->wait_containing("partial packet idle"));
}

}  // namespace

// A copy of this program started with KO_AUTH_CLIENT_SOCKET is a raw peer
// (see support/raw_handshake.h).
__attribute__((constructor)) static void raw_client_mode() {
  ko_test_auth::serve_as_client_if_asked();
}
