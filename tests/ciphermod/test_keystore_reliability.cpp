// The keystore and the certificate store against hostile files and killed
// writers: a fifo, a folder or a device at a record name is answered at once
// and never read; writers killed with SIGKILL at random points leave whole
// files, and the temporary files they leave are removed by the next write,
// while a live writer's temporary file is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "cr_file_utils.h"
#include "cr_keystore_record.h"
#include "ks_fixture.h"
#include "support/child_process.h"

using namespace crtest;
using crtest2::CrKeystore;

namespace {

using namespace kotest;

// Names in dir other than the given ones: what writers left behind.
std::vector<std::string> leftovers(const std::string &dir, std::vector<std::string> keep) {
  std::vector<std::string> names;
  Bytes listing = run("ls -A '" + dir + "'");
  std::string text(listing.begin(), listing.end());
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string name = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  return names;
}

uint32_t write_bytes_of(const std::string &path, const Bytes &b) {
  return write_file(path.c_str(), b.data(), static_cast<uint32_t>(b.size()));
}

TEST_F(CrKeystore, HostileFilesAtARecordNameAreAnsweredAtOnce) {
  cr_rkey_t *pub = nullptr;
  ASSERT_NE(pair(CR_ASYM_DSA, CR_KEY_FORMAT_PGP, &pub), nullptr);
  const struct Case {
    const char *name;
    std::function<int(const std::string &)> make;
  } cases[] = {
      {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
      {"folder", [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
      {"device", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(dir_.file(c.name)), 0);
    // Each call runs in a child with an alarm: a call that blocks fails the
    // case instead of hanging the program.
    EXPECT_EQ(run_bounded([&] {
                uint32_t state = 0;
                uint32_t rc = cr_RKEY_persist_exists(lib_, c.name, &state);
                return rc == CR_OK ? static_cast<int>(state) : 100 + static_cast<int>(rc);
              }),
              CR_PERSIST_KEY_ABSENT);
    EXPECT_EQ(run_bounded([&] {
                cr_rkey_t *back = nullptr;
                return static_cast<int>(cr_RKEY_from_persist(lib_, c.name, &back));
              }),
              CR_PERSIST_KEY_ABSENT);
    // Read below the existence test, the record is refused without a wait.
    EXPECT_EQ(run_bounded([&] {
                keystore_key_t *h = nullptr;
                if (keystore_key_new(dir_.path().c_str(), c.name, &h) != CR_OK) return 99;
                int rc = static_cast<int>(keystore_key_read(lib_, h));
                keystore_key_free(h);
                return rc;
              }),
              CR_KEY_RECORD_UNREADABLE);
    // Writing over it is refused too, and it stays as it was.
    EXPECT_EQ(run_bounded([&] { return static_cast<int>(cr_RKEY_to_persist(lib_, pub, c.name)); }),
              CR_FAILURE);
    struct stat st;
    ASSERT_EQ(lstat(dir_.file(c.name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
  // The file layer refuses them for reading and for writing alike.
  for (const Case &c : cases) {
    for (int read_only : {1, 0}) {
      int fd = 0;
      EXPECT_EQ(run_bounded(
                    [&] { return open_file_and_lock(dir_.file(c.name).c_str(), read_only, &fd); }),
                0)
          << c.name << " read_only " << read_only;
    }
  }
}

// One certificate-store write in 400 killed at random left a temporary file
// that nothing removed. Here every kill lands somewhere in a writing loop.
TEST(CrStoreReliability, WritersKilledAtRandomPointsLeaveNothingBehindTheNextWrite) {
  capture_logs();
  constexpr int kRounds = 40;
  const Bytes old_cert(300 * 1024, 'o'), new_cert(300 * 1024, 'n');
  std::mt19937 rng(25);
  int torn = 0, left_before = 0, left_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string cert = dir.file("ca.pem");
    ASSERT_EQ(write_bytes_of(cert, old_cert), CR_OK);
    run_and_kill(
        [&] {
          for (;;) write_bytes_of(cert, new_cert);
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    left_before += static_cast<int>(leftovers(dir.path(), {"ca.pem"}).size());
    Bytes now = crtest::read_file(cert);
    if (now != old_cert && now != new_cert) ++torn;
    // The next write of any store file in the folder takes the leftovers.
    ASSERT_EQ(write_bytes_of(dir.file("crl.pem"), old_cert), CR_OK);
    left_after += static_cast<int>(leftovers(dir.path(), {"ca.pem", "crl.pem"}).size());
  }
  std::printf(
      "[ figures  ] %d of %d files torn; %d temporary files left by killed writers, %d "
      "after the next write\n",
      torn, kRounds, left_before, left_after);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(left_after, 0);
}

int pause_at = 0;
int paused_fd = -1;
void pause_hook(int step) {
  if (step != pause_at) return;
  (void)!write(paused_fd, "p", 1);
  pause();
}

// A writer stopped between naming its temporary file and renaming it: a
// write of another process leaves that file alone while the writer lives,
// and takes it once the writer died there.
TEST(CrStoreReliability, ALiveWritersTemporaryFileIsKept) {
  capture_logs();
  TempDir dir;
  const std::string cert = dir.file("ca.pem");
  const Bytes old_cert(1000, 'o'), new_cert(2000, 'n');
  ASSERT_EQ(write_bytes_of(cert, old_cert), CR_OK);
  // Temporary files of this process are another thread's live writes.
  const std::string own = dir.file(".ca.pem.tmp." + std::to_string(getpid()) + ".77");
  write_bytes(own, new_cert);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  ChildGuard guard(writer);
  if (writer == 0) {
    pause_at = 2;
    paused_fd = ready[1];
    write_file_step_hook = pause_hook;
    write_bytes_of(dir.file("new.pem"), new_cert);  // new.pem does not exist yet: no lock on it
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(write_bytes_of(dir.file("other.pem"), old_cert), CR_OK);
  EXPECT_TRUE(std::filesystem::exists(own));
  const std::string live_prefix = ".new.pem.tmp." + std::to_string(writer) + ".";
  std::vector<std::string> during = leftovers(dir.path(), {"ca.pem", "other.pem"});
  ASSERT_EQ(during.size(), 2u);
  std::sort(during.begin(), during.end());
  EXPECT_EQ(during[0], own.substr(dir.path().size() + 1));  // ".ca…" before ".new…"
  EXPECT_EQ(during[1].substr(0, live_prefix.size()), live_prefix);

  guard.kill_and_reap();
  ASSERT_EQ(write_bytes_of(dir.file("other.pem"), new_cert), CR_OK);
  EXPECT_EQ(leftovers(dir.path(), {"ca.pem", "other.pem"}),
            std::vector<std::string>{own.substr(dir.path().size() + 1)});
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.pem")));
  EXPECT_EQ(crtest::read_file(cert), old_cert);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(CrKeystore, KeystoreWritersKilledAtRandomPointsLeaveReadableRecords) {
  constexpr int kRounds = 20;
  cr_rkey_t *pub = nullptr;
  cr_rkey_t *priv = pair(CR_ASYM_RSA, CR_KEY_FORMAT_DER, &pub);
  ASSERT_NE(priv, nullptr);
  const Bytes a = value(pub), b = value(priv);
  std::mt19937 rng(25);
  int unreadable = 0, left_before = 0, left_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "agent"), CR_OK);
    run_and_kill(
        [&] {
          for (int i = 0;; ++i) cr_RKEY_to_persist(lib_, i % 2 ? pub : priv, "agent");
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    left_before += static_cast<int>(leftovers(dir_.path(), {"agent", "other"}).size());
    cr_rkey_t *back = nullptr;
    if (cr_RKEY_from_persist(lib_, "agent", &back) != CR_OK) {
      ++unreadable;
    } else {
      Bytes v = value(back);
      if (v != a && v != b) ++unreadable;
      cr_RKEY_free(lib_, back);
    }
    ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, "other"), CR_OK);
    left_after += static_cast<int>(leftovers(dir_.path(), {"agent", "other"}).size());
  }
  std::printf(
      "[ figures  ] %d of %d records unreadable; %d temporary files left by killed "
      "writers, %d after the next write\n",
      unreadable, kRounds, left_before, left_after);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(left_after, 0);
}

TEST_F(CrKeystore, LoadRemovesTemporaryFilesOfDeadWriters) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string left = dir_.file(".agent.tmp." + std::to_string(dead) + ".3");
  const std::string own = dir_.file(".agent.tmp." + std::to_string(getpid()) + ".4");
  write_bytes(left, Bytes(100, 'x'));
  write_bytes(own, Bytes(100, 'y'));
  ASSERT_EQ(cr_LIB_unload(&lib_), CR_OK);
  ASSERT_EQ(cr_LIB_set_keystore_secrets(crtest2::kPass, 32, crtest2::kSalt, 32), CR_OK);
  settings_ = cr_get_default_resource_list();
  ASSERT_NE(settings_, nullptr);
  ASSERT_EQ(cr_LIB_set_keystore_path(settings_, dir_.path().c_str(), dir_.path().size()), CR_OK);
  ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(own));
}

}  // namespace
