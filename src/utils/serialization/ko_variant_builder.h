// Turns one complete MessagePack object into a variant by one of the three
// readings. The object's bytes have been framed and bounded already
// (ko_msgpack_framer.h); the builder still checks every length against the
// bytes it was given, so it never reads outside them.
#ifndef KO_VARIANT_BUILDER_H
#define KO_VARIANT_BUILDER_H

#include <cstddef>
#include <cstdint>

#include "ko/ko_deserializer.h"
#include "ko_msgpack_framer.h"
#include "ko_msgpack_item.h"

namespace ko::msgpack {

enum class Reading { Typed, Network, Legacy };

class VariantBuilder {
 public:
  // last_put is the length the network reading compares with; expander is
  // offered every str of the typed reading.
  VariantBuilder(Reading reading, ko_deserializer_expand_cb expander, size_t last_put)
      : reading_(reading), expander_(expander), last_put_(last_put) {}

  // Builds the object held in [data, data + size). On success *variant holds
  // the new variant; otherwise it is untouched and nothing built is left.
  int build(const uint8_t *data, size_t size, ko_variant_t **variant);

  // Builds the object that starts at data in the same walk that finds its
  // end, when all of it lies in the avail bytes there and it stays within
  // limits (and well within their depth): then KO_OK, *variant and its
  // length in *size. Any other answer (bytes missing, a limit reached, an
  // item that is not MessagePack, a value the reading refuses) leaves
  // nothing built and tells nothing more: the caller frames the bytes first
  // and builds again, which gives the exact answer.
  int build_prefix(const uint8_t *data, size_t avail, const Limits &limits, ko_variant_t **variant,
                   size_t *size);

 private:
  int next(Item *it);
  int value(ko_variant_t **out, size_t depth);
  int skip_children(const Item &it, size_t depth);
  int str(const Item &it, ko_variant_t **out);
  int legacy_str(const Item &it, ko_variant_t **out);
  int array(const Item &it, ko_variant_t **out, size_t depth);
  int map(const Item &it, ko_variant_t **out, size_t depth);
  int entry(ko_table_t *table, size_t depth);
  int legacy_entry(ko_table_t *table, size_t depth);

  Reading reading_;
  ko_deserializer_expand_cb expander_;
  size_t last_put_;
  const uint8_t *cur_ = nullptr;
  const uint8_t *end_ = nullptr;
  const uint8_t *payload_ = nullptr;  // payload of the item next() read last
  // Bounds of build_prefix's walk, which no framer has checked before.
  const Limits *limits_ = nullptr;
  const uint8_t *start_ = nullptr;
  uint64_t values_ = 0;
};

}  // namespace ko::msgpack

#endif  // KO_VARIANT_BUILDER_H
