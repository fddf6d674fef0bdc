/* The event loop a thread runs: one libuv loop and the thread that runs it.
 *
 * Life cycle: create; start on the thread that will run the loop (records it
 * as the loop thread); run until nothing referenced is left; release. Any
 * thread may call stop: the stop handler then runs on the loop thread, where
 * the owner closes what it keeps on the loop, and run returns once nothing
 * referenced is left. A loop is stopped once.
 *
 * Threads: only the loop thread makes libuv calls on the loop (start, run,
 * every callback, the stop handler). ko_event_loop_stop and
 * ko_event_loop_is_loop_thread are safe from any thread; create and release
 * run where nothing else uses the loop. */
#ifndef KO_EVENT_LOOP_H
#define KO_EVENT_LOOP_H

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

struct uv_loop_s;

typedef struct ko_event_loop_s ko_event_loop_t;

/* Runs on the loop thread when the stop signal arrives; status is 0. */
typedef void (*ko_event_loop_stop_handler_t)(ko_event_loop_t *loop, int status, void *data);

/* *out: a new loop the caller releases. KO_ERROR_BAD_ARGUMENT (1) when out
 * is NULL; KO_ERROR_NO_MEMORY (4) when the object or the libuv loop cannot be made. */
KO_API int ko_event_loop_create(ko_event_loop_t **out);
/* On the thread that will run the loop, before ko_event_loop_run: records the
 * calling thread and arms the stop signal (which never keeps the loop alive).
 * KO_ERROR_BAD_ARGUMENT (1) for NULL; KO_ERROR_CONDITION_FAILED (2) when the loop was started
 * before; KO_ERROR_MSGBUS_IO (501) when libuv refuses. */
KO_API int ko_event_loop_start(ko_event_loop_t *loop);
/* Runs the loop until no referenced active handle is left, then once more
 * without waiting (pending close callbacks). KO_ERROR_BAD_ARGUMENT (1) for NULL, else 0. */
KO_API int ko_event_loop_run(ko_event_loop_t *loop);
/* From any thread: sends the stop signal; libuv's result. A second stop is
 * harmless and answers 0; a loop that was never started answers KO_ERROR_CONDITION_FAILED (2). */
KO_API int ko_event_loop_stop(ko_event_loop_t *loop);
/* Stores the handler and its data (a NULL loop is ignored); 0. Set it before
 * the loop is started. */
KO_API int ko_event_loop_register_stop_handler(ko_event_loop_t *loop,
                                               ko_event_loop_stop_handler_t handler, void *data);
/* 1 when the calling thread is the loop thread, else 0 (also for NULL): an
 * answer, not a result code. */
KO_API int ko_event_loop_is_loop_thread(ko_event_loop_t *loop);
/* The libuv loop (a uv_loop_t), borrowed: it lives until the release. KO_ERROR_BAD_ARGUMENT (1) for
 * NULL arguments. */
KO_API int ko_event_loop_get_loop_impl(ko_event_loop_t *loop, struct uv_loop_s **uv_loop);
/* The kernel thread id of the loop thread, 0 until started. KO_ERROR_BAD_ARGUMENT (1) for NULL
 * arguments. */
KO_API int ko_event_loop_get_thread_id(ko_event_loop_t *loop, unsigned long *id);
/* Deletes the libuv loop and frees the object; NULL is accepted; 0. Every
 * handle of other owners must be closed before. */
KO_API int ko_event_loop_release(ko_event_loop_t *loop);

KO_END_DECLS

#endif /* KO_EVENT_LOOP_H */
