// The failed admissions an accepting process remembers: kept under what
// was judged and the user it failed for, expiring one by one, each user
// held to a share of the memory and the memory to a total.
#include <gtest/gtest.h>

#include <vector>

#include "core/msgbus/ko_peer_exe_failures.h"

namespace {

using namespace ko::msgbus;

class PeerExeFailures : public ::testing::Test {
 protected:
  static image_identity image(uint64_t ino, int64_t ctime = 1700000000) {
    return image_identity{2049, ino, ctime, 5};
  }
  // A signature file read in folder 77 (or in another folder).
  static signature_place sig_file(uint64_t ino = 40, uint64_t folder = 77) {
    signature_place p;
    p.folder_known = true;
    p.folder_dev = 2049;
    p.folder_ino = folder;
    p.file_read = true;
    p.file = image_identity{2049, ino, 1700000100, 0};
    return p;
  }
  // Folder folder, with no signature file to read.
  static signature_place no_file(uint64_t folder = 77) {
    signature_place p = sig_file(0, folder);
    p.file_read = false;
    p.file = image_identity{};
    return p;
  }
  static failure_identity failure(int32_t uid, const image_identity &image,
                                  const signature_place &place = sig_file()) {
    return *failure_of(uid, image, place);
  }
  // How many of uid's images, numbered first to last, are remembered.
  int remembered(int32_t uid, uint64_t first, uint64_t last, int64_t now) {
    int n = 0;
    for (uint64_t ino = first; ino <= last; ++ino)
      n += memory.failed_recently(failure(uid, image(ino)), now) ? 1 : 0;
    return n;
  }
  failed_admissions memory;
};

// One failure refuses only the same image of the same user: not that image
// for another user, not another version of the file (a new change time:
// a write, a new link), not another file.
TEST_F(PeerExeFailures, AFailureIsTheImagesForItsUserOnly) {
  const int64_t t = 1000;
  ASSERT_TRUE(memory.remember(failure(1000, image(7)), t));
  struct Case {
    const char *what;
    failure_identity failure;
    bool refused;
  } cases[] = {
      {"the same image and user", failure(1000, image(7)), true},
      {"the same image, another user", failure(0, image(7)), false},
      {"the same file changed since", failure(1000, image(7, 1700000001)), false},
      {"another file of the user", failure(1000, image(8)), false},
      {"the same inode on another device", failure(1000, image_identity{2050, 7, 1700000000, 5}),
       false},
      {"the same image and user, another signature file", failure(1000, image(7), sig_file(9)),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memory.failed_recently(c.failure, t + 1), c.refused);
  }
  EXPECT_EQ(memory.recent_of(1000, t + 1), std::vector<failure_identity>{failure(1000, image(7))});
  EXPECT_TRUE(memory.recent_of(0, t + 1).empty());
}

// A failure names the signature file judged with the image, or the folder
// that had none: the same file as a link in another folder with a file of
// its own is judged afresh; in the folder without one, a file put there
// later does not lift the failure; a place that is not known is not
// remembered at all.
TEST_F(PeerExeFailures, AFailureNamesTheSignatureFileOrTheFolderJudged) {
  const int64_t t = 2000;
  ASSERT_TRUE(memory.remember(failure(7, image(1), no_file(77)), t));
  ASSERT_TRUE(memory.remember(failure(7, image(2), sig_file(41, 78)), t));
  struct Case {
    const char *what;
    image_identity image;
    signature_place place;
    bool refused;
  } cases[] = {
      {"the folder without a file, still without one", image(1), no_file(77), true},
      {"the folder without a file, with a good one now", image(1), sig_file(42, 77), true},
      {"the same image linked into another folder with a file", image(1), sig_file(43, 79), false},
      {"the same image linked into another folder without one", image(1), no_file(79), false},
      {"the signature file judged, again", image(2), sig_file(41, 78), true},
      {"another signature file in the same folder", image(2), sig_file(44, 78), false},
      {"the same signature file beside another image", image(3), sig_file(41, 78), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memory.refuses(7, c.image, c.place, t + 1), c.refused);
  }
  EXPECT_FALSE(failure_of(7, image(1), signature_place{}).has_value());
}

// An entry refuses for the window after its failure, however often it is
// looked up meanwhile, and then goes; a new failure after that starts a
// new window.
TEST_F(PeerExeFailures, EntriesExpireOneByOneAndLooksDoNotRenewThem) {
  const failure_identity early = failure(5, image(1));
  const failure_identity later = failure(5, image(2));
  ASSERT_TRUE(memory.remember(early, 100));
  ASSERT_TRUE(memory.remember(later, 103));
  for (int64_t now = 100; now <= 100 + kFailureWindow; ++now)
    EXPECT_TRUE(memory.failed_recently(early, now)) << now;
  EXPECT_FALSE(memory.failed_recently(early, 101 + kFailureWindow));
  EXPECT_TRUE(memory.failed_recently(later, 101 + kFailureWindow)) << "the later one stays";
  EXPECT_EQ(memory.size(), 1u) << "the expired entry went on its own";
  // A failure of another image lets go of every entry that expired.
  ASSERT_TRUE(memory.remember(failure(9, image(3)), 104 + kFailureWindow));
  EXPECT_EQ(memory.size(), 1u);
  ASSERT_TRUE(memory.remember(early, 104 + kFailureWindow));
  EXPECT_TRUE(memory.failed_recently(early, 104 + 2 * kFailureWindow));
}

// A user who fails with image after image keeps at most their share: their
// oldest goes, never another user's entry; many users together keep at
// most the total, the oldest going first.
TEST_F(PeerExeFailures, EachUserHasAShareAndTheMapATotal) {
  const int64_t t = 5000;
  ASSERT_TRUE(memory.remember(failure(2, image(1)), t));
  // Three shares' worth, the last share a second after the others.
  const uint64_t many = 3 * kFailuresPerUser;
  for (uint64_t ino = 1; ino <= many; ++ino)
    ASSERT_TRUE(memory.remember(failure(1, image(ino)), t + (ino > 2 * kFailuresPerUser ? 1 : 0)));
  EXPECT_EQ(remembered(1, 1, many, t + 1), static_cast<int>(kFailuresPerUser));
  EXPECT_EQ(remembered(1, 2 * kFailuresPerUser + 1, many, t + 1),
            static_cast<int>(kFailuresPerUser))
      << "the user's newest are kept";
  EXPECT_TRUE(memory.failed_recently(failure(2, image(1)), t + 1)) << "another user's entry";

  // Twice as many users with full shares as the map holds: the first half
  // fail a second before the second half.
  const int32_t users = static_cast<int32_t>(2 * kFailuresTotal / kFailuresPerUser);
  const auto when = [&](int32_t uid) { return t + 2 + (uid - 100 < users / 2 ? 0 : 1); };
  for (int32_t uid = 100; uid < 100 + users; ++uid)
    for (uint64_t ino = 1; ino <= kFailuresPerUser; ++ino)
      ASSERT_TRUE(memory.remember(failure(uid, image(ino)), when(uid)));
  EXPECT_EQ(memory.size(), kFailuresTotal);
  int newer = 0, older = 0;
  for (int32_t uid = 100; uid < 100 + users; ++uid)
    (when(uid) == t + 3 ? newer : older) += remembered(uid, 1, kFailuresPerUser, t + 3);
  EXPECT_EQ(newer, static_cast<int>(kFailuresTotal)) << "the newest entries are all kept";
  EXPECT_EQ(older, 0) << "the oldest went first";
}

}  // namespace
