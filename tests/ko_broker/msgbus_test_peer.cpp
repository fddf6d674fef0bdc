// A bus process for the broker tests, driven by its command line; it
// reports on its standard output, one line per event:
//
//   msgbus_test_peer server <service> [delay ms]
//       serves <service> to other processes: every reply carries the
//       request's "echo" property and payload and "served_by" = this pid;
//       prints "up" once started and "handling <echo>" per request.
//   msgbus_test_peer subscriber <topic filter>
//       prints "got <mark>" for every publication, with its "mark" property.
//
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ko/ko_message.h"
#include "ko/ko_msgbus.h"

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

int serve(ko_msgbus_server_t *, ko_message_t *request, void *, ko_msgbus_client_request_t *client) {
  const std::string echo = property(request, "echo");
  say("handling " + echo);
  if (g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
  ko_message_t *reply = nullptr;
  if (ko_message_create(&reply) != KO_OK) return 0;
  ko_message_set_property(reply, "echo", echo.c_str());
  ko_message_set_property(reply, "served_by", std::to_string(getpid()).c_str());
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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string role = argv[1];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ko_msgbus_t *bus = nullptr;
  if (ko_msgbus_create("ko_msgbus_test_peer", &bus) != KO_OK || ko_msgbus_start(bus) != KO_OK)
    return 1;
  ko_msgbus_server_t *server = nullptr;
  ko_msgbus_subscriber_t *subscriber = nullptr;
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
  }
  if (rc != KO_OK) {
    say("failed " + std::to_string(rc));
    ko_msgbus_stop(bus, 1);
    ko_msgbus_release(bus);
    return 1;
  }
  say("up");
  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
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
