// The per-user shares of a bus process: connections, packets per turn of
// the i/o thread, and the answers queued for a user's peers.
#include <gtest/gtest.h>

#include "core/msgbus/ko_peer_shares.h"

namespace {

using ko::msgbus::peer_shares;

// A user holds at most its bound of connections, whatever others hold; one
// that ends makes room for one more. A peer whose user is not known is
// never counted.
TEST(PeerShares, ConnectionsAreBoundedPerUser) {
  peer_shares shares;
  for (int i = 0; i < peer_shares::kMaxConnectionsPerUser; ++i)
    ASSERT_TRUE(shares.admit_connection(1000)) << i;
  EXPECT_FALSE(shares.admit_connection(1000));
  EXPECT_EQ(shares.connections(1000), peer_shares::kMaxConnectionsPerUser);
  EXPECT_TRUE(shares.admit_connection(0)) << "another user";
  EXPECT_TRUE(shares.admit_connection(-1)) << "a peer of no known user";
  shares.connection_ended(1000);
  EXPECT_TRUE(shares.admit_connection(1000));
  EXPECT_FALSE(shares.admit_connection(1000));
  shares.connection_ended(77);  // never counted: nothing changes
  EXPECT_EQ(shares.connections(77), 0);
}

// Each user has its packets of a turn; one who used them up waits for the
// next turn, while another user's packets are handled.
TEST(PeerShares, PacketsAreHandledInTurnsPerUser) {
  peer_shares shares;
  for (int i = 0; i < peer_shares::kPacketsPerTurn; ++i) {
    ASSERT_TRUE(shares.may_handle(1000)) << i;
    shares.handled(1000);
  }
  EXPECT_FALSE(shares.may_handle(1000));
  EXPECT_TRUE(shares.may_handle(0));
  for (int i = 0; i < 10 * peer_shares::kPacketsPerTurn; ++i) shares.handled(-1);
  EXPECT_TRUE(shares.may_handle(-1)) << "a peer of no known user is not in turns";
  shares.new_turn();
  EXPECT_TRUE(shares.may_handle(1000));
}

// Answers queued for a user's peers hold its reading from kHoldQueued on,
// until they are down to kResumeQueued; the resumption is told once.
TEST(PeerShares, QueuedAnswersHoldTheUsersReadingUntilTheyDrain) {
  peer_shares shares;
  EXPECT_FALSE(shares.queue_changed(1000, peer_shares::kHoldQueued - 1));
  EXPECT_FALSE(shares.held(1000));
  EXPECT_FALSE(shares.queue_changed(1000, 1));
  EXPECT_TRUE(shares.held(1000));
  EXPECT_FALSE(shares.held(0)) << "another user";
  const auto drain =
      static_cast<std::ptrdiff_t>(peer_shares::kHoldQueued - peer_shares::kResumeQueued);
  EXPECT_FALSE(shares.queue_changed(1000, -(drain - 1)));
  EXPECT_TRUE(shares.held(1000));
  EXPECT_TRUE(shares.queue_changed(1000, -1)) << "down to the resumption level";
  EXPECT_FALSE(shares.held(1000));
  EXPECT_FALSE(shares.queue_changed(1000, -1)) << "told once";
  EXPECT_FALSE(shares.queue_changed(1000, -100000)) << "never below nothing";
  EXPECT_EQ(shares.queued(1000), 0u);
  EXPECT_FALSE(shares.queue_changed(-1, 100000));
  EXPECT_FALSE(shares.held(-1));
}

}  // namespace
