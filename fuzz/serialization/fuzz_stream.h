// Shared driver of the deserializer fuzz targets: the input is put in
// chunks whose sizes come from its first bytes, and after every put all
// available objects are taken with one reading. Any answer outside the
// reader's contract, or a typed result that does not survive a second trip
// through the serializer, stops the run.
#ifndef KO_FUZZ_STREAM_H
#define KO_FUZZ_STREAM_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"

namespace kofuzz {

using get_next_fn = int (*)(ko_deserializer_t *, ko_variant_t **);

inline void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The serializer's bytes for v; empty when v cannot be written.
inline std::string encode(const ko_variant_t *v) {
  ko_serializer_t *s = nullptr;
  check(ko_serializer_create(&s) == KO_OK);
  std::string out;
  if (ko_serializer_add_variant(s, v) == KO_OK) {
    const char *data = nullptr;
    size_t size = 0;
    check(ko_serializer_get(s, &data, &size) == KO_OK);
    out.assign(data, size);
  }
  ko_serializer_destroy(s);
  return out;
}

// Typed results written again and read again give the same bytes.
inline void check_round_trip(const ko_variant_t *v) {
  const std::string first = encode(v);
  check(!first.empty());
  ko_deserializer_t *d = nullptr;
  check(ko_deserializer_create(&d) == KO_OK);
  check(ko_deserializer_put(d, first.data(), first.size()) == KO_OK);
  ko_variant_t *again = nullptr;
  check(ko_deserializer_get_next(d, &again) == KO_OK);
  ko_variant_t *none = nullptr;
  check(ko_deserializer_get_next(d, &none) == KO_ERROR_DESERIALIZE_NO_DATA && none == nullptr);
  ko_deserializer_destroy(d);
  check(encode(again) == first);
  ko_variant_release(again);
}

inline void run(const uint8_t *data, size_t size, get_next_fn get_next, bool round_trip) {
  if (size < 2) {
    return;
  }
  // Chunk sizes 1 to 64 cycle through the pattern of the first two bytes.
  const uint8_t pattern[2] = {data[0], data[1]};
  data += 2;
  size -= 2;

  ko_deserializer_t *d = nullptr;
  check(ko_deserializer_create(&d) == KO_OK);
  // Inputs of many tiny objects would spend their time on the trips; the
  // first ones show what a trip can show.
  unsigned trips = 32;
  size_t offset = 0;
  for (unsigned turn = 0; offset < size; ++turn) {
    size_t chunk = 1 + (pattern[turn % 2] >> (turn % 3)) % 64;
    if (chunk > size - offset) {
      chunk = size - offset;
    }
    check(ko_deserializer_put(d, data + offset, chunk) == KO_OK);
    offset += chunk;
    for (;;) {
      ko_variant_t *v = nullptr;
      const int rc = get_next(d, &v);
      check((rc == KO_OK) == (v != nullptr));
      if (rc == KO_OK) {
        if (round_trip && trips > 0) {
          --trips;
          check_round_trip(v);
        }
        ko_variant_release(v);
        continue;
      }
      check(rc == KO_ERROR_DESERIALIZE_FAILED || rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA ||
            rc == KO_ERROR_DESERIALIZE_NO_DATA || rc == KO_ERROR_INTERNAL);
      if (rc == KO_ERROR_INTERNAL) {
        // An unreadable stream stays so until reset, then reads again.
        check(get_next(d, &v) == KO_ERROR_INTERNAL && v == nullptr);
        check(ko_deserializer_reset(d) == KO_OK);
        check(get_next(d, &v) == KO_ERROR_DESERIALIZE_NO_DATA);
        break;
      }
      if (rc != KO_ERROR_DESERIALIZE_FAILED) {
        break;
      }
    }
  }
  ko_deserializer_destroy(d);
}

}  // namespace kofuzz

#endif  // KO_FUZZ_STREAM_H
