// HTTP and HTTPS transfers, synchronous and on the loop, against the local
// test server: bodies, status codes, uploads, time-outs, cancellation,
// progress, request lifetime and the service's own checks.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <string>
#include <vector>

#include "net_test_support.h"

using nettest::Bodies;
using nettest::HttpServer;
using nettest::NetFixture;
using nettest::Outcome;
using nettest::pattern;
using nettest::TempDir;

namespace {

// Runs HTTP and HTTPS requests through the client service against a local server, and checks both
// what the caller received and, where the request itself matters, what the server logged. The
// usual path is request(), options and callbacks, send(), then run(n), which drives the loop until
// n more final callbacks have come; synchronous tests judge the return value instead. Streams and
// watch structs belong to the test and are reached through plain pointers, so they must outlive
// the transfer. The folder is declared before the server because the server's constructor uses it.
struct Http : NetFixture {
  TempDir dir;
  HttpServer server{dir};
};

// User data of tests that watch a transfer from its callbacks.
struct Watch : Outcome {
  ko_url_request_t *request = nullptr;
  std::vector<double> downloaded;
  std::vector<double> totals;
  // Counted from 1; the default of -1 matches no call, so nothing is cancelled.
  // HostNamesAreResolvedOnTheLoop uses the field as a plain counter instead.
  int cancel_at_call = -1;
};

// Stores the report first and compares afterwards, so with cancel_at_call at 2 the second report
// is kept and then cancels. The return value stays 0 even then, which leaves ko_url_request_cancel
// as the only thing that ends the transfer.
int record_progress(void *data, double dltotal, double dlnow, double, double) {
  auto *w = static_cast<Watch *>(data);
  w->totals.push_back(dltotal);
  w->downloaded.push_back(dlnow);
  if (static_cast<int>(w->downloaded.size()) == w->cancel_at_call) {
    EXPECT_EQ(KO_OK, ko_url_request_cancel(w->request));
  }
  return 0;
}

TEST_F(Http, AsyncDownloadIsByteExactWithRunningProgress) {
  const size_t size = 300000;
  ko_url_request_t *r = request(server.url("/bytes/" + std::to_string(size)));
  Bodies bodies;
  ASSERT_EQ(KO_OK, ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1));
  ASSERT_EQ(KO_OK, ko_url_request_set_io_callback(r, &bodies.streams));
  ASSERT_EQ(KO_OK, ko_url_request_set_progress_callback(r, record_progress));
  Watch w;
  send(r, &w);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, w.status);
  EXPECT_EQ(200, w.code);
  EXPECT_EQ(1, w.calls);
  EXPECT_TRUE(bodies.received() == pattern(0, size));
  // Has to stop the test on failure, because back() on an empty vector is undefined. The totals
  // grow in step with this vector, so the one check covers both.
  ASSERT_FALSE(w.downloaded.empty());
  EXPECT_EQ(static_cast<double>(size), w.downloaded.back());
  // Equal neighbours are allowed: a report may repeat the last total, but it may not go back.
  for (size_t i = 1; i < w.downloaded.size(); ++i) EXPECT_LE(w.downloaded[i - 1], w.downloaded[i]);
  EXPECT_EQ(static_cast<double>(size), w.totals.back());
  int state = -1;
  ASSERT_EQ(KO_OK, ko_url_request_query_state(r, &state));
  EXPECT_EQ(KO_URL_REQUEST_STATE_DONE, state);
  // The request keeps the response code after the transfer, so it can be asked for outside the
  // final callback too.
  long code = 0;
  ASSERT_EQ(KO_OK, ko_url_request_query_current_response_code(r, &code));
  EXPECT_EQ(200, code);
}

TEST_F(Http, StatusCodesAndRedirectsOnTheLoop) {
  struct Case {
    std::string path;
    long code;
    std::string body;
  } cases[] = {{"/status/404", 404, "status 404"},
               {"/status/500", 500, "status 500"},
               {"/redirect/1000", 200, pattern(0, 1000)},
               {"/status/202", 202, "status 202"}};
  // Both vectors get their full size at once and are not resized later: the requests hold pointers
  // to the elements, and a reallocation would leave them dangling.
  std::vector<Bodies> bodies(4);
  std::vector<Outcome> outs(4);
  for (size_t i = 0; i < 4; ++i) {
    ko_url_request_t *r = request(server.url(cases[i].path));
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
    ko_url_request_set_io_callback(r, &bodies[i].streams);
    send(r, &outs[i]);
  }
  run(4);
  for (size_t i = 0; i < 4; ++i) {
    // Completed whatever the response code; judging it is the caller's.
    EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, outs[i].status) << cases[i].path;
    EXPECT_EQ(cases[i].code, outs[i].code) << cases[i].path;
    EXPECT_EQ(cases[i].body, bodies[i].received()) << cases[i].path;
  }
}

// The synchronous send has no final callback to pass a code to, so it turns the response into
// success or failure itself. A 404 fails, and a 202 passes for type 0 but not for type 1, the same
// rule that ko_url_request_get_result shows in ServiceAndRequestChecks.
TEST_F(Http, SyncTransfersJudgeTheResponse) {
  struct Case {
    std::string path;
    int type;
    int want;
  } cases[] = {{"/bytes/70000", 1, KO_ERROR_NETWORK_REQUEST_SUCCEEDED},
               {"/status/404", 1, KO_ERROR_NETWORK_REQUEST_FAILED},
               {"/status/202", 1, KO_ERROR_NETWORK_REQUEST_FAILED},
               {"/status/202", 0, KO_ERROR_NETWORK_REQUEST_SUCCEEDED}};
  for (const Case &c : cases) {
    ko_url_request_t *r = request(server.url(c.path));
    Bodies bodies;
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, c.type);
    ko_url_request_set_io_callback(r, &bodies.streams);
    EXPECT_EQ(c.want, ko_url_request_sync_send(r, nullptr)) << c.path;
    if (c.path == "/bytes/70000") {
      EXPECT_TRUE(bodies.received() == pattern(0, 70000));
    }
  }
}

TEST_F(Http, BracesReachTheServerEscaped) {
  ko_url_request_t *r = request(server.url("/echo/{id}/a b"));
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  // Looks at the server's log because only the path as sent shows the escaping: the braces become
  // %7B and %7D, the space becomes %20, and the slashes stay.
  EXPECT_NE(std::string::npos, server.log().find("\"path\": \"/echo/%7Bid%7D/a%20b\""));
}

TEST_F(Http, RangeDownloadsGetThePartAsked) {
  ko_url_request_t *r = request(server.url("/bytes/5000"));
  Bodies bodies;
  // An end of 0 leaves the range open, so the header reads "bytes=100-" and the 5000-byte resource
  // yields its last 4900 bytes.
  ko_url_range_info_t range = {100, 0};
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ASSERT_EQ(KO_OK, ko_url_request_set_range_info(r, &range));
  // A partial answer to a range request is the transfer's success.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, ko_url_request_sync_send(r, nullptr));
  long code = 0;
  ko_url_request_query_current_response_code(r, &code);
  EXPECT_EQ(206, code);
  EXPECT_TRUE(bodies.received() == pattern(100, 5000));
  EXPECT_NE(std::string::npos, server.log().find("\"Range\": \"bytes=100-\""));
}

// The body is the post fields followed by the stream, under one declared length: "0123456789" and
// "abcde" give 10 + 5 = 15 bytes. The server echoes the body, so the output stream shows what
// arrived, and its log shows the method and the length.
TEST_F(Http, UploadedBodiesArriveExactlyAsDeclared) {
  struct Case {
    int type;
    const char *post_fields;
    std::string stream;
    const char *method;
  } cases[] = {
      {0, nullptr, pattern(0, 200000), "POST"},
      {3, "0123456789", "abcde", "POST"},  // one body of 15 bytes
      {3, "only-fields", "", "POST"},
      {4, "k=v", "", "DELETE"},
  };
  for (const Case &c : cases) {
    ko_url_request_t *r = request(server.url("/echo"));
    Bodies bodies(c.stream);
    // An empty stream string stands for a request with no input stream at all. Both pointers are
    // cleared: the one in bodies so that its destructor does not release the stream again, the one
    // in streams so that the request does not read a released stream.
    if (c.stream.empty()) {
      ko_stream_release(bodies.input);
      bodies.input = nullptr;
      bodies.streams.input = nullptr;
    }
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, c.type);
    ko_url_request_set_io_callback(r, &bodies.streams);
    if (c.post_fields) ko_url_request_set_post_fields(r, c.post_fields);
    Outcome out;
    send(r, &out);
    // Each round runs to its end before the next starts, which lets bodies and out live inside the
    // loop body.
    run(1);
    std::string want = std::string(c.post_fields ? c.post_fields : "") + c.stream;
    EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
    EXPECT_EQ(200, out.code);
    EXPECT_TRUE(bodies.received() == want) << "type " << c.type;
    std::string expect = "\"method\": \"" + std::string(c.method) + "\"";
    EXPECT_NE(std::string::npos, server.log().find(expect)) << c.method;
    EXPECT_NE(std::string::npos,
              server.log().find("\"Content-Length\": \"" + std::to_string(want.size()) + "\""));
  }
}

// A stream whose read fails half-way: the upload is aborted, not sent as a
// shorter, complete-looking body.
struct FailingStream {
  // Must stay the first member, because failing_read casts the stream pointer it gets back to the
  // whole struct.
  ko_stream_t base;
  size_t left;
};

// Hands out the remaining bytes and then fails. With 1000 left and reads of 400, the calls give
// 400, 400 and 200 bytes, and the fourth returns the error.
int failing_read(ko_stream_t *s, void *buffer, size_t length, size_t *count) {
  auto *f = reinterpret_cast<FailingStream *>(s);
  if (f->left == 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  size_t n = length < f->left ? length : f->left;
  memset(buffer, 'z', n);
  f->left -= n;
  *count = n;
  return KO_OK;
}
// Announces 100000 bytes although only 1000 can be read, so the failure comes in the middle of the
// declared body.
int failing_size(ko_stream_t *, uint64_t *size) {
  *size = 100000;
  return KO_OK;
}
const ko_stream_methods_t failing_methods = {failing_read, nullptr, nullptr, failing_size, nullptr};

TEST_F(Http, AReadFailureAbortsTheUpload) {
  ko_url_request_t *r = request(server.url("/echo"));
  FailingStream in = {{&failing_methods}, 1000};
  Bodies bodies;
  // Only the pair seen by the request gets this stream. It lives on the test's stack, so
  // bodies.input, which Bodies owns, is not pointed at it.
  bodies.streams.input = &in.base;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 0);
  ko_url_request_set_io_callback(r, &bodies.streams);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, ko_url_request_sync_send(r, nullptr));
  EXPECT_EQ("", bodies.received());
}

TEST_F(Http, AStalledResponseTimesOut) {
  ko_url_request_t *r = request(server.url("/stall"));
  Bodies bodies;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TOTAL_TIMEOUT, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  Outcome out;
  send(r, &out);
  // The watchdog's 15 seconds leave the request's own time-out room to fire first.
  run(1, 15);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, out.status);
  // Code 28 is libcurl's CURLE_OPERATION_TIMEDOUT. The status alone would not tell a time-out from
  // another failure.
  EXPECT_TRUE(capture.contains("curl error <28>"));
}

TEST_F(Http, CancelFromTheProgressCallbackEndsTheTransfer) {
  ko_url_request_t *r = request(server.url("/bytes/3000000"));
  Bodies bodies;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_progress_callback(r, record_progress);
  Watch w;
  w.request = r;
  // The second report cancels, long before 3000000 bytes can have been delivered, so the transfer
  // is surely cut short rather than finished.
  w.cancel_at_call = 2;
  send(r, &w);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_ABORTED, w.status);
  // A cancelled request has no response code to report, even if the server had already answered
  // with one.
  EXPECT_EQ(-1, w.code);
  EXPECT_EQ(1, w.calls);
  EXPECT_EQ(2u, w.downloaded.size());  // nothing more reached the caller
  EXPECT_LT(bodies.received().size(), 3000000u);
  int state = -1;
  ko_url_request_query_state(r, &state);
  EXPECT_EQ(KO_URL_REQUEST_STATE_CANCELLED, state);
  // Cancelling what is already over changes nothing.
  EXPECT_EQ(KO_OK, ko_url_request_cancel(r));
  ko_url_request_query_state(r, &state);
  EXPECT_EQ(KO_URL_REQUEST_STATE_CANCELLED, state);
}

// What a connect callback saw of its transfer, and what it answers.
struct ConnectWatch : Outcome {
  int answer = 0;
  int connect_calls = 0;
  size_t output_at_connect = 0;
  // Stays -1 until the first progress call; note_state then fills it once and later calls leave it
  // alone.
  int state_at_first_data = -1;
  ko_url_request_t *request = nullptr;
  const Bodies *bodies = nullptr;
};

int answer_connect(void *data, ko_url_request_t *) {
  auto *w = static_cast<ConnectWatch *>(data);
  ++w->connect_calls;
  // Measures the output at the moment of the call, since a count taken after the transfer could
  // not show that the callback came before the data.
  w->output_at_connect = w->bodies->received().size();
  return w->answer;
}

int note_state(void *data, double, double, double, double) {
  auto *w = static_cast<ConnectWatch *>(data);
  if (w->state_at_first_data < 0) ko_url_request_query_state(w->request, &w->state_at_first_data);
  return 0;
}

#if !defined(_WIN32)
// Holds the loop thread from the moment the request has gone out (the trace
// of its headers) until the server has answered and closed the connection,
// as a busy machine may. On a connection kept from an earlier transfer,
// libcurl then sends the request and reads the whole response within one
// call and never asks for a watcher on the socket.
void hold_until_answered(void *context, const std::string &module, const std::string &text) {
  int *fd = static_cast<int *>(context);
  int n = -1;
  // Only a newly opened socket is announced by this line. The second request reuses the first
  // one's connection and opens none, so the number is kept in the test's variable from one
  // transfer to the next.
  if (sscanf(text.c_str(), "curl open socket callback, socket %d", &n) == 1) *fd = n;
  if (module == "curl" && text.find("snd head") != std::string::npos && *fd >= 0) {
    // POLLRDHUP reports that the peer has closed its sending side, which happens here because the
    // request asks for "Connection: close". Waiting for readable data alone could return before
    // the whole response is there.
    pollfd p = {*fd, POLLRDHUP, 0};
    poll(&p, 1, 30000);  // hang guard only: the outcome is what is checked
  }
}

// A transfer whose final callback sends the next request.
struct Chain {
  NetFixture *fixture;
  ko_url_request_t *next;
  Outcome *next_outcome;
  int first_status;
};

// Runs as the first transfer's final callback, when its connection is free to be used again, and
// submits the next request from inside the loop. It does not go through NetFixture::on_final, so
// the fixture does not count it.
void send_next(int status, long, void *data, ko_url_request_t *) {
  auto *c = static_cast<Chain *>(data);
  c->first_status = status;
  c->fixture->send(c->next, c->next_outcome);
}
#endif

// The connect callback runs once, after the connection is made and before
// any byte of the response; a refusal ends the request before any data.
TEST_F(Http, TheConnectCallbackDecidesBeforeAnyData) {
  enum Mode { on_loop, sync, on_loop_without_watcher };
  const struct {
    const char *name;
    Mode mode;
    int answer;
  } cases[] = {
    {"on the loop, refused", on_loop, 1},
    {"on the loop, accepted", on_loop, 0},
    {"synchronous, refused", sync, 1},
    {"synchronous, accepted", sync, 0},
#if !defined(_WIN32)
    {"answered within one call, refused", on_loop_without_watcher, 1},
    {"answered within one call, accepted", on_loop_without_watcher, 0},
#endif
  };
  const size_t size = 4000;
  for (const auto &c : cases) {
#if !defined(_WIN32)
    // Fresh for each case, so the hold does not wait on a socket number left from an earlier
    // round.
    int socket_fd = -1;
#endif
    SCOPED_TRACE(c.name);
    ko_url_request_t *r = request(server.url("/bytes/" + std::to_string(size)));
    Bodies bodies;
    ConnectWatch w;
    w.answer = c.answer;
    w.request = r;
    w.bodies = &bodies;
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
    ko_url_request_set_io_callback(r, &bodies.streams);
    ko_url_request_set_connect_callback(r, answer_connect);
    ko_url_request_set_progress_callback(r, note_state);
    int status;
    if (c.mode == sync) {
      status = ko_url_request_sync_send(r, &w);
    } else {
#if !defined(_WIN32)
      if (c.mode == on_loop_without_watcher) {
        // The hold is triggered by the trace of the sent headers, so without this option it would
        // not happen.
        ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TRACE, 1);
        ko_url_request_add_custom_header(r, "Connection", "close");
        // Set before the first request goes out, because the line that names the socket belongs to
        // that transfer.
        capture.on_line(hold_until_answered, &socket_fd);
        // An earlier transfer leaves its connection open; the request is
        // sent on it from that transfer's final callback.
        ko_url_request_t *first = request(server.url("/bytes/10"));
        ko_url_request_set_option(first, KO_URL_REQUEST_OPTION_TYPE, 1);
        Chain chain = {this, r, &w, -1};
        ASSERT_EQ(KO_OK, ko_url_request_send(first, send_next, &chain));
        // Waits for one callback although two requests run: only the chained one ends in the
        // fixture's counting callback. The chain object has to live until then.
        run(1);
        EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, chain.first_status);
      } else {
        send(r, &w);
        run(1);
      }
#else
      send(r, &w);
      run(1);
#endif
      // Done while no transfer runs and before socket_fd goes out of scope, since the watch holds
      // a pointer to it.
      capture.on_line(nullptr);
      EXPECT_EQ(1, w.calls);
      status = w.status;
    }
    long code = 0;
    int state = -1;
    ko_url_request_query_current_response_code(r, &code);
    ko_url_request_query_state(r, &state);
    EXPECT_EQ(1, w.connect_calls);
    EXPECT_EQ(0u, w.output_at_connect);
    if (c.answer != 0) {
      EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_ABORTED, status);
      EXPECT_EQ(-1, code);
      // The final callback is what fills w.code, and a synchronous send makes no such call; there
      // only the code asked from the request can be checked.
      if (c.mode != sync) {
        EXPECT_EQ(-1, w.code);
      }
      EXPECT_EQ(0u, bodies.received().size());
      EXPECT_EQ(KO_URL_REQUEST_STATE_CANCELLED, state);
    } else {
      EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, status);
      EXPECT_EQ(200, code);
      EXPECT_TRUE(bodies.received() == pattern(0, size));
      // Progress is first reported after the connect callback has accepted, so the request already
      // counts as connected by then.
      EXPECT_EQ(KO_URL_REQUEST_STATE_CONNECTED, w.state_at_first_data);
      EXPECT_EQ(KO_URL_REQUEST_STATE_DONE, state);
    }
  }
}

int accept_connection(void *data, ko_url_request_t *) {
  ++static_cast<Watch *>(data)->cancel_at_call;
  return 0;
}

TEST_F(Http, HostNamesAreResolvedOnTheLoop) {
  // "localhost" goes through libcurl's resolver, whose socket is watched too.
  ko_url_request_t *r =
      request("http://localhost:" + std::to_string(server.port()) + "/bytes/4000");
  Bodies bodies;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_connect_callback(r, accept_connection);
  Watch w;
  // Replaces the default of -1, so that accept_connection counts calls from zero. No progress
  // callback is set here, so nothing reads the field as a cancel position.
  w.cancel_at_call = 0;
  send(r, &w);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, w.status);
  EXPECT_EQ(1, w.cancel_at_call);  // the connect callback ran once
  EXPECT_TRUE(bodies.received() == pattern(0, 4000));
}

TEST_F(Http, AnUnresolvedNameIsRetriedWithTheResolveOverride) {
  ko_url_request_t *r =
      request("http://agent-server.invalid:" + std::to_string(server.port()) + "/bytes/10");
  Bodies bodies;
  // Names under .invalid are reserved and do not resolve, so the first attempt has to fail. The
  // override maps this name and port to the loopback address, and its port must be the URL's for
  // the entry to apply.
  ko_url_resolve_info_t resolve = {"agent-server.invalid", server.port(), "127.0.0.1"};
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ASSERT_EQ(KO_OK, ko_url_request_set_resolve_info(r, &resolve));
  Outcome out;
  send(r, &out);
  // Both attempts belong to one request, so the caller sees a single final callback.
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_EQ(pattern(0, 10), bodies.received());
  // Success alone would not show how the name was reached; the log line proves that the retry took
  // place.
  EXPECT_TRUE(capture.contains("with the resolve information."));
}

TEST_F(Http, ManyConcurrentTransfersOnOneLoop) {
  const int count = 100;
  std::vector<Bodies> bodies(count);
  std::vector<Outcome> outs(count);
  for (int i = 0; i < count; ++i) {
    // Every size differs by its index, from 20000 to 20099 bytes, so bodies swapped between two
    // transfers would not match.
    ko_url_request_t *r = request(server.url("/bytes/" + std::to_string(20000 + i)));
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
    ko_url_request_set_io_callback(r, &bodies[i].streams);
    send(r, &outs[i]);
  }
  run(count, 60);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, outs[i].status) << i;
    EXPECT_TRUE(bodies[i].received() == pattern(0, 20000 + i)) << i;
  }
}

TEST_F(Http, StopEndsTransfersInFlight) {
  Outcome outs[2];
  for (Outcome &o : outs) send(request(server.url("/stall")), &o);
  // Stop from a timer once both transfers are under way.
  auto *t = new uv_timer_t;
  uv_timer_init(uv, t);
  t->data = this;
  // Fires once after 500 ms. The lambda captures nothing, as libuv takes a plain function pointer,
  // and finds the fixture through the handle's data.
  uv_timer_start(
      t, [](uv_timer_t *h) { ko_net_client_service_stop(static_cast<Http *>(h->data)->service); },
      500, 0);
  // The stop itself must produce both final callbacks, since the stalled responses do not finish
  // in time to do so.
  run(2);
  uv_close(reinterpret_cast<uv_handle_t *>(t),
           [](uv_handle_t *h) { delete reinterpret_cast<uv_timer_t *>(h); });
  for (Outcome &o : outs) {
    EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_ABORTED, o.status);
    EXPECT_EQ(1, o.calls);
  }
  EXPECT_TRUE(capture.contains("CURL request handler stopped"));
}

TEST_F(Http, RequestsAreReleasedOnlyWhenNotInFlight) {
  // Never sent: released at once.
  ko_url_request_t *fresh = nullptr;
  // Created without the fixture's request(), which would keep it for release at the end and so
  // release it twice.
  ASSERT_EQ(KO_OK, ko_url_request_create(service, server.url("/x").c_str(), &fresh));
  EXPECT_EQ(KO_OK, ko_url_request_release(fresh));

  // A submission that fails at set-up leaves a request that can go.
  ko_url_request_t *bad = nullptr;
  ASSERT_EQ(KO_OK, ko_url_request_create(service, "http://[fe80::1%zz]/", &bad));
  Outcome never;
  // The malformed address passes creation and is noticed only when the transfer is set up. The
  // error is returned at once and the callback does not run.
  EXPECT_EQ(KO_ERROR_NETWORK_BAD_URL, ko_url_request_send(bad, NetFixture::on_final, &never));
  EXPECT_EQ(0, never.calls);
  EXPECT_EQ(KO_OK, ko_url_request_release(bad));

  // In flight: release, send and restart are refused.
  ko_url_request_t *r = request(server.url("/bytes/10"));
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  Outcome out;
  send(r, &out);
  // The loop has not turned since send(), so the request is still in flight for these three
  // checks.
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_BUSY, ko_url_request_release(r));
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_BUSY, ko_url_request_send(r, NetFixture::on_final, &out));
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_BUSY, ko_url_request_restart(r));
  run(1);
  EXPECT_EQ(1, out.calls);
  // Done: restart sends it again with the same callback.
  EXPECT_EQ(KO_OK, ko_url_request_restart(r));
  run(1);
  // The restart reports into the same Outcome, so the count goes from 1 to 2 and out has to stay
  // alive past the first completion.
  EXPECT_EQ(2, out.calls);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
}

TEST_F(Http, TraceNeverShowsCredentials) {
  ko_url_request_t *r = request(server.url("/bytes/10"));
  ko_url_auth_info_t auth = {"hidden-token", "user", "pa55word", 1};
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TRACE, 1);
  // The token is sent in a header of the caller's own as well, so hiding only the Authorization
  // line would not be enough.
  ko_url_request_add_custom_header(r, "X-Token", "hidden-token");
  ko_url_request_set_url_auth_info(r, &auth);
  Outcome out;
  send(r, &out);
  run(1);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  std::vector<std::string> trace = capture.lines("curl");
  bool saw_sent = false;
  for (const std::string &line : trace) {
    EXPECT_EQ(std::string::npos, line.find("hidden-token")) << line;
    EXPECT_EQ(std::string::npos, line.find("dXNlcjpwYTU1d29yZA")) << line;  // user:pa55word
    if (line.find("snd head") != std::string::npos) saw_sent = true;
  }
  // Shows that the sent headers were traced at all; otherwise the checks in the loop would hold
  // for an empty trace.
  EXPECT_TRUE(saw_sent);
  // The server did get both.
  EXPECT_NE(std::string::npos, server.log().find("hidden-token"));
  EXPECT_NE(std::string::npos, server.log().find("Basic dXNlcjpwYTU1d29yZA=="));
}

#if !defined(_WIN32)  // the certificate is made by the openssl command of a Linux shell
TEST_F(Http, HttpsWithACertificateMadeAtTestTime) {
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  HttpServer tls(dir, "https", cert, key);
  // The certificate is self-signed, so the same file serves the client as its CA file.
  ko_url_ssl_info_t ssl = {cert.c_str()};
  ko_url_request_t *r = request(tls.url("/bytes/50000", "https"));
  Bodies bodies;
  ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, 1);
  ko_url_request_set_io_callback(r, &bodies.streams);
  ko_url_request_set_ssl_info(r, &ssl);
  Outcome out;
  send(r, &out);
  // Without the CA file the server's certificate is not trusted.
  ko_url_request_t *untrusted = request(tls.url("/bytes/10", "https"));
  ko_url_request_set_option(untrusted, KO_URL_REQUEST_OPTION_TYPE, 1);
  Outcome refused;
  send(untrusted, &refused);
  run(2);
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_SUCCEEDED, out.status);
  EXPECT_TRUE(bodies.received() == pattern(0, 50000));
  EXPECT_EQ(KO_ERROR_NETWORK_REQUEST_FAILED, refused.status);
}
#endif

TEST_F(Http, ServiceAndRequestChecks) {
  ko_url_request_t *r = nullptr;
  // A unc URL is recognised but has no handler in this service, while gopher is not an accepted
  // scheme at all; the two errors keep these cases apart.
  EXPECT_EQ(KO_ERROR_NETWORK_NO_HANDLER, ko_url_request_create(service, "unc://h/s", &r));
  EXPECT_EQ(KO_ERROR_NETWORK_BAD_URL, ko_url_request_create(service, "gopher://h/", &r));
  EXPECT_EQ(KO_ERROR_BAD_ARGUMENT, ko_url_request_create(service, nullptr, &r));
  ko_url_request_handler_t *http = nullptr, *ftp = nullptr;
  ASSERT_EQ(KO_OK, ko_net_client_service_get_rh(service, 0, &http));
  ASSERT_EQ(KO_OK, ko_net_client_service_get_rh(service, 1, &ftp));
  // HTTP and FTP share one handler, so stopping it through either protocol stops both.
  EXPECT_EQ(http, ftp);
  EXPECT_EQ(KO_ERROR_NETWORK_SERVICE_STARTED, ko_net_client_service_release(service));

  r = request(server.url("/a"));
  EXPECT_EQ(KO_ERROR_UNSUPPORTED_VALUE, ko_url_request_set_option(r, 5, 1));
  // A request keeps the protocol it was created for: another HTTP URL is accepted, an FTP one is
  // not, even though the same handler serves both.
  EXPECT_EQ(KO_ERROR_NETWORK_BAD_URL, ko_url_request_set_url(r, "ftp://h/a"));
  EXPECT_EQ(KO_OK, ko_url_request_set_url(r, server.url("/b").c_str()));
  // A line break in the value would start a second header line, so the whole header is refused.
  EXPECT_EQ(KO_ERROR_BAD_ARGUMENT, ko_url_request_add_custom_header(r, "X-A", "v\r\nX-B: w"));
  char *encoded = nullptr;
  ASSERT_EQ(KO_OK, ko_url_request_get_encoded_payload(r, "a b&c", &encoded));
  EXPECT_STREQ("a%20b%26c", encoded);
  // The string comes from the library and goes back through it, not to free().
  EXPECT_EQ(KO_OK, ko_url_request_free_curl_string(r, encoded));

  struct {
    int type;
    long code;
    int want;
  } results[] = {{0, 202, 1}, {0, 200, 1}, {1, 202, 0}, {1, 200, 1}};
  // Type 0 accepts both 200 and 202, type 1 accepts 200 but not 202.
  for (auto &c : results) {
    ko_url_request_set_option(r, KO_URL_REQUEST_OPTION_TYPE, c.type);
    EXPECT_EQ(c.want, ko_url_request_get_result(r, c.code)) << c.type << " " << c.code;
  }
  ko_url_request_t *f = request("ftp://127.0.0.1/x");
  // FTP replies are judged by their own rule: 400 would be an error in HTTP but passes here, and
  // 550 does not.
  EXPECT_EQ(1, ko_url_request_get_result(f, 400));
  EXPECT_EQ(0, ko_url_request_get_result(f, 550));

  ko_url_connection_info_t *info = nullptr;
  ko_url_request_t *tls = request("https://srv:8443/p");
  ASSERT_EQ(KO_OK, ko_url_request_get_connection_info(tls, &info));
  EXPECT_EQ(8443, info->port);
  EXPECT_STREQ("srv", info->host);
  EXPECT_EQ(1, info->is_secure);
  ASSERT_EQ(KO_OK, ko_url_request_get_connection_info(f, &info));  // replaces the old one
  // A URL without a port gives 0, not the scheme's default, so a caller has to supply that itself.
  EXPECT_EQ(0, info->port);
  EXPECT_EQ(KO_OK, ko_url_request_release_connection_info(info));

  // Comes last because the checks above need a running service. Afterwards even a request that
  // already exists can no longer be asked for its state, and no new one can be created.
  ASSERT_EQ(KO_OK, ko_net_client_service_stop(service));
  int state = -1;
  EXPECT_EQ(KO_ERROR_NETWORK_HANDLER_NOT_STARTED, ko_url_request_query_state(r, &state));
  EXPECT_EQ(KO_ERROR_NETWORK_SERVICE_NOT_STARTED, ko_url_request_create(service, "http://a/", &r));
}

}  // namespace
