// Pieces of the configurator shared by its source files: the text paths of
// the agent configuration, the policy calls that take the client library's
// URIs and bags, and the small database helpers.
#ifndef KO_CORE_CONFIGURATOR_INTERNAL_H
#define KO_CORE_CONFIGURATOR_INTERNAL_H

#include <string>

#include "ko/ko_configurator.h"
#include "ko_client.h"
#include "ko_database.h"

namespace ko::configurator {

inline constexpr const char *kModule = "koconfigurator";
inline constexpr const char *kAgentConfigurationPath = "AGENT\\CONFIGURATION";
inline constexpr const char *kAgentSoftwareId = "ORXAGENT3000";

// Creates, runs and releases one statement without bound values.
int run_sql(ko_db_t *db, const char *sql);

// The source of the numbers in local policy ids ("local_%lu"): ko_sys_rand,
// replaceable by tests that need ids to repeat.
extern unsigned long (*policy_id_number)(void);

}  // namespace ko::configurator

extern "C" {

// Stores the bag's policies under the URI with the policy service.
KO_API int ko_import_policies(ko_db_t *policy_db, ko_policy_uri_t *uri, ko_policy_bag_t *bag);
// The URI's policies with their data as a new bag (null when there are
// none).
KO_API int get_agent_policies(ko_policy_uri_t *uri, ko_db_t *policy_db, ko_policy_bag_t **bag);

}  // extern "C"

#endif  // KO_CORE_CONFIGURATOR_INTERNAL_H
