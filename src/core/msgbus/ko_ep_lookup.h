// Endpoint lookup: turns a service name into a consumer that accepts
// messages for that service. A service of this process is found in the
// router; the result always arrives later, on the i/o thread, from a 0 ms
// timer, never inside the call that asked.
#ifndef KO_CORE_MSGBUS_EP_LOOKUP_H
#define KO_CORE_MSGBUS_EP_LOOKUP_H

#include <cstdint>

#include "ko/ko_message_router.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_connection.h"

struct ko_ep_lookup_s;
struct ko_ep_lookup_entry_s;
typedef struct ko_ep_lookup_s ko_ep_lookup_t;

// status 0: consumer accepts messages for the service; 516: resolution goes
// on and another call follows; otherwise the failure. The call carries one
// reference on consumer (when not NULL) for the callee. entry names the
// callee's registration with a lookup (NULL for a local server).
typedef void (*ko_ep_lookup_cb_t)(int status, ko_message_consumer_t *consumer,
                                  ko_ep_lookup_entry_s *entry, void *data);

// 0 when a callback will come; otherwise the failure and no callback:
// 505 for an unknown service at reachability 0, 507 when the service must
// be resolved through a broker that is not known, 501 for a name that
// stands in the router as something other than a service.
int ko_ep_lookup_start(ko_msgbus_t *bus, const char *service_name, int reachability,
                       ko_ep_lookup_cb_t callback, void *data);
// Removes the entry from the lookup's waiters; 12 when it is not there.
int ko_ep_lookup_stop(ko_message_consumer_t *lookup, ko_ep_lookup_entry_s *entry);
// Lets go of a waiter registration held as (*lookup, *entry) with one
// reference on *lookup: stops the entry, drops the reference and clears both.
// Nothing for a NULL *lookup.
void ko_ep_lookup_release_waiter(ko_message_consumer_t **lookup, ko_ep_lookup_entry_s **entry);
// The process the consumer leads to: 0 for a consumer of this process,
// else the pid of the peer a lookup resolved.
int64_t ko_ep_lookup_target_pid(const ko_message_consumer_t *consumer);
// The link a consumer sends on, which the replies to what it sent must
// have arrived on (arrived_on of ko_message_s): 0 for a consumer of this
// process (its replies are made here), the serial of a lookup's connection,
// or kNoLink for a lookup without one.
constexpr uint64_t kNoLink = ~uint64_t{0};
uint64_t ko_ep_lookup_link(const ko_message_consumer_t *consumer);

// Hands a request of this process to the lookup that leads to its service:
// 0 when its connection queued it, KO_ERROR_BUFFER_CAPACITY when the
// connection has no room for it (its sender may be told at once), another
// failure when the link is not (or no longer) there; 1 when consumer is no
// lookup.
int ko_ep_lookup_send(ko_message_consumer_t *consumer, ko_message_t *request);
// The connection a lookup sends down, told that a reply is awaited on it
// (ko_named_pipe_connection_await_reply), with one reference for the
// caller, who settles it (ko_named_pipe_connection_settle_reply); NULL for
// any other consumer, or a lookup without one.
ko_named_pipe_connection_t *ko_ep_lookup_await_reply(const ko_message_consumer_t *consumer);

#endif  // KO_CORE_MSGBUS_EP_LOOKUP_H
