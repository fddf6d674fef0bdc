// The boundary's store files on Windows: the long path forms, keystore and
// certificate-store round trips on drive-letter and long paths, whole-file
// locks that exclude other handles of the same process and other processes,
// and a writer killed between any two steps of a write.
//
// Wine cannot rename over an open file (no rename with POSIX semantics), so
// these runs take the writer's other road there: it lets go of the old
// file's lock and renames once the file's readers are done.
//
// This program is also its own helper process: its DISABLED_ cases run only
// when a test starts the program for one of them, with the helper's
// settings in the environment.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cr_file_utils.h"
#include "cr_internal.h"
#include "cr_test_util.h"

using namespace crtest;

namespace {

namespace fs = std::filesystem;

const char kPass[] = "0123456789abcdefghijklmnopqrstuv";
const char kSalt[] = "The salt of the keystore, 32 ch!";

fs::path u8(const std::string &s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string utf8(const std::wstring &w) {
  const std::u8string s = fs::path(w).u8string();
  return std::string(s.begin(), s.end());
}

std::wstring wide(const std::string &s) {
  return u8(s).wstring();
}

// Every name in dir (the long form reaches any length).
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(list_directory(dir.c_str(), &names)) << dir;
  return names;
}

// Reads a file through the long form, whatever its length.
Bytes read_long(const std::string &path) {
  char *full = nullptr;
  uint64_t n = 0;
  if (create_max_path_format(path.c_str(), path.size(), &full, &n) != CR_OK) return {};
  HANDLE h = CreateFileW(wide(full).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  free(full);
  Bytes out;
  if (h == INVALID_HANDLE_VALUE) return out;
  unsigned char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
    out.insert(out.end(), buf, buf + got);
  CloseHandle(h);
  return out;
}

std::string long_form(const std::string &path) {
  char *full = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(create_max_path_format(path.c_str(), path.size(), &full, &n), CR_OK) << path;
  std::string out = full != nullptr ? full : "";
  EXPECT_EQ(n, out.size() + 1) << "the length handed back is the buffer's size";
  free(full);
  return out;
}

std::string current_dir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
  std::string dir = utf8(std::wstring(buf, n));
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

// A folder whose classic path is well past 260 characters, made through the
// long form: root\<60 x 'd'>\<60 x 'd'>\...
std::string make_long_dir(const std::string &root, int depth) {
  std::string dir = root;
  for (int i = 0; i < depth; ++i) {
    dir += "\\" + std::string(60, static_cast<char>('a' + i));
    EXPECT_TRUE(CreateDirectoryW(wide(long_form(dir)).c_str(), nullptr)) << GetLastError();
  }
  return dir;
}

// ---------------------------------------------------------------- helpers

// One helper process of this program, running the DISABLED_ case `name`
// with the given environment (set for the child only).
class Helper {
 public:
  Helper(const char *name, const std::vector<std::pair<std::string, std::string>> &env) {
    for (const auto &[k, v] : env) SetEnvironmentVariableA(k.c_str(), v.c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_also_run_disabled_tests " +
                           L"--gtest_filter=CrWinHelper.DISABLED_" + wide(name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
    for (const auto &kv : env) SetEnvironmentVariableA(kv.first.c_str(), nullptr);
  }
  ~Helper() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 3);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
  }
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  // Ends the helper where it stands, as a crash or a kill would.
  void kill() {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 60000);
  }
  // The helper's exit code once it ended by itself.
  DWORD wait() {
    DWORD code = 259;
    if (WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A named event shared with a helper process.
class Event {
 public:
  explicit Event(const std::string &role)
      : name_("Local\\cr_test_" + role + "_" + std::to_string(GetCurrentProcessId()) + "_" +
              std::to_string(counter_++)) {
    h_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~Event() { CloseHandle(h_); }
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  const std::string &name() const { return name_; }
  bool wait(DWORD ms = 30000) const { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
  void set() const { SetEvent(h_); }

 private:
  static inline int counter_ = 0;
  std::string name_;
  HANDLE h_;
};

std::string env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

void signal_event(const std::string &name) {
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  SetEvent(h);
  CloseHandle(h);
}

// A raw whole-file lock attempt that does not wait: what another handle
// would get right now.
bool can_lock_now(const std::string &path, bool exclusive) {
  HANDLE h = CreateFileW(wide(long_form(path)).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  bool locked = LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
  CloseHandle(h);  // closing releases it
  return locked;
}

const unsigned char *data(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// ---------------------------------------------------------------- helper cases

// Holds the whole-file lock of CR_TEST_PATH (exclusive, or shared with
// CR_TEST_SHARED=1) until CR_TEST_GO is set.
TEST(CrWinHelper, DISABLED_HoldLock) {
  cr_file_t f = kInvalidFile;
  ASSERT_EQ(open_file_and_lock(env("CR_TEST_PATH").c_str(), env("CR_TEST_SHARED") == "1", &f), 1);
  signal_event(env("CR_TEST_READY"));
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, env("CR_TEST_GO").c_str());
  ASSERT_EQ(WaitForSingleObject(go, 30000), WAIT_OBJECT_0);
  CloseHandle(go);
  EXPECT_EQ(unlock_and_close_file(f), 1);
}

// Writes CR_TEST_CONTENT to CR_TEST_PATH and stops for good after write
// step CR_TEST_STEP, once CR_TEST_READY is set, to be killed there.
int stop_step = 0;
void stop_at(int step) {
  if (step != stop_step) return;
  signal_event(env("CR_TEST_READY"));
  Sleep(INFINITE);
}

TEST(CrWinHelper, DISABLED_WriteAndStop) {
  stop_step = std::atoi(env("CR_TEST_STEP").c_str());
  write_file_step_hook = stop_at;
  const std::string content = env("CR_TEST_CONTENT");
  write_file(env("CR_TEST_PATH").c_str(), data(content), static_cast<uint32_t>(content.size()));
  ADD_FAILURE() << "the write went past step " << stop_step;
}

// ---------------------------------------------------------------- paths

TEST(CrWinPaths, LongFormOfEveryKindOfPath) {
  const std::string cwd = current_dir();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"rel\\missing\\dir", "\\\\?\\" + cwd + "\\rel\\missing\\dir"},  // need not exist
      {"C:\\a\\..\\b\\.\\c\\", "\\\\?\\C:\\b\\c"},
      {"C:/fwd/slashes//x", "\\\\?\\C:\\fwd\\slashes\\x"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:\\caf\xC3\xA9", "\\\\?\\C:\\caf\xC3\xA9"},
      {"\\\\server\\share\\dir\\", "\\\\?\\UNC\\server\\share\\dir"},
      {"//server/share/a/../b", "\\\\?\\UNC\\server\\share\\b"},
      {"\\\\?\\C:\\kept\\as\\given", "\\\\?\\C:\\kept\\as\\given"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
  };
  for (const Case &c : cases) EXPECT_EQ(long_form(c.in), c.out) << c.in;

  char *full = reinterpret_cast<char *>(0x1);
  uint64_t n = 7;
  EXPECT_EQ(create_max_path_format(nullptr, 1, &full, &n), CR_BAD_PARAMETER);
  EXPECT_EQ(create_max_path_format("C:\\x", 0, &full, &n), CR_BAD_PARAMETER);
  EXPECT_EQ(create_max_path_format("C:\\x", 4, nullptr, &n), CR_BAD_PARAMETER);
  EXPECT_EQ(create_max_path_format("C:\\x", 4, &full, nullptr), CR_BAD_PARAMETER);
  EXPECT_EQ(create_max_path_format("C:\\\xFF\xFE", 6, &full, &n), CR_FAILURE);  // not UTF-8
  EXPECT_EQ(full, reinterpret_cast<char *>(0x1));
}

TEST(CrWinPaths, NamesMustStayInTheirDirectory) {
  for (const char *name : {"", ".", "..", "a\\b", "a/b", "..\\up", "C:x", "file:stream"}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  for (const char *name : {"ca.pem", ".hidden", "caf\xC3\xA9", "con"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
}

// ---------------------------------------------------------------- stores

class CrWinStore : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    ASSERT_EQ(cr_LIB_set_keystore_secrets(kPass, 32, kSalt, 32), CR_OK);
  }
  void TearDown() override {
    for (cr_rkey_t *k : keys_) cr_RKEY_free(lib_, k);
    if (lib_ != nullptr) {
      EXPECT_EQ(cr_LIB_unload(&lib_), CR_OK);
    }
  }
  void load(const std::string &keystore, const std::string &certs, const std::string &crls) {
    settings_ = cr_get_default_resource_list();
    ASSERT_EQ(cr_LIB_set_officer_role(settings_), CR_OK);
    if (!keystore.empty()) {
      ASSERT_EQ(cr_LIB_set_keystore_path(settings_, keystore.c_str(), keystore.size()), CR_OK);
    }
    if (!certs.empty()) {
      ASSERT_EQ(cr_LIB_set_certstore_path(settings_, certs.c_str(), certs.size()), CR_OK);
    }
    if (!crls.empty()) {
      ASSERT_EQ(cr_LIB_set_crlstore_path(settings_, crls.c_str(), crls.size()), CR_OK);
    }
    ASSERT_EQ(cr_LIB_load(settings_, &lib_), CR_OK);
  }
  Bytes value(const cr_rkey_t *k) {
    cr_item_t *item = nullptr;
    cr_ITEM_new(&item);
    EXPECT_EQ(cr_RKEY_get_info(lib_, k, CR_RKEY_INFO_VALUE, item), CR_OK);
    Bytes b = item_bytes(item);
    cr_ITEM_free(item);
    return b;
  }
  // Stores a new DSA key pair under id and reads both halves back.
  void round_trip(const std::string &dir, const char *id) {
    cr_rkey_t *pub = nullptr, *priv = nullptr;
    ASSERT_EQ(cr_RKEY_asym_new(lib_, CR_ASYM_DSA, 1024, CR_KEY_FORMAT_PGP, &pub, &priv), CR_OK);
    keys_.push_back(pub);
    keys_.push_back(priv);
    ASSERT_EQ(cr_RKEY_to_persist(lib_, priv, id), CR_OK);
    uint32_t state = 0;
    ASSERT_EQ(cr_RKEY_persist_exists(lib_, id, &state), CR_OK);
    EXPECT_EQ(state, CR_PERSIST_KEY_PRESENT);
    EXPECT_FALSE(read_long(dir + "\\" + id).empty());
    cr_rkey_t *back = nullptr;
    ASSERT_EQ(cr_RKEY_from_persist(lib_, id, &back), CR_OK);
    keys_.push_back(back);
    EXPECT_EQ(value(back), value(priv));
    // Replaced whole by a second write.
    ASSERT_EQ(cr_RKEY_to_persist(lib_, pub, id), CR_OK);
    cr_rkey_t *again = nullptr;
    ASSERT_EQ(cr_RKEY_from_persist(lib_, id, &again), CR_OK);
    keys_.push_back(again);
    EXPECT_EQ(value(again), value(pub));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{id});
  }

  cr_resource_list_t *settings_ = nullptr;
  cr_lib_t *lib_ = nullptr;
  std::vector<cr_rkey_t *> keys_;
};

TEST_F(CrWinStore, KeystoreOnADriveLetterPath) {
  TempDir dir;
  ASSERT_EQ(dir.path()[1], ':');
  load(dir.path(), "", "");
  EXPECT_EQ(std::string(settings_->keystore_path), "\\\\?\\" + dir.path());
  round_trip(dir.path(), "agent");
  for (const char *id : {"..\\escape", "sub\\id", "C:id", "id:stream", "a/b"}) {
    EXPECT_EQ(cr_RKEY_to_persist(lib_, keys_[0], id), CR_BAD_PARAMETER) << id;
  }
  EXPECT_EQ(cr_RKEY_destroy(lib_, "agent"), CR_OK);
  uint32_t state = 0;
  ASSERT_EQ(cr_RKEY_persist_exists(lib_, "agent", &state), CR_OK);
  EXPECT_EQ(state, CR_PERSIST_KEY_ABSENT);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(CrWinStore, KeystoreBeyondTheClassicPathLimit) {
  TempDir root;
  const std::string dir = make_long_dir(root.path(), 5);
  ASSERT_GT(dir.size(), 300u);
  load(dir, "", "");  // the classic form, made long by the boundary
  round_trip(dir, "long");
  ASSERT_EQ(cr_RKEY_to_persist(lib_, keys_[0], "second"), CR_OK);
  EXPECT_EQ(cr_RKEY_zeroize(lib_), CR_OK);
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(CrWinStore, CertificateAndCrlStores) {
  TempDir root;
  const std::string certs = root.file("certs"), crls = root.file("crls");
  ASSERT_TRUE(CreateDirectoryW(wide(certs).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(crls).c_str(), nullptr));
  load("", certs, crls);
  const std::string pem = "-----BEGIN CERTIFICATE-----\n...\n";
  const auto n = static_cast<uint32_t>(pem.size());
  ASSERT_EQ(cr_LIB_add_cert(lib_, "ca.pem", data(pem), n), CR_OK);
  ASSERT_EQ(cr_LIB_add_crl(lib_, "ca.crl", data(pem), n), CR_OK);
  EXPECT_EQ(read_file(certs + "\\ca.pem"), bytes_of(pem));
  EXPECT_EQ(read_file(crls + "\\ca.crl"), bytes_of(pem));
  const std::string next = "-----BEGIN CERTIFICATE-----\nnew\n";
  ASSERT_EQ(cr_LIB_add_cert(lib_, "ca.pem", data(next), static_cast<uint32_t>(next.size())), CR_OK);
  EXPECT_EQ(read_file(certs + "\\ca.pem"), bytes_of(next));
  EXPECT_EQ(cr_LIB_remove_cert(lib_, "ca.pem"), CR_OK);
  EXPECT_EQ(cr_LIB_remove_cert(lib_, "never.pem"), CR_OK);  // nothing to remove
  EXPECT_TRUE(names_in(certs).empty());
  EXPECT_EQ(cr_LIB_remove_crl(lib_, "ca.crl"), CR_OK);
  EXPECT_TRUE(names_in(crls).empty());

  for (const char *name : {"..\\ca.pem", "sub\\x.pem", "C:x.pem", "x.pem:alt"}) {
    EXPECT_EQ(cr_LIB_add_cert(lib_, name, data(pem), n), CR_BAD_PARAMETER) << name;
  }
  // The store paths keep the classic limit: a joined path of 260
  // characters or more is refused, shorter ones land.
  const size_t dir_len = std::string(settings_->certstore_path).size();
  ASSERT_LT(dir_len + 2, kStorePathMax);
  const std::string fits(kStorePathMax - dir_len - 2, 'f');
  const std::string too_long(kStorePathMax + 1 - dir_len - 1, 't');
  EXPECT_EQ(cr_LIB_add_cert(lib_, fits.c_str(), data(pem), n), CR_OK);
  EXPECT_EQ(cr_LIB_add_cert(lib_, too_long.c_str(), data(pem), n), CR_FAILURE);
  EXPECT_EQ(names_in(certs), std::vector<std::string>{fits});
}

// ---------------------------------------------------------------- file layer

TEST(CrWinFiles, WriteDeleteAndFolderCleanup) {
  capture_logs();
  TempDir dir;
  const std::string file = dir.file("f");
  const std::string text = "content";
  EXPECT_EQ(write_file(dir.file("no\\such\\dir\\f").c_str(), data(text), 7), CR_FAILURE);
  EXPECT_EQ(write_file(file.c_str(), data(text), 7), CR_OK);
  EXPECT_EQ(read_file(file), bytes_of(text));
  EXPECT_EQ(write_file(file.c_str(), data(""), 0), CR_OK);  // empty is a content too
  EXPECT_EQ(read_file(file), Bytes{});

  // delete_file: an existing file goes, a missing one is no error and is not
  // made, and a file another handle holds without delete sharing stays.
  ASSERT_EQ(write_file(file.c_str(), data(text), 7), CR_OK);
  EXPECT_EQ(delete_file(file.c_str()), CR_OK);
  EXPECT_EQ(delete_file(dir.file("never").c_str()), CR_OK);
  EXPECT_TRUE(names_in(dir.path()).empty());
  ASSERT_EQ(write_file(file.c_str(), data(text), 7), CR_OK);
  HANDLE held = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(delete_file(file.c_str()), CR_FAILURE);
  // Such a reader (the C runtime's own opens share no deletion) only delays
  // a write.
  std::thread closer([&] {
    Sleep(200);
    CloseHandle(held);
  });
  EXPECT_EQ(write_file(file.c_str(), data(std::string("later")), 5), CR_OK);
  closer.join();
  EXPECT_EQ(read_file(file), bytes_of("later"));

  // delete_files_in_folder: every file goes; a subdirectory stops the walk.
  ASSERT_EQ(write_file(dir.file("g").c_str(), data(text), 7), CR_OK);
  EXPECT_EQ(delete_files_in_folder(dir.path().c_str(), dir.path().size()), CR_OK);
  EXPECT_TRUE(names_in(dir.path()).empty());
  ASSERT_TRUE(CreateDirectoryW(wide(dir.file("sub")).c_str(), nullptr));
  EXPECT_EQ(delete_files_in_folder(dir.path().c_str(), dir.path().size()), CR_FAILURE);
  EXPECT_EQ(delete_files_in_folder(nullptr, 4), CR_BAD_PARAMETER);
  EXPECT_EQ(delete_files_in_folder(dir.path().c_str(), 0), CR_BAD_PARAMETER);
  std::vector<std::string> none;
  EXPECT_FALSE(list_directory(dir.file("missing").c_str(), &none));
}

TEST(CrWinFiles, OpenAndLockModes) {
  capture_logs();
  TempDir dir;
  cr_file_t f = 123;
  EXPECT_EQ(open_file_and_lock(dir.file("missing").c_str(), 1, &f), 0);
  EXPECT_EQ(f, kInvalidFile);
  EXPECT_TRUE(logged("Failed to open keystore file\n"));
  // Opened for writing, a file is made, or emptied once its lock is held.
  write_bytes(dir.file("old"), bytes_of("old content"));
  ASSERT_EQ(open_file_and_lock(dir.file("old").c_str(), 0, &f), 1);
  EXPECT_EQ(get_file_size(f), 0u);
  EXPECT_EQ(unlock_and_close_file(f), 1);
  ASSERT_EQ(open_file_and_lock(dir.file("new").c_str(), 0, &f), 1);
  EXPECT_EQ(unlock_and_close_file(f), 1);
  EXPECT_EQ(read_file(dir.file("new")), Bytes{});
  EXPECT_EQ(open_file_and_lock(dir.path().c_str(), 1, &f), 0);  // a directory is no store file
}

// Two handles of one process exclude each other, as two processes do.
TEST(CrWinLocks, HandlesOfOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.file("locked");
  write_bytes(path, bytes_of("before"));
  cr_file_t reader = kInvalidFile;
  ASSERT_EQ(open_file_and_lock(path.c_str(), 1, &reader), 1);
  EXPECT_TRUE(can_lock_now(path, false)) << "shared locks go together";
  EXPECT_FALSE(can_lock_now(path, true));

  // A writer on another thread waits for the reader, then replaces the file.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(write_file(path.c_str(), data(std::string("after")), 5), CR_OK);
    written = true;
  });
  Sleep(300);
  EXPECT_FALSE(written.load()) << "the writer did not wait for the reader's lock";
  Bytes seen(6);
  ASSERT_TRUE(read_file_exactly(reader, seen.data(), seen.size()));
  EXPECT_EQ(seen, bytes_of("before"));
  EXPECT_EQ(unlock_and_close_file(reader), 1);
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(read_file(path), bytes_of("after"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"locked"});

  // A writer's open empties the file only once it holds the lock: while a
  // reader holds it, the content stays whole.
  ASSERT_EQ(open_file_and_lock(path.c_str(), 1, &reader), 1);
  std::atomic<bool> opened{false};
  std::thread emptier([&] {
    cr_file_t f = kInvalidFile;
    EXPECT_EQ(open_file_and_lock(path.c_str(), 0, &f), 1);
    opened = true;
    EXPECT_EQ(unlock_and_close_file(f), 1);
  });
  Sleep(300);
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(get_file_size(reader), 5u);
  EXPECT_EQ(read_file(path), bytes_of("after"));
  EXPECT_EQ(unlock_and_close_file(reader), 1);
  emptier.join();
  EXPECT_EQ(read_file(path), Bytes{});

  // An exclusive holder keeps a reader of the same process waiting.
  cr_file_t holder = kInvalidFile;
  ASSERT_EQ(open_file_and_lock(path.c_str(), 0, &holder), 1);
  std::atomic<bool> read{false};
  std::thread second([&] {
    cr_file_t f = kInvalidFile;
    EXPECT_EQ(open_file_and_lock(path.c_str(), 1, &f), 1);
    read = true;
    EXPECT_EQ(unlock_and_close_file(f), 1);
  });
  Sleep(300);
  EXPECT_FALSE(read.load()) << "the reader did not wait for the writer's lock";
  EXPECT_EQ(unlock_and_close_file(holder), 1);
  second.join();
  EXPECT_TRUE(read.load());
}

TEST(CrWinLocks, AnotherProcessHoldingTheLockExcludesThisOne) {
  TempDir dir;
  const std::string path = dir.file("shared");
  write_bytes(path, bytes_of("kept"));
  struct Case {
    bool shared;
  } cases[] = {{false}, {true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shared ? "shared" : "exclusive");
    Event ready("ready"), go("go");
    Helper helper("HoldLock", {{"CR_TEST_PATH", path},
                               {"CR_TEST_SHARED", c.shared ? "1" : "0"},
                               {"CR_TEST_READY", ready.name()},
                               {"CR_TEST_GO", go.name()}});
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(ready.wait());
    EXPECT_FALSE(can_lock_now(path, true));
    EXPECT_EQ(can_lock_now(path, false), c.shared);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      EXPECT_EQ(write_file(path.c_str(), data(std::string("next")), 4), CR_OK);
      done = true;
    });
    Sleep(300);
    EXPECT_FALSE(done.load()) << "the write did not wait for the other process";
    go.set();
    EXPECT_EQ(helper.wait(), 0u);
    writer.join();
    EXPECT_EQ(read_file(path), bytes_of("next"));
    ASSERT_EQ(write_file(path.c_str(), data(std::string("kept")), 4), CR_OK);
  }
}

// A writer killed after any step leaves the old or the new file whole, and
// the next write takes away what it left behind.
TEST(CrWinLocks, WriterKilledMidWriteLeavesOldOrNewFile) {
  capture_logs();
  TempDir dir;
  const std::string path = dir.file("ca.pem");
  const std::string old_content = "old record", new_content(20000, 'n');
  struct Case {
    int step;
    const std::string *expected;
  } cases[] = {{1, &old_content}, {2, &old_content}, {3, &new_content}};
  for (const Case &c : cases) {
    SCOPED_TRACE("killed after step " + std::to_string(c.step));
    ASSERT_EQ(
        write_file(path.c_str(), data(old_content), static_cast<uint32_t>(old_content.size())),
        CR_OK);
    Event ready("ready");
    Helper helper("WriteAndStop", {{"CR_TEST_PATH", path},
                                   {"CR_TEST_STEP", std::to_string(c.step)},
                                   {"CR_TEST_CONTENT", new_content},
                                   {"CR_TEST_READY", ready.name()}});
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(remove_dead_writer_files(dir.path().c_str()), 0u) << "the writer is alive";
    EXPECT_EQ(names_in(dir.path()).size(), c.step == 2 ? 2u : 1u);
    helper.kill();
    EXPECT_EQ(read_file(path), bytes_of(*c.expected));
    // The dead writer's lock went with it; its temporary file goes with the
    // next write.
    cr_file_t f = kInvalidFile;
    ASSERT_EQ(open_file_and_lock(path.c_str(), 1, &f), 1);
    EXPECT_EQ(unlock_and_close_file(f), 1);
    ASSERT_EQ(
        write_file(path.c_str(), data(old_content), static_cast<uint32_t>(old_content.size())),
        CR_OK);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ca.pem"});
  }
}

// A temporary file of a writer whose process is gone still stays while
// someone holds its lock, as a live writer does.
TEST(CrWinLocks, DeadWriterFilesGoOnlyWhenNobodyHoldsThem) {
  TempDir dir;
  Event ready("ready");
  Helper gone("WriteAndStop", {{"CR_TEST_PATH", dir.file("scratch")},
                               {"CR_TEST_STEP", "1"},
                               {"CR_TEST_CONTENT", "x"},
                               {"CR_TEST_READY", ready.name()}});
  ASSERT_TRUE(gone.started());
  ASSERT_TRUE(ready.wait());
  gone.kill();
  const std::string temp = dir.file(".ca.pem.tmp." + std::to_string(gone.pid()) + ".7");
  const std::string other = dir.file(".ca.pem.tmp.x" + std::to_string(gone.pid()) + ".7");
  write_bytes(temp, bytes_of("partial"));
  write_bytes(other, bytes_of("not a writer's name"));
  HANDLE held = CreateFileW(wide(temp).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at));
  EXPECT_EQ(remove_dead_writer_files(dir.path().c_str()), 0u);
  CloseHandle(held);
  EXPECT_EQ(remove_dead_writer_files(dir.path().c_str()), 1u);
  std::vector<std::string> left = names_in(dir.path());
  EXPECT_EQ(left, std::vector<std::string>{".ca.pem.tmp.x" + std::to_string(gone.pid()) + ".7"});
}

}  // namespace
