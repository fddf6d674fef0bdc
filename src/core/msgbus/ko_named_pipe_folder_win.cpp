// Windows body of where the bus pipes live: the named-pipe namespace, which
// has no folders to prepare. Every pipe instance is created with the event
// loop's security descriptor (local users may read and write, network logons
// are denied), so nothing is changed after bind: widening the descriptor
// would drop the network-logon denial.
#include "core/msgbus/ko_named_pipe_folder.h"
#include "ko/ko_result.h"

namespace ko::msgbus {

int prepare_socket_folder(const char *) {
  return KO_OK;
}

int socket_folder(std::string *folder) try {
  *folder = "\\\\.\\pipe\\";
  return KO_OK;
} catch (...) {
  return KO_ERROR_NO_MEMORY;
}

const char *dialed_socket_refusal(uv_pipe_t *, const std::string &) {
  return nullptr;
}

// A pipe name (the namespace included) holds at most 256 characters; the
// bus keeps its paths to 255.
unsigned long max_socket_path_length() {
  return 255;
}

int open_to_local_users(uv_pipe_t *) {
  return 0;
}

int connection_pipe_ipc() {
  return 0;
}

int64_t peer_account(uv_pipe_t *) {
  return -1;
}

bool peer_hung_up(uv_pipe_t *pipe) {
  uv_os_fd_t handle = INVALID_HANDLE_VALUE;
  if (uv_fileno(reinterpret_cast<uv_handle_t *>(pipe), &handle) != 0 ||
      handle == INVALID_HANDLE_VALUE)
    return false;
  DWORD available = 0;
  if (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) != 0) return false;
  const DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

std::vector<int> take_passed_descriptors(uv_pipe_t *) {
  return {};
}

size_t drop_passed_descriptors(uv_loop_t *, uv_pipe_t *, int64_t) {
  return 0;
}

}  // namespace ko::msgbus
