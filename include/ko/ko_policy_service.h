/* Policy service: policies between their variant form and the policy
 * tables of the policy database (ko_policy_db.h).
 *
 * A set of policies is addressed by a policy URI table with the string
 * entries "software_id" (the product), "version" (selects settings objects
 * by their timestamp), "user_id" and "location_id" (assignment selectors).
 * A policies variant is an array; each element an array of two variants:
 * [metadata table, data]. The metadata table holds the strings
 * "po_feature", "po_category", "po_type", "po_name", "pso_name",
 * "pso_digest", "pso_param_int" and "pso_param_Str"; the data (a table in
 * practice) is stored as the settings object's data. */
#ifndef KO_POLICY_SERVICE_H
#define KO_POLICY_SERVICE_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

struct ko_db_s;
/* Policy URIs and policy bags of the agent's client library. */
struct ko_policy_uri_s;
struct ko_policy_bag_s;

/* Stores every element, each in a transaction of its own: an element that
 * matches a stored settings object of the product (same feature, category,
 * type, name, settings name and both parameters) replaces that object's
 * data only; any other element becomes a new policy object with its
 * settings object and its assignment to the product. Elements that are not
 * [table, variant] are skipped. The first failing element ends the walk and
 * its code is returned (3 when the product, feature, category or type is
 * missing); the elements before it stay stored. policies is only read. */
KO_API int ko_policy_service_set_policies(ko_table_t *uri, struct ko_db_s *policy_db,
                                          ko_variant_t *policies);
/* The product's policies (with their data when with_data is set, else an
 * empty table in its place) in a new policies variant; *count their
 * number. With no policy *count is 0 and *policies is left as it was. 12
 * when the URI has no "software_id". */
KO_API int ko_policy_service_get_policies(ko_table_t *uri, struct ko_db_s *policy_db, size_t *count,
                                          ko_variant_t **policies, ko_bool_t with_data);
/* A new array variant of the user names assigned to the product. */
KO_API int ko_policy_service_get_ubp_assignment_list(struct ko_db_s *policy_db, const char *product,
                                                     ko_variant_t **users);

/* The policies of the client library's policy URI, with their data, as a
 * new policy bag (the caller releases it); *bag is left as it was when the
 * product has none, and the answer is 0 also for a null URI. 1 for a null
 * bag pointer. */
KO_API int get_agent_policies(struct ko_policy_uri_s *uri, struct ko_db_s *policy_db,
                              struct ko_policy_bag_s **bag);
/* Stores the bag's policies under the URI's table with
 * ko_policy_service_set_policies; a failure to form either is returned
 * before anything is stored. */
KO_API int ko_import_policies(struct ko_db_s *policy_db, struct ko_policy_uri_s *uri,
                              struct ko_policy_bag_s *bag);

KO_END_DECLS

#endif /* KO_POLICY_SERVICE_H */
