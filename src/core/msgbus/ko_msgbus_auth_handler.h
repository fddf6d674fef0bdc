// The bus's trust store on Windows: the table KO_MSGBUS_AUTH_INFO of
// "msgbus.db" in the agent's database folder. The broker writes a row the
// first time it trusts an executable; every bus process reads trust levels
// and SIDs from it by the peer's pid.
//
// A row is bound to one process, not to its pid alone: it records the
// process's creation time, and a row whose creation time is not the one of
// the process asking is treated as absent (its process has ended and the pid
// was given to another), so trust never passes to a new process that
// happens to get the same pid.
#ifndef KO_CORE_MSGBUS_AUTH_HANDLER_H
#define KO_CORE_MSGBUS_AUTH_HANDLER_H

#include <cstdint>
#include <string>

#include "ko/ko_logger.h"
#include "ko/ko_message.h"

struct ko_msgbus_s;
struct ko_msgbus_crypto_provider_s;

typedef struct ko_msgbus_auth_handler_s ko_msgbus_auth_handler_t;

// The statement that makes the table, with the creation time column.
extern const char kKoMsgbusAuthInfoTable[];

// The handler of a bus: the store at "<data path>\db\msgbus.db", or the open
// database the bus was given. 0, or 1 when the data path or the allocation
// fails.
int create_auth_handler(ko_msgbus_s *bus, ko_msgbus_auth_handler_t **handler);
// A handler of the store at db_path; with database non-NULL the queries use
// that open database (borrowed) instead of opening the file read-only.
int ko_msgbus_auth_handler_create(const char *db_path, void *database, ko_logger_t *logger,
                                  ko_msgbus_crypto_provider_s *provider,
                                  ko_msgbus_auth_handler_t **handler);
int ko_msgbus_auth_handler_release(ko_msgbus_auth_handler_t *handler);

// Stores a row (level 1, instance count 1) for the process pid created at
// creation_time; with exe_path NULL, increments the instance count of the
// row of that same process instead. 1 for a NULL handler or pid 0.
int ko_msgbus_auth_handler_set_info(ko_msgbus_auth_handler_t *handler, int32_t pid,
                                    uint64_t creation_time, const char *exe_path,
                                    const char *issuer, const char *subject, int32_t gid,
                                    int32_t uid, const char *sid);
// The stored level of the process (0 when there is no row, or the row is of
// an ended process with the same pid). 1 for NULL arguments or pid 0.
int ko_msgbus_auth_handler_get_trust_level(ko_msgbus_auth_handler_t *handler, int32_t pid,
                                           uint64_t creation_time, int32_t *level);
// The stored SID text of the process; found false when there is no row of
// it.
int ko_msgbus_auth_handler_get_sid(ko_msgbus_auth_handler_t *handler, int32_t pid,
                                   uint64_t creation_time, std::string *sid, bool *found);

#endif  // KO_CORE_MSGBUS_AUTH_HANDLER_H
