// The file datastores against crashing writers and hostile files: writers
// killed at random points (SIGKILL on Linux, TerminateProcess on Windows)
// leave a whole file and no temporary file after the next open; files the
// datastores cannot read whole, or could not write back within bounds, are
// refused at open and left as they are; large ini files open in time linear
// in their size.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "ds_test_util.h"
#include "file_writers.h"
#include "ko/ko_ds_ini.h"
#include "ko/ko_ds_xml.h"
#include "ko_xml.h"
#if !defined(_WIN32)
#include "support/child_process.h"
#endif

namespace {

using namespace dstest;

// Names in the folder other than `keep`: what writers left behind.
std::vector<std::string> others(const std::string &dir, const std::string &keep) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

#if !defined(_WIN32)
using namespace kotest;

// The process id of a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string temp_name_of(const std::string &file, pid_t pid) {
  return cat(std::filesystem::path(file).parent_path().string(), "/.",
             std::filesystem::path(file).filename().string(), ".tmp.", pid, ".0");
}

#endif

constexpr int kRounds = 20;
constexpr int kKeys = kWriterKeys;

std::string value_of(int round, int key) {
  return writer_value(round, key);
}

enum class Writer { xml, ini };

// Runs a writer of the file and kills it after `delay` (on Windows counted
// from the writer's first change of the file: Wine may take seconds to start
// the process on a loaded machine).
void kill_writer(Writer kind, const std::string &file, std::chrono::microseconds delay) {
#if defined(_WIN32)
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command(exe, n);
  command.resize(command.find_last_of(L'\\') + 1);
  command.insert(0, L"\"");
  command += L"" KO_TEST_FILE_WRITER L"\" ";
  command += kind == Writer::xml ? L"xml \"" : L"ini \"";
  command.append(file.begin(), file.end());
  command += L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  std::error_code ec;
  const auto before = std::filesystem::last_write_time(file, ec);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::last_write_time(file, ec) == before &&
         WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < give_up) {
  }
  EXPECT_NE(std::filesystem::last_write_time(file, ec), before) << "the writer never wrote";
  std::this_thread::sleep_for(delay);
  TerminateProcess(pi.hProcess, 137);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 137u) << "the writer ended by itself";
  CloseHandle(pi.hProcess);
#else
  run_and_kill(
      [&] {
        if (kind == Writer::xml) {
          write_xml_forever(file.c_str());
        } else {
          write_ini_forever(file.c_str());
        }
      },
      delay);
#endif
}

// ---------------------------------------------------------------- XML

TEST(XmlDsReliability, WritersKilledAtRandomPointsLeaveWholeFiles) {
  std::mt19937 rng(25);
  int torn = 0, leftovers_before = 0, leftovers_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string file = dir.file("config.xml");
    // Written whole at once: through the datastore every key would be a save.
    std::string text = "<Conf><Values>";
    for (int k = 0; k < kKeys; ++k) text += cat("<k", k, ">", value_of(0, k), "</k", k, ">");
    text += "</Values></Conf>";
    write_file(file, text);
    kill_writer(Writer::xml, file,
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    leftovers_before += static_cast<int>(others(dir.path(), "config.xml").size());

    ko_xml_t *xml = nullptr;
    ASSERT_EQ(ko_xml_create(&xml), KO_OK);
    bool whole = ko_xml_load_from_file(xml, file.c_str()) == KO_OK &&
                 ko_xml_node_get_child_count(
                     ko_xml_node_search_by_path(ko_xml_get_node(xml), "Conf/Values")) == kKeys;
    ko_xml_release(xml);
    if (!whole) ++torn;

    ko_ds_t *raw = nullptr;
    EXPECT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
    ds_ptr ds(raw);
    if (ds) {
      EXPECT_EQ(get_str(ds.get(), "Conf\\Values", "k0").substr(0, 6), "value-");
    }
    leftovers_after += static_cast<int>(others(dir.path(), "config.xml").size());
  }
  std::printf(
      "[ figures  ] %d of %d files torn; %d temporary files left by killed writers, %d "
      "after the next open\n",
      torn, kRounds, leftovers_before, leftovers_after);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(leftovers_after, 0);
}

#if !defined(_WIN32)
// Temporary files beside the file: which ones the next open removes. (The
// Windows replacement's cleaner has its own test under tests/ko_utils.)
TEST(XmlDsReliability, OpenRemovesOnlyTemporaryFilesOfDeadWriters) {
  TempDir dir;
  const std::string file = dir.file("config.xml");
  write_file(file, "<a><b>1</b></a>");

  // A live writer of another process: it holds the lock on its file.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  ChildGuard guard(live);
  if (live == 0) {
    int fd = open(temp_name_of(file, getpid()).c_str(), O_CREAT | O_WRONLY, 0600);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &fl);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  const pid_t dead = dead_pid();
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {temp_name_of(file, dead), true},                    // its writer is gone
      {temp_name_of(file, live), false},                   // its writer still writes
      {temp_name_of(file, getpid()), false},               // a writer of this process
      {temp_name_of(dir.file("other.xml"), dead), false},  // another file's
      {dir.file(cat(".config.xml.tmp.", dead)), false},    // not of the writers' form
      {dir.file(cat("config.xml.tmp.", dead, ".0")), false},
  };
  for (const Case &c : cases) write_file(c.name, "partial <a><b>");

  // A datastore that only reads leaves every file where it is.
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_xml_open_read_only(file.c_str(), &raw), KO_OK);
  ds_ptr(raw).reset();
  for (const Case &c : cases) EXPECT_TRUE(exists(c.name)) << c.name;

  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds_ptr ds(raw);
  for (const Case &c : cases) EXPECT_EQ(exists(c.name), !c.removed) << c.name;
  EXPECT_EQ(get_str(ds.get(), "a", "b"), "1");

  guard.kill_and_reap();
  close(ready[0]);
  close(ready[1]);
  ds.reset();
  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds.reset(raw);
  EXPECT_FALSE(exists(temp_name_of(file, live)));  // its writer died meanwhile
}
#endif

std::string nested(int depth, const std::string &inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST(XmlDsReliability, DocumentsNestedDeeperThanAPathReachesAreRefusedAtOpen) {
  struct Case {
    int depth;
    int open_code;
  } cases[] = {{KO_DS_XML_MAX_DEPTH, KO_OK},
               {KO_DS_XML_MAX_DEPTH + 1, KO_ERROR_UNSUPPORTED_VALUE},
               {10000, KO_ERROR_UNSUPPORTED_VALUE}};  // 70 KB, once saved as 200 MB
  for (const Case &c : cases) {
    SCOPED_TRACE(c.depth);
    TempDir dir;
    const std::string file = dir.file("deep.xml");
    const std::string text = nested(c.depth);
    write_file(file, text);
    ko_ds_t *raw = nullptr;
    EXPECT_EQ(ko_ds_xml_open(file.c_str(), &raw), c.open_code);
    ds_ptr ds(raw);
    if (ds) {
      EXPECT_EQ(ko_ds_set_int(ds.get(), "a", "k", 1), KO_OK);
    }
    if (c.open_code != KO_OK) {
      EXPECT_EQ(read_file(file), text);
    }
  }
}

TEST(XmlDsReliability, ASetNeverMakesADocumentTooDeepToOpen) {
  TempDir dir;
  const std::string file = dir.file("config.xml");
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds_ptr ds(raw);
  std::string path = "p";
  for (int i = 1; i < KO_DS_XML_MAX_DEPTH - 1; ++i) path += "\\p";
  // The path and its key at the limit, then one level past it.
  EXPECT_EQ(ko_ds_set_int(ds.get(), path.c_str(), "k", 1), KO_OK);
  const std::string saved = read_file(file);
  EXPECT_EQ(ko_ds_set_int(ds.get(), (path + "\\p").c_str(), "k", 2), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ds_set_int(ds.get(), (path + "\\\\\\").c_str(), "k", 3), KO_OK);  // empty parts
  ds.reset();
  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds.reset(raw);
  int64_t v = 0;
  EXPECT_EQ(ko_ds_get_int64(ds.get(), path.c_str(), "k", &v), KO_OK);
  EXPECT_EQ(v, 3);
  EXPECT_NE(saved, "");
}

TEST(XmlDsReliability, AWriteBackPastTheBoundIsRefusedAndTheFileKept) {
  // Within the depth limit, 600,000 empty elements at the deepest level
  // (2.4 MB) would be saved with 126 blanks of indentation each: 79 MB.
  TempDir dir;
  const std::string file = dir.file("wide.xml");
  std::string leaves;
  for (int i = 0; i < 600000; ++i) leaves += "<a/>";
  const std::string text = nested(KO_DS_XML_MAX_DEPTH - 1, leaves);
  write_file(file, text);
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_xml_open(file.c_str(), &raw), KO_OK);
  ds_ptr ds(raw);
  EXPECT_EQ(ko_ds_set_int(ds.get(), "a", "k", 1), KO_ERROR_BUFFER_CAPACITY);
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(others(dir.path(), "wide.xml"), std::vector<std::string>());
}

#if !defined(_WIN32)
// Fifos, modes and symbolic links as Linux has them.
TEST(XmlDsReliability, OnlyARegularFileIsOpened) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder.xml");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string &path : {fifo, folder}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run_bounded([&] {
                ko_ds_t *ds = nullptr;
                int rc = ko_ds_xml_open(path.c_str(), &ds);
                if (ds) ko_ds_database_release(ds);
                return rc;
              }),
              KO_ERROR_PLATFORM_CALL_FAILED);
  }
}

// ---------------------------------------------------------------- both

// A write-back replaces the file through a temporary file and a rename; the
// file keeps what an in-place rewrite kept: its permission bits, and a
// symbolic link at the path stays a link to the rewritten file.
TEST(FileDsReliability, AWriteBackKeepsTheModeAndWritesThroughALink) {
  struct Backend {
    const char *file;
    const char *text;
    std::function<int(const char *, ko_ds_t **)> open;
  } backends[] = {
      {"rules.ini", "[a]\nx=1\n",
       [](const char *p, ko_ds_t **ds) { return ko_ds_ini_open(p, 0, ds); }},
      {"config.xml", "<a><x>1</x></a>", ko_ds_xml_open},
  };
  for (const Backend &b : backends) {
    SCOPED_TRACE(b.file);
    TempDir dir;
    const std::string file = dir.file(b.file);
    const std::string link = dir.file(cat("link-", b.file));
    write_file(file, b.text);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ko_ds_t *raw = nullptr;
    ASSERT_EQ(b.open(link.c_str(), &raw), KO_OK);
    ds_ptr ds(raw);
    ASSERT_EQ(ko_ds_set_int(ds.get(), "a", "y", 2), KO_OK);
    ds.reset();  // the ini datastore writes back here
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(b.open(file.c_str(), &raw), KO_OK);
    ds.reset(raw);
    EXPECT_EQ(get_str(ds.get(), "a", "x"), "1");
    EXPECT_EQ(get_str(ds.get(), "a", "y"), "2");
  }
}

#endif

// ---------------------------------------------------------------- ini

TEST(IniDsReliability, FilesThatCannotBeReadWholeAreRefusedAndLeftAlone) {
  const std::string zero("[a]\nx=1\n\0junk\n[b]\ny=2\n", 23);
  const struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"a zero byte", zero},
      {"a section header without ']'", "[a]\nx=1\n[b\ny=2\n[c]\nz=3\n"},
      {"a last section header without ']'", "[a]\nx=1\n[b"},
      {"a lone '['", "[a]\nx=1\n[\ny=2\n"},
      {"a line without '='", "[a]\nx=1\njunk\n[b]\ny=2\n"},
      {"a last line without '='", "[a]\nx=1\njunk"},
      {"text before the first section", "x=1\n[a]\ny=2\n"},
      {"text after a section header", "[a] junk\nx=1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("rules.ini");
    write_file(file, c.text);
    ko_ds_t *raw = nullptr;
    EXPECT_EQ(ko_ds_ini_open(file.c_str(), 1, &raw), KO_ERROR_DS_READ_FAILED);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(others(dir.path(), "rules.ini"), std::vector<std::string>());
  }
}

TEST(IniDsReliability, EverythingTheParserReadsIsKeptOnWriteBack) {
  TempDir dir;
  const std::string file = dir.file("rules.ini");
  write_file(file, "# rules\r\n\r\n[a]\r\nx = 1\r\n  # note\r\n[b] y=2\n[]\n=e\n[a]\nz=3");
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_ini_open(file.c_str(), 0, &raw), KO_OK);
  ds_ptr ds(raw);
  ASSERT_EQ(ko_ds_set_str(ds.get(), "c", "w", "4", 1), KO_OK);
  ds.reset();
  EXPECT_EQ(read_file(file), "[a]\nx=1\nz=3\n\n[b]\ny=2\n\n[]\n=e\n\n[c]\nw=4\n");
}

TEST(IniDsReliability, WritersKilledAtRandomPointsLeaveWholeFiles) {
  constexpr int kSections = kWriterSections;
  std::mt19937 rng(25);
  int torn = 0, leftovers_before = 0, leftovers_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string file = dir.file("rules.ini");
    std::string text;
    for (int s = 0; s < kSections; ++s) text += cat("[rule", s, "]\nname=", value_of(s, 0), "\n");
    write_file(file, text);
    kill_writer(Writer::ini, file,
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));
    leftovers_before += static_cast<int>(others(dir.path(), "rules.ini").size());

    ko_ds_t *raw = nullptr;
    int rc = ko_ds_ini_open(file.c_str(), 0, &raw);
    ds_ptr ds(raw);
    if (rc != KO_OK || get_str(ds.get(), cat("rule", kSections - 1).c_str(), "name") !=
                           value_of(kSections - 1, 0)) {
      ++torn;
    }
    leftovers_after += static_cast<int>(others(dir.path(), "rules.ini").size());
  }
  std::printf(
      "[ figures  ] %d of %d files torn; %d temporary files left by killed writers, %d "
      "after the next open\n",
      torn, kRounds, leftovers_before, leftovers_after);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(leftovers_after, 0);
}

TEST(IniDsReliability, TwoHundredThousandSectionsOpenAndWriteBack) {
  // Quadratic reading took over two minutes here; the test's time-out bounds
  // it now.
  constexpr int kSections = 200000;
  TempDir dir;
  const std::string file = dir.file("big.ini");
  std::string text;
  for (int s = 0; s < kSections; ++s) text += cat("[s", s, "]\nk=", s, "\n");
  write_file(file, text);
  const auto start = std::chrono::steady_clock::now();
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_ini_open(file.c_str(), 1, &raw), KO_OK);
  ds_ptr ds(raw);
  EXPECT_EQ(get_str(ds.get(), cat("s", kSections - 1).c_str(), "k"), cat(kSections - 1));
  EXPECT_EQ(ko_ds_rem(ds.get(), "s0", nullptr, 1), KO_OK);
  ds.reset();
  std::printf("[ figures  ] %d sections opened, read and written back in %lld ms\n", kSections,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  std::string expected;
  for (int s = 1; s < kSections; ++s) expected += cat(s > 1 ? "\n" : "", "[s", s, "]\nk=", s, "\n");
  EXPECT_EQ(read_file(file), expected);
}

}  // namespace
