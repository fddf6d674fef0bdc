// How many failed admissions of each user the log tells in full: the first
// few of an interval, reserved before their checks run, the rest counted
// and the count told with the next one told after the interval; a check
// that passes gives its place back, a repeat of a failure told is only
// counted; each user on their own, and a bounded
// number of users remembered.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/msgbus/ko_peer_failure_notes.h"

namespace {

using ko::msgbus::failure_notes;
using place = failure_notes::place;

constexpr uint64_t kInterval = 1000;

TEST(PeerFailureNotes, TheFirstOfAnIntervalAreToldAndTheRestCounted) {
  failure_notes notes(kInterval, 8);
  uint64_t untold = 99;
  for (unsigned i = 0; i < failure_notes::kTold; ++i) {
    const place p = notes.begin(5, 100 + i);
    EXPECT_TRUE(p.told) << i;
    EXPECT_TRUE(notes.end(5, p, true, &untold)) << i;
    EXPECT_EQ(untold, 0u);
  }
  EXPECT_TRUE(notes.begin(6, 200).told) << "another user's checks are still told";
  for (int i = 0; i < 1000; ++i) {
    const place p = notes.begin(5, 300);
    EXPECT_FALSE(p.told) << "the user's checks now log nothing";
    EXPECT_FALSE(notes.end(5, p, true, &untold));
  }
  EXPECT_FALSE(notes.begin(5, 100 + kInterval - 1).told);
  // The interval began with the first one told.
  const place next = notes.begin(5, 100 + kInterval);
  ASSERT_TRUE(next.told);
  EXPECT_TRUE(notes.end(5, next, true, &untold));
  EXPECT_EQ(untold, 1000u) << "the count comes with the next one told";
  const place after = notes.begin(5, 101 + kInterval);
  EXPECT_TRUE(notes.end(5, after, true, &untold));
  EXPECT_EQ(untold, 0u);
}

// Checks that begin together, before any of them failed, hold no more
// places than are told an interval; those that pass give theirs back for
// the checks that begin after them, and a place of an interval that has
// ended gives nothing back to the next.
TEST(PeerFailureNotes, PlacesAreHeldFromTheStartOfTheCheckAndPassesGiveThemBack) {
  failure_notes notes(kInterval, 8);
  std::vector<place> begun;
  for (int i = 0; i < 100; ++i) begun.push_back(notes.begin(1, 10));
  int told = 0;
  for (const place &p : begun) told += p.told ? 1 : 0;
  EXPECT_EQ(told, static_cast<int>(failure_notes::kTold));
  uint64_t untold = 0;
  // The first told check passes: one check begun after it is told.
  EXPECT_FALSE(notes.end(1, begun.front(), false, &untold));
  EXPECT_TRUE(notes.begin(1, 11).told);
  EXPECT_FALSE(notes.begin(1, 11).told);
  // The untold ones fail: counted, and told with a told failure.
  for (size_t i = failure_notes::kTold; i < begun.size(); ++i)
    EXPECT_FALSE(notes.end(1, begun[i], true, &untold));
  EXPECT_TRUE(notes.end(1, begun[1], true, &untold));
  EXPECT_EQ(untold, begun.size() - failure_notes::kTold);
  // A told check of the interval that ended passes in the next one.
  const place fresh = notes.begin(1, 10 + kInterval);
  ASSERT_TRUE(fresh.told);
  EXPECT_FALSE(notes.end(1, begun[2], false, &untold));
  for (unsigned i = 1; i < failure_notes::kTold; ++i)
    EXPECT_TRUE(notes.begin(1, 10 + kInterval).told) << i;
  EXPECT_FALSE(notes.begin(1, 10 + kInterval).told) << "the old place gave nothing back";
}

// A refusal of a failure remembered (told when it happened) gives its place
// back and is counted: a peer that retries at once does not spend the
// places of the user's other failures.
TEST(PeerFailureNotes, RepeatsOfAFailureToldAreOnlyCounted) {
  failure_notes notes(kInterval, 8);
  uint64_t untold = 0;
  place first = notes.begin(2, 10);
  ASSERT_TRUE(notes.end(2, first, true, &untold));
  for (int i = 0; i < 100; ++i) {
    place repeat = notes.begin(2, 11);
    notes.only_count(2, &repeat);
    EXPECT_FALSE(repeat.told);
    EXPECT_FALSE(notes.end(2, repeat, true, &untold));
  }
  for (unsigned i = 1; i < failure_notes::kTold; ++i) {
    const place other = notes.begin(2, 12);
    ASSERT_TRUE(other.told) << i;
    EXPECT_TRUE(notes.end(2, other, true, &untold));
    EXPECT_EQ(untold, i == 1 ? 100u : 0u) << "the repeats are told as a count";
  }
}

TEST(PeerFailureNotes, ABoundedNumberOfUsersIsRemembered) {
  failure_notes notes(kInterval, 4);
  uint64_t untold = 0;
  for (int32_t uid = 0; uid < 4; ++uid)
    for (unsigned i = 0; i < failure_notes::kTold; ++i)
      notes.end(uid, notes.begin(uid, 10 + uid), true, &untold);
  EXPECT_FALSE(notes.begin(0, 20).told);
  // A fifth user takes the place of the one whose interval began first.
  EXPECT_TRUE(notes.begin(100, 20).told);
  EXPECT_TRUE(notes.begin(0, 20).told) << "its first failures are told in full again";
  EXPECT_FALSE(notes.begin(3, 20).told);
}

}  // namespace
