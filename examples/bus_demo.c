/* The message bus inside one process: a server answers a request sent
 * through a client endpoint, and a publication reaches the subscriber whose
 * topic filter matches it. */
#define _POSIX_C_SOURCE 200809L
#include "bus_demo.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <ko/ko_msgbus.h>

#include "example_check.h"


/* The server doubles the number it is sent. */
static int double_it(ko_msgbus_server_t *server, ko_message_t *request, void *data,
                     ko_msgbus_client_request_t *client_request) {
  ko_variant_t *payload = NULL;
  ko_variant_t *answer = NULL;
  ko_message_t *reply = NULL;
  int64_t n = 0;
  (void)server;
  (void)data;
  if (ko_message_get_payload(request, &payload) != KO_OK || payload == NULL ||
      ko_variant_get_int64(payload, &n) != KO_OK) {
    ko_variant_release(payload);
    return ko_msgbus_server_client_request_post_result(client_request, KO_ERROR_BAD_ARGUMENT,
                                                       NULL);
  }
  ko_variant_release(payload);
  if (ko_message_create(&reply) == KO_OK && ko_variant_create_from_int64(2 * n, &answer) == KO_OK) {
    ko_message_set_payload(reply, answer);
    ko_msgbus_server_client_request_post_result(client_request, KO_OK, reply);
  }
  ko_variant_release(answer);
  ko_message_release(reply);
  return 0;
}

struct seen {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int count;
  char topic[128];
};

static int on_publication(const char *topic, ko_message_t *message, void *data) {
  struct seen *seen = data;
  (void)message;
  pthread_mutex_lock(&seen->lock);
  snprintf(seen->topic, sizeof seen->topic, "%s", topic);
  seen->count++;
  pthread_cond_signal(&seen->cond);
  pthread_mutex_unlock(&seen->lock);
  return 0;
}

int demo_bus_in_process(void) {
  char root[] = "/tmp/ko_example_bus_XXXXXX";
  char cmd[128];
  ko_msgbus_t *bus = NULL;
  ko_msgbus_server_t *server = NULL;
  ko_msgbus_endpoint_t *endpoint = NULL;
  ko_msgbus_subscriber_t *subscriber = NULL;
  ko_message_t *request = NULL;
  ko_message_t *reply = NULL;
  ko_message_t *note = NULL;
  ko_variant_t *v = NULL;
  int64_t answer = 0;
  struct seen seen = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, ""};
  struct timespec until;
  int rc;

  printf("message bus in one process\n");
  /* The bus keeps its sockets under the system's bus folder; a private tree
   * stands in for the system root here. */
  if (mkdtemp(root) == NULL) return 1;
  setenv("KO_SYSROOT", root, 1);

  CHECK(ko_msgbus_create("EXAMPLE1000", &bus));
  CHECK(ko_msgbus_start(bus));

  CHECK(ko_msgbus_server_create(bus, "example.doubler.service", &server));
  CHECK(ko_msgbus_server_start(server, double_it, NULL));

  CHECK(ko_msgbus_endpoint_create(bus, "example.doubler.service", NULL, &endpoint));
  CHECK(ko_message_create(&request));
  CHECK(ko_variant_create_from_int32(21, &v));
  CHECK(ko_message_set_payload(request, v));
  ko_variant_release(v);
  rc = ko_msgbus_send(endpoint, request, &reply);
  if (rc != KO_OK || reply == NULL) {
    fprintf(stderr, "request answered %d\n", rc);
    return 1;
  }
  CHECK(ko_message_get_payload(reply, &v));
  CHECK(ko_variant_get_int64(v, &answer));
  printf("  request 21 to example.doubler.service: reply %lld\n", (long long)answer);
  ko_variant_release(v);
  ko_message_release(reply);
  ko_message_release(request);

  CHECK(ko_msgbus_subscriber_create(bus, &subscriber));
  CHECK(ko_msgbus_subscriber_register(subscriber, "example\\.policy\\..*", on_publication,
                                          &seen));
  CHECK(ko_message_create(&note));
  CHECK(ko_msgbus_publish(bus, "example.inventory.changed", KO_MSGBUS_REACH_INPROC, note));
  CHECK(ko_msgbus_publish(bus, "example.policy.updated", KO_MSGBUS_REACH_INPROC, note));
  ko_message_release(note);

  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  pthread_mutex_lock(&seen.lock);
  while (seen.count == 0) {
    if (pthread_cond_timedwait(&seen.cond, &seen.lock, &until) != 0) break;
  }
  pthread_mutex_unlock(&seen.lock);
  /* Give a wrongly matched publication time to show up too. */
  {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  pthread_mutex_lock(&seen.lock);
  printf("  subscriber on example\\.policy\\..*: %d publication(s), last \"%s\"\n", seen.count,
         seen.topic);
  rc = seen.count == 1 ? 0 : 1;
  pthread_mutex_unlock(&seen.lock);

  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_endpoint_release(endpoint);
  ko_msgbus_server_stop(server);
  ko_msgbus_server_release(server);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);

  unsetenv("KO_SYSROOT");
  snprintf(cmd, sizeof cmd, "rm -rf -- '%s'", root);
  if (system(cmd) != 0) rc = 1;
  return rc;
}
