// Local broker: the registrar of the process. Servers and subscribers
// register through it: it lists them in the router and keeps every
// registration with a reachability above 0, to announce it to the broker's
// name or publish-subscribe service once the broker is known. Runs on the
// i/o thread only.
#ifndef KO_CORE_MSGBUS_LOCAL_BROKER_H
#define KO_CORE_MSGBUS_LOCAL_BROKER_H

#include "ko/ko_event_loop.h"
#include "ko/ko_logger.h"
#include "ko/ko_message_router.h"
#include "ko/ko_msgbus.h"

typedef struct ko_local_broker_s ko_local_broker_t;

int ko_local_broker_create(ko_event_loop_t *loop, ko_message_router_t *router,
                           ko_local_broker_t **broker);
int ko_local_broker_set_logger(ko_local_broker_t *broker, ko_logger_t *logger);
// Adds the broker to the router (kind 5).
int ko_local_broker_start(ko_msgbus_t *bus, ko_local_broker_t *broker);
int ko_local_broker_stop(ko_local_broker_t *broker);
int ko_local_broker_release(ko_local_broker_t *broker);
// service 1: a server (router kind 0) under its name; 0: a subscriber (kind
// 2) under its topic filter.
int ko_local_broker_consumer_register(ko_local_broker_t *broker, ko_message_consumer_t *consumer,
                                      const char *name, int reachability, int service);
int ko_local_broker_consumer_unregister(ko_local_broker_t *broker, ko_message_consumer_t *consumer,
                                        const char *name, int reachability, int service);
// Sends pending registrations again (all of them with all non-zero).
int ko_local_broker_check_registrations(ko_local_broker_t *broker, int all);
// Registrations still waiting for the broker (for diagnostics and tests).
int ko_local_broker_pending_count(const ko_local_broker_t *broker);

#endif  // KO_CORE_MSGBUS_LOCAL_BROKER_H
