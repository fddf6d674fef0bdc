/* Policy tables of the agent's policy database ("kopolicy.db"): policy
 * objects (KO_POLICY_OBJECT), their settings objects with the policy data
 * (KO_POLICY_SETTINGS_OBJECT, keyed by PO_ID and PSO_ID) and their
 * assignments to products, users or other targets
 * (KO_POLICY_PRODUCT_ASSIGNMENT); and the agent log table AGENT_LOGS of the
 * agent database ("ko.db").
 *
 * Every function borrows an open database handle and answers 0, 1 for a
 * null handle or required argument (before any statement is made), or the
 * code of the first database call that failed. Every value is bound to its
 * statement. A query hands its recordset to the caller, who walks it with
 * ko_db_recordset_next and releases it. An absent assignment method or
 * parameter is stored as "0", and a null method or parameter given to a
 * function stands for that stored "0". */
#ifndef KO_POLICY_DB_H
#define KO_POLICY_DB_H

#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

struct ko_db_s;
struct ko_db_recordset_s;

/* Schema: creates the three tables and their indexes (one transaction). */
KO_API int db_add_policy_instance(struct ko_db_s *db);
/* As db_add_policy_instance, and rebuilds the settings object table with
 * the current column layout, keeping its rows (copied by column name; a
 * column the old layout lacks gets its default). */
KO_API int db_add_policy_instance_change_schema(struct ko_db_s *db);

/* Changes. */
KO_API int db_add_policy_object(struct ko_db_s *db, const char *po_id, const char *name,
                                const char *feature, const char *category, const char *type,
                                const char *digest, const char *legacy);
KO_API int db_add_policy_settings_object(struct ko_db_s *db, const char *po_id, const char *pso_id,
                                         const char *pso_name, const char *digest,
                                         const ko_variant_t *data, const char *param_int,
                                         const char *param_str, const char *timestamp);
KO_API int db_add_policy_product_assignment(struct ko_db_s *db, const char *po_id,
                                            const char *product, const char *method,
                                            const char *param);
/* Replaces the data of every settings object with this PSO_ID, whatever
 * its policy object; db_update_policy_settings_object_data_by_key changes
 * the one settings object of (po_id, pso_id). */
KO_API int db_update_policy_setting_object_data(struct ko_db_s *db, const ko_variant_t *data,
                                                const char *pso_id);
KO_API int db_update_policy_settings_object_data_by_key(struct ko_db_s *db,
                                                        const ko_variant_t *data, const char *po_id,
                                                        const char *pso_id);
KO_API int db_update_pso_degest_version_by_product(struct ko_db_s *db, const char *product,
                                                   const char *digest, const char *timestamp);
KO_API int db_update_pso_version_by_product(struct ko_db_s *db, const char *product,
                                            const char *timestamp);
KO_API int db_update_pso_version_by_po(struct ko_db_s *db, const char *po_id,
                                       const char *timestamp);
KO_API int db_update_po_digest(struct ko_db_s *db, const char *po_id, const char *digest);
KO_API int db_remove_policy_settings_object(struct ko_db_s *db, const char *po_id,
                                            const char *pso_id);
/* The parameter is compared without case. */
KO_API int db_remove_policy_product_assignment(struct ko_db_s *db, const char *po_id,
                                               const char *product, const char *method,
                                               const char *param);
/* Removes the object's assignments, settings objects and the object (no
 * transaction of its own). */
KO_API int db_remove_policy_object(struct ko_db_s *db, const char *po_id);

/* Queries. */
/* Columns PSO_ID, PSO_DATA. */
KO_API int db_get_policy_data(struct ko_db_s *db, struct ko_db_recordset_s **out);
KO_API int db_get_ubp_assignment_user_list(struct ko_db_s *db, const char *product,
                                           struct ko_db_recordset_s **out);
KO_API int db_get_assignment_params(struct ko_db_s *db, const char *method,
                                    struct ko_db_recordset_s **out);
KO_API int db_get_notified_product_list(struct ko_db_s *db, const char *timestamp,
                                        struct ko_db_recordset_s **out);
KO_API int db_get_all_products(struct ko_db_s *db, ko_bool_t enforcing_only,
                               struct ko_db_recordset_s **out);
/* *count: the product's assignments to the enforcing marker object. */
KO_API int db_get_product_enforce(struct ko_db_s *db, const char *product, int32_t *count);
/* Columns PSO_ID, PO_ID of the settings objects of the product's policy of
 * that feature, category and type; with name, pso_name, param_int and
 * param_str all given, only the one that matches them too. */
KO_API int db_get_policy_setting_object_id(struct ko_db_s *db, const char *product,
                                           const char *feature, const char *category,
                                           const char *type, const char *name, const char *pso_name,
                                           const char *param_int, const char *param_str,
                                           struct ko_db_recordset_s **out);
KO_API int db_get_product_policies_by_uri(struct ko_db_s *db, const char *product,
                                          const char *feature, const char *category,
                                          const char *type, const char *name, const char *pso_name,
                                          const char *param_int, const char *param_str,
                                          struct ko_db_recordset_s **out);
/* Columns: 1 feature, 2 category, 3 type, 4 name, 5 PSO name, 6 param_int,
 * 7 param_str, 8 digest (and 9 data for db_get_product_policies). A
 * timestamp selects by PSO_TIMESTAMP; method and param (both) by the
 * assignment, the param compared without case. */
KO_API int db_get_product_policies_metadata(struct ko_db_s *db, const char *product,
                                            const char *timestamp, const char *method,
                                            const char *param, struct ko_db_recordset_s **out);
KO_API int db_get_product_policies(struct ko_db_s *db, const char *product, const char *timestamp,
                                   const char *method, const char *param,
                                   struct ko_db_recordset_s **out);
/* The assignments that match every filter given: po_id, product, and the
 * method and parameter (given when either is; a null one stands for the
 * stored "0"; the parameter compared without case). No filter: all. */
KO_API int db_get_policy_product_assignments(struct ko_db_s *db, const char *po_id,
                                             const char *product, const char *method,
                                             const char *param, struct ko_db_recordset_s **out);
/* Columns PO_ID, PSO_ID, PSO_DIGEST; by po_id, or by po_id and pso_id. */
KO_API int db_get_policy_settings_objects(struct ko_db_s *db, const char *po_id, const char *pso_id,
                                          struct ko_db_recordset_s **out);
/* Columns PO_ID, PO_DIGEST. */
KO_API int db_get_policy_objects(struct ko_db_s *db, const char *po_id,
                                 struct ko_db_recordset_s **out);

/* Agent log table. */
KO_API int ko_logger_db_schema_create(struct ko_db_s *db);
KO_API int ko_logger_db_add_log(struct ko_db_s *db, const char *date_time, const char *severity,
                                const char *facility, const char *message);
/* Every row, oldest first. */
KO_API int ko_logger_db_get_logs(struct ko_db_s *db, struct ko_db_recordset_s **out);
/* Keeps the newest count rows; 1 for a count below 1. */
KO_API int ko_logger_db_adjust_logs(struct ko_db_s *db, int32_t count);

KO_END_DECLS

#endif /* KO_POLICY_DB_H */
