// Windows bodies of the dispatcher: the loader, the folders it makes and a
// product's runtime SDK folder in the registry.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ko/ko_dispatcher.h"
#include "ko_utils_dl.h"
#include "ko_utils_folder.h"
#include "support/registry_fixture_win.h"
#include "support/runtime_test_support.h"

namespace {

// The test DLL beside this program.
std::string module_path() {
  char exe[MAX_PATH];
  // The returned length, not a terminator, sets the size of the string built from the buffer.
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string path(exe, n);
  // The cut keeps the last separator: "C:\t\run.exe" gives "C:\t\" plus the module's file name.
  // With no separator, find_last_of returns npos, npos + 1 wraps to 0, and the bare file name is
  // left.
  return path.substr(0, path.find_last_of("\\/") + 1) + KO_TEST_MODULE_FILE;
}

TEST(WindowsLoader, OpensResolvesAndClosesADll) {
  void *handle = nullptr;
  ASSERT_EQ(ko_dl_open(module_path().c_str(), 0, &handle), KO_OK);
  ASSERT_NE(handle, nullptr);
  auto alpha = reinterpret_cast<int (*)()>(ko_dl_sym(handle, "kotest_alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha(), 42);
  EXPECT_EQ(ko_dl_sym(handle, "kotest_missing"), nullptr);
  EXPECT_EQ(ko_dl_sym(handle, nullptr), nullptr);
  EXPECT_EQ(ko_dl_sym(nullptr, "kotest_alpha"), nullptr);
  EXPECT_EQ(ko_dl_close(handle), KO_OK);
  EXPECT_EQ(ko_dl_close(nullptr), KO_OK);
}

TEST(WindowsLoader, FailuresPassTheLoadersCodeAndText) {
  // A non-null marker, so the check below can tell an output left alone from one that was set to
  // null.
  void *handle = reinterpret_cast<void *>(0x1);
  const int rc = ko_dl_open("C:\\no\\such\\library.dll", 0, &handle);
  EXPECT_TRUE(rc == ERROR_MOD_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) << rc;
  EXPECT_EQ(handle, reinterpret_cast<void *>(0x1));  // untouched
  char text[260];
  // Set again by hand, because the calls since the failed open may have changed the thread's last
  // error.
  SetLastError(ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(ko_dl_error(text, sizeof(text)), KO_OK);
  EXPECT_GT(std::strlen(text), 0u);
  // The buffer really holds 260 bytes; only the stated size is one too small, so the refusal rests
  // on the size argument.
  EXPECT_EQ(ko_dl_error(text, 259), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_dl_error(nullptr, 260), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_dl_open(nullptr, 0, &handle), KO_ERROR_BAD_ARGUMENT);
}

TEST(WindowsFolders, MakePathCreatesEveryMissingPartWithEitherSeparator) {
  ko_test::TempRoot root;
  const std::string base = root.root();
  const std::string nested = base + "\\a\\b/c\\d\xC3\xA9";  // UTF-8 name at the end
  ASSERT_EQ(ko_mkpath(nested.c_str()), KO_OK);
  // u8path decodes the name as UTF-8, so this fails if the last folder was created under a name
  // decoded with another code page.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(nested)));
  EXPECT_EQ(ko_mkpath(nested.c_str()), KO_OK);  // already there
  // The temporary stream closes at the end of this statement, leaving a plain file where the next
  // call needs a folder.
  std::ofstream(base + "\\file") << "x";
  EXPECT_EQ(ko_mkpath((base + "\\file\\below").c_str()), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_mkpath(""), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_mkpath(nullptr), KO_ERROR_BAD_ARGUMENT);
}

class ProductRsdkPath : public ko_test::AgentRegistry {};

TEST_F(ProductRsdkPath, ComesFromTheProductsKey) {
  set_value(L"Applications\\TESTPROD", L"RuntimeSdkPath64", L"C:\\Quarno\\sdk");
  char *path = nullptr;
  ASSERT_EQ(ko_get_product_rsdk_path("TESTPROD", &path), KO_OK);
  EXPECT_STREQ(path, "C:\\Quarno\\sdk");
  // The caller owns the returned string and frees it with free(). The pointer is stale from here
  // on, and the calls below use it only as an output slot.
  std::free(path);
  EXPECT_EQ(ko_get_product_rsdk_path("OTHERPROD", &path), KO_ERROR_DISPATCHER_NO_RSDK_PATH);
  // This product's key exists but lacks the RuntimeSdkPath64 value, which must give the same error
  // as a missing key.
  set_value(L"Applications\\EMPTYPROD", L"Other", L"x");
  EXPECT_EQ(ko_get_product_rsdk_path("EMPTYPROD", &path), KO_ERROR_DISPATCHER_NO_RSDK_PATH);
  // A product id names one key: it never reaches another one.
  EXPECT_EQ(ko_get_product_rsdk_path("..\\Applications\\TESTPROD", &path), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_get_product_rsdk_path(nullptr, &path), KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
