// Helpers of the bus core tests: a started bus in a temporary KO_SYSROOT
// tree, a logger that keeps its lines, latches, and a local server whose
// handler a test chooses.
#ifndef KO_TESTS_MSGBUS_CORE_BUS_FIXTURE_H
#define KO_TESTS_MSGBUS_CORE_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/msgbus/ko_msgbus_internal.h"
#include "ko/ko_msgbus.h"
#include "msgbus/transport_fixture.h"
#include "support/platform_test_util.h"

namespace kotest {

// A temporary tree named by KO_SYSROOT for the life of the object.
struct Sysroot {
  std::string dir;
  Sysroot() {
    dir = make_temp_dir("ko_msgbus_core_");
    set_env("KO_SYSROOT", dir.c_str());
  }
  ~Sysroot() {
    set_env("KO_SYSROOT", nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A count that threads wait to reach.
class Latch {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    cond_.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_ = 0;
};

inline unsigned long io_thread_id(ko_msgbus_t *bus) {
  unsigned long id = 0;
  ko_event_loop_get_thread_id(bus->event_loop, &id);
  return id;
}

// The kernel's id of the calling thread, as the event loop records it.
inline unsigned long this_thread_id() {
  return current_thread_id();
}

// Runs fn on the bus's i/o thread and returns once it ran.
inline void on_io_thread(ko_msgbus_t *bus, std::function<void()> fn) {
  ASSERT_EQ(ko_loop_worker_submit_work(
                bus->loop_worker,
                [](void *data) { (*static_cast<std::function<void()> *>(data))(); }, &fn, 1),
            KO_OK);
}

// A bus started on a temporary tree, stopped and released at the end.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ko_msgbus_create("ko_test_product", &bus_), KO_OK);
    ASSERT_EQ(ko_msgbus_set_logger(bus_, log_.get()), KO_OK);
    ASSERT_EQ(ko_msgbus_start(bus_), KO_OK);
  }
  void TearDown() override {
    if (bus_ != nullptr) {
      EXPECT_EQ(ko_msgbus_stop(bus_, 1), KO_OK);
      EXPECT_EQ(ko_msgbus_release(bus_), KO_OK);
    }
  }

  Sysroot sysroot_;
  CaptureLogger log_;
  ko_msgbus_t *bus_ = nullptr;
};

// A server whose handler is a std::function, started under a name.
class Server {
 public:
  using Handler = std::function<void(ko_message_t *, ko_msgbus_client_request_t *)>;

  Server(ko_msgbus_t *bus, const char *name, Handler handler,
         std::function<void(ko_msgbus_server_t *)> options = {})
      : handler_(std::move(handler)) {
    EXPECT_EQ(ko_msgbus_server_create(bus, name, &server_), KO_OK);
    if (options) options(server_);
    EXPECT_EQ(ko_msgbus_server_start(server_, &Server::trampoline, this), KO_OK);
    // Registration runs on the i/o thread: wait for it.
    on_io_thread(bus, [] {});
  }
  ~Server() {
    ko_msgbus_server_stop(server_);
    ko_msgbus_server_release(server_);
  }
  ko_msgbus_server_t *get() { return server_; }

 private:
  static int trampoline(ko_msgbus_server_t *, ko_message_t *request, void *data,
                        ko_msgbus_client_request_t *client_request) {
    static_cast<Server *>(data)->handler_(request, client_request);
    return 0;
  }
  Handler handler_;
  ko_msgbus_server_t *server_ = nullptr;
};

// Posts a reply with status and, when given, a string payload.
inline int post(ko_msgbus_client_request_t *client_request, int status,
                const char *text = nullptr) {
  Message reply = new_message();
  if (text != nullptr) {
    Variant v = str(text);
    ko_message_set_payload(reply.get(), v.get());
  }
  return ko_msgbus_server_client_request_post_result(client_request, status, reply.get());
}

inline std::string payload_text(ko_message_t *message) {
  if (message == nullptr) return "<none>";
  ko_variant_t *v = nullptr;
  ko_message_get_payload(message, &v);
  if (v == nullptr) return "<empty>";
  const char *text = nullptr;
  std::string out = ko_variant_get_string(v, &text) == KO_OK ? std::string(text) : "?";
  ko_variant_release(v);
  return out;
}

inline ko_msgbus_endpoint_t *endpoint(ko_msgbus_t *bus, const char *name, int timeout_ms = 0) {
  ko_msgbus_endpoint_t *e = nullptr;
  EXPECT_EQ(ko_msgbus_endpoint_create(bus, name, nullptr, &e), KO_OK);
  if (timeout_ms > 0) {
    EXPECT_EQ(ko_msgbus_endpoint_setopt(e, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms), KO_OK);
  }
  return e;
}

}  // namespace kotest

#endif  // KO_TESTS_MSGBUS_CORE_BUS_FIXTURE_H
