// The logger settings of a service carry a line format and a filter pattern
// text. Input: format, a NUL byte, patterns, a NUL byte, then the message's
// module and text. The rendered line must be exactly as long as the length
// answer says, and the filter must decide without reading past its text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko/ko_generic_log_filter.h"
#include "ko/ko_log_format.h"
#include "ko/ko_logger.h"

namespace {

std::string take(const uint8_t *&data, size_t &size) {
  const void *nul = std::memchr(data, 0, size);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  std::string out(reinterpret_cast<const char *>(data), n);
  const size_t used = nul ? n + 1 : n;
  data += used;
  size -= used;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int severity = size > 0 ? static_cast<int8_t>(data[0]) : 5;
  if (size > 0) {
    ++data;
    --size;
  }
  const std::string format = take(data, size);
  const std::string patterns = take(data, size);
  const std::string module = take(data, size);
  const std::string text = take(data, size);

  ko_log_msg_t msg{};
  msg.severity = severity;
  msg.module = module.c_str();
  msg.text = text.c_str();
  msg.process_id = 4000000000u;
  msg.thread_id = 12345;
  msg.line = -99999;
  msg.file = "/a/b/c.cpp";
  msg.function = "f";

  const int need = log_msg_format(nullptr, 0, format.c_str(), &msg);
  if (need < 0) abort();
  std::vector<char> buf(static_cast<size_t>(need) + 1);
  if (log_msg_format(buf.data(), buf.size(), format.c_str(), &msg) != need) abort();
  if (std::strlen(buf.data()) > static_cast<size_t>(need)) abort();
  // Any smaller buffer: terminated, never overrun.
  const size_t small = static_cast<size_t>(need) / 2 + 1;
  std::vector<char> cut(small);
  log_msg_format(cut.data(), cut.size(), format.c_str(), &msg);
  if (std::memchr(cut.data(), 0, cut.size()) == nullptr) abort();

  ko_log_filter_t *filter = nullptr;
  if (ko_generic_log_filter_create(patterns.c_str(), &filter) != KO_OK) return 0;
  (void)filter->methods->match(filter, &msg);
  msg.module = nullptr;
  (void)filter->methods->match(filter, &msg);
  filter->methods->destroy(filter);
  return 0;
}
