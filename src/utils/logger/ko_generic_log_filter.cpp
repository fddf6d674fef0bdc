// Generic filter: module prefix and highest severity per pattern, patterns
// joined by "|", "~" for negation.
#include "ko/ko_generic_log_filter.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/common/ko_alloc.h"
#include "utils/logger/ko_logger_internal.h"

namespace {

// Turns a pattern string into a filter object and decides from a message's module and severity
// whether it passes. Creation copies the string, cuts the copy into patterns and hands out the
// embedded base, whose method table leads back to generic_match and generic_destroy. Both cast
// that base pointer to the whole object, which holds only while base sits at its start.
constexpr const char *kSeverityOrder[] = {"Critical", "Error", "Warning", "Notice",
                                          "Info",     "Debug", "Trace"};
constexpr int kUnnamedSeverity = 7;

// Only the first k characters count, so "net.Error" (k = 3) takes module "Network"; with k = 0
// every module matches, even a null one.
bool module_matches(const char *part, std::size_t k, const char *module) {
  if (::strncasecmp("*", part, k) == 0) return true;
  return ::strncasecmp(module != nullptr ? module : "", part, k) == 0;
}

// 0-based index of the first severity name the part is a prefix of; 7 when
// it names none of them.
int highest_severity_index(const char *part) {
  const std::size_t len = std::strlen(part);
  for (int j = 0; j < kUnnamedSeverity; ++j)
    if (::strncasecmp(part, kSeverityOrder[j], len) == 0) return j;
  return kUnnamedSeverity;
}

bool pattern_matches(const char *pattern, const ko_log_msg_t *msg) {
  const char *dot = std::strchr(pattern, '.');
  if (dot == nullptr) return false;
  if (!module_matches(pattern, static_cast<std::size_t>(dot - pattern), msg->module)) return false;
  // "core.W" gives index 2 and passes severities up to 3; "core.*" gives 7, so up to 8; an empty
  // part gives 0, so up to 1.
  return msg->severity <= highest_severity_index(dot + 1) + 1;
}

ko_bool_t generic_match(ko_log_filter_t *filter, ko_log_msg_t *msg) {
  if (filter == nullptr || msg == nullptr) return 0;
  const auto *self = reinterpret_cast<const ko_generic_log_filter_t *>(filter);
  if (self->count == 0) return 1;
  bool state = false;
  for (uint16_t i = 0; i < self->count; ++i) {
    const char *pattern = self->patterns[i];
    const bool negated = pattern[0] == '~';
    if (negated) ++pattern;
    // Once accepted, only a negated pattern can still change the result.
    if (state && !negated) continue;
    const bool matched = pattern_matches(pattern, msg);
    if (negated) {
      // A negated match is final, whatever matched before it; a miss accepts, so "~net.*" alone
      // passes the other modules.
      if (matched) return 0;
      state = true;
    } else {
      state = matched;
    }
  }
  return state ? 1 : 0;
}

void generic_destroy(ko_log_filter_t *filter) {
  if (filter == nullptr) return;
  auto *self = reinterpret_cast<ko_generic_log_filter_t *>(filter);
  // The entries point into text and are not freed singly. Either pointer may be null when creation
  // fails halfway.
  std::free(self->patterns);
  std::free(self->text);
  std::free(self);
}

const ko_log_filter_methods_t kGenericFilterMethods = {generic_match, generic_destroy};

}  // namespace

namespace ko::logger {

// The table's address identifies the filter kind, so other filters are never reported as
// rejecting. Only severity and module of partial are read.
bool generic_filter_rejects(ko_log_filter_t *filter, ko_log_msg_t *partial) {
  return filter != nullptr && filter->methods == &kGenericFilterMethods &&
         generic_match(filter, partial) == 0;
}

}  // namespace ko::logger

extern "C" {

KO_API int ko_generic_log_filter_create(const char *patterns, ko_log_filter_t **filter) {
  if (filter == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *self =
      static_cast<ko_generic_log_filter_t *>(ko::mem_calloc(1, sizeof(ko_generic_log_filter_t)));
  if (self == nullptr) return KO_ERROR_NO_MEMORY;
  self->base.methods = &kGenericFilterMethods;
  self->base.self = &self->base;
  if (patterns != nullptr) {
    std::size_t count = 0;
    for (const char *p = patterns; *p != '\0';) {
      const std::size_t n = std::strcspn(p, "|");
      if (n > 0) ++count;
      p += n;
      if (*p == '|') ++p;
    }
    // generic_match counts with a 16-bit index.
    if (count > UINT16_MAX) {
      std::free(self);
      return KO_ERROR_BAD_ARGUMENT;
    }
    if (count > 0) {
      self->text = ko::mem_strdup(patterns);
      self->patterns = static_cast<char **>(ko::mem_calloc(count, sizeof(char *)));
      if (self->text == nullptr || self->patterns == nullptr) {
        generic_destroy(&self->base);
        return KO_ERROR_NO_MEMORY;
      }
      for (char *p = self->text; *p != '\0';) {
        const std::size_t n = std::strcspn(p, "|");
        // Skips empty pieces just as the counting pass did, so the array is exactly filled:
        // "a.E||b.*" yields two patterns.
        if (n > 0) self->patterns[self->count++] = p;
        p += n;
        if (*p == '|') *p++ = '\0';
      }
    }
  }
  *filter = &self->base;
  return KO_OK;
}

}  // extern "C"
