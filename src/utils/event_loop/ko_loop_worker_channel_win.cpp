// The loop worker's channel on Windows: one named-pipe instance whose server
// end the loop reads and whose client end the submitters write.
//
// The pipe carries addresses of work records, so no other process may ever
// write into it: the instance admits the current user only and no remote
// client, its name carries random bits, and the worker checks after the
// connect that the client end it holds is the one connected (a stranger
// that got in first would leave the worker's own open failing or the
// connected client in another process).
// windows.h comes first: sddl.h needs its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <random>

#include "utils/event_loop/ko_loop_worker_channel.h"
#include "utils/event_loop/ko_loop_worker_channel_win.h"

namespace ko::loop_worker {

namespace {

constexpr const char kModule[] = "loop_worker";
constexpr DWORD kInputBuffer = 8192;
constexpr int kNameAttempts = 16;

#define LWC_LOG(logger, severity, ...)                                                \
  do {                                                                                \
    if ((logger) != nullptr)                                                          \
      ko_log((logger), severity, kModule, __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// The security descriptor: full access for the process's own user, nothing
// for anyone else. LocalFree releases it.
PSECURITY_DESCRIPTOR make_user_only_descriptor(DWORD *error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return nullptr;
  }
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  *error = got ? 0 : GetLastError();
  CloseHandle(token);
  if (!got) return nullptr;
  wchar_t *sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid)) {
    *error = GetLastError();
    return nullptr;
  }
  wchar_t sddl[256];
  std::swprintf(sddl, sizeof(sddl) / sizeof(sddl[0]), L"D:P(A;;GA;;;%ls)", sid);
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    *error = GetLastError();
    return nullptr;
  }
  return sd;
}

int uv_error_of(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return -ENOMEM;
    case ERROR_ACCESS_DENIED:
      return -EACCES;
    default:
      return -EIO;
  }
}

}  // namespace

const ChannelPlatform kDefaultChannelPlatform = {CreateNamedPipeW, CreateFileW, ConnectNamedPipe};
const ChannelPlatform *g_channel_platform = &kDefaultChannelPlatform;

void format_channel_name(wchar_t (&name)[256], const void *address, unsigned long long salt) {
  std::swprintf(
      name, 255, L"\\\\.\\pipe\\ko_d5599bbe-4623-46a0-98a0-fa5e985813e2_%p",
      reinterpret_cast<void *>(
          reinterpret_cast<unsigned long long>(EncodePointer(const_cast<void *>(address))) ^ salt));
  name[255] = L'\0';
}

int channel_make(int fds[2], ko_logger_t *logger) {
  const ChannelPlatform &os = *g_channel_platform;
  DWORD error = 0;
  PSECURITY_DESCRIPTOR sd = make_user_only_descriptor(&error);
  if (sd == nullptr) {
    // Default security would let other users write addresses into the pipe.
    LWC_LOG(logger, KO_LOG_SEV_ERROR,
            "Failed to build the named pipe security descriptor - windows error <%d>",
            static_cast<int>(error));
    return uv_error_of(error);
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  std::random_device random;
  wchar_t name[256];
  HANDLE server = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kNameAttempts && server == INVALID_HANDLE_VALUE; ++attempt) {
    const unsigned long long salt = (static_cast<unsigned long long>(random()) << 32) ^
                                    static_cast<unsigned long long>(random());
    format_channel_name(name, fds, salt);
    server = os.create_named_pipe(
        name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        kInputBuffer, 0, &sa);
    if (server != INVALID_HANDLE_VALUE) break;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED) break;
    LWC_LOG(logger, KO_LOG_SEV_NOTICE, "pipe name <%ls> already taken, trying another name...",
            name);
  }
  LocalFree(sd);
  if (server == INVALID_HANDLE_VALUE) {
    LWC_LOG(logger, KO_LOG_SEV_ERROR, "Failed to create named pipe - windows error <%d>",
            static_cast<int>(error));
    return uv_error_of(error);
  }
  LWC_LOG(logger, KO_LOG_SEV_DEBUG, "Created name pipe");

  HANDLE client = os.create_file(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    LWC_LOG(logger, KO_LOG_SEV_ERROR, "named pipe Create failed - windows error <%d>",
            static_cast<int>(error));
    CloseHandle(server);
    return uv_error_of(error);
  }
  // The client end is open already, so the connect completes at once.
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL connected = overlapped.hEvent != nullptr && os.connect_named_pipe(server, &overlapped);
  error = connected ? 0 : GetLastError();
  if (!connected && error == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    connected = GetOverlappedResult(server, &overlapped, &ignored, TRUE);
    error = connected ? 0 : GetLastError();
  }
  if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  if (!connected && error == ERROR_PIPE_CONNECTED) connected = TRUE;
  ULONG client_pid = 0;
  if (connected &&
      (!GetNamedPipeClientProcessId(server, &client_pid) || client_pid != GetCurrentProcessId())) {
    connected = FALSE;
    error = ERROR_ACCESS_DENIED;
  }
  if (!connected) {
    LWC_LOG(logger, KO_LOG_SEV_ERROR, "Failed to connect named pipe - windows error <%d>",
            static_cast<int>(error));
    CloseHandle(client);
    CloseHandle(server);
    return uv_error_of(error);
  }

  fds[0] = _open_osfhandle(reinterpret_cast<intptr_t>(server), _O_RDONLY | _O_BINARY);
  if (fds[0] < 0) {
    CloseHandle(client);
    CloseHandle(server);
    return -EMFILE;
  }
  fds[1] = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY | _O_BINARY);
  if (fds[1] < 0) {
    _close(fds[0]);  // closes the server end with it
    CloseHandle(client);
    return -EMFILE;
  }
  return 0;
}

bool channel_write(int fd, const void *bytes, std::size_t len, int *error) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD written = 0;
  if (h == INVALID_HANDLE_VALUE ||
      !WriteFile(h, bytes, static_cast<DWORD>(len), &written, nullptr)) {
    *error = static_cast<int>(GetLastError());
    return false;
  }
  if (written == len) return true;
  *error = 0;
  return false;
}

void channel_close(int fd) {
  if (fd >= 0) _close(fd);
}

}  // namespace ko::loop_worker
