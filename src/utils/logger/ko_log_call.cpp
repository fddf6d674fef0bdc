// The log call: builds the message on the caller's stack, formats its text
// into a temp buffer (inline up to 255 bytes, else one exact allocation) and
// hands it to the logger. Takes no lock of its own.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "ko/ko_logger.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_logger_internal.h"

namespace {

using ko::logger::load_field;

// The wide formatter of the C library does not tell the length it needs, so
// the buffer doubles until the text fits, up to this many characters.
constexpr std::size_t kMaxWideChars = std::size_t{1} << 20;

void fill_message(ko_logger_t *logger, ko_log_msg_t *msg, int severity, const char *module,
                  const char *file, int line, const char *function) {
  std::memset(msg, 0, sizeof(*msg));
  msg->severity = severity;
  msg->module = module;
  msg->file = file;
  msg->line = line;
  msg->function = function;
  const ko_logger_methods_t *methods = logger->methods;
  const bool own_time = methods != nullptr && methods->uses_own_time != nullptr &&
                        methods->uses_own_time(logger) != 0;
  if (!own_time) ko::logger::stamp_time(msg);
  ko::logger::stamp_identity(msg);
}

// A message every part of the logger would reject unseen is not built at
// all. The localize path always runs: the localizer sees every key.
bool rejected_early(ko_logger_t *logger, int severity, const char *module) {
  if ((severity & KO_LOG_FLAG_LOCALIZE) != 0) return false;
  ko_log_msg_t partial;
  std::memset(&partial, 0, sizeof(partial));
  partial.severity = severity;
  partial.module = module;
  partial.text = "";
  return ko::logger::rejects_unseen(logger, &partial);
}

void deliver(ko_logger_t *logger, ko_log_msg_t *msg) {
  if (logger->methods != nullptr && logger->methods->on_log != nullptr)
    (void)logger->methods->on_log(logger, msg);
}

// Builds the message around the text that format_text answers (written into
// the temp buffer it is given, or the caller's own string) and hands it to
// the logger.
template <typename FormatText>
void build_and_deliver(ko_logger_t *logger, int severity, uint32_t flags, bool wide,
                       const char *module, const char *file, int line, const char *function,
                       FormatText format_text) {
  ko_log_msg_t msg;
  fill_message(logger, &msg, severity, module, file, line, function);
  msg.flags = flags;
  msg.wide = wide ? 1 : 0;
  ko_temp_buffer_t text;
  ko_temp_buffer_init(&text);
  msg.text = format_text(&text);
  deliver(logger, &msg);
  ko_temp_buffer_uninit(&text);
}

// The text of a lone "%s" format with a non-null string is that string
// itself: the message needs no formatting and no copy of it.
const char *lone_string(const char *format, va_list args) {
  if (format[0] != '%' || format[1] != 's' || format[2] != '\0') return nullptr;
  va_list only;
  va_copy(only, args);
  const char *s = va_arg(only, const char *);
  va_end(only);
  return s;
}

void deliver_text(ko_logger_t *logger, int severity, uint32_t flags, const char *module,
                  const char *file, int line, const char *function, const char *text) {
  ko_log_msg_t msg;
  fill_message(logger, &msg, severity, module, file, line, function);
  msg.flags = flags;
  msg.wide = 0;
  msg.text = text;
  deliver(logger, &msg);
}

// Asks the localizer for the text behind key. True and the new format in out
// when it answered 0 with a buffer.
bool localize(ko_logger_t *logger, const char *key, ko_temp_buffer_t *out) {
  const ko_log_localizer_cb localizer = load_field(logger->localizer);
  if (localizer == nullptr) return false;
  ko_temp_buffer_t key_copy;
  ko_temp_buffer_init(&key_copy);
  const std::size_t key_len = std::strlen(key);
  ko_temp_buffer_reserve(&key_copy, key_len + 1);
  bool done = false;
  if (ko_temp_buffer_capacity(&key_copy) >= key_len + 1) {
    char *k = static_cast<char *>(ko_temp_buffer_get(&key_copy));
    std::memcpy(k, key, key_len + 1);
    ko_buffer_t *text = nullptr;
    if (localizer(k, &text, load_field(logger->localizer_data)) == KO_OK && text != nullptr) {
      const char *s = nullptr;
      size_t len = 0;
      if (ko_buffer_get_string(text, &s, &len) == KO_OK && s != nullptr) {
        len = strnlen(s, len);
        ko_temp_buffer_reserve(out, len + 1);
        if (ko_temp_buffer_capacity(out) >= len + 1) {
          char *dst = static_cast<char *>(ko_temp_buffer_get(out));
          std::memcpy(dst, s, len);
          dst[len] = '\0';
          done = true;
        }
      }
      ko_buffer_release(text);
    }
  }
  ko_temp_buffer_uninit(&key_copy);
  return done;
}

// Formats into text: the inline area first, then exactly the measured size.
// A text that still does not fit (or an allocation that fails) is cut.
void format_into(ko_temp_buffer_t *text, const char *format, va_list args) {
  va_list first;
  va_copy(first, args);
  char *data = static_cast<char *>(ko_temp_buffer_get(text));
  std::size_t capacity = ko_temp_buffer_capacity(text);
  const int n = std::vsnprintf(data, capacity, format, first);
  va_end(first);
  if (n >= 0 && static_cast<std::size_t>(n) < capacity) return;
  if (n > 0) {
    ko_temp_buffer_reserve(text, static_cast<std::size_t>(n) + 1);
    if (ko_temp_buffer_capacity(text) > capacity) {
      data = static_cast<char *>(ko_temp_buffer_get(text));
      capacity = ko_temp_buffer_capacity(text);
      va_list second;
      va_copy(second, args);
      const int m = std::vsnprintf(data, capacity, format, second);
      va_end(second);
      if (m >= 0 && static_cast<std::size_t>(m) < capacity) return;
    } else {
      // Growing failed: the first attempt's cut text is still in place.
      return;
    }
  }
  data[capacity - 1] = '\0';
}

void format_wide_into(ko_temp_buffer_t *text, const wchar_t *format, va_list args) {
  for (;;) {
    wchar_t *data = static_cast<wchar_t *>(ko_temp_buffer_get(text));
    const std::size_t count = ko_temp_buffer_capacity(text) / sizeof(wchar_t);
    va_list attempt;
    va_copy(attempt, args);
    const int n = std::vswprintf(data, count, format, attempt);
    va_end(attempt);
    if (n >= 0 && static_cast<std::size_t>(n) < count) return;
    if (count >= kMaxWideChars) break;
    ko_temp_buffer_reserve(text, count * 2 * sizeof(wchar_t));
    if (ko_temp_buffer_capacity(text) / sizeof(wchar_t) <= count) break;
  }
  // What the last attempt wrote stays, cut at the last character.
  wchar_t *data = static_cast<wchar_t *>(ko_temp_buffer_get(text));
  const std::size_t count = ko_temp_buffer_capacity(text) / sizeof(wchar_t);
  data[count - 1] = L'\0';
}

// The message text of each kind, formatted into text.
const char *format_narrow(ko_temp_buffer_t *text, const char *format, va_list args) {
  format_into(text, format, args);
  return static_cast<const char *>(ko_temp_buffer_get(text));
}

const void *format_wide(ko_temp_buffer_t *text, const wchar_t *format, va_list args) {
  format_wide_into(text, format, args);
  return ko_temp_buffer_get(text);
}

}  // namespace

extern "C" {

KO_API int ko_log_v(ko_logger_t *logger, int severity, const char *module, const char *file,
                    int line, const char *function, const char *format, va_list args) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (rejected_early(logger, severity, module)) return KO_OK;
  if (format == nullptr) format = "";
  if ((severity & KO_LOG_FLAG_LOCALIZE) == 0) {
    if (const char *text = lone_string(format, args); text != nullptr)
      deliver_text(logger, severity, 0, module, file, line, function, text);
    else
      build_and_deliver(logger, severity, 0, false, module, file, line, function,
                        [&](ko_temp_buffer_t *text) { return format_narrow(text, format, args); });
    return KO_OK;
  }
  ko_temp_buffer_t localized;
  ko_temp_buffer_init(&localized);
  if (localize(logger, format, &localized))
    format = static_cast<const char *>(ko_temp_buffer_get(&localized));
  const uint32_t flags = KO_LOG_MSG_FLAG_LOCALIZED;
  severity &= ~KO_LOG_FLAG_LOCALIZE;
  build_and_deliver(logger, severity, flags, false, module, file, line, function,
                    [&](ko_temp_buffer_t *text) { return format_narrow(text, format, args); });
  ko_temp_buffer_uninit(&localized);
  return KO_OK;
}

KO_API int ko_log(ko_logger_t *logger, int severity, const char *module, const char *file, int line,
                  const char *function, const char *format, ...) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  va_list args;
  va_start(args, format);
  const int rc = ko_log_v(logger, severity, module, file, line, function, format, args);
  va_end(args);
  return rc;
}

KO_API int ko_wlog_v(ko_logger_t *logger, int severity, const char *module, const char *file,
                     int line, const char *function, const wchar_t *format, va_list args) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (rejected_early(logger, severity, module)) return KO_OK;
  if (format == nullptr) format = L"";
  ko_temp_buffer_t localized;
  ko_temp_buffer_init(&localized);
  uint32_t flags = 0;
  if ((severity & KO_LOG_FLAG_LOCALIZE) != 0) {
    ko_temp_buffer_t key, answer;
    ko_temp_buffer_init(&key);
    ko_temp_buffer_init(&answer);
    if (load_field(logger->localizer) != nullptr &&
        ko_convert_wide_char_to_utf8(format, &key) == KO_OK &&
        localize(logger, static_cast<const char *>(ko_temp_buffer_get(&key)), &answer) &&
        ko_convert_utf8_to_wide_char(static_cast<const char *>(ko_temp_buffer_get(&answer)),
                                     &localized) == KO_OK)
      format = static_cast<const wchar_t *>(ko_temp_buffer_get(&localized));
    ko_temp_buffer_uninit(&answer);
    ko_temp_buffer_uninit(&key);
    flags |= KO_LOG_MSG_FLAG_LOCALIZED;
    severity &= ~KO_LOG_FLAG_LOCALIZE;
  }
  build_and_deliver(logger, severity, flags, true, module, file, line, function,
                    [&](ko_temp_buffer_t *text) { return format_wide(text, format, args); });
  ko_temp_buffer_uninit(&localized);
  return KO_OK;
}

KO_API int ko_wlog(ko_logger_t *logger, int severity, const char *module, const char *file,
                   int line, const char *function, const wchar_t *format, ...) {
  if (logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  va_list args;
  va_start(args, format);
  const int rc = ko_wlog_v(logger, severity, module, file, line, function, format, args);
  va_end(args);
  return rc;
}

}  // extern "C"
