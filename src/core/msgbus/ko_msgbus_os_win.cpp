// Windows bodies of the process facts the bus needs.
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_result.h"
#include "utils/common/ko_alloc.h"

namespace ko::msgbus {

int32_t os_current_pid() {
  return static_cast<int32_t>(GetCurrentProcessId());
}

// Windows accounts are security identifiers, not numbers.
void os_effective_ids(int32_t *uid, int32_t *gid) {
  *uid = 0;
  *gid = 0;
}

// *copy is written only on success, so os_own_sid, which ignores the result, still returns NULL
// after a failed copy.
int os_sid_copy(const void *sid, void **copy) {
  auto *source = const_cast<PSID>(sid);
  if (source == nullptr || !IsValidSid(source)) return KO_ERROR_BAD_ARGUMENT;
  const DWORD length = GetLengthSid(source);
  // Released with std::free, both on the failure path below and in os_sid_free.
  void *made = ko::mem_malloc(length);
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  if (!CopySid(length, made, source)) {
    std::free(made);
    return KO_ERROR_INTERNAL;
  }
  *copy = made;
  return KO_OK;
}

void os_sid_free(void *sid) {
  std::free(sid);
}

void *os_own_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // This call passes no buffer, so it is expected to fail and serves only to fill in the size
  // needed; if size stays 0, the second query is skipped and NULL is returned.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size > 0 ? size : 1);
  void *copy = nullptr;
  // User.Sid points into the user buffer, which goes when this function returns, hence the private
  // copy.
  if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size))
    os_sid_copy(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &copy);
  CloseHandle(token);
  return copy;
}

// A write to a pipe whose peer has gone fails with an error; there is no
// signal to keep away.
void os_block_broken_pipe_signal() {}

int64_t os_read_at(int fd, void *buf, std::size_t size, int64_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // The offset travels in two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  // ReadFile counts in a DWORD, so a larger request is cut to 0x7FFFFFFF bytes and the caller gets
  // a short read.
  const DWORD want = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(size);
  DWORD got = 0;
  // With an OVERLAPPED offset, a read starting at or past the end of the file fails with
  // ERROR_HANDLE_EOF, which becomes the 0 that callers expect there.
  if (!ReadFile(handle, buf, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

const char *os_discovery_folder_name() {
  return "msgbus";
}

const char *os_crypto_library_name() {
  return "ko_crypto.dll";
}

bool os_unnamed_watch_event_ends_the_watch() {
  return true;
}

int os_let_go_of_peer_checks(uv_loop_s *, int) {
  return 0;
}

}  // namespace ko::msgbus
