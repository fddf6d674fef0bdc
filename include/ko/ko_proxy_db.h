/* Proxy tables of the agent's policy database: AGENT_PROXIES (one row per
 * server, port, protocol type and flag) and AGENT_PROXY_CONFIG (the proxy
 * policy, one row).
 *
 * Every function borrows an open database handle of the agent's database
 * library and answers 0, 1 for a null handle or required pointer, or the
 * code of the database call that failed. A change of several rows runs in
 * one transaction of its own, nested inside the caller's when one is open,
 * so a failure leaves the tables as they were. Passwords are stored as the
 * caller hands them (the policy code stores them encrypted). A handle is
 * used by one thread at a time. */
#ifndef KO_PROXY_DB_H
#define KO_PROXY_DB_H

#include "ko/ko_proxy.h"

KO_BEGIN_DECLS

struct ko_db_s;

/* Creates both tables when they do not exist. */
KO_API int ko_proxy_db_create_schema(struct ko_db_s *db);
/* Stores one proxy; one already stored with the same server, port, protocol
 * type and flag is replaced. 1 for a proxy without address. */
KO_API int ko_proxy_db_add_proxy(struct ko_db_s *db, const ko_proxy_t *proxy);
KO_API int ko_proxy_db_remove_all_proxies(struct ko_db_s *db);
/* Deletes the proxies with flag KO_PROXY_FLAG_GLOBAL. */
KO_API int ko_proxy_db_remove_all_global_proxies(struct ko_db_s *db);
/* Deletes the row with the proxy's server, port, protocol type and flag;
 * 1 for a proxy without address. */
KO_API int ko_proxy_db_remove_proxy(struct ko_db_s *db, const ko_proxy_t *proxy);
/* The stored proxies with flag 1, with flag 2, or (any other flag) all of
 * them, in a new list (the caller releases it). When none is stored the
 * answer is 0 and *list is left as it was. A row with authentication but
 * without both credentials reads as a proxy without authentication. */
KO_API int ko_proxy_db_get_all_proxies(struct ko_db_s *db, int flag, ko_proxy_list_t **list);
/* Stores the configuration in place of the one stored before, and every
 * proxy of its list beside the proxies already stored. */
KO_API int ko_proxy_db_add_proxy_config(struct ko_db_s *db, const ko_proxy_config_t *config);
/* The stored configuration in a new one (the caller releases it) with an
 * empty proxy list; 12 when none is stored. The system proxy credentials
 * are read only for usage type KO_PROXY_USAGE_TYPE_SYSTEM. */
KO_API int ko_proxy_db_get_proxy_config(struct ko_db_s *db, ko_proxy_config_t **config);
/* The configuration used when none is stored: usage type 1, both flags
 * false, exclusion text and the four credentials "0", no proxy list. */
KO_API int ko_proxy_db_get_default_proxy_config(ko_proxy_config_t **config);
KO_API int ko_proxy_db_remove_proxy_config(struct ko_db_s *db);

KO_END_DECLS

#endif /* KO_PROXY_DB_H */
