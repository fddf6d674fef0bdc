/* Proxy records: a proxy (ko_proxy_t), an ordered list of proxies with the
 * index of the one that last worked (ko_proxy_list_t), and the proxy policy
 * (ko_proxy_config_t), with their variant forms.
 *
 * Variant forms, kept stable because other processes read them through
 * MessagePack:
 *  - a proxy is a table {"server": string, "server_port": int32,
 *    "is_auth_rqued": bool, "user_name": string, "user_passwd": string,
 *    "type": int32, "flag": int32, "nic_scope_id": uint32}, the two texts
 *    only when set;
 *  - a list is an array of proxy tables, in order of use;
 *  - a configuration is a table {"exclusion_list": string (when set),
 *    "bypass_local_address": bool, "proxy_usage_type": int32,
 *    "allow_user_config": bool, "system_proxy_auth": table (when present)
 *    of "http_user_name", "http_user_passwd", "ftp_user_name",
 *    "ftp_user_passwd" (strings, each when set), "http_auth_rqrd",
 *    "ftp_auth_rqrd" (bools), "proxy_list": array (when a list is set)}.
 *
 * Ownership: a proxy record belongs to whoever created it and is freed with
 * ko_proxy_release. Lists and configurations are reference counted; every
 * create, copy or from-variant hands out one reference. A list and the
 * variants made from it share one array: a proxy added through either is
 * seen by both. Getters that hand out a list add a reference; getters that
 * hand out text lend the record's own text for as long as it is unchanged.
 *
 * Results: 0 on success, 1 for a required argument that is null (ko_result.h
 * for the others). Reference counts change atomically; the records are
 * otherwise changed by one thread at a time. */
#ifndef KO_PROXY_H
#define KO_PROXY_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

/* Protocol types: which requests a proxy serves. */
#define KO_PROXY_TYPE_HTTP 0 /* http and https */
#define KO_PROXY_TYPE_FTP 1
#define KO_PROXY_TYPE_BOTH 2

/* Who set a proxy. */
#define KO_PROXY_FLAG_GLOBAL 1 /* the management configuration */
#define KO_PROXY_FLAG_LOCAL 2  /* the user, locally */

/* Which proxies the agent uses. */
#define KO_PROXY_USAGE_TYPE_NONE 0
#define KO_PROXY_USAGE_TYPE_SYSTEM 1     /* local proxies when allowed, else the system's */
#define KO_PROXY_USAGE_TYPE_CONFIGURED 2 /* the global configured proxies */

/* Longest address a proxy record keeps, in bytes; longer input is cut. */
#define KO_PROXY_MAX_ADDRESS 1023

typedef struct ko_proxy_s ko_proxy_t;
typedef struct ko_proxy_list_s ko_proxy_list_t;
typedef struct ko_proxy_config_s ko_proxy_config_t;

/* ---- proxy ---- */

/* A zeroed record: no address, port 0, no authentication. 1 also when memory
 * runs out. */
KO_API int ko_proxy_create(ko_proxy_t **proxy);
KO_API int ko_proxy_release(ko_proxy_t *proxy);
/* Replaces the address. An IPv6 literal (fe80::1, 2001:db8::5%eth0) is kept
 * between "[" and "]"; a text already in brackets, a host name, an IPv4
 * address and "host:port" are kept as they are. At most
 * KO_PROXY_MAX_ADDRESS bytes are kept. 4 when memory runs out (the old
 * address stays). */
KO_API int ko_proxy_set_address(ko_proxy_t *proxy, const char *address);
/* The record's own address; NULL when it has none. */
KO_API int ko_proxy_get_address(const ko_proxy_t *proxy, const char **address);
KO_API int ko_proxy_set_port(ko_proxy_t *proxy, int port);
KO_API int ko_proxy_get_port(const ko_proxy_t *proxy, int *port);
/* The IPv6 interface scope of a link-local address. */
KO_API int ko_proxy_set_scopeid(ko_proxy_t *proxy, unsigned int scope_id);
KO_API int ko_proxy_get_scopeid(const ko_proxy_t *proxy, unsigned int *scope_id);
KO_API int ko_proxy_set_protocol_type(ko_proxy_t *proxy, int type);
KO_API int ko_proxy_get_protocol_type(const ko_proxy_t *proxy, int *type);
KO_API int ko_proxy_set_flag(ko_proxy_t *proxy, int flag);
KO_API int ko_proxy_get_flag(const ko_proxy_t *proxy, int *flag);
/* use_auth true: user and password are both required (1 otherwise) and
 * replace the old ones by copies. use_auth false: the credentials are
 * dropped. */
KO_API int ko_proxy_set_authentication(ko_proxy_t *proxy, ko_bool_t use_auth, const char *user,
                                       const char *password);
/* Every out-parameter is required. The record's own texts while use_auth is
 * set, else two NULLs. */
KO_API int ko_proxy_get_authentication(const ko_proxy_t *proxy, ko_bool_t *use_auth,
                                       const char **user, const char **password);

/* ---- proxy list ---- */

/* An empty list, last proxy index 0; 1 on any failure. */
KO_API int ko_proxy_list_create(ko_proxy_list_t **list);
KO_API int ko_proxy_list_add_ref(ko_proxy_list_t *list);
KO_API int ko_proxy_list_release(ko_proxy_list_t *list);
/* Appends the variant form of the proxy (a copy of its values); 1 for a
 * proxy without address, 4 when memory runs out. */
KO_API int ko_proxy_list_add_proxy(ko_proxy_list_t *list, const ko_proxy_t *proxy);
KO_API int ko_proxy_list_size(const ko_proxy_list_t *list, size_t *size);
/* A new record (the caller releases it) from the element at the 0-based
 * index; a key that is missing or of another type leaves its field zero.
 * 1 for an index outside the list or when memory runs out, 2 when the
 * element is not a table. */
KO_API int ko_proxy_list_get_proxy(const ko_proxy_list_t *list, int index, ko_proxy_t **proxy);
/* The 0-based index of the proxy that last worked. */
KO_API int ko_proxy_list_set_last_proxy_index(ko_proxy_list_t *list, int index);
KO_API int ko_proxy_list_get_last_proxy_index(const ko_proxy_list_t *list, int *index);
/* An array variant holding the list's own array. */
KO_API int ko_proxy_list_to_variant(const ko_proxy_list_t *list, ko_variant_t **variant);
/* A new list sharing the variant's array, last index 0; 2 when the variant
 * is not an array, 1 when memory runs out. */
KO_API int ko_proxy_list_from_variant(const ko_variant_t *variant, ko_proxy_list_t **list);

/* ---- proxy configuration ---- */

/* Usage type 0, both flags false, no exclusion text, an empty proxy list and
 * an empty system proxy authentication; 4 when memory runs out. */
KO_API int ko_proxy_config_create(ko_proxy_config_t **config);
KO_API int ko_proxy_config_add_ref(ko_proxy_config_t *config);
KO_API int ko_proxy_config_release(ko_proxy_config_t *config);
KO_API int ko_proxy_config_set_proxy_usage_type(ko_proxy_config_t *config, int type);
KO_API int ko_proxy_config_get_proxy_usage_type(const ko_proxy_config_t *config, int *type);
/* No proxy for local addresses. */
KO_API int ko_proxy_config_set_bypass_local(ko_proxy_config_t *config, ko_bool_t bypass);
KO_API int ko_proxy_config_get_bypass_local(const ko_proxy_config_t *config, ko_bool_t *bypass);
KO_API int ko_proxy_config_set_allow_local_proxy_configuration(ko_proxy_config_t *config,
                                                               ko_bool_t allow);
KO_API int ko_proxy_config_get_allow_local_proxy_configuration(const ko_proxy_config_t *config,
                                                               ko_bool_t *allow);
/* Takes over the caller's reference on list (none is added) and drops the
 * configuration's reference on its old list; NULL leaves it without list. */
KO_API int ko_proxy_config_set_proxy_list(ko_proxy_config_t *config, ko_proxy_list_t *list);
/* The list with one more reference; 1 when the configuration has none. */
KO_API int ko_proxy_config_get_proxy_list(const ko_proxy_config_t *config, ko_proxy_list_t **list);
/* The bypass list as the system gives it; NULL clears it. */
KO_API int ko_proxy_config_set_exclusion_urls(ko_proxy_config_t *config, const char *urls);
/* The own text, or "" when there is none. */
KO_API int ko_proxy_config_get_exclusion_urls(const ko_proxy_config_t *config, const char **urls);
/* Credentials of the system proxy. type 0: the http part, 1: the ftp part,
 * any other: both. auth_required true needs user and password (1
 * otherwise). The flag(s) are always set; the credentials are replaced only
 * when both texts are given, and kept otherwise. */
KO_API int ko_proxy_config_set_system_proxy_authentication(ko_proxy_config_t *config, int type,
                                                           ko_bool_t auth_required,
                                                           const char *user, const char *password);
/* type 0 reads the http part, any other the ftp part: its flag and, when
 * both its texts are set, the own texts, else two NULLs. */
KO_API int ko_proxy_config_get_system_proxy_authentication(const ko_proxy_config_t *config,
                                                           int type, ko_bool_t *auth_required,
                                                           const char **user,
                                                           const char **password);
/* Not provided: always 7. */
KO_API int ko_proxy_config_get_system_proxy(const ko_proxy_config_t *config,
                                            ko_proxy_list_t **list);
/* The configuration table; its "proxy_list" is the list's own array. */
KO_API int ko_proxy_config_as_variant(const ko_proxy_config_t *config, ko_variant_t **variant);
/* A new configuration from a configuration table. Keys that are missing,
 * unknown or of another type leave the field as a new configuration has it.
 * 2 when the variant is not a table, 1 when memory runs out; no
 * configuration is handed out on failure. */
KO_API int ko_proxy_config_from_variant(const ko_variant_t *variant, ko_proxy_config_t **config);
/* A new configuration with the source's values and copies of its texts; its
 * own list shares the source list's array, with last index 0. */
KO_API int ko_proxy_config_copy(const ko_proxy_config_t *config, ko_proxy_config_t **copy);

/* ---- effective configuration ---- */
struct ko_logger_s;

/* The proxies that detection finds for url, followed by the configuration's
 * own proxies that serve url's scheme ("ftp:" takes protocol types 1 and 2,
 * "http..." types 0 and 2), in a new list. On Linux detection finds no
 * system proxy. 1 for a null configuration, url or list; 12 when the list
 * would be empty (no list is handed out). */
KO_API int ko_proxy_config_detect_system_proxy(ko_proxy_config_t *config,
                                               struct ko_logger_s *logger, const char *url,
                                               ko_proxy_list_t **list);
/* The proxy configuration in force, with plain passwords (the caller
 * releases it). context is the agent context: the configurator registered
 * as "ko.object.ko.configurator" gives the policy database, the crypto
 * object "ko.object.crypto" decrypts the stored passwords, and
 * "ko.object.logger" logs. The stored policy's usage type picks the list:
 * 2 the global proxies, 1 the local proxies when local configuration is
 * allowed and the detected system proxies otherwise, any other value none.
 * With no stored policy the default policy with the detected system
 * proxies is given. A stored password that does not decrypt is dropped
 * with its user name (and logged without the secret). 1 for a null
 * argument (or when no policy database can be had); else the code of the
 * failing read. */
KO_API int ko_proxy_get_config(void *context, ko_proxy_config_t **config);

KO_END_DECLS

#endif /* KO_PROXY_H */
