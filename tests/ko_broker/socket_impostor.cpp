// A process that holds a listening socket it made before becoming a signed
// program, for the tests of what a client checks about the socket it dials:
//
//   ko_broker_socket_impostor <socket> <program> <service> <marker>
//
// binds and listens on <socket> (open to every local user), then forks. The
// parent, the process the kernel names for that socket, becomes
// "<program> server <service>" and registers its own socket with the broker.
// The child, which is not signed, keeps the listening socket and answers
// every connection with the accepting side of the handshake, presenting
// <program> and the signature file beside it, and the parent's pid, as its
// own. The child prints "impostor up" once it listens, "impostor admitted
// from uid <uid>" when a connecting side of that user sends its pid packet
// after the exchange (it took the child for the server), and "impostor got
// <marker> from uid <uid>" when what follows holds <marker> (a request
// reached it). The child ends with its parent.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/raw_handshake.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads until done(what arrived) holds, the other end closes, or it stays
// silent for limit_ms; what arrived.
std::string read_until(int fd, int limit_ms, const std::function<bool(const std::string &)> &done) {
  std::string got;
  char buf[4096];
  while (!done(got) && got.size() < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void answer(int fd, const ko_test_auth::ServerScript &script, const std::string &marker) {
  if (!ko_test_auth::run_server_handshake(fd, script)) return;
  int32_t pid = -1, uid = -1, gid = -1;
  ko_named_pipe_credentials_get(fd, &pid, &uid, &gid);
  const std::string from = " from uid " + std::to_string(uid);
  // A connecting side that refused the exchange closes; one that took it
  // sends its pid packet first.
  std::string got = read_until(fd, 5000, [](const std::string &bytes) { return !bytes.empty(); });
  if (got.empty()) return;
  say("impostor admitted" + from);
  const auto packet = ko_test_auth::pid_packet(static_cast<uint32_t>(script.pid));
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return;
  // The request's bytes hold its properties' text as it was written.
  got += read_until(
      fd, 10000, [&](const std::string &bytes) { return bytes.find(marker) != std::string::npos; });
  if (got.find(marker) != std::string::npos) say("impostor got " + marker + from);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  const std::string socket_path = argv[1];
  const std::string program = argv[2];
  const std::string marker = argv[4];
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  unlink(socket_path.c_str());
  if (listening < 0 || bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(socket_path.c_str(), 0777) != 0 || listen(listening, 16) != 0) {
    say("impostor failed " + std::string(std::strerror(errno)));
    return 1;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    close(listening);
    std::vector<char *> args{argv[2], const_cast<char *>("server"), argv[3], nullptr};
    execv(program.c_str(), args.data());
    _exit(127);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  ko_test_auth::ServerScript script;
  script.exe_path = program;
  script.sig_path = ko::msgbus::signature_path_of(program);
  script.pid = static_cast<int32_t>(parent);
  say("impostor up");
  for (;;) {
    const int fd = accept(listening, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd, script, marker);
    close(fd);
  }
}
