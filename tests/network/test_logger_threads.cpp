// The library-wide logger may be replaced on one thread while transfers on
// other threads log: each log call holds the logger it uses.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net_test_support.h"

namespace {

// A counted logger kind that frees itself at its last reference.
struct CountingLogger {
  ko_logger_t base;
  std::atomic<int> lines{0};
  static int on_log(ko_logger_t *l, ko_log_msg_t *) {
    reinterpret_cast<CountingLogger *>(l)->lines++;
    return 0;
  }
  static void destroy(ko_logger_t *l) { delete reinterpret_cast<CountingLogger *>(l); }
  static ko_logger_t *make() {
    static const ko_logger_methods_t methods = {on_log, destroy, nullptr, nullptr};
    auto *c = new CountingLogger;
    memset(&c->base, 0, sizeof c->base);
    c->base.methods = &methods;
    c->base.ref_count = 1;
    return &c->base;
  }
};

TEST(NetworkLoggerThreads, SwappingTheLoggerWhileTransfersLog) {
  nettest::TempDir dir;
  std::string path = dir.file("f.bin", nettest::pattern(0, 20000));
  ko_event_loop_t *loop = nullptr;
  ASSERT_EQ(KO_OK, ko_event_loop_create(&loop));
  ASSERT_EQ(KO_OK, ko_event_loop_start(loop));
  ko_net_client_service_t *service = nullptr;
  ASSERT_EQ(KO_OK, ko_net_client_service_create(loop, &service));
  ASSERT_EQ(KO_OK, ko_net_client_service_start(service));
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        ko_url_request_t *r = nullptr;
        ASSERT_EQ(KO_OK, ko_url_request_create(service, ("file://" + path).c_str(), &r));
        nettest::Bodies bodies;
        ko_url_request_set_io_callback(r, &bodies.streams);
        EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
        EXPECT_EQ(20000u, bodies.received().size());
        EXPECT_EQ(KO_OK, ko_url_request_release(r));
      }
    });
  }
  // Each logger made here is handed over and dropped at once: only the
  // library's reference keeps it alive until the next swap.
  std::thread swapper([&] {
    while (!done) {
      ko_logger_t *logger = CountingLogger::make();
      ASSERT_EQ(KO_OK, ko_net_client_service_setlogger(service, logger));
      ko_logger_dec_ref(logger);
    }
  });
  for (auto &w : workers) w.join();
  done = true;
  swapper.join();
  EXPECT_EQ(KO_OK, ko_net_client_service_setlogger(service, nullptr));
  EXPECT_EQ(KO_OK, ko_net_client_service_stop(service));
  ko_event_loop_run(loop);
  EXPECT_EQ(KO_OK, ko_net_client_service_release(service));
  ko_event_loop_release(loop);
}

}  // namespace
