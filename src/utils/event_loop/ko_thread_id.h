// The calling thread's id as the kernel knows it (Linux: gettid; Windows:
// GetCurrentThreadId). Platform body.
#ifndef KO_UTILS_EVENT_LOOP_THREAD_ID_H
#define KO_UTILS_EVENT_LOOP_THREAD_ID_H

namespace ko {

unsigned long current_thread_id();

}  // namespace ko

#endif  // KO_UTILS_EVENT_LOOP_THREAD_ID_H
