/* Fetching a file over HTTP on an event loop with the network library. The
 * server is a thread of this program that answers one request on 127.0.0.1. */
#include "network_demo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ko/ko_event_loop.h>
#include <ko/ko_network.h>
#include <ko/ko_stream.h>

#include "example_check.h"

/* Fetches a short text over HTTP from a one-request server thread and checks that it arrives
   unchanged. demo_network opens the listening socket, starts serve_one on it, then sends a request
   and runs the event loop on its own thread. The loop goes on until on_done records the outcome in
   a struct fetch and stops the client service; only then are the thread joined and the body
   compared with file_text, the text both sides share. */
static const char file_text[] = "agent policy 42: collect inventory every 60 minutes\n";

/* Answers one request on the listening socket with file_text. */
static void *serve_one(void *arg) {
  int listener = *(int *)arg;
  char request[2048];
  char head[128];
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return NULL;
  /* The request ends with an empty line; this one has no body. */
  size_t got = 0;
  /* A request may arrive in several reads, so they are gathered until the empty line shows up. One
     byte stays reserved for the terminator strstr needs, which limits the request to 2047 bytes. */
  while (got < sizeof request - 1) {
    ssize_t n = read(fd, request + got, sizeof request - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    request[got] = '\0';
    if (strstr(request, "\r\n\r\n")) break;
  }
  /* The length is that of the text without its terminator, 52 bytes here, and must match what the
     second write sends. */
  snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
           strlen(file_text));
  if (write(fd, head, strlen(head)) < 0 || write(fd, file_text, strlen(file_text)) < 0)
    perror("write");
  close(fd);
  return NULL;
}

struct fetch {
  ko_net_client_service_t *service;
  int status;
  long code;
};

static void on_done(int status, long code, void *data, ko_url_request_t *request) {
  struct fetch *f = data;
  (void)request;
  f->status = status;
  f->code = code;
  /* Nothing else is waiting: stopping the service lets the loop end. */
  ko_net_client_service_stop(f->service);
}

int demo_network(void) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  pthread_t server;
  char url[64];
  ko_event_loop_t *loop = NULL;
  ko_url_request_t *request = NULL;
  ko_stream_t *body = NULL;
  ko_url_request_streams_t streams;
  struct fetch f = {NULL, 0, 0};
  const void *data = NULL;
  size_t size = 0;

  printf("network request\n");
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  /* Zeroing leaves the port at 0, so bind lets the system pick a free one; getsockname then puts
     the real port into addr for the URL. */
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
    perror("server socket");
    return 1;
  }
  /* The socket already listens, so a connection made before the thread reaches accept waits in the
     backlog. */
  if (pthread_create(&server, NULL, serve_one, &listener) != 0) return 1;
  snprintf(url, sizeof url, "http://127.0.0.1:%d/policy.txt", ntohs(addr.sin_port));

  /* The loop runs on this thread; requests are sent from it. */
  CHECK(ko_event_loop_create(&loop));
  CHECK(ko_event_loop_start(loop));
  CHECK(ko_net_client_service_create(loop, &f.service));
  CHECK(ko_net_client_service_start(f.service));
  CHECK(ko_url_request_create(f.service, url, &request));
  CHECK(
      ko_url_request_set_option(request, KO_URL_REQUEST_OPTION_TYPE, KO_URL_REQUEST_TYPE_DOWNLOAD));
  CHECK(ko_memory_stream_create(NULL, 0, &body));
  streams.input = NULL;
  streams.output = body;
  CHECK(ko_url_request_set_io_callback(request, &streams));
  /* on_done writes through this pointer, so f must stay alive until the loop has returned. */
  CHECK(ko_url_request_send(request, on_done, &f));
  CHECK(ko_event_loop_run(loop));
  /* Joined before the close, so the descriptor is not closed while serve_one may still be using
     it. */
  pthread_join(server, NULL);
  close(listener);

  CHECK(ko_memory_stream_get_data(body, &data, &size));
  printf("  GET %s -> status %d, HTTP %ld, %zu bytes: %.*s", url, f.status, f.code, size, (int)size,
         (const char *)data);
  /* The sizes are compared first, so memcmp runs only when both buffers hold that many bytes. The
     result is taken before the body stream is released. */
  int ok = f.status == KO_ERROR_NETWORK_REQUEST_SUCCEEDED && f.code == 200 &&
           size == strlen(file_text) && memcmp(data, file_text, size) == 0;
  CHECK(ko_url_request_release(request));
  CHECK(ko_stream_release(body));
  CHECK(ko_net_client_service_release(f.service));
  CHECK(ko_event_loop_release(loop));
  if (!ok) {
    fprintf(stderr, "the fetched file is not what the server sent\n");
    return 1;
  }
  return 0;
}
