// Windows pipes have no socket credentials: the peer of a bus pipe is known
// by the process id the pipe reports, read by the peer authentication.
#include "ko/ko_named_pipe_connection.h"

extern "C" KO_API int ko_named_pipe_credentials_get(int socket_fd, int32_t *pid, int32_t *uid,
                                                    int32_t *gid) {
  if (socket_fd <= 0 || pid == nullptr || uid == nullptr || gid == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  return KO_ERROR_MSGBUS_NO_CREDENTIALS;
}
