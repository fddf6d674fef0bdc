// The net client service: the handler table on the host's event loop, and
// request creation by the URL's protocol type.
#include <new>

#include "ko_net_log.h"
#include "ko_network_internal.h"

// Ties the protocol handlers to one event loop and turns a URL into a request of the handler that
// serves its protocol. Creation fills the handler table, start and stop switch the handlers
// together, and ko_url_request_create looks up the handler through ko_net_client_service_get_rh.
// Requests can be created only between start and stop, and the service must be stopped before it
// is released.
struct ko_net_client_service_s {
  bool started = false;
  ko_event_loop_t *loop = nullptr;
  ko_url_request_handlers_t *handlers = nullptr;
};

namespace {

int invalid() {
  NET_LOG(ERROR, "Invalid Argument");
  return KO_ERROR_BAD_ARGUMENT;
}

}  // namespace

extern "C" {

KO_API int ko_net_client_service_create(ko_event_loop_t *loop, ko_net_client_service_t **out) {
  if (!loop || !out) return invalid();
  auto *s = new (std::nothrow) ko_net_client_service_t;
  if (!s) return KO_ERROR_NO_MEMORY;
  s->loop = loop;
  ko_url_request_handler_t *curl = nullptr;
  ko_url_request_handler_t *local = nullptr;
  // Each step runs only while rc is still KO_OK, so the first failure skips the rest and its code
  // is returned. One curl handler fills both the HTTP and the FTP slot.
  int rc = ko_url_request_handlers_create(&s->handlers);
  if (rc == KO_OK) rc = ko_curl_request_handler_create(loop, &curl);
  if (rc == KO_OK) rc = ko_url_request_handlers_add_rh(s->handlers, KO_URL_PROTOCOL_HTTP, curl);
  if (rc == KO_OK) rc = ko_url_request_handlers_add_rh(s->handlers, KO_URL_PROTOCOL_FTP, curl);
  if (rc == KO_OK) rc = ko_local_request_handler_create(loop, &local);
  if (rc == KO_OK) rc = ko_url_request_handlers_add_rh(s->handlers, KO_URL_PROTOCOL_FILE, local);
  if (rc != KO_OK) {
    // A handler that no slot took is released by hand.
    ko_url_request_handler_t *held = nullptr;
    // An empty HTTP slot means the table does not hold curl, as that slot is filled first. Setting
    // the count to 1 makes the release drop the last reference. This must precede the table's
    // release, since the table is queried here.
    if (s->handlers &&
        ko_url_request_handlers_get_rh(s->handlers, KO_URL_PROTOCOL_HTTP, &held) != KO_OK && curl) {
      curl->ref_count = 1;
      curl->methods->release(curl);
    }
    if (s->handlers &&
        ko_url_request_handlers_get_rh(s->handlers, KO_URL_PROTOCOL_FILE, &held) != KO_OK &&
        local) {
      local->ref_count = 1;
      local->methods->release(local);
    }
    if (s->handlers) ko_url_request_handlers_release(s->handlers);
    delete s;
    return rc;
  }
  *out = s;
  return KO_OK;
}

KO_API int ko_net_client_service_release(ko_net_client_service_t *s) {
  if (!s) return invalid();
  if (s->started) return KO_ERROR_NETWORK_SERVICE_STARTED;
  // If the table cannot be released, the service is kept and the caller can try again.
  int rc = ko_url_request_handlers_release(s->handlers);
  if (rc != KO_OK) return rc;
  // The logger is shared by the whole library, so this silences it beyond this one service.
  ko_net_set_logger(nullptr);
  delete s;
  return KO_OK;
}

KO_API int ko_net_client_service_start(ko_net_client_service_t *s) {
  if (!s) return invalid();
  if (s->started) return KO_OK;
  // On failure started stays false, so a later call tries again.
  int rc = ko_url_request_handlers_start_all(s->handlers);
  if (rc == KO_OK) s->started = true;
  return rc;
}

KO_API int ko_net_client_service_stop(ko_net_client_service_t *s) {
  if (!s) return invalid();
  if (!s->started) return KO_OK;
  int rc = ko_url_request_handlers_stop_all(s->handlers);
  if (rc == KO_OK) s->started = false;
  return rc;
}

KO_API int ko_net_client_service_get_rh(ko_net_client_service_t *s, int protocol_type,
                                        ko_url_request_handler_t **handler) {
  if (!s || !handler) return invalid();
  if (!s->started) return KO_ERROR_NETWORK_SERVICE_NOT_STARTED;
  if (protocol_type < 0 || protocol_type > 3) return KO_ERROR_NETWORK_NO_HANDLER;
  return ko_url_request_handlers_get_rh(s->handlers, protocol_type, handler);
}

KO_API int ko_net_client_service_setlogger(ko_net_client_service_t *s, ko_logger_t *logger) {
  if (!s) return invalid();
  ko_net_set_logger(logger);
  return KO_OK;
}

KO_API int ko_url_request_create(ko_net_client_service_t *s, const char *url,
                                 ko_url_request_t **request) {
  if (!s || !url || !request) return invalid();
  ko_url_protocol_type type;
  int rc = ko_url_utils_get_protocol_type(url, &type);
  if (rc != KO_OK) return rc;
  ko_url_request_handler_t *handler = nullptr;
  rc = ko_net_client_service_get_rh(s, type, &handler);
  if (rc != KO_OK) return rc;
  // Keeps an allocation exception from crossing the C interface.
  try {
    return ko_url_request_handler_create_request(handler, url, request);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

}  // extern "C"
