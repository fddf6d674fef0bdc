// In-library view of the loop worker for the bus that is built with it.
#ifndef KO_UTILS_EVENT_LOOP_LOOP_WORKER_INTERNAL_H
#define KO_UTILS_EVENT_LOOP_LOOP_WORKER_INTERNAL_H

#include "ko/ko_loop_worker.h"

// Records written to the channel and not yet run (0 for NULL). Read on the
// loop thread, it tells whether work submitted earlier still waits.
long ko_loop_worker_pending(ko_loop_worker_t *worker);

#endif  // KO_UTILS_EVENT_LOOP_LOOP_WORKER_INTERNAL_H
