// Writes arbitrary bytes into an authenticated pipe connection, as a peer
// process would, and then ends the stream. Whatever the bytes, the
// connection must end with exactly one link-down notice. The peer is this
// (signed) program, which first completes the handshake on a thread.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"
#include "support/bus_auth_tree.h"
#include "support/raw_handshake.h"

namespace {

// Holds one server and event loop for the whole process, while each input gets its own client
// connection. A thread plays the client's handshake as the main thread turns the loop, whose
// callback stores the accepted connection, attaches the sink and starts receiving. The input is
// then written and the socket closed, and the sink counts what arrives. The accepted pointer and
// both counts must be reset before the next input, which waits on them again.
struct Harness {
  ko_event_loop_t *loop = nullptr;
  uv_loop_t *uv = nullptr;
  ko_named_pipe_server_t *server = nullptr;
  std::string path;
  ko_named_pipe_connection_t *accepted = nullptr;
  int link_downs = 0;
  int messages = 0;
  ko_message_consumer_t sink{};
};

int sink_on_message(ko_message_consumer_t *consumer, ko_message_t *message) {
  auto *h = static_cast<Harness *>(consumer->owner);
  if (ko::msgbus::message_type_of(message) == KO_MESSAGE_TYPE_NOTIFY)
    ++h->link_downs;
  else
    ++h->messages;
  return 0;
}

// The second operation is empty because the sink is a member of the harness, not an allocation of
// its own.
const ko_message_consumer_ops_t kSinkOps = {sink_on_message, [](ko_message_consumer_t *) {}};

// Built on the first call and kept until the process ends, so later inputs skip the setup.
Harness *harness() {
  static Harness *h = [] {
    auto *x = new Harness();
    char tmpl[] = "/tmp/ko_bus_fuzz_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    ko_test_auth::install_agent(dir, std::string(dir) + "/data");
    setenv("KO_SYSROOT", dir, 1);
    ko_msgbus_crypto_provider_t *provider = nullptr;
    if (ko_msgbus_agent_crypto_provider_create(&provider) != KO_OK) std::abort();
    x->path = std::string(dir) + KO_NAMED_PIPE_FOLDER + "fuzz";
    x->sink.ops = &kSinkOps;
    x->sink.ref_count = -1;
    x->sink.owner = x;
    ko_event_loop_create(&x->loop);
    ko_event_loop_get_loop_impl(x->loop, &x->uv);
    ko_named_pipe_server_create(x->loop, &x->server);
    int rc = ko_named_pipe_server_start(
        x->server, provider, "fuzz",
        [](ko_named_pipe_connection_t *c, void *data) {
          auto *self = static_cast<Harness *>(data);
          // This reference keeps the connection usable until the release at the end of the input.
          ko_named_pipe_connection_add_ref(c);
          self->accepted = c;
          ko_named_pipe_connection_set_consumer(c, &self->sink);
          ko_named_pipe_connection_start_receiving(c);
        },
        x);
    if (rc != KO_OK) std::abort();
    return x;
  }();
  return h;
}

// One pass that runs whatever is ready without blocking, so callers can recheck their condition
// between passes.
void turn(Harness *h) {
  uv_run(h->uv, UV_RUN_NOWAIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // stays within the socket buffer
  Harness *h = harness();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", h->path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) std::abort();
  std::atomic<bool> done{false};
  // The client's socket blocks, and the server answers only while this thread turns the loop, so
  // the handshake needs a thread of its own.
  std::thread handshake([&] {
    ko_test_auth::run_client_handshake(fd, {});
    done = true;
  });
  while (h->accepted == nullptr || !done) turn(h);
  handshake.join();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  // The limit turns a missing notice into a trap below instead of an endless wait.
  for (int i = 0; i < 100000 && h->link_downs == 0; ++i) turn(h);
  if (h->link_downs != 1) __builtin_trap();
  ko_named_pipe_connection_close(h->accepted, 0);
  ko_named_pipe_connection_release(h->accepted);
  h->accepted = nullptr;
  h->link_downs = 0;
  h->messages = 0;
  // Lets callbacks left over from the close run before the next input connects.
  for (int i = 0; i < 10; ++i) turn(h);
  return 0;
}
