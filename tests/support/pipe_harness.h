// Two-process harness of the pipe tests: an event loop driven by the test,
// a pipe server in a temporary KO_SYSROOT tree, and packet bytes built with
// the serializer for peers that write raw bytes.
#ifndef KO_TESTS_MSGBUS_TRANSPORT_PIPE_HARNESS_H
#define KO_TESTS_MSGBUS_TRANSPORT_PIPE_HARNESS_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "ko/ko_serializer.h"
#include "msgbus/transport_fixture.h"
#include "support/bus_auth_tree.h"

namespace kotest {

// An event loop that the calling thread turns until a condition holds.
struct TestLoop {
  ko_event_loop_t *loop = nullptr;
  uv_loop_t *uv = nullptr;
  uv_timer_t tick{};

  TestLoop() {
    ko_event_loop_create(&loop);
    ko_event_loop_get_loop_impl(loop, &uv);
    uv_timer_init(uv, &tick);
    uv_timer_start(
        &tick, [](uv_timer_t *) {}, 5, 5);
    own_asyncs = asyncs();
  }
  // Turns the loop until done() or the time is up; answers done().
  bool run_until(const std::function<bool()> &done, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) uv_run(uv, UV_RUN_ONCE);
    return done();
  }
  // Turns the loop until no peer check of its connections is under way:
  // each holds an async handle on the loop, beside the loop's own, until
  // its end has been handled there. A fork without exec waits for that,
  // since a check on a hashing thread may hold the crypto library's lock,
  // which the child would find taken for good. Answers whether none is.
  bool run_until_checks_end() {
    return run_until([this] { return asyncs() == own_asyncs; });
  }
  int own_asyncs = 0;

  // The async handles open on the loop.
  int asyncs() const {
    int n = 0;
    uv_walk(
        uv,
        [](uv_handle_t *h, void *count) {
          if (h->type == UV_ASYNC && !uv_is_closing(h)) ++*static_cast<int *>(count);
        },
        &n);
    return n;
  }
  // Closes the tick and runs the loop dry, so that every handle has closed.
  void drain() {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&tick)))
      uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
    for (int i = 0; i < 1000 && uv_run(uv, UV_RUN_NOWAIT) != 0; ++i) usleep(1000);
  }
  ~TestLoop() {
    drain();
    ko_event_loop_release(loop);
  }
};

// The agent's data folder of the whole program: the agent's paths are read
// once per process, so every tree names this one.
inline const std::string &program_data_dir() {
  struct Folder {
    std::string dir;
    Folder() {
      char tmpl[] = "/tmp/ko_bus_data_XXXXXX";
      dir = mkdtemp(tmpl);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Folder folder;
  return folder.dir;
}

// One crypto provider for the program's pipe servers and clients: the
// provider of a bus that is never started, so that it is the bus library's
// own. A provider made from the library's static twin would be a second
// copy with a table of its own into the crypto library, which no agent
// program has: the dispatcher counts one reference for a library however
// many tables it fills, so the release of the program's last bus would
// close the library and empty the twin's table under its crypto object.
inline ko_msgbus_crypto_provider_s *test_crypto_provider() {
  static ko_msgbus_t *holder = [] {
    ko_msgbus_t *bus = nullptr;
    ko_msgbus_create("pipe_harness", &bus);
    return bus;
  }();
  return ko_msgbus_get_crypto_provider(holder);
}

// A temporary tree named by KO_SYSROOT for the life of the object, with the
// agent's configuration and stores that peer authentication needs.
struct Sysroot {
  std::string dir;
  Sysroot() {
    char tmpl[] = "/tmp/kpXXXXXX";  // short: bus socket names fill most of an address
    dir = mkdtemp(tmpl);
    ko_test_auth::install_agent(dir, program_data_dir());
    setenv("KO_SYSROOT", dir.c_str(), 1);
  }
  std::string socket_path(const std::string &name) const {
    return dir + KO_NAMED_PIPE_FOLDER + name;
  }
  ~Sysroot() {
    unsetenv("KO_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Listens in the sysroot; every authenticated connection starts receiving,
// delivers into `received` and is kept until the end.
struct ServerSide {
  TestLoop &loop;
  CaptureLogger log;
  Recorder received;
  ko_named_pipe_server_t *server = nullptr;
  std::vector<ko_named_pipe_connection_t *> connections;
  std::function<void(ko_named_pipe_connection_t *)> on_connection;

  explicit ServerSide(TestLoop &l) : loop(l) {}
  int start(const char *name) {
    ko_named_pipe_server_create(loop.loop, &server);
    ko_named_pipe_server_set_logger(server, log.get());
    return ko_named_pipe_server_start(
        server, test_crypto_provider(), name,
        [](ko_named_pipe_connection_t *c, void *data) {
          auto *self = static_cast<ServerSide *>(data);
          ko_named_pipe_connection_add_ref(c);
          std::string label = "conn-" + std::to_string(self->connections.size());
          ko_named_pipe_connection_set_pipe_name(c, label.c_str());
          self->connections.push_back(c);
          ko_named_pipe_connection_set_consumer(c, self->received.consumer());
          ko_named_pipe_connection_start_receiving(c);
          if (self->on_connection) self->on_connection(c);
        },
        this);
  }
  // Link-down notices received for the connection of that label.
  int link_downs(const std::string &label) const {
    int n = 0;
    for (ko_message_t *m : received.got) {
      const char *name = nullptr;
      if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_NOTIFY &&
          ko_message_get_property(m, KO_PIPE_PROP_PIPE_NAME, &name) == KO_OK && label == name)
        ++n;
    }
    return n;
  }
  ~ServerSide() {
    for (ko_named_pipe_connection_t *c : connections) {
      ko_named_pipe_connection_close(c, 0);
      ko_named_pipe_connection_release(c);
    }
    ko_named_pipe_server_stop(server);
    ko_named_pipe_server_release(server);
    loop.drain();
  }
};

// Text payload of a message ("" when it has none).
inline std::string payload_text(ko_message_t *m) {
  ko_variant_t *p = nullptr;
  if (ko_message_get_payload(m, &p) != KO_OK || p == nullptr) return "";
  const char *s = nullptr;
  std::string out = ko_variant_get_string(p, &s) == KO_OK ? s : "";
  ko_variant_release(p);
  return out;
}

inline Message text_message(int type, int64_t destination_pid, const char *text) {
  Message m = new_message();
  ko::msgbus::message_set_type(m.get(), type);
  m->header.destination_pid = destination_pid;
  ko_message_set_payload(m.get(), str(text).get());
  return m;
}

// MessagePack bytes of one variant.
inline std::vector<unsigned char> encode(const ko_variant_t *v) {
  ko_serializer_t *s = nullptr;
  ko_serializer_create(&s);
  ko_serializer_add_variant(s, v);
  const char *data = nullptr;
  size_t size = 0;
  ko_serializer_get(s, &data, &size);
  std::vector<unsigned char> out(data, data + size);
  ko_serializer_destroy(s);
  return out;
}

// The bytes of a '#' packet carrying the message as its sender writes it.
inline std::vector<unsigned char> message_packet(ko_message_t *m, int64_t source_pid) {
  m->header.source_pid = source_pid;
  ko_variant_t *form = nullptr;
  ko_message_as_variant(m, &form);
  Variant owned(form);
  return encode(array_of({u8(KO_PIPE_PACKET_MESSAGE).get(), form}).get());
}

// A client socket that writes whatever bytes a test gives it.
struct RawPeer {
  int fd = -1;
  explicit RawPeer(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  bool send(const std::vector<unsigned char> &bytes) const {
    return fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace kotest

#endif  // KO_TESTS_MSGBUS_TRANSPORT_PIPE_HARNESS_H
