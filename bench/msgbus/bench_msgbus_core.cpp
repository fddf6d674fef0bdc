// In-process request/reply through ko_msgbus_send against a bare loop-worker
// hand-off of the same work (build a reply message on the loop thread and
// wait for it), in the same run: round trips per second and p50/p99. And a
// publication within the process, from ko_msgbus_publish to its
// subscriber's callback, on the pool and on the i/o thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ko/ko_msgbus.h"

namespace {

constexpr const char *kService = "bench.echo";

// The work both paths do once per round trip: a reply message with a small
// payload, released by the waiting side.
ko_message_t *make_reply() {
  ko_message_t *reply = nullptr;
  ko_message_create(&reply);
  ko_variant_t *payload = nullptr;
  ko_variant_create_from_uint32(42, &payload);
  ko_message_set_payload(reply, payload);
  ko_variant_release(payload);
  return reply;
}

int echo_handler(ko_msgbus_server_t *, ko_message_t *, void *, ko_msgbus_client_request_t *cr) {
  ko_message_t *reply = make_reply();
  ko_msgbus_server_client_request_post_result(cr, 0, reply);
  ko_message_release(reply);
  return 0;
}

void add_percentiles(benchmark::State &state, std::vector<double> &ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(ns.size()), benchmark::Counter::kIsRate);
}

// A started bus with an echo server, in a temporary KO_SYSROOT tree.
class BenchBus {
 public:
  explicit BenchBus(uint32_t thread_option) {
    char tmpl[] = "/tmp/ko_bench_msgbus_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KO_SYSROOT", dir_.c_str(), 1);
    ko_msgbus_create("bench", &bus_);
    ko_msgbus_start(bus_);
    ko_msgbus_server_create(bus_, kService, &server_);
    ko_msgbus_server_setopt(server_, KO_MSGBUS_OPTION_THREAD, static_cast<int>(thread_option));
    ko_msgbus_server_start(server_, echo_handler, nullptr);
    ko_msgbus_endpoint_create(bus_, kService, nullptr, &endpoint_);
    // The first send waits until the registration has run.
    ko_message_t *m = nullptr, *reply = nullptr;
    ko_message_create(&m);
    while (ko_msgbus_send(endpoint_, m, &reply) != KO_OK) std::this_thread::yield();
    if (reply != nullptr) ko_message_release(reply);
    ko_message_release(m);
  }
  ~BenchBus() {
    ko_msgbus_endpoint_release(endpoint_);
    ko_msgbus_server_stop(server_);
    ko_msgbus_server_release(server_);
    ko_msgbus_stop(bus_, 1);
    ko_msgbus_release(bus_);
    unsetenv("KO_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ko_msgbus_endpoint_t *endpoint() { return endpoint_; }

 private:
  std::string dir_;
  ko_msgbus_t *bus_ = nullptr;
  ko_msgbus_server_t *server_ = nullptr;
  ko_msgbus_endpoint_t *endpoint_ = nullptr;
};

void run_bus(benchmark::State &state, uint32_t thread_option) {
  BenchBus bus(thread_option);
  ko_message_t *message = nullptr;
  ko_message_create(&message);
  std::vector<double> ns;
  ns.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ko_message_t *reply = nullptr;
    int rc = ko_msgbus_send(bus.endpoint(), message, &reply);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != KO_OK || reply == nullptr) {
      state.SkipWithError("send failed");
      break;
    }
    ko_message_release(reply);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  ko_message_release(message);
  add_percentiles(state, ns);
}

void BM_MsgbusSend_IoThreadServer(benchmark::State &state) {
  run_bus(state, KO_MSGBUS_CALLBACK_THREAD_IO);
}
BENCHMARK(BM_MsgbusSend_IoThreadServer)->UseRealTime()->MinTime(2.0);

void BM_MsgbusSend_PoolServer(benchmark::State &state) {
  run_bus(state, KO_MSGBUS_CALLBACK_THREAD_POOL);
}
BENCHMARK(BM_MsgbusSend_PoolServer)->UseRealTime()->MinTime(2.0);

// One publication at a time, from ko_msgbus_publish until its subscriber's
// callback has it: what a publication within the process costs.
struct PublicationSeen {
  std::mutex lock;
  std::condition_variable seen;
  uint64_t count = 0;
};

int count_publication(const char *, ko_message_t *, void *data) {
  auto *s = static_cast<PublicationSeen *>(data);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    ++s->count;
  }
  s->seen.notify_one();
  return 0;
}

void run_publications(benchmark::State &state, uint32_t thread_option) {
  char tmpl[] = "/tmp/ko_bench_msgbus_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("KO_SYSROOT", dir.c_str(), 1);
  ko_msgbus_t *bus = nullptr;
  ko_msgbus_create("bench", &bus);
  ko_msgbus_start(bus);
  ko_msgbus_subscriber_t *subscriber = nullptr;
  ko_msgbus_subscriber_create(bus, &subscriber);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD, static_cast<int>(thread_option));
  PublicationSeen seen;
  ko_msgbus_subscriber_register(subscriber, "bench\\..*", count_publication, &seen);
  ko_message_t *message = nullptr;
  ko_message_create(&message);
  std::vector<double> ns;
  ns.reserve(1 << 16);
  uint64_t sent = 0;
  // The registration runs on the i/o thread: the first publication that
  // arrives after it starts the run.
  for (;;) {
    ko_msgbus_publish(bus, "bench.warm", KO_MSGBUS_REACH_INPROC, message);
    std::unique_lock<std::mutex> guard(seen.lock);
    if (seen.seen.wait_for(guard, std::chrono::milliseconds(10), [&] { return seen.count > 0; }))
      break;
  }
  {
    std::unique_lock<std::mutex> guard(seen.lock);
    seen.seen.wait_for(guard, std::chrono::milliseconds(50));
    sent = seen.count;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ++sent;
    ko_msgbus_publish(bus, "bench.one", KO_MSGBUS_REACH_INPROC, message);
    {
      std::unique_lock<std::mutex> guard(seen.lock);
      seen.seen.wait(guard, [&] { return seen.count >= sent; });
    }
    auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  ko_message_release(message);
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  unsetenv("KO_SYSROOT");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  add_percentiles(state, ns);
}

void BM_MsgbusPublish_IoThreadSubscriber(benchmark::State &state) {
  run_publications(state, KO_MSGBUS_CALLBACK_THREAD_IO);
}
BENCHMARK(BM_MsgbusPublish_IoThreadSubscriber)->UseRealTime()->MinTime(2.0);

void BM_MsgbusPublish_PoolSubscriber(benchmark::State &state) {
  run_publications(state, KO_MSGBUS_CALLBACK_THREAD_POOL);
}
BENCHMARK(BM_MsgbusPublish_PoolSubscriber)->UseRealTime()->MinTime(2.0);

// The baseline: an event loop on its own thread with a started loop worker;
// each round trip is one synchronous submission that builds the reply.
void BM_BareLoopWorkerHandOff(benchmark::State &state) {
  kobench::WorkerLoop loop;
  std::vector<double> ns;
  ns.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ko_message_t *reply = nullptr;
    loop.submit([](void *out) { *static_cast<ko_message_t **>(out) = make_reply(); }, &reply, 1);
    auto t1 = std::chrono::steady_clock::now();
    ko_message_release(reply);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  add_percentiles(state, ns);
}
BENCHMARK(BM_BareLoopWorkerHandOff)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
