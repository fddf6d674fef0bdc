// Mail-slot logger: each line goes to a named mail slot, which is opened
// for that line only. Its own filter is not consulted here: a collector
// consults it before handing the message on.
#include "ko/ko_mail_slot_logger.h"

#include <memory>
#include <new>
#include <string>

#include "ko/ko_log_format.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_log_sink.h"
#include "utils/logger/ko_logger_internal.h"
#include "utils/logger/ko_mail_slot_record.h"

namespace ko::logger {

namespace {

// policy.format points into the string that format owns, so the two are changed together. Messages
// use format; policy is the record handed out to callers.
struct MailSlotLogger : SinkLogger {
  void *slot = nullptr;  // open only during a write
  std::string slot_name;
  ko_mail_slot_logger_policy_t policy{};
  std::shared_ptr<const std::string> format;
};

int mail_slot_sink_write(SinkLogger *sink, const char *line) {
  if (line == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *self = static_cast<MailSlotLogger *>(sink);
  // Opening comes before the sequence number is drawn, so a line whose slot cannot be opened uses
  // up no number.
  self->slot = mail_slot_open(self->slot_name.c_str());
  if (self->slot == nullptr) return KO_ERROR_INTERNAL;
  const bool ok = send_mail_slot_line(line, next_mail_slot_sequence(), mail_slot_write, self->slot);
  // The slot is closed and cleared whether or not the send worked, which leaves nothing for
  // mail_slot_destroy to close after a finished write.
  mail_slot_close(self->slot);
  self->slot = nullptr;
  return ok ? KO_OK : KO_ERROR_INTERNAL;
}

int mail_slot_set_policy(SinkLogger *sink, void *arg) {
  auto *self = static_cast<MailSlotLogger *>(sink);
  const auto *policy = static_cast<const ko_mail_slot_logger_policy_t *>(arg);
  // A null format means no change: the earlier format, or the default, stays in use.
  if (policy->format == nullptr) return KO_OK;
  try {
    // A new string replaces the old one instead of being edited in place, so a log call still
    // holding the old string keeps reading unchanged text. If the allocation fails, the old format
    // stays.
    self->format = std::make_shared<const std::string>(policy->format);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  // The cast only fits the record's field type; the text must not be written through this pointer.
  // It stays valid until the next format is set or the logger is destroyed.
  self->policy.format = const_cast<char *>(self->format->c_str());
  return KO_OK;
}

// Hands out the logger's own record, not a copy, so it lives no longer than the logger.
int mail_slot_get_policy(SinkLogger *sink, void **policy) {
  *policy = &static_cast<MailSlotLogger *>(sink)->policy;
  return KO_OK;
}

void mail_slot_destroy(SinkLogger *sink) {
  auto *self = static_cast<MailSlotLogger *>(sink);
  if (self->slot != nullptr) mail_slot_close(self->slot);
  self->slot = nullptr;
}

const SinkMethods kMailSlotSinkMethods = {mail_slot_sink_write, mail_slot_set_policy,
                                          mail_slot_get_policy, mail_slot_destroy};

int mail_slot_on_log(ko_logger_t *logger, ko_log_msg_t *msg) {
  if (logger == nullptr || msg == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *self = static_cast<MailSlotLogger *>(logger);
  std::shared_ptr<const std::string> format;
  {
    // The lock covers just the copy of the shared_ptr. That copy keeps the string alive while the
    // line is rendered, even if another thread sets a new format meanwhile.
    std::lock_guard<std::shared_mutex> guard(self->lock);
    format = self->format;
  }
  // A slot without a reader loses the line; the log call goes on.
  write_rendered(self, format ? format->c_str() : KO_LOG_DEFAULT_FORMAT, msg);
  return KO_OK;
}

}  // namespace

const ko_logger_methods_t kMailSlotLoggerMethods = {
    mail_slot_on_log, destroy_sink_logger<MailSlotLogger>, nullptr, no_own_time};

}  // namespace ko::logger

extern "C" {

KO_API int ko_mail_slot_logger_create(const char *slot_name, ko_logger_t **logger) {
  if (slot_name == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!ko::logger::mail_slot_supported()) return KO_ERROR_NOT_SUPPORTED;
  try {
    // The unique_ptr owns the logger until release, so it is freed when copying slot_name throws.
    auto self = std::make_unique<ko::logger::MailSlotLogger>();
    ko::logger::init_logger(self.get(), &ko::logger::kMailSlotLoggerMethods);
    self->sink_methods = &ko::logger::kMailSlotSinkMethods;
    self->slot_name = slot_name;
    *logger = self.release();
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

KO_API int ko_mail_slot_logger_set_policy(ko_logger_t *logger,
                                          ko_mail_slot_logger_policy_t *policy) {
  return ko::logger::sink_set_policy(logger, &ko::logger::kMailSlotLoggerMethods, policy);
}

KO_API int ko_mail_slot_logger_get_policy(ko_logger_t *logger,
                                          ko_mail_slot_logger_policy_t **policy) {
  if (policy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  void *record = nullptr;
  const int rc = ko::logger::sink_get_policy(logger, &ko::logger::kMailSlotLoggerMethods, &record);
  // *policy is written only on success; the void pointer in between is needed because the shared
  // sink call knows no policy type.
  if (rc == KO_OK) *policy = static_cast<ko_mail_slot_logger_policy_t *>(record);
  return rc;
}

KO_API int ko_mail_slot_logger_release(ko_logger_t *logger) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_logger_dec_ref(logger);
}

}  // extern "C"
