// The loop worker's wake-up channel: a pipe pair whose write end any thread
// writes record addresses into. Platform body: an anonymous pipe on Linux, a
// named-pipe pair on Windows.
#ifndef KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H
#define KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H

#include <cstddef>

#include "ko/ko_logger.h"

namespace ko::loop_worker {

// Makes the pair: fds[0] the read end, fds[1] the write end, neither
// inherited by child processes. What goes wrong on the way is logged to
// logger (may be NULL). 0, or a negative libuv-style error code.
int channel_make(int fds[2], ko_logger_t *logger);

// Writes len bytes in one call (len is at most the pipe's atomic write size,
// so either all bytes or none go). true when all were written; else *error
// holds errno (0 for a short write).
bool channel_write(int fd, const void *bytes, std::size_t len, int *error);

void channel_close(int fd);

}  // namespace ko::loop_worker

#endif  // KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H
