// Concurrent loopback downloads: the network library on the event loop
// against libcurl's own multi interface driven by a plain poll loop, in the
// same run, from the same in-process server. Each transfer is 100 MB; 1, 10
// and 100 run at once. Both sides count the bytes and drop them.
//
// Counters: bytes_per_second, cpu_ns_per_mb (CPU of the client thread per
// megabyte received) and, for the library, timer_p99_us: how late a 1 ms
// timer on the same loop fired, 99th percentile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ko/ko_event_loop.h"
#include "ko/ko_network.h"
#include "ko/ko_stream.h"

namespace {

// 100u << 20 is 104857600 bytes. Both benchmarks compare each transfer's byte count with it
// exactly, so a body that is cut short marks the run as an error.
const size_t kTransferBytes = 100u << 20;

// A keep-alive HTTP server, one thread per connection, answering
// "GET /bytes/N" with N bytes from one buffer.
class LoopbackServer {
 public:
  LoopbackServer() : chunk_(1 << 20, 'x') {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0 here, so the kernel picks a free one. getsockname has to come after
    // this call to learn which, and url() depends on the result.
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 512);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and port_ is set, so the thread sees a
    // complete object.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    // On Linux the shutdown wakes the accept that blocks in accept_loop. It then returns a
    // negative value, the loop ends and the join below can finish.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
  }
  std::string url(size_t bytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/bytes/" + std::to_string(bytes);
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      // One read may bring part of a request or more than one, so bytes collect in the string
      // until a blank line ends a header block. A closed connection or a read error ends the
      // thread here.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      size_t bytes = 0;
      size_t at = in.find("/bytes/");
      // The match must lie before end, or it would belong to a later request already in the
      // buffer. Adding 7 skips "/bytes/", so "/bytes/104857600" gives 104857600. A request without
      // that path gets an empty body.
      if (at != std::string::npos && at < end) bytes = strtoull(in.c_str() + at + 7, nullptr, 10);
      // Only the answered request and its 4-byte terminator go. Bytes of a following request stay
      // for the next round.
      in.erase(0, end + 4);
      // The Content-Length tells the client where the body ends, which lets the connection stay
      // open for another request.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
      size_t left = bytes;
      while (left) {
        size_t n = std::min(left, chunk_.size());
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole benchmark process.
        ssize_t w = send(fd, chunk_.data(), n, MSG_NOSIGNAL);
        if (w <= 0) {
          close(fd);
          return;
        }
        // send may take less than it was offered, so only w is subtracted. With 1 MiB chunks a 100
        // MB body needs at least 100 calls.
        left -= static_cast<size_t>(w);
      }
    }
    close(fd);
  }
  std::string chunk_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

LoopbackServer &server() {
  // Built on the first call and shared by both benchmarks, so they download from the same port and
  // buffer.
  static LoopbackServer s;
  return s;
}

double thread_cpu_ns() {
  rusage u;
  // RUSAGE_THREAD covers the calling thread alone, which keeps the server threads' work out of the
  // figure. User and system time are added: 1 s and 250000 us give 1.25e9 ns.
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

// A stream that counts what is written and keeps nothing.
struct CountingStream {
  // Must stay the first member, because the callbacks cast the ko_stream_t pointer back to the
  // CountingStream that holds it.
  ko_stream_t base;
  size_t bytes = 0;
};
int count_write(ko_stream_t *s, const void *, size_t length, size_t *count) {
  reinterpret_cast<CountingStream *>(s)->bytes += length;
  *count = length;
  return KO_OK;
}
int count_seek(ko_stream_t *s, int64_t offset, int) {
  // Going back to the start clears the count, so data written again from offset 0 is not counted
  // twice. Other offsets succeed without changing it.
  if (offset == 0) reinterpret_cast<CountingStream *>(s)->bytes = 0;
  return KO_OK;
}
const ko_stream_methods_t counting_methods = {nullptr, count_write, count_seek, nullptr, nullptr};

size_t raw_write(char *, size_t size, size_t n, void *data) {
  *static_cast<size_t *>(data) += size * n;
  // libcurl aborts a transfer when the callback returns a number other than the one it was given,
  // so the full size is reported.
  return size * n;
}

void BM_RawCurlMulti(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string url = server().url(kTransferBytes);
  curl_global_init(CURL_GLOBAL_ALL);
  double cpu = 0;
  size_t total = 0;
  for (auto _ : state) {
    CURLM *multi = curl_multi_init();
    std::vector<CURL *> easies(count);
    // Sized once before the loop, because libcurl keeps the address of got[i] and a vector that
    // grew would move its elements.
    std::vector<size_t> got(count, 0);
    for (int i = 0; i < count; ++i) {
      easies[i] = curl_easy_init();
      curl_easy_setopt(easies[i], CURLOPT_URL, url.c_str());
      curl_easy_setopt(easies[i], CURLOPT_WRITEFUNCTION, raw_write);
      curl_easy_setopt(easies[i], CURLOPT_WRITEDATA, &got[i]);
      curl_multi_add_handle(multi, easies[i]);
    }
    // Handle creation and cleanup lie outside the CPU window, though they still count in the
    // benchmark's real time.
    double before = thread_cpu_ns();
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      // Sleeps until a socket is ready or 1000 ms pass, so waiting costs almost no CPU. It is
      // skipped when the last transfer has just ended.
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    cpu += thread_cpu_ns() - before;
    for (int i = 0; i < count; ++i) {
      curl_multi_remove_handle(multi, easies[i]);
      curl_easy_cleanup(easies[i]);
      // A failed transfer also drops out of the running count, so the byte count is what reveals
      // it.
      if (got[i] != kTransferBytes) state.SkipWithError("short transfer");
      total += got[i];
    }
    curl_multi_cleanup(multi);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ns_per_mb"] = cpu / (static_cast<double>(total) / (1 << 20));
}

struct LoopRun {
  ko_net_client_service_t *service = nullptr;
  // Requests still without a final status. It reaches 0 once, and that ends both the service and
  // the timer.
  int left = 0;
  int failed = 0;
  std::vector<double> lateness_us;
  // Holds the uv_hrtime reading of the previous tick, in nanoseconds; before the first tick, the
  // moment the timer was started.
  uint64_t expected_ms = 0;
  uv_loop_t *uv = nullptr;
};

void on_final(int status, long, void *data, ko_url_request_t *) {
  auto *run = static_cast<LoopRun *>(data);
  if (status != KO_ERROR_NETWORK_REQUEST_SUCCEEDED) ++run->failed;
  // The last request to finish, whether it succeeded or failed, stops the service. left must
  // therefore hold the full count before any request is sent.
  if (--run->left == 0) ko_net_client_service_stop(run->service);
}

void on_tick(uv_timer_t *t) {
  auto *run = static_cast<LoopRun *>(t->data);
  uv_update_time(run->uv);
  uint64_t now = uv_hrtime();
  // The gap since the previous tick in microseconds, less the 1000 us period: a gap of 1250000 ns
  // gives 250. A tick that follows a late one closely can give a negative value.
  run->lateness_us.push_back(static_cast<double>(now - run->expected_ms) / 1e3 - 1000.0);
  run->expected_ms = now;
  // A repeating timer keeps a libuv loop alive, so it has to stop itself once no request is left.
  if (run->left == 0) uv_timer_stop(t);
}

void BM_KoNetwork(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string url = server().url(kTransferBytes);
  ko_event_loop_t *loop = nullptr;
  ko_event_loop_create(&loop);
  ko_event_loop_start(loop);
  uv_loop_t *uv = nullptr;
  ko_event_loop_get_loop_impl(loop, &uv);
  ko_net_client_service_t *service = nullptr;
  ko_net_client_service_create(loop, &service);
  double cpu = 0;
  size_t total = 0;
  std::vector<double> lateness;
  for (auto _ : state) {
    ko_net_client_service_start(service);
    LoopRun run;
    run.service = service;
    run.left = count;
    run.uv = uv;
    // These vectors get their final size here, since the requests are handed pointers to elements
    // of sinks and streams that must stay put until the loop has run.
    std::vector<CountingStream> sinks(count);
    std::vector<ko_url_request_streams_t> streams(count);
    std::vector<ko_url_request_t *> requests(count);
    for (int i = 0; i < count; ++i) {
      sinks[i].base.methods = &counting_methods;
      streams[i] = {nullptr, &sinks[i].base};
      ko_url_request_create(service, url.c_str(), &requests[i]);
      ko_url_request_set_option(requests[i], KO_URL_REQUEST_OPTION_TYPE,
                                KO_URL_REQUEST_TYPE_DOWNLOAD);
      ko_url_request_set_io_callback(requests[i], &streams[i]);
      ko_url_request_send(requests[i], on_final, &run);
    }
    // The loop's other work: a 1 ms timer whose lateness is measured.
    uv_timer_t tick;
    uv_timer_init(uv, &tick);
    tick.data = &run;
    run.expected_ms = uv_hrtime();
    uv_timer_start(&tick, on_tick, 1, 1);
    double before = thread_cpu_ns();
    ko_event_loop_run(loop);
    cpu += thread_cpu_ns() - before;
    uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
    // libuv finishes closing a handle on a turn of its loop. tick lives on this stack frame, so
    // the loop runs again before the iteration ends.
    ko_event_loop_run(loop);
    for (int i = 0; i < count; ++i) {
      if (sinks[i].bytes != kTransferBytes) state.SkipWithError("short transfer");
      total += sinks[i].bytes;
      ko_url_request_release(requests[i]);
    }
    if (run.failed) state.SkipWithError("failed transfer");
    lateness.insert(lateness.end(), run.lateness_us.begin(), run.lateness_us.end());
  }
  ko_net_client_service_release(service);
  // Gives the loop a chance to finish whatever the service's release left on it, before the loop
  // itself is released.
  ko_event_loop_run(loop);
  ko_event_loop_release(loop);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ns_per_mb"] = cpu / (static_cast<double>(total) / (1 << 20));
  if (!lateness.empty()) {
    std::sort(lateness.begin(), lateness.end());
    // The samples must be sorted first. With 1000 of them this takes index 990, with a single one
    // index 0, and the index stays below the size.
    state.counters["timer_p99_us"] = lateness[lateness.size() * 99 / 100];
  }
}

BENCHMARK(BM_RawCurlMulti)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KoNetwork)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints the runs as the console reporter does, then for each concurrency
// the median of the repetitions' throughput through the library over that
// of raw libcurl, with the medians of CPU per megabyte and timer lateness.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // Aggregate rows such as mean and median are left out, as they would mix with the single
      // repetitions that median() works on. Failed runs are dropped too.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      for (const char *c : {"bytes_per_second", "cpu_ns_per_mb", "timer_p99_us"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) figures_[r.run_name.str()][c].push_back(it->second.value);
      }
    }
  }
  void PrintRatios() {
    for (const char *arg : {"1", "10", "100"}) {
      // Has to match the names the library builds from Arg, Iterations(1) and UseRealTime above.
      // If a registration changes, the lookup finds nothing and its line is not printed.
      std::string suffix = std::string("/") + arg + "/iterations:1/real_time";
      double ko = median("BM_KoNetwork" + suffix, "bytes_per_second");
      double raw = median("BM_RawCurlMulti" + suffix, "bytes_per_second");
      // 0 means that no figures were collected, for example when a filter left one side out.
      // Skipping also avoids a division by zero.
      if (ko == 0 || raw == 0) continue;
      printf(
          "%s transfers: throughput ko_network/raw %.3f, cpu per MB ko_network/raw %.3f, "
          "timer p99 late %.0f us\n",
          arg, ko / raw,
          median("BM_KoNetwork" + suffix, "cpu_ns_per_mb") /
              median("BM_RawCurlMulti" + suffix, "cpu_ns_per_mb"),
          median("BM_KoNetwork" + suffix, "timer_p99_us"));
    }
  }

 private:
  double median(const std::string &run, const char *counter) {
    std::vector<double> &v = figures_[run][counter];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With an even number of values this is the upper of the middle two: 1, 2, 3, 4 gives 3.
    return v[v.size() / 2];
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
