// Whole-file replacement on Windows: the new content lands whole through a
// temporary file and a rename, a failed replacement leaves the old file and
// no temporary file, and the cleaner removes only the temporary files of
// writers that are gone and that nobody holds open as a writer does.
//
// This program is also its own helper process: with "--wait" it waits until
// it is ended, so tests have a running process of another id.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ko/ko_result.h"
#include "ko_utils_ini.h"
#include "ko_utils_replace.h"
#include "support/platform_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path &path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TempFolder {
 public:
  TempFolder() : path_(kotest::make_temp_dir("ko_replace_")) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(fs::u8path(path_), ec);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  std::string file(const std::string &name) const { return path_ + "\\" + name; }
  // Every name in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(fs::u8path(path_))) {
      out.push_back(utf8(e.path().filename()));
    }
    return out;
  }

 private:
  std::string path_;
};

std::string read_all(const std::string &path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string &path, const std::string &text) {
  std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string &path) {
  std::error_code ec;
  return fs::exists(fs::u8path(path), ec);
}

std::wstring wide(const std::string &utf8) {
  return fs::u8path(utf8).wstring();
}

// A temporary file name of a writer of file with process id pid.
std::string temp_name_of(const std::string &file, DWORD pid) {
  const fs::path p = fs::u8path(file);
  return utf8(p.parent_path()) + "\\." + utf8(p.filename()) + ".tmp." + std::to_string(pid) + ".0";
}

// A process started from this program: running with "--wait", or ended
// right away (waited for; Wine may take seconds to start it on a loaded
// machine). The process handle stays open until release_handle.
class Helper {
 public:
  explicit Helper(bool wait) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" " + (wait ? L"--wait" : L"--exit");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
      if (!wait) WaitForSingleObject(process_, 60000);
    }
  }
  ~Helper() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 0);
      WaitForSingleObject(process_, 10000);
    }
    release_handle();
  }
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  bool started() const { return pid_ != 0; }
  DWORD pid() const { return pid_; }
  // Once no handle is left, the process id names no process any more.
  void release_handle() {
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A file held open the way a writer holds its temporary file.
class WriterHold {
 public:
  explicit WriterHold(const std::string &path) {
    h_ = CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~WriterHold() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  WriterHold(const WriterHold &) = delete;
  WriterHold &operator=(const WriterHold &) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

TEST(WindowsReplaceFile, NewContentLandsWholeAndNothingElseStays) {
  TempFolder dir;
  const std::string file = dir.file("config-\xC3\xA9.ini");  // a UTF-8 name
  const std::string binary(
      "a\r\nb\nc\0d\x1a"
      "e",
      10);  // no text-mode translation
  struct Step {
    std::string content;
  } steps[] = {{"first"}, {binary}, {std::string(3 << 20, 'x')}, {""}};
  for (const Step &s : steps) {
    ASSERT_EQ(ko_replace_file(file.c_str(), s.content.data(), s.content.size()), KO_OK);
    EXPECT_EQ(read_all(file), s.content);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"config-\xC3\xA9.ini"});
  }
  // Either separator, and a NULL data pointer with no length.
  const std::string slashed = dir.file("sub") + "/slashed.txt";
  ASSERT_TRUE(fs::create_directory(fs::u8path(dir.file("sub"))));
  EXPECT_EQ(ko_replace_file(slashed.c_str(), nullptr, 0), KO_OK);
  EXPECT_TRUE(exists(slashed));
  EXPECT_EQ(read_all(slashed), "");
}

TEST(WindowsReplaceFile, RefusalsAndFailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempFolder dir;
  const std::string file = dir.file("store.xml");
  write_all(file, "old");
  EXPECT_EQ(ko_replace_file(nullptr, "x", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_replace_file("", "x", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_replace_file(file.c_str(), nullptr, 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_replace_file((dir.file("sub") + "\\").c_str(), "x", 1), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_replace_file(dir.file("missing\\store.xml").c_str(), "x", 1),
            KO_ERROR_PLATFORM_CALL_FAILED);
  {
    // A reader that shares no deletion keeps the rename from replacing it.
    HANDLE reader = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ko_replace_file(file.c_str(), "new", 3), KO_ERROR_PLATFORM_CALL_FAILED);
    CloseHandle(reader);
  }
  // A folder in the file's place cannot be replaced.
  ASSERT_TRUE(fs::create_directory(fs::u8path(dir.file("folder"))));
  EXPECT_EQ(ko_replace_file(dir.file("folder").c_str(), "new", 3), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(read_all(file), "old");
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "store.xml"}));
}

TEST(WindowsReplaceFile, CleanerRemovesOnlyFilesOfGoneWritersThatNobodyHolds) {
  TempFolder dir;
  const std::string file = dir.file("config.xml");
  write_all(file, "<a/>");

  Helper running(true);
  Helper ended(false);  // ended, its handle still open here
  Helper gone(false);
  ASSERT_TRUE(running.started() && ended.started() && gone.started());
  gone.release_handle();

  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {temp_name_of(file, gone.pid()), true},                    // its writer is gone
      {temp_name_of(file, ended.pid()), true},                   // ended, not yet forgotten
      {temp_name_of(file, running.pid()), false},                // its writer still runs
      {temp_name_of(file, GetCurrentProcessId()), false},        // a writer of this process
      {temp_name_of(dir.file("other.xml"), gone.pid()), false},  // another file's
      {dir.file(".config.xml.tmp." + std::to_string(gone.pid())), false},  // not of the form
      {dir.file("config.xml.tmp." + std::to_string(gone.pid()) + ".0"), false},
      {dir.file(".config.xml.tmp.x" + std::to_string(gone.pid()) + ".0"), false},
  };
  for (const Case &c : cases) write_all(c.name, "partial <a>");
  // A gone writer's file that is still held the way a writer holds it, as
  // by a writer whose process id reads differently here.
  const std::string held_name = dir.file(".config.xml.tmp." + std::to_string(gone.pid()) + ".1");
  WriterHold held(held_name);
  ASSERT_TRUE(held.ok());
  // A folder of the form is never removed.
  const std::string folder_name = dir.file(".config.xml.tmp." + std::to_string(gone.pid()) + ".2");
  ASSERT_TRUE(fs::create_directory(fs::u8path(folder_name)));

  EXPECT_EQ(ko_remove_dead_writer_files(file.c_str()), 2);
  for (const Case &c : cases) EXPECT_EQ(exists(c.name), !c.removed) << c.name;
  EXPECT_TRUE(exists(held_name));
  EXPECT_TRUE(exists(folder_name));
  EXPECT_EQ(read_all(file), "<a/>");

  EXPECT_EQ(ko_remove_dead_writer_files(nullptr), 0);
  EXPECT_EQ(ko_remove_dead_writer_files(""), 0);
  EXPECT_EQ(ko_remove_dead_writer_files(dir.file("missing\\config.xml").c_str()), 0);
}

// The ini table writes through the replacement: what it writes, it reads
// back unchanged, and no temporary file stays beside it.
TEST(WindowsReplaceFile, IniTableRoundTripsThroughTheReplacement) {
  TempFolder dir;
  const std::string file = dir.file("agent.ini");
  const std::string value("line\r\nbreak \"quoted\" \x01", 22);
  ko_ini_table_t *table = create_table();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(ini_create_section(table, "Agent"), 0);
  ASSERT_NE(ini_create_entry(table, "Agent", "key", value.data(), value.size(), 0), 0);
  ASSERT_EQ(ini_write_table_to_file(table, file.c_str()), KO_OK);
  ini_release_table(table);

  table = create_table();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(ini_read_table_from_file(table, file.c_str()), KO_OK);
  char back[64] = {};
  EXPECT_EQ(ini_get_entry_value(table, "Agent", "key", back, sizeof back),
            static_cast<long long>(value.size()));
  EXPECT_EQ(std::string(back, value.size()), value);
  ini_release_table(table);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"agent.ini"});
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--wait") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--exit") == 0) return 0;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
