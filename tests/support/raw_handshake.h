// The connecting side of the bus's handshake spoken over a raw socket, with
// knobs for misbehaving: the tests run it on a thread of their own while
// their loop serves the other end. Needs ko_named_pipe_auth_records.cpp.
#ifndef KO_TESTS_SUPPORT_RAW_HANDSHAKE_H
#define KO_TESTS_SUPPORT_RAW_HANDSHAKE_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/msgbus/ko_named_pipe_auth_records.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "ko/ko_named_pipe_connection.h"

namespace ko_test_auth {

namespace records = ko::msgbus::auth_records;

struct HandshakeScript {
  uint32_t types = 1;
  std::string exe_path = "/proc/self/exe";  // the descriptor passed as the executable
  off_t exe_offset = 0;                     // where that descriptor stands when passed
  bool pass_exe_fd = true;
  std::string sig_path;  // default: beside this process's executable
  std::string passphrase;
  std::string product_id;
  size_t split_at = 0;        // the process record goes in two writes, cut here
  bool oversized = false;     // the process record is padded past 2048 bytes
  int silent_from_step = -1;  // 0 types, 1 process, 2 signature: stop writing there
};

// Writes bytes, with fd as ancillary data when fd >= 0.
inline bool send_with_fd(int sock, const std::vector<char> &bytes, int fd) {
  msghdr msg{};
  iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads one record of the other end (its descriptors are closed).
inline bool read_record(int sock, ko_table_t **table) {
  records::reader reader;
  char buf[4096];
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    msghdr msg{};
    iovec iov{buf, sizeof buf};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        close(fd);
      }
    }
    const int rc = reader.put(buf, static_cast<size_t>(n), table);
    if (rc == KO_OK) return true;
    if (rc != KO_ERROR_DESERIALIZE_NEED_MORE_DATA) return false;
  }
}

// The signature file beside this process's executable. Read here rather
// than through the bus library's pid checks, so that a program that speaks
// the handshake takes only the records from the library's static twin.
inline std::string own_signature_path() {
  char target[4096];
  const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string exe(target, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash) + "/" + kKoMsgbusSignatureFile;
}

// The client's side of the exchange; true when every record of the other
// end arrived (the other end's verdict comes later, as data or a close).
inline bool run_client_handshake(int sock, const HandshakeScript &s) {
  ko_table_t *table = nullptr;
  std::vector<char> out;
  if (s.silent_from_step == 0) return false;
  if (records::build_types(s.types, out) != KO_OK || !send_with_fd(sock, out, -1)) return false;
  if (!read_record(sock, &table)) return false;
  ko_table_release(table);
  if (s.silent_from_step == 1) return false;

  records::process_info me;
  me.exe_name = "raw_peer";
  me.pid = static_cast<int32_t>(getpid());
  me.uid = static_cast<int32_t>(geteuid());
  me.gid = static_cast<int32_t>(getegid());
  me.passphrase = s.passphrase;
  me.product_id = s.product_id;
  if (s.oversized) me.exe_name.assign(3000, 'x');
  if (s.oversized) me.passphrase.assign(0, 'p');
  int rc = records::build_process(me, out);
  if (s.oversized && rc != KO_OK) {
    // The builder refuses what the reader would; write the bytes by hand.
    me.exe_name.assign(1500, 'x');
    records::build_process(me, out);
    std::vector<char> twice = out;
    twice.insert(twice.end(), out.begin(), out.end());
    out = twice;
    rc = KO_OK;
  }
  if (rc != KO_OK) return false;
  int exe_fd = -1;
  if (s.pass_exe_fd) {
    exe_fd = open(s.exe_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe_fd < 0) return false;
    if (s.exe_offset != 0) lseek(exe_fd, s.exe_offset, SEEK_SET);
  }
  bool sent;
  if (s.split_at > 0 && s.split_at < out.size()) {
    std::vector<char> head(out.begin(), out.begin() + static_cast<long>(s.split_at));
    std::vector<char> tail(out.begin() + static_cast<long>(s.split_at), out.end());
    sent = send_with_fd(sock, head, exe_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = sent && send_with_fd(sock, tail, -1);
  } else {
    sent = send_with_fd(sock, out, exe_fd);
  }
  if (exe_fd >= 0) close(exe_fd);
  if (!sent || !read_record(sock, &table)) return false;
  ko_table_release(table);
  if (s.silent_from_step == 2) return false;

  const std::string sig = s.sig_path.empty() ? own_signature_path() : s.sig_path;
  const int sig_fd = open(sig.c_str(), O_RDONLY | O_CLOEXEC);
  if (sig_fd < 0 || records::build_signature(out) != KO_OK) return false;
  sent = send_with_fd(sock, out, sig_fd);
  close(sig_fd);
  if (!sent || !read_record(sock, &table)) return false;
  ko_table_release(table);
  return true;
}

// What the accepting side of a raw handshake presents as itself.
struct ServerScript {
  std::string exe_path;  // the descriptor passed as the executable
  std::string sig_path;  // the descriptor passed as the signature file
  int32_t pid = -1;      // the pid announced (default: this process's)
};

// The accepting side's part of the exchange over a connected socket, in the
// order the connecting side expects: its types, then its process and
// signature records, each after the connecting side's own. True when every
// record went out (the connecting side's verdict comes later, as its pid
// packet or a close).
inline bool run_server_handshake(int sock, const ServerScript &s) {
  ko_table_t *table = nullptr;
  std::vector<char> out;
  if (!read_record(sock, &table)) return false;
  ko_table_release(table);
  // Type 1, the descriptor exchange, is the one both sides speak.
  if (records::build_types(1, out) != KO_OK || !send_with_fd(sock, out, -1)) return false;
  if (!read_record(sock, &table)) return false;
  ko_table_release(table);
  records::process_info me;
  const size_t slash = s.exe_path.rfind('/');
  me.exe_name = slash == std::string::npos ? s.exe_path : s.exe_path.substr(slash + 1);
  me.pid = s.pid > 0 ? s.pid : static_cast<int32_t>(getpid());
  me.uid = static_cast<int32_t>(geteuid());
  me.gid = static_cast<int32_t>(getegid());
  const int exe_fd = open(s.exe_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool sent =
      exe_fd >= 0 && records::build_process(me, out) == KO_OK && send_with_fd(sock, out, exe_fd);
  if (exe_fd >= 0) close(exe_fd);
  if (!sent || !read_record(sock, &table)) return false;
  ko_table_release(table);
  const int sig_fd = open(s.sig_path.c_str(), O_RDONLY | O_CLOEXEC);
  sent = sig_fd >= 0 && records::build_signature(out) == KO_OK && send_with_fd(sock, out, sig_fd);
  if (sig_fd >= 0) close(sig_fd);
  return sent;
}

// The pid packet that follows a completed handshake: [0x37, pid] as a
// fixarray of two, a uint8 and a uint32.
inline std::vector<unsigned char> pid_packet(uint32_t pid) {
  return {0x92,
          0xcc,
          static_cast<unsigned char>(KO_PIPE_PACKET_PID),
          0xce,
          static_cast<unsigned char>(pid >> 24),
          static_cast<unsigned char>(pid >> 16),
          static_cast<unsigned char>(pid >> 8),
          static_cast<unsigned char>(pid)};
}

// A program started with KO_AUTH_CLIENT_SOCKET set speaks the handshake to
// that socket and then sends its pid packet; it exits 0 when the other end
// answers with any byte (admitted), 1 when it closes the connection first
// (refused), 3 when it cannot connect (KO_AUTH_CLIENT_PASS_FDS below asks
// for more once admitted). KO_AUTH_CLIENT_PASSPHRASE and
// KO_AUTH_CLIENT_PRODUCT are the passphrase and product id its process
// record carries (none by default). Test programs call this from a
// constructor, so copies of them serve as peers of every kind.
// Starts exe (a copy of a test program, whose serve_as_client_if_asked
// below runs first) as a client of the socket at path, with the variables
// vars set too, as the user uid when it is not -1: its pid, or -1. All the
// child needs is made before the fork: a child of a threaded process may
// not allocate (another thread may have held the allocator as it forked).
inline pid_t start_raw_client(const std::string &exe, const std::string &path,
                              const std::vector<std::pair<std::string, std::string>> &vars = {},
                              int uid = -1) {
  std::vector<std::pair<std::string, std::string>> set = vars;
  set.emplace_back("KO_AUTH_CLIENT_SOCKET", path);
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto &[name, value] : set)
      replaced = replaced || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto &[name, value] : set) env.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = exe;
  char *argv[] = {program.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                     setuid(static_cast<uid_t>(uid)) != 0))
      _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return pid;
}

inline void serve_as_client_if_asked() {
  const char *path = std::getenv("KO_AUTH_CLIENT_SOCKET");
  if (path == nullptr) return;
  // Told to wait for a file to appear (the test's word to connect), for
  // 60 s at most.
  if (const char *go = std::getenv("KO_AUTH_CLIENT_GO")) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(go, F_OK) != 0) {
      if (std::chrono::steady_clock::now() > give_up) _exit(4);
      poll(nullptr, 0, 10);
    }
  }
  // Bus socket paths may fill the whole socket address: connect by the name
  // within its folder.
  const std::string full = path;
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos && chdir(full.substr(0, slash + 1).c_str()) != 0) _exit(3);
  const std::string name = slash != std::string::npos ? full.substr(slash + 1) : full;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", name.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", path, std::strerror(errno));
    _exit(3);
  }
  HandshakeScript script;
  if (const char *offset = std::getenv("KO_AUTH_CLIENT_SEEK"))
    script.exe_offset = std::atol(offset);
  if (const char *passphrase = std::getenv("KO_AUTH_CLIENT_PASSPHRASE"))
    script.passphrase = passphrase;
  if (const char *product = std::getenv("KO_AUTH_CLIENT_PRODUCT")) script.product_id = product;
  run_client_handshake(fd, script);
  const std::vector<unsigned char> packet = pid_packet(static_cast<uint32_t>(getpid()));
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) _exit(1);
  char byte = 0;
  pollfd p{fd, POLLIN, 0};
  const bool got = poll(&p, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
  if (!got) _exit(1);
  // Told to, once admitted: well-formed pid packets, each with 64
  // descriptors of /dev/null, as many as the link takes without waiting;
  // then it exits 5.
  if (const char *count = std::getenv("KO_AUTH_CLIENT_PASS_FDS")) {
    const int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    constexpr int kPerPacket = 64;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPerPacket)] = {};
    for (int i = 0, n = std::atoi(count); i < n; ++i) {
      msghdr msg{};
      iovec iov{const_cast<unsigned char *>(packet.data()), packet.size()};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * kPerPacket);
      for (int k = 0; k < kPerPacket; ++k)
        std::memcpy(CMSG_DATA(c) + k * sizeof(int), &nul, sizeof(int));
      if (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    }
    _exit(5);
  }
  _exit(0);
}

}  // namespace ko_test_auth

#endif  // KO_TESTS_SUPPORT_RAW_HANDSHAKE_H
