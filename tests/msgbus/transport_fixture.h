// Helpers of the bus transport tests: owning handles, a logger that keeps
// its lines and a consumer that records what it is given.
#ifndef KO_TESTS_MSGBUS_TRANSPORT_FIXTURE_H
#define KO_TESTS_MSGBUS_TRANSPORT_FIXTURE_H

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/msgbus/ko_message_internal.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"
#include "ko/ko_message_router.h"
#include "support/handle.h"

namespace kotest {

using Variant = ko_test::Handle<ko_variant_t, ko_variant_release>;
using Array = ko_test::Handle<ko_array_t, ko_array_release>;
using Table = ko_test::Handle<ko_table_t, ko_table_release>;
using Message = ko_test::Handle<ko_message_t, ko_message_release>;

inline Message new_message() {
  ko_message_t *m = nullptr;
  ko_message_create(&m);
  return Message(m);
}

// The length comes from strlen, so the text must not be null and ends at its first zero byte. Use
// raw() for data with zeros inside.
inline Variant str(const char *s) {
  ko_variant_t *v = nullptr;
  ko_variant_create_from_string(s, std::strlen(s), &v);
  return Variant(v);
}

inline Variant u8(uint8_t x) {
  ko_variant_t *v = nullptr;
  ko_variant_create_from_uint8(x, &v);
  return Variant(v);
}

inline Variant raw(const void *data, size_t n) {
  ko_variant_t *v = nullptr;
  ko_variant_create_from_raw(data, n, &v);
  return Variant(v);
}

// An array variant of the given elements (each pushed with a reference).
inline Variant array_of(std::initializer_list<ko_variant_t *> elements) {
  ko_array_t *a = nullptr;
  ko_array_create(&a);
  for (ko_variant_t *e : elements) ko_array_push(a, e);
  ko_variant_t *v = nullptr;
  ko_variant_create_from_array(a, &v);
  // The variant keeps the array alive from here on, so the local reference is dropped and
  // releasing the returned handle frees the whole chain. empty_table() follows the same pattern.
  ko_array_release(a);
  return Variant(v);
}

inline Variant empty_table() {
  ko_table_t *t = nullptr;
  ko_table_create(&t);
  ko_variant_t *v = nullptr;
  ko_variant_create_from_table(t, &v);
  ko_table_release(t);
  return Variant(v);
}

// The bytes are copied, so the result stays valid after the variant is released. A variant that is
// not raw gives an empty vector, the same answer as raw data of size zero.
inline std::vector<unsigned char> raw_bytes(const ko_variant_t *v) {
  const unsigned char *data = nullptr;
  size_t size = 0;
  if (ko_variant_get_raw(v, &data, &size) != KO_OK) return {};
  return std::vector<unsigned char>(data, data + size);
}

// Both the array and the element arrive with a reference of their own. The array's is dropped here
// and the element's passes to the returned handle. A variant that holds no array gives a null
// handle.
inline Variant element(const ko_variant_t *array_variant, size_t index) {
  ko_array_t *a = nullptr;
  if (ko_variant_get_array(array_variant, &a) != KO_OK) return nullptr;
  ko_variant_t *e = nullptr;
  ko_array_get_element_at(a, index, &e);
  ko_array_release(a);
  return Variant(e);
}

// Zero means either an empty array or a variant that is no array at all.
inline size_t array_size(const ko_variant_t *array_variant) {
  ko_array_t *a = nullptr;
  if (ko_variant_get_array(array_variant, &a) != KO_OK) return 0;
  size_t n = 0;
  ko_array_size(a, &n);
  ko_array_release(a);
  return n;
}

// A logger that keeps every line; not reference counted.
struct CaptureLogger {
  // This must stay the first member: the log callback casts the logger pointer straight back to
  // CaptureLogger, without adjusting for an offset.
  ko_logger_t base{};
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;

  CaptureLogger() {
    // One table serves all instances and lives to the end of the program. The lambdas capture
    // nothing, which is what lets them convert to plain function pointers.
    static const ko_logger_methods_t methods = {
        [](ko_logger_t *l, ko_log_msg_t *msg) {
          auto *self = reinterpret_cast<CaptureLogger *>(l);
          std::lock_guard<std::mutex> lock(self->mutex);
          // A line with wide or null text is stored as an empty string with its severity, so it
          // still counts in lines.
          self->lines.emplace_back(msg->severity, msg->text != nullptr && !msg->wide
                                                      ? static_cast<const char *>(msg->text)
                                                      : "");
          return 0;
        },
        [](ko_logger_t *) {}, nullptr, nullptr};
    base.methods = &methods;
    base.ref_count = -1;
  }
  ko_logger_t *get() { return &base; }
  // The severity must match exactly, the text just in part. An empty part matches any line of that
  // severity.
  bool has(int severity, const std::string &part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &[sev, text] : lines)
      if (sev == severity && text.find(part) != std::string::npos) return true;
    return false;
  }
};

// A consumer that records the messages it is given (with a reference each)
// and runs an optional hook after recording.
struct Recorder {
  ko_message_consumer_t base{};
  // Messages in order of arrival. A null delivery is kept as null and is included in count().
  std::vector<ko_message_t *> got;
  std::function<void(ko_message_t *)> hook;
  int destroyed = 0;

  Recorder() {
    static const ko_message_consumer_ops_t ops = {
        [](ko_message_consumer_t *c, ko_message_t *m) {
          auto *self = static_cast<Recorder *>(c->owner);
          // The reference is taken before the hook runs, so the message outlives both the hook and
          // the sender's own release. The destructor gives it back.
          if (m != nullptr) ko_message_add_ref(m);
          self->got.push_back(m);
          // The message is already recorded at this point, so a hook that calls count() sees it
          // included.
          if (self->hook) self->hook(m);
          return 0;
        },
        [](ko_message_consumer_t *c) { static_cast<Recorder *>(c->owner)->destroyed++; }};
    base.ops = &ops;
    base.ref_count = 1;
    // The callbacks find the recorder through this pointer, so the object must stay at its
    // address. A copy would point back at the original and release the same messages a second
    // time.
    base.owner = this;
  }
  ~Recorder() {
    for (ko_message_t *m : got)
      if (m != nullptr) ko_message_release(m);
  }
  ko_message_consumer_t *consumer() { return &base; }
  int count() const { return static_cast<int>(got.size()); }
};

}  // namespace kotest

#endif  // KO_TESTS_MSGBUS_TRANSPORT_FIXTURE_H
