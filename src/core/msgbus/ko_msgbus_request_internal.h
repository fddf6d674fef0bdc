// In-library view of requests: the endpoint fills them in and starts them on
// the i/o thread.
#ifndef KO_CORE_MSGBUS_MSGBUS_REQUEST_INTERNAL_H
#define KO_CORE_MSGBUS_MSGBUS_REQUEST_INTERNAL_H

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ko/ko_message_router.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_connection.h"

struct ko_ep_lookup_entry_s;

struct ko_msgbus_request_s {
  ko_message_consumer_t base;  // first: the request is a consumer
  ko_msgbus_t *bus = nullptr;
  // The endpoint's logger: the endpoint (held until destroy) keeps it.
  ko_logger_t *logger = nullptr;
  ko_msgbus_endpoint_t *endpoint = nullptr;  // one reference (endpoint count)
  ko_msgbus_request_callback_t callback = nullptr;
  void *callback_data = nullptr;
  int32_t timeout_ms = 0;
  uint32_t thread_option = 0;
  // Set at submission: a one-way request expects no reply and never calls
  // back. Decided per request, not by what the caller's message header holds.
  bool oneway = false;
  ko_message_t *message = nullptr;  // one reference

  std::string service_name;
  std::string reply_name;
  uint32_t correlation_id = 0;
  std::atomic<int> cancel_flags{0};
  uv_timer_t timer{};
  bool timer_open = false;
  int status = 0;
  bool finished = false;  // ended once: by reply, time-out, failure or stop
  ko_message_t *reply = nullptr;

  // Where the request went: the consumer the lookup gave (one reference
  // while held), its waiter entry, the process that serves it (0: this
  // process) and the link it went out on (0: it stayed in this process). A
  // reply is taken only when it arrived on that link.
  ko_message_consumer_t *lookup_consumer = nullptr;
  ko_ep_lookup_entry_s *lookup_entry = nullptr;
  bool lookup_done = false;
  bool in_router = false;
  int64_t target_pid = 0;
  uint64_t reply_link = 0;
  // The connection its reply comes on, told that the reply is awaited until
  // the request ends (one reference while held).
  ko_named_pipe_connection_t *reply_connection = nullptr;

  // A synchronous send's request: a reply that a server of this process
  // posts for it may go straight to the waiting caller (direct_listed: it
  // waits in the list of such requests; i/o thread only).
  bool direct_reply = false;
  bool direct_listed = false;
};

// Zeroed request with count 1 (4 on no memory).
int ko_msgbus_request_create(ko_msgbus_t *bus, ko_msgbus_request_t **request);
// On the i/o thread: looks the service up and arms the time-out.
int ko_msgbus_request_start(ko_msgbus_request_t *request, const char *service_name,
                            int reachability);
// Ends a request that has not ended yet with status.
int ko_msgbus_request_stop(ko_msgbus_request_t *request, int status);

// Called where a server of this process posts the reply (any thread), once
// the reply is addressed: when it answers a synchronous request of this
// process that still waits, the request's callback gets it at once on this
// thread and the rest of the request's end is queued to the i/o thread. true
// when the reply was taken so; false leaves it to the router.
bool ko_msgbus_request_complete_direct(ko_message_t *reply);

// The endpoint's reference count (a request holds one).
void ko_msgbus_endpoint_add_ref_internal(ko_msgbus_endpoint_t *endpoint);

#endif  // KO_CORE_MSGBUS_MSGBUS_REQUEST_INTERNAL_H
