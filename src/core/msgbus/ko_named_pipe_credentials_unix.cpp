// Peer credentials of a connected unix-domain socket, as the kernel keeps
// them from the moment the peer connected.
#include <sys/socket.h>
#include <sys/types.h>

#include "ko/ko_named_pipe_connection.h"

extern "C" KO_API int ko_named_pipe_credentials_get(int socket_fd, int32_t *pid, int32_t *uid,
                                                    int32_t *gid) {
  if (socket_fd <= 0 || pid == nullptr || uid == nullptr || gid == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return KO_ERROR_MSGBUS_NO_CREDENTIALS;
  *pid = static_cast<int32_t>(cred.pid);
  *uid = static_cast<int32_t>(cred.uid);
  *gid = static_cast<int32_t>(cred.gid);
  return KO_OK;
}
