// Pipe connections between two processes (a forked child connects to the
// test's pipe server), and peers that write hostile bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/msgbus/ko_named_pipe_folder.h"
#include "support/pipe_harness.h"
#include "support/raw_handshake.h"

using namespace kotest;

namespace {

constexpr size_t kLargeSize = 3 * 1024 * 1024 + 17;

// "m<i>" (built without operator+, which g++ 12 -O3 warns about falsely).
std::string label(int i) {
  return std::to_string(i).insert(0, "m");
}

unsigned char pattern_byte(size_t i) {
  return static_cast<unsigned char>((i * 131) ^ (i >> 9));
}

// Runs body in a forked child with its own loop and a connection to path;
// body gets the connection once it is authenticated. The child's exit code
// is what body leaves in *code after the loop has run dry (or 90 + reason).
// The fork waits until the checks of parent's connections have ended.
using ClientBody = std::function<void(ko_named_pipe_connection_t *, Recorder &, int *)>;

pid_t fork_client(TestLoop &parent, const std::string &path, ClientBody body) {
  if (!parent.run_until_checks_end()) return -1;
  pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 90;
  {
    TestLoop loop;
    Recorder inbox;
    ko_named_pipe_connection_t *c = nullptr;
    if (ko_named_pipe_connection_create(loop.loop, &c) != KO_OK) _exit(91);
    ko_named_pipe_connection_set_consumer(c, inbox.consumer());
    struct Ctx {
      ClientBody *run;
      Recorder *inbox;
      int *code;
      bool connected = false;
    } ctx{&body, &inbox, &code};
    int rc = ko_named_pipe_connection_connect(
        c, test_crypto_provider(), path.c_str(),
        [](ko_named_pipe_connection_t *conn, int status, void *data) {
          auto *x = static_cast<Ctx *>(data);
          if (status != KO_OK) {
            *x->code = 92;
            return;
          }
          x->connected = true;
          ko_named_pipe_connection_start_receiving(conn);
          (*x->run)(conn, *x->inbox, x->code);
        },
        &ctx);
    if (rc != KO_OK) _exit(93);
    uv_close(reinterpret_cast<uv_handle_t *>(&loop.tick), nullptr);
    uv_run(loop.uv, UV_RUN_DEFAULT);  // until the connection has closed
    ko_named_pipe_connection_release(c);
    if (!ctx.connected) _exit(94);
  }
  _exit(code);
}

int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void send_through(ko_named_pipe_connection_t *c, ko_message_t *m) {
  ko_message_consumer_t *consumer = ko_named_pipe_connection_as_consumer(c);
  consumer->ops->on_message(consumer, m);
}

class PipeTest : public ::testing::Test {
 protected:
  Sysroot root;
  TestLoop loop;
};

TEST_F(PipeTest, SocketModeAndFolder) {
  ServerSide side(loop);
  mode_t before = umask(022);
  ASSERT_EQ(side.start("mode_check"), KO_OK);
  mode_t after = umask(022);
  umask(before);
  EXPECT_EQ(after, 022u) << "the file-creation mask must not change";
  struct stat st {};
  ASSERT_EQ(stat(root.socket_path("mode_check").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0666, 0666u) << "every local user may connect";
  ASSERT_EQ(stat((root.dir + "/var/Quarno/.msgbus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  const char *name = nullptr;
  ko_named_pipe_server_get_pipe_name(side.server, &name);
  EXPECT_EQ(std::string(name), root.socket_path("mode_check"));

  // A second server on the same name fails to bind.
  ServerSide second(loop);
  EXPECT_EQ(second.start("mode_check"), KO_ERROR_MSGBUS_IO);
  EXPECT_TRUE(second.log.has(KO_LOG_SEV_ERROR, "pipe bind failed"));
}

// Whether nobody but root and the server's user can have placed a socket:
// the owner and mode of its folder and of every folder above it.
TEST(SocketFolderGuard, OwnersAndModesOfTheFoldersUpToTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  constexpr uid_t kUser = 54321, kOther = 54322;
  struct Case {
    const char *what;
    mode_t top_mode;  // the folder above the socket's
    uid_t top_owner;
    mode_t mode;  // the socket's folder
    uid_t owner;
    uid_t server;
    bool guarded;
  };
  const Case cases[] = {
      {"root's shared folder, root server", 0755, 0, 01777, 0, 0, true},
      {"root's shared folder, ordinary server", 0755, 0, 01777, 0, kUser, false},
      {"writable by all without sticky bit", 0755, 0, 0777, 0, 0, false},
      {"writable by its group", 0755, 0, 0775, 0, 0, false},
      {"a parent writable by all", 0777, 0, 0755, 0, 0, false},
      {"a parent with the sticky bit", 01777, 0, 0755, 0, 0, true},
      {"the server user's own folder", 0755, 0, 0755, kUser, kUser, true},
      {"another user's folder, root server", 0755, 0, 0755, kOther, 0, false},
      {"another user's folder, its server", 0755, kOther, 0755, kUser, kUser, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/kgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = std::string(tmpl) + "/top", folder = top + "/sockets";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(tmpl, 0755), 0);
    ASSERT_EQ(chown(top.c_str(), c.top_owner, 0), 0);
    ASSERT_EQ(chmod(top.c_str(), c.top_mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(ko::msgbus::socket_guarded_for(folder + "/pipe", c.server), c.guarded);
    // A link to the folder is judged by the folder it leads to.
    const std::string link = std::string(tmpl) + "/link";
    ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_EQ(ko::msgbus::socket_guarded_for(link + "/pipe", c.server), c.guarded);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  EXPECT_FALSE(ko::msgbus::socket_guarded_for("relative/pipe", 0));
  EXPECT_FALSE(ko::msgbus::socket_guarded_for("", 0));
  EXPECT_FALSE(ko::msgbus::socket_guarded_for("/no/such/folder/pipe", 0));
}

// The exit code of child, the loop turning meanwhile (-1 when it did not end
// in time).
int serve_until_exit(TestLoop &loop, pid_t child) {
  int status = -1;
  bool ended = false;
  loop.run_until([&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A connecting side is judged by the path it dialed, so it reaches only the
// socket bound at exactly that path, whose file there is a socket of the
// listener's user: not one behind a link, not one bound elsewhere and moved
// there, not one whose file was given to another user. Those are refused
// before any record leaves (the connect reports 509: exit 94).
TEST_F(PipeTest, OnlyTheSocketBoundAtTheDialedPathIsReached) {
  ServerSide side(loop);
  ASSERT_EQ(side.start("dialed"), KO_OK);
  const std::string socket = root.socket_path("dialed");
  const std::string link = root.socket_path("link_to_dialed");
  const std::string moved = root.socket_path("moved");
  ASSERT_EQ(symlink(socket.c_str(), link.c_str()), 0);
  const ClientBody reached = [](ko_named_pipe_connection_t *c, Recorder &, int *code) {
    *code = 0;
    ko_named_pipe_connection_close(c, 0);
  };
  struct Case {
    const char *what;
    std::string dial;
    std::function<void()> before, after;
    int code;
    bool needs_root;  // to give a file away
  };
  const Case cases[] = {
      {"the socket itself", socket, [] {}, [] {}, 0, false},
      {"a link to it", link, [] {}, [] {}, 94, false},
      {"moved from where it was bound", moved,
       [&] { ASSERT_EQ(rename(socket.c_str(), moved.c_str()), 0); },
       [&] { ASSERT_EQ(rename(moved.c_str(), socket.c_str()), 0); }, 94, false},
      {"its file given to another user", socket,
       [&] { ASSERT_EQ(chown(socket.c_str(), 54321, 54321), 0); },
       [&] { ASSERT_EQ(chown(socket.c_str(), geteuid(), getegid()), 0); }, 94, true},
      {"the socket itself again", socket, [] {}, [] {}, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    c.before();
    EXPECT_EQ(serve_until_exit(loop, fork_client(loop, c.dial, reached)), c.code);
    c.after();
  }
}

TEST_F(PipeTest, NameTooLongForASocketAddressFails) {
  ServerSide side(loop);
  std::string name(300, 'n');
  EXPECT_EQ(side.start(name.c_str()), KO_ERROR_MSGBUS_IO);
  const char *path = nullptr;
  ko_named_pipe_server_get_pipe_name(side.server, &path);
  EXPECT_EQ(path, nullptr);
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_ERROR, "pipe bind failed"));
  ko_named_pipe_connection_t *c = nullptr;
  ASSERT_EQ(ko_named_pipe_connection_create(loop.loop, &c), KO_OK);
  EXPECT_EQ(ko_named_pipe_connection_connect(c, nullptr, (root.dir + "/" + name).c_str(), nullptr,
                                             nullptr),
            KO_ERROR_BAD_ARGUMENT);
  ko_named_pipe_connection_release(c);
}

// The child queues a burst before the pid exchange is over (one large
// message among them, some not meant for this process) and closes
// gracefully at once: everything meant for us arrives, in order, and then
// the link-down notice.
TEST_F(PipeTest, BurstInOrderLargeMessageAndLosslessGracefulClose) {
  ServerSide side(loop);
  ASSERT_EQ(side.start("burst"), KO_OK);
  const pid_t me = getpid();
  pid_t child = fork_client(
      loop, root.socket_path("burst"), [me](ko_named_pipe_connection_t *c, Recorder &, int *code) {
        for (int i = 0; i < 400; ++i) {
          bool for_peer = i % 7 != 3;
          Message m = text_message(KO_MESSAGE_TYPE_REPLY, for_peer ? me : me + 1,
                                   (for_peer ? label(i) : std::string("x")).c_str());
          if (i == 200) {
            std::vector<unsigned char> big(kLargeSize);
            for (size_t k = 0; k < big.size(); ++k) big[k] = pattern_byte(k);
            ko_message_set_payload(m.get(), raw(big.data(), big.size()).get());
          }
          send_through(c, m.get());
        }
        ko_named_pipe_connection_close(c, 1);
        *code = 0;
      });
  ASSERT_TRUE(loop.run_until([&] { return side.link_downs("conn-0") == 1; }));
  EXPECT_EQ(wait_child(child), 0);

  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i)
    if (i % 7 != 3) expected.push_back(i == 200 ? std::string("<large>") : label(i));
  std::vector<std::string> got;
  for (ko_message_t *m : side.received.got) {
    if (ko::msgbus::message_type_of(m) == KO_MESSAGE_TYPE_NOTIFY) continue;
    EXPECT_EQ(m->header.source_pid, child);
    EXPECT_EQ(m->header.destination_pid, 0);
    int pid = 0, trust = 0;
    ko_message_auth_info_get_attribute(m->auth_info, KO_MESSAGE_AUTH_INFO_PID, &pid);
    ko_message_auth_info_get_attribute(m->auth_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &trust);
    EXPECT_EQ(pid, child);
    EXPECT_EQ(trust, KO_TRUST_LEVEL_TRUSTED);
    ko_variant_t *p = nullptr;
    ko_message_get_payload(m, &p);
    ko_vartype_t type = 0;
    ko_variant_get_type(p, &type);
    if (type == KO_VARTYPE_RAW) {
      std::vector<unsigned char> bytes = raw_bytes(p);
      bool intact = bytes.size() == kLargeSize;
      for (size_t k = 0; intact && k < bytes.size(); ++k) intact = bytes[k] == pattern_byte(k);
      EXPECT_TRUE(intact);
      got.push_back("<large>");
    } else {
      got.push_back(payload_text(m));
    }
    ko_variant_release(p);
  }
  EXPECT_EQ(got, expected);

  ko_message_t *notice = side.received.got.back();
  ASSERT_EQ(ko::msgbus::message_type_of(notice), KO_MESSAGE_TYPE_NOTIFY);
  EXPECT_EQ(notice->header.status, KO_ERROR_MSGBUS_PEER_TERMINATED);
  const char *peer = nullptr;
  ASSERT_EQ(ko_message_get_property(notice, KO_PIPE_PROP_PEER_PID, &peer), KO_OK);
  EXPECT_EQ(std::string(peer), std::to_string(child));
}

// Messages the server queues before the pid exchange is over go out
// afterwards, and only those meant for the peer: a destination pid equal to
// the peer's, or a publish to a trusted peer.
TEST_F(PipeTest, PidExchangeAndForThisPeerFilter) {
  ServerSide side(loop);
  ASSERT_EQ(side.start("exchange"), KO_OK);
  const pid_t me = getpid();
  pid_t child = -1;
  side.on_connection = [&](ko_named_pipe_connection_t *c) {
    EXPECT_EQ(ko_named_pipe_connection_get_peer_pid(c), child);
    const std::pair<int, int64_t> plan[] = {{KO_MESSAGE_TYPE_REPLY, child},
                                            {KO_MESSAGE_TYPE_REPLY, 0},
                                            {KO_MESSAGE_TYPE_PUBLISH, 0},
                                            {KO_MESSAGE_TYPE_REPLY, child + 1},
                                            {KO_MESSAGE_TYPE_REQUEST, child}};
    const char *labels[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i)
      send_through(c, text_message(plan[i].first, plan[i].second, labels[i]).get());
  };
  child =
      fork_client(loop, root.socket_path("exchange"),
                  [me](ko_named_pipe_connection_t *c, Recorder &inbox, int *code) {
                    *code = 10;  // nothing arrived
                    inbox.hook = [c, me, &inbox, code](ko_message_t *m) {
                      if (payload_text(m) != "E") return;
                      std::string seen;
                      for (ko_message_t *x : inbox.got) seen += payload_text(x);
                      *code = seen == "ACE" ? 0 : 11;
                      if (*code == 0 && ko_named_pipe_connection_get_peer_pid(c) != me) *code = 12;
                      if (*code == 0 && m->header.source_pid != me) *code = 13;
                      send_through(c, text_message(KO_MESSAGE_TYPE_REPLY, me, seen.c_str()).get());
                      ko_named_pipe_connection_close(c, 1);
                    };
                  });
  ASSERT_TRUE(loop.run_until([&] { return side.link_downs("conn-0") == 1; }));
  EXPECT_EQ(wait_child(child), 0);
  ASSERT_GE(side.received.count(), 2);
  EXPECT_EQ(payload_text(side.received.got[0]), "ACE");
}

// A connection closed while its handshake is under way tells the connecting
// side once, with a failure, so that what that side holds for the connect
// is let go.
TEST_F(PipeTest, CloseDuringTheHandshakeEndsTheConnectOnce) {
  const std::string path = root.socket_path("silent_server");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  struct Seen {
    int calls = 0;
    int status = KO_OK;
  } seen;
  ko_named_pipe_connection_t *c = nullptr;
  ASSERT_EQ(ko_named_pipe_connection_create(loop.loop, &c), KO_OK);
  ASSERT_EQ(ko_named_pipe_connection_connect(
                c, test_crypto_provider(), path.c_str(),
                [](ko_named_pipe_connection_t *, int status, void *data) {
                  auto *s = static_cast<Seen *>(data);
                  ++s->calls;
                  s->status = status;
                },
                &seen),
            KO_OK);
  int peer = -1;
  ASSERT_TRUE(loop.run_until([&] {
    if (peer < 0) peer = accept(listener, nullptr, nullptr);
    return peer >= 0;
  }));
  // The peer never answers: the handshake waits.
  loop.run_until([] { return false; }, 1);
  EXPECT_EQ(seen.calls, 0);
  ASSERT_EQ(ko_named_pipe_connection_close(c, 0), KO_OK);
  EXPECT_TRUE(loop.run_until([&] { return seen.calls != 0; }));
  loop.run_until([] { return false; }, 1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, KO_ERROR_MSGBUS_CONNECT_FAILED);
  ko_named_pipe_connection_release(c);
  close(peer);
  close(listener);
}

TEST_F(PipeTest, LinkDownWhenThePeerDies) {
  ServerSide side(loop);
  ASSERT_EQ(side.start("dies"), KO_OK);
  const pid_t me = getpid();
  pid_t child = fork_client(
      loop, root.socket_path("dies"), [me](ko_named_pipe_connection_t *c, Recorder &, int *) {
        send_through(c, text_message(KO_MESSAGE_TYPE_REPLY, me, "last words").get());
      });
  ASSERT_TRUE(loop.run_until([&] { return side.received.count() >= 1; }));
  EXPECT_EQ(payload_text(side.received.got[0]), "last words");
  kill(child, SIGKILL);
  ASSERT_TRUE(loop.run_until([&] { return side.link_downs("conn-0") == 1; }));
  EXPECT_EQ(wait_child(child), 128 + SIGKILL);
}

int32_t refs(ko_named_pipe_connection_t *c) {
  return std::atomic_ref<int32_t>(ko_named_pipe_connection_as_consumer(c)->ref_count).load();
}

TEST_F(PipeTest, ConnectionManagerByName) {
  ko_named_pipe_connection_t *a = nullptr, *b = nullptr, *stranger = nullptr;
  ASSERT_EQ(ko_named_pipe_connection_create(loop.loop, &a), KO_OK);
  ASSERT_EQ(ko_named_pipe_connection_create(loop.loop, &b), KO_OK);
  ASSERT_EQ(ko_named_pipe_connection_create(loop.loop, &stranger), KO_OK);
  ko_named_pipe_connection_manager_t *m = nullptr;
  ASSERT_EQ(ko_named_pipe_connection_manager_create(&m), KO_OK);
  ASSERT_EQ(ko_named_pipe_connection_manager_add(m, "pipe", a), KO_OK);
  ASSERT_EQ(ko_named_pipe_connection_manager_add(m, "pipe", b), KO_OK);
  EXPECT_EQ(refs(a), 2);
  ko_named_pipe_connection_t *found = nullptr;
  ASSERT_EQ(ko_named_pipe_connection_manager_search(m, "pipe", &found), KO_OK);
  EXPECT_EQ(found, a);
  EXPECT_EQ(refs(a), 3);
  ko_named_pipe_connection_release(found);
  EXPECT_EQ(ko_named_pipe_connection_manager_search(m, "other", &found),
            KO_ERROR_MSGBUS_PIPE_NOT_FOUND);
  EXPECT_EQ(ko_named_pipe_connection_manager_is_exist(m, b), KO_OK);
  EXPECT_EQ(ko_named_pipe_connection_manager_is_exist(m, stranger), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(ko_named_pipe_connection_manager_remove(m, stranger), KO_ERROR_NOT_FOUND);

  // Closing all leaves the entries listed; a second close does nothing.
  ASSERT_EQ(ko_named_pipe_connection_manager_close_all(m), KO_OK);
  EXPECT_EQ(ko_named_pipe_connection_close(a, 0), KO_OK);
  EXPECT_EQ(ko_named_pipe_connection_manager_is_exist(m, a), KO_OK);
  loop.drain();
  EXPECT_EQ(refs(a), 2);
  EXPECT_EQ(ko_named_pipe_connection_manager_remove(m, a), KO_OK);
  EXPECT_EQ(refs(a), 1);
  ASSERT_EQ(ko_named_pipe_connection_manager_release_ex(&m), KO_OK);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(refs(b), 1);

  // A connection refuses a null message and keeps nothing of it.
  ko_message_consumer_t *consumer = ko_named_pipe_connection_as_consumer(stranger);
  EXPECT_EQ(consumer->ops->on_message(consumer, nullptr), KO_ERROR_BAD_ARGUMENT);
  for (ko_named_pipe_connection_t *c : {a, b, stranger}) ko_named_pipe_connection_release(c);
}

// ---- hostile peers (raw sockets of this process) ----

class HostilePeerTest : public PipeTest {
 protected:
  void SetUp() override { ASSERT_EQ(side.start("hostile"), KO_OK); }

  // Connects a raw peer, which authenticates as this (signed) program, and
  // waits until the server has accepted it.
  std::unique_ptr<RawPeer> connect_peer() {
    size_t before = side.connections.size();
    auto peer = std::make_unique<RawPeer>(root.socket_path("hostile"));
    EXPECT_GE(peer->fd, 0);
    std::atomic<bool> done{false};
    std::thread handshake([&] {
      ko_test_auth::run_client_handshake(peer->fd, {});
      done = true;
    });
    EXPECT_TRUE(loop.run_until([&] { return done && side.connections.size() == before + 1; }));
    handshake.join();
    return peer;
  }
  std::string label_of_last() const {
    return "conn-" + std::to_string(side.connections.size() - 1);
  }
  bool delivered(const std::string &text) const {
    return std::any_of(side.received.got.begin(), side.received.got.end(),
                       [&](ko_message_t *m) { return payload_text(m) == text; });
  }
  std::vector<unsigned char> valid(const char *text, int64_t source_pid = getpid()) {
    return message_packet(text_message(KO_MESSAGE_TYPE_REPLY, 1, text).get(), source_pid);
  }

  ServerSide side{loop};
};

TEST_F(HostilePeerTest, UndecodableStreamsAreCutOff) {
  auto good = connect_peer();
  const std::string good_label = label_of_last();
  struct Case {
    const char *what;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"not MessagePack", {0xc1, 0xc1, 0x00}},
      {"huge declared bin length", {0x92, 0xcc, 0x23, 0xc6, 0xff, 0xff, 0xff, 0xff, 'x'}},
      {"huge declared array count", {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"extension object", {0x92, 0xcc, 0x23, 0xd4, 0x01, 0x00}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = connect_peer();
    const std::string label = label_of_last();
    std::string after = "after-" + std::to_string(n++);
    std::vector<unsigned char> bytes = c.bytes;
    std::vector<unsigned char> tail = valid(after.c_str());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    ASSERT_TRUE(peer->send(bytes));
    // Cut off at once, without waiting for the declared bytes.
    EXPECT_TRUE(loop.run_until([&] { return side.link_downs(label) == 1; }, 5));
    EXPECT_FALSE(delivered(after));
  }
  ASSERT_TRUE(good->send(valid("still fine")));
  EXPECT_TRUE(loop.run_until([&] { return delivered("still fine"); }));
  EXPECT_EQ(side.link_downs(good_label), 0);
}

TEST_F(HostilePeerTest, ForgedSourcePidIsDropped) {
  auto peer = connect_peer();
  const std::string label = label_of_last();
  std::vector<unsigned char> bytes = valid("forged", 1);
  std::vector<unsigned char> honest = valid("honest");
  bytes.insert(bytes.end(), honest.begin(), honest.end());
  ASSERT_TRUE(peer->send(bytes));
  ASSERT_TRUE(loop.run_until([&] { return delivered("honest"); }));
  EXPECT_FALSE(delivered("forged"));
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_WARNING, "is not the peer's pid"));
  EXPECT_EQ(side.link_downs(label), 0);
}

TEST_F(HostilePeerTest, WellFormedOddPacketsAreSkippedAndSplitPacketsJoined) {
  auto peer = connect_peer();
  const std::string label = label_of_last();
  std::vector<unsigned char> bytes =
      encode(array_of({u8(0x41).get(), str("?").get()}).get());  // unknown type
  std::vector<unsigned char> lone = encode(str("not a pair").get());
  bytes.insert(bytes.end(), lone.begin(), lone.end());
  std::vector<unsigned char> split = valid("joined");
  bytes.insert(bytes.end(), split.begin(), split.begin() + 40);
  ASSERT_TRUE(peer->send(bytes));
  EXPECT_TRUE(
      loop.run_until([&] { return side.log.has(KO_LOG_SEV_ERROR, "unknown protocol type"); }));
  loop.run_until([] { return false; }, 0);
  EXPECT_FALSE(delivered("joined"));
  ASSERT_TRUE(peer->send(std::vector<unsigned char>(split.begin() + 40, split.end())));
  ASSERT_TRUE(loop.run_until([&] { return delivered("joined"); }));
  EXPECT_EQ(side.link_downs(label), 0);
  // A peer that leaves gives one link-down notice.
  peer.reset();
  EXPECT_TRUE(loop.run_until([&] { return side.link_downs(label) == 1; }));
}

// The server answers a pid packet; the peer has already gone by then. The
// write fails with a broken pipe instead of ending this process.
TEST_F(HostilePeerTest, PeerGoneBeforeTheAnswerDoesNotEndTheProcess) {
  auto peer = connect_peer();
  const std::string label = label_of_last();
  ko_variant_t *pid = nullptr;
  ko_variant_create_from_uint32(static_cast<uint32_t>(getpid()), &pid);
  Variant owned(pid);
  ASSERT_TRUE(peer->send(encode(array_of({u8(KO_PIPE_PACKET_PID).get(), pid}).get())));
  peer.reset();
  ASSERT_TRUE(loop.run_until([&] { return side.link_downs(label) == 1; }));
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_DEBUG, "received peer process pid"));
}

}  // namespace

namespace {

// A peer that stops reading cannot hold a graceful close for good: the
// connection closes a bounded time later with its queue undelivered.
TEST_F(HostilePeerTest, GracefulCloseOfASilentPeerIsBounded) {
  auto peer = connect_peer();
  ko_named_pipe_connection_t *c = side.connections.back();
  ko_variant_t *pid = nullptr;
  ko_variant_create_from_uint32(static_cast<uint32_t>(getpid()), &pid);
  Variant owned(pid);
  ASSERT_TRUE(peer->send(encode(array_of({u8(KO_PIPE_PACKET_PID).get(), pid}).get())));
  ASSERT_TRUE(
      loop.run_until([&] { return side.log.has(KO_LOG_SEV_DEBUG, "received peer process pid"); }));
  // More than the socket buffers hold, to a peer that reads nothing.
  std::string big(8 * 1024 * 1024, 'b');
  for (int i = 0; i < 3; ++i) {
    Message m = text_message(KO_MESSAGE_TYPE_REPLY, getpid(), big.c_str());
    send_through(c, m.get());
  }
  loop.run_until([] { return false; }, 1);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(ko_named_pipe_connection_close(c, 1), KO_OK);
  pollfd p{peer->fd, POLLRDHUP, 0};
  EXPECT_TRUE(loop.run_until([&] { return poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP); }));
  const auto waited = std::chrono::steady_clock::now() - began;
  // The drain limit ends the wait (5 s), not the peer; the upper bound only
  // tells a bounded close from one that never came.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_TRUE(side.log.has(KO_LOG_SEV_WARNING, "did not drain its queue"));
}

}  // namespace
