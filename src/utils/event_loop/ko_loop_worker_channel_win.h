// The Windows calls the loop worker's channel makes, in a table that tests
// replace where Wine does not behave as Windows does (a first-instance pipe
// taken by another process).
#ifndef KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_WIN_H
#define KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_WIN_H

#include <windows.h>

namespace ko::loop_worker {

struct ChannelPlatform {
  HANDLE(WINAPI *create_named_pipe)
  (LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES);
  HANDLE(WINAPI *create_file)
  (LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI *connect_named_pipe)(HANDLE, LPOVERLAPPED);
};

extern const ChannelPlatform kDefaultChannelPlatform;
// The table in use; tests set it while no worker starts and put the default
// back.
extern const ChannelPlatform *g_channel_platform;

// "\\.\pipe\ko_d5599bbe-4623-46a0-98a0-fa5e985813e2_%p" of an address of
// the caller, encoded by EncodePointer and mixed with random salt: each try
// gives a new name of the same form that no other process can guess.
void format_channel_name(wchar_t (&name)[256], const void *address, unsigned long long salt);

}  // namespace ko::loop_worker

#endif  // KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_WIN_H
