/* Broker discovery: every bus finds the broker of the host through the
 * discovery file "config.ini" in the folder ".msgbus" of the agent data path
 * (section "MsgBus": "msgbus_broker_pid", "msgbus_broker_id"). The bus reads
 * it when it first needs the broker, watches it, re-reads it one second after
 * a change and reports connectivity changes to the host.
 *
 * The process that hosts the broker marks its bus with
 * ko_msgbus_enable_msgbusbroker before starting it; the broker's services
 * then fill the file in. */
#ifndef KO_MSGBUS_DISCOVERY_H
#define KO_MSGBUS_DISCOVERY_H

#include "ko/ko_export.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* Empties the discovery file (creating it when missing, readable by every
 * local user) and marks the bus as the broker's host; 0 (a file that cannot
 * be emptied is logged), 1 for a NULL bus. */
KO_API int ko_msgbus_enable_msgbusbroker(ko_msgbus_t *bus);
/* Later changes of the discovery file are ignored and no longer reported to
 * the connectivity callback; 0, 1 for a NULL bus. */
KO_API int ko_msgbus_disable_watcher(ko_msgbus_t *bus);

KO_END_DECLS

#endif /* KO_MSGBUS_DISCOVERY_H */
