// The bus object: create, start, stop and release in their orders and
// cycles, stop from the i/o thread, release with objects still registered,
// the broken-pipe signal, accessors, and the map of failed executables.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <cctype>
#include <thread>

#include "core/msgbus/ko_peer_exe_validation_failed_map.h"
#include "msgbus/bus_fixture.h"

namespace kotest {
namespace {

// Takes buses through create, start or run, stop and release, in the usual order and in unusual
// ones, and uses requests to see whether a bus is serving. A stop from another thread can wait for
// the i/o thread to end; otherwise a later stop or the release joins it. Tests that need code on
// the i/o thread get there through a server callback or a posted step. The broken-pipe cases run
// in forked children because signal handling belongs to the whole process, and the last test works
// on the map of failed executables without a bus.
TEST(BusLifecycle, ArgumentsAndOrder) {
  Sysroot sysroot;
  ko_msgbus_t *bus = nullptr;
  EXPECT_EQ(ko_msgbus_create(nullptr, &bus), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_create("p", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_start(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_stop(nullptr, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(ko_msgbus_create("p", &bus), KO_OK);
  // Never started: stop has nothing to stop; release frees it all.
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_ERROR_CONDITION_FAILED);
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);

  ASSERT_EQ(ko_msgbus_create("p", &bus), KO_OK);
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  EXPECT_EQ(ko_msgbus_start(bus), KO_ERROR_CONDITION_FAILED);  // a bus runs once
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  // Once a bus has been started, stopping it again succeeds, unlike the stop of a bus that was
  // never started.
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);
}

// Buses made and ended one after another, and side by side, each serving
// requests in between.
TEST(BusLifecycle, StartStopCycles) {
  // Declared before the buses so that it is destroyed last, after they are released.
  Sysroot sysroot;
  for (int round = 0; round < 3; ++round) {
    ko_msgbus_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(ko_msgbus_create("p", &a), KO_OK);
    ASSERT_EQ(ko_msgbus_create("p", &b), KO_OK);
    ASSERT_EQ(ko_msgbus_start(a), KO_OK);
    ASSERT_EQ(ko_msgbus_start(b), KO_OK);
    // Both buses are running here. Each pass makes its own server and endpoint and ends them
    // before either bus is stopped, so the same service name serves for both.
    for (ko_msgbus_t *bus : {a, b}) {
      Server server(bus, "svc.cycle",
                    [](ko_message_t *, ko_msgbus_client_request_t *cr) { post(cr, 0, "up"); });
      ko_msgbus_endpoint_t *ep = endpoint(bus, "svc.cycle");
      Message m = new_message();
      ko_message_t *reply = nullptr;
      EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
      EXPECT_EQ(payload_text(reply), "up");
      // A failed send is only recorded by EXPECT_EQ and the test goes on, so the reply may still
      // be null here.
      if (reply != nullptr) ko_message_release(reply);
      ko_msgbus_endpoint_release(ep);
    }
    // The first bus is stopped and released while the second is still running, so ending one must
    // not depend on the other.
    EXPECT_EQ(ko_msgbus_stop(a, 1), KO_OK);
    EXPECT_EQ(ko_msgbus_release(a), KO_OK);
    EXPECT_EQ(ko_msgbus_stop(b, 0), KO_OK);  // release joins the thread
    EXPECT_EQ(ko_msgbus_release(b), KO_OK);
  }
}

TEST(BusLifecycle, StopFromTheIoThreadRunsAtOnce) {
  Sysroot sysroot;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("p", &bus), KO_OK);
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  // Written on the i/o thread and read on the test's thread, hence atomic; -1 shows that the
  // handler never stored a result.
  std::atomic<int> rc{-1};
  {
    // The setup function puts the handler on the i/o thread, so the stop is called from the very
    // thread it would have to join. It must return without waiting for itself, and the join is
    // left to a later stop from the test's thread. The inner block ends the server object before
    // the bus is released.
    Server server(
        bus, "svc.stopper",
        [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
          post(cr, 0);
          rc = ko_msgbus_stop(bus, 1);
        },
        [](ko_msgbus_server_t *s) {
          ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                  static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
        });
    ko_msgbus_endpoint_t *ep = endpoint(bus, "svc.stopper");
    Message m = new_message();
    ko_message_t *reply = nullptr;
    // The reply was posted before the stop, which then ends the request
    // first: either outcome is an ended request, never a hang.
    int send_rc = ko_msgbus_send(ep, m.get(), &reply);
    EXPECT_TRUE(send_rc == KO_OK || send_rc == KO_ERROR_MSGBUS_STOPPED) << send_rc;
    if (reply != nullptr) ko_message_release(reply);
    ko_msgbus_endpoint_release(ep);
  }
  EXPECT_EQ(rc.load(), KO_OK);
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);  // joins the ended thread
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);
}

TEST(BusLifecycle, RunOnTheCallersThread) {
  Sysroot sysroot;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("p", &bus), KO_OK);
  EXPECT_EQ(ko_msgbus_has_single_thread(bus), 0);
  std::atomic<int> rc{-1};
  // ko_msgbus_run keeps its caller until the bus is stopped, so it gets a thread of its own while
  // this one sends requests and then stops it.
  std::thread runner([&] { rc = ko_msgbus_run(bus); });
  // Served while it runs.
  ko_msgbus_endpoint_t *ep = endpoint(bus, "svc.run");
  ko_message_t *reply = nullptr;
  int send_rc = KO_ERROR_CONDITION_FAILED;
  // Before the bus is running, a send fails with KO_ERROR_CONDITION_FAILED, so that code alone is
  // retried, up to 200 times with 5 ms between tries, about one second. Nobody serves "svc.run":
  // the change to "consumer not found" shows that the bus has begun to handle requests.
  for (int i = 0; i < 200 && send_rc == KO_ERROR_CONDITION_FAILED; ++i) {
    Message m = new_message();
    send_rc = ko_msgbus_send(ep, m.get(), &reply);
    if (send_rc == KO_ERROR_CONDITION_FAILED)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(send_rc, KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND);
  // The answer was 0 for the same bus before it ran.
  EXPECT_EQ(ko_msgbus_has_single_thread(bus), 1);
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  // The join comes before rc is read, so the result of the run is final; a thread object destroyed
  // while still joinable would also end the program.
  runner.join();
  EXPECT_EQ(rc.load(), KO_OK);
  ko_msgbus_endpoint_release(ep);
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);
}

// Servers, subscribers, requests and endpoints the host never stopped: the
// bus ends them; handles the host still holds are released afterwards.
TEST(BusLifecycle, ReleaseWithObjectsStillRegistered) {
  Sysroot sysroot;
  CaptureLogger log;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("p", &bus), KO_OK);
  ASSERT_EQ(ko_msgbus_set_logger(bus, log.get()), KO_OK);
  ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
  ko_msgbus_server_t *server = nullptr;
  ASSERT_EQ(ko_msgbus_server_create(bus, "svc.left", &server), KO_OK);
  ASSERT_EQ(ko_msgbus_server_start(
                server,
                [](ko_msgbus_server_t *, ko_message_t *, void *, ko_msgbus_client_request_t *) {
                  return 0;  // never answers
                },
                nullptr),
            KO_OK);
  ko_msgbus_subscriber_t *subscriber = nullptr;
  ASSERT_EQ(ko_msgbus_subscriber_create(bus, &subscriber), KO_OK);
  ASSERT_EQ(ko_msgbus_subscriber_register(
                subscriber, ".*", [](const char *, ko_message_t *, void *) { return 0; }, nullptr),
            KO_OK);
  // This gives up only the host's handles. The server and the subscriber are never stopped, so
  // they stay registered and it falls to the bus to end them.
  ko_msgbus_server_release(server);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_endpoint_t *ep = endpoint(bus, "svc.left", 60000);
  Message m = new_message();
  ko_msgbus_request_t *request = nullptr;
  // The callback gets a pointer to this local, so the latch must live until the request has ended;
  // the wait after the stop sees to that.
  Latch ended;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int status, ko_message_t *, void *data, ko_msgbus_request_t *) {
                  // The server never answers, so the stop is what ends the request, and the
                  // callback is told so.
                  EXPECT_EQ(status, KO_ERROR_MSGBUS_STOPPED);
                  static_cast<Latch *>(data)->add();
                  return 0;
                },
                &ended, &request),
            KO_OK);
  {
    Message p = new_message();
    ASSERT_EQ(ko_msgbus_publish(bus, "anything", 0, p.get()), KO_OK);
  }
  // An empty step gives the i/o thread a turn between the publish and the stop.
  on_io_thread(bus, [] {});
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  EXPECT_TRUE(ended.wait_for(1));
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);
  // The host's last handles outlive the bus.
  EXPECT_EQ(ko_msgbus_request_release(request), KO_OK);
  EXPECT_EQ(ko_msgbus_endpoint_release(ep), KO_OK);
}

TEST(BusLifecycle, AccessorsAndSettings) {
  Sysroot sysroot;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_product", &bus), KO_OK);
  EXPECT_STREQ(ko_msgbus_get_product_id(bus), "ko_product");
  // Kept as a copy, to be compared with the id of a second bus further down.
  const std::string id = ko_msgbus_clientid(bus);
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    // The id has the text form of a UUID: 32 hex digits in groups of 8, 4, 4, 4 and 12. The first
    // hyphen is at index 8, the next at 8 + 1 + 4 = 13, then 18 and 23, which makes 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      // The cast matters because isxdigit is undefined for negative values, which a plain char can
      // hold.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
    }
  }
  ko_msgbus_t *other = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_product", &other), KO_OK);
  // Two buses with the same product id in one process still get different client ids.
  EXPECT_NE(id, ko_msgbus_clientid(other));
  ko_msgbus_release(other);

  ko_message_auth_info_t *self = ko_msgbus_get_self_auth_info(bus);
  int pid = 0, trust = 0;
  ko_message_auth_info_get_attribute(self, KO_MESSAGE_AUTH_INFO_PID, &pid);
  ko_message_auth_info_get_attribute(self, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &trust);
  EXPECT_EQ(pid, static_cast<int>(current_process_id()));
  EXPECT_EQ(trust, KO_TRUST_LEVEL_TRUSTED);
  EXPECT_EQ(ko_msgbus_is_msgbusbroker_enabled(bus), 0);
  // A null bus counts as single-threaded, whereas a bus that has not run yet answers 0.
  EXPECT_EQ(ko_msgbus_has_single_thread(nullptr), 1);

  // The callback is told the last state at once: unknown counts as 0.
  std::vector<int> states;
  // The callback appends to states through the data pointer, so the vector has to outlive the
  // bus's use of it; the bus is released at the end of the body, before the vector goes.
  EXPECT_EQ(ko_msgbus_set_connectivity_status_callback(
                bus,
                [](ko_msgbus_t *, int connected, void *data) {
                  static_cast<std::vector<int> *>(data)->push_back(connected);
                },
                &states),
            KO_OK);
  // Exactly one entry shows that the callback ran once, inside the call that set it.
  EXPECT_EQ(states, std::vector<int>{0});
  EXPECT_EQ(ko_msgbus_set_logger(bus, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_set_crypto(nullptr, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_set_passphrase_provider_callback(nullptr, nullptr, nullptr),
            KO_ERROR_BAD_ARGUMENT);

  uint32_t version = 0;
  EXPECT_EQ(ko_msgbus_get_version(&version), KO_OK);
  EXPECT_EQ(version, 0x05020100u);
  EXPECT_EQ(ko_msgbus_get_version(nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_release(bus);
}

// Windows has no broken-pipe signal.
#if !defined(_WIN32)
// Each case in a child process: the signal set-up happens once per process.
int child_raises_broken_pipe(bool host_handler) {
  pid_t pid = fork();
  if (pid == 0) {
    // Static, because a handler passed to signal cannot capture locals; volatile sig_atomic_t is
    // the type a handler may portably write to.
    static volatile sig_atomic_t hits = 0;
    // Installed before the bus exists, so that the bus finds a host handler already in place and
    // has to leave it working.
    if (host_handler) signal(SIGPIPE, [](int) { hits = hits + 1; });
    ko_msgbus_t *bus = nullptr;
    if (ko_msgbus_create("p", &bus) != KO_OK || ko_msgbus_start(bus) != KO_OK) _exit(3);
    // The default action of SIGPIPE would end the child at the first raise. The second one checks
    // that the handling is still in place after one delivery.
    raise(SIGPIPE);
    raise(SIGPIPE);
    ko_msgbus_stop(bus, 1);
    ko_msgbus_release(bus);
    // Exit code 2 means that the host's handler did not run exactly twice, 3 above that the bus
    // did not start, and 0 that all went well.
    _exit(host_handler && hits != 2 ? 2 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns the raw wait status, so the caller can tell a normal exit from death by a signal.
  return status;
}

TEST(BusLifecycle, BrokenPipeSignal) {
  Sysroot sysroot;
  int without = child_raises_broken_pipe(false);
  EXPECT_TRUE(WIFEXITED(without)) << "killed by signal " << WTERMSIG(without);
  EXPECT_EQ(WEXITSTATUS(without), 0);
  int with = child_raises_broken_pipe(true);
  EXPECT_TRUE(WIFEXITED(with));
  EXPECT_EQ(WEXITSTATUS(with), 0) << "the host's handler was not called twice";
}
#endif

TEST(ValidationFailedMap, OrderUpdateAndRemoval) {
  ko_peer_exe_validation_failed_map_t *map = nullptr;
  ASSERT_EQ(ko_peer_exe_validation_failed_map_create(&map), KO_OK);
  // The paths go in out of order and "/a" goes in twice. The second add replaces its time, 1
  // becoming 10, so four adds leave three entries.
  for (auto [path, time] : {std::pair{"/b", 2u}, {"/a", 1u}, {"/c", 3u}, {"/a", 10u}})
    EXPECT_EQ(ko_peer_exe_validation_failed_map_add_entry(map, path, time), KO_OK);
  uint32_t count = 0;
  ko_peer_exe_validation_failed_map_size(map, &count);
  EXPECT_EQ(count, 3u);
  std::vector<std::pair<std::string, uint32_t>> walk;
  // A zeroed cursor starts before the first entry, and each call moves it on until the result is
  // no longer KO_OK. The walk comes out sorted by path, not in the order of adding.
  ko_peer_exe_validation_failed_map_cursor_t cursor{};
  while (ko_peer_exe_validation_failed_map_get_next(map, &cursor) == KO_OK)
    walk.emplace_back(cursor.path, cursor.time);
  EXPECT_EQ(walk,
            (std::vector<std::pair<std::string, uint32_t>>{{"/a", 10}, {"/b", 2}, {"/c", 3}}));
  uint32_t time = 0;
  EXPECT_EQ(ko_peer_exe_validation_failed_map_get_value(map, "/b", &time), KO_OK);
  EXPECT_EQ(time, 2u);
  EXPECT_EQ(ko_peer_exe_validation_failed_map_get_value(map, "/x", &time), KO_ERROR_NOT_FOUND);
  // This look-up reports a missing path by a null pointer, where get_value returns an error code.
  EXPECT_EQ(ko_peer_exe_validation_failed_map_find_entry_in_tree(map, "/x"), nullptr);
  EXPECT_NE(ko_peer_exe_validation_failed_map_find_entry_in_tree(map, "/c"), nullptr);
  EXPECT_EQ(ko_peer_exe_validation_failed_map_remove_entry(map, "/x"), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(ko_peer_exe_validation_failed_map_remove_entry(map, "/b"), KO_OK);
  // Two entries are left to clear after "/b" is removed. Clearing empties the map but does not
  // free it: it can still be asked for its size and needs its own release.
  EXPECT_EQ(ko_peer_exe_validation_failed_map_clear(map), KO_OK);
  ko_peer_exe_validation_failed_map_size(map, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ko_peer_exe_validation_failed_map_add_entry(nullptr, "/a", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_peer_exe_validation_failed_map_release(map), KO_OK);
}

}  // namespace
}  // namespace kotest
