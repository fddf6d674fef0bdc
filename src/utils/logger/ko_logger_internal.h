// Pieces every logger kind shares: severity names, the plain fields of the
// logger record read and written atomically, the filter test.
#ifndef KO_UTILS_LOGGER_INTERNAL_H
#define KO_UTILS_LOGGER_INTERNAL_H

#include <atomic>

#include "ko/ko_logger.h"

namespace ko::logger {

// Name of a severity, clamped to 1..8 ("Perfomance" is the stored spelling).
const char *severity_name(int severity);

// The filter, visitor and localizer fields may be changed while other
// threads log: they are read and written as atomic words.
template <typename T>
inline T load_field(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void store_field(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// True when the logger has no message filter or its filter passes msg.
inline bool filter_passes(ko_log_filter_t *filter, ko_log_msg_t *msg) {
  return filter == nullptr || filter->methods == nullptr || filter->methods->match == nullptr ||
         filter->methods->match(filter, msg) != 0;
}

// uses_own_time of every kind here: messages carry the log call's time.
inline ko_bool_t no_own_time(ko_logger_t *) {
  return 0;
}

// The logger's visitor with its data, called when one is registered.
void call_visitor(ko_logger_t *logger, ko_log_msg_t *msg);

// Before a message is built: a message that carries only its severity and
// module is enough to see that some loggers would reject it and do nothing
// else with it, so the log call need not stamp and format it.

// True when filter is of the generic kind (which reads only severity and
// module) and rejects partial.
bool generic_filter_rejects(ko_log_filter_t *filter, ko_log_msg_t *partial);

// True when the logger would answer 901 for the message and do nothing else
// with it; false whenever that cannot be known from severity and module.
bool rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial);

// The kinds' parts of rejects_unseen.
bool file_logger_rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial);
bool collector_rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial);

extern const ko_logger_methods_t kCollectorMethods;

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_INTERNAL_H
