// Pieces of the configurator shared by its source files: the text paths of
// the agent configuration and the small database helpers.
#ifndef KO_CORE_CONFIGURATOR_INTERNAL_H
#define KO_CORE_CONFIGURATOR_INTERNAL_H

#include <string>

#include "ko/ko_configurator.h"
#include "ko/ko_policy_service.h"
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

#endif  // KO_CORE_CONFIGURATOR_INTERNAL_H
