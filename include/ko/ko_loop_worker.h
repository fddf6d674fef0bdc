/* The loop worker: the one way other threads hand work to the thread of an
 * event loop. A work record's address travels through a channel whose read
 * end the loop watches, so the callback runs on the loop thread; records run
 * in the order they were submitted.
 *
 * Life cycle: create -> start (on the loop thread) -> stop (on the loop
 * thread; later submissions are refused, work already accepted still runs) ->
 * the loop drains the accepted work and closes the channel -> release.
 *
 * Threads: ko_loop_worker_submit_work is safe from any thread (an atomic
 * count and one write of a pointer-sized record to the channel); a
 * synchronous submitter waits on its record's condition variable until the
 * loop thread has run the callback, so the loop thread itself never submits
 * synchronously. start, stop and every callback run on the loop thread. */
#ifndef KO_LOOP_WORKER_H
#define KO_LOOP_WORKER_H

#include "ko/ko_event_loop.h"
#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* At most this many asynchronous records wait at one time. */
#define KO_LOOP_WORKER_MAX_PENDING 1024

typedef struct ko_loop_worker_s ko_loop_worker_t;

typedef void (*ko_loop_worker_cb_t)(void *data);

/* KO_ERROR_BAD_ARGUMENT (1) for NULL arguments; KO_ERROR_NO_MEMORY (4) on no memory.
 * *out: a new worker the caller releases; it is not started. The loop is
 * borrowed and must outlive the worker. */
KO_API int ko_loop_worker_create(ko_event_loop_t *loop, ko_loop_worker_t **out);
/* Stores the logger (no reference is taken: it must outlive the worker).
 * KO_ERROR_BAD_ARGUMENT (1) for NULL arguments. Log lines use the module "loop_worker". */
KO_API int ko_loop_worker_set_logger(ko_loop_worker_t *worker, ko_logger_t *logger);
/* On the loop thread: opens the channel and starts reading it. KO_ERROR_BAD_ARGUMENT (1) for NULL;
 * KO_ERROR_CONDITION_FAILED (2) when the worker was started or stopped before; KO_ERROR_MSGBUS_IO
 * (501) when the channel cannot be opened or read (nothing stays open). */
KO_API int ko_loop_worker_start(ko_loop_worker_t *worker);
/* From any thread. sync 0: queues callback(data) and returns; KO_ERROR_NO_MEMORY (4) when
 * KO_LOOP_WORKER_MAX_PENDING asynchronous records already wait or the
 * channel write fails. sync non-zero: returns once callback(data) has run on
 * the loop thread; KO_ERROR_MSGBUS_IO (501) when called on the loop thread itself (it would never
 * run) or its wait cannot be set up; KO_ERROR_NO_MEMORY (4) when the channel write fails.
 * Both: KO_ERROR_BAD_ARGUMENT (1) for a NULL worker or callback; KO_ERROR_CONDITION_FAILED (2)
 * before start and after stop. data is handed to the callback as it is; the caller keeps it alive
 * until the callback has run. */
KO_API int ko_loop_worker_submit_work(ko_loop_worker_t *worker, ko_loop_worker_cb_t callback,
                                      void *data, int sync);
/* On the loop thread: refuses later submissions at once, runs the work
 * already accepted, then closes the channel. 0; a second stop, or a stop
 * before start, does nothing more. KO_ERROR_BAD_ARGUMENT (1) for NULL. */
KO_API int ko_loop_worker_stop(ko_loop_worker_t *worker);
/* Frees the worker; NULL is accepted; 0. A started worker must have finished
 * its stop (the loop ran until the channel closed) before. */
KO_API int ko_loop_worker_release(ko_loop_worker_t *worker);

KO_END_DECLS

#endif /* KO_LOOP_WORKER_H */
