// The security descriptor every bus pipe instance carries, read back from a
// handle of the instance (a server end, or a client end connected to it).
#ifndef KO_TESTS_SUPPORT_PIPE_DESCRIPTOR_WIN_H
#define KO_TESTS_SUPPORT_PIPE_DESCRIPTOR_WIN_H

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace kotest {

struct Sid {
  PSID sid = nullptr;
  explicit Sid(const wchar_t *text) { ConvertStringSidToSidW(text, &sid); }
  ~Sid() { LocalFree(sid); }
};

// The DACL of a pipe instance, checked ACE by ACE against the loop's
// descriptor: network logons denied, System, Administrators and the creator
// owner allowed everything, Everyone read and write without creating
// instances, anonymous logons read.
inline void expect_loop_descriptor(HANDLE pipe) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  struct Want {
    BYTE type;
    const wchar_t *sid;
  } const want[] = {
      {ACCESS_DENIED_ACE_TYPE, L"S-1-5-2"},       {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-18"},
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-32-544"}, {ACCESS_ALLOWED_ACE_TYPE, L"S-1-3-0"},
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-1-0"},      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-7"},
  };
  ASSERT_EQ(dacl->AceCount, sizeof(want) / sizeof(want[0]));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto *header = static_cast<ACE_HEADER *>(ace);
    EXPECT_EQ(header->AceType, want[i].type) << i;
    // Allowed and denied ACEs share one layout.
    auto *entry = static_cast<ACCESS_ALLOWED_ACE *>(ace);
    Sid expected(want[i].sid);
    EXPECT_TRUE(EqualSid(&entry->SidStart, expected.sid)) << i;
    if (i == 4) {  // Everyone
      EXPECT_EQ(entry->Mask & FILE_READ_DATA, static_cast<DWORD>(FILE_READ_DATA));
      EXPECT_EQ(entry->Mask & FILE_WRITE_DATA, static_cast<DWORD>(FILE_WRITE_DATA));
      EXPECT_EQ(entry->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
    }
  }
  LocalFree(sd);
}

}  // namespace kotest

#endif  // KO_TESTS_SUPPORT_PIPE_DESCRIPTOR_WIN_H
