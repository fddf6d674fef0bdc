// Message router: the delivery matrix by consumer kind and message type,
// untrusted publishes, changes of the list during delivery, search, and the
// references the router holds.
#include <gtest/gtest.h>

#include <atomic>

#include "support/handle.h"
#include "transport_fixture.h"

using namespace kotest;

namespace {

using Router = ko_test::Handle<ko_message_router_t, ko_message_router_release>;

Router new_router() {
  ko_message_router_t *r = nullptr;
  EXPECT_EQ(ko_message_router_create(&r), KO_OK);
  return Router(r);
}

Message typed(int type, int64_t destination_pid) {
  Message m = new_message();
  ko::msgbus::message_set_type(m.get(), type);
  m->header.destination_pid = destination_pid;
  return m;
}

int32_t count_of(ko_message_consumer_t *c) {
  return std::atomic_ref<int32_t>(c->ref_count).load();
}

TEST(Router, DeliveryMatrix) {
  // Rows: consumer kinds 0..6; columns: message types 0..4. Two tables: one
  // for destination pid 0, one for a known destination pid.
  const bool expected_pid0[7][5] = {
      {0, 1, 0, 0, 0},  // server: requests
      {0, 0, 1, 0, 0},  // request: replies
      {0, 0, 0, 1, 0},  // subscriber: publishes
      {0, 0, 0, 0, 0},  // accepted connection: nothing without a destination pid
      {0, 1, 1, 0, 1},  // lookup: requests, replies, notices
      {0, 0, 1, 0, 1},  // local broker: replies, notices
      {0, 0, 0, 0, 0},  // unknown kind: nothing
  };
  const bool expected_pid[7][5] = {
      {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0},
      {1, 0, 1, 1, 1},  // accepted connection: all but requests
      {0, 1, 1, 0, 1}, {0, 0, 1, 0, 1}, {0, 0, 0, 0, 0},
  };
  for (int64_t pid : {int64_t(0), int64_t(4321)}) {
    Router router = new_router();
    Recorder recorders[7];
    for (int kind = 0; kind < 7; ++kind)
      ko_message_router_add_consumer(router.get(), recorders[kind].consumer(), nullptr, kind);
    for (int type = 0; type <= 4; ++type) {
      Message m = typed(type, pid);
      ASSERT_EQ(ko_message_router_on_message(router.get(), m.get()), KO_OK);
    }
    for (int kind = 0; kind < 7; ++kind) {
      for (int type = 0; type <= 4; ++type) {
        bool got = false;
        for (ko_message_t *m : recorders[kind].got)
          got = got || ko::msgbus::message_type_of(m) == type;
        SCOPED_TRACE(testing::Message() << "pid " << pid << " kind " << kind << " type " << type);
        EXPECT_EQ(got, (pid == 0 ? expected_pid0 : expected_pid)[kind][type]);
      }
    }
    router.reset();
    for (Recorder &r : recorders) EXPECT_EQ(r.destroyed, 0);
  }
}

// What a peer wrote (read by a connection, which marks its link) reaches
// only the endpoints of this process: never an accepted connection or a
// lookup to be sent on, except that the broker's process forwards
// publications; a notice from a peer reaches nobody, nor does anything reach
// a kind the router does not know. Each message that would have been sent
// on is withheld, told once (the next ones counted).
TEST(Router, WhatAPeerWroteReachesOnlyThisProcesssEndpoints) {
  const bool expected[7][5] = {
      {0, 1, 0, 0, 0},  // server: requests
      {0, 0, 1, 0, 0},  // request: replies
      {0, 0, 0, 1, 0},  // subscriber: publishes
      {0, 0, 0, 0, 0},  // accepted connection: nothing (broker: publishes)
      {0, 0, 1, 0, 0},  // lookup: replies
      {0, 0, 1, 0, 0},  // local broker: replies
      {0, 0, 0, 0, 0},  // unknown kind: nothing
  };
  for (bool broker : {false, true}) {
    SCOPED_TRACE(broker ? "the broker's process" : "another process");
    Recorder recorders[7];  // outlive the router
    CaptureLogger log;
    Router router = new_router();
    ko_message_router_set_logger(router.get(), log.get());
    if (broker) ko_message_router_set_forwarding(router.get(), true);
    for (int kind = 0; kind < 7; ++kind)
      ko_message_router_add_consumer(router.get(), recorders[kind].consumer(), "svc", kind);
    for (int type = 0; type <= 4; ++type) {
      Message m = typed(type, 4321);
      ko::msgbus::message_set_name(m.get(), ko::msgbus::name_field::destination, "svc");
      m->arrived_on = 9;
      ASSERT_EQ(ko_message_router_on_message(router.get(), m.get()), KO_OK);
    }
    for (int kind = 0; kind < 7; ++kind) {
      for (int type = 0; type <= 4; ++type) {
        bool got = false;
        for (ko_message_t *m : recorders[kind].got)
          got = got || ko::msgbus::message_type_of(m) == type;
        const bool forwarded =
            broker && kind == KO_CONSUMER_KIND_CONNECTION && type == KO_MESSAGE_TYPE_PUBLISH;
        SCOPED_TRACE(testing::Message() << "kind " << kind << " type " << type);
        EXPECT_EQ(got, expected[kind][type] || forwarded);
      }
    }
    // Withheld: the request for the lookup's service, the notice, and (but
    // in the broker's process) the publication and the reply addressed to a
    // pid: one line, the rest counted.
    size_t told = 0;
    for (const auto &[severity, text] : log.lines)
      told += text.find("not passing on a message") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(log.has(KO_LOG_SEV_WARNING, "for <svc>"));
  }
}

TEST(Router, RequestReachesEveryServer) {
  Recorder a, b;
  Router router = new_router();
  ko_message_router_add_consumer(router.get(), a.consumer(), "svc.a", KO_CONSUMER_KIND_SERVER);
  ko_message_router_add_consumer(router.get(), b.consumer(), "svc.b", KO_CONSUMER_KIND_SERVER);
  Message m = typed(KO_MESSAGE_TYPE_REQUEST, 0);
  ko_message_router_on_message(router.get(), m.get());
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 1);
}

TEST(Router, PublishesByTrustLevel) {
  Recorder sub, conn;
  CaptureLogger log;
  Router router = new_router();
  ko_message_router_add_consumer(router.get(), sub.consumer(), "topic",
                                 KO_CONSUMER_KIND_SUBSCRIBER);
  ko_message_router_add_consumer(router.get(), conn.consumer(), nullptr,
                                 KO_CONSUMER_KIND_CONNECTION);
  ko_message_router_set_logger(router.get(), log.get());
  for (int trust : {KO_TRUST_LEVEL_LIMITED, KO_TRUST_LEVEL_TRUSTED}) {
    Message m = typed(KO_MESSAGE_TYPE_PUBLISH, 77);
    ko_message_auth_info_t *info = nullptr;
    ko_message_auth_info_create(&info);
    ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, trust);
    ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_PID, 555);
    ko_message_set_auth_info(m.get(), info);
    ko_message_auth_info_release(info);
    ko_message_router_on_message(router.get(), m.get());
  }
  EXPECT_TRUE(log.has(KO_LOG_SEV_WARNING, "discarding the published message from <555>"));
  EXPECT_EQ(sub.count(), 1);
  EXPECT_EQ(conn.count(), 1);
  // A publish made in this process (no auth info) is delivered.
  Message local = typed(KO_MESSAGE_TYPE_PUBLISH, 0);
  ko_message_router_on_message(router.get(), local.get());
  EXPECT_EQ(sub.count(), 2);
}

TEST(Router, NullMessageReachesNobody) {
  Recorder r;
  Router router = new_router();
  ko_message_router_add_consumer(router.get(), r.consumer(), nullptr, KO_CONSUMER_KIND_LOOKUP);
  EXPECT_EQ(ko_message_router_on_message(router.get(), nullptr), KO_ERROR_BAD_ARGUMENT);
  ko_message_consumer_t *as_consumer = ko_message_router_as_consumer(router.get());
  EXPECT_EQ(as_consumer->ops->on_message(as_consumer, nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(r.count(), 0);
}

TEST(Router, ListChangesDuringDelivery) {
  Recorder first, second, third;
  Router router = new_router();
  ko_message_router_t *rt = router.get();
  // first removes itself and the entry after it (second); third still gets it.
  first.hook = [&](ko_message_t *) {
    EXPECT_EQ(ko_message_router_remove_consumer(rt, first.consumer()), KO_OK);
    EXPECT_EQ(ko_message_router_remove_consumer(rt, second.consumer()), KO_OK);
  };
  for (Recorder *r : {&first, &second, &third})
    ko_message_router_add_consumer(rt, r->consumer(), nullptr, KO_CONSUMER_KIND_REQUEST);
  Message m = typed(KO_MESSAGE_TYPE_REPLY, 0);
  ko_message_router_on_message(rt, m.get());
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(second.count(), 0);
  EXPECT_EQ(third.count(), 1);
  EXPECT_EQ(count_of(first.consumer()), 1);
}

TEST(Router, NestedDeliveryKeepsTheOuterWalk) {
  Recorder server, requester, late;
  Router router = new_router();
  ko_message_router_t *rt = router.get();
  // The server answers from inside its on_message; the answer is delivered
  // at once, and the outer walk still reaches the entries after the server.
  server.hook = [&](ko_message_t *) {
    Message reply = typed(KO_MESSAGE_TYPE_REPLY, 0);
    ko_message_router_on_message(rt, reply.get());
    ko_message_router_remove_consumer(rt, requester.consumer());
  };
  ko_message_router_add_consumer(rt, server.consumer(), "svc", KO_CONSUMER_KIND_SERVER);
  ko_message_router_add_consumer(rt, requester.consumer(), nullptr, KO_CONSUMER_KIND_REQUEST);
  ko_message_router_add_consumer(rt, late.consumer(), "svc2", KO_CONSUMER_KIND_SERVER);
  Message request = typed(KO_MESSAGE_TYPE_REQUEST, 0);
  ko_message_router_on_message(rt, request.get());
  EXPECT_EQ(server.count(), 1);
  EXPECT_EQ(requester.count(), 1);
  EXPECT_EQ(late.count(), 1);
}

TEST(Router, SearchAndRemove) {
  Recorder lookup, server;
  Router router = new_router();
  ko_message_router_add_consumer(router.get(), lookup.consumer(), "svc", KO_CONSUMER_KIND_LOOKUP);
  ko_message_router_add_consumer(router.get(), server.consumer(), "other", KO_CONSUMER_KIND_SERVER);
  int kind = -1;
  ko_message_consumer_t *found = nullptr;
  EXPECT_EQ(ko_message_router_search_consumer(router.get(), "svc", 0, &kind, &found),
            KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND);
  ASSERT_EQ(ko_message_router_search_consumer(router.get(), "svc", 1, &kind, &found), KO_OK);
  EXPECT_EQ(found, lookup.consumer());
  EXPECT_EQ(kind, KO_CONSUMER_KIND_LOOKUP);
  ASSERT_EQ(ko_message_router_search_consumer(router.get(), "other", 0, &kind, &found), KO_OK);
  EXPECT_EQ(found, server.consumer());
  EXPECT_EQ(count_of(server.consumer()), 2);  // search adds no reference
  Recorder stranger;                          // outlives nothing the router holds
  EXPECT_EQ(ko_message_router_remove_consumer(router.get(), stranger.consumer()),
            KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_message_router_add_consumer(router.get(), nullptr, "x", 0), KO_ERROR_BAD_ARGUMENT);
}

TEST(Router, DestroyDropsExactlyItsOwnReferences) {
  Recorder held_elsewhere, twice, only_router;
  Router router = new_router();
  ko_message_router_add_consumer(router.get(), held_elsewhere.consumer(), "a", 0);
  ko_message_consumer_inc_ref(held_elsewhere.consumer());  // another owner: count 3
  ko_message_router_add_consumer(router.get(), twice.consumer(), "b", 0);
  ko_message_router_add_consumer(router.get(), twice.consumer(), "b", 0);
  ko_message_router_add_consumer(router.get(), only_router.consumer(), nullptr, 1);
  ko_message_consumer_dec_ref(only_router.consumer());  // the router holds the last one
  router.reset();
  EXPECT_EQ(held_elsewhere.destroyed, 0);
  EXPECT_EQ(count_of(held_elsewhere.consumer()), 2);
  EXPECT_EQ(twice.destroyed, 0);
  EXPECT_EQ(count_of(twice.consumer()), 1);
  EXPECT_EQ(only_router.destroyed, 1);
}

TEST(Router, NegativeCountIsNotCounted) {
  Recorder r;
  r.base.ref_count = -1;
  ko_message_consumer_inc_ref(r.consumer());
  ko_message_consumer_dec_ref(r.consumer());
  ko_message_consumer_dec_ref(r.consumer());
  EXPECT_EQ(r.base.ref_count, -1);
  EXPECT_EQ(r.destroyed, 0);
  EXPECT_EQ(ko_message_consumer_dec_ref(nullptr), KO_OK);
}

}  // namespace
