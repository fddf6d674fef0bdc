// Line formatter: renders a message under a %-format directly into the
// caller's buffer, or measures the exact length the line needs so that the
// caller can allocate once.
#include "ko/ko_log_format.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <utility>

#include "utils/common/ko_utf8_codec.h"
#include "utils/logger/ko_log_format_internal.h"
#include "utils/logger/ko_log_platform.h"
#include "utils/logger/ko_logger_internal.h"

namespace ko::logger {

namespace {

constexpr std::size_t kProcessNameSize = 259;

// Output position of one walk. With a NULL buffer it only counts.
class Out {
 public:
  Out(char *buffer, std::size_t size) : buf_(buffer), size_(size) {}

  bool measuring() const { return buf_ == nullptr; }
  std::size_t room() const { return measuring() ? 0 : size_ - pos_; }
  char *at() { return buf_ + pos_; }
  std::size_t length() const { return length_; }

  // n bytes of plain text: copied while room remains, one byte kept for the
  // terminator.
  void literals(const char *text, std::size_t n) {
    if (!measuring() && pos_ + 1 < size_) {
      const std::size_t take = n < size_ - 1 - pos_ ? n : size_ - 1 - pos_;
      std::memcpy(buf_ + pos_, text, take);
      pos_ += take;
    }
    length_ += n;
  }

  // A field of n bytes already written at at(); it fits only when n is below
  // the remaining room.
  bool commit(std::size_t n) {
    if (!measuring()) {
      if (n >= room()) return false;
      pos_ += n;
    }
    length_ += n;
    return true;
  }

  void terminate() {
    if (measuring() || size_ == 0) return;
    buf_[pos_ < size_ ? pos_ : size_ - 1] = '\0';
  }

 private:
  char *buf_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t length_ = 0;
};

bool put_text(Out &out, const char *text, std::size_t n) {
  if (!out.measuring() && n < out.room()) std::memcpy(out.at(), text, n);
  return out.commit(n);
}

bool put_text(Out &out, const char *text) {
  return put_text(out, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

template <typename... Args>
bool put_printf(Out &out, const char *fmt, Args... args) {
  const int n = std::snprintf(out.measuring() ? nullptr : out.at(), out.room(), fmt, args...);
  return n >= 0 && out.commit(static_cast<std::size_t>(n));
}

// Wide text as UTF-8; a character that is not Unicode text becomes U+FFFD so
// that the rest of the message still reaches the log.
bool put_wide(Out &out, const wchar_t *text) {
  if (text == nullptr) return out.commit(0);
  const std::size_t room = out.room();
  char *dst = out.measuring() ? nullptr : out.at();
  std::size_t n = 0;
  for (const wchar_t *w = text; *w != L'\0'; ++w) {
    char32_t cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*w));
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0xD800 && cp <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w[1]) - 0xDC00);
        ++w;
      }
    }
    unsigned char bytes[4];
    std::size_t k = ko::utf8::encode(cp, bytes);
    if (k == 0) k = ko::utf8::encode(0xFFFD, bytes);
    if (dst != nullptr && n + k < room) std::memcpy(dst + n, bytes, k);
    n += k;
  }
  return out.commit(n);
}

const char *file_name_only(const char *path) {
  if (path == nullptr) return nullptr;
  const char *name = path;
  for (const char *c = path; *c != '\0'; ++c)
    if (is_path_separator(*c)) name = c + 1;
  return name;
}

// The decimal pairs "00" to "99", so that two digits cost one division.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (unsigned i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Room a number takes at most: 10 decimal digits, or a width up to 4.
constexpr std::size_t kNumberRoom = 16;

// value in decimal (or hex), zero-padded to at least width digits (width at
// most 4), as printf's "%0*u" and "%x" write it, into dst (kNumberRoom
// bytes); the number of characters.
std::size_t number_text(char *dst, unsigned value, unsigned width, bool hex = false) {
  unsigned n = 1;
  if (hex) {
    for (unsigned rest = value >> 4; rest != 0; rest >>= 4) ++n;
  } else {
    for (unsigned rest = value; rest >= 10; rest /= 10) ++n;
  }
  if (n < width) n = width;
  char *at = dst + n;
  if (hex) {
    for (unsigned i = 0; i < n; ++i, value >>= 4) *--at = "0123456789abcdef"[value & 15];
    return n;
  }
  while (at - dst >= 2) {
    at -= 2;
    std::memcpy(at, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (at != dst) *--at = static_cast<char>('0' + value % 10);
  return n;
}

// Puts a field of at most max bytes that fill writes at the given place:
// straight into the output when it has the room, else through a local copy
// (which put_text cuts or measures).
template <std::size_t Max, typename Fill>
bool put_filled(Out &out, Fill fill) {
  if (!out.measuring() && out.room() > Max) return out.commit(fill(out.at()));
  char text[Max];
  return put_text(out, text, fill(text));
}

bool put_number(Out &out, unsigned value, unsigned width, bool hex = false) {
  return put_filled<kNumberRoom>(out,
                                 [&](char *dst) { return number_text(dst, value, width, hex); });
}

// Fields of fixed form joined by single separators, as "%04u-%02u-%02u", put
// as one field without the C library's formatter.
bool put_joined(Out &out, std::initializer_list<std::pair<unsigned, unsigned>> fields,
                const char *separators) {
  return put_filled<4 * (kNumberRoom + 1)>(out, [&](char *dst) {
    std::size_t n = 0;
    for (const auto &[value, width] : fields) {
      n += number_text(dst + n, value, width);
      if (*separators != '\0') dst[n++] = *separators++;
    }
    return n;
  });
}

bool put_id(Out &out, uint32_t value, bool hex) {
  return put_number(out, static_cast<unsigned>(value), 1, hex);
}

bool put_field(Out &out, char letter, bool plus, bool minus, const ko_log_msg_t *msg) {
  switch (letter) {
    case 'd':
      return put_joined(out, {{msg->year, 4}, {msg->month, 2}, {msg->day, 2}}, "--");
    case 't':
      if (plus)
        return put_joined(
            out, {{msg->hour, 2}, {msg->minute, 2}, {msg->second, 2}, {msg->milliseconds, 3}},
            "::.");
      return put_joined(out, {{msg->hour, 2}, {msg->minute, 2}, {msg->second, 2}}, "::");
    case 'p':
      return put_text(out, log_process_name());
    case 'P':
      return put_id(out, msg->process_id, plus);
    case 'T':
      return put_id(out, msg->thread_id, plus);
    case 'S':
      return put_id(out, msg->session_id, plus);
    case 'f':
      return put_text(out, msg->module);
    case 'F':
      return put_text(out, minus ? file_name_only(msg->file) : msg->file);
    case 'U':
      return put_text(out, msg->function);
    case 'l':
      if (msg->line >= 0) return put_number(out, static_cast<unsigned>(msg->line), 4);
      return put_printf(out, "%04d", static_cast<int>(msg->line));
    case 's':
      if (minus) return put_text(out, severity_name(msg->severity), 1);
      return put_text(out, severity_name(msg->severity));
    case 'm':
      if (msg->wide) return put_wide(out, static_cast<const wchar_t *>(msg->text));
      return put_text(out, static_cast<const char *>(msg->text));
    case 'w':
      return put_printf(out, "%p", msg->window_station);
    case '%':
      return put_text(out, "%", 1);
    default:
      return out.commit(0);  // a letter outside the table renders nothing
  }
}

}  // namespace

FormatResult format_line(char *buffer, std::size_t size, const char *format,
                         const ko_log_msg_t *msg) {
  Out out(buffer, size);
  bool in_spec = false, plus = false, minus = false;
  for (const char *c = format; *c != '\0'; ++c) {
    if (!in_spec) {
      if (*c == '%') {
        in_spec = true;
        continue;
      }
      // A run of plain text up to the next field at once (the runs between
      // fields are short).
      const char *end = c;
      while (*end != '\0' && *end != '%') ++end;
      const std::size_t n = static_cast<std::size_t>(end - c);
      out.literals(c, n);
      c += n - 1;
      continue;
    }
    if (*c == '+') {
      plus = true;
      continue;
    }
    if (*c == '-') {
      minus = true;
      continue;
    }
    const bool fits = put_field(out, *c, plus, minus, msg);
    in_spec = plus = minus = false;
    if (!fits) {
      out.terminate();
      return {false, out.length()};
    }
  }
  out.terminate();
  return {true, out.length()};
}

}  // namespace ko::logger

extern "C" {

KO_API int log_msg_format(char *buffer, size_t size, const char *format, const ko_log_msg_t *msg) {
  if (format == nullptr || msg == nullptr) return -1;
  if (buffer != nullptr && size == 0) return -1;
  const ko::logger::FormatResult r = ko::logger::format_line(buffer, size, format, msg);
  if (!r.fits || r.length > INT_MAX) return -1;
  return static_cast<int>(r.length);
}

KO_API const char *log_process_name(void) {
  static char name[ko::logger::kProcessNameSize];
  static std::once_flag once;
  std::call_once(once, [] {
    char path[4097];
    if (!ko::logger::executable_path(path, sizeof(path))) return;
    const char *base = path;
    for (const char *c = path; *c != '\0'; ++c)
      if (ko::logger::is_path_separator(*c)) base = c + 1;
    std::size_t n = std::strcspn(base, ".");
    if (n >= sizeof(name)) n = sizeof(name) - 1;
    std::memcpy(name, base, n);
    name[n] = '\0';
  });
  return name;
}

}  // extern "C"
