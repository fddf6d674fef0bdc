/* Message consumers and the router that hands every message of the process
 * to the consumers whose kind accepts its type.
 *
 * A consumer is the first member of every object the router delivers to
 * (servers, requests, subscribers, pipe connections, endpoint lookups, the
 * local broker, the router itself). Its count is changed only through
 * ko_message_consumer_inc_ref / ko_message_consumer_dec_ref, atomically; the
 * drop that reaches 0 calls destroy. A consumer whose count is negative is
 * not counted (it lives as long as its owner says).
 *
 * The router holds one reference on each consumer it lists and drops exactly
 * those references when it is destroyed. It has no lock: it is used only on
 * the bus's input/output thread. */
#ifndef KO_MESSAGE_ROUTER_H
#define KO_MESSAGE_ROUTER_H

#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* Consumer kinds and the message types each receives. */
#define KO_CONSUMER_KIND_SERVER 0     /* requests */
#define KO_CONSUMER_KIND_REQUEST 1    /* replies */
#define KO_CONSUMER_KIND_SUBSCRIBER 2 /* publishes */
#define KO_CONSUMER_KIND_CONNECTION 3 /* all but requests, destination pid not 0 */
#define KO_CONSUMER_KIND_LOOKUP 4     /* requests, replies, link-down notices */
#define KO_CONSUMER_KIND_BROKER 5     /* replies, link-down notices */

typedef struct ko_message_consumer_s ko_message_consumer_t;
typedef struct ko_message_router_s ko_message_router_t;

typedef struct ko_message_consumer_ops_s {
  int (*on_message)(ko_message_consumer_t *consumer, ko_message_t *message);
  void (*destroy)(ko_message_consumer_t *consumer);
} ko_message_consumer_ops_t;

struct ko_message_consumer_s {
  const ko_message_consumer_ops_t *ops;
  int32_t ref_count; /* 1 at creation of the derived object */
  void *owner;       /* the derived object */
};

/* Both do nothing for NULL or a negative count; both answer 0. */
KO_API int ko_message_consumer_inc_ref(ko_message_consumer_t *consumer);
KO_API int ko_message_consumer_dec_ref(ko_message_consumer_t *consumer);

/* *router: a new router (one reference, dropped by ko_message_router_release). */
KO_API int ko_message_router_create(ko_message_router_t **router);
/* The logger is not referenced. */
KO_API int ko_message_router_set_logger(ko_message_router_t *router, ko_logger_t *logger);
/* Appends an entry (name copied, may be NULL) holding one reference on the
 * consumer; duplicates are allowed. */
KO_API int ko_message_router_add_consumer(ko_message_router_t *router,
                                          ko_message_consumer_t *consumer, const char *name,
                                          int kind);
/* Removes the first entry holding the consumer and drops its reference;
 * KO_ERROR_BAD_ARGUMENT (1) when none does. */
KO_API int ko_message_router_remove_consumer(ko_message_router_t *router,
                                             ko_message_consumer_t *consumer);
/* The first entry with that name (of kind 0 only unless any_kind is not 0):
 * its consumer (no reference added) and kind; KO_ERROR_MSGBUS_CONSUMER_NOT_FOUND (505) when there
 * is none. */
KO_API int ko_message_router_search_consumer(ko_message_router_t *router, const char *name,
                                             int any_kind, int *kind,
                                             ko_message_consumer_t **consumer);
KO_API int ko_message_router_dump_consumers(ko_message_router_t *router);
/* Drops the creator's reference. */
KO_API int ko_message_router_release(ko_message_router_t *router);
/* The router as a consumer (its on_message delivers), borrowed: no reference
 * is added. */
KO_API ko_message_consumer_t *ko_message_router_as_consumer(ko_message_router_t *router);
/* Delivery: hands the message to every accepting consumer; 0, or KO_ERROR_BAD_ARGUMENT (1) for a
 * NULL router or message (nothing is delivered then). */
KO_API int ko_message_router_on_message(ko_message_router_t *router, ko_message_t *message);

KO_END_DECLS

#endif /* KO_MESSAGE_ROUTER_H */
