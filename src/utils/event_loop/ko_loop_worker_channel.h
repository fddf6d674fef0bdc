// The loop worker's wake-up channel: a pipe pair whose write end any thread
// writes record addresses into. Platform body.
#ifndef KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H
#define KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H

#include <cstddef>

namespace ko::loop_worker {

// Makes the pair, both ends non-blocking and closed on exec. 0, or a negative
// libuv-style error code.
int channel_make(int fds[2]);

// Writes len bytes in one call (len is at most the pipe's atomic write size,
// so either all bytes or none go). true when all were written; else *error
// holds errno (0 for a short write).
bool channel_write(int fd, const void *bytes, std::size_t len, int *error);

void channel_close(int fd);

}  // namespace ko::loop_worker

#endif  // KO_UTILS_EVENT_LOOP_LOOP_WORKER_CHANNEL_H
