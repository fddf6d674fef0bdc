// Connection set-up with peer authentication against the same connection
// without it, for peers whose executables are 1 MiB and 50 MiB: each
// iteration starts a peer process (a copy of this program, padded to the
// size and signed) that connects to a pipe server on an i/o thread, speaks
// the handshake and waits for the server's answer; the baseline starts the
// same copy against a plain unix socket on the same thread that answers one
// byte. Meanwhile another thread measures round trips through the same i/o
// thread: their p99 shows how long authentication stalls other traffic.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko/ko_console_logger.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "support/bus_auth_tree.h"
#include "support/pki_util.h"
#include "support/raw_handshake.h"

namespace {

// A copy started with KO_BENCH_RAW_SOCKET connects there, sends one byte and
// waits for one; otherwise it may be a handshake client.
__attribute__((constructor)) void client_modes() {
  if (const char *raw = std::getenv("KO_BENCH_RAW_SOCKET")) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", raw);
    char byte = 'x';
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                    write(fd, &byte, 1) == 1 && read(fd, &byte, 1) == 1;
    _exit(ok ? 0 : 1);
  }
  ko_test_auth::serve_as_client_if_asked();
}

using clock_type = std::chrono::steady_clock;

std::string g_root;
uv_async_t g_wake;
std::thread g_io;
ko_event_loop_t *g_event_loop = nullptr;
ko_named_pipe_server_t *g_server = nullptr;
std::vector<ko_named_pipe_connection_t *> g_connections;  // i/o thread only
uv_pipe_t g_raw_server;
uv_pipe_t g_ping;  // the i/o thread's end of the round-trip pair
int g_ping_peer = -1;
std::map<int, std::string> g_copies;  // size in MiB -> executable

// Round trips measured while a benchmark runs, by its name.
std::mutex g_rtt_lock;
std::map<std::string, std::vector<double>> g_rtt_us;
std::map<std::string, std::vector<double>> g_setup_ms;

void on_ping(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf) {
  if (n > 0) {
    auto *req = new uv_write_t();
    uv_buf_t b = uv_buf_init(buf->base, static_cast<unsigned int>(n));
    uv_write(req, stream, &b, 1, [](uv_write_t *r, int) {
      delete[] static_cast<char *>(r->data);
      delete r;
    });
    req->data = buf->base;
    return;
  }
  delete[] buf->base;
}

void raw_connection(uv_stream_t *server, int) {
  auto *client = new uv_pipe_t();
  uv_pipe_init(server->loop, client, 0);
  if (uv_accept(server, reinterpret_cast<uv_stream_t *>(client)) != 0) return;
  uv_read_start(
      reinterpret_cast<uv_stream_t *>(client),
      [](uv_handle_t *, size_t, uv_buf_t *b) { *b = uv_buf_init(new char[16], 16); },
      [](uv_stream_t *s, ssize_t n, const uv_buf_t *b) {
        if (n > 0) {
          auto *req = new uv_write_t();
          uv_buf_t out = uv_buf_init(b->base, 1);
          req->data = b->base;
          uv_write(req, s, &out, 1, [](uv_write_t *r, int) {
            delete[] static_cast<char *>(r->data);
            delete r;
          });
          return;
        }
        delete[] b->base;
        uv_close(reinterpret_cast<uv_handle_t *>(s),
                 [](uv_handle_t *h) { delete reinterpret_cast<uv_pipe_t *>(h); });
      });
}

// A copy of this program padded to mib MiB, with its signature file.
std::string make_copy(int mib) {
  const std::string dir = g_root + "/peers/" + std::to_string(mib);
  const std::string exe = dir + "/peer";
  ko_test_auth::copy_file("/proc/self/exe", exe);
  struct stat st {};
  stat(exe.c_str(), &st);
  const off_t want = static_cast<off_t>(mib) << 20;
  if (st.st_size < want) truncate(exe.c_str(), want);
  chmod(exe.c_str(), 0755);
  FILE *f = std::fopen(exe.c_str(), "rb");
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 20);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
    EVP_DigestUpdate(md, chunk.data(), n);
  std::fclose(f);
  unsigned char digest[32];
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  auto hex = [](const unsigned char *b, size_t len) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
      std::snprintf(two, sizeof two, "%02X", b[i]);
      out += two;
    }
    return out;
  };
  const std::string manifest =
      "<MsgbusAuthManifest><MsgbusAuth Name=\"peer\" SHA256=\"" + hex(digest, 32) +
      "\"><AuthRule>AuthType==ExecutableValidation and PlatformID==LINUX</AuthRule></MsgbusAuth>"
      "</MsgbusAuthManifest>";
  pki::Identity signer;
  FILE *cf = std::fopen((std::string(KO_TEST_PKI_DIR) + "/signer.pem").c_str(), "r");
  FILE *kf = std::fopen((std::string(KO_TEST_PKI_DIR) + "/signer.key").c_str(), "r");
  signer.cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  signer.key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  std::fclose(kf);
  const std::string attr =
      hex(reinterpret_cast<const unsigned char *>(manifest.data()), manifest.size());
  const std::string sig = pki::sign_pem("bench", {{&signer, pki::manifest_nid(), attr}});
  FILE *out = std::fopen((dir + "/ko_msgbus_auth.sig").c_str(), "w");
  std::fwrite(sig.data(), 1, sig.size(), out);
  std::fclose(out);
  return exe;
}

bool set_up() {
  char tmpl[] = "/tmp/kaXXXXXX";
  g_root = mkdtemp(tmpl);
  ko_test_auth::install_agent(g_root, g_root + "/data");
  setenv("KO_SYSROOT", g_root.c_str(), 1);
  g_copies[1] = make_copy(1);
  g_copies[50] = make_copy(50);

  ko_event_loop_create(&g_event_loop);
  uv_loop_t *uv = nullptr;
  ko_event_loop_get_loop_impl(g_event_loop, &uv);
  ko_msgbus_crypto_provider_t *provider = nullptr;
  ko_msgbus_agent_crypto_provider_create(&provider);
  ko_named_pipe_server_create(g_event_loop, &g_server);
  if (std::getenv("KO_BENCH_LOG") != nullptr) {
    ko_logger_t *log = nullptr;
    ko_console_logger_create(&log);
    ko_named_pipe_server_set_logger(g_server, log);
  }
  if (ko_named_pipe_server_start(
          g_server, provider, "bench",
          [](ko_named_pipe_connection_t *c, void *) {
            ko_named_pipe_connection_add_ref(c);
            g_connections.push_back(c);
            ko_named_pipe_connection_start_receiving(c);
          },
          nullptr) != KO_OK)
    return false;
  uv_pipe_init(uv, &g_raw_server, 0);
  if (uv_pipe_bind(&g_raw_server, (g_root + "/raw.sock").c_str()) != 0 ||
      uv_listen(reinterpret_cast<uv_stream_t *>(&g_raw_server), 64, raw_connection) != 0)
    return false;
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  g_ping_peer = sv[1];
  uv_pipe_init(uv, &g_ping, 0);
  uv_pipe_open(&g_ping, sv[0]);
  uv_read_start(
      reinterpret_cast<uv_stream_t *>(&g_ping),
      [](uv_handle_t *, size_t, uv_buf_t *b) { *b = uv_buf_init(new char[64], 64); }, on_ping);
  uv_async_init(uv, &g_wake, [](uv_async_t *a) { uv_stop(a->loop); });
  g_io = std::thread([uv] { uv_run(uv, UV_RUN_DEFAULT); });
  return true;
}

void tear_down() {
  uv_async_send(&g_wake);
  g_io.join();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

// Starts a copy with one variable set and waits for it; true when it exits 0.
bool run_peer(const std::string &exe, const char *name, const std::string &value) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(name, value.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Round trips through the i/o thread until stop, every half millisecond.
void ping_until(std::atomic<bool> &stop, std::vector<double> &rtt) {
  char byte = 'p';
  while (!stop) {
    const auto t0 = clock_type::now();
    if (write(g_ping_peer, &byte, 1) != 1 || read(g_ping_peer, &byte, 1) != 1) break;
    rtt.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void connect_bench(benchmark::State &state, bool authenticated) {
  const int mib = static_cast<int>(state.range(0));
  const std::string &exe = g_copies[mib];
  const std::string socket = g_root + KO_NAMED_PIPE_FOLDER + "bench";
  std::vector<double> rtt, setup;
  std::atomic<bool> stop{false};
  std::thread pinger([&] { ping_until(stop, rtt); });
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    const bool ok = authenticated ? run_peer(exe, "KO_AUTH_CLIENT_SOCKET", socket)
                                  : run_peer(exe, "KO_BENCH_RAW_SOCKET", g_root + "/raw.sock");
    setup.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    if (!ok) state.SkipWithError("the peer was not admitted");
  }
  stop = true;
  pinger.join();
  std::lock_guard<std::mutex> guard(g_rtt_lock);
  const std::string key = std::string(authenticated ? "auth" : "raw") + "/" + std::to_string(mib);
  g_rtt_us[key] = rtt;
  g_setup_ms[key] = setup;
}

void BM_ConnectAuthenticated(benchmark::State &state) {
  connect_bench(state, true);
}
void BM_ConnectRaw(benchmark::State &state) {
  connect_bench(state, false);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Signature files a peer may put beside its program, within the 256 KiB a
// check reads: the genuine one of the 1 MiB copy, and that one reshaped.
const char *const kSignatureShapes[] = {"genuine", "2433 signer records",
                                        "10000 unsigned attributes"};

std::string signature_file(int shape) {
  const std::string genuine =
      std::filesystem::path(g_copies[1]).parent_path().string() + "/ko_msgbus_auth.sig";
  if (shape == 0) return genuine;
  std::ifstream in(genuine);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = g_root + "/shape" + std::to_string(shape) + ".sig";
  std::ofstream(path) << pki::reshaped(text, shape == 1
                                                 ? pki::Repeats{.signers = 2433, .bare = true}
                                                 : pki::Repeats{.unsigned_attributes = 10000});
  return path;
}

// One thread verifies a signature file of a shape through a provider over
// and over, as a peer check does; meanwhile each iteration times another
// check's digest of a few bytes through the same provider, which needs the
// crypto library's lock: how long a verification keeps it from the others.
void BM_CryptoLockWhileVerifying(benchmark::State &state) {
  const std::string path = signature_file(static_cast<int>(state.range(0)));
  ko_msgbus_crypto_provider_t *provider = nullptr;
  ko_msgbus_agent_crypto_provider_create(&provider);
  std::atomic<bool> stop{false};
  std::atomic<int> verified{0}, done{0};
  std::atomic<double> verify_ms{0};
  std::thread verifier([&] {
    while (!stop) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ko_temp_buffer_t m = KO_TEMP_BUFFER_INITIALIZER, i = KO_TEMP_BUFFER_INITIALIZER,
                       s = KO_TEMP_BUFFER_INITIALIZER;
      int ok = 0;
      const auto t0 = clock_type::now();
      provider->ops->cms_verify(provider, fd, &m, &i, &s, &ok);
      verify_ms =
          verify_ms + std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
      verified += ok;
      ++done;
      for (ko_temp_buffer_t *b : {&m, &i, &s}) ko_temp_buffer_uninit(b);
      close(fd);
    }
  });
  while (done == 0) std::this_thread::yield();
  std::vector<double> waits;
  for (auto _ : state) {
    unsigned char digest[32];
    const auto t0 = clock_type::now();
    provider->ops->digest(provider, "x", 1, digest);
    waits.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  verifier.join();
  state.counters["wait_p99_ms"] = percentile(waits, 0.99);
  state.counters["wait_max_ms"] = percentile(waits, 1.0);
  state.counters["verify_ms"] = verify_ms / done;
  state.SetLabel(std::string(kSignatureShapes[state.range(0)]) +
                 (verified == done ? ", verified" : ", not verified"));
  provider->ops->release(provider);
}

}  // namespace

BENCHMARK(BM_ConnectRaw)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConnectAuthenticated)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_CryptoLockWhileVerifying)
    ->DenseRange(0, 2)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nexe MiB | raw p50 ms | auth p50 ms | ratio | i/o round trip p99 us: raw  auth\n");
  for (int mib : {1, 50}) {
    const std::string r = "raw/" + std::to_string(mib), a = "auth/" + std::to_string(mib);
    const double raw = percentile(g_setup_ms[r], 0.5), auth = percentile(g_setup_ms[a], 0.5);
    std::printf("%7d | %10.2f | %11.2f | %5.2fx | %27.1f %5.1f\n", mib, raw, auth,
                raw > 0 ? auth / raw : 0, percentile(g_rtt_us[r], 0.99),
                percentile(g_rtt_us[a], 0.99));
  }
  tear_down();
  benchmark::Shutdown();
  return 0;
}
