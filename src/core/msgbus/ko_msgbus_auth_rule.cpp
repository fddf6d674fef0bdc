// Auth rule parsing.
#include "core/msgbus/ko_msgbus_auth_rule.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgbus/ko_msgbus_log.h"

// Turns an expression string into a bit mask of conditions plus up to three lists of names.
// Creation cuts the text into tokens and applies them in order to one rule, which gathers bits and
// names as it goes, so a later token adds to an earlier one. The rule owns one reference to each
// list it made and drops it on release; the logger is only a stored pointer that release leaves
// alone. The getters read the finished rule and give callers references of their own.
struct ko_msgbus_auth_rule_s {
  uint16_t conditions = 0;
  ko_array_t *users = nullptr;
  ko_array_t *groups = nullptr;
  ko_array_t *platforms = nullptr;
  ko_logger_t *logger = nullptr;
};

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The views point into text, so they must not outlive it. " User==a  and " gives "User==a" and
// "and".
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty token.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Appends each comma-separated name of value to *list (made on first use).
void add_names(ko_msgbus_auth_rule_t *rule, ko_array_t **list, std::string_view value,
               const char *what) {
  size_t start = 0;
  // For "a,b" start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3. After a trailing
  // comma start equals the size, which yields one empty name, skipped below.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string name(value.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    int rc = *list == nullptr ? ko_array_create(list) : KO_OK;
    ko_variant_t *v = nullptr;
    if (rc == KO_OK) rc = ko_variant_create_from_string(name.c_str(), name.size(), &v);
    if (rc == KO_OK) rc = ko_array_push(*list, v);
    // This function's own reference ends here whether or not the push succeeded.
    if (v != nullptr) ko_variant_release(v);
    if (rc == KO_OK)
      KO_MSGBUS_LOG(rule->logger, KO_LOG_SEV_DEBUG, "auth rule set %s(%s).", what, name.c_str());
    else
      KO_MSGBUS_LOG(rule->logger, KO_LOG_SEV_ERROR, "auth rule failed to add %s(%s), <rc = %d>.",
                    what, name.c_str(), rc);
  }
}

void apply(ko_msgbus_auth_rule_t *rule, std::string_view token) {
  if (token == "and") return;
  const size_t eq = token.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = token.substr(0, eq);
  // Skips the whole run of '=', so "User=a" and "User==a" read alike. In "User==a=b" eq is 4,
  // vstart 6 and vend 7, which leaves the value "a".
  size_t vstart = eq;
  while (vstart < token.size() && token[vstart] == '=') ++vstart;
  size_t vend = token.find('=', vstart);
  if (vend == std::string_view::npos) vend = token.size();
  const std::string_view value = token.substr(vstart, vend - vstart);
  if (value.empty()) return;
  if (key == "AuthType") {
    // Both names are searched for in the same value, so "ExecutableValidation,ChallengeResponse"
    // sets 2 and 4, giving 6.
    if (value.find("ExecutableValidation") != std::string_view::npos)
      rule->conditions |= KO_MSGBUS_AUTH_EXECUTABLE_VALIDATION;
    if (value.find("ChallengeResponse") != std::string_view::npos)
      rule->conditions |= KO_MSGBUS_AUTH_CHALLENGE_RESPONSE;
    KO_MSGBUS_LOG(rule->logger, KO_LOG_SEV_DEBUG, "auth rule set %.*s authtype",
                  static_cast<int>(value.size()), value.data());
  } else if (key == "User") {
    // Set before the names are read: the bit records that the key came with a value, while a value
    // of just "," leaves the list null.
    rule->conditions |= KO_MSGBUS_AUTH_RULE_USER;
    add_names(rule, &rule->users, value, "user");
  } else if (key == "Group") {
    rule->conditions |= KO_MSGBUS_AUTH_RULE_GROUP;
    add_names(rule, &rule->groups, value, "group");
  } else if (key == "PlatformID") {
    rule->conditions |= KO_MSGBUS_AUTH_RULE_PLATFORM;
    add_names(rule, &rule->platforms, value, "platform");
  }
}

int hand_out(ko_array_t *list, ko_array_t **out) {
  if (out == nullptr || list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The added reference keeps the list alive for the caller after the rule is released; the caller
  // must release it.
  ko_array_add_ref(list);
  *out = list;
  return KO_OK;
}

}  // namespace

int ko_msgbus_auth_rule_create_with_logger(const char *expression, ko_logger_t *logger,
                                           ko_msgbus_auth_rule_t **rule) {
  if (expression == nullptr || rule == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *rule = nullptr;
  auto *r = new (std::nothrow) ko_msgbus_auth_rule_s();
  if (r == nullptr) return KO_ERROR_NO_MEMORY;
  r->logger = logger;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Parsing auth rule expression %s", expression);
  // Tokens and names allocate through the standard library, which throws; the exception is turned
  // into a return code here, and the release frees the lists gathered so far.
  try {
    for (std::string_view token : tokens_of(expression)) apply(r, token);
  } catch (const std::bad_alloc &) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "failed to parse auth rule expression %s, <rc = %d>.",
                  expression, KO_ERROR_NO_MEMORY);
    ko_msgbus_auth_rule_release(r);
    return KO_ERROR_NO_MEMORY;
  }
  *rule = r;
  return KO_OK;
}

int ko_msgbus_auth_rule_create(const char *expression, ko_msgbus_auth_rule_t **rule) {
  return ko_msgbus_auth_rule_create_with_logger(expression, nullptr, rule);
}

// Lists already handed out live on through their callers' references.
int ko_msgbus_auth_rule_release(ko_msgbus_auth_rule_t *rule) {
  if (rule == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (rule->users != nullptr) ko_array_release(rule->users);
  if (rule->groups != nullptr) ko_array_release(rule->groups);
  if (rule->platforms != nullptr) ko_array_release(rule->platforms);
  delete rule;
  return KO_OK;
}

int ko_msgbus_auth_rule_set_logger(ko_msgbus_auth_rule_t *rule, ko_logger_t *logger) {
  if (rule == nullptr) return KO_ERROR_BAD_ARGUMENT;
  rule->logger = logger;
  return KO_OK;
}

// The mask is 0 when no known key had a value.
int ko_msgbus_auth_rule_get_auth_conditions(const ko_msgbus_auth_rule_t *rule, uint16_t *mask) {
  if (rule == nullptr || mask == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *mask = rule->conditions;
  return KO_OK;
}

// The rule is tested here because its field is read before hand_out can check anything; on failure
// *users is left as it was.
int ko_msgbus_auth_rule_get_users(const ko_msgbus_auth_rule_t *rule, ko_array_t **users) {
  return rule != nullptr ? hand_out(rule->users, users) : KO_ERROR_BAD_ARGUMENT;
}
int ko_msgbus_auth_rule_get_groups(const ko_msgbus_auth_rule_t *rule, ko_array_t **groups) {
  return rule != nullptr ? hand_out(rule->groups, groups) : KO_ERROR_BAD_ARGUMENT;
}
int ko_msgbus_auth_rule_get_platforms(const ko_msgbus_auth_rule_t *rule, ko_array_t **platforms) {
  return rule != nullptr ? hand_out(rule->platforms, platforms) : KO_ERROR_BAD_ARGUMENT;
}
