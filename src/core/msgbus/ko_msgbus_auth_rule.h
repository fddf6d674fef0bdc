// Auth rules: the short expressions of a signed manifest's entries that say
// which conditions a process must meet (its executable's hash, a
// challenge-response passphrase, the platform, its user and group).
//
// An expression is tokens separated by blanks; "and" is skipped; every other
// token is key==value (the key is the text before the first run of '=', the
// value the text after it up to the next '='). Keys are case-sensitive;
// unknown keys and tokens without a value are ignored; repeated keys add.
#ifndef KO_CORE_MSGBUS_AUTH_RULE_H
#define KO_CORE_MSGBUS_AUTH_RULE_H

#include <cstdint>

#include "ko/ko_logger.h"
#include "ko/ko_variant.h"

#define KO_MSGBUS_AUTH_EXECUTABLE_VALIDATION 2u
#define KO_MSGBUS_AUTH_CHALLENGE_RESPONSE 4u
#define KO_MSGBUS_AUTH_RULE_PLATFORM 8u
#define KO_MSGBUS_AUTH_RULE_USER 16u
#define KO_MSGBUS_AUTH_RULE_GROUP 32u

typedef struct ko_msgbus_auth_rule_s ko_msgbus_auth_rule_t;

// 1 for a null argument, 4 on no memory; 0 with the parsed rule.
int ko_msgbus_auth_rule_create(const char *expression, ko_msgbus_auth_rule_t **rule);
int ko_msgbus_auth_rule_create_with_logger(const char *expression, ko_logger_t *logger,
                                           ko_msgbus_auth_rule_t **rule);
int ko_msgbus_auth_rule_release(ko_msgbus_auth_rule_t *rule);
int ko_msgbus_auth_rule_set_logger(ko_msgbus_auth_rule_t *rule, ko_logger_t *logger);
int ko_msgbus_auth_rule_get_auth_conditions(const ko_msgbus_auth_rule_t *rule, uint16_t *mask);
// The list with a new reference for the caller; 1 when the rule, the
// out-pointer or the list is absent.
int ko_msgbus_auth_rule_get_users(const ko_msgbus_auth_rule_t *rule, ko_array_t **users);
int ko_msgbus_auth_rule_get_groups(const ko_msgbus_auth_rule_t *rule, ko_array_t **groups);
int ko_msgbus_auth_rule_get_platforms(const ko_msgbus_auth_rule_t *rule, ko_array_t **platforms);

#endif  // KO_CORE_MSGBUS_AUTH_RULE_H
