// Cross-process request/reply through the broker-resolved bus path
// (ko_msgbus_send to a server in another process) against a raw unix-socket
// ping-pong of the same payload with another process, in the same run:
// p50/p99 latency and round trips per second for 1 and 8 concurrent
// clients, 100-byte and 64 KiB payloads, and the p50 ratio of the two. The
// bus server does its i/o on one thread, so its 8-client figures are also set
// against a single-threaded epoll echo server of the same payload.
//
// Every run reports its own p50 (the mean of its clients' p50s) and its round
// trips per second as counters, so repetitions give a median of each.
//
// Publications: bursts of publications from this process through the broker
// to a subscriber process, which tells each arrival with one byte on a pipe,
// against bursts of the same frames through the raw echo process (one hop
// less: the broker's forwarding is part of what the ratio shows).
//
// The run starts its own broker (the ko_broker program), a bus server
// process and two raw echo processes in a temporary agent tree; the bus
// connections authenticate their peers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ko/ko_msgbus.h"
#include "support/bus_auth_tree.h"

namespace {

using clock_type = std::chrono::steady_clock;
// The echo server, the benchmark clients and the readiness check in set_up all use this name, so
// server and callers cannot drift apart.
constexpr const char *kService = "bench.echo";
// The subscriber process registers a pattern written out separately, with the dot escaped, so a
// change here needs the same change there. Otherwise no arrival byte comes and set_up runs out of
// time.
constexpr const char *kTopic = "bench.pub";
// Frames or publications per timed burst. It also fills the clients slot of the key for burst
// results, so a 100-byte bus burst is kept under ("bus-pub", 100, 64).
constexpr int kBurst = 64;

std::string g_root;
std::string g_raw_socket;
std::string g_epoll_socket;
// One bus shared by the threads of BM_BusRoundTrip, the publication bursts and the set-up probes.
// It stays null until the last child is forked, which tear_down allows for.
ko_msgbus_t *g_bus = nullptr;
// In start order, the broker first. tear_down walks it backwards so that the bus processes stop
// while the broker still runs.
std::vector<pid_t> g_children;
int g_arrivals = -1;  // read end: one byte a publication the subscriber process got

// Latencies and rates by (path, payload, clients), of the run with the most
// iterations per thread: Google Benchmark's earlier runs only size the last.
using key_type = std::tuple<std::string, int, int>;
// Samples are in nanoseconds, one per round trip for keep and one per whole burst for keep_burst,
// where rate counts single frames instead. With iterations at 0, the first real run replaces the
// empty entry.
struct run_figures {
  benchmark::IterationCount iterations = 0;
  std::vector<double> ns;
  double rate = 0;  // round trips per second, all clients together
};
// The threads of one benchmark run finish side by side and merge their samples into the same
// entry. print_summary reads without the lock because by then the benchmarks are over.
std::mutex g_results_lock;
std::map<key_type, run_figures> g_results;

// Takes a copy because sorting would otherwise reorder the caller's samples. The index is p times
// the count, rounded down and held to the last element: 1000 samples at 0.5 give index 500, and a
// single sample gives index 0. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Called once by each client thread after its loop. It publishes the thread's figures as counters
// and merges the raw samples into g_results for the closing table.
void keep(const char *path, benchmark::State &state, std::vector<double> &ns, double seconds) {
  // kAvgThreads divides the sum over the threads by their number, which turns eight p50s into
  // their mean. The rate counter below is summed over the threads and divided by the elapsed time.
  state.counters["p50_us"] =
      benchmark::Counter(percentile(ns, 0.5) / 1000.0, benchmark::Counter::kAvgThreads);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(ns.size()), benchmark::Counter::kIsRate);
  std::lock_guard<std::mutex> guard(g_results_lock);
  run_figures &f = g_results[key_type(path, static_cast<int>(state.range(0)), state.threads())];
  // A shorter run never overwrites a longer one. After a sizing run of 1000 iterations, a run of
  // 60000 clears the entry at the next line, and its other threads, with the same count, then
  // append to it.
  if (state.max_iterations < f.iterations) return;
  if (state.max_iterations > f.iterations) f = run_figures{state.max_iterations, {}, 0};
  f.ns.insert(f.ns.end(), ns.begin(), ns.end());
  // Each thread adds its own rate, so eight clients at 5000 round trips per second come to 40000
  // for the entry.
  if (seconds > 0) f.rate += static_cast<double>(ns.size()) / seconds;
}

// ---- the raw baseline: length-prefixed ping-pong over a unix socket ----

bool read_all(int fd, void *buf, size_t n) {
  // A stream socket may hand over a frame in pieces, so this loops until n bytes are in. End of
  // stream and errors both give false; a length of 0 succeeds without a read.
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void *buf, size_t n) {
  // The counterpart of read_all: write may accept only part of a large payload, so the rest is
  // sent from where it stopped.
  auto *p = static_cast<const char *>(buf);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

[[noreturn]] void raw_echo_process(const std::string &path) {
  // A frame is a 32-bit length in host byte order followed by that many bytes; both ends run on
  // one machine, so no conversion is needed. bind creates the socket file that set_up waits for.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0)
    _exit(1);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // A blocking thread per connection keeps the clients from waiting on one another. It ends when
    // its client closes the connection and read_all returns false.
    std::thread([fd] {
      std::vector<char> buf;
      uint32_t n = 0;
      while (read_all(fd, &n, sizeof n)) {
        buf.resize(n);
        if (!read_all(fd, buf.data(), n) || !write_all(fd, &n, sizeof n) ||
            !write_all(fd, buf.data(), n))
          break;
      }
      close(fd);
    }).detach();
  }
}

// The same framing served by one thread for every client: an epoll loop over
// non-blocking sockets that echoes each whole frame as soon as it is in.
[[noreturn]] void epoll_echo_process(const std::string &path) {
  // The listener is non-blocking because the accept loop below runs until no connection is
  // waiting; a blocking one would stall every client there.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0)
    _exit(1);
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  // in holds received bytes that do not yet make a whole frame, and out holds echoes the socket
  // has not taken yet. Both outlive a single wake-up.
  struct Peer {
    std::vector<char> in, out;
  };
  std::map<int, Peer> peers;
  std::vector<char> chunk(1 << 16);
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &add);
          peers[c];
        }
        continue;
      }
      Peer &peer = peers[fd];
      bool closed = false;
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        for (;;) {
          // Reads until the socket is empty. A return of 0 means the client closed; EAGAIN only
          // means there is nothing more for now, and any other error closes the connection.
          const ssize_t r = read(fd, chunk.data(), chunk.size());
          if (r > 0) {
            peer.in.insert(peer.in.end(), chunk.data(), chunk.data() + r);
            continue;
          }
          closed = r == 0 || errno != EAGAIN;
          break;
        }
        // Every whole frame goes back.
        size_t at = 0;
        uint32_t len = 0;
        // Moves each complete frame, header included, to out. With 154 bytes buffered and frames
        // of 100, the first 104 bytes go out and at becomes 104; the remaining 50 hold a header
        // and 46 payload bytes, fewer than 100, so they wait for the next read.
        while (peer.in.size() - at >= sizeof len) {
          std::memcpy(&len, peer.in.data() + at, sizeof len);
          if (peer.in.size() - at - sizeof len < len) break;
          peer.out.insert(peer.out.end(), peer.in.begin() + static_cast<ptrdiff_t>(at),
                          peer.in.begin() + static_cast<ptrdiff_t>(at + sizeof len + len));
          at += sizeof len + len;
        }
        peer.in.erase(peer.in.begin(), peer.in.begin() + static_cast<ptrdiff_t>(at));
      }
      // Sends at once instead of waiting for a writable event, which saves a trip through
      // epoll_wait whenever the socket has room.
      while (!closed && !peer.out.empty()) {
        const ssize_t w = write(fd, peer.out.data(), peer.out.size());
        if (w > 0) {
          peer.out.erase(peer.out.begin(), peer.out.begin() + w);
          continue;
        }
        closed = errno != EAGAIN;
        break;
      }
      epoll_event mod{};
      // EPOLLOUT is asked for only while output is left over. The events are level-triggered, so a
      // writable socket with nothing to send would otherwise wake the loop without pause.
      mod.events = EPOLLIN | (peer.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
      mod.data.fd = fd;
      if (closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // The buffers must go with the descriptor, since accept4 may hand out the same number
        // again and the new client has to start empty.
        peers.erase(fd);
      } else {
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
      }
    }
  }
}

// One client's ping-pong with an echo process on the socket at path.
// A connection to the echo process at path, or -1 with the run skipped.
int connect_echo(benchmark::State &state, const std::string &path) {
  // On success the caller owns the descriptor and closes it; on failure it is closed here.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
  state.SkipWithError("raw echo process not reachable");
  close(fd);
  return -1;
}

// Each benchmark thread opens its own connection, so eight threads are eight clients to the echo
// process. The name becomes the path part of the result key and must match the one print_summary
// looks up.
void ping_pong(benchmark::State &state, const std::string &path, const char *name) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const int fd = connect_echo(state, path);
  if (fd < 0) return;
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> ns;
  const auto begin = clock_type::now();
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    uint32_t n = size;
    // The whole frame is written before anything is read. That cannot lock up, because both echo
    // processes take in a full frame before they send any of it back.
    if (!write_all(fd, &n, sizeof n) || !write_all(fd, out.data(), size) ||
        !read_all(fd, &n, sizeof n) || !read_all(fd, in.data(), n)) {
      state.SkipWithError("raw echo failed");
      break;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  keep(name, state, ns, std::chrono::duration<double>(clock_type::now() - begin).count());
  close(fd);
  // Counts the payload once in each direction and leaves out the length header: 1000 round trips
  // of 100 bytes make 200000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}

void BM_RawSocketPingPong(benchmark::State &state) {
  ping_pong(state, g_raw_socket, "raw");
}

void BM_EpollEchoPingPong(benchmark::State &state) {
  ping_pong(state, g_epoll_socket, "epoll");
}

// ---- the bus path ----

int echo_handler(ko_msgbus_server_t *, ko_message_t *request, void *,
                 ko_msgbus_client_request_t *client) {
  // A reply is posted even when the request has no payload, so the client gets an answer instead
  // of waiting for its timeout. The handler releases the payload it fetched and the reply it
  // created, but not the request.
  ko_message_t *reply = nullptr;
  ko_message_create(&reply);
  ko_variant_t *payload = nullptr;
  if (ko_message_get_payload(request, &payload) == KO_OK && payload != nullptr) {
    ko_message_set_payload(reply, payload);
    ko_variant_release(payload);
  }
  ko_msgbus_server_client_request_post_result(client, KO_OK, reply);
  ko_message_release(reply);
  return 0;
}

[[noreturn]] void bus_echo_process() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // SIGTERM is blocked before the bus starts, so threads created later inherit the mask and the
  // signal stays pending for sigwait. Unblocked, its default action would end the process before
  // the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ko_msgbus_t *bus = nullptr;
  ko_msgbus_server_t *server = nullptr;
  if (ko_msgbus_create("bench_echo", &bus) != KO_OK || ko_msgbus_start(bus) != KO_OK ||
      ko_msgbus_server_create(bus, kService, &server) != KO_OK)
    _exit(1);
  ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                          static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  ko_msgbus_server_start(server, echo_handler, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  ko_msgbus_server_stop(server);
  ko_msgbus_server_release(server);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  // _exit skips the exit handlers and stdio buffers inherited from the parent through fork, so
  // nothing of the parent's is run or printed twice.
  _exit(0);
}

// The caller owns the returned message and releases it. The local reference to the payload is
// dropped here once the message has it.
ko_message_t *make_request(size_t size) {
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  std::vector<char> bytes(size, 'x');
  ko_variant_t *payload = nullptr;
  ko_variant_create_from_raw(bytes.data(), bytes.size(), &payload);
  ko_message_set_payload(m, payload);
  ko_variant_release(payload);
  return m;
}

void BM_BusRoundTrip(benchmark::State &state) {
  // Every client thread has its own endpoint on the shared bus and sends one request message over
  // and over, so building the message is not part of the timing.
  ko_msgbus_endpoint_t *endpoint = nullptr;
  ko_msgbus_endpoint_create(g_bus, kService, nullptr, &endpoint);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 10000);
  ko_message_t *request = make_request(static_cast<size_t>(state.range(0)));
  std::vector<double> ns;
  const auto begin = clock_type::now();
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    ko_message_t *reply = nullptr;
    const int rc = ko_msgbus_send(endpoint, request, &reply);
    // Released before rc is looked at, so a reply that came along with an error is not leaked.
    if (reply != nullptr) ko_message_release(reply);
    if (rc != KO_OK) {
      state.SkipWithError("request failed");
      break;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  keep("bus", state, ns, std::chrono::duration<double>(clock_type::now() - begin).count());
  ko_message_release(request);
  ko_msgbus_endpoint_release(endpoint);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// ---- publications ----

int tell_arrival(const char *, ko_message_t *, void *data) {
  // data points to the write end of the pipe. One byte per publication lets the reader count
  // arrivals without any framing.
  const char one = 1;
  (void)!write(*static_cast<int *>(data), &one, 1);
  return 0;
}

[[noreturn]] void bus_subscriber_process(int arrivals) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ko_msgbus_t *bus = nullptr;
  ko_msgbus_subscriber_t *subscriber = nullptr;
  if (ko_msgbus_create("bench_subscriber", &bus) != KO_OK || ko_msgbus_start(bus) != KO_OK ||
      ko_msgbus_subscriber_create(bus, &subscriber) != KO_OK)
    _exit(1);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD, KO_MSGBUS_CALLBACK_THREAD_IO);
  // The callback gets the address of this function's own parameter. That stays valid because the
  // function never returns and unregisters the subscriber before it exits.
  if (ko_msgbus_subscriber_register(subscriber, "bench\\.pub", tell_arrival, &arrivals) != KO_OK)
    _exit(1);
  int sig = 0;
  sigwait(&stop, &sig);
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  _exit(0);
}

// Reads n arrival bytes; false when the subscriber process is gone.
bool await_arrivals(int n) {
  char buf[256];
  while (n > 0) {
    // Asks for no more than the bytes still owed, so a burst cannot swallow arrivals that belong
    // to a later one.
    const ssize_t r = read(g_arrivals, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(n)));
    if (r <= 0) return false;
    n -= static_cast<int>(r);
  }
  return true;
}

void keep_burst(const char *path, benchmark::State &state, std::vector<double> &ns,
                double seconds) {
  state.counters["publications_per_s"] =
      benchmark::Counter(static_cast<double>(ns.size()) * kBurst, benchmark::Counter::kIsRate);
  std::lock_guard<std::mutex> guard(g_results_lock);
  run_figures &f = g_results[key_type(path, static_cast<int>(state.range(0)), kBurst)];
  if (state.max_iterations < f.iterations) return;
  if (state.max_iterations > f.iterations) f = run_figures{state.max_iterations, {}, 0};
  f.ns.insert(f.ns.end(), ns.begin(), ns.end());
  // The rate is set, not added up as in keep, because the burst benchmarks run on one thread. 500
  // bursts in 2 seconds give 500 * 64 / 2 = 16000 per second.
  if (seconds > 0) f.rate = static_cast<double>(ns.size()) * kBurst / seconds;
}

// A burst of kBurst publications, timed until the subscriber process has
// got every one.
void BM_BusPublishBurst(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<double> ns;
  const auto begin = clock_type::now();
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < kBurst; ++i) {
      // A new message is built for each publication, inside the timed part, so its cost counts
      // towards the burst.
      ko_message_t *m = make_request(size);
      const int rc = ko_msgbus_publish(g_bus, kTopic, KO_MSGBUS_REACH_OUTPROC, m);
      ko_message_release(m);
      if (rc != KO_OK) {
        state.SkipWithError("publish failed");
        return;
      }
    }
    // The next burst starts only after all 64 arrivals, so no backlog builds up from one sample to
    // the next.
    if (!await_arrivals(kBurst)) {
      state.SkipWithError("subscriber process gone");
      return;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  keep_burst("bus-pub", state, ns,
             std::chrono::duration<double>(clock_type::now() - begin).count());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * state.range(0));
}

// The same burst of frames through the raw echo process: written by one
// thread while this one reads the echoes.
void BM_RawBurst(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const int fd = connect_echo(state, g_raw_socket);
  if (fd < 0) return;
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> ns;
  const auto begin = clock_type::now();
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    // The echo process returns each frame before it reads the next. If one thread wrote all 64
    // frames of 64 KiB, 4 MiB in all, before reading, the socket buffers would fill and both sides
    // would block in write.
    std::thread writer([&] {
      for (int i = 0; i < kBurst; ++i) {
        uint32_t n = size;
        if (!write_all(fd, &n, sizeof n) || !write_all(fd, out.data(), size)) return;
      }
    });
    bool ok = true;
    for (int i = 0; i < kBurst && ok; ++i) {
      uint32_t n = 0;
      ok = read_all(fd, &n, sizeof n) && read_all(fd, in.data(), n);
    }
    // Joined before the error check, since the thread uses locals by reference and destroying a
    // joinable std::thread ends the program.
    writer.join();
    if (!ok) {
      state.SkipWithError("raw echo failed");
      break;
    }
    ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  keep_burst("raw-burst", state, ns,
             std::chrono::duration<double>(clock_type::now() - begin).count());
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * size);
}

// The sizes and thread counts here must match those print_summary loops over, or its rows show
// zeros. Real time is used because the work happens largely in other processes, which this
// thread's CPU time would miss.
BENCHMARK(BM_RawSocketPingPong)->Arg(100)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EpollEchoPingPong)->Arg(100)->Threads(8)->UseRealTime();
BENCHMARK(BM_BusRoundTrip)->Arg(100)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawBurst)->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(BM_BusPublishBurst)->Arg(100)->Arg(65536)->UseRealTime();

// ---- set-up ----

bool wait_for(const std::function<bool()> &cond, int seconds) {
  // The condition is tried at least once, and the deadline is checked only after a failed try, so
  // a slow condition can run past it.
  const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool set_up() {
  // mkdtemp fills in the template in place, hence the array. The short path matters because
  // sun_path holds only about a hundred bytes; the longest socket path here is 25 characters.
  char tmpl[] = "/tmp/kbbXXXXXX";
  g_root = mkdtemp(tmpl);
  // Buses authenticate each other: the tree trusts the build's test CA and
  // holds the broker where buses know it by.
  ko_test_auth::install_agent(g_root, g_root + "/data");
  const std::string broker = ko_test_auth::install_broker(g_root, KO_BROKER_PATH);
  // Set before the first fork so that the broker and the bus processes inherit it.
  setenv("KO_SYSROOT", g_root.c_str(), 1);
  g_raw_socket = g_root + "/raw.sock";
  g_epoll_socket = g_root + "/epoll.sock";

  // Children are forked before this process makes any thread.
  pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execl(broker.c_str(), broker.c_str(), "--log", "*.Error", static_cast<char *>(nullptr));
    _exit(127);
  }
  g_children.push_back(pid);
  // exec keeps the process id, so the id from fork is the one to look for. The closing newline
  // keeps 123 from matching an entry for 1234.
  const std::string mark = "msgbus_broker_pid=" + std::to_string(pid) + "\n";
  if (!wait_for(
          [&] {
            std::ifstream in(g_root + "/data/.msgbus/config.ini");
            std::stringstream s;
            s << in.rdbuf();
            return s.str().find(mark) != std::string::npos;
          },
          20))
    return false;
  pid = fork();
  if (pid == 0) bus_echo_process();
  g_children.push_back(pid);
  int arrivals[2];
  if (pipe(arrivals) != 0) return false;
  pid = fork();
  if (pid == 0) {
    close(arrivals[0]);
    bus_subscriber_process(arrivals[1]);
  }
  // With the parent's write end closed, the subscriber process holds the only one. Its death then
  // shows as end of file in await_arrivals instead of a read that never returns.
  close(arrivals[1]);
  g_arrivals = arrivals[0];
  g_children.push_back(pid);
  pid = fork();
  if (pid == 0) raw_echo_process(g_raw_socket);
  g_children.push_back(pid);
  pid = fork();
  if (pid == 0) epoll_echo_process(g_epoll_socket);
  g_children.push_back(pid);

  // This comes after the last fork because a child gets only the calling thread; a lock held by a
  // bus thread at that moment would stay locked in the child.
  if (ko_msgbus_create("bench_client", &g_bus) != KO_OK || ko_msgbus_start(g_bus) != KO_OK)
    return false;
  // Until the server is registered and found.
  return wait_for(
             [] {
               ko_msgbus_endpoint_t *endpoint = nullptr;
               ko_msgbus_endpoint_create(g_bus, kService, nullptr, &endpoint);
               ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
               ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 2000);
               ko_message_t *m = make_request(1);
               ko_message_t *reply = nullptr;
               const int rc = ko_msgbus_send(endpoint, m, &reply);
               if (reply != nullptr) ko_message_release(reply);
               ko_message_release(m);
               ko_msgbus_endpoint_release(endpoint);
               // A good reply proves broker, server and client work together; the two socket files
               // show that the echo processes got as far as bind.
               return rc == KO_OK && std::filesystem::exists(g_raw_socket) &&
                      std::filesystem::exists(g_epoll_socket);
             },
             30) &&
         // Until the subscriber is registered: a probe publication arrives.
         wait_for(
             [] {
               ko_message_t *m = make_request(1);
               ko_msgbus_publish(g_bus, kTopic, KO_MSGBUS_REACH_OUTPROC, m);
               ko_message_release(m);
               pollfd p{g_arrivals, POLLIN, 0};
               if (poll(&p, 1, 200) <= 0) return false;
               // A leftover probe byte would be counted as an arrival of the first burst and end
               // its timing early, so the pipe is drained until it has been quiet for 200 ms.
               char buf[256];
               // Probes sent earlier may still come: take what is there.
               while (poll(&p, 1, 200) > 0 && read(g_arrivals, buf, sizeof buf) > 0) {
               }
               return true;
             },
             30);
}

// Also runs after a failed set_up, so the bus may be null and the list of children short. This
// process leaves the bus first, while the broker is still up.
void tear_down() {
  if (g_bus != nullptr) {
    ko_msgbus_stop(g_bus, 1);
    ko_msgbus_release(g_bus);
  }
  for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) {
    kill(*it, SIGTERM);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs, so a child has up to 500 * 10 ms, or 5
    // seconds, to stop in good order before SIGKILL.
    for (int i = 0; i < 500 && waitpid(*it, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(*it, SIGKILL);
    waitpid(*it, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void print_summary() {
  std::printf("\n%-8s %7s | %10s %10s %12s | %10s %10s %12s | %9s\n", "payload", "clients",
              "raw p50us", "raw p99us", "raw req/s", "bus p50us", "bus p99us", "bus req/s",
              "p50 ratio");
  for (int size : {100, 65536}) {
    for (int clients : {1, 8}) {
      // Looking up a benchmark that was filtered out adds an empty entry, which prints as zeros.
      // Adding to a std::map does not move its elements, so the earlier reference stays valid.
      const run_figures &raw = g_results[key_type("raw", size, clients)];
      const run_figures &bus = g_results[key_type("bus", size, clients)];
      const double raw50 = percentile(raw.ns, 0.5) / 1000.0;
      const double bus50 = percentile(bus.ns, 0.5) / 1000.0;
      std::printf("%-8d %7d | %10.1f %10.1f %12.0f | %10.1f %10.1f %12.0f | %8.2fx\n", size,
                  clients, raw50, percentile(raw.ns, 0.99) / 1000.0, raw.rate, bus50,
                  percentile(bus.ns, 0.99) / 1000.0, bus.rate, raw50 > 0 ? bus50 / raw50 : 0.0);
    }
  }
  std::printf("\n%-8s | %14s %14s | %9s\n", "payload", "raw frames/s", "bus pubs/s", "rate ratio");
  for (int size : {100, 65536}) {
    const run_figures &raw = g_results[key_type("raw-burst", size, kBurst)];
    const run_figures &bus = g_results[key_type("bus-pub", size, kBurst)];
    // Raw is divided by bus here, so that above 1 means the bus is slower, as with the p50 ratio:
    // 200000 raw frames against 50000 publications per second print 4.00x.
    std::printf("%-8d | %14.0f %14.0f | %8.2fx\n", size, raw.rate, bus.rate,
                bus.rate > 0 ? raw.rate / bus.rate : 0.0);
  }
  const run_figures &ep = g_results[key_type("epoll", 100, 8)];
  const run_figures &bus = g_results[key_type("bus", 100, 8)];
  const double ep50 = percentile(ep.ns, 0.5) / 1000.0;
  // The two ratios point opposite ways: a slower bus raises the p50 ratio above 1 and pulls the
  // request rate ratio below 1.
  std::printf(
      "\n8 clients, 100 B, single-threaded epoll echo: p50 %.1f us, %.0f req/s; "
      "bus p50 / epoll p50 %.2fx, bus req/s / epoll req/s %.2f\n",
      ep50, ep.rate, ep50 > 0 ? percentile(bus.ns, 0.5) / 1000.0 / ep50 : 0.0,
      ep.rate > 0 ? bus.rate / ep.rate : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "set-up failed: no broker, server or raw echo process\n");
    // set_up can fail after some children have started, so they are stopped and the temporary tree
    // removed on this path too.
    tear_down();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  tear_down();
  return 0;
}
