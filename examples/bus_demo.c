/* The message bus inside one process: a server answers a request sent
 * through a client endpoint, and a publication reaches the subscriber whose
 * topic filter matches it. */
#define _POSIX_C_SOURCE 200809L
#include "bus_demo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ko/ko_msgbus.h>

#include "example_check.h"

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* A request carrying one number as its payload. */
static int number_request(int32_t n, ko_message_t **out) {
  ko_variant_t *v = NULL;
  CHECK(ko_message_create(out));
  CHECK(ko_variant_create_from_int32(n, &v));
  CHECK(ko_message_set_payload(*out, v));
  ko_variant_release(v);
  return 0;
}

/* The number a message carries as its payload: 0, or non-zero when it
 * carries none. */
static int payload_number(ko_message_t *message, int64_t *n) {
  ko_variant_t *v = NULL;
  int rc = ko_message_get_payload(message, &v);
  if (rc == KO_OK && v == NULL) rc = KO_ERROR_NOT_FOUND;
  if (rc == KO_OK) rc = ko_variant_get_int64(v, n);
  ko_variant_release(v);
  return rc;
}

/* The server doubles the number it is sent. */
static int double_it(ko_msgbus_server_t *server, ko_message_t *request, void *data,
                     ko_msgbus_client_request_t *client_request) {
  ko_variant_t *answer = NULL;
  ko_message_t *reply = NULL;
  int64_t n = 0;
  (void)server;
  (void)data;
  if (payload_number(request, &n) != KO_OK) {
    return ko_msgbus_server_client_request_post_result(client_request, KO_ERROR_BAD_ARGUMENT, NULL);
  }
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
  if (number_request(21, &request) != 0) return 1;
  rc = ko_msgbus_send(endpoint, request, &reply);
  if (rc != KO_OK || reply == NULL) {
    fprintf(stderr, "request answered %d\n", rc);
    return 1;
  }
  if (payload_number(reply, &answer) != 0) return 1;
  printf("  request 21 to example.doubler.service: reply %lld\n", (long long)answer);
  ko_message_release(reply);
  ko_message_release(request);

  CHECK(ko_msgbus_subscriber_create(bus, &subscriber));
  CHECK(ko_msgbus_subscriber_register(subscriber, "example\\.policy\\..*", on_publication, &seen));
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
  sleep_ms(100);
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

/* ---- across processes ---- */

/* Copies a file; 0 on success. */
static int copy_file(const char *from, const char *to, mode_t mode) {
  char buf[65536];
  ssize_t n = 0;
  int rc = 0;
  int in = open(from, O_RDONLY);
  int out = in >= 0 ? open(to, O_WRONLY | O_CREAT | O_TRUNC, mode) : -1;
  if (in < 0 || out < 0) rc = 1;
  while (rc == 0 && (n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, (size_t)n) != n) rc = 1;
  if (n < 0) rc = 1;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) rc = 1;
  return rc;
}

/* The tree a bus process expects below KO_SYSROOT: the agent configuration
 * naming the data path (whose ".msgbus" folder holds the discovery file) and
 * the folder of the crypto library that authenticates peers, the
 * certificate and CRL stores holding the CA that signed the programs'
 * signature files, and the broker where buses know it by, with its
 * signature file beside it. */
static int make_agent_tree(const char *root) {
  char path[512];
  FILE *f = NULL;
  const char *dirs[] = {"/etc",           "/etc/ko.d",         "/etc/ko.d/ORXAGENT3000",
                        "/data",          "/data/.msgbus",     "/data/certstore",
                        "/data/crlstore", "/data/keystore",    "/opt",
                        "/opt/Quarno",    "/opt/Quarno/agent", "/opt/Quarno/agent/bin"};
  for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
    snprintf(path, sizeof path, "%s%s", root, dirs[i]);
    if (mkdir(path, 0755) != 0) return 1;
  }
  snprintf(path, sizeof path, "%s/etc/ko.d/ORXAGENT3000/config.xml", root);
  f = fopen(path, "w");
  if (f == NULL) return 1;
  fprintf(f,
          "<Config><InstallPath>%s/opt/Quarno/agent</InstallPath><DataPath>%s/data</DataPath>"
          "<RuntimeSdkPath>%s</RuntimeSdkPath></Config>\n",
          root, root, KO_CRYPTO_DIR);
  if (fclose(f) != 0) return 1;
  snprintf(path, sizeof path, "%s/data/certstore/ca.pem", root);
  if (copy_file(KO_PKI_DIR "/ca.pem", path, 0644) != 0) return 1;
  snprintf(path, sizeof path, "%s/data/crlstore/ca.crl", root);
  if (copy_file(KO_PKI_DIR "/crl.pem", path, 0644) != 0) return 1;
  snprintf(path, sizeof path, "%s/opt/Quarno/agent/bin/kosvc", root);
  if (copy_file(KO_BROKER_PATH, path, 0755) != 0) return 1;
  snprintf(path, sizeof path, "%s/opt/Quarno/agent/bin/ko_msgbus_auth.sig", root);
  return copy_file(KO_PKI_DIR "/broker/ko_msgbus_auth.sig", path, 0644);
}

/* Whether the discovery file names the broker with this pid. */
static int broker_announced(const char *root, pid_t broker) {
  char path[512];
  char text[512];
  char mark[64];
  size_t n = 0;
  FILE *f = NULL;
  snprintf(path, sizeof path, "%s/data/.msgbus/config.ini", root);
  f = fopen(path, "r");
  if (f == NULL) return 0;
  n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  snprintf(mark, sizeof mark, "msgbus_broker_pid=%ld", (long)broker);
  return strstr(text, mark) != NULL;
}

/* Starts program; its output goes to log when that is not NULL. */
static pid_t spawn(const char *program, char *const argv[], const char *log) {
  pid_t pid = fork();
  if (pid == 0) {
    if (log != NULL) {
      int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execv(program, argv);
    _exit(127);
  }
  return pid;
}

static int g_peer_done = 0;

static int peer_on_publication(const char *topic, ko_message_t *message, void *data) {
  (void)message;
  (void)data;
  /* The client publishes until this process has exited: report the first. */
  if (__atomic_exchange_n(&g_peer_done, 1, __ATOMIC_ACQ_REL) == 0) {
    printf("  [peer %ld] publication \"%s\" received\n", (long)getpid(), topic);
    fflush(stdout);
  }
  return 0;
}

static int peer_double_it(ko_msgbus_server_t *server, ko_message_t *request, void *data,
                          ko_msgbus_client_request_t *client_request) {
  printf("  [peer %ld] request received from another process\n", (long)getpid());
  fflush(stdout);
  return double_it(server, request, data, client_request);
}

int run_bus_peer(const char *root) {
  ko_msgbus_t *bus = NULL;
  ko_msgbus_server_t *server = NULL;
  ko_msgbus_subscriber_t *subscriber = NULL;
  setenv("KO_SYSROOT", root, 1);
  CHECK(ko_msgbus_create("EXAMPLE2000", &bus));
  CHECK(ko_msgbus_start(bus));
  CHECK(ko_msgbus_server_create(bus, "example.doubler.service", &server));
  CHECK(ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC));
  CHECK(ko_msgbus_server_start(server, peer_double_it, NULL));
  CHECK(ko_msgbus_subscriber_create(bus, &subscriber));
  CHECK(ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC));
  CHECK(ko_msgbus_subscriber_register(subscriber, "example\\.policy\\..*", peer_on_publication,
                                      NULL));
  /* Serve until the publication came, or give up after 30 s. */
  for (int i = 0; i < 300 && !__atomic_load_n(&g_peer_done, __ATOMIC_ACQUIRE); ++i) sleep_ms(100);
  sleep_ms(200); /* let the reply of a request in flight go out */
  ko_msgbus_subscriber_unregister(subscriber);
  ko_msgbus_subscriber_release(subscriber);
  ko_msgbus_server_stop(server);
  ko_msgbus_server_release(server);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  return __atomic_load_n(&g_peer_done, __ATOMIC_ACQUIRE) ? 0 : 1;
}

/* Client half: asks the peer's server (found through the broker) until it
 * answers, then publishes until the peer has seen the publication. */
static int client_and_publisher(pid_t peer) {
  ko_msgbus_t *bus = NULL;
  ko_msgbus_endpoint_t *endpoint = NULL;
  ko_message_t *request = NULL;
  ko_message_t *reply = NULL;
  int64_t answer = 0;
  int rc = -1;
  int status = 0;
  int exited = 0;

  CHECK(ko_msgbus_create("EXAMPLE1000", &bus));
  CHECK(ko_msgbus_start(bus));
  CHECK(ko_msgbus_endpoint_create(bus, "example.doubler.service", NULL, &endpoint));
  CHECK(ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC));
  CHECK(ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, 2000));
  if (number_request(50, &request) != 0) return 1;
  /* The peer registers its server with the broker as it starts: until then
   * the name is not known. */
  for (int i = 0; i < 40 && rc != KO_OK; ++i) {
    rc = ko_msgbus_send(endpoint, request, &reply);
    if (rc != KO_OK) {
      ko_message_release(reply);
      reply = NULL;
      sleep_ms(250);
    }
  }
  ko_message_release(request);
  if (rc != KO_OK || reply == NULL) {
    fprintf(stderr, "request across processes answered %d\n", rc);
    return 1;
  }
  if (payload_number(reply, &answer) != 0) return 1;
  printf("  [client %ld] request 50 to example.doubler.service: reply %lld\n", (long)getpid(),
         (long long)answer);
  fflush(stdout);
  ko_message_release(reply);

  for (int i = 0; i < 100 && !exited; ++i) {
    ko_message_t *note = NULL;
    CHECK(ko_message_create(&note));
    CHECK(ko_msgbus_publish(bus, "example.policy.updated", KO_MSGBUS_REACH_OUTPROC, note));
    ko_message_release(note);
    sleep_ms(200);
    exited = waitpid(peer, &status, WNOHANG) == peer;
  }
  ko_msgbus_endpoint_release(endpoint);
  ko_msgbus_stop(bus, 1);
  ko_msgbus_release(bus);
  if (!exited) {
    fprintf(stderr, "the peer never saw the publication\n");
    kill(peer, SIGKILL);
    waitpid(peer, &status, 0);
    return 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int demo_bus_across_processes(const char *self) {
  /* Short: socket paths below it must fit a unix socket address. */
  char root[] = "/tmp/kexXXXXXX";
  char cmd[128];
  pid_t broker = -1;
  pid_t peer = -1;
  int status = 0;
  int rc = 1;

  printf("message bus across processes\n");
  fflush(stdout);
  if (mkdtemp(root) == NULL || make_agent_tree(root) != 0) return 1;
  setenv("KO_SYSROOT", root, 1);

  {
    char log[128];
    char program[128];
    char *argv[] = {"kosvc", NULL};
    snprintf(log, sizeof log, "%s/broker.log", root);
    snprintf(program, sizeof program, "%s/opt/Quarno/agent/bin/kosvc", root);
    broker = spawn(program, argv, log);
  }
  for (int i = 0; i < 100 && broker > 0 && !broker_announced(root, broker); ++i) sleep_ms(100);
  if (broker > 0 && broker_announced(root, broker)) {
    printf("  broker %ld started; the discovery file names it\n", (long)broker);
    fflush(stdout);
    {
      char *argv[] = {(char *)self, "--bus-peer", root, NULL};
      peer = spawn(self, argv, NULL);
    }
    if (peer > 0) rc = client_and_publisher(peer);
  } else {
    fprintf(stderr, "the broker did not announce itself\n");
  }

  if (broker > 0) {
    kill(broker, SIGTERM);
    waitpid(broker, &status, 0);
    printf("  broker stopped (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  unsetenv("KO_SYSROOT");
  snprintf(cmd, sizeof cmd, "rm -rf -- '%s'", root);
  if (system(cmd) != 0) rc = 1;
  return rc;
}
