// Collector: one log call reaches every member logger, each under its own
// filter.
#include "ko/ko_logger_collector.h"

#include <algorithm>
#include <new>
#include <vector>

#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

// Holds one reference on each member, taken when it is added and given back when it is removed or
// the collector is destroyed.
struct Collector : ko_logger_t {
  std::vector<ko_logger_t *> members;
};

// The address of the method table serves as the type tag: only a logger carrying kCollectorMethods
// may be cast to Collector, and null or another kind yields null.
Collector *as_collector(ko_logger_t *logger) {
  if (logger == nullptr || logger->methods != &kCollectorMethods) return nullptr;
  return static_cast<Collector *>(logger);
}

// Every member gets the message, whatever another member answered. The
// answer is 0 when any member took it, 901 when every member filtered it,
// and otherwise the first failure.
int collector_on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  Collector *self = as_collector(logger);
  if (self == nullptr || msg == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // An empty collector counts as having taken the message, so it answers KO_OK and not 901.
  bool taken = self->members.empty();
  int failure = KO_OK;
  for (ko_logger_t *member : self->members) {
    int rc = KO_ERROR_LOG_FILTERED;
    // The member's filter is tested here because on_log is called directly and a kind may not look
    // at its own filter. With members answering 901, KO_ERROR_INTERNAL and KO_OK, the result is
    // KO_OK; without the last one it is KO_ERROR_INTERNAL.
    if (filter_passes(load_field(member->filter), msg))
      rc = member->methods != nullptr && member->methods->on_log != nullptr
               ? member->methods->on_log(member, msg)
               : KO_ERROR_INTERNAL;
    if (rc == KO_OK)
      taken = true;
    else if (rc != KO_ERROR_LOG_FILTERED && failure == KO_OK)
      failure = rc;
  }
  if (taken) return KO_OK;
  return failure != KO_OK ? failure : KO_ERROR_LOG_FILTERED;
}

void collector_destroy(ko_logger_t *logger) {
  Collector *self = as_collector(logger);
  if (self == nullptr) return;
  for (ko_logger_t *member : self->members) ko_logger_dec_ref(member);
  delete self;
}

}  // namespace

const ko_logger_methods_t kCollectorMethods = {collector_on_log, collector_destroy, nullptr,
                                               no_own_time};

bool collector_rejects_unseen(ko_logger_t *logger, ko_log_msg_t *partial) {
  Collector *self = as_collector(logger);
  // An empty collector answers KO_OK in collector_on_log, so it must not be reported as rejecting.
  if (self == nullptr || self->members.empty()) return false;
  // One member that might take the message is enough to have it built; a nested collector is asked
  // through rejects_unseen.
  for (ko_logger_t *member : self->members)
    if (!generic_filter_rejects(load_field(member->filter), partial) &&
        !rejects_unseen(member, partial))
      return false;
  return true;
}

}  // namespace ko::logger

using ko::logger::as_collector;
using ko::logger::Collector;

extern "C" {

KO_API int ko_logger_collector_create(ko_logger_t **collector) {
  if (collector == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *self = new (std::nothrow) Collector();
  if (self == nullptr) return KO_ERROR_NO_MEMORY;
  ko::logger::init_logger(self, &ko::logger::kCollectorMethods);
  *collector = self;
  return KO_OK;
}

KO_API int ko_logger_collector_add_logger(ko_logger_t *collector, ko_logger_t *logger) {
  Collector *self = as_collector(collector);
  // A collector never holds itself: its messages would go round for ever.
  if (self == nullptr || logger == nullptr || logger == collector) return KO_ERROR_BAD_ARGUMENT;
  auto &m = self->members;
  // A logger is held at most once, so adding it again takes no second reference and one removal is
  // enough.
  if (std::find(m.begin(), m.end(), logger) != m.end()) return KO_OK;
  try {
    // Only growing the vector can throw; the reference is taken after that, so a failed add leaves
    // the logger's count unchanged.
    m.reserve(m.size() + 1);
    m.push_back(logger);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  ko_logger_inc_ref(logger);
  return KO_OK;
}

KO_API int ko_logger_collector_remove_logger(ko_logger_t *collector, ko_logger_t *logger) {
  Collector *self = as_collector(collector);
  if (self == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto &m = self->members;
  const auto it = std::find(m.begin(), m.end(), logger);
  if (it == m.end()) return KO_OK;
  // The entry leaves the list before the reference is dropped, since that may destroy the logger.
  m.erase(it);
  ko_logger_dec_ref(logger);
  return KO_OK;
}

KO_API int ko_logger_collector_get_impl(ko_logger_t *collector, ko_logger_t **logger) {
  if (as_collector(collector) == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The caller gets the same object with one more reference and has to give that back.
  ko_logger_inc_ref(collector);
  *logger = collector;
  return KO_OK;
}

KO_API int ko_logger_collector_release(ko_logger_t *collector) {
  // Null is an error here, although ko_logger_dec_ref accepts it.
  if (collector == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_logger_dec_ref(collector);
}

}  // extern "C"
