// The bus's side of broker discovery: the paths of the discovery file, its
// watchers and the re-read timer. Everything but the lazy getters runs on the
// i/o thread.
#ifndef KO_CORE_MSGBUS_MSGBUS_DISCOVERY_H
#define KO_CORE_MSGBUS_MSGBUS_DISCOVERY_H

#include "ko/ko_msgbus.h"

// Watches the discovery file, or its folder while the file is missing.
void add_watcher_on_broker(ko_msgbus_t *bus);
// Removes the watchers and the re-read timer (bus stop, on the i/o thread).
void delete_watcher_on_broker(ko_msgbus_t *bus);

#endif  // KO_CORE_MSGBUS_MSGBUS_DISCOVERY_H
