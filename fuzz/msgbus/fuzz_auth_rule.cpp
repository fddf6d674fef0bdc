// The auth-rule parser on arbitrary expression text: every rule it makes
// reports consistent conditions and lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/msgbus/ko_msgbus_auth_rule.h"

// Builds a rule from the text and cross-checks what its getters report: the condition mask first,
// then the user, group and platform lists against it. The rule is held until all lists are read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  ko_msgbus_auth_rule_t *rule = nullptr;
  if (ko_msgbus_auth_rule_create(text.c_str(), &rule) != KO_OK) return 0;
  uint16_t mask = 0;
  ko_msgbus_auth_rule_get_auth_conditions(rule, &mask);
  // Bits 1 to 5 are allowed; a mask of 0x41, with bits 0 and 6, aborts.
  if (mask & ~0x3eu) std::abort();
  struct {
    int (*get)(const ko_msgbus_auth_rule_t *, ko_array_t **);
    uint16_t bit;
  } lists[] = {{ko_msgbus_auth_rule_get_users, KO_MSGBUS_AUTH_RULE_USER},
               {ko_msgbus_auth_rule_get_groups, KO_MSGBUS_AUTH_RULE_GROUP},
               {ko_msgbus_auth_rule_get_platforms, KO_MSGBUS_AUTH_RULE_PLATFORM}};
  for (const auto &l : lists) {
    ko_array_t *list = nullptr;
    // The check runs one way: a set bit with no list is accepted.
    if (l.get(rule, &list) != KO_OK) continue;
    // A list exists only when its key was seen.
    if ((mask & l.bit) == 0) std::abort();
    size_t n = 0;
    ko_array_size(list, &n);
    // Array positions start at 1, so n itself is included.
    for (size_t i = 1; i <= n; ++i) {
      ko_variant_t *v = nullptr;
      const char *s = nullptr;
      if (ko_array_get_element_at(list, i, &v) != KO_OK || ko_variant_get_string(v, &s) != KO_OK ||
          s == nullptr || *s == '\0')
        std::abort();
      // An item still holding a separator was not split properly.
      for (const char *c = s; *c != '\0'; ++c)
        if (*c == ',' || *c == ' ' || *c == '=') std::abort();
      ko_variant_release(v);
    }
    ko_array_release(list);
  }
  ko_msgbus_auth_rule_release(rule);
  return 0;
}
