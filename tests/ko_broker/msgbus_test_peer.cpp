// A bus process for the broker tests, driven by its command line; it
// reports on its standard output, one line per event:
//
//   msgbus_test_peer server <service> [delay ms]
//       serves <service> to other processes: every reply carries the
//       request's "echo" property and payload and "served_by" = this pid;
//       prints "up" once started and "handling <echo>" per request (on
//       Windows first "sid of <echo> <sender's SID, or none>").
//   msgbus_test_peer subscriber <topic filter>
//       prints "got <mark>" for every publication, with its "mark" property.
//   msgbus_test_peer subscribers <count> <topic filter>
//       as subscriber, with <count> subscribers: the first registers the
//       filter, the i-th after it "<filter>|n<i>" (as many distinct filters
//       as the broker lets one process hold).
//   msgbus_test_peer subscribers-last <count> <topic filter>
//       as subscribers, with <topic filter> registered last: the first
//       <count> - 1 register "<topic filter>\.n<i>", each matching only its
//       own topic, so that a publication on the filter's topic is matched
//       against all of them before it.
//   msgbus_test_peer client <service> <echo> [seconds]
//       asks <service> until it is served or refused (for 20 s, or the
//       seconds given, at most) and prints "status <code> <echo of the
//       reply>".
//   msgbus_test_peer publisher <topic> <mark> [count] [payload bytes]
//       publishes <topic> with "mark" = <mark> and "stamp" = the monotonic
//       clock's milliseconds every 100 ms; with a count, that many times,
//       then prints "published" and waits to be ended; with a payload size,
//       each publication carries that many bytes. With KO_TEST_JUDGED_TALLY
//       naming a subscriber's tally (Linux only), the i-th is judged with
//       the key "<mark>.<i>" and told, once its bus has sent it, as
//       "written <key> <n>" with the count of that tally; the first is
//       published once the broker has answered a request of it ("asked the
//       broker <status>").
//   msgbus_test_peer slow-reader <topic filter> <ms> [pool]
//       takes <ms> for each publication on its i/o thread (a peer that
//       reads slowly), or with "pool" on the thread pool; prints "got
//       <mark> <ms since its stamp>" for every publication with a "mark"
//       property; publications that are not judged are counted work.
//   msgbus_test_peer burst <topic> <mark> <count>
//       publishes <topic> with "mark" = <mark> <count> times back to back
//       (as fast as its bus takes them), prints "published", then publishes
//       it with "mark" = "<mark> end" every 100 ms until it is ended: the
//       first end that arrives came behind the whole burst.
//   msgbus_test_peer flood-publisher <topic> [payload bytes]
//       publishes <topic> as fast as its bus takes the publications, in
//       bursts of 100 with 5 ms between them; with a payload size, each
//       publication carries that many bytes, one every 5 ms (a volume that
//       does not depend on how fast a loaded machine runs the publisher).
//   msgbus_test_peer verify-flood <pid> <count>
//       keeps <count> requests outstanding that ask the broker to verify
//       process <pid>, sending a new one for each that ends; prints
//       "flooding" once the first <count> are sent and "ended <n>" after
//       every 100th that ended (<n> of them so far); on SIGUSR1 prints
//       "report <i> <n>", the i-th report with the count <n> that ended
//       (Linux only).
//   msgbus_test_peer discover-flood <count>
//       as verify-flood, with discover requests for names nobody
//       registered, each its own (Linux only).
//   msgbus_test_peer buses <count> <topic filter>
//       runs <count> more buses in the process, each with one subscriber of
//       the filter (so <count> connections of the process to the broker,
//       each looked at for every publication); counts what they get
//       without a line; prints "up" once every one registered.
//   msgbus_test_peer paced-publisher <topic>
//       publishes <topic> once a millisecond until it is ended; prints "up".
//   msgbus_test_peer dial-many <socket path> <count>
//       as dial, <count> connections at once; prints "dialed <count>" once
//       they are made, and on SIGUSR1 "closed <n>", the number of them the
//       other end has closed by then; runs until ended (Linux only).
//   msgbus_test_peer ask-on-signal <service> <time-out ms>
//       prints "up"; on SIGUSR1 asks <service> once with that time-out, the
//       request judged with the key "asked.<pid>.<i>" (its i-th), and
//       prints "asked <code> <ms taken>"; on SIGTERM stops its bus and
//       prints "stopped <code> <ms taken>" (Linux only).
//   msgbus_test_peer raw-partial <socket path> <connections> <bytes>
//                    [stall] [on-signal]
//       opens <connections> connections to the socket, speaks the handshake
//       on each (a raw peer: this process, without a bus) and writes the
//       start of one message packet that declares 63 MiB, <bytes> of them
//       in all over the connections (up to 63 MiB - 4 KiB each); with
//       "on-signal", first prints "connected" and writes them on SIGUSR1;
//       prints "holding <round>", then writes one byte more on each every
//       4 s (with "stall", nothing more), and prints "cut <round> <i> <ms
//       since holding>" for each connection the other end closes; once all
//       are closed, starts the next round (Linux only).
//   msgbus_test_peer partial-server <service> <bytes>
//       serves <service>, answering each request with the start of a
//       packet as long as a packet may be (64 MiB - 8), <bytes> of its text
//       after its 8 bytes of head, written on the
//       request's connection, and never its end; prints "answered partly
//       <code>" (Linux only).
//   msgbus_test_peer ask-held <service> [held service...]
//       sends one request to each held service and does not wait for it
//       (its answer may never end), prints "up", and then acts as
//       ask-on-signal <service> 60000 (Linux only).
//   msgbus_test_peer dial <socket path>
//       connects to the socket without a bus and without a word of the
//       handshake, so that the other end's check of this process by its pid
//       is all that happens; prints "dialed closed" once the other end has
//       closed the connection, "dialed open" when it is still open after
//       60 s, or "dialed <error text>" when the connection failed (Linux
//       only).
//   msgbus_test_peer service-flood <service> <count>
//       as verify-flood, with requests to <service> (Linux only). Every
//       flood also prints "status <code>" the first time a request ends
//       with that failure.
//   msgbus_test_peer slow-subscriber <topic filter> <ms> <pool|io> <service>
//       subscribes to the filter with a callback, on the thread pool or on
//       the i/o thread, that spends <ms> on every publication; for a judged
//       publication of direct-stamped it prints "began <key> <n>" and
//       "stamped <key> <µs>", the time from its sending to its callback;
//       every other publication is counted work; also serves <service>,
//       answering at once on the i/o thread, so that peers connect to this
//       process; on SIGUSR1 prints "handled <n>", the counted work its
//       callback has had (Linux only).
//   msgbus_test_peer direct-stamped <service> <socket> <topic> <mark> <count> <ms> <tally>
//       asks <service> until served, then sends <count> publications of
//       <topic> straight to the server's process over its connection to
//       the server's socket (its path), each judged with the key
//       "<mark>.<i>" and the time it was sent, and each <ms> after the one
//       before and once the server's process has begun that one's work (by
//       the judged work its tally counts), so that none waits behind
//       another of its own; once its bus has written
//       one, prints "written <key> <n>", the count of the file <tally> (the
//       tally of the server's process) read after the write; prints
//       "published" after the last (Linux only).
//   msgbus_test_peer signal-publisher <topic> <mark> <payload bytes>
//       publishes <topic> with "mark" = "<mark> ready" every 100 ms until
//       SIGUSR1 (so that a subscriber tells when its bus is through to the
//       broker), and on each SIGUSR1 once with "mark" = <mark> and that many
//       bytes of payload, made beforehand, and right after it <topic>.after
//       with "mark" = "<mark> after", which a subscriber of that topic
//       gets once the broker has read the large one; prints "published"
//       (Linux only).
//   msgbus_test_peer direct-flood <service> <topic> <burst>
//       asks <service> until served, and then sends publications of
//       <topic> straight to the server's process over its connection to it,
//       in bursts of <burst>, each followed by a request to <service> whose
//       answer it waits for; prints "flooding" after the first burst; on
//       SIGUSR1 stops and prints "sent <n>", the publications it sent
//       (Linux only).
//   msgbus_test_peer slow-answers <service> <count> <ms> <other service>
//       asks <service> <count> times at once, each answer's callback
//       spending <ms> on the thread pool (counted work), and once half of
//       them came, <other service> once, judged with the key "answer";
//       prints "began answer <n>" and "answered <µs>", the time from that
//       request to its callback, then "answers <n>" once all <count> came
//       (Linux only).
//   msgbus_test_peer chained-answers <service> <count> <time-out ms>
//       asks <service> <count> times at once, each answer's callback (on
//       the thread pool) asking <service> once more and waiting for that
//       reply, with the time-out given; prints "chained <answered> <failed>"
//       once every callback ended (Linux only).
//   msgbus_test_peer counting-subscriber <topic filter> <count>
//       subscribes to the filter, prints "up", "probed" at the first
//       publication with a "probe" property that came through the broker,
//       and "all <count>" once every publication with "seq" 0 to
//       <count> - 1 came; on SIGUSR1 "counted <distinct> <total>" (Linux
//       only).
//   msgbus_test_peer counted-publisher <topic> <count>
//       publishes probes on <topic> every 100 ms until SIGUSR1, then
//       <topic> <count> times as fast as its bus takes them, with "seq" = 0
//       to <count> - 1, each refused one (4: its loop worker is full; 9: no
//       room while the broker does not take what waits) again 1 ms later;
//       prints "up", "held back" at the first 9, "published <count> refused
//       <n>" at the end, "failed <rc>" for any other failure (Linux only).
//   msgbus_test_peer wire-flooding-server <service> <topic> <payload bytes>
//       serves <service>.ready, answering at once, and <service>, whose
//       requests it holds unanswered while a thread of its own writes
//       publications of <topic> (each with a payload of that many bytes)
//       straight on the socket of the connection the first one came on, as
//       fast as the socket takes them (no bus queue bounds them); prints
//       "flooding" at the first one written, on SIGUSR1 "written <n>", and
//       on SIGUSR2 ends the writing, answers every held request and prints
//       "answered <n written>" (Linux only).
//   msgbus_test_peer subscribed-asker <service> <time-out ms> <topic filter> <ms>
//       subscribes to the filter with a callback that spends <ms> on the
//       thread pool for every publication, asks <service>.ready until it
//       answers (so that its connection to the service's process is made),
//       and prints "up"; on SIGUSR1 asks <service> once, on a thread of its
//       own, with that time-out and prints "asked <code> <ms taken>"; on
//       SIGUSR2 prints "handled <n>", the callbacks begun; on SIGTERM stops
//       its bus and prints "stopped <code> <ms taken> <callbacks begun
//       after the stop began>" (Linux only).
//   msgbus_test_peer serve-subscribe <service> <topic filter> [service to ask]
//       serves <service> as server does, its handler on the i/o thread (so
//       requests are handled in the order they came), and subscribes to the
//       filter as subscriber does; prints "up"; on SIGUSR1 asks the service
//       to ask until it is found and answers (once, when it is known) and
//       prints "asked <code>" (Linux only).
//   msgbus_test_peer relay <service> <other service>
//       serves <service>: each request is answered once <other service>
//       has answered a request of this process with the same "echo", on the
//       thread pool (a service that asks another as part of its work);
//       prints "up".
//   msgbus_test_peer forge <service> <forgery...>
//       asks <service> until served and once more, then writes the forgery
//       (below) on its connection to the service's process as a peer that
//       runs code of its own can, asks <service> once more (answered after
//       the forgery was read) and prints "forged <code>".
//   msgbus_test_peer forging-server <service> <forgery...>
//       serves <service> on the i/o thread, writing the forgery on each
//       request's connection before answering it; prints "up".
//   Forgeries, each a message of the pipe form this library writes, with
//   this process's pid as source and the receiving process's as
//   destination: "unregister-service <name>" and "unregister-subscriber
//   <filter>" (the requests a local broker sends to the broker's services),
//   "request <service> <echo>", "publish <topic> <mark>", "link-down" (the
//   notice a connection gives of its own link, naming the broker's pipe) and
//   "registration-replies" (refusals addressed to the receiving process's
//   local broker, one for each of the first 16 correlation ids).
//
// With KO_TEST_PEER_LOG set (log filter patterns, as the broker's --log
// takes them), its bus logs to the standard output.
//
// Fairness is judged by counts: how much of a flood's work a process began
// while one judged message waited in it. With KO_TEST_TALLY naming a file
// (Linux only), the peer keeps there, where other processes of the machine
// read it, the count of the counted work it began (a flood's publications,
// requests whose echo begins "flood ", answers of slow-answers), and prints
// "arrived <key> <n>" when a judged message (one with the property
// "judged" = <key>) comes from a peer to its router, with the count then;
// the work for a judged message prints "began <key> <n>" as it begins. A
// server copies "judged" into its reply.
//
// Runs until SIGTERM or SIGINT (on Windows until it is ended). On Windows,
// KO_TEST_KEYSTORE_SECRETS names a file with the keystore passphrase and
// salt (one per line), which the trust store's key needs. On Linux,
// KO_TEST_PEER_PASSPHRASE is the passphrase the peer presents, under its
// bus's product id "ko_msgbus_test_peer", in the handshake (for a manifest
// rule with challenge-response); without it the peer presents none.
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#endif
#ifdef _WIN32
#include <winsock2.h>
//
#include <windows.h>

#include "cr_lib.h"
#include "support/auth_info_sid_win.h"
#include "utils/common/ko_secrets_file.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "ko/ko_console_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_message.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_connection.h"
#ifndef _WIN32
#include "ko/ko_serializer.h"
#include "support/raw_handshake.h"
#endif

namespace {

int g_delay_ms = 0;

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char *property(ko_message_t *m, const char *key) {
  const char *value = nullptr;
  return ko_message_get_property(m, key, &value) == KO_OK && value != nullptr ? value : "";
}

#ifdef _WIN32
// The SID the request's sender carries, as text.
std::string sender_sid(ko_message_t *request) {
  ko_message_auth_info_t *info = nullptr;
  if (ko_message_get_auth_info(request, &info) != KO_OK) return "none";
  const std::string sid = kotest::auth_info_sid(info);
  ko_message_auth_info_release(info);
  return sid.empty() ? "none" : sid;
}
#endif

// ---- counted work and judged messages ----

// The counted work this process began, and the judged work: in the file
// of KO_TEST_TALLY when there is one (the two counts in a row), where other
// processes read them.
std::atomic<long long> g_own_count{0};
std::atomic<long long> g_own_judged{0};
std::atomic<long long> *g_counted = &g_own_count;
std::atomic<long long> *g_judged = &g_own_judged;

long long counted_work() {
  return g_counted->load();
}

// The key of a judged message ("" for one that is not).
std::string judged_key(ko_message_t *m) {
  return property(m, "judged");
}

// Work for a judged message begins: told with the count of the counted
// work begun before it.
void judged_work_begins(const std::string &key) {
  const long long count = counted_work();
  g_judged->fetch_add(1);
  say("began " + key + " " + std::to_string(count));
}

int serve(ko_msgbus_server_t *, ko_message_t *request, void *, ko_msgbus_client_request_t *client) {
  const std::string echo = property(request, "echo");
  const std::string key = judged_key(request);
  if (!key.empty())
    judged_work_begins(key);
  else if (echo.rfind("flood ", 0) == 0)
    g_counted->fetch_add(1);
#ifdef _WIN32
  say("sid of " + echo + " " + sender_sid(request));
#endif
  say("handling " + echo);
  if (g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
  ko_message_t *reply = nullptr;
  if (ko_message_create(&reply) != KO_OK) return 0;
  ko_message_set_property(reply, "echo", echo.c_str());
  ko_message_set_property(reply, "served_by", std::to_string(getpid()).c_str());
  if (!key.empty()) ko_message_set_property(reply, "judged", key.c_str());
  ko_variant_t *payload = nullptr;
  if (ko_message_get_payload(request, &payload) == KO_OK && payload != nullptr) {
    ko_message_set_payload(reply, payload);
    ko_variant_release(payload);
  }
  ko_msgbus_server_client_request_post_result(client, KO_OK, reply);
  ko_message_release(reply);
  return 0;
}

int notice(const char *, ko_message_t *message, void *) {
  say(std::string("got ") + property(message, "mark"));
  return 0;
}

int quiet_notice(const char *, ko_message_t *, void *) {
  return 0;
}

// The monotonic clock, which every process of the machine shares.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int g_slow_ms = 0;

int slow_reader_notice(const char *, ko_message_t *message, void *) {
  const std::string key = judged_key(message);
  if (key.empty())
    g_counted->fetch_add(1);
  else
    judged_work_begins(key);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms));
  const std::string mark = property(message, "mark");
  if (!mark.empty())
    say("got " + mark + " " + std::to_string(now_ms() - std::atoll(property(message, "stamp"))));
  return 0;
}

// One request at reachability 1, with the time-out given; the status, and
// the reply's echo.
int ask(ko_msgbus_t *bus, const char *service, const char *echo, std::string *answer,
        int timeout_ms = 3000) {
  ko_msgbus_endpoint_t *endpoint = nullptr;
  int rc = ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint);
  if (rc != KO_OK) return rc;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms);
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  ko_message_set_property(m, "echo", echo);
  ko_message_t *reply = nullptr;
  rc = ko_msgbus_send(endpoint, m, &reply);
  if (reply != nullptr) {
    *answer = property(reply, "echo");
    ko_message_release(reply);
  }
  ko_message_release(m);
  ko_msgbus_endpoint_release(endpoint);
  return rc;
}

// Until the service is found and answers, or refuses; each request with
// the time-out given.
int ask_until_answered(ko_msgbus_t *bus, const char *service, const char *echo, int seconds,
                       std::string *answer, int timeout_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int rc = KO_ERROR_NOT_FOUND;
  do {
    rc = ask(bus, service, echo, answer, timeout_ms);
    if (rc != KO_ERROR_NOT_FOUND && rc != KO_ERROR_TIMEOUT && rc != KO_ERROR_MSGBUS_CONNECT_FAILED)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return rc;
}

// Each service found and answering first; says why not and returns false.
bool all_answering(ko_msgbus_t *bus, std::initializer_list<const char *> services) {
  std::string answer;
  for (const char *name : services) {
    const int rc = ask_until_answered(bus, name, "first", 60, &answer);
    if (rc != KO_OK) {
      say("failed " + std::to_string(rc));
      return false;
    }
  }
  return true;
}

// Until the process is ended: on Linux by one of signals (SIGTERM, SIGINT).
#ifdef _WIN32
using stop_signals = int;
void wait_until_ended(const stop_signals *) {
  for (;;) Sleep(INFINITE);
}
#else
using stop_signals = sigset_t;
void wait_until_ended(const stop_signals *signals) {
  int signal_number = 0;
  while (sigwait(signals, &signal_number) != 0) {
  }
}
#endif

#ifndef _WIN32

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A client whose test decides when it asks and when its bus stops: the test
// holds the broker meanwhile.
int ask_on_signal(ko_msgbus_t *bus, const char *service, int timeout_ms, const sigset_t *signals) {
  say("up");
  for (int asked = 1;; ++asked) {
    int signal_number = 0;
    if (sigwait(signals, &signal_number) != 0) continue;
    const auto start = std::chrono::steady_clock::now();
    if (signal_number == SIGUSR1) {
      ko_msgbus_endpoint_t *endpoint = nullptr;
      int rc = ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint);
      if (rc == KO_OK) {
        ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
        ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms);
        ko_message_t *m = nullptr;
        ko_message_create(&m);
        const std::string key = "asked." + std::to_string(getpid()) + "." + std::to_string(asked);
        ko_message_set_property(m, "judged", key.c_str());
        ko_message_t *reply = nullptr;
        rc = ko_msgbus_send(endpoint, m, &reply);
        if (reply != nullptr) ko_message_release(reply);
        ko_message_release(m);
        ko_msgbus_endpoint_release(endpoint);
      }
      say("asked " + std::to_string(rc) + " " + std::to_string(ms_since(start)));
      continue;
    }
    const int rc = ko_msgbus_stop(bus, 1);
    say("stopped " + std::to_string(rc) + " " + std::to_string(ms_since(start)));
    ko_msgbus_release(bus);
    return 0;
  }
}

// The requests of verify-flood that have not ended yet.
struct flood {
  std::mutex lock;
  std::condition_variable ended_one;
  int outstanding = 0;
  long long ended = 0;
  std::vector<int> statuses;  // each failure status told once
};

int flood_request_ended(int status, ko_message_t *reply, void *data, ko_msgbus_request_t *request) {
  auto *f = static_cast<flood *>(data);
  if (reply != nullptr) ko_message_release(reply);
  long long ended = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(f->lock);
    --f->outstanding;
    ended = ++f->ended;
    if (status != KO_OK &&
        std::find(f->statuses.begin(), f->statuses.end(), status) == f->statuses.end()) {
      f->statuses.push_back(status);
      first = true;
    }
  }
  f->ended_one.notify_one();
  if (first) say("status " + std::to_string(status));
  if (ended % 100 == 0) say("ended " + std::to_string(ended));
  ko_msgbus_request_release(request);
  return 0;
}

// Keeps count requests to the broker's name service outstanding until
// ended, each made by fill with its number.
template <typename Fill>
int request_flood(ko_msgbus_t *bus, int count, Fill fill,
                  const char *service = ko::broker_protocol::kNameService) {
  ko_msgbus_endpoint_t *endpoint = nullptr;
  int rc = ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint);
  if (rc != KO_OK) return rc;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_THREAD,
                            static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 120000);
  flood f;
  // The test asks how far the flood has got while it waits for something
  // else to happen.
  std::thread reporter([&f] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    for (int i = 1;; ++i) {
      int signal_number = 0;
      if (sigwait(&usr1, &signal_number) != 0) continue;
      long long ended = 0;
      {
        std::lock_guard<std::mutex> guard(f.lock);
        ended = f.ended;
      }
      say("report " + std::to_string(i) + " " + std::to_string(ended));
    }
  });
  reporter.detach();
  for (long long sent = 0;; ++sent) {
    if (sent == count) say("flooding");
    {
      std::unique_lock<std::mutex> guard(f.lock);
      f.ended_one.wait(guard, [&] { return f.outstanding < count; });
      ++f.outstanding;
    }
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    fill(m, sent);
    ko_msgbus_request_t *request = nullptr;
    rc = ko_msgbus_async_send(endpoint, m, flood_request_ended, &f, &request);
    ko_message_release(m);
    if (rc != KO_OK) {
      say("failed " + std::to_string(rc));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> guard(f.lock);
      --f.outstanding;
    }
  }
}

// Keeps count verify-pid requests about pid outstanding until ended.
int verify_flood(ko_msgbus_t *bus, const char *pid, int count) {
  namespace proto = ko::broker_protocol;
  return request_flood(bus, count, [pid](ko_message_t *m, long long) {
    ko_message_set_property(m, proto::kPropNameServiceRequestType, proto::kVerifyPeerPidRequest);
    ko_message_set_property(m, proto::kPropServiceName, "test");
    ko_message_set_property(m, proto::kPropPeerId, pid);
  });
}

// Keeps count discover requests for names nobody holds outstanding.
int discover_flood(ko_msgbus_t *bus, int count) {
  namespace proto = ko::broker_protocol;
  const std::string prefix = "test.unknown." + std::to_string(getpid()) + ".";
  return request_flood(bus, count, [&prefix](ko_message_t *m, long long n) {
    ko_message_set_property(m, proto::kPropNameServiceRequestType, proto::kDiscoverServiceRequest);
    ko_message_set_property(m, proto::kPropServiceName, (prefix + std::to_string(n)).c_str());
  });
}
#endif

#ifndef _WIN32
// ---- the modes of the thread pool's turns ----

long long monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The counts in the file at path (the counted work, then the judged work),
// mapped so that every process that maps it sees the same ones (the file
// made when writable and missing); null when it cannot be.
std::atomic<long long> *map_tally(const char *path, bool writable) {
  static_assert(std::atomic<long long>::is_always_lock_free, "shared between processes");
  constexpr size_t kSize = 2 * sizeof(std::atomic<long long>);
  const int fd = open(path, writable ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  void *p = MAP_FAILED;
  if (!writable || ftruncate(fd, kSize) == 0)
    p = mmap(nullptr, kSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::atomic<long long> *>(p);
}

const ko_message_consumer_ops_t *g_router_ops = nullptr;
ko_message_consumer_ops_t g_arrival_ops{};

// The router's on_message, told first of a judged message that a peer's
// connection hands it: where the message begins to wait in this process.
int arrive_then_route(ko_message_consumer_t *router, ko_message_t *m) {
  if (m != nullptr) {
    const std::string key = judged_key(m);
    // What a peer sent carries its pid; what this process made carries 0.
    const int64_t from = m->header.source_pid;
    if (!key.empty() && from != 0 && from != getpid()) {
      const long long count = counted_work();
      say("arrived " + key + " " + std::to_string(count));
    }
  }
  return g_router_ops->on_message(router, m);
}

// Counts in the file named by KO_TEST_TALLY, and judged messages told as
// they reach bus's router (set before the bus starts); false when the file
// cannot be mapped.
bool keep_tally(ko_msgbus_t *bus) {
  const char *path = std::getenv("KO_TEST_TALLY");
  if (path == nullptr) return true;
  std::atomic<long long> *shared = map_tally(path, true);
  if (shared == nullptr) return false;
  g_counted = shared;
  g_judged = shared + 1;
  ko_message_consumer_t *router = ko_message_router_as_consumer(ko_msgbus_get_message_router(bus));
  g_router_ops = router->ops;
  g_arrival_ops = *router->ops;
  g_arrival_ops.on_message = arrive_then_route;
  router->ops = &g_arrival_ops;
  return true;
}

// slow-subscriber: every publication costs the callback ms; a judged one
// is told, with the time it took to get here.
int slow_notice(const char *, ko_message_t *message, void *data) {
  const long long now = monotonic_us();
  const std::string key = judged_key(message);
  if (key.empty()) {
    g_counted->fetch_add(1);
  } else {
    judged_work_begins(key);
    say("stamped " + key + " " + std::to_string(now - std::atoll(property(message, "sent_us"))));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<const int *>(data)));
  return 0;
}

int answer_at_once(ko_msgbus_server_t *, ko_message_t *, void *,
                   ko_msgbus_client_request_t *client) {
  ko_message_t *reply = nullptr;
  if (ko_message_create(&reply) != KO_OK) return 0;
  ko_msgbus_server_client_request_post_result(client, KO_OK, reply);
  ko_message_release(reply);
  return 0;
}

// Subscribes *subscriber to filter for publications of other processes,
// its callback run on thread; the bus's status.
int subscribe_outproc(ko_msgbus_t *bus, const char *filter, unsigned thread,
                      ko_msgbus_subscriber_callback_t callback, void *data,
                      ko_msgbus_subscriber_t **subscriber) {
  int rc = ko_msgbus_subscriber_create(bus, subscriber);
  if (rc != KO_OK) return rc;
  ko_msgbus_subscriber_setopt(*subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_subscriber_setopt(*subscriber, KO_MSGBUS_OPTION_THREAD, static_cast<int>(thread));
  return ko_msgbus_subscriber_register(*subscriber, filter, callback, data);
}

int slow_subscriber(ko_msgbus_t *bus, const char *filter, int ms, bool on_pool, const char *service,
                    const sigset_t *signals) {
  ko_msgbus_subscriber_t *subscriber = nullptr;
  ko_msgbus_server_t *server = nullptr;
  int rc = subscribe_outproc(
      bus, filter, on_pool ? KO_MSGBUS_CALLBACK_THREAD_POOL : KO_MSGBUS_CALLBACK_THREAD_IO,
      slow_notice, &ms, &subscriber);
  if (rc == KO_OK) rc = ko_msgbus_server_create(bus, service, &server);
  if (rc == KO_OK) {
    ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                            static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_server_start(server, answer_at_once, nullptr);
  }
  say(rc == KO_OK ? "up" : "failed " + std::to_string(rc));
  for (int signal_number = 0;;) {
    if (sigwait(signals, &signal_number) != 0) continue;
    if (signal_number != SIGUSR1) break;
    say("handled " + std::to_string(counted_work()));
  }
  if (server != nullptr) {
    ko_msgbus_server_stop(server);
    ko_msgbus_server_release(server);
  }
  if (subscriber != nullptr) {
    ko_msgbus_subscriber_unregister(subscriber);
    ko_msgbus_subscriber_release(subscriber);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

int signal_publisher(ko_msgbus_t *bus, const char *topic, const char *mark, size_t bytes,
                     const sigset_t *signals) {
  const auto marked = [](const std::string &value) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, "mark", value.c_str());
    return m;
  };
  // The large publication is made before it is asked for.
  ko_message_t *large = marked(mark);
  const std::string payload(bytes, 'p');
  ko_variant_t *variant = nullptr;
  ko_variant_create_from_raw(payload.data(), payload.size(), &variant);
  ko_message_set_payload(large, variant);
  ko_variant_release(variant);
  const std::string after_topic = std::string(topic) + ".after";
  const auto publish = [&](const std::string &to, ko_message_t *m) {
    return ko_msgbus_publish(bus, to.c_str(), KO_MSGBUS_REACH_OUTPROC, m);
  };
  say("up");
  const timespec pace{0, 100'000'000};
  int signal_number = -1;
  while (signal_number != SIGUSR1) {
    ko_message_t *ready = marked(std::string(mark) + " ready");
    publish(topic, ready);
    ko_message_release(ready);
    signal_number = sigtimedwait(signals, nullptr, &pace);
    if (signal_number == SIGTERM || signal_number == SIGINT) break;
  }
  ko_message_t *after = marked(std::string(mark) + " after");
  while (signal_number == SIGUSR1) {
    publish(topic, large);
    // The large one fills this process's room for publications on their
    // way to the broker: the one after it is refused (9) until it is
    // written, and asked again.
    const timespec retry{0, 10'000'000};
    while (publish(after_topic, after) == KO_ERROR_BUFFER_CAPACITY) nanosleep(&retry, nullptr);
    say("published");
    while (sigwait(signals, &signal_number) != 0) {
    }
  }
  ko_message_release(after);
  ko_message_release(large);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

// direct-flood and direct-stamped: a local publication whose callback, on
// the i/o thread, hands publications to the lookup that leads to the
// service's process, which sends them down its connection as it sends
// publications to the broker: the service's process gets them from this
// one, without the broker.

// The lookup of this process that leads to service (null when there is
// none yet).
ko_message_consumer_t *lookup_of(ko_msgbus_t *bus, const std::string &service) {
  int kind = 0;
  ko_message_consumer_t *lookup = nullptr;
  if (ko_message_router_search_consumer(ko_msgbus_get_message_router(bus), service.c_str(), 1,
                                        &kind, &lookup) != KO_OK ||
      kind != KO_CONSUMER_KIND_LOOKUP)
    return nullptr;
  return lookup;
}

// A publication of topic for the process of service (null: no memory).
ko_message_t *direct_publication(const std::string &service, const std::string &topic) {
  ko_message_t *m = nullptr;
  if (ko_message_create(&m) != KO_OK) return nullptr;
  m->header.flags = static_cast<uint8_t>((m->header.flags & 0xF0) | KO_MESSAGE_TYPE_PUBLISH);
  m->destination_name = strdup(service.c_str());
  m->header.destination_name_length = service.size() + 1;
  ko_message_set_property(m, KO_MSG_PUBLISH_TOPIC, topic.c_str());
  return m;
}

struct direct_burst {
  ko_msgbus_t *bus = nullptr;
  std::string service;
  std::string topic;
  int count = 0;
  long long sent = 0;  // i/o thread
};

int send_burst(const char *, ko_message_t *, void *data) {
  auto *b = static_cast<direct_burst *>(data);
  ko_message_consumer_t *lookup = lookup_of(b->bus, b->service);
  if (lookup == nullptr) return 0;
  for (int i = 0; i < b->count; ++i) {
    ko_message_t *m = direct_publication(b->service, b->topic);
    if (m == nullptr) return 0;
    if (lookup->ops->on_message(lookup, m) == KO_OK) ++b->sent;
    ko_message_release(m);
  }
  return 0;
}

// Has tell_written tell key once the i/o thread has run what was queued
// before.
void tell_after_a_turn(ko_msgbus_t *bus, const std::string &key) {
  ko_message_t *told = nullptr;
  ko_message_create(&told);
  ko_message_set_property(told, "judged", key.c_str());
  ko_msgbus_publish(bus, "peer.told", KO_MSGBUS_REACH_INPROC, told);
  ko_message_release(told);
}

struct direct_stamps {
  ko_msgbus_t *bus = nullptr;
  std::string service;
  std::string topic;
  std::string mark;
  std::string pipe;                               // the service's process's socket
  const std::atomic<long long> *tally = nullptr;  // the service's process's
  int next = 0;                                   // i/o thread
};

// Hands the next judged publication to this process's connection to the
// service's process (made by the requests before), which writes it at once:
// nothing else of this process is on its way there.
int send_stamped(const char *, ko_message_t *, void *data) {
  auto *d = static_cast<direct_stamps *>(data);
  const std::string key = d->mark + "." + std::to_string(d->next++);
  ko_named_pipe_connection_t *c = nullptr;
  int rc = ko_named_pipe_connection_manager_search(d->bus->connection_manager, d->pipe.c_str(), &c);
  if (rc == KO_OK) {
    ko_message_t *m = direct_publication(d->service, d->topic);
    rc = KO_ERROR_NO_MEMORY;
    if (m != nullptr) {
      ko_message_set_property(m, "judged", key.c_str());
      ko_message_set_property(m, "sent_us", std::to_string(monotonic_us()).c_str());
      ko_message_consumer_t *consumer = ko_named_pipe_connection_as_consumer(c);
      rc = consumer->ops->on_message(consumer, m);
      ko_message_release(m);
    }
    ko_named_pipe_connection_release(c);
  }
  if (rc != KO_OK) {
    say("failed " + key + " " + std::to_string(rc));
    return 0;
  }
  // The count is read once the loop has turned again, so that it surely
  // follows the write.
  tell_after_a_turn(d->bus, key);
  return 0;
}

// The callback of an in-process publication "peer.told" of a judged key:
// tells the count of the tally at data then.
int tell_written(const char *, ko_message_t *message, void *data) {
  const long long count = static_cast<const std::atomic<long long> *>(data)->load();
  say("written " + judged_key(message) + " " + std::to_string(count));
  return 0;
}

// An in-process subscriber of filter whose callback runs on the i/o thread.
ko_msgbus_subscriber_t *io_subscriber(ko_msgbus_t *bus, const char *filter,
                                      ko_msgbus_subscriber_callback_t callback, void *data) {
  ko_msgbus_subscriber_t *s = nullptr;
  if (ko_msgbus_subscriber_create(bus, &s) != KO_OK) return nullptr;
  ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  if (ko_msgbus_subscriber_register(s, filter, callback, data) != KO_OK) {
    ko_msgbus_subscriber_release(s);
    return nullptr;
  }
  return s;
}

int direct_stamped(ko_msgbus_t *bus, const char *service, const char *pipe, const char *topic,
                   const char *mark, int count, int ms, const char *tally,
                   const sigset_t *signals) {
  direct_stamps d;
  d.bus = bus;
  d.service = service;
  d.pipe = pipe;
  d.topic = topic;
  d.mark = mark;
  d.tally = map_tally(tally, false);
  if (d.tally == nullptr) {
    say("failed tally " + std::string(tally));
    return 1;
  }
  if (!all_answering(bus, {service})) return 1;
  ko_msgbus_subscriber_t *stamp = io_subscriber(bus, "peer\\.stamp", send_stamped, &d);
  ko_msgbus_subscriber_t *told = io_subscriber(bus, "peer\\.told", tell_written,
                                               const_cast<std::atomic<long long> *>(d.tally));
  if (stamp == nullptr || told == nullptr) {
    say("failed subscribers");
    return 1;
  }
  const std::atomic<long long> *judged = d.tally + 1;
  const long long judged_before = judged->load();
  say("up");
  for (int i = 0; i < count; ++i) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_msgbus_publish(bus, "peer.stamp", KO_MSGBUS_REACH_INPROC, m);
    ko_message_release(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The next once this one's work has begun (for two minutes at most: a
    // lost one is the test's to tell).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (judged->load() < judged_before + i + 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  say("published");
  int signal_number = 0;
  while (sigwait(signals, &signal_number) != 0) {
  }
  for (ko_msgbus_subscriber_t *s : {stamp, told}) {
    ko_msgbus_subscriber_unregister(s);
    ko_msgbus_subscriber_release(s);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

int direct_flood(ko_msgbus_t *bus, const char *service, const char *topic, int burst) {
  if (!all_answering(bus, {service})) return 1;
  direct_burst b;
  b.bus = bus;
  b.service = service;
  b.topic = topic;
  b.count = burst;
  ko_msgbus_subscriber_t *kick = nullptr;
  int rc = ko_msgbus_subscriber_create(bus, &kick);
  if (rc == KO_OK) {
    ko_msgbus_subscriber_setopt(kick, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_subscriber_register(kick, "peer\\.kick", send_burst, &b);
  }
  if (rc != KO_OK) {
    say("failed " + std::to_string(rc));
    return 1;
  }
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  const timespec now{0, 0};
  std::string answer;
  for (bool first = true;; first = false) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_msgbus_publish(bus, "peer.kick", KO_MSGBUS_REACH_INPROC, m);
    ko_message_release(m);
    // Behind the burst on the same connection: answered once the server's
    // process has read the burst.
    ask(bus, service, "after burst", &answer);
    if (first) say("flooding");
    if (sigtimedwait(&usr1, nullptr, &now) == SIGUSR1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ko_msgbus_subscriber_unregister(kick);  // the bursts are out
  say("sent " + std::to_string(b.sent));
  int signal_number = 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  while (sigwait(&stop, &signal_number) != 0) {
  }
  ko_msgbus_subscriber_release(kick);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

// slow-answers: the answers of one service, each costing its callback ms
// on the pool, and one answer of another service among them.
struct answers {
  int ms = 0;
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  long long other_us = -1;
};

int slow_answer(int, ko_message_t *reply, void *data, ko_msgbus_request_t *request) {
  g_counted->fetch_add(1);
  auto *a = static_cast<answers *>(data);
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  {
    std::lock_guard<std::mutex> guard(a->lock);
    ++a->count;
  }
  a->changed.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(a->ms));
  return 0;
}

struct other_answer {
  answers *a;
  long long sent_us;
};

int other_answered(int, ko_message_t *reply, void *data, ko_msgbus_request_t *request) {
  judged_work_begins("answer");
  auto *o = static_cast<other_answer *>(data);
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  {
    std::lock_guard<std::mutex> guard(o->a->lock);
    o->a->other_us = monotonic_us() - o->sent_us;
  }
  o->a->changed.notify_all();
  return 0;
}

ko_msgbus_endpoint_t *pool_endpoint(ko_msgbus_t *bus, const char *service) {
  ko_msgbus_endpoint_t *endpoint = nullptr;
  if (ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint) != KO_OK) return nullptr;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 120000);
  return endpoint;
}

// One asynchronous request, sent as soon as the bus takes it; judged with
// key when one is given.
void send_when_taken(ko_msgbus_endpoint_t *endpoint, ko_msgbus_request_callback_t callback,
                     void *data, const char *key = nullptr) {
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  if (key != nullptr) ko_message_set_property(m, "judged", key);
  ko_msgbus_request_t *request = nullptr;
  while (ko_msgbus_async_send(endpoint, m, callback, data, &request) != KO_OK)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ko_message_release(m);
}

struct chained {
  ko_msgbus_endpoint_t *again = nullptr;  // for the requests the callbacks wait for
  std::mutex lock;
  std::condition_variable changed;
  int answered = 0;
  int failed = 0;
};

int chained_answer(int, ko_message_t *reply, void *data, ko_msgbus_request_t *request) {
  auto *c = static_cast<chained *>(data);
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  ko_message_t *m = nullptr;
  ko_message_t *second = nullptr;
  ko_message_create(&m);
  const int rc = ko_msgbus_send(c->again, m, &second);
  ko_message_release(m);
  if (second != nullptr) ko_message_release(second);
  {
    std::lock_guard<std::mutex> guard(c->lock);
    ++(rc == KO_OK ? c->answered : c->failed);
  }
  c->changed.notify_all();
  return 0;
}

int chained_answers(ko_msgbus_t *bus, const char *service, int count, int timeout_ms,
                    const sigset_t *signals) {
  if (!all_answering(bus, {service})) return 1;
  say("up");
  chained c;
  ko_msgbus_endpoint_t *many = pool_endpoint(bus, service);
  c.again = pool_endpoint(bus, service);
  ko_msgbus_endpoint_setopt(c.again, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms);
  for (int i = 0; i < count; ++i) send_when_taken(many, chained_answer, &c);
  {
    std::unique_lock<std::mutex> guard(c.lock);
    c.changed.wait(guard, [&] { return c.answered + c.failed >= count; });
    say("chained " + std::to_string(c.answered) + " " + std::to_string(c.failed));
  }
  int signal_number = 0;
  while (sigwait(signals, &signal_number) != 0) {
  }
  ko_msgbus_endpoint_release(many);
  ko_msgbus_endpoint_release(c.again);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

int slow_answers(ko_msgbus_t *bus, const char *service, int count, int ms, const char *other,
                 const sigset_t *signals) {
  if (!all_answering(bus, {service, other})) return 1;
  say("up");
  answers a;
  a.ms = ms;
  ko_msgbus_endpoint_t *many = pool_endpoint(bus, service);
  ko_msgbus_endpoint_t *one = pool_endpoint(bus, other);
  // Sent as fast as the bus takes them, then the other one at once.
  for (int i = 0; i < count; ++i) send_when_taken(many, slow_answer, &a);
  // Once half of the answers' callbacks ran, the requests are all out and
  // the rest of the answers here or on their way.
  {
    std::unique_lock<std::mutex> guard(a.lock);
    a.changed.wait(guard, [&] { return a.count >= count / 2; });
  }
  other_answer o{&a, monotonic_us()};
  send_when_taken(one, other_answered, &o, "answer");
  {
    std::unique_lock<std::mutex> guard(a.lock);
    a.changed.wait(guard, [&] { return a.other_us >= 0; });
    say("answered " + std::to_string(a.other_us));
    a.changed.wait(guard, [&] { return a.count >= count; });
  }
  say("answers " + std::to_string(count));
  int signal_number = 0;
  while (sigwait(signals, &signal_number) != 0) {
  }
  ko_msgbus_endpoint_release(many);
  ko_msgbus_endpoint_release(one);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

// counting-subscriber: which of the publications numbered 0 to count - 1
// came, and how many came in all; i/o thread only.
struct sequence_count {
  std::vector<bool> seen;
  long long distinct = 0;
  long long total = 0;
  bool probed = false;  // a probe came through the broker
};

int count_sequence(const char *, ko_message_t *message, void *data) {
  auto *count = static_cast<sequence_count *>(data);
  const char *probe = nullptr;
  if (ko_message_get_property(message, "probe", &probe) == KO_OK) {
    ko_message_auth_info_t *info = nullptr;
    unsigned char self = 1;
    if (ko_message_get_auth_info(message, &info) == KO_OK) {
      ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &self);
      ko_message_auth_info_release(info);
    }
    if (self == 0 && !count->probed) {
      count->probed = true;
      say("probed");
    }
    return 0;
  }
  const char *seq = nullptr;
  if (ko_message_get_property(message, "seq", &seq) != KO_OK || seq == nullptr) return 0;
  ++count->total;
  const long long i = std::atoll(seq);
  if (i < 0 || i >= static_cast<long long>(count->seen.size()) || count->seen[i]) return 0;
  count->seen[i] = true;
  if (++count->distinct == static_cast<long long>(count->seen.size()))
    say("all " + std::to_string(count->distinct));
  return 0;
}

// Subscribes to the filter (on the i/o thread) and prints "up".
int counting_subscriber(ko_msgbus_t *bus, const char *filter, long long count,
                        const sigset_t *signals) {
  sequence_count counted;
  counted.seen.assign(static_cast<size_t>(count), false);
  ko_msgbus_subscriber_t *subscriber = nullptr;
  const int rc = subscribe_outproc(bus, filter, KO_MSGBUS_CALLBACK_THREAD_IO, count_sequence,
                                   &counted, &subscriber);
  if (rc != KO_OK) {
    say("failed " + std::to_string(rc));
    return 1;
  }
  say("up");
  int signal_number = 0;
  for (;;) {
    if (sigwait(signals, &signal_number) != 0) continue;
    if (signal_number != SIGUSR1) break;
    // Read on this thread while the i/o thread may count: a figure for a
    // failure's message, not a promise.
    say("counted " + std::to_string(counted.distinct) + " " + std::to_string(counted.total));
  }
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

// counted-publisher: publishes probes on topic every 100 ms until SIGUSR1,
// then topic count times as fast as its bus takes the publications,
// numbered in "seq"; a publication the bus refuses for want of room (its
// loop worker's queue is full, or the broker does not take what waits for
// it) is published again a millisecond later. Prints "up", "held back" at
// the first refusal of the broker's bound, and "published <count> refused
// <n>" at the end; any other failure prints "failed <rc>" and ends it.
int counted_publisher(ko_msgbus_t *bus, const char *topic, long long count,
                      const sigset_t *signals) {
  say("up");
  for (;;) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, "probe", "1");
    ko_msgbus_publish(bus, topic, KO_MSGBUS_REACH_OUTPROC, m);
    ko_message_release(m);
    sigset_t pending;
    int signal_number = 0;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1 &&
        sigwait(signals, &signal_number) == 0 && signal_number == SIGUSR1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long long refused = 0;
  for (long long i = 0; i < count; ++i) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    ko_message_set_property(m, "seq", std::to_string(i).c_str());
    int rc = KO_OK;
    while ((rc = ko_msgbus_publish(bus, topic, KO_MSGBUS_REACH_OUTPROC, m)) ==
               KO_ERROR_BUFFER_CAPACITY ||
           rc == KO_ERROR_NO_MEMORY) {
      if (rc == KO_ERROR_BUFFER_CAPACITY && refused++ == 0) say("held back");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ko_message_release(m);
    if (rc != KO_OK) {
      say("failed " + std::to_string(rc));
      return 1;
    }
  }
  say("published " + std::to_string(count) + " refused " + std::to_string(refused));
  int signal_number = 0;
  while (sigwait(signals, &signal_number) != 0) {
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}
#endif

#ifndef _WIN32
// Bus socket paths may fill the whole socket address: connects by the name
// within its folder.
int dial(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && chdir(path.substr(0, slash + 1).c_str()) != 0) {
    say(std::string("dialed ") + std::strerror(errno));
    return 1;
  }
  const std::string name = slash != std::string::npos ? path.substr(slash + 1) : path;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", name.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    say(std::string("dialed ") + std::strerror(errno));
    return 1;
  }
  // An end that refuses the process closes the connection; one that admits
  // it waits for the handshake's first record, which never comes.
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 60000) == 1) {
    if (read(fd, buf, sizeof buf) <= 0) {
      say("dialed closed");
      return 0;
    }
  }
  say("dialed open");
  return 0;
}

// count connections to the socket at path, none of which says a word; on
// SIGUSR1 tells how many the other end has closed.
int dial_many(const std::string &path, int count) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && chdir(path.substr(0, slash + 1).c_str()) != 0) {
    say(std::string("dialed ") + std::strerror(errno));
    return 1;
  }
  const std::string name = slash != std::string::npos ? path.substr(slash + 1) : path;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", name.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      say(std::string("dialed ") + std::strerror(errno));
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  say("dialed " + std::to_string(count));
  std::vector<bool> closed(fds.size(), false);
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGTERM) return 0;
    poll(fds.data(), fds.size(), 0);
    int n = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      char buf[4096];
      if (!closed[i] && (fds[i].revents & (POLLIN | POLLHUP)) != 0 &&
          read(fds[i].fd, buf, sizeof buf) <= 0)
        closed[i] = true;
      n += closed[i] ? 1 : 0;
    }
    say("closed " + std::to_string(n));
  }
}

// The start of a message packet whose text declares declared bytes.
std::vector<unsigned char> packet_head(uint32_t declared) {
  return {0x92,
          0xcc,
          static_cast<unsigned char>(KO_PIPE_PACKET_MESSAGE),
          0xdb,
          static_cast<unsigned char>(declared >> 24),
          static_cast<unsigned char>(declared >> 16),
          static_cast<unsigned char>(declared >> 8),
          static_cast<unsigned char>(declared)};
}

bool send_all(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A raw peer's connection to the socket named name (in the current
// folder), through the handshake and its pid packet: its descriptor, or -1.
int raw_peer_connection(const std::string &name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", name.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      !ko_test_auth::run_client_handshake(fd, ko_test_auth::HandshakeScript{})) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::vector<unsigned char> pid = ko_test_auth::pid_packet(static_cast<uint32_t>(getpid()));
  if (!send_all(fd, pid.data(), pid.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

int raw_partial(const std::string &path, int count, size_t total, bool trickle, bool on_signal) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && chdir(path.substr(0, slash + 1).c_str()) != 0) {
    say(std::string("failed ") + std::strerror(errno));
    return 1;
  }
  const std::string name = slash != std::string::npos ? path.substr(slash + 1) : path;
  // Room is left for the trickle, which never ends the packet.
  constexpr uint32_t kDeclared = 63u * 1024u * 1024u;
  const std::vector<char> body(kDeclared - 4096, 'a');
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  if (on_signal) pthread_sigmask(SIG_BLOCK, &go, nullptr);
  for (int round = 1;; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = raw_peer_connection(name);
      if (fd < 0) {
        say("refused");
        break;
      }
      fds.push_back(fd);
    }
    if (on_signal && round == 1) {
      say("connected");
      int signal_number = 0;
      while (sigwait(&go, &signal_number) != 0) {
      }
    }
    size_t left = total;
    for (const int fd : fds) {
      const size_t part = std::min(left, body.size());
      left -= part;
      const std::vector<unsigned char> head = packet_head(kDeclared);
      // A write the other end refuses shows as a cut below.
      if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), part);
    }
    const auto held = std::chrono::steady_clock::now();
    say("holding " + std::to_string(round));
    std::vector<bool> cut(fds.size(), false);
    size_t open = fds.size();
    auto trickled = held;
    while (open > 0) {
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      poll(p.data(), p.size(), 500);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (cut[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        if (read(fds[i], buf, sizeof buf) > 0) continue;  // its pid packet
        cut[i] = true;
        --open;
        close(fds[i]);
        say("cut " + std::to_string(round) + " " + std::to_string(i) + " " +
            std::to_string(ms_since(held)));
      }
      if (trickle && std::chrono::steady_clock::now() - trickled >= std::chrono::seconds(4)) {
        trickled = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fds.size(); ++i)
          if (!cut[i]) send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (fds.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

ko_msgbus_t *g_partial_bus = nullptr;
std::vector<char> *g_partial = nullptr;  // the bytes of the answers, for the process's life

int serve_partly(ko_msgbus_server_t *, ko_message_t *request, void *,
                 ko_msgbus_client_request_t *) {
  ko_named_pipe_connection_t *c = ko_msgbus_request_connection(g_partial_bus, request);
  if (c == nullptr) {
    say("answered partly no connection");
    return 0;
  }
  const int rc = ko_named_pipe_connection_send(c, g_partial->data(), g_partial->size());
  ko_named_pipe_connection_release(c);
  say("answered partly " + std::to_string(rc));
  return 0;
}

int ignore_answer(int, ko_message_t *reply, void *, ko_msgbus_request_t *request) {
  if (reply != nullptr) ko_message_release(reply);
  ko_msgbus_request_release(request);
  return 0;
}

// Asks service without waiting for its answer.
void ask_and_go(ko_msgbus_t *bus, const char *service) {
  ko_msgbus_endpoint_t *endpoint = nullptr;
  if (ko_msgbus_endpoint_create(bus, service, nullptr, &endpoint) != KO_OK) return;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 120000);
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  ko_msgbus_request_t *request = nullptr;
  if (ko_msgbus_async_send(endpoint, m, ignore_answer, nullptr, &request) != KO_OK)
    say("failed to ask " + std::string(service));
  ko_message_release(m);
  ko_msgbus_endpoint_release(endpoint);
}

// wire-flooding-server: the bytes of one publication packet of topic, as
// this process's bus would frame it on a connection (its source pid this
// process's), or none.
std::vector<char> publication_packet(const char *topic, size_t payload_bytes) {
  std::vector<char> bytes;
  ko_message_t *m = nullptr;
  if (ko_message_create(&m) != KO_OK) return bytes;
  ko::msgbus::message_set_type(m, KO_MESSAGE_TYPE_PUBLISH);
  ko_message_set_property(m, KO_MSG_PUBLISH_TOPIC, topic);
  const std::string filler(payload_bytes, 'w');
  ko_variant_t *payload = nullptr;
  if (ko_variant_create_from_raw(filler.data(), filler.size(), &payload) == KO_OK) {
    ko_message_set_payload(m, payload);
    ko_variant_release(payload);
  }
  m->header.source_pid = getpid();
  ko_variant_t *form = nullptr, *type = nullptr, *packet = nullptr;
  ko_array_t *array = nullptr;
  ko_serializer_t *serializer = nullptr;
  const char *data = nullptr;
  size_t size = 0;
  if (ko_message_as_variant(m, &form) == KO_OK && ko_array_create(&array) == KO_OK &&
      ko_variant_create_from_uint8(KO_PIPE_PACKET_MESSAGE, &type) == KO_OK &&
      ko_array_push(array, type) == KO_OK && ko_array_push(array, form) == KO_OK &&
      ko_variant_create_from_array(array, &packet) == KO_OK &&
      ko_serializer_create(&serializer) == KO_OK &&
      ko_serializer_add_variant(serializer, packet) == KO_OK &&
      ko_serializer_get(serializer, &data, &size) == KO_OK)
    bytes.assign(data, data + size);
  if (serializer != nullptr) ko_serializer_destroy(serializer);
  for (ko_variant_t *v : {form, type, packet})
    if (v != nullptr) ko_variant_release(v);
  if (array != nullptr) ko_array_release(array);
  ko_message_release(m);
  return bytes;
}

// A socket of this process whose peer is process pid, duplicated (the
// duplicate stays this thread's when the bus closes its own): -1 when none.
int socket_to(pid_t pid) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    ucred peer{};
    socklen_t length = sizeof peer;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == pid)
      return dup(fd);
  }
  return -1;
}

// The whole of bytes on the non-blocking socket fd, waiting for room as
// long as it takes; false once the other end is gone.
bool write_wholly(int fd, const std::vector<char> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
  }
  return true;
}

struct wire_flood {
  ko_msgbus_t *bus = nullptr;
  std::vector<char> packet;
  std::mutex lock;
  std::vector<ko_msgbus_client_request_t *> held;  // one reference each
  std::thread writer;
  std::atomic<bool> ending{false};
  std::atomic<long long> written{0};
};
wire_flood *g_wire_flood = nullptr;

void write_flood(wire_flood *f, int fd) {
  while (!f->ending.load() && write_wholly(fd, f->packet))
    if (f->written.fetch_add(1) == 0) say("flooding");
  close(fd);
}

// On the i/o thread: the request is held; the first one starts the writer
// on its connection's socket.
int hold_and_flood(ko_msgbus_server_t *, ko_message_t *request, void *,
                   ko_msgbus_client_request_t *client) {
  wire_flood *f = g_wire_flood;
  ko_msgbus_client_request_add_ref(client);
  std::lock_guard<std::mutex> guard(f->lock);
  f->held.push_back(client);
  if (f->writer.joinable()) return 0;
  ko_named_pipe_connection_t *c = ko_msgbus_request_connection(f->bus, request);
  const int fd = c != nullptr ? socket_to(ko_named_pipe_connection_get_peer_pid(c)) : -1;
  ko_named_pipe_connection_release(c);
  if (fd < 0) {
    say("no socket");
    return 0;
  }
  f->writer = std::thread(write_flood, f, fd);
  return 0;
}

int wire_flooding_server(ko_msgbus_t *bus, const char *service, const char *topic,
                         size_t payload_bytes, const sigset_t *signals) {
  sigset_t all = *signals;
  sigaddset(&all, SIGUSR2);
  wire_flood f;
  f.bus = bus;
  f.packet = publication_packet(topic, payload_bytes);
  g_wire_flood = &f;
  const std::string ready = std::string(service) + ".ready";
  ko_msgbus_server_t *ready_server = nullptr, *held_server = nullptr;
  int rc = f.packet.empty() ? KO_ERROR_NO_MEMORY : KO_OK;
  const auto start = [&rc, bus](const char *name, ko_msgbus_server_handler_t handler,
                                ko_msgbus_server_t **out) {
    if (rc == KO_OK) rc = ko_msgbus_server_create(bus, name, out);
    if (rc != KO_OK) return;
    ko_msgbus_server_setopt(*out, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_server_setopt(*out, KO_MSGBUS_OPTION_THREAD,
                            static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_server_start(*out, handler, nullptr);
  };
  start(ready.c_str(), answer_at_once, &ready_server);
  start(service, hold_and_flood, &held_server);
  say(rc == KO_OK ? "up" : "failed " + std::to_string(rc));
  const auto end_writing = [&f] {
    f.ending.store(true);
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.writer.joinable()) f.writer.join();
  };
  for (int signal_number = 0;;) {
    if (sigwait(&all, &signal_number) != 0) continue;
    if (signal_number == SIGUSR1) {
      say("written " + std::to_string(f.written.load()));
      continue;
    }
    end_writing();
    std::vector<ko_msgbus_client_request_t *> held;
    {
      std::lock_guard<std::mutex> guard(f.lock);
      held.swap(f.held);
    }
    for (ko_msgbus_client_request_t *client : held) {
      if (signal_number == SIGUSR2) {
        ko_message_t *reply = nullptr;
        if (ko_message_create(&reply) == KO_OK) {
          ko_msgbus_server_client_request_post_result(client, KO_OK, reply);
          ko_message_release(reply);
        }
      }
      ko_msgbus_client_request_release(client);
    }
    if (signal_number == SIGUSR2) {
      say("answered " + std::to_string(f.written.load()));
      continue;
    }
    break;
  }
  for (ko_msgbus_server_t *s : {ready_server, held_server}) {
    if (s == nullptr) continue;
    ko_msgbus_server_stop(s);
    ko_msgbus_server_release(s);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

// subscribed-asker: the callbacks begun, and those begun once the stop had.
struct asker_callbacks {
  int ms = 0;
  std::atomic<bool> stopping{false};
  std::atomic<long long> begun{0};
  std::atomic<long long> begun_stopping{0};
};

int counted_slow_notice(const char *, ko_message_t *, void *data) {
  auto *a = static_cast<asker_callbacks *>(data);
  ++a->begun;
  if (a->stopping.load()) ++a->begun_stopping;
  std::this_thread::sleep_for(std::chrono::milliseconds(a->ms));
  return 0;
}

int subscribed_asker(ko_msgbus_t *bus, const char *service, int timeout_ms, const char *filter,
                     int ms, const sigset_t *signals) {
  sigset_t all = *signals;
  sigaddset(&all, SIGUSR2);
  asker_callbacks callbacks;
  callbacks.ms = ms;
  ko_msgbus_subscriber_t *subscriber = nullptr;
  int rc = subscribe_outproc(bus, filter, KO_MSGBUS_CALLBACK_THREAD_POOL, counted_slow_notice,
                             &callbacks, &subscriber);
  if (rc != KO_OK) {
    say("failed " + std::to_string(rc));
    return 1;
  }
  const std::string ready = std::string(service) + ".ready";
  if (!all_answering(bus, {ready.c_str()})) return 1;
  say("up");
  std::thread asking;
  for (int signal_number = 0;;) {
    if (sigwait(&all, &signal_number) != 0) continue;
    if (signal_number == SIGUSR2) {
      say("handled " + std::to_string(callbacks.begun.load()));
    } else if (signal_number == SIGUSR1) {
      if (asking.joinable()) continue;
      asking = std::thread([bus, service, timeout_ms] {
        const auto start = std::chrono::steady_clock::now();
        ko_msgbus_endpoint_t *endpoint = pool_endpoint(bus, service);
        ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, timeout_ms);
        ko_message_t *m = nullptr;
        ko_message_create(&m);
        ko_message_t *reply = nullptr;
        const int code = ko_msgbus_send(endpoint, m, &reply);
        if (reply != nullptr) ko_message_release(reply);
        ko_message_release(m);
        ko_msgbus_endpoint_release(endpoint);
        say("asked " + std::to_string(code) + " " + std::to_string(ms_since(start)));
      });
    } else {
      break;
    }
  }
  callbacks.stopping.store(true);
  const auto start = std::chrono::steady_clock::now();
  rc = ko_msgbus_stop(bus, 1);
  say("stopped " + std::to_string(rc) + " " + std::to_string(ms_since(start)) + " " +
      std::to_string(callbacks.begun_stopping.load()));
  if (asking.joinable()) asking.join();
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_release(bus);
  return 0;
}
#endif

// ---- messages a peer writes to another process, of its own making ----

// The time-out of the requests of the modes below, whose first request to
// a process also makes (and checks) the connection to it: long enough for a
// loaded machine, where that takes seconds.
constexpr int kPatientMs = 60000;

// The forgery named by args for the process pid, or NULL for an unknown one.
ko_message_t *forgery(ko_msgbus_t *bus, const std::vector<std::string> &args, int32_t pid,
                      uint32_t correlation = 0) {
  namespace proto = ko::broker_protocol;
  if (args.empty()) return nullptr;
  const std::string &kind = args[0];
  const auto arg = [&](size_t i) { return i < args.size() ? args[i].c_str() : ""; };
  ko_message_t *m = nullptr;
  if (ko_message_create(&m) != KO_OK) return nullptr;
  int type = KO_MESSAGE_TYPE_REQUEST;
  const char *destination = nullptr;
  const auto set = [m](const char *key, const char *value) {
    ko_message_set_property(m, key, value);
  };
  if (kind == "unregister-service") {
    destination = proto::kNameService;
    set(proto::kPropNameServiceRequestType, proto::kUnregisterServiceRequest);
    set(proto::kPropServiceName, arg(1));
  } else if (kind == "unregister-subscriber") {
    destination = proto::kPubsubService;
    set(proto::kPropPubsubServiceRequestType, proto::kUnregisterSubscriberRequest);
    set(proto::kPropSubscriberTopic, arg(1));
    set(proto::kPropServiceId, "0");
  } else if (kind == "request") {
    destination = arg(1);
    set("echo", arg(2));
  } else if (kind == "publish") {
    type = KO_MESSAGE_TYPE_PUBLISH;
    destination = proto::kPubsubService;
    set(KO_MSG_PUBLISH_TOPIC, arg(1));
    set("mark", arg(2));
  } else if (kind == "link-down") {
    type = KO_MESSAGE_TYPE_NOTIFY;
    m->header.status = KO_ERROR_MSGBUS_PEER_TERMINATED;
    const char *broker_pipe = ko_msgbus_get_broker_pipe_name(bus);
    set(KO_PIPE_PROP_PIPE_NAME, broker_pipe != nullptr ? broker_pipe : "");
  } else if (kind == "registration-replies") {
    type = KO_MESSAGE_TYPE_REPLY;
    char name[64];
    std::snprintf(name, sizeof name, "ko.local.broker.internal.%08X", static_cast<unsigned>(pid));
    m->destination_name = strdup(name);
    m->header.destination_name_length = std::strlen(name) + 1;
    m->header.status = KO_ERROR_NOT_FOUND;
    m->header.correlation_id = correlation;
    set(proto::kPropNameServiceReplyType, proto::kRegisterServiceRequest);
  } else {
    ko_message_release(m);
    return nullptr;
  }
  m->header.flags = static_cast<uint8_t>((m->header.flags & 0xF0) | type);
  m->header.destination_pid = pid;
  if (type == KO_MESSAGE_TYPE_REQUEST) {
    const std::string source = "forged." + std::to_string(static_cast<long>(getpid()));
    m->source_name = strdup(source.c_str());
    m->header.source_name_length = source.size() + 1;
  }
  if (destination != nullptr) {
    m->destination_name = strdup(destination);
    m->header.destination_name_length = std::strlen(destination) + 1;
  }
  return m;
}

// On the i/o thread: queues the forgery on connection, whose peer is pid;
// the connection writes it with this process's pid as its source.
int write_forgery(ko_msgbus_t *bus, ko_named_pipe_connection_t *connection,
                  const std::vector<std::string> &args, int32_t pid) {
  ko_message_consumer_t *c = ko_named_pipe_connection_as_consumer(connection);
  const int count = !args.empty() && args[0] == "registration-replies" ? 16 : 1;
  int rc = KO_OK;
  for (int i = 1; i <= count && rc == KO_OK; ++i) {
    ko_message_t *m = forgery(bus, args, pid, static_cast<uint32_t>(i));
    if (m == nullptr) return KO_ERROR_BAD_ARGUMENT;
    rc = c->ops->on_message(c, m);
    ko_message_release(m);
  }
  return rc;
}

// forge: the forgery is written from the i/o thread (in the callback of an
// in-process publication), on the connection this process dialed to the
// service's process, which the connection manager lists under that
// process's pipe and which a request read from it would name.
struct forging {
  ko_msgbus_t *bus = nullptr;
  std::vector<std::string> args;
  std::string pipe;  // the service's, as the broker tells it
  int32_t pid = 0;
  std::mutex lock;
  std::condition_variable done;
  bool written = false;
  int rc = KO_ERROR_NOT_FOUND;
};

int forge_now(const char *, ko_message_t *, void *data) {
  auto *f = static_cast<forging *>(data);
  ko_message_t *named = nullptr;
  int rc = KO_ERROR_NOT_FOUND;
  if (ko_message_create(&named) == KO_OK) {
    named->source_qualifier = strdup(f->pipe.c_str());
    named->header.source_qualifier_length = f->pipe.size() + 1;
    named->header.source_pid = f->pid;
    if (ko_named_pipe_connection_t *c = ko_msgbus_request_connection(f->bus, named)) {
      rc = write_forgery(f->bus, c, f->args, f->pid);
      ko_named_pipe_connection_release(c);
    }
    ko_message_release(named);
  }
  {
    std::lock_guard<std::mutex> guard(f->lock);
    f->rc = rc;
    f->written = true;
  }
  f->done.notify_all();
  return 0;
}

// The pipe and pid of service, as the broker's name service tells them.
int discover(ko_msgbus_t *bus, const char *service, std::string *pipe, int32_t *pid) {
  namespace proto = ko::broker_protocol;
  ko_msgbus_endpoint_t *endpoint = nullptr;
  int rc = ko_msgbus_endpoint_create(bus, proto::kNameService, nullptr, &endpoint);
  if (rc != KO_OK) return rc;
  ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  ko_message_set_property(m, proto::kPropNameServiceRequestType, proto::kDiscoverServiceRequest);
  ko_message_set_property(m, proto::kPropServiceName, service);
  ko_message_t *reply = nullptr;
  rc = ko_msgbus_send(endpoint, m, &reply);
  if (reply != nullptr) {
    *pipe = property(reply, proto::kPropServiceId);
    *pid = std::atoi(property(reply, proto::kPropPid));
    ko_message_release(reply);
  }
  ko_message_release(m);
  ko_msgbus_endpoint_release(endpoint);
  return rc;
}

int forge(ko_msgbus_t *bus, const char *service, const std::vector<std::string> &args,
          const stop_signals *signals) {
  std::string answer;
  forging f;
  f.bus = bus;
  f.args = args;
  ko_msgbus_subscriber_t *kick = nullptr;
  // Twice: a service that asks another as part of its work keeps its
  // lookup of the other from its second request on.
  int rc = all_answering(bus, {service}) ? KO_OK : KO_ERROR_NOT_FOUND;
  if (rc == KO_OK) rc = ask(bus, service, "again", &answer, kPatientMs);
  if (rc == KO_OK) rc = discover(bus, service, &f.pipe, &f.pid);
  if (rc == KO_OK) rc = ko_msgbus_subscriber_create(bus, &kick);
  if (rc == KO_OK) {
    ko_msgbus_subscriber_setopt(kick, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_subscriber_register(kick, "peer\\.forge", forge_now, &f);
  }
  if (rc == KO_OK) {
    ko_message_t *m = nullptr;
    ko_message_create(&m);
    rc = ko_msgbus_publish(bus, "peer.forge", KO_MSGBUS_REACH_INPROC, m);
    ko_message_release(m);
  }
  if (rc == KO_OK) {
    std::unique_lock<std::mutex> guard(f.lock);
    f.done.wait(guard, [&] { return f.written; });
    rc = f.rc;
  }
  if (rc != KO_OK) {
    say("failed to forge " + std::to_string(rc));
  } else {
    // Behind the forgery on the same connection: answered once the
    // service's process has read it.
    say("forged " + std::to_string(ask(bus, service, "after", &answer, kPatientMs)));
  }
  wait_until_ended(signals);
  if (kick != nullptr) {
    ko_msgbus_subscriber_unregister(kick);
    ko_msgbus_subscriber_release(kick);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}

struct forging_server {
  ko_msgbus_t *bus = nullptr;
  std::vector<std::string> args;
};

// On the i/o thread: the forgery first, on the connection the request came
// in on, then the answer behind it.
int serve_forging(ko_msgbus_server_t *server, ko_message_t *request, void *data,
                  ko_msgbus_client_request_t *client) {
  auto *f = static_cast<forging_server *>(data);
  ko_named_pipe_connection_t *c = ko_msgbus_request_connection(f->bus, request);
  if (c != nullptr) {
    const int rc = write_forgery(f->bus, c, f->args, ko_named_pipe_connection_get_peer_pid(c));
    say("forged " + std::to_string(rc));
    ko_named_pipe_connection_release(c);
  }
  return serve(server, request, nullptr, client);
}

struct relaying {
  ko_msgbus_t *bus = nullptr;
  std::string other;
};

int serve_relaying(ko_msgbus_server_t *, ko_message_t *request, void *data,
                   ko_msgbus_client_request_t *client) {
  auto *r = static_cast<relaying *>(data);
  std::string answer;
  const int rc = ask(r->bus, r->other.c_str(), property(request, "echo"), &answer, kPatientMs);
  ko_message_t *reply = nullptr;
  if (ko_message_create(&reply) != KO_OK) return 0;
  ko_message_set_property(reply, "echo", answer.c_str());
  ko_msgbus_server_client_request_post_result(client, rc, reply);
  ko_message_release(reply);
  return 0;
}

#ifndef _WIN32
// serve-subscribe: until ended, SIGUSR1 asks the service to ask once.
int serve_subscribe(ko_msgbus_t *bus, const char *service, const char *filter, const char *ask_what,
                    const sigset_t *signals) {
  ko_msgbus_server_t *server = nullptr;
  ko_msgbus_subscriber_t *subscriber = nullptr;
  int rc = ko_msgbus_server_create(bus, service, &server);
  if (rc == KO_OK) {
    ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                            static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_server_start(server, serve, nullptr);
  }
  if (rc == KO_OK) rc = ko_msgbus_subscriber_create(bus, &subscriber);
  if (rc == KO_OK) {
    ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
    rc = ko_msgbus_subscriber_register(subscriber, filter, notice, nullptr);
  }
  say(rc == KO_OK ? "up" : "failed " + std::to_string(rc));
  for (int signal_number = 0;;) {
    if (sigwait(signals, &signal_number) != 0) continue;
    if (signal_number != SIGUSR1) break;
    std::string answer;
    say("asked " + std::to_string(ask_what != nullptr ? ask_until_answered(bus, ask_what, "asked",
                                                                           60, &answer, kPatientMs)
                                                      : KO_ERROR_BAD_ARGUMENT));
  }
  if (server != nullptr) {
    ko_msgbus_server_stop(server);
    ko_msgbus_server_release(server);
  }
  if (subscriber != nullptr) {
    ko_msgbus_subscriber_unregister(subscriber);
    ko_msgbus_subscriber_release(subscriber);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}
#endif

#ifndef _WIN32
// The passphrase of KO_TEST_PEER_PASSPHRASE, for the bus's handshakes.
int give_passphrase(ko_msgbus_t *, void *data, void *buffer, size_t *size) {
  const char *passphrase = static_cast<const char *>(data);
  const size_t length = std::strlen(passphrase);
  if (length > *size) return KO_ERROR_BAD_ARGUMENT;
  std::memcpy(buffer, passphrase, length);
  *size = length;
  return KO_OK;
}
#endif

#ifdef _WIN32
bool set_keystore_secrets() {
  const char *path = std::getenv("KO_TEST_KEYSTORE_SECRETS");
  if (path == nullptr) return true;
  return ko::take_keystore_secrets_file(path, [](const char *passphrase, const char *salt) {
    return cr_LIB_set_keystore_secrets(passphrase, ko::kKeystoreSecretLength, salt,
                                       ko::kKeystoreSecretLength) == CR_OK;
  });
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string role = argv[1];
#ifndef _WIN32
  if (role == "dial") return dial(argv[2]);
  if (role == "dial-many" && argc > 3) return dial_many(argv[2], std::atoi(argv[3]));
  if (role == "raw-partial" && argc > 4) {
    const auto given = [&](const char *option) {
      for (int i = 5; i < argc; ++i)
        if (std::string(argv[i]) == option) return true;
      return false;
    };
    return raw_partial(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10),
                       !given("stall"), given("on-signal"));
  }
#endif
#ifdef _WIN32
  if (!set_keystore_secrets()) {
    say("failed secrets");
    return 1;
  }
  stop_signals stop = 0;
#else
  stop_signals stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Some roles wait for SIGUSR2 too: no thread of the bus may take it.
  sigset_t second;
  sigemptyset(&second);
  sigaddset(&second, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &second, nullptr);
#endif

  ko_msgbus_t *bus = nullptr;
  if (ko_msgbus_create("ko_msgbus_test_peer", &bus) != KO_OK) return 1;
  // Kept until the process exits: every path releases its buses first.
  static struct console {
    ko_logger_t *logger = nullptr;
    ko_log_filter_t *filter = nullptr;
    ~console() {
      if (filter != nullptr) {
        ko_logger_remove_filter(logger);
        filter->methods->destroy(filter);
      }
      if (logger != nullptr) ko_logger_dec_ref(logger);
    }
  } log;
  if (const char *patterns = std::getenv("KO_TEST_PEER_LOG");
      patterns != nullptr && ko_console_logger_create(&log.logger) == KO_OK) {
    if (ko_generic_log_filter_create(patterns, &log.filter) == KO_OK)
      ko_logger_add_filter(log.logger, log.filter);
    ko_msgbus_set_logger(bus, log.logger);
  }
#ifndef _WIN32
  if (const char *passphrase = std::getenv("KO_TEST_PEER_PASSPHRASE"))
    ko_msgbus_set_passphrase_provider_callback(bus, give_passphrase,
                                               const_cast<char *>(passphrase));
  if (!keep_tally(bus)) {
    say("failed tally");
    return 1;
  }
#endif
  if (ko_msgbus_start(bus) != KO_OK) return 1;
  ko_msgbus_server_t *server = nullptr;
  ko_msgbus_subscriber_t *subscriber = nullptr;
  std::vector<ko_msgbus_subscriber_t *> more_subscribers;
  std::vector<ko_msgbus_t *> more_buses;  // their subscribers are in more_subscribers
  int rc = KO_ERROR_BAD_ARGUMENT;
  if (role == "server") {
    if (argc > 3) g_delay_ms = std::atoi(argv[3]);
    rc = ko_msgbus_server_create(bus, argv[2], &server);
    if (rc == KO_OK) {
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      rc = ko_msgbus_server_start(server, serve, nullptr);
    }
  } else if (role == "subscriber") {
    rc = ko_msgbus_subscriber_create(bus, &subscriber);
    if (rc == KO_OK) {
      ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD,
                                  static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      rc = ko_msgbus_subscriber_register(subscriber, argv[2], notice, nullptr);
    }
  } else if (role == "slow-reader" && argc > 3) {
    g_slow_ms = std::atoi(argv[3]);
    const bool pool = argc > 4 && std::string(argv[4]) == "pool";
    rc = ko_msgbus_subscriber_create(bus, &subscriber);
    if (rc == KO_OK) {
      ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_subscriber_setopt(
          subscriber, KO_MSGBUS_OPTION_THREAD,
          static_cast<int>(pool ? KO_MSGBUS_CALLBACK_THREAD_POOL : KO_MSGBUS_CALLBACK_THREAD_IO));
      rc = ko_msgbus_subscriber_register(subscriber, argv[2], slow_reader_notice, nullptr);
    }
  } else if ((role == "subscribers" || role == "subscribers-last") && argc > 3) {
    const int count = std::atoi(argv[2]);
    const bool last = role == "subscribers-last";
    rc = KO_OK;
    for (int i = 0; i < count && rc == KO_OK; ++i) {
      ko_msgbus_subscriber_t *s = nullptr;
      rc = ko_msgbus_subscriber_create(bus, &s);
      if (rc != KO_OK) break;
      more_subscribers.push_back(s);
      ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                  static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      std::string filter =
          i == 0 ? std::string(argv[3]) : std::string(argv[3]) + "|n" + std::to_string(i);
      if (last)
        filter = i + 1 == count ? std::string(argv[3])
                                : std::string(argv[3]) + "\\.n" + std::to_string(i + 1);
      rc = ko_msgbus_subscriber_register(s, filter.c_str(), notice, nullptr);
    }
  } else if (role == "client" && argc > 3) {
    std::string answer;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
    rc = ask_until_answered(bus, argv[2], argv[3], seconds > 0 ? seconds : 20, &answer);
    say("status " + std::to_string(rc) + " " + answer);
    ko_msgbus_stop(bus, 1);
    ko_msgbus_release(bus);
    return 0;
  } else if (role == "flood-publisher") {
    // Publishes as fast as its bus takes them, in bursts, until it is ended.
    const size_t payload_size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    const std::string bytes(payload_size, 'p');
    const int burst = payload_size > 0 ? 1 : 100;
    say("up");
    for (;;) {
      for (int i = 0; i < burst; ++i) {
        ko_message_t *m = nullptr;
        ko_message_create(&m);
        if (payload_size > 0) {
          ko_variant_t *payload = nullptr;
          ko_variant_create_from_raw(bytes.data(), bytes.size(), &payload);
          ko_message_set_payload(m, payload);
          ko_variant_release(payload);
        }
        while (ko_msgbus_publish(bus, argv[2], KO_MSGBUS_REACH_OUTPROC, m) != KO_OK)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ko_message_release(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (role == "relay" && argc > 3) {
    static relaying r{bus, argv[3]};
    rc = ko_msgbus_server_create(bus, argv[2], &server);
    if (rc == KO_OK) {
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      rc = ko_msgbus_server_start(server, serve_relaying, &r);
    }
  } else if (role == "forge" && argc > 3) {
    return forge(bus, argv[2], std::vector<std::string>(argv + 3, argv + argc), &stop);
  } else if (role == "forging-server" && argc > 3) {
    static forging_server f{bus, std::vector<std::string>(argv + 3, argv + argc)};
    rc = ko_msgbus_server_create(bus, argv[2], &server);
    if (rc == KO_OK) {
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      rc = ko_msgbus_server_start(server, serve_forging, &f);
    }
#ifndef _WIN32
  } else if (role == "ask-on-signal" && argc > 3) {
    return ask_on_signal(bus, argv[2], std::atoi(argv[3]), &stop);
  } else if (role == "partial-server" && argc > 3) {
    // As long a packet as the reader takes: its text 16 bytes short of 64 MiB.
    constexpr uint32_t kDeclared = 64u * 1024u * 1024u - 16u;
    const std::vector<unsigned char> head = packet_head(kDeclared);
    g_partial = new std::vector<char>(head.begin(), head.end());
    g_partial->resize(head.size() + std::strtoul(argv[3], nullptr, 10), 'a');
    g_partial_bus = bus;
    rc = ko_msgbus_server_create(bus, argv[2], &server);
    if (rc == KO_OK) {
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      rc = ko_msgbus_server_start(server, serve_partly, nullptr);
    }
  } else if (role == "ask-held") {
    for (int i = 3; i < argc; ++i) ask_and_go(bus, argv[i]);
    return ask_on_signal(bus, argv[2], 60000, &stop);
  } else if (role == "verify-flood" && argc > 3) {
    return verify_flood(bus, argv[2], std::atoi(argv[3]));
  } else if (role == "discover-flood") {
    return discover_flood(bus, std::atoi(argv[2]));
#endif
  } else if (role == "buses" && argc > 3) {
    const int count = std::atoi(argv[2]);
    rc = KO_OK;
    for (int i = 0; i < count && rc == KO_OK; ++i) {
      ko_msgbus_t *more = nullptr;
      ko_msgbus_subscriber_t *s = nullptr;
      rc = ko_msgbus_create("ko_msgbus_test_peer", &more);
      if (rc == KO_OK) rc = ko_msgbus_start(more);
      if (rc == KO_OK) rc = ko_msgbus_subscriber_create(more, &s);
      if (rc != KO_OK) break;
      more_buses.push_back(more);
      more_subscribers.push_back(s);
      ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
      ko_msgbus_subscriber_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                  static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      rc = ko_msgbus_subscriber_register(s, argv[3], quiet_notice, nullptr);
    }
  } else if (role == "paced-publisher") {
    say("up");
    for (;;) {
      ko_message_t *m = nullptr;
      ko_message_create(&m);
      ko_msgbus_publish(bus, argv[2], KO_MSGBUS_REACH_OUTPROC, m);
      ko_message_release(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (role == "burst" && argc > 4) {
    say("up");
    const long count = std::atol(argv[4]);
    const std::string end = std::string(argv[3]) + " end";
    for (long i = 0;; ++i) {
      ko_message_t *m = nullptr;
      ko_message_create(&m);
      ko_message_set_property(m, "mark", i < count ? argv[3] : end.c_str());
      while (ko_msgbus_publish(bus, argv[2], KO_MSGBUS_REACH_OUTPROC, m) != KO_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ko_message_release(m);
      if (i + 1 == count) say("published");
      if (i + 1 >= count) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (role == "publisher" && argc > 3) {
#ifndef _WIN32
    // Judged publications, each told with the count of the subscriber's
    // tally once its bus has sent it.
    const char *judged_tally = std::getenv("KO_TEST_JUDGED_TALLY");
    const std::atomic<long long> *tally =
        judged_tally != nullptr ? map_tally(judged_tally, false) : nullptr;
    if (judged_tally != nullptr) {
      subscriber = tally != nullptr ? io_subscriber(bus, "peer\\.told", tell_written,
                                                    const_cast<std::atomic<long long> *>(tally))
                                    : nullptr;
      if (subscriber == nullptr) {
        say("failed tally");
        return 1;
      }
      // Judged from the broker's admission of this process on: a request
      // answered by the broker (its name service refuses one of no type)
      // tells that its connection is past the peer check, before which
      // nothing of it is handled.
      std::string answer;
      say("asked the broker " + std::to_string(ask_until_answered(
                                    bus, "ko.msgbus.name_service.service", "first", 120, &answer)));
    }
#endif
    say("up");
    const long count = argc > 4 ? std::atol(argv[4]) : -1;
    const std::string bytes(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0, 'p');
    for (long i = 0; count < 0 || i < count; ++i) {
      ko_message_t *m = nullptr;
      ko_message_create(&m);
      ko_message_set_property(m, "mark", argv[3]);
#ifndef _WIN32
      const std::string key = std::string(argv[3]) + "." + std::to_string(i);
      if (tally != nullptr) ko_message_set_property(m, "judged", key.c_str());
#endif
      ko_message_set_property(m, "stamp", std::to_string(now_ms()).c_str());
      if (!bytes.empty()) {
        ko_variant_t *payload = nullptr;
        ko_variant_create_from_raw(bytes.data(), bytes.size(), &payload);
        ko_message_set_payload(m, payload);
        ko_variant_release(payload);
      }
      ko_msgbus_publish(bus, argv[2], KO_MSGBUS_REACH_OUTPROC, m);
      ko_message_release(m);
#ifndef _WIN32
      if (tally != nullptr) tell_after_a_turn(bus, key);
#endif
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    say("published");
    rc = KO_OK;
#ifndef _WIN32
  } else if (role == "service-flood" && argc > 3) {
    return request_flood(
        bus, std::atoi(argv[3]),
        [](ko_message_t *m, long long n) {
          ko_message_set_property(m, "echo", ("flood " + std::to_string(n)).c_str());
        },
        argv[2]);
  } else if (role == "slow-subscriber" && argc > 5) {
    return slow_subscriber(bus, argv[2], std::atoi(argv[3]), std::string(argv[4]) == "pool",
                           argv[5], &stop);
  } else if (role == "signal-publisher" && argc > 4) {
    return signal_publisher(bus, argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), &stop);
  } else if (role == "direct-stamped" && argc > 8) {
    return direct_stamped(bus, argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]),
                          std::atoi(argv[7]), argv[8], &stop);
  } else if (role == "direct-flood" && argc > 4) {
    return direct_flood(bus, argv[2], argv[3], std::atoi(argv[4]));
  } else if (role == "serve-subscribe" && argc > 3) {
    return serve_subscribe(bus, argv[2], argv[3], argc > 4 ? argv[4] : nullptr, &stop);
  } else if (role == "slow-answers" && argc > 5) {
    return slow_answers(bus, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], &stop);
  } else if (role == "counting-subscriber" && argc > 3) {
    return counting_subscriber(bus, argv[2], std::atoll(argv[3]), &stop);
  } else if (role == "counted-publisher" && argc > 3) {
    return counted_publisher(bus, argv[2], std::atoll(argv[3]), &stop);
  } else if (role == "chained-answers" && argc > 4) {
    return chained_answers(bus, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), &stop);
  } else if (role == "wire-flooding-server" && argc > 4) {
    return wire_flooding_server(bus, argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), &stop);
  } else if (role == "subscribed-asker" && argc > 5) {
    return subscribed_asker(bus, argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), &stop);
#endif
  }
  if (rc != KO_OK) {
    say("failed " + std::to_string(rc));
    for (ko_msgbus_subscriber_t *s : more_subscribers) ko_msgbus_subscriber_release(s);
    for (ko_msgbus_t *b : more_buses) {
      ko_msgbus_stop(b, 1);
      ko_msgbus_release(b);
    }
    ko_msgbus_stop(bus, 1);
    ko_msgbus_release(bus);
    return 1;
  }
  say("up");
  wait_until_ended(&stop);
  if (server != nullptr) {
    ko_msgbus_server_stop(server);
    ko_msgbus_server_release(server);
  }
  if (subscriber != nullptr) more_subscribers.push_back(subscriber);
  for (ko_msgbus_subscriber_t *s : more_subscribers) {
    ko_msgbus_subscriber_unregister(s);
    ko_msgbus_subscriber_release(s);
  }
  for (ko_msgbus_t *b : more_buses) {
    ko_msgbus_stop(b, 1);
    ko_msgbus_release(b);
  }
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return 0;
}
