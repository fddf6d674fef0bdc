// The logger record every kind shares: reference count, filters, visitor and
// localizer, the process-wide default logger and the message accessors.
#include "ko/ko_logger.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

// Indexed by severity - 1, so the order must follow the severity numbers 1 to 8: severity 3 reads
// entry 2, "Warning".
constexpr const char *kSeverityNames[] = {"Critical", "Error", "Warning", "Notice",
                                          "Info",     "Debug", "Trace",   "Perfomance"};

// The process-wide default logger, reached through the atomic helpers. No reference is taken on
// it, so whoever sets it must keep it alive for as long as others may fetch and use it.
ko_logger_t *g_logger = nullptr;

// Makes a new buffer from len bytes of text, closing NUL not counted, and hands it to the caller,
// who has to release it. *out is written only on success; when the set fails, the buffer is
// released here first.
int buffer_from_text(const char *text, std::size_t len, ko_buffer_t **out) {
  ko_buffer_t *buffer = nullptr;
  int rc = ko_buffer_create(&buffer, len);
  if (rc != KO_OK) return rc;
  // Empty text skips the set, so the caller still gets a buffer, created with length 0.
  if (len > 0) rc = ko_buffer_set(buffer, reinterpret_cast<const unsigned char *>(text), len);
  if (rc != KO_OK) {
    ko_buffer_release(buffer);
    return rc;
  }
  *out = buffer;
  return KO_OK;
}

using FilterField = ko_log_filter_t *ko_logger_t::*;

// One body serves both filter slots: field is a pointer to member that picks filter or
// log_stack_filter. The filter is stored without taking a reference, so it must outlive its use by
// the logger.
int set_filter(ko_logger_t *logger, FilterField field, ko_log_filter_t *filter) {
  if (logger == nullptr || filter == nullptr) return KO_ERROR_BAD_ARGUMENT;
  store_field(logger->*field, filter);
  return KO_OK;
}

// Clearing a slot that is already empty also answers KO_OK. The filter that was there is not
// released.
int clear_filter(ko_logger_t *logger, FilterField field) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  store_field(logger->*field, static_cast<ko_log_filter_t *>(nullptr));
  return KO_OK;
}

// An empty slot is no error: *filter becomes null and the answer is KO_OK. A filter handed out
// here is borrowed, with no reference added.
int get_filter(ko_logger_t *logger, FilterField field, ko_log_filter_t **filter) {
  if (logger == nullptr || filter == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *filter = load_field(logger->*field);
  return KO_OK;
}

}  // namespace

const char *severity_name(int severity) {
  // Clamping first keeps the index inside the table: 0 becomes 1 and reads entry 0, 12 becomes 8
  // and reads entry 7.
  if (severity < KO_LOG_SEV_CRITICAL) severity = KO_LOG_SEV_CRITICAL;
  if (severity > KO_LOG_SEV_PERFORMANCE) severity = KO_LOG_SEV_PERFORMANCE;
  return kSeverityNames[severity - 1];
}

// The callback is loaded once into a local, so the pointer tested is the pointer called even when
// another thread unregisters it in between.
void call_visitor(ko_logger_t *logger, ko_log_msg_t *msg) {
  const ko_log_visitor_cb visitor = load_field(logger->visitor);
  if (visitor != nullptr) visitor(msg, load_field(logger->visitor_data));
}

}  // namespace ko::logger

using ko::logger::load_field;
using ko::logger::store_field;

extern "C" {

// A compare-exchange loop rather than a plain add, because a negative count has to stay as it is.
// A failed exchange reloads seen, so the sign is tested again on each round.
KO_API int ko_logger_inc_ref(ko_logger_t *logger) {
  if (logger == nullptr) return KO_OK;
  std::atomic_ref<int32_t> count(logger->ref_count);
  int32_t seen = count.load(std::memory_order_relaxed);
  while (seen >= 0 && !count.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
  }
  return KO_OK;
}

KO_API int ko_logger_dec_ref(ko_logger_t *logger) {
  if (logger == nullptr) return KO_OK;
  std::atomic_ref<int32_t> count(logger->ref_count);
  int32_t seen = count.load(std::memory_order_relaxed);
  while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
  }
  // seen holds the value this call replaced, so 1 means that it took the count from 1 to 0. Of
  // several racing callers just one sees that, and it runs destroy. A count already at 0 or below
  // leaves the loop unchanged and destroys nothing.
  if (seen == 1 && logger->methods != nullptr && logger->methods->destroy != nullptr)
    logger->methods->destroy(logger);
  return KO_OK;
}

KO_API int ko_logger_add_filter(ko_logger_t *logger, ko_log_filter_t *filter) {
  return ko::logger::set_filter(logger, &ko_logger_t::filter, filter);
}

KO_API int ko_logger_remove_filter(ko_logger_t *logger) {
  return ko::logger::clear_filter(logger, &ko_logger_t::filter);
}

KO_API int ko_logger_get_filter(ko_logger_t *logger, ko_log_filter_t **filter) {
  return ko::logger::get_filter(logger, &ko_logger_t::filter, filter);
}

KO_API int ko_logger_add_log_stack_filter(ko_logger_t *logger, ko_log_filter_t *filter) {
  return ko::logger::set_filter(logger, &ko_logger_t::log_stack_filter, filter);
}

KO_API int ko_logger_remove_log_stack_filter(ko_logger_t *logger) {
  return ko::logger::clear_filter(logger, &ko_logger_t::log_stack_filter);
}

KO_API int ko_logger_get_log_stack_filter(ko_logger_t *logger, ko_log_filter_t **filter) {
  return ko::logger::get_filter(logger, &ko_logger_t::log_stack_filter, filter);
}

KO_API int ko_logger_register_visitor(ko_logger_t *logger, ko_log_visitor_cb visitor, void *data) {
  if (logger == nullptr || visitor == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The data goes in before the callback: a thread that loads the new callback with acquire order
  // then also sees its data, which call_visitor reads second.
  store_field(logger->visitor_data, data);
  store_field(logger->visitor, visitor);
  return KO_OK;
}

KO_API int ko_logger_unregister_visitor(ko_logger_t *logger) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The reverse of registering: once the callback is null, a later call_visitor stops there and
  // does not read the data.
  store_field(logger->visitor, static_cast<ko_log_visitor_cb>(nullptr));
  store_field(logger->visitor_data, static_cast<void *>(nullptr));
  return KO_OK;
}

KO_API int ko_logger_register_localizer(ko_logger_t *logger, ko_log_localizer_cb localizer,
                                        void *data) {
  if (logger == nullptr || localizer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Data before callback, for the same reason as with the visitor.
  store_field(logger->localizer_data, data);
  store_field(logger->localizer, localizer);
  return KO_OK;
}

KO_API int ko_logger_unregister_localizer(ko_logger_t *logger) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  store_field(logger->localizer, static_cast<ko_log_localizer_cb>(nullptr));
  store_field(logger->localizer_data, static_cast<void *>(nullptr));
  return KO_OK;
}

// Null clears the default. The logger that was set before is not released.
KO_API void set_g_logger(ko_logger_t *logger) {
  store_field(ko::logger::g_logger, logger);
}

KO_API ko_logger_t *get_g_logger(void) {
  return load_field(ko::logger::g_logger);
}

KO_API int ko_log_msg_get_severity(const ko_log_msg_t *msg, int *severity) {
  if (msg == nullptr || severity == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *severity = msg->severity;
  return KO_OK;
}

KO_API int ko_log_msg_get_severity_str(const ko_log_msg_t *msg, ko_buffer_t **name) {
  if (msg == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Out-of-range severities are clamped to a name, so this accessor has no KO_ERROR_NOT_FOUND
  // case, unlike those for module and text.
  const char *text = ko::logger::severity_name(msg->severity);
  return ko::logger::buffer_from_text(text, std::strlen(text), name);
}

KO_API int ko_log_msg_get_facility(const ko_log_msg_t *msg, ko_buffer_t **module) {
  if (msg == nullptr || module == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (msg->module == nullptr) return KO_ERROR_NOT_FOUND;
  return ko::logger::buffer_from_text(msg->module, std::strlen(msg->module), module);
}

KO_API int ko_log_msg_is_wchar_message(const ko_log_msg_t *msg, ko_bool_t *wide) {
  if (msg == nullptr || wide == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *wide = msg->wide != 0 ? 1 : 0;
  return KO_OK;
}

KO_API int ko_log_msg_get_message(const ko_log_msg_t *msg, ko_buffer_t **text) {
  if (msg == nullptr || text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (msg->text == nullptr) return KO_ERROR_NOT_FOUND;
  // The text is read as char up to its NUL whatever msg->wide says, so callers ask
  // ko_log_msg_is_wchar_message first and use the wide accessor for wide messages.
  const char *narrow = static_cast<const char *>(msg->text);
  return ko::logger::buffer_from_text(narrow, std::strlen(narrow), text);
}

KO_API int ko_log_msg_get_wchar_message(const ko_log_msg_t *msg, ko_wbuffer_t **text) {
  if (msg == nullptr || text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (msg->text == nullptr) return KO_ERROR_NOT_FOUND;
  const wchar_t *wide = static_cast<const wchar_t *>(msg->text);
  // The length is counted in wchar_t units, not bytes, and leaves out the NUL.
  const std::size_t count = std::wcslen(wide);
  ko_wbuffer_t *buffer = nullptr;
  int rc = ko_wbuffer_create(&buffer, count);
  if (rc != KO_OK) return rc;
  if (count > 0) rc = ko_wbuffer_set(buffer, wide, count);
  if (rc != KO_OK) {
    ko_wbuffer_release(buffer);
    return rc;
  }
  *text = buffer;
  return KO_OK;
}

}  // extern "C"
