/*
 * Checks on Windows that a process id leads to its executable's path and stat data. The expected
 * path is the module's wide-character name converted to UTF-8, so the comparison also relies on
 * the text conversion.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/stat.h>

#include <string>

#include "ko/ko_process_path.h"
#include "ko/ko_text_conversion.h"

namespace {

std::string own_exe() {
  wchar_t name[MAX_PATH];
  // A null module handle means the executable of the calling process.
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
  EXPECT_GT(n, 0u);
  ko_temp_buffer_t utf8 = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_convert_wide_char_to_utf8(name, &utf8), KO_OK);
  std::string text(static_cast<char *>(ko_temp_buffer_get(&utf8)));
  // The text was copied into a std::string first, because the buffer's storage must not be used
  // after this.
  ko_temp_buffer_uninit(&utf8);
  return text;
}

// Process ids are multiples of 4 far below this one.
constexpr pid_t kAbsentPid = 0x3FFFFFF1;

}  // namespace

TEST(ProcessPath, OwnProcessGivesExecutable) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  ASSERT_EQ(ko_pid_to_path(static_cast<pid_t>(GetCurrentProcessId()), &out), KO_OK);
  EXPECT_EQ(std::string(static_cast<char *>(ko_temp_buffer_get(&out))), own_exe());
  ko_temp_buffer_uninit(&out);
}

TEST(ProcessPath, BadAndAbsentPidsAreRefused) {
  ko_temp_buffer_t out = KO_TEMP_BUFFER_INITIALIZER;
  EXPECT_EQ(ko_pid_to_path(0, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_path(-1, &out), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_path(1, nullptr), KO_ERROR_BAD_ARGUMENT);
  // A well-formed id with no process fails in the platform call; 0 and -1 are refused as
  // arguments.
  EXPECT_EQ(ko_pid_to_path(kAbsentPid, &out), KO_ERROR_PLATFORM_CALL_FAILED);
  ko_temp_buffer_uninit(&out);
}

TEST(ProcessPath, StatDescribesTheExecutable) {
  struct stat st {};
  ASSERT_EQ(ko_pid_to_stat(static_cast<pid_t>(GetCurrentProcessId()), &st), KO_OK);
  // The result describes a regular file, the executable itself, and not a link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(ko_pid_to_stat(0, &st), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_pid_to_stat(kAbsentPid, &st), KO_ERROR_PLATFORM_CALL_FAILED);
}
