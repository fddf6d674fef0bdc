/* The agent's client library: policy URIs and policy bags.
 *
 * A policy URI names a product's policies ("software_id", with the optional
 * selectors "version", "user_id" and "location_id") or one policy (its
 * feature, category, type and name). Its table form is a new string table
 * with one entry per field set, under the field's name.
 *
 * A policy bag holds policies by (feature, category, type, name); a policy's
 * data is a table of sections, each a table of settings. The bag's variant
 * form is the policy service's: an array whose elements are arrays of two
 * variants, [metadata table with "po_feature", "po_category", "po_type",
 * "po_name", data table].
 *
 * Every function answers 0 on success, 1 for a null or invalid argument and
 * 4 when memory runs out. Objects are used by one thread at a time. */
#ifndef KO_EXTERNAL_KO_CLIENT_H
#define KO_EXTERNAL_KO_CLIENT_H

#include "ko/ko_result.h"
#include "ko/ko_variant.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ko_policy_uri_s ko_policy_uri_t;
typedef struct ko_policy_bag_s ko_policy_bag_t;

int ko_policy_uri_create(ko_policy_uri_t **uri);
/* Each setter copies the text; null clears the field. */
int ko_policy_uri_set_software_id(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_version(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_user_id(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_location_id(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_feature(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_category(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_type(ko_policy_uri_t *uri, const char *text);
int ko_policy_uri_set_name(ko_policy_uri_t *uri, const char *text);
/* A new table (the caller releases it) holding the fields set, under the
 * keys "software_id", "version", "user_id", "location_id", "feature",
 * "category", "type" and "name". */
int ko_policy_uri_get_table(const ko_policy_uri_t *uri, ko_table_t **table);
int ko_policy_uri_release(ko_policy_uri_t *uri);

int ko_policy_bag_create(ko_policy_bag_t **bag);
/* Stores value (the bag takes its own reference) as the setting of the
 * section of the policy the URI names; the URI must name feature,
 * category, type and name (else 1). An earlier value is replaced. */
int ko_policy_bag_set_value(ko_policy_bag_t *bag, const ko_policy_uri_t *uri, const char *section,
                            const char *setting, ko_variant_t *value);
/* The setting's value with one reference for the caller; 12 when absent. */
int ko_policy_bag_get_value(const ko_policy_bag_t *bag, const ko_policy_uri_t *uri,
                            const char *section, const char *setting, ko_variant_t **value);
/* A new array variant of the bag's policies in the order of their names. */
int ko_policy_bag_get_variant(const ko_policy_bag_t *bag, ko_variant_t **variant);
/* A new bag from a variant of that form: elements that are not
 * [metadata table with the four names, table] are skipped, and so are
 * sections that are not tables. 2 when the variant is not an array. */
int ko_policy_bag_create_from_variant(const ko_variant_t *variant, ko_policy_bag_t **bag);
int ko_policy_bag_release(ko_policy_bag_t *bag);

#ifdef __cplusplus
}
#endif

#endif /* KO_EXTERNAL_KO_CLIENT_H */
