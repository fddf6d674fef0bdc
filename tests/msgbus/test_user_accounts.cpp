// The accounts of a bus process's users: the share rule (an actor at its
// share leaves room for another actor and for the owner; a user at its
// share of the process leaves room for another user), the give-back of a
// charge on every path, the hold of an owner's own charges, and the turns
// by actor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/msgbus/ko_user_accounts.h"

namespace {

using ko::msgbus::actor_turns;
using ko::msgbus::bound_of;
using ko::msgbus::charge;
using ko::msgbus::cost;
using ko::msgbus::user_accounts;

constexpr int64_t kRoot = 0, kUser = 1000, kOther = 1001;

// Takes one unit at a time until refused; the units taken.
size_t fill(user_accounts &a, std::vector<charge> &held, cost what, int64_t owner, int64_t actor) {
  size_t n = 0;
  for (charge c; (c = a.take(what, owner, actor, 1)); ++n) held.push_back(std::move(c));
  return n;
}

// One actor fills what it may of root's queue: a second actor and root
// itself still find room, each a share of what is left, and the account
// never goes past its bound.
TEST(UserAccounts, AnActorAtItsShareLeavesRoomForTheOthersAndTheOwner) {
  user_accounts a;
  std::vector<charge> held;
  const size_t bound = bound_of(cost::queued_messages).per_owner;
  const size_t first = fill(a, held, cost::queued_messages, kRoot, kUser);
  EXPECT_EQ(first, bound / 4);
  const size_t second = fill(a, held, cost::queued_messages, kRoot, kOther);
  EXPECT_EQ(second, (bound / 2 - first) / 2);
  // However many actors come, the owner keeps half of its account.
  for (int64_t uid = 2000; uid < 2020; ++uid) fill(a, held, cost::queued_messages, kRoot, uid);
  EXPECT_LE(a.held(cost::queued_messages, kRoot), bound / 2);
  const size_t own = fill(a, held, cost::queued_messages, kRoot, kRoot);
  EXPECT_GE(own, bound / 2);
  EXPECT_FALSE(a.held_back(cost::queued_messages, kRoot))
      << "queued messages hold nobody's reading: each connection bounds its own queue";
  EXPECT_EQ(a.held(cost::queued_messages, kRoot), bound);
  EXPECT_EQ(a.held_by(cost::queued_messages, kRoot, kUser), first);
  // Another owner's account is untouched by all of it.
  EXPECT_TRUE(a.take(cost::queued_messages, kOther, kUser, bound / 4));
}

// Unfinished input: one user at its share of the process leaves a whole
// packet's room to another user; a charge of no known user counts toward
// the process alone.
TEST(UserAccounts, AUserAtItsShareOfTheProcessLeavesAWholePacketToOthers) {
  user_accounts a;
  const auto &b = bound_of(cost::unfinished_input);
  charge attacker = a.take(cost::unfinished_input, kUser, kUser, b.per_owner);
  ASSERT_TRUE(attacker);
  EXPECT_FALSE(a.take(cost::unfinished_input, kUser, kUser, 1)) << "past its own bound";
  charge root = a.take(cost::unfinished_input, kRoot, kRoot, ko::msgbus::kMaxPacket);
  EXPECT_TRUE(root) << "a whole packet of another user";
  charge unknown = a.take(cost::unfinished_input, -1, -1, 1);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(a.total(cost::unfinished_input), b.per_owner + ko::msgbus::kMaxPacket + 1);
  EXPECT_FALSE(a.take(cost::unfinished_input, -1, -1, b.per_process)) << "the process's bound";
}

// The most that owner may take of what at once now, taken and kept in held.
size_t take_most(user_accounts &a, std::vector<charge> &held, cost what, int64_t owner) {
  size_t low = 0, high = bound_of(what).per_owner + 1;  // low is taken, high is not
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    (a.would_take(what, owner, owner, mid) ? low : high) = mid;
  }
  if (low > 0) held.push_back(a.take(what, owner, owner, low));
  return low;
}

// Unfinished input: however many users hold their shares of the process,
// one after another, each has room for a whole packet, and so has root
// after them; the process then holds at most its bound and a packet for
// each user.
TEST(UserAccounts, EveryUserHasRoomForAWholePacketHoweverManyHoldTheirShares) {
  const auto &b = bound_of(cost::unfinished_input);
  for (int64_t users = 1; users <= 6; ++users) {
    SCOPED_TRACE(std::to_string(users) + " users at their shares");
    user_accounts a;
    std::vector<charge> held;
    for (int64_t u = 0; u < users; ++u) {
      const size_t share = take_most(a, held, cost::unfinished_input, kUser + u);
      EXPECT_GE(share, ko::msgbus::kMaxPacket) << "user " << u;
      EXPECT_LE(share, b.per_owner) << "user " << u;
    }
    EXPECT_FALSE(a.take(cost::unfinished_input, kUser, kUser, 1)) << "the first one at its share";
    held.push_back(a.take(cost::unfinished_input, kRoot, kRoot, ko::msgbus::kMaxPacket));
    EXPECT_TRUE(held.back()) << "root's whole packet";
    EXPECT_LE(a.total(cost::unfinished_input),
              b.per_process + static_cast<size_t>(users + 1) * ko::msgbus::kMaxPacket);
  }
}

// A charge gives back exactly once, whichever way it goes: destroyed,
// moved over, given back twice, shrunk past what it holds; a refused grow
// changes nothing.
TEST(UserAccounts, AChargeGivesBackOnceOnEveryPath) {
  user_accounts a;
  const cost q = cost::queued_bytes;
  {
    charge c = a.take(q, kRoot, kUser, 100);
    ASSERT_TRUE(c);
    EXPECT_EQ(a.held(q, kRoot), 100u);
  }
  EXPECT_EQ(a.held(q, kRoot), 0u) << "destroyed";
  charge c = a.take(q, kRoot, kUser, 100);
  charge d = a.take(q, kRoot, kUser, 50);
  c = std::move(d);
  EXPECT_EQ(a.held(q, kRoot), 50u) << "the charge moved over gave its own back";
  EXPECT_FALSE(d);  // NOLINT(bugprone-use-after-move): a moved-from charge holds nothing
  charge e(std::move(c));
  EXPECT_EQ(a.held(q, kRoot), 50u) << "a move takes nothing anew";
  ASSERT_TRUE(e.grow(25));
  EXPECT_EQ(e.amount(), 75u);
  EXPECT_FALSE(e.grow(bound_of(q).per_owner)) << "past the bound";
  EXPECT_EQ(a.held(q, kRoot), 75u);
  e.shrink(1000);
  EXPECT_EQ(a.held(q, kRoot), 0u);
  e.give_back();
  e.give_back();
  EXPECT_EQ(a.total(q), 0u);
  EXPECT_EQ(a.held_by(q, kRoot, kUser), 0u);
}

// An owner's own waiting callbacks hold its reading from hold_at until
// they are down to resume_at, told once; another actor's charges never
// hold it.
TEST(UserAccounts, AnOwnersOwnChargesHoldItsReadingUntilTheyDrain) {
  user_accounts a;
  std::vector<std::pair<ko::msgbus::cost, int64_t>> resumed;
  a.on_resume([&](cost what, int64_t owner) { resumed.emplace_back(what, owner); });
  const auto &b = bound_of(cost::waiting_callbacks);
  std::vector<charge> others;
  for (size_t i = 0; i < b.per_owner / 4; ++i) others.push_back(a.take(b.what, kUser, kOther, 1));
  EXPECT_FALSE(a.held_back(b.what, kUser)) << "what another user sent";
  others.clear();
  charge own = a.take(b.what, kUser, kUser, b.hold_at - 1);
  EXPECT_FALSE(a.held_back(b.what, kUser));
  ASSERT_TRUE(own.grow(1));
  EXPECT_TRUE(a.held_back(b.what, kUser));
  own.shrink(b.hold_at - b.resume_at - 1);
  EXPECT_TRUE(a.held_back(b.what, kUser));
  EXPECT_TRUE(resumed.empty());
  own.shrink(1);
  EXPECT_FALSE(a.held_back(b.what, kUser));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].second, kUser);
  own.give_back();
  EXPECT_EQ(resumed.size(), 1u) << "told once";
  // A peer of no known user holds nobody's reading.
  std::vector<charge> unknown;
  for (size_t i = 0; i < b.hold_at; ++i) unknown.push_back(a.take(b.what, -1, -1, 1));
  EXPECT_FALSE(a.held_back(b.what, -1));
}

// Every listener of a resumption hears it: each mechanism that holds a
// reading adds its own.
TEST(UserAccounts, EveryResumeListenerIsTold) {
  user_accounts a;
  int first = 0, second = 0;
  a.on_resume([&](cost, int64_t) { ++first; });
  a.on_resume([&](cost, int64_t) { ++second; });
  const auto &b = bound_of(cost::waiting_callbacks);
  charge own = a.take(b.what, kUser, kUser, b.hold_at);
  ASSERT_TRUE(a.held_back(b.what, kUser));
  own.give_back();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// Connections: a user's bound, whatever another holds; one that ends
// makes room for one more. A peer of no known user is not bounded by any
// user's account.
TEST(UserAccounts, ConnectionsAreBoundedPerUser) {
  user_accounts a;
  std::vector<charge> held;
  EXPECT_EQ(fill(a, held, cost::connections, kUser, kUser), bound_of(cost::connections).per_owner);
  EXPECT_TRUE(a.take(cost::connections, kRoot, kRoot, 1));
  EXPECT_TRUE(a.take(cost::connections, -1, -1, 1));
  held.pop_back();
  charge again = a.take(cost::connections, kUser, kUser, 1);
  EXPECT_TRUE(again);
  EXPECT_FALSE(a.take(cost::connections, kUser, kUser, 1));
}

// Each actor has its packets of a turn; a peer of no known user is not in
// turns.
TEST(UserAccounts, PacketsAreHandledInTurnsPerUser) {
  user_accounts a;
  for (int i = 0; i < user_accounts::kPacketsPerTurn; ++i) {
    ASSERT_TRUE(a.may_handle(kUser)) << i;
    a.handled(kUser);
  }
  EXPECT_FALSE(a.may_handle(kUser));
  EXPECT_TRUE(a.may_handle(kRoot));
  for (int i = 0; i < 10 * user_accounts::kPacketsPerTurn; ++i) a.handled(-1);
  EXPECT_TRUE(a.may_handle(-1));
  a.new_turn();
  EXPECT_TRUE(a.may_handle(kUser));
}

// Items are served in turns by actor: the many items of one actor wait
// behind one item of each other actor, and each actor's keep their order.
TEST(UserAccounts, WorkIsServedInTurnsByActor) {
  actor_turns<std::string> t;
  for (int i = 0; i < 3; ++i) t.push(kUser, std::string(1, 'u').append(std::to_string(i)));
  t.push(kRoot, "r0");
  t.push(kOther, "o0");
  t.push(kRoot, "r1");
  EXPECT_EQ(t.size_of(kUser), 3u);
  std::vector<std::string> order;
  while (!t.empty()) order.push_back(t.pop());
  EXPECT_EQ(order, (std::vector<std::string>{"u0", "r0", "o0", "u1", "r1", "u2"}));
  t.push(kUser, "x");
  t.push(kRoot, "y");
  t.push(kUser, "z");
  std::string seen;
  t.for_each([&](int64_t actor, const std::string &item) {
    if (actor == kUser) seen += item;
  });
  EXPECT_EQ(seen, "xz") << "each actor's in their order, nothing taken";
  EXPECT_EQ(t.size(), 3u);
  size_t dropped = 0;
  t.drain([&](int64_t, std::string &) { ++dropped; });
  EXPECT_EQ(dropped, 3u);
  EXPECT_TRUE(t.empty());
}

}  // namespace
