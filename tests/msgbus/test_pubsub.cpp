// Publish and subscribe inside one process: whole-text topic filters, the
// thread the callback runs on, unsubscribing from callbacks, registration
// rules, and publications left alone while pool callbacks read them.
#include <atomic>
#include <map>
#include <thread>

#include "core/msgbus/ko_message_internal.h"
#include "msgbus/bus_fixture.h"

namespace kotest {
namespace {

using PubSubTest = BusTest;

// A subscriber that counts what reaches it, by topic, and runs an optional
// hook inside the callback.
struct Sub {
  // Created in the constructor and released in the destructor, so a Sub owns its handle. Tests use
  // the raw handle for options and early unregistration.
  ko_msgbus_subscriber_t *sub = nullptr;
  // Guards topics and threads, because pool callbacks of one subscriber can run on several threads
  // at once.
  std::mutex mutex;
  std::map<std::string, int> topics;
  std::vector<unsigned long> threads;
  Latch calls;
  // Read without the mutex in the callback, so a test has to set it before it subscribes.
  std::function<void(ko_message_t *)> hook;

  Sub(ko_msgbus_t *bus, uint32_t thread_option = 0) {
    EXPECT_EQ(ko_msgbus_subscriber_create(bus, &sub), KO_OK);
    EXPECT_EQ(
        ko_msgbus_subscriber_setopt(sub, KO_MSGBUS_OPTION_THREAD, static_cast<int>(thread_option)),
        KO_OK);
  }
  ~Sub() {
    // Waits for callbacks still running on the pool before the counts go.
    ko_msgbus_subscriber_unregister(sub);
    ko_msgbus_subscriber_release(sub);
  }
  // Hands this object's address to the bus as callback data, so a Sub must stay where it is while
  // it is registered.
  int subscribe(const char *filter) { return ko_msgbus_subscriber_register(sub, filter, cb, this); }
  static int cb(const char *topic, ko_message_t *message, void *data) {
    auto *self = static_cast<Sub *>(data);
    {
      // The lock covers only the bookkeeping and is gone before the hook runs. Hooks block on
      // latches, and a second callback must be able to get into its hook meanwhile.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->topics[topic]++;
      self->threads.push_back(this_thread_id());
    }
    if (self->hook) self->hook(message);
    // Counted after the hook, so once wait_for(n) succeeds, n hooks have returned and what they
    // wrote can be read.
    self->calls.add();
    return 0;
  }
  int count(const std::string &topic) {
    std::lock_guard<std::mutex> lock(mutex);
    return topics.count(topic) ? topics[topic] : 0;
  }
};

void publish(ko_msgbus_t *bus, const char *topic, int reach = KO_MSGBUS_REACH_INPROC) {
  Message m = new_message();
  ASSERT_EQ(ko_msgbus_publish(bus, topic, reach, m.get()), KO_OK);
}

// Every publication has been handed to the router once this returns.
void drain(ko_msgbus_t *bus) {
  // Callbacks on the pool may still be pending after this, which is why tests also wait on the
  // calls latch.
  on_io_thread(bus, [] {});
}

TEST_F(PubSubTest, PublicationsReachMatchingSubscribersOnly) {
  Sub all(bus_), alerts(bus_), exact(bus_);
  ASSERT_EQ(all.subscribe("ko\\..*"), KO_OK);
  ASSERT_EQ(alerts.subscribe("ko\\.alert\\.[a-z]+"), KO_OK);
  // The unescaped dot matches any character, but "ko.state.x" still fails because ".x" is left
  // over after the match.
  ASSERT_EQ(exact.subscribe("ko.state"), KO_OK);
  drain(bus_);
  for (const char *topic :
       {"ko.alert.disk", "ko.alert.DISK", "ko.state", "ko.state.x", "xko.state", "other"})
    publish(bus_, topic);
  drain(bus_);
  ASSERT_TRUE(all.calls.wait_for(4));
  ASSERT_TRUE(alerts.calls.wait_for(1));
  ASSERT_TRUE(exact.calls.wait_for(1));
  // Whole-text matches only.
  EXPECT_EQ(all.count("ko.alert.disk"), 1);
  EXPECT_EQ(all.count("ko.alert.DISK"), 1);
  EXPECT_EQ(all.count("ko.state"), 1);
  EXPECT_EQ(all.count("ko.state.x"), 1);
  EXPECT_EQ(all.count("xko.state") + all.count("other"), 0);
  EXPECT_EQ(alerts.count("ko.alert.disk"), 1);
  EXPECT_EQ(alerts.count("ko.alert.DISK"), 0);
  EXPECT_EQ(exact.count("ko.state"), 1);
  EXPECT_EQ(exact.count("ko.state.x"), 0);
  // The waits above only prove that enough callbacks came. The pause gives a surplus one time to
  // show up before the exact counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(all.calls.count(), 4);
  EXPECT_EQ(alerts.calls.count(), 1);
  EXPECT_EQ(exact.calls.count(), 1);
}

TEST_F(PubSubTest, CallbackThreadFollowsTheOption) {
  Sub pool(bus_, 0), io(bus_, KO_MSGBUS_CALLBACK_THREAD_IO);
  ASSERT_EQ(pool.subscribe("t"), KO_OK);
  ASSERT_EQ(io.subscribe("t"), KO_OK);
  drain(bus_);
  publish(bus_, "t");
  ASSERT_TRUE(pool.calls.wait_for(1));
  ASSERT_TRUE(io.calls.wait_for(1));
  // Read without the mutex: the latch was raised after the entry was stored, and the single
  // publication causes no later write.
  EXPECT_NE(pool.threads.at(0), io_thread_id(bus_));
  EXPECT_EQ(io.threads.at(0), io_thread_id(bus_));
}

TEST_F(PubSubTest, PublicationOfAnotherProcessIsIgnoredByInProcessSubscribers) {
  // With callbacks on the i/o thread, drain alone makes the count final, so no pause is needed
  // below.
  Sub local(bus_, KO_MSGBUS_CALLBACK_THREAD_IO);
  ASSERT_EQ(local.subscribe("t"), KO_OK);
  drain(bus_);
  Message foreign = new_message();
  // Any pid other than our own will do. The publish call still answers KO_OK; the message is
  // passed over at delivery, so only the second one counts.
  foreign->header.source_pid = static_cast<int>(current_process_id()) + 1;
  ASSERT_EQ(ko_msgbus_publish(bus_, "t", KO_MSGBUS_REACH_INPROC, foreign.get()), KO_OK);
  Message own = new_message();
  ASSERT_EQ(ko_msgbus_publish(bus_, "t", KO_MSGBUS_REACH_INPROC, own.get()), KO_OK);
  drain(bus_);
  EXPECT_EQ(local.calls.count(), 1);
  // Without the topic property nobody is called.
  Message bare = new_message();
  // Goes to the router directly, because ko_msgbus_publish takes a topic and this message must
  // have none.
  ko::msgbus::message_set_type(bare.get(), KO_MESSAGE_TYPE_PUBLISH);
  on_io_thread(bus_, [&] { ko_message_router_on_message(bus_->router, bare.get()); });
  EXPECT_EQ(local.calls.count(), 1);
}

TEST_F(PubSubTest, RegistrationRules) {
  Sub s(bus_);
  EXPECT_EQ(ko_msgbus_subscriber_register(s.sub, nullptr, Sub::cb, &s), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_msgbus_subscriber_register(s.sub, "t", nullptr, &s), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(s.subscribe("(unclosed"), KO_ERROR_REGEX_COMPILE);
  // The option itself is accepted; it is the registration that refuses this reach.
  ASSERT_EQ(ko_msgbus_subscriber_setopt(s.sub, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_WQT), KO_OK);
  EXPECT_EQ(s.subscribe("t"), KO_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(ko_msgbus_subscriber_setopt(s.sub, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_INPROC),
            KO_OK);
  // None of the refusals above registered it.
  EXPECT_EQ(s.subscribe("t"), KO_OK);
  EXPECT_EQ(s.subscribe("t"), KO_ERROR_INTERNAL);
  EXPECT_EQ(ko_msgbus_subscriber_unregister(s.sub), KO_OK);
  // Unregistering does not make the object reusable: after one successful registration it refuses
  // another.
  EXPECT_EQ(s.subscribe("t"), KO_ERROR_INTERNAL);

  EXPECT_EQ(ko_msgbus_publish(bus_, "t", KO_MSGBUS_REACH_WQT, new_message().get()),
            KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ko_msgbus_publish(bus_, "t", KO_MSGBUS_REACH_CS_CLIENT, new_message().get()),
            KO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ko_msgbus_publish(bus_, nullptr, 0, new_message().get()), KO_ERROR_BAD_ARGUMENT);
}

TEST_F(PubSubTest, UnregisterFromInsideItsOwnCallback) {
  // On either kind of thread the unregister call must not wait for the callback it is made from,
  // or it would never return.
  for (uint32_t option : {0u, KO_MSGBUS_CALLBACK_THREAD_IO}) {
    Sub s(bus_, option);
    // Starts at -1 so that a hook that never ran cannot pass for KO_OK.
    std::atomic<int> rc{-1};
    s.hook = [&](ko_message_t *) { rc = ko_msgbus_subscriber_unregister(s.sub); };
    ASSERT_EQ(s.subscribe("self"), KO_OK);
    drain(bus_);
    publish(bus_, "self");
    ASSERT_TRUE(s.calls.wait_for(1));
    EXPECT_EQ(rc.load(), KO_OK);
    drain(bus_);
    publish(bus_, "self");
    drain(bus_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.calls.count(), 1);
  }
}

// One pool callback unregisters while another call of the same subscriber
// runs on another pool thread: it waits for that one only.
TEST_F(PubSubTest, UnregisterWhileAnotherPoolCallbackRuns) {
  Sub s(bus_);
  Latch second_entered, unregistered;
  std::atomic<int> seen{0};
  std::atomic<int> rc{-1};
  s.hook = [&](ko_message_t *) {
    // The first callback in waits until the second has entered, then unregisters while that one
    // sleeps. This needs two pool threads working at once.
    if (seen.fetch_add(1) == 0) {
      ASSERT_TRUE(second_entered.wait_for(1));
      rc = ko_msgbus_subscriber_unregister(s.sub);
      unregistered.add();
    } else {
      second_entered.add();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  ASSERT_EQ(s.subscribe("pair"), KO_OK);
  drain(bus_);
  publish(bus_, "pair");
  publish(bus_, "pair");
  ASSERT_TRUE(unregistered.wait_for(1));
  EXPECT_EQ(rc.load(), KO_OK);
}

TEST_F(PubSubTest, UnregisterFromAnotherThreadWaitsForRunningCallbacks) {
  Sub s(bus_);
  Latch entered, go;
  std::atomic<int> left{0};
  s.hook = [&](ko_message_t *) {
    entered.add();
    go.wait_for(1);
    left.fetch_add(1);
  };
  ASSERT_EQ(s.subscribe("slow"), KO_OK);
  drain(bus_);
  publish(bus_, "slow");
  ASSERT_TRUE(entered.wait_for(1));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_EQ(ko_msgbus_subscriber_unregister(s.sub), KO_OK);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The callback is still held by the go latch, so an unregister that had returned by now would
  // not have waited for it.
  EXPECT_FALSE(returned.load());
  go.add();
  t.join();
  EXPECT_EQ(left.load(), 1);
}

TEST_F(PubSubTest, SubscribeFromInsideACallback) {
  Sub outer(bus_, KO_MSGBUS_CALLBACK_THREAD_IO), inner(bus_);
  std::atomic<int> rc{-1};
  outer.hook = [&](ko_message_t *) {
    // Registers once only, from the i/o thread itself, which therefore must not block on its own
    // queue.
    if (rc.load() == -1) rc = inner.subscribe("second");
  };
  ASSERT_EQ(outer.subscribe("first"), KO_OK);
  drain(bus_);
  publish(bus_, "first");
  ASSERT_TRUE(outer.calls.wait_for(1));
  drain(bus_);
  EXPECT_EQ(rc.load(), KO_OK);
  publish(bus_, "second");
  EXPECT_TRUE(inner.calls.wait_for(1));
}

// The broker's copy of a publication is made apart from the one local
// pool callbacks read: theirs keeps the local addressing.
TEST_F(PubSubTest, BrokerBoundPublicationLeavesTheLocalOneAlone) {
  Sub s(bus_);
  Latch published, checked;
  // Both start values are the opposite of what is expected, so the checks pass only if the hook
  // really stored something.
  std::atomic<int64_t> destination_pid{99};
  std::atomic<bool> has_destination{true};
  s.hook = [&](ko_message_t *message) {
    // Holds the callback until the publication has been through the i/o thread, so any change made
    // for the broker would already be visible in this message.
    ASSERT_TRUE(published.wait_for(1));
    destination_pid = message->header.destination_pid;
    has_destination = message->destination_name != nullptr;
    const char *topic = nullptr;
    EXPECT_EQ(ko_message_get_property(message, KO_MSG_PUBLISH_TOPIC, &topic), KO_OK);
    checked.add();
  };
  ASSERT_EQ(s.subscribe("far"), KO_OK);
  drain(bus_);
  publish(bus_, "far", KO_MSGBUS_REACH_OUTPROC);
  drain(bus_);
  published.add();
  ASSERT_TRUE(checked.wait_for(1));
  EXPECT_EQ(destination_pid.load(), 0);
  EXPECT_FALSE(has_destination.load());
}

// Registration refused by a bus that is not running leaves the subscriber
// free to register once it runs.
TEST(PubSubLifecycle, RefusedRegistrationDoesNotBlockALaterOne) {
  Sysroot sysroot;
  ko_msgbus_t *bus = nullptr;
  ASSERT_EQ(ko_msgbus_create("ko_test_product", &bus), KO_OK);
  {
    // The inner scope ends the subscriber before the bus is stopped and released.
    Sub s(bus, KO_MSGBUS_CALLBACK_THREAD_IO);
    EXPECT_EQ(s.subscribe("t"), KO_ERROR_CONDITION_FAILED);
    ASSERT_EQ(ko_msgbus_start(bus), KO_OK);
    EXPECT_EQ(s.subscribe("t"), KO_OK);
    drain(bus);
    publish(bus, "t");
    EXPECT_TRUE(s.calls.wait_for(1));
    EXPECT_EQ(ko_msgbus_subscriber_unregister(s.sub), KO_OK);
  }
  EXPECT_EQ(ko_msgbus_stop(bus, 1), KO_OK);
  EXPECT_EQ(ko_msgbus_release(bus), KO_OK);
}

}  // namespace
}  // namespace kotest
