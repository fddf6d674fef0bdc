/* Application registry store: the products and services installed beside
 * the agent, as their installers registered them, and the agent's install
 * and data paths.
 *
 * On Linux each product registers a folder under "/etc/ko.d/" (or the older
 * "/etc/tzr.d/") holding a "config.xml", and each service a folder under
 * "/etc/ko.d/services.d/". On Windows products register sub-keys of
 * "Software\Quarno\Agent\Applications\" (older ones of
 * "Software\Sorvald\Corvantis\Application Plugins\") and services
 * sub-keys of "SOFTWARE\Quarno\Agent\Services", below HKEY_LOCAL_MACHINE.
 * Scans only read: no file or key is created or changed.
 *
 * Ownership: the store owns its records and both paths; every text a getter
 * hands out stays valid until the next scan, clear or release of the store
 * (or the release of a record made by ko_registry_store_scan_service_by_id,
 * which the caller releases with ko_application_release). */
#ifndef KO_REGISTRY_STORE_H
#define KO_REGISTRY_STORE_H

#include <stdint.h>

#include "ko/ko_datastore.h"
#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_registry_store_s ko_registry_store_t;
typedef struct ko_application_s ko_application_t;

/* How a product is integrated with the agent. */
typedef enum ko_application_integration_method_e {
  KO_APPLICATION_INTEGRATION_NONE = 0,
  KO_APPLICATION_INTEGRATION_PLUGIN = 1,  /* a non-empty Path */
  KO_APPLICATION_INTEGRATION_MSGBUS = 2,  /* UseIpc non-zero */
  KO_APPLICATION_INTEGRATION_SERVICE = 3, /* ServiceRequired given */
} ko_application_integration_method_t;

/* The software id of the built-in system-properties record. */
#define KO_REGISTRY_SYSPROPS_ID "SYSPROPS1000"

/* ---- store ---- */
KO_API int ko_registry_store_create(ko_registry_store_t **store);
KO_API int ko_registry_store_release(ko_registry_store_t *store);
KO_API int ko_registry_store_clear(ko_registry_store_t *store);
/* Product scan: replaces the records with the built-in "SYSPROPS1000" record
 * and the products of both roots. 0; 11 for NULL; 803 when the agent's own
 * config.xml lacks DataPath or InstallPath (that root's scan stops there).
 * Windows: 803 when the agent's key lacks either value (no product is read),
 * 11 when no key could be opened. */
KO_API int ko_registry_store_scan(ko_registry_store_t *store);
/* Services scan: replaces the records with the services. 11 when no
 * service's config.xml opened (or the folder cannot be listed), 0 when every
 * service read, else the code of the last service read that failed (8 when
 * required values are missing); 1 for NULL. Windows: 11 when the Services
 * key cannot be opened; the plug-in "TAV_____1000" registered the old way
 * is added when it has an uninstall command, whatever the answer. */
KO_API int ko_registry_store_scan_services(ko_registry_store_t *store);
/* Reads one service into a new record. 1 for a NULL argument or a service id
 * that is not a plain folder name (empty, "." or "..", or holding '/' or
 * '\'); 12 when its config.xml does not exist, cannot be opened or cannot
 * be read as XML (nothing is created); 8 when required values are missing.
 * Windows: a service sub-key, else a plug-in registered the old way (8
 * without an uninstall command, also for a service registered nowhere); 11
 * when neither key opens. The caller releases the record with
 * ko_application_release. */
KO_API int ko_registry_store_scan_service_by_id(const char *service_id, ko_application_t **record);
/* The record after the given one; the first for NULL. NULL at the end. */
KO_API ko_application_t *ko_registry_store_get_next_application(ko_registry_store_t *store,
                                                                ko_application_t *record);
/* The first record whose software id equals the text. */
KO_API ko_application_t *ko_registry_store_get_application(ko_registry_store_t *store,
                                                           const char *software_id);
/* The first record whose software id agrees with the text in the first 8
 * characters. */
KO_API ko_application_t *ko_registry_store_get_application_with_old_id(ko_registry_store_t *store,
                                                                       const char *old_id);
/* The first record whose product name begins with the text, ignoring case. */
KO_API ko_application_t *ko_registry_store_get_application_with_product_name(
    ko_registry_store_t *store, const char *product_name);
KO_API const char *ko_registry_store_get_agent_install_path(const ko_registry_store_t *store);
KO_API const char *ko_registry_store_get_agent_data_path(const ko_registry_store_t *store);

/* ---- records ---- */
KO_API int ko_application_create(ko_application_t **record);
/* Releases a record the caller owns (one made by ko_application_create or
 * handed out by ko_registry_store_scan_service_by_id); never one a store
 * holds. 1 for NULL. */
KO_API int ko_application_release(ko_application_t *record);

/* Getters: NULL or 0 for a NULL record (the integration method 1). */
KO_API const char *ko_application_get_product_name(const ko_application_t *record);
KO_API int64_t ko_application_get_UseIpc(const ko_application_t *record);
/* "OperationMode" of a product registered in the Windows registry; 0 on
 * Linux, where products do not give it. */
KO_API int64_t ko_application_get_operation_mode(const ko_application_t *record);
KO_API const char *ko_application_get_path(const ko_application_t *record);
KO_API const char *ko_application_get_software_id(const ko_application_t *record);
KO_API const char *ko_application_get_service_name(const ko_application_t *record);
KO_API int ko_application_get_integration_method(const ko_application_t *record);
KO_API int64_t ko_application_get_required_services_flag(const ko_application_t *record);
KO_API int64_t ko_application_get_required_extended_services_flag(const ko_application_t *record);
KO_API const char *ko_application_get_contrib_prefix(const ko_application_t *record);
KO_API const char *ko_application_get_uninstall_command(const ko_application_t *record);
KO_API uint8_t ko_application_get_no_load(const ko_application_t *record);
KO_API int64_t ko_application_get_pluginflag(const ko_application_t *record);
KO_API const char *ko_application_get_install_path(const ko_application_t *record);
KO_API const char *ko_application_get_sst_log_files_path(const ko_application_t *record);
KO_API const char *ko_application_get_version(const ko_application_t *record);

/* ---- readers used by the scans ---- */
/* "ProductName" (when a non-empty string) and "UseIpc" (when present) from
 * the section into the record. 1 for a NULL argument. */
KO_API int read_product_name_and_UseIpc(ko_registry_store_t *store, ko_ds_t *datastore,
                                        const char *section, ko_application_t *record);
/* A new record named by the section: "Plugin Path", "Version", "Uninstall
 * Command" (or "UninstallCommand") and "ServiceNoLoad". 8 when it has no
 * uninstall command (nothing is handed out). */
KO_API int fetch_product_details_from_registry(ko_ds_t *datastore, const char *section,
                                               ko_application_t **record);

KO_END_DECLS

#endif /* KO_REGISTRY_STORE_H */
