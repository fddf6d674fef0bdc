// Requests to a server of the same process: synchronous, asynchronous and
// one-way sends, statuses, time-outs, the bus stopping under waiting
// requests, the trust check, replies from the wrong origin, option codes and
// the threads callbacks run on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "msgbus/bus_fixture.h"

namespace kotest {
namespace {

using RequestTest = BusTest;

// Answers every request with its status table entry: "echo:<payload>".
Server::Handler echo(int status) {
  // The status is captured by value because the handler outlives this function call.
  return [status](ko_message_t *request, ko_msgbus_client_request_t *cr) {
    std::string text = "echo:" + payload_text(request);
    EXPECT_EQ(post(cr, status, text.c_str()), KO_OK);
  };
}

Message message_with(const char *text) {
  Message m = new_message();
  Variant v = str(text);
  ko_message_set_payload(m.get(), v.get());
  return m;
}

TEST_F(RequestTest, SyncSendGivesReplyStatusAndPayload) {
  // The status a handler posts becomes the return value of the send. 517 (0x205) comes back
  // unchanged, while 0x10005 comes back as 5, which is 0x10005 & 0xFFFF.
  struct Case {
    int posted;
    int expected;
  } cases[] = {{0, 0}, {12, 12}, {517, 517}, {0x10005, 5}};
  for (const Case &c : cases) {
    // Each pass creates and destroys its own server under the same name, so the name has to be
    // free again by the next pass.
    Server server(bus_, "svc.sync", echo(c.posted));
    ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.sync");
    Message m = message_with("ping");
    ko_message_t *reply = nullptr;
    EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), c.expected) << c.posted;
    // A reply arrives even when the returned status is not zero, so callers must look at the
    // pointer, not only at the status, to know whether there is something to release.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(payload_text(reply), "echo:ping");
    int type = 0;
    ko_message_get_message_type(reply, &type);
    EXPECT_EQ(type, KO_MESSAGE_TYPE_REPLY);
    ko_message_release(reply);
    ko_msgbus_endpoint_release(ep);
  }
}

// Where the asynchronous callback runs, by the endpoint's thread option.
TEST_F(RequestTest, AsyncCallbackRunsOnTheThreadItsOptionNames) {
  Server server(bus_, "svc.async", echo(0));
  const unsigned long io = io_thread_id(bus_);
  const unsigned long caller = this_thread_id();
  // Two values for each kind of thread: 0 and 0x0FFFFFFF both mean the pool, 0x20000000 and
  // 0x2FFFFFFF both mean the i/o thread. The top hex digit decides, and the lower 28 bits do not
  // change the outcome here.
  for (uint32_t option : {0u, 0x0FFFFFFFu, 0x20000000u, 0x2FFFFFFFu}) {
    struct Got {
      Latch done;
      int status = -1;
      std::string payload;
      unsigned long thread = 0;
    } got;
    ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.async");
    ASSERT_EQ(ko_msgbus_endpoint_setopt(ep, KO_MSGBUS_OPTION_THREAD, static_cast<int>(option)),
              KO_OK);
    Message m = message_with("a");
    ko_msgbus_request_t *request = nullptr;
    ASSERT_EQ(ko_msgbus_async_send(
                  ep, m.get(),
                  [](int status, ko_message_t *reply, void *data, ko_msgbus_request_t *) {
                    // The callback has no captures, so that it converts to a plain function
                    // pointer; everything it reports travels through the data pointer.
                    auto *g = static_cast<Got *>(data);
                    g->status = status;
                    g->payload = payload_text(reply);
                    g->thread = this_thread_id();
                    // The callback owns the reply it is given and has to release it.
                    if (reply != nullptr) ko_message_release(reply);
                    // Raised last, because the test thread reads the other fields without a lock
                    // as soon as this wakes it.
                    g->done.add();
                    return 0;
                  },
                  &got, &request),
              KO_OK);
    // The request keeps the endpoint: releasing it now frees nothing early.
    ko_msgbus_endpoint_release(ep);
    ASSERT_TRUE(got.done.wait_for(1));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.payload, "echo:a");
    if (option >= 0x20000000u) {
      EXPECT_EQ(got.thread, io) << std::hex << option;
    } else {
      // Neither the i/o thread nor the sender leaves only a pool thread.
      EXPECT_TRUE(got.thread != io && got.thread != caller) << std::hex << option;
    }
    ko_msgbus_request_release(request);
  }
}

TEST_F(RequestTest, ServerHandlerRunsOnTheThreadItsOptionNames) {
  const unsigned long io = io_thread_id(bus_);
  for (uint32_t option : {0u, 0x20000000u}) {
    // A plain variable is enough: the handler writes it before it posts, and the test reads it
    // only after the reply to that post has ended the send.
    unsigned long thread = 0;
    Server server(
        bus_, "svc.where",
        [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
          thread = this_thread_id();
          post(cr, 0);
        },
        [option](ko_msgbus_server_t *s) {
          EXPECT_EQ(ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD, static_cast<int>(option)),
                    KO_OK);
        });
    ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.where");
    Message m = new_message();
    ko_message_t *reply = nullptr;
    ASSERT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
    ko_message_release(reply);
    if (option == 0) {
      EXPECT_NE(thread, io);
    } else {
      EXPECT_EQ(thread, io);
    }
    ko_msgbus_endpoint_release(ep);
  }
}

// A side effect to know about: no thread option is set on this endpoint, yet after one synchronous
// send its next asynchronous callback arrives on the i/o thread. An endpoint explicitly set to 0
// gets its callbacks on the pool, as the test of the option values shows.
TEST_F(RequestTest, SyncSendLeavesTheEndpointOnTheIoThread) {
  Server server(bus_, "svc.io", echo(0));
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.io");
  Message m = new_message();
  ko_message_t *reply = nullptr;
  ASSERT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
  ko_message_release(reply);
  struct Got {
    Latch done;
    unsigned long thread = 0;
  } got;
  ko_msgbus_request_t *request = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int, ko_message_t *r, void *data, ko_msgbus_request_t *) {
                  static_cast<Got *>(data)->thread = this_thread_id();
                  if (r != nullptr) ko_message_release(r);
                  static_cast<Got *>(data)->done.add();
                  return 0;
                },
                &got, &request),
            KO_OK);
  ASSERT_TRUE(got.done.wait_for(1));
  EXPECT_EQ(got.thread, io_thread_id(bus_));
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(ep);
}

// A one-way send marks the caller's message, the server cannot answer it,
// and the same message sent again synchronously is a normal request.
TEST_F(RequestTest, OneWayThenSyncSendOfTheSameMessage) {
  Latch seen;
  std::atomic<int> oneway_posts{-1};
  Server server(bus_, "svc.oneway", [&](ko_message_t *request, ko_msgbus_client_request_t *cr) {
    // The handler sees the mark in the request's own flags, and so can tell the two sends of the
    // same message apart.
    if ((request->header.flags & KO_MESSAGE_FLAG_ONEWAY) != 0) {
      // Posting to a one-way request is not an error. It answers KO_OK, and the text goes nowhere.
      oneway_posts = post(cr, 0, "must not arrive");
    } else {
      post(cr, 0, "answer");
    }
    seen.add();
  });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.oneway", 2000);
  // The time-out bounds the second send: if the one-way mark stayed on the message, the handler
  // would take the branch above and the send would end with a time-out instead of "answer".
  Message m = new_message();
  ASSERT_EQ(ko_msgbus_send_and_forget(ep, m.get()), KO_OK);
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(oneway_posts.load(), KO_OK);
  on_io_thread(bus_, [] {});  // the one-way request has ended
  // The send writes into the caller's message. The low four bits of the flags hold the message
  // type and the next four the modifiers, so the two masks check each part separately.
  EXPECT_EQ(m->header.flags & 0xF0, KO_MESSAGE_FLAG_ONEWAY);
  EXPECT_EQ(m->header.flags & 0x0F, KO_MESSAGE_TYPE_REQUEST);

  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
  EXPECT_EQ(payload_text(reply), "answer");
  if (reply != nullptr) ko_message_release(reply);
  // The handler raises this after it posts, so the reply can be back before the count is 2.
  // Waiting here keeps the latch alive until the handler is done with it.
  EXPECT_TRUE(seen.wait_for(2));
  ko_msgbus_endpoint_release(ep);
}

TEST_F(RequestTest, SilentServerEndsTheRequestByItsTimeOut) {
  Latch asked;
  // The handler returns without posting and keeps no reference. That does not end the request
  // early; the sender still waits out its 150 ms.
  Server server(bus_, "svc.silent",
                [&](ko_message_t *, ko_msgbus_client_request_t *) { asked.add(); });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.silent", 150);
  Message m = new_message();
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_ERROR_TIMEOUT);
  EXPECT_EQ(reply, nullptr);

  Latch done;
  int status = -1;
  // The callback gets a single data pointer, so the two locals it must reach are bundled here.
  struct Ctx {
    Latch *done;
    int *status;
  } ctx{&done, &status};
  ko_msgbus_request_t *request = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int s, ko_message_t *r, void *data, ko_msgbus_request_t *) {
                  auto *c = static_cast<Ctx *>(data);
                  *c->status = s;
                  EXPECT_EQ(r, nullptr);
                  c->done->add();
                  return 0;
                },
                &ctx, &request),
            KO_OK);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(status, KO_ERROR_TIMEOUT);
  // Both requests did reach the handler, so the time-outs came from the missing answer and not
  // from a failed delivery.
  EXPECT_TRUE(asked.wait_for(2));
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(ep);
}

TEST_F(RequestTest, LookupAndReachabilityFailuresReachTheCaller) {
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.nobody");
  Message m = new_message();
  ko_message_t *reply = nullptr;
  // A name nobody serves is reported as its own error, distinct from the time-out that a silent
  // server gives.
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND);
  EXPECT_EQ(reply, nullptr);

  // Setting this reach succeeds on the endpoint. The refusal comes with the send, and it is the
  // same for all three ways of sending.
  ASSERT_EQ(ko_msgbus_endpoint_setopt(ep, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_WQT), KO_OK);
  ko_msgbus_request_t *request = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ko_msgbus_send_and_forget(ep, m.get()), KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ko_msgbus_async_send(
                ep, m.get(), [](int, ko_message_t *, void *, ko_msgbus_request_t *) { return 0; },
                nullptr, &request),
            KO_ERROR_NOT_SUPPORTED);
  // A refused asynchronous send hands out no request, so there is nothing to cancel or release.
  EXPECT_EQ(request, nullptr);
  ko_msgbus_endpoint_release(ep);
}

// Each call spoils one argument and keeps the other required ones valid, so the error can only
// come from that one. The null data pointer is not what is refused: other tests send successfully
// with one.
TEST_F(RequestTest, NullArgumentsAnswerOne) {
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.args");
  Message m = new_message();
  ko_message_t *reply = nullptr;
  ko_msgbus_request_t *request = nullptr;
  auto cb = [](int, ko_message_t *, void *, ko_msgbus_request_t *) { return 0; };
  EXPECT_EQ(ko_msgbus_send(nullptr, m.get(), &reply), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_send(ep, nullptr, &reply), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_async_send(ep, m.get(), nullptr, nullptr, &request), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_async_send(ep, m.get(), cb, nullptr, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_send_and_forget(ep, nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_endpoint_t *other = nullptr;
  EXPECT_EQ(ko_msgbus_endpoint_create(bus_, "", nullptr, &other), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_endpoint_create(nullptr, "x", nullptr, &other), KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_endpoint_release(ep);
}

// The i/o thread cannot wait for its own work.
TEST_F(RequestTest, SyncSendFromTheIoThreadIsRefused) {
  Server server(bus_, "svc.self", echo(0));
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.self");
  // Plain int, because on_io_thread returns only after the task has run, and the value is read
  // after that.
  int rc = -1;
  on_io_thread(bus_, [&] {
    Message m = new_message();
    ko_message_t *reply = nullptr;
    // Waiting here would block the thread that has to route the request and its reply, so the call
    // must answer at once instead of running into its time-out.
    rc = ko_msgbus_send(ep, m.get(), &reply);
  });
  EXPECT_EQ(rc, KO_ERROR_MSGBUS_IO);
  ko_msgbus_endpoint_release(ep);
}

TEST_F(RequestTest, CancelledRequestNeverCallsBack) {
  Latch asked, release_reply;
  Server server(bus_, "svc.cancel", [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
    asked.add();
    // Keeps the reply back until the test has cancelled. The later probe request passes straight
    // through, since the latch has been raised by then.
    release_reply.wait_for(1);
    post(cr, 0);
  });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.cancel");
  std::atomic<int> calls{0};
  Message m = new_message();
  ko_msgbus_request_t *request = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int, ko_message_t *r, void *data, ko_msgbus_request_t *) {
                  static_cast<std::atomic<int> *>(data)->fetch_add(1);
                  if (r != nullptr) ko_message_release(r);
                  return 0;
                },
                &calls, &request),
            KO_OK);
  // The request must have reached the server before the cancel, so that a reply to a cancelled
  // request really does come back.
  ASSERT_TRUE(asked.wait_for(1));
  EXPECT_EQ(ko_msgbus_request_cancel(request, KO_MSGBUS_REQUEST_CANCEL_CALLBACK), KO_OK);
  release_reply.add();
  // A second request through the same path proves the reply was handled.
  ko_msgbus_endpoint_t *probe = endpoint(bus_, "svc.cancel");
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(probe, m.get(), &reply), KO_OK);
  if (reply != nullptr) ko_message_release(reply);
  // Gives a callback that was wrongly queued on the i/o thread the chance to run before the count
  // is read.
  on_io_thread(bus_, [] {});
  EXPECT_EQ(calls.load(), 0);
  // Cancelling does not give up the caller's reference; the request still has to be released.
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(probe);
  ko_msgbus_endpoint_release(ep);
}

// Replies that name the request but come from elsewhere are dropped: one
// that a connection read (with its peer's auth info) for a request that
// stayed in this process, one with another correlation id. The real one is
// taken.
TEST_F(RequestTest, ReplyIsTakenOnlyOnTheLinkTheRequestWentOutOn) {
  ko_msgbus_t *bus = bus_;
  Server server(
      bus_, "svc.origin",
      [bus](ko_message_t *request, ko_msgbus_client_request_t *cr) {
        // Builds a reply addressed to the requester by the name in its request, and feeds it to
        // the router as if it had just arrived. A link of 0 stands for a message that no
        // connection read.
        auto forged = [&](const char *text, uint32_t correlation, uint64_t link) {
          Message f = message_with(text);
          ko::msgbus::message_set_type(f.get(), KO_MESSAGE_TYPE_REPLY);
          f->header.correlation_id = correlation;
          ko::msgbus::message_set_name(f.get(), ko::msgbus::name_field::destination,
                                       request->source_name);
          if (link != 0) {
            // The attached pid differs from this process's own, as it would for a peer at the
            // other end of a connection.
            ko_message_auth_info_t *info = nullptr;
            ko_message_auth_info_create(&info);
            ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_PID,
                                               static_cast<int>(current_process_id()) + 1000);
            ko_message_set_auth_info(f.get(), info);
            ko_message_auth_info_release(info);
            f->arrived_on = link;  // as a connection marks what it read
          }
          ko_message_router_on_message(bus->router, f.get());
        };
        // Each forged reply has one thing wrong. This one has the right correlation id but link
        // 77, while the request never left the process. The next one has the right link but a
        // correlation id that is off by 7.
        forged("from a connection", request->header.correlation_id, 77);
        forged("wrong correlation id", request->header.correlation_id + 7, 0);
        // Posted last, so both forged replies have already been through the router. Had either
        // been accepted, the send would have ended with its text instead of "real".
        post(cr, 0, "real");
      },
      [](ko_msgbus_server_t *s) {
        // The handler calls the router directly, and that has to happen on the i/o thread.
        ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.origin");
  Message m = new_message();
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), KO_OK);
  EXPECT_EQ(payload_text(reply), "real");
  if (reply != nullptr) ko_message_release(reply);
  // The warning shows that the first forged reply was turned away for its link and did not just
  // lose a race against the real one.
  EXPECT_TRUE(log_.has(KO_LOG_SEV_WARNING, "did not come the way the request went"));
  ko_msgbus_endpoint_release(ep);
}

// Senders whose auth info is not trusted are refused unless the server
// accepts them; a message of this process is served with the bus's own auth
// info.
TEST_F(RequestTest, TrustCheck) {
  // For example, {LIMITED, 0} is refused while {LIMITED, 1} is served: the same sender gets
  // through once the server accepts untrusted ones. The first row attaches no auth info at all and
  // is served without that option.
  struct Case {
    int trust;  // -1: no auth info
    int accept_untrusted;
    bool served;
  } cases[] = {{-1, 0, true},
               {KO_TRUST_LEVEL_TRUSTED, 0, true},
               {KO_TRUST_LEVEL_LIMITED, 0, false},
               {KO_TRUST_LEVEL_UNKNOWN, 0, false},
               {KO_TRUST_LEVEL_LIMITED, 1, true}};
  for (const Case &c : cases) {
    // Stays at -1 when the handler is not called, which the refused rows check for.
    int seen_trust = -1;
    unsigned char seen_self = 0;
    Server server(
        bus_, "svc.trust",
        [&](ko_message_t *request, ko_msgbus_client_request_t *cr) {
          ko_message_auth_info_t *info = nullptr;
          // Must succeed in every served row, including the one where the sender attached nothing,
          // because the bus then supplies its own.
          ASSERT_EQ(ko_message_get_auth_info(request, &info), KO_OK);
          ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &seen_trust);
          ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &seen_self);
          ko_message_auth_info_release(info);
          post(cr, 0);
        },
        [&](ko_msgbus_server_t *s) {
          EXPECT_EQ(
              ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED, c.accept_untrusted),
              KO_OK);
        });
    // A refused request ends only by time-out, so the limit is short: the two refused rows cost
    // about 300 ms each.
    ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.trust", 300);
    Message m = new_message();
    if (c.trust != -1) {
      ko_message_auth_info_t *info = nullptr;
      ko_message_auth_info_create(&info);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, c.trust);
      ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_PID, 4321);
      ko_message_set_auth_info(m.get(), info);
      ko_message_auth_info_release(info);
    }
    ko_message_t *reply = nullptr;
    int rc = ko_msgbus_send(ep, m.get(), &reply);
    if (reply != nullptr) ko_message_release(reply);
    // The refusal is not reported to the sender. It sees the same result as with a server that
    // never answers.
    EXPECT_EQ(rc, c.served ? KO_OK : KO_ERROR_TIMEOUT) << c.trust << "/" << c.accept_untrusted;
    // A served sender's own level reaches the handler unchanged; without auth info the handler
    // reads 1, and the self mark is checked below.
    EXPECT_EQ(seen_trust, c.served ? (c.trust == -1 ? 1 : c.trust) : -1);
    if (c.trust == -1) {
      EXPECT_EQ(seen_self, 1);
    }
    ko_msgbus_endpoint_release(ep);
  }
}

// Requests waiting when the bus stops end with 517, synchronous and
// asynchronous alike.
TEST_F(RequestTest, StopEndsWaitingRequests) {
  Latch asked;
  Server server(bus_, "svc.hold",
                [&](ko_message_t *, ko_msgbus_client_request_t *) { asked.add(); });
  // A minute is far longer than the test runs, so no request can end by its time-out before the
  // stop reaches it.
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.hold", 60000);
  struct Got {
    Latch done;
    std::atomic<int> status{-1};
  } a, b;
  auto cb = [](int s, ko_message_t *r, void *data, ko_msgbus_request_t *) {
    EXPECT_EQ(r, nullptr);
    static_cast<Got *>(data)->status = s;
    static_cast<Got *>(data)->done.add();
    return 0;
  };
  Message m = new_message();
  ko_msgbus_request_t *ra = nullptr, *rb = nullptr;
  // The same message can be sent again while its first request is still waiting; each send gets a
  // request of its own.
  ASSERT_EQ(ko_msgbus_async_send(ep, m.get(), cb, &a, &ra), KO_OK);
  ASSERT_EQ(ko_msgbus_async_send(ep, m.get(), cb, &b, &rb), KO_OK);
  std::atomic<int> sync_rc{-1};
  std::thread sync_sender([&] {
    // This thread uses its own message, because a send writes into the message it is given and m
    // is in use on the test thread.
    Message own = new_message();
    ko_message_t *reply = nullptr;
    sync_rc = ko_msgbus_send(ep, own.get(), &reply);
    EXPECT_EQ(reply, nullptr);
  });
  // All three requests must be waiting at the server before the stop, or one of them could meet a
  // stopped bus and fail with a different error.
  ASSERT_TRUE(asked.wait_for(3));
  EXPECT_EQ(ko_msgbus_stop(bus_, 1), KO_OK);
  sync_sender.join();
  EXPECT_TRUE(a.done.wait_for(1));
  EXPECT_TRUE(b.done.wait_for(1));
  EXPECT_EQ(a.status.load(), KO_ERROR_MSGBUS_STOPPED);
  EXPECT_EQ(b.status.load(), KO_ERROR_MSGBUS_STOPPED);
  EXPECT_EQ(sync_rc.load(), KO_ERROR_MSGBUS_STOPPED);
  // Sends after the stop are refused by the stopped worker.
  ko_msgbus_request_t *late = nullptr;
  // A new send on a stopped bus gets a different status from one that was cut off by the stop, so
  // callers can tell the two apart.
  EXPECT_EQ(ko_msgbus_async_send(ep, m.get(), cb, &a, &late), KO_ERROR_CONDITION_FAILED);
  ko_msgbus_request_release(ra);
  ko_msgbus_request_release(rb);
  ko_msgbus_endpoint_release(ep);
}

// A pool callback still running when the bus stops finishes before the
// stop returns; nothing it touches is gone.
TEST_F(RequestTest, StopWaitsForRunningPoolCallbacks) {
  Server server(bus_, "svc.slowcb", echo(0));
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.slowcb");
  struct Got {
    // entered tells the test that the callback is running, go lets it finish, and left records
    // that it got to its end.
    Latch entered, go, left;
  } got;
  Message m = new_message();
  ko_msgbus_request_t *request = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int, ko_message_t *r, void *data, ko_msgbus_request_t *req) {
                  auto *g = static_cast<Got *>(data);
                  g->entered.add();
                  g->go.wait_for(1);
                  ko_msgbus_endpoint_t *owner = nullptr;
                  // By now the test has dropped its own references to the request and the
                  // endpoint, so this works only if the running callback keeps both alive.
                  EXPECT_EQ(ko_msgbus_request_get_endpoint(req, &owner), KO_OK);
                  if (r != nullptr) ko_message_release(r);
                  g->left.add();
                  return 0;
                },
                &got, &request),
            KO_OK);
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(ep);
  ASSERT_TRUE(got.entered.wait_for(1));
  std::thread stopper([&] { EXPECT_EQ(ko_msgbus_stop(bus_, 1), KO_OK); });
  // Gives the stop time to begin. The callback is still held by go at this point, so left must be
  // 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.left.count(), 0);
  got.go.add();
  stopper.join();
  // The stop has returned by the time of the join, so a count of 1 means the callback had finished
  // first.
  EXPECT_EQ(got.left.count(), 1);
}

TEST_F(RequestTest, ServerStopWaitsForRunningHandlersAndThenServesNobody) {
  Latch entered, go;
  std::atomic<int> finished{0};
  // Handlers run on the pool here, so two of them can be inside at the same time, both held by the
  // go latch.
  auto *srv = new Server(bus_, "svc.stop", [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
    entered.add();
    go.wait_for(1);
    post(cr, 0);
    finished.fetch_add(1);
  });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.stop", 300);
  auto cb = [](int, ko_message_t *r, void *, ko_msgbus_request_t *) {
    if (r != nullptr) ko_message_release(r);
    return 0;
  };
  Message m1 = new_message(), m2 = new_message();
  ko_msgbus_request_t *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(ep, m1.get(), cb, nullptr, &r1), KO_OK);
  ASSERT_EQ(ko_msgbus_async_send(ep, m2.get(), cb, nullptr, &r2), KO_OK);
  // Both handlers have to be inside before the stop, so that it has two calls to wait for.
  ASSERT_TRUE(entered.wait_for(2));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(ko_msgbus_server_stop(srv->get()), KO_OK);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  go.add();
  stopper.join();
  // Read after the stop has returned: both handlers, not just one, must have got past their last
  // line.
  EXPECT_EQ(finished.load(), 2);
  // The name is taken out on the i/o thread. Without this step the next send could still find the
  // server and end in a time-out instead of a failed lookup.
  on_io_thread(bus_, [] {});  // unregistered

  Message m3 = new_message();
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, m3.get(), &reply), KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND);

  // Started again, the same server serves again.
  ASSERT_EQ(ko_msgbus_server_start(
                srv->get(),
                [](ko_msgbus_server_t *, ko_message_t *, void *, ko_msgbus_client_request_t *cr) {
                  // Status 3 tells this handler from the first one, which answered 0, so the send
                  // below also proves that the restart replaced the handler.
                  return post(cr, 3);
                },
                nullptr),
            KO_OK);
  // Lets the i/o thread finish the registration before the next lookup.
  on_io_thread(bus_, [] {});
  EXPECT_EQ(ko_msgbus_send(ep, m3.get(), &reply), 3);
  if (reply != nullptr) ko_message_release(reply);
  delete srv;
  ko_msgbus_request_release(r1);
  ko_msgbus_request_release(r2);
  ko_msgbus_endpoint_release(ep);
}

TEST_F(RequestTest, PostResultRules) {
  ko_msgbus_client_request_t *kept = nullptr;
  Latch asked;
  Server server(bus_, "svc.post", [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
    // A null result is accepted but does not count as the answer: the request stays open, and the
    // later post of 42 is what the sender receives.
    EXPECT_EQ(ko_msgbus_server_client_request_post_result(cr, 0, nullptr), KO_OK);
    // The handler's hold on the client request ends when it returns. Whoever wants to answer later
    // takes a reference first and releases it after posting.
    ko_msgbus_client_request_add_ref(cr);
    kept = cr;
    asked.add();
  });
  EXPECT_EQ(ko_msgbus_server_client_request_post_result(nullptr, 0, nullptr),
            KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.post");
  Message m = new_message();
  // Answered later, from this thread, after the handler returned.
  std::thread sender([&] {
    ko_message_t *reply = nullptr;
    EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), 42);
    EXPECT_EQ(payload_text(reply), "late");
    if (reply != nullptr) ko_message_release(reply);
  });
  // The pointer is stored before the latch is raised, so kept can be read safely from here on.
  ASSERT_TRUE(asked.wait_for(1));
  EXPECT_EQ(post(kept, 42, "late"), KO_OK);
  ko_msgbus_client_request_release(kept);
  sender.join();
  ko_msgbus_endpoint_release(ep);
}

// A synchronous send's reply, whichever thread posts it and however late
// within the time-out, ends the send with that reply and leaves nothing of
// the request running: the request manager is empty once the i/o thread has
// caught up, and a second post for the same request changes nothing.
TEST_F(RequestTest, SyncReplyFromAnyThreadEndsItsRequestOnce) {
  // Covers handlers on both kinds of thread, each posting either directly or from a thread of its
  // own, plus one post that comes 30 ms late.
  struct Case {
    uint32_t server_thread;
    bool from_other_thread;
    int delay_ms;
  } cases[] = {
      {KO_MSGBUS_CALLBACK_THREAD_POOL, false, 0}, {KO_MSGBUS_CALLBACK_THREAD_IO, false, 0},
      {KO_MSGBUS_CALLBACK_THREAD_POOL, true, 0},  {KO_MSGBUS_CALLBACK_THREAD_IO, true, 0},
      {KO_MSGBUS_CALLBACK_THREAD_POOL, true, 30},
  };
  for (const Case &c : cases) {
    std::vector<std::thread> posters;
    std::mutex posters_lock;
    Server server(
        bus_, "svc.anythread",
        [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
          if (!c.from_other_thread) {
            EXPECT_EQ(post(cr, 7, "first"), KO_OK);
            // A second post also answers KO_OK, so the poster is not told that it came too late.
            // The send must still give 7 and "first".
            EXPECT_EQ(post(cr, 8, "second"), KO_OK);
            return;
          }
          // Taken before the thread starts, because the handler may return, and its own hold end,
          // before the thread gets to post.
          ko_msgbus_client_request_add_ref(cr);
          // Locked before the thread is created. Its reply can wake the test while emplace_back is
          // still at work, and the join loop must then wait here so as not to miss that thread.
          std::lock_guard<std::mutex> guard(posters_lock);
          // The request pointer is copied, while the case is held by reference, which works
          // because the threads are joined before the loop moves on.
          posters.emplace_back([cr, &c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            EXPECT_EQ(post(cr, 7, "first"), KO_OK);
            EXPECT_EQ(post(cr, 8, "second"), KO_OK);
            ko_msgbus_client_request_release(cr);
          });
        },
        [&](ko_msgbus_server_t *s) {
          ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD, static_cast<int>(c.server_thread));
        });
    ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.anythread", 5000);
    // Repeated on one endpoint, so that a leftover "second" from one round would show up as a
    // wrong reply in the next.
    for (int round = 0; round < 3; ++round) {
      Message m = new_message();
      ko_message_t *reply = nullptr;
      EXPECT_EQ(ko_msgbus_send(ep, m.get(), &reply), 7) << c.server_thread << " " << round;
      EXPECT_EQ(payload_text(reply), "first");
      if (reply != nullptr) ko_message_release(reply);
    }
    {
      std::lock_guard<std::mutex> guard(posters_lock);
      // A std::thread destroyed while still joinable ends the program, so all of them are joined
      // before the vector goes out of scope. It also makes sure that every second post is in
      // before the check below.
      for (auto &t : posters) t.join();
    }
    // Two steps: the first lets work that is already queued run out, the second looks at the
    // request table on the thread that works with it.
    on_io_thread(bus_, [] {});
    on_io_thread(bus_, [&] { EXPECT_TRUE(bus_->request_manager.requests.empty()); });
    ko_msgbus_endpoint_release(ep);
  }
}

// A reply posted after the send's time-out ended it is dropped: the send
// answered 6 with no reply, and the next send gets its own reply, not the
// stale one.
TEST_F(RequestTest, ReplyPostedAfterTheTimeOutIsDropped) {
  std::mutex lock;
  std::vector<ko_msgbus_client_request_t *> kept;
  Server server(
      bus_, "svc.late",
      [&](ko_message_t *request, ko_msgbus_client_request_t *cr) {
        // The payload picks the behaviour: "hold" keeps the request unanswered beyond the 100 ms
        // time-out, anything else is answered at once.
        if (payload_text(request) == "hold") {
          ko_msgbus_client_request_add_ref(cr);
          std::lock_guard<std::mutex> guard(lock);
          kept.push_back(cr);
          return;
        }
        EXPECT_EQ(post(cr, 0, "fresh"), KO_OK);
      },
      [](ko_msgbus_server_t *s) {
        ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_POOL));
      });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.late", 100);
  Message hold = message_with("hold");
  ko_message_t *reply = nullptr;
  EXPECT_EQ(ko_msgbus_send(ep, hold.get(), &reply), KO_ERROR_TIMEOUT);
  EXPECT_EQ(reply, nullptr);
  {
    std::lock_guard<std::mutex> guard(lock);
    // The handler stored the request before the sender gave up, so there is exactly one to answer
    // late.
    ASSERT_EQ(kept.size(), 1u);
    // Posting for a request that has already timed out still answers KO_OK; the poster cannot
    // learn from the result that nobody was waiting.
    EXPECT_EQ(post(kept[0], 0, "stale"), KO_OK);
    ko_msgbus_client_request_release(kept[0]);
  }
  Message fresh = message_with("go");
  // Uses the same endpoint as the send that timed out, where a stale reply would be most likely to
  // be mistaken for this one's.
  EXPECT_EQ(ko_msgbus_send(ep, fresh.get(), &reply), KO_OK);
  EXPECT_EQ(payload_text(reply), "fresh");
  if (reply != nullptr) ko_message_release(reply);
  on_io_thread(bus_, [] {});
  on_io_thread(bus_, [&] { EXPECT_TRUE(bus_->request_manager.requests.empty()); });
  ko_msgbus_endpoint_release(ep);
}

// A reply posted on the i/o thread never overtakes work that the i/o thread
// queued before it.
TEST_F(RequestTest, ReplyPostedOnTheIoThreadRunsAfterWorkQueuedBeforeIt) {
  ko_msgbus_client_request_t *kept = nullptr;
  Latch asked;
  Server server(
      bus_, "svc.order",
      [&](ko_message_t *, ko_msgbus_client_request_t *cr) {
        ko_msgbus_client_request_add_ref(cr);
        kept = cr;
        asked.add();
      },
      [](ko_msgbus_server_t *s) {
        ko_msgbus_server_setopt(s, KO_MSGBUS_OPTION_THREAD,
                                static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
      });
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.order");
  // The reply callback must run on the i/o thread as well. On the pool it would race with the
  // queued work, and the order recorded below would mean nothing.
  ASSERT_EQ(ko_msgbus_endpoint_setopt(ep, KO_MSGBUS_OPTION_THREAD,
                                      static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO)),
            KO_OK);
  struct Ctx {
    std::mutex lock;
    std::vector<std::string> order;
    Latch done;
    void add(const char *what) {
      std::lock_guard<std::mutex> guard(lock);
      order.emplace_back(what);
    }
  } ctx;
  Message m = new_message();
  ko_msgbus_request_t *request = nullptr;
  ASSERT_EQ(ko_msgbus_async_send(
                ep, m.get(),
                [](int, ko_message_t *r, void *data, ko_msgbus_request_t *) {
                  if (r != nullptr) ko_message_release(r);
                  static_cast<Ctx *>(data)->add("reply");
                  static_cast<Ctx *>(data)->done.add();
                  return 0;
                },
                &ctx, &request),
            KO_OK);
  ASSERT_TRUE(asked.wait_for(1));
  // Both steps happen inside one i/o thread task, so the queued work cannot run before the post is
  // made. If the post delivered its reply directly, the order would be "reply", "earlier"; it has
  // to queue behind the work instead.
  on_io_thread(bus_, [&] {
    EXPECT_EQ(ko_loop_worker_submit_work(
                  bus_->loop_worker, [](void *data) { static_cast<Ctx *>(data)->add("earlier"); },
                  &ctx, 0),
              KO_OK);
    EXPECT_EQ(post(kept, 0, "r"), KO_OK);
  });
  ASSERT_TRUE(ctx.done.wait_for(1));
  {
    std::lock_guard<std::mutex> guard(ctx.lock);
    EXPECT_EQ(ctx.order, (std::vector<std::string>{"earlier", "reply"}));
  }
  ko_msgbus_client_request_release(kept);
  ko_msgbus_request_release(request);
  ko_msgbus_endpoint_release(ep);
}

// Option codes of the three objects: the result of every code, valid and
// invalid.
TEST_F(RequestTest, OptionCodes) {
  ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.opts");
  // The server is never started and the subscriber never registered: options can be set on objects
  // that are only created.
  ko_msgbus_server_t *srv = nullptr;
  ASSERT_EQ(ko_msgbus_server_create(bus_, "svc.opts", &srv), KO_OK);
  ko_msgbus_subscriber_t *sub = nullptr;
  ASSERT_EQ(ko_msgbus_subscriber_create(bus_, &sub), KO_OK);
  enum Obj { E, S, U };
  // The same code can differ by object. A time-out of 0 is refused by the endpoint but accepted by
  // the server, and the subscriber does not know the option at all. For threads, 0x0FFFFFFF and
  // 0x20000000 pass while 0x10000000 and 0x30000000 do not, so only the top digits 0 and 2 are
  // valid.
  struct Case {
    Obj obj;
    int option;
    int value;
    int expected;
  } cases[] = {
      {E, KO_MSGBUS_OPTION_TIMEOUT, 3000, KO_OK},
      {E, KO_MSGBUS_OPTION_TIMEOUT, 0, KO_ERROR_BAD_ARGUMENT},
      {E, KO_MSGBUS_OPTION_TIMEOUT, -1, KO_ERROR_BAD_ARGUMENT},
      {E, KO_MSGBUS_OPTION_REACH, 1, KO_OK},
      {E, KO_MSGBUS_OPTION_REACH, 5, KO_OK},
      {E, KO_MSGBUS_OPTION_REACH, 0, KO_OK},
      {E, KO_MSGBUS_OPTION_PRIORITY, 9, KO_OK},
      {E, KO_MSGBUS_OPTION_THREAD, 0, KO_OK},
      {E, KO_MSGBUS_OPTION_THREAD, 0x0FFFFFFF, KO_OK},
      {E, KO_MSGBUS_OPTION_THREAD, 0x20000000, KO_OK},
      {E, KO_MSGBUS_OPTION_THREAD, 0x2FFFFFFF, KO_OK},
      {E, KO_MSGBUS_OPTION_THREAD, 0x10000000, KO_ERROR_UNSUPPORTED_VALUE},
      {E, KO_MSGBUS_OPTION_THREAD, 0x30000000, KO_ERROR_UNSUPPORTED_VALUE},
      {E, KO_MSGBUS_OPTION_THREAD, -1, KO_ERROR_UNSUPPORTED_VALUE},
      {E, KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED, 1, KO_ERROR_UNSUPPORTED_VALUE},
      {E, 0x10000, 0, KO_ERROR_UNSUPPORTED_VALUE},
      {E, 0x10006, 0, KO_ERROR_UNSUPPORTED_VALUE},
      {S, KO_MSGBUS_OPTION_TIMEOUT, 0, KO_OK},
      {S, KO_MSGBUS_OPTION_REACH, 0, KO_OK},
      {S, KO_MSGBUS_OPTION_PRIORITY, 1, KO_OK},
      {S, KO_MSGBUS_OPTION_THREAD, 0x20000000, KO_OK},
      {S, KO_MSGBUS_OPTION_THREAD, 0x10000000, KO_ERROR_UNSUPPORTED_VALUE},
      {S, KO_MSGBUS_OPTION_THREAD, 0x30000000, KO_ERROR_UNSUPPORTED_VALUE},
      {S, KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED, 1, KO_OK},
      {S, 0x10006, 0, KO_ERROR_UNSUPPORTED_VALUE},
      {U, KO_MSGBUS_OPTION_REACH, 0, KO_OK},
      {U, KO_MSGBUS_OPTION_REACH, 1, KO_OK},
      {U, KO_MSGBUS_OPTION_REACH, 2, KO_OK},
      {U, KO_MSGBUS_OPTION_REACH, 3, KO_ERROR_NOT_SUPPORTED},
      {U, KO_MSGBUS_OPTION_THREAD, 0, KO_OK},
      {U, KO_MSGBUS_OPTION_THREAD, 0x2FFFFFFF, KO_OK},
      {U, KO_MSGBUS_OPTION_THREAD, 0x10000000, KO_ERROR_UNSUPPORTED_VALUE},
      {U, KO_MSGBUS_OPTION_TIMEOUT, 1, KO_ERROR_UNSUPPORTED_VALUE},
      {U, KO_MSGBUS_OPTION_PRIORITY, 1, KO_ERROR_UNSUPPORTED_VALUE},
      {U, KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED, 1, KO_ERROR_UNSUPPORTED_VALUE},
  };
  for (const Case &c : cases) {
    // The option and value go unchanged to the setter of the object named in the row, so every row
    // is a single independent call.
    int rc = c.obj == E   ? ko_msgbus_endpoint_setopt(ep, c.option, c.value)
             : c.obj == S ? ko_msgbus_server_setopt(srv, c.option, c.value)
                          : ko_msgbus_subscriber_setopt(sub, c.option, c.value);
    EXPECT_EQ(rc, c.expected) << "object " << c.obj << " option 0x" << std::hex << c.option
                              << " value 0x" << c.value;
  }
  // The refused code is also logged in hex. The endpoint and the server rows both try 0x10006, and
  // a line from either one satisfies this.
  EXPECT_TRUE(log_.has(KO_LOG_SEV_ERROR, "Invalid option <0x10006>"));
  EXPECT_EQ(ko_msgbus_endpoint_setopt(nullptr, KO_MSGBUS_OPTION_TIMEOUT, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_server_setopt(nullptr, KO_MSGBUS_OPTION_TIMEOUT, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_subscriber_setopt(nullptr, KO_MSGBUS_OPTION_REACH, 0), KO_ERROR_BAD_ARGUMENT);
  ko_msgbus_subscriber_release(sub);
  ko_msgbus_server_release(srv);
  ko_msgbus_endpoint_release(ep);
}

// Many threads sending at once each get their own reply, never 0 without
// one.
TEST_F(RequestTest, ConcurrentSyncSendsEachGetTheirReply) {
  Server server(bus_, "svc.many", echo(0));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own endpoint, while the bus, its i/o thread and the server are shared
      // by all eight.
      ko_msgbus_endpoint_t *ep = endpoint(bus_, "svc.many");
      for (int i = 0; i < 50; ++i) {
        // The text is unique to the thread and the round, for example "3.17", which must come back
        // as "echo:3.17". A reply handed to the wrong sender would not match.
        std::string text = std::to_string(t) + "." + std::to_string(i);
        Message m = message_with(text.c_str());
        ko_message_t *reply = nullptr;
        int rc = ko_msgbus_send(ep, m.get(), &reply);
        // Counts a send only when status, reply and text are all right, so a status of 0 without a
        // reply lowers the total below 400.
        if (rc == KO_OK && reply != nullptr && payload_text(reply) == "echo:" + text) good++;
        if (reply != nullptr) ko_message_release(reply);
      }
      ko_msgbus_endpoint_release(ep);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

}  // namespace
}  // namespace kotest
