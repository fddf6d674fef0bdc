// The bus's list of running requests, so that stopping the bus can end them
// all. Used only on the i/o thread.
#ifndef KO_CORE_MSGBUS_MSGBUS_REQUEST_MANAGER_H
#define KO_CORE_MSGBUS_MSGBUS_REQUEST_MANAGER_H

#include <list>

#include "ko/ko_msgbus.h"

struct ko_msgbus_request_manager_t {
  std::list<ko_msgbus_request_t *> requests;  // newest first, one reference each
};

int ko_msgbus_request_manager_init(ko_msgbus_request_manager_t *manager);
// Adds at the front with a new reference; 1 on a NULL argument.
int ko_msgbus_request_manager_add(ko_msgbus_request_manager_t *manager,
                                  ko_msgbus_request_t *request);
// Removes the first entry with the request's reply name; 12 when none.
int ko_msgbus_request_manager_remove(ko_msgbus_request_manager_t *manager,
                                     ko_msgbus_request_t *request);
// Stops every listed request with status, front to back; the last non-zero
// result, else 0.
int ko_ko_msgbus_request_manager_stop_all(ko_msgbus_request_manager_t *manager, int status);
// Drops every entry.
int ko_msgbus_request_manager_uninit(ko_msgbus_request_manager_t *manager);

#endif  // KO_CORE_MSGBUS_MSGBUS_REQUEST_MANAGER_H
