/* The agent configurator: the agent configuration record, the agent's
 * paths and the agent databases, opened on demand, with schema and
 * configuration provisioning and the firewall exception rules.
 *
 * Every agent database is a file in the folder "db" of the data path:
 *   kind 0 "ko.db"          the "AGENT" datastore (agent configuration)
 *   kind 1 "kopolicy.db"    policies, repositories and proxies
 *   kind 2 "kotask.db"      tasks
 *   kind 3 "koscheduler.db" the "SCHEDULER" datastore
 *   kind 4 "msgbus.db"      bus services, subscribers and the trust table
 *   kind 5 "kocmnsvc.db"    the common services' "AGENT" datastore
 *   kind 6 ":memory:"       a private in-memory database (no file)
 * A kind opens only once its option is enabled (kind 6 always), on the
 * first get_datastore that asks for it. When a database key was set, every
 * file is keyed with it right after it opens.
 *
 * Ownership: the configurator owns its databases, datastores and paths;
 * what get_datastore and get_paths hand out is borrowed and stays valid
 * while the configurator lives (databases: until intialize_datastores).
 * A configurator is used by one thread at a time. */
#ifndef KO_CONFIGURATOR_H
#define KO_CONFIGURATOR_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_datastore.h"
#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

struct ko_db_s;

#define KO_CONFIGURATOR_GUID_MAX 38
#define KO_CONFIGURATOR_TENANT_ID_MAX 259
#define KO_CONFIGURATOR_SERVER_ID_MAX 259
#define KO_CONFIGURATOR_PATH_SIZE 256
#define KO_CONFIGURATOR_DB_KEY_LENGTH 64

/* The agent configuration record, copied in whole by the create function. */
typedef struct ko_configurator_info_s {
  int16_t AgentMode; /* 1 enables the agent's network services */
  int16_t CryptoMode;
  int16_t CryptoRole;
  int16_t VDIMode;
  int32_t VpackSeqNumber; /* negative: the stored number is left alone */
  char AgentGuid[KO_CONFIGURATOR_GUID_MAX + 1];
  char TenantId[KO_CONFIGURATOR_TENANT_ID_MAX + 1];
  char ServerId[KO_CONFIGURATOR_SERVER_ID_MAX + 1];
  uint8_t AgentModeChanged; /* set by provisioning when the stored mode differs */
  int32_t HttpPort;         /* 0: 8081 in the default policies */
  int32_t UdpPort;          /* 0: 8082 in the default policies */
} ko_configurator_info_t;

typedef int ko_configurator_datastore_kind_t;
#define KO_CONFIGURATOR_DB_AGENT 0
#define KO_CONFIGURATOR_DB_POLICY 1
#define KO_CONFIGURATOR_DB_TASK 2
#define KO_CONFIGURATOR_DB_SCHEDULER 3
#define KO_CONFIGURATOR_DB_MSGBUS 4
#define KO_CONFIGURATOR_DB_CMNSVC 5
#define KO_CONFIGURATOR_DB_MEMORY 6
#define KO_CONFIGURATOR_DB_KINDS 7

/* One option pair per file kind 0 to 5: enabled (low byte) and the open
 * mode handed to the database library (1 read only, 2 read-write, 3
 * read-write creating a missing file). */
typedef struct ko_configurator_datastore_option_s {
  uint32_t enabled;
  uint32_t open_mode;
} ko_configurator_datastore_option_t;

typedef struct ko_configurator_datastore_options_s {
  ko_configurator_datastore_option_t kinds[6];
} ko_configurator_datastore_options_t;

/* Result of get_datastore: the kind's datastore (null for kinds 1, 2, 4
 * and 6) and its database handle (null when the kind is not open). */
typedef struct ko_configurator_datastore_s {
  ko_ds_t *datastore;
  struct ko_db_s *db;
} ko_configurator_datastore_t;

typedef struct ko_configurator_s ko_configurator_t;

/* Result of get_paths: pointers into the configurator. */
typedef struct ko_configurator_paths_s {
  ko_configurator_info_t *info;
  const char *install_path;
  const char *data_path;
  const char *library_path; /* install path, '/', "lib" */
  const char *tools_path;   /* library path, '/', "tools" */
} ko_configurator_paths_t;

typedef struct ko_configurator_methods_s {
  /* 1 for a null configurator or out; 8 for a kind above 6; else the code
   * of the database open (0 when nothing had to open). */
  int (*get_datastore)(ko_configurator_t *configurator, ko_configurator_datastore_kind_t kind,
                       ko_configurator_datastore_t *out);
  /* 1 for a null argument. */
  int (*get_paths)(ko_configurator_t *configurator, ko_configurator_paths_t *out);
  void (*release)(ko_configurator_t *configurator);
} ko_configurator_methods_t;

struct ko_configurator_s {
  const ko_configurator_methods_t *methods;
  void *data; /* the configurator itself */
  ko_configurator_info_t info;
  ko_configurator_datastore_options_t options;
  struct ko_db_s *db[KO_CONFIGURATOR_DB_KINDS];
  ko_ds_t *agent_ds;     /* "AGENT" over "ko.db" */
  ko_ds_t *scheduler_ds; /* "SCHEDULER" over "koscheduler.db" */
  ko_ds_t *cmnsvc_ds;    /* "AGENT" over "kocmnsvc.db" */
  char install_path[KO_CONFIGURATOR_PATH_SIZE];
  char data_path[KO_CONFIGURATOR_PATH_SIZE];
  char library_path[KO_CONFIGURATOR_PATH_SIZE];
  char tools_path[KO_CONFIGURATOR_PATH_SIZE];
  /* The agent key hash that keys the database files; empty: not keyed. */
  char db_key[KO_CONFIGURATOR_DB_KEY_LENGTH + 1];
};

/* The agent's version text that provisioning stores as "AgentVersion". */
KO_API const char *ko_configurator_agent_version(void);

/* A configurator for the record (copied) with every database disabled.
 * 1 for a null argument, 4 on no memory, 802 when the agent configuration
 * is missing, 9 when a path does not fit its 255 characters. */
KO_API int ko_configurator_create(const ko_configurator_info_t *info,
                                  ko_configurator_t **configurator);
/* A configurator whose record is read from "AGENT\CONFIGURATION" of the
 * agent database (opened read-write, created when missing).
 *
 * The agent databases are keyed with the agent key hash, and this function
 * takes no key: it computes the hash itself, as the agent's other programs
 * do, with the agent crypto library (ko_crypto) over the agent's keystore,
 * certificate store and CRL store (the folders "keystore", "certstore" and
 * "crlstore" of the agent's data path), and keys every database file the
 * configurator opens with it, as ko_configurator_set_database_key would.
 * The program must have handed the keystore's passphrase and salt to the
 * cryptographic boundary before (cr_LIB_set_keystore_secrets, as the broker
 * and the updater do from the deployment's secrets file). The key never
 * leaves the process's memory: the configurator's copy is wiped when it is
 * released. The first call that succeeds makes one crypto object for the
 * process and keeps it until the process ends, so that the boundary keeps
 * the passphrase and salt for later configurators and the program's other
 * users of the keystore (it wipes them when its last crypto object goes).
 *
 * 1 for a null argument (or when "ko.db" did not open); the crypto
 * library's code when the hash cannot be computed (12: no agent key in the
 * keystore, 11: the boundary refused, for instance without passphrase and
 * salt), and then no database is opened or created; 802 or 803 when a
 * required value is missing. */
KO_API int ko_service_configurator_create(ko_configurator_t **configurator);
/* As ko_service_configurator_create, with the agent database closed again;
 * the key stays until release, so that databases enabled later open
 * keyed. */
KO_API int ko_config_configurator_fromdb_create(ko_configurator_t **configurator);

KO_API int ko_configurator_set_http_port(ko_configurator_t *configurator, int32_t port);
KO_API int ko_configurator_set_udp_port(ko_configurator_t *configurator, int32_t port);
/* Copies at most 38 characters (GUID) or 259 (tenant id). */
KO_API int ko_configurator_set_guid(ko_configurator_t *configurator, const char *guid);
#ifndef _WIN32
/* The Windows agent keeps no tenant id of its own. */
KO_API int ko_configurator_set_tenant_id(ko_configurator_t *configurator, const char *tenant_id);
#endif
/* The agent key hash as 64 hexadecimal characters (from
 * ko_crypto_get_agent_private_key_hash_hex_encode): database files opened
 * from now on are keyed with it. 1 for anything else. The configurator
 * wipes its copy when released. */
KO_API int ko_configurator_set_database_key(ko_configurator_t *configurator, const char *key_hex,
                                            size_t length);
/* Closes the file databases (and their datastores) and takes the new
 * options; the ":memory:" database stays open. */
KO_API int ko_configurator_intialize_datastores(ko_configurator_t *configurator,
                                                const ko_configurator_datastore_options_t *options);

/* Provisioning (the databases of kinds 0, 1, 2, 4 and 5 must be open). */
KO_API int ko_configurator_configure_database_schema(ko_configurator_t *configurator);
KO_API int ko_configurator_configure_agent_policies(ko_configurator_t *configurator,
                                                    ko_bool_t proxy_type);
/* Gives "ko.db", "kopolicy.db" and "kocmnsvc.db" to the agent's group
 * "qyv" (when the host has it) with the mode 0640: the agent's services
 * (their owner) read and write, the agent's group reads, no one else. */
KO_API int ko_configurator_reconfigure_datastores_permissions(ko_configurator_t *configurator);
/* The default agent policies by agent mode, into the policy database. */
KO_API int configure_default_agent_policies(ko_configurator_t *configurator, ko_bool_t proxy_type);

/* Firewall exception rules, in "ko_firewall_rules.ini" of the data path
 * (Windows: values of the key "FirewallRules" below the agent's key
 * "Software\Quarno\Agent\" of HKEY_LOCAL_MACHINE, in the 64-bit view).
 * 1 for a null argument and for a port text holding ',' or a line break;
 * otherwise the code of the first failure: opening the rule store, writing
 * a rule, writing the file back. */
KO_API int ko_firewall_exceptions_add_constant_rules(ko_configurator_t *configurator);
KO_API int ko_firewall_exceptions_add_dynamic_rules(ko_configurator_t *configurator,
                                                    const char *http_port, const char *udp_port);
KO_API int ko_firewall_exceptions_remove_constant_rules(void);
KO_API int ko_firewall_exceptions_remove_dynamic_rules(void);

KO_END_DECLS

#endif /* KO_CONFIGURATOR_H */
