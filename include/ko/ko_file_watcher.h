/* The file watcher: tells a callback when a watched file or folder changes,
 * by a file-system event of the event library or, on kernels older than
 * 2.6.13, by a stat poll every 600000 ms. It runs on an event loop: every
 * operation and every callback happens on the loop thread.
 *
 * Threads: no lock; create, add, remove and release run on the loop thread
 * (or before the loop runs), and callbacks come on it. The path handed to a
 * callback is borrowed for the call. */
#ifndef KO_FILE_WATCHER_H
#define KO_FILE_WATCHER_H

#include "ko/ko_event_loop.h"
#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_file_watcher_s ko_file_watcher_t;

/* path is the watched path as given to add (not the changed entry). */
typedef void (*ko_file_watcher_cb_t)(ko_file_watcher_t *watcher, const char *path, void *data);

typedef struct ko_file_watcher_methods_s {
  int (*add)(ko_file_watcher_t *watcher, const char *path, ko_file_watcher_cb_t callback,
             int recursive, void *data);
  int (*remove)(ko_file_watcher_t *watcher, const char *path);
  int (*release)(ko_file_watcher_t *watcher);
} ko_file_watcher_methods_t;

/* The first part of every watcher; the rest is private. */
struct ko_file_watcher_s {
  const ko_file_watcher_methods_t *methods;
};

/* KO_ERROR_BAD_ARGUMENT (1) for NULL arguments; KO_ERROR_NO_MEMORY (4) on no memory. *out: a new
 * watcher the caller releases; the loop is borrowed and must outlive it. */
KO_API int ko_file_watcher_create(ko_event_loop_t *loop, ko_file_watcher_t **out);
/* Watches path (which must exist). KO_ERROR_BAD_ARGUMENT (1) when watcher, path or callback is
 * NULL, or the path cannot be stat'ed; KO_ERROR_NO_MEMORY (4) on no memory; KO_ERROR_INTERNAL (3)
 * when the event library cannot watch it (nothing is added); else 0. */
KO_API int ko_file_watcher_add(ko_file_watcher_t *watcher, const char *path,
                               ko_file_watcher_cb_t callback, int recursive, void *data);
/* Stops watching the first entry added with exactly this path; 0 also when
 * none matches; KO_ERROR_BAD_ARGUMENT (1) for NULL arguments. */
KO_API int ko_file_watcher_remove(ko_file_watcher_t *watcher, const char *path);
/* Removes every entry and frees the watcher; KO_ERROR_BAD_ARGUMENT (1) for NULL. The loop must run
 * once more afterwards to free the closed handles. */
KO_API int ko_file_watcher_release(ko_file_watcher_t *watcher);

KO_END_DECLS

#endif /* KO_FILE_WATCHER_H */
