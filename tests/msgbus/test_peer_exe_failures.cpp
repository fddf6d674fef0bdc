// The failures the peer checks remember, in the bus's failed-validation
// map: keyed by the image judged and the user it failed for, expiring one
// by one, each user held to a share of the map and the map to a total.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/msgbus/ko_peer_exe_failures.h"
#include "ko/ko_result.h"

namespace {

using namespace ko::msgbus;

class PeerExeFailures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ko_peer_exe_validation_failed_map_create(&map), KO_OK); }
  void TearDown() override { ko_peer_exe_validation_failed_map_release(map); }
  static image_identity image(uint64_t ino, int64_t ctime = 1700000000) {
    return image_identity{2049, ino, ctime, 5};
  }
  uint32_t size() const {
    uint32_t n = 0;
    ko_peer_exe_validation_failed_map_size(map, &n);
    return n;
  }
  // How many of uid's images, numbered first to last, are remembered.
  int remembered(int32_t uid, uint64_t first, uint64_t last, int64_t now) {
    int n = 0;
    for (uint64_t ino = first; ino <= last; ++ino)
      n += failed_recently(map, failure_key(uid, image(ino)), now) ? 1 : 0;
    return n;
  }
  ko_peer_exe_validation_failed_map_t *map = nullptr;
};

// One failure refuses only the same image of the same user: not that image
// for another user, not another version of the file (a new change time:
// a write, a new link), not another file.
TEST_F(PeerExeFailures, AFailureIsTheImagesForItsUserOnly) {
  const int64_t t = 1000;
  ASSERT_EQ(remember_failure(map, 1000, failure_key(1000, image(7)), t), KO_OK);
  struct Case {
    const char *what;
    std::string key;
    bool refused;
  } cases[] = {
      {"the same image and user", failure_key(1000, image(7)), true},
      {"the same image, another user", failure_key(0, image(7)), false},
      {"the same file changed since", failure_key(1000, image(7, 1700000001)), false},
      {"another file of the user", failure_key(1000, image(8)), false},
      {"the same inode on another device",
       failure_key(1000, image_identity{2050, 7, 1700000000, 5}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failed_recently(map, c.key, t + 1), c.refused);
  }
  EXPECT_EQ(recent_failures_of(map, 1000, t + 1),
            std::vector<std::string>{failure_key(1000, image(7))});
  EXPECT_TRUE(recent_failures_of(map, 0, t + 1).empty());
}

// An entry refuses for the window after its failure, however often it is
// looked up meanwhile, and then goes; a new failure after that starts a
// new window.
TEST_F(PeerExeFailures, EntriesExpireOneByOneAndLooksDoNotRenewThem) {
  const std::string early = failure_key(5, image(1));
  const std::string later = failure_key(5, image(2));
  ASSERT_EQ(remember_failure(map, 5, early, 100), KO_OK);
  ASSERT_EQ(remember_failure(map, 5, later, 103), KO_OK);
  for (int64_t now = 100; now <= 100 + kFailureWindow; ++now)
    EXPECT_TRUE(failed_recently(map, early, now)) << now;
  EXPECT_FALSE(failed_recently(map, early, 101 + kFailureWindow));
  EXPECT_TRUE(failed_recently(map, later, 101 + kFailureWindow)) << "the later one stays";
  EXPECT_EQ(size(), 1u) << "the expired entry went on its own";
  // A failure of another image lets go of every entry that expired.
  ASSERT_EQ(remember_failure(map, 9, failure_key(9, image(3)), 104 + kFailureWindow), KO_OK);
  EXPECT_EQ(size(), 1u);
  ASSERT_EQ(remember_failure(map, 5, early, 104 + kFailureWindow), KO_OK);
  EXPECT_TRUE(failed_recently(map, early, 104 + 2 * kFailureWindow));
}

// A user who fails with image after image keeps at most their share: their
// oldest goes, never another user's entry; many users together keep at
// most the total, the oldest going first.
TEST_F(PeerExeFailures, EachUserHasAShareAndTheMapATotal) {
  const int64_t t = 5000;
  ASSERT_EQ(remember_failure(map, 2, failure_key(2, image(1)), t), KO_OK);
  // Three shares' worth, the last share a second after the others.
  const uint64_t many = 3 * kFailuresPerUser;
  for (uint64_t ino = 1; ino <= many; ++ino)
    ASSERT_EQ(remember_failure(map, 1, failure_key(1, image(ino)),
                               t + (ino > 2 * kFailuresPerUser ? 1 : 0)),
              KO_OK);
  EXPECT_EQ(remembered(1, 1, many, t + 1), static_cast<int>(kFailuresPerUser));
  EXPECT_EQ(remembered(1, 2 * kFailuresPerUser + 1, many, t + 1),
            static_cast<int>(kFailuresPerUser))
      << "the user's newest are kept";
  EXPECT_TRUE(failed_recently(map, failure_key(2, image(1)), t + 1)) << "another user's entry";

  // Twice as many users with full shares as the map holds: the first half
  // fail a second before the second half.
  const int32_t users = static_cast<int32_t>(2 * kFailuresTotal / kFailuresPerUser);
  const auto when = [&](int32_t uid) { return t + 2 + (uid - 100 < users / 2 ? 0 : 1); };
  for (int32_t uid = 100; uid < 100 + users; ++uid)
    for (uint64_t ino = 1; ino <= kFailuresPerUser; ++ino)
      ASSERT_EQ(remember_failure(map, uid, failure_key(uid, image(ino)), when(uid)), KO_OK);
  EXPECT_EQ(size(), kFailuresTotal);
  int newer = 0, older = 0;
  for (int32_t uid = 100; uid < 100 + users; ++uid)
    (when(uid) == t + 3 ? newer : older) += remembered(uid, 1, kFailuresPerUser, t + 3);
  EXPECT_EQ(newer, static_cast<int>(kFailuresTotal)) << "the newest entries are all kept";
  EXPECT_EQ(older, 0) << "the oldest went first";
}

}  // namespace
