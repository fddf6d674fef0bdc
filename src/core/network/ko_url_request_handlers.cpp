// The request-handler interface and the table of handlers indexed by
// protocol type.
#include <stdlib.h>

#include "ko_net_log.h"
#include "ko_network_internal.h"
#include "utils/common/ko_alloc.h"

// Two layers over request handlers. The extern "C" functions check their arguments and dispatch
// through the handler's method table. The table functions keep up to four handlers, one slot per
// index, where null marks a free slot. A filled slot owns one reference: adding takes it, removing
// hands it to the caller, releasing the table gives it back, and a lookup only lends the pointer.
struct ko_url_request_handlers_s {
  ko_url_request_handler_t *slots[4];
};

namespace {

int invalid() {
  NET_LOG(ERROR, "Invalid Argument");
  return KO_ERROR_BAD_ARGUMENT;
}

// The bounds match the four entries of slots, so the two must change together.
bool bad_index(int index) {
  return index < 0 || index > 3;
}

}  // namespace

extern "C" {

KO_API int ko_url_request_handler_start(ko_url_request_handler_t *h) {
  if (!h) return invalid();
  return h->methods->start(h);
}

KO_API int ko_url_request_handler_stop(ko_url_request_handler_t *h) {
  if (!h) return invalid();
  return h->methods->stop(h);
}

KO_API int ko_url_request_handler_is_running(ko_url_request_handler_t *h, int *flag) {
  if (!h || !flag) return invalid();
  return h->methods->is_running(h, flag);
}

KO_API int ko_url_request_handler_release(ko_url_request_handler_t *h) {
  if (!h) return invalid();
  return h->methods->release(h);
}

KO_API int ko_url_request_handler_create_request(ko_url_request_handler_t *h, const char *url,
                                                 ko_url_request_t **request) {
  if (!h || !url || !request) return invalid();
  return h->methods->create_request(h, url, request);
}

// The callback is not checked, so a null one reaches the handler's method.
KO_API int ko_url_request_handler_submit_request(ko_url_request_handler_t *h,
                                                 ko_url_request_t *request,
                                                 ko_url_request_final_cb callback,
                                                 void *user_data) {
  if (!h || !request) return invalid();
  return h->methods->submit_request(h, request, callback, user_data);
}

KO_API int ko_url_request_handler_remove_request(ko_url_request_handler_t *h,
                                                 ko_url_request_t *request) {
  if (!h || !request) return invalid();
  return h->methods->remove_request(h, request);
}

KO_API int ko_url_request_handler_query_request_state(ko_url_request_handler_t *h,
                                                      ko_url_request_t *request, int *state) {
  if (!h || !request || !state) return invalid();
  return h->methods->query_request_state(h, request, state);
}

}  // extern "C"

int ko_url_request_handlers_create(ko_url_request_handlers_t **out) {
  if (!out) return KO_ERROR_BAD_ARGUMENT;
  // Zeroed memory makes each slot start out free.
  auto *table = static_cast<ko_url_request_handlers_t *>(
      ko::mem_calloc(1, sizeof(ko_url_request_handlers_t)));
  if (!table) return KO_ERROR_NO_MEMORY;
  *out = table;
  return KO_OK;
}

int ko_url_request_handlers_release(ko_url_request_handlers_t *table) {
  if (!table) return KO_ERROR_BAD_ARGUMENT;
  for (auto &slot : table->slots) {
    if (!slot) continue;
    int rc = slot->methods->release(slot);
    // On an error the table stays allocated and the slots already released are null, so a later
    // call resumes at the failing one. If slot 1 fails, slot 0 is empty and slots 1 to 3 are kept.
    if (rc != KO_OK) return rc;
    slot = nullptr;
  }
  free(table);
  return KO_OK;
}

int ko_url_request_handlers_add_rh(ko_url_request_handlers_t *table, int index,
                                   ko_url_request_handler_t *handler) {
  if (!table || !handler || bad_index(index)) return KO_ERROR_BAD_ARGUMENT;
  // The new reference is taken before the old occupant is released. If the same handler is added
  // again to its slot and only the table holds it, its count goes from 1 to 2 first and cannot
  // reach zero in between.
  handler->ref_count.fetch_add(1, std::memory_order_acq_rel);
  if (table->slots[index]) table->slots[index]->methods->release(table->slots[index]);
  table->slots[index] = handler;
  return KO_OK;
}

int ko_url_request_handlers_remove_rh(ko_url_request_handlers_t *table, int index,
                                      ko_url_request_handler_t **out) {
  if (!table || !out || bad_index(index)) return KO_ERROR_BAD_ARGUMENT;
  // The slot's reference passes to the caller, who must release it. An empty slot also returns
  // KO_OK and leaves *out untouched, so a caller that has to tell the cases apart sets *out to
  // null beforehand.
  if (table->slots[index]) {
    *out = table->slots[index];
    table->slots[index] = nullptr;
  }
  return KO_OK;
}

int ko_url_request_handlers_get_rh(ko_url_request_handlers_t *table, int index,
                                   ko_url_request_handler_t **out) {
  if (!table || !out || bad_index(index)) return KO_ERROR_BAD_ARGUMENT;
  // Unlike removal, a lookup of an empty slot is an error. The count is not raised on success, so
  // the pointer holds only as long as something else keeps the handler alive.
  if (!table->slots[index]) return KO_ERROR_NETWORK_NO_HANDLER;
  *out = table->slots[index];
  return KO_OK;
}

int ko_url_request_handlers_start_all(ko_url_request_handlers_t *table) {
  if (!table) return KO_ERROR_BAD_ARGUMENT;
  for (auto *slot : table->slots) {
    if (!slot) continue;
    int rc = slot->methods->start(slot);
    // The first failure ends the walk, and handlers started before it are left running for the
    // caller to stop.
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
}

int ko_url_request_handlers_stop_all(ko_url_request_handlers_t *table) {
  if (!table) return KO_ERROR_BAD_ARGUMENT;
  for (auto *slot : table->slots) {
    if (!slot) continue;
    int rc = slot->methods->stop(slot);
    // Handlers are stopped in index order, and an error returns at once without calling those in
    // later slots.
    if (rc != KO_OK) return rc;
  }
  return KO_OK;
}
