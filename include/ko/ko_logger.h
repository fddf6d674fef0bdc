/* The logger object every library receives from its host, the message record
 * the log call builds, severity filters and the log call itself.
 *
 * Ownership: every create function of a logger kind hands the caller one
 * reference (count 1); ko_logger_inc_ref adds one, ko_logger_dec_ref drops
 * one and the drop that reaches 0 destroys the logger. A logger whose count
 * is negative is not reference counted and is never destroyed by a drop.
 * Filters, visitors and localizers are only referred to: a logger never
 * destroys a filter; its creator destroys it (filter->methods->destroy) once
 * no logger holds it any more. Getters of filters and of the default logger
 * hand out borrowed pointers; message accessors hand out new buffers.
 *
 * Threads: the log call takes no lock of its own, so any number of threads
 * may log into one logger at once; kinds that write to a shared channel
 * serialise their output with a lock of their own. Reference counts change
 * atomically, so a logger may be released from any thread. The filter,
 * visitor and localizer fields and the process-wide default logger are plain
 * fields without a lock: set them while the logger is being prepared, before
 * other threads use it. */
#ifndef KO_LOGGER_H
#define KO_LOGGER_H

#include <stdarg.h>
#include <stdint.h>
#include <wchar.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

/* Severities, the second argument of every log call. */
#define KO_LOG_SEV_CRITICAL 1
#define KO_LOG_SEV_ERROR 2
#define KO_LOG_SEV_WARNING 3
#define KO_LOG_SEV_NOTICE 4
#define KO_LOG_SEV_INFO 5
#define KO_LOG_SEV_DEBUG 6
#define KO_LOG_SEV_TRACE 7
#define KO_LOG_SEV_PERFORMANCE 8

/* Or'ed into the severity argument: the format is a key for the logger's
 * localizer. The flag is removed before the message is built. */
#define KO_LOG_FLAG_LOCALIZE 0x10

/* ko_log_msg_t.flags: the format went through the localize path. */
#define KO_LOG_MSG_FLAG_LOCALIZED 0x1

typedef struct ko_logger_s ko_logger_t;
typedef struct ko_log_msg_s ko_log_msg_t;
typedef struct ko_log_filter_s ko_log_filter_t;
typedef struct ko_log_stack_request_s ko_log_stack_request_t;

/* One message, built on the stack of the log call. Loggers, filters and
 * visitors may read it only during the call that hands it to them. */
struct ko_log_msg_s {
  int32_t severity;   /* 1..8 as given, without KO_LOG_FLAG_LOCALIZE */
  const char *module; /* component name, may be NULL */
  uint8_t wide;       /* 1: text is a wchar_t string */
  const void *text;   /* const char * (UTF-8), or const wchar_t * when wide */
  uint32_t process_id;
  uint32_t thread_id;
  uint16_t year; /* local time */
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
  void *window_station; /* window station handle of the process (NULL on Linux) */
  uint32_t session_id;  /* terminal session of the process */
  const char *file;     /* caller's source file, may be NULL */
  const char *function; /* caller's function, may be NULL */
  int32_t line;
  uint32_t flags; /* KO_LOG_MSG_FLAG_* */
};

/* A filter: match answers 1 when the message passes. */
typedef struct ko_log_filter_methods_s {
  ko_bool_t (*match)(ko_log_filter_t *filter, ko_log_msg_t *msg);
  void (*destroy)(ko_log_filter_t *filter);
} ko_log_filter_methods_t;

/* First part of every filter kind; the kind's own fields follow. */
struct ko_log_filter_s {
  const ko_log_filter_methods_t *methods;
  ko_log_filter_t *self;
};

/* Answering 0 with a buffer makes the buffer's text the format of the
 * message; the logger releases the buffer. */
typedef int (*ko_log_localizer_cb)(const char *format, ko_buffer_t **text, void *data);
typedef void (*ko_log_visitor_cb)(ko_log_msg_t *msg, void *data);

/* Operations of a logger kind. A kind that does not keep a log stack leaves
 * dump_log_stack NULL. */
typedef struct ko_logger_methods_s {
  /* KO_OK (0), or KO_ERROR_LOG_FILTERED (901) when a filter rejected it. */
  int (*on_log)(ko_logger_t *logger, ko_log_msg_t *msg);
  void (*destroy)(ko_logger_t *logger);
  int (*dump_log_stack)(ko_logger_t *logger, ko_log_stack_request_t *request);
  /* 1 when the logger stamps messages with its own time. */
  ko_bool_t (*uses_own_time)(ko_logger_t *logger);
} ko_logger_methods_t;

/* First part of every logger kind. The reference count is changed only
 * through ko_logger_inc_ref / ko_logger_dec_ref (atomically); the other
 * fields only through the functions below. */
struct ko_logger_s {
  const ko_logger_methods_t *methods;
  ko_log_filter_t *filter;           /* messages the logger writes */
  ko_log_filter_t *log_stack_filter; /* messages a file logger keeps in memory */
  int32_t ref_count;                 /* 1 at creation; negative: not counted */
  ko_log_visitor_cb visitor;
  ko_log_localizer_cb localizer;
  void *visitor_data;
  void *localizer_data;
};

/* The log call. KO_ERROR_BAD_ARGUMENT (1) for a NULL logger, otherwise KO_OK
 * (0) whatever the logger did with the message (a filtered message too). */
KO_API int ko_log(ko_logger_t *logger, int severity, const char *module, const char *file, int line,
                  const char *function, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;
KO_API int ko_log_v(ko_logger_t *logger, int severity, const char *module, const char *file,
                    int line, const char *function, const char *format, va_list args);
/* The same with a wide format and wide arguments (wprintf conversions). */
KO_API int ko_wlog(ko_logger_t *logger, int severity, const char *module, const char *file,
                   int line, const char *function, const wchar_t *format, ...);
KO_API int ko_wlog_v(ko_logger_t *logger, int severity, const char *module, const char *file,
                     int line, const char *function, const wchar_t *format, va_list args);

/* KO_OK (0), also for a NULL logger. */
KO_API int ko_logger_inc_ref(ko_logger_t *logger);
KO_API int ko_logger_dec_ref(ko_logger_t *logger);

/* Message filter: add replaces any other and keeps the filter without
 * owning it (KO_ERROR_BAD_ARGUMENT (1) when either argument is NULL); remove
 * clears it without destroying it; get gives the current one, borrowed (may
 * be NULL). */
KO_API int ko_logger_add_filter(ko_logger_t *logger, ko_log_filter_t *filter);
KO_API int ko_logger_remove_filter(ko_logger_t *logger);
KO_API int ko_logger_get_filter(ko_logger_t *logger, ko_log_filter_t **filter);
/* The same for the filter of the file logger's in-memory log stack. */
KO_API int ko_logger_add_log_stack_filter(ko_logger_t *logger, ko_log_filter_t *filter);
KO_API int ko_logger_remove_log_stack_filter(ko_logger_t *logger);
KO_API int ko_logger_get_log_stack_filter(ko_logger_t *logger, ko_log_filter_t **filter);

/* KO_ERROR_BAD_ARGUMENT (1) when the logger or the callback is NULL; data is
 * kept as given and handed to every call. */
KO_API int ko_logger_register_visitor(ko_logger_t *logger, ko_log_visitor_cb visitor, void *data);
KO_API int ko_logger_unregister_visitor(ko_logger_t *logger);
KO_API int ko_logger_register_localizer(ko_logger_t *logger, ko_log_localizer_cb localizer,
                                        void *data);
KO_API int ko_logger_unregister_localizer(ko_logger_t *logger);

/* The process-wide default logger: no reference is taken (the pointer is
 * borrowed; the caller keeps the logger alive while it is set), NULL until
 * set. */
KO_API void set_g_logger(ko_logger_t *logger);
KO_API ko_logger_t *get_g_logger(void);

/* Message accessors; KO_ERROR_BAD_ARGUMENT (1) for a NULL argument,
 * KO_ERROR_NO_MEMORY (4) when memory runs out. The buffers are new references
 * and the caller releases them. They do not look at the wide flag: ask
 * ko_log_msg_is_wchar_message first. */
KO_API int ko_log_msg_get_severity(const ko_log_msg_t *msg, int *severity);
/* The severity's name, clamped to 1..8. */
KO_API int ko_log_msg_get_severity_str(const ko_log_msg_t *msg, ko_buffer_t **name);
/* KO_ERROR_NOT_FOUND (12) when the message has no module. */
KO_API int ko_log_msg_get_facility(const ko_log_msg_t *msg, ko_buffer_t **module);
KO_API int ko_log_msg_is_wchar_message(const ko_log_msg_t *msg, ko_bool_t *wide);
/* KO_ERROR_NOT_FOUND (12) when there is no text. */
KO_API int ko_log_msg_get_message(const ko_log_msg_t *msg, ko_buffer_t **text);
KO_API int ko_log_msg_get_wchar_message(const ko_log_msg_t *msg, ko_wbuffer_t **text);

KO_END_DECLS

#endif /* KO_LOGGER_H */
