// Streaming MessagePack reader: buffers the bytes put, frames one object at
// a time with a bounded scan, and builds a variant from each complete one.

#include "ko/ko_deserializer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ko_deserializer_space.h"
#include "ko_msgpack_framer.h"
#include "ko_variant_builder.h"

namespace {

using ko::msgpack::Framer;
using ko::msgpack::FrameStatus;
using ko::msgpack::Reading;

constexpr ko::msgpack::Limits kLimits{KO_DESERIALIZER_MAX_OBJECT_SIZE, KO_DESERIALIZER_MAX_VALUES,
                                      KO_DESERIALIZER_MAX_DEPTH};
constexpr size_t kInitialBuffer = 1024;
// Storage kept once everything buffered has been read; a larger buffer left
// by one big object is given back.
constexpr size_t kKeptBuffer = 1024 * 1024;
// No room given for receiving is smaller: a stream of small packets then
// reads many at once.
constexpr size_t kMinSpace = 4096;
// Nor larger than a read needs: the room is made part of the buffer's size,
// which costs in proportion to it, so a large partial object already held
// does not make every later read pay for all its spare storage.
constexpr size_t kMaxSpace = 256 * 1024;

// Bytes that are about to be written over are not cleared first: growing
// the buffer for a receive leaves the new bytes as they are.
template <typename T>
struct uninitialized_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  uninitialized_allocator() noexcept = default;
  template <typename U>
  uninitialized_allocator(const uninitialized_allocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

using byte_buffer = std::vector<uint8_t, uninitialized_allocator<uint8_t>>;
constexpr size_t kNoSpace = SIZE_MAX;

}  // namespace

struct ko_deserializer_s {
  ko_deserializer_s() : framer(kLimits) { bytes.reserve(kInitialBuffer); }

  byte_buffer bytes;  // put and not yet consumed from offset start on
  size_t start = 0;
  size_t space_at = kNoSpace;  // while room is given for receiving: where it starts
  Framer framer;               // scan state of the object at start
  size_t last_put = 0;         // length of the latest non-empty put
  bool usable = true;          // false after a failed reset
  bool unreadable = false;     // the stream holds no MessagePack
};

namespace {

void release_storage(byte_buffer &bytes) {
  byte_buffer().swap(bytes);
}

// Gives up room handed out for receiving and not filled.
void drop_space(ko_deserializer_t *d) {
  if (d->space_at == kNoSpace) return;
  d->bytes.resize(d->space_at);
  d->space_at = kNoSpace;
}

// Moves the bytes not yet consumed to the front, before more are added.
void compact(ko_deserializer_t *d) {
  if (d->start == 0) return;
  d->bytes.erase(d->bytes.begin(), d->bytes.begin() + static_cast<ptrdiff_t>(d->start));
  d->start = 0;
}

void consume(ko_deserializer_t *d, size_t size) {
  d->framer.reset();
  d->start += size;
  if (d->start == d->bytes.size()) {
    d->start = 0;
    d->bytes.clear();
    if (d->bytes.capacity() > kKeptBuffer) {
      release_storage(d->bytes);
    }
  }
}

int get_next(ko_deserializer_t *d, ko_variant_t **variant, Reading reading,
             ko_deserializer_expand_cb expander) {
  if (d == nullptr || variant == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  *variant = nullptr;
  if (!d->usable) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  drop_space(d);
  if (d->unreadable) {
    return KO_ERROR_INTERNAL;
  }
  if (d->start == d->bytes.size()) {
    return KO_ERROR_DESERIALIZE_NO_DATA;
  }
  const uint8_t *object = d->bytes.data() + d->start;
  const size_t avail = d->bytes.size() - d->start;
  size_t size = 0;
  ko::msgpack::VariantBuilder builder(reading, expander, d->last_put);
  // Most objects are whole when first asked for: they are built in the walk
  // that finds their end. Anything else (an object still arriving, or one
  // that turns out unreadable) is framed and built as below, which alone
  // decides the answer. With an expander every str would be offered twice.
  if (expander == nullptr && !d->framer.started() &&
      builder.build_prefix(object, avail, kLimits, variant, &size) == KO_OK) {
    consume(d, size);
    return KO_OK;
  }
  switch (d->framer.scan(object, avail, &size)) {
    case FrameStatus::Complete:
      break;
    case FrameStatus::NeedMore:
      return KO_ERROR_DESERIALIZE_NEED_MORE_DATA;
    case FrameStatus::Invalid:
    case FrameStatus::TooLarge:
      // No object boundary can be found past this point: the stream stays
      // unreadable until the caller resets it.
      d->unreadable = true;
      d->start = 0;
      release_storage(d->bytes);
      d->framer.reset();
      return KO_ERROR_INTERNAL;
  }
  const int rc = builder.build(object, size, variant);
  consume(d, size);
  return rc == KO_OK ? KO_OK : KO_ERROR_DESERIALIZE_FAILED;
}

}  // namespace

extern "C" {

KO_API int ko_deserializer_create(ko_deserializer_t **deserializer) {
  if (deserializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  *deserializer = nullptr;
  try {
    *deserializer = new ko_deserializer_t;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API int ko_deserializer_destroy(ko_deserializer_t *deserializer) {
  if (deserializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  delete deserializer;
  return KO_OK;
}

KO_API int ko_deserializer_put(ko_deserializer_t *deserializer, const void *data, size_t len) {
  if (deserializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  if (len == 0) {
    return KO_OK;
  }
  if (data == nullptr || !deserializer->usable) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_deserializer_t *d = deserializer;
  drop_space(d);
  d->last_put = len;
  if (d->unreadable) {
    return KO_OK;  // dropped: nothing can be read before a reset
  }
  const auto *p = static_cast<const uint8_t *>(data);
  try {
    compact(d);
    d->bytes.insert(d->bytes.end(), p, p + len);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API int ko_deserializer_reset(ko_deserializer_t *deserializer) {
  if (deserializer == nullptr || !deserializer->usable) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_deserializer_t *d = deserializer;
  d->space_at = kNoSpace;
  d->start = 0;
  d->framer.reset();
  d->unreadable = false;
  // Storage of a usual size is kept: a connection resets its reader after
  // every packet, and growing it again for each large one costs copies.
  if (d->bytes.capacity() >= kInitialBuffer && d->bytes.capacity() <= kKeptBuffer) {
    d->bytes.clear();
    return KO_OK;
  }
  release_storage(d->bytes);
  try {
    d->bytes.reserve(kInitialBuffer);
  } catch (const std::bad_alloc &) {
    d->usable = false;
    return KO_ERROR_INTERNAL;
  }
  return KO_OK;
}

KO_API int ko_deserializer_receive_space(ko_deserializer_t *deserializer, size_t min_size,
                                         void **space, size_t *size) {
  if (deserializer == nullptr || space == nullptr || size == nullptr || !deserializer->usable) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_deserializer_t *d = deserializer;
  drop_space(d);
  if (min_size < kMinSpace) {
    min_size = kMinSpace;
  }
  try {
    compact(d);
    const size_t held = d->bytes.size();
    if (min_size > d->bytes.max_size() - held) {
      return KO_ERROR_NO_MEMORY;
    }
    // Growing doubles the storage, so a large packet needs few growths the
    // first time and none once the kept storage fits it.
    if (d->bytes.capacity() - held < min_size) {
      d->bytes.reserve(std::max(held + min_size, 2 * d->bytes.capacity()));
    }
    d->bytes.resize(held + std::min(d->bytes.capacity() - held, std::max(min_size, kMaxSpace)));
    d->space_at = held;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    return KO_ERROR_NO_MEMORY;
  }
  *space = d->bytes.data() + d->space_at;
  *size = d->bytes.size() - d->space_at;
  return KO_OK;
}

KO_API int ko_deserializer_received(ko_deserializer_t *deserializer, size_t len) {
  if (deserializer == nullptr || deserializer->space_at == kNoSpace ||
      len > deserializer->bytes.size() - deserializer->space_at) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_deserializer_t *d = deserializer;
  const size_t held = d->space_at;
  d->space_at = kNoSpace;
  // As a put of those bytes: an empty one changes nothing, and bytes of a
  // stream that cannot be read are dropped.
  if (len != 0) {
    d->last_put = len;
  }
  d->bytes.resize(len == 0 || d->unreadable ? held : held + len);
  return KO_OK;
}

KO_API int ko_deserializer_get_next(ko_deserializer_t *deserializer, ko_variant_t **variant) {
  return get_next(deserializer, variant, Reading::Typed, nullptr);
}

KO_API int ko_deserializer_get_next_macro_expanded(ko_deserializer_t *deserializer,
                                                   ko_variant_t **variant,
                                                   ko_deserializer_expand_cb expander) {
  if (expander == nullptr) {
    if (variant != nullptr) {
      *variant = nullptr;
    }
    return KO_ERROR_BAD_ARGUMENT;
  }
  return get_next(deserializer, variant, Reading::Typed, expander);
}

KO_API int ko_deserializer_network_get_next(ko_deserializer_t *deserializer,
                                            ko_variant_t **variant) {
  return get_next(deserializer, variant, Reading::Network, nullptr);
}

KO_API int ko_deserializer_get_next_legacy(ko_deserializer_t *deserializer,
                                           ko_variant_t **variant) {
  return get_next(deserializer, variant, Reading::Legacy, nullptr);
}

KO_API int ko_deserializer_get_next_macro_expanded_legacy(ko_deserializer_t *deserializer,
                                                          ko_variant_t **variant,
                                                          ko_deserializer_expand_cb expander) {
  if (expander == nullptr) {
    if (variant != nullptr) {
      *variant = nullptr;
    }
    return KO_ERROR_BAD_ARGUMENT;
  }
  return get_next(deserializer, variant, Reading::Legacy, nullptr);
}

}  // extern "C"
