// How many failed admissions of each user the log tells in full: the first
// few of an interval, the rest counted and the count told with the next one
// told after the interval; each user on their own, and a bounded number of
// users remembered.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/msgbus/ko_peer_failure_notes.h"

namespace {

using ko::msgbus::failure_notes;

TEST(PeerFailureNotes, TheFirstOfAnIntervalAreToldAndTheRestCounted) {
  failure_notes notes(1000, 8);
  uint64_t untold = 99;
  for (unsigned i = 0; i < failure_notes::kTold; ++i) {
    EXPECT_FALSE(notes.quiet(5, 100 + i)) << i;
    EXPECT_TRUE(notes.on_failure(5, 100 + i, &untold)) << i;
    EXPECT_EQ(untold, 0u);
  }
  EXPECT_TRUE(notes.quiet(5, 200)) << "the user's checks now log nothing";
  EXPECT_FALSE(notes.quiet(6, 200)) << "another user's still do";
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(notes.on_failure(5, 300, &untold));
  EXPECT_TRUE(notes.quiet(5, 1099));
  // The interval began with the first one told.
  EXPECT_FALSE(notes.quiet(5, 1100));
  EXPECT_TRUE(notes.on_failure(5, 1100, &untold));
  EXPECT_EQ(untold, 1000u) << "the count comes with the next one told";
  EXPECT_TRUE(notes.on_failure(5, 1101, &untold));
  EXPECT_EQ(untold, 0u);
}

TEST(PeerFailureNotes, ABoundedNumberOfUsersIsRemembered) {
  failure_notes notes(1000, 4);
  uint64_t untold = 0;
  for (int32_t uid = 0; uid < 4; ++uid)
    for (unsigned i = 0; i < failure_notes::kTold; ++i) notes.on_failure(uid, 10 + uid, &untold);
  EXPECT_TRUE(notes.quiet(0, 20));
  // A fifth user takes the place of the one told longest ago.
  EXPECT_TRUE(notes.on_failure(100, 20, &untold));
  EXPECT_FALSE(notes.quiet(0, 20)) << "its first failures are told in full again";
  EXPECT_TRUE(notes.quiet(3, 20));
}

}  // namespace
