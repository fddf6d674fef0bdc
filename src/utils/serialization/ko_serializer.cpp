// MessagePack writer for variants over msgpack-c's growing buffer.

#include "ko/ko_serializer.h"

#include "ko/ko_deserializer.h"

#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace direct {

// Appends to the buffer in place while it has room; growing goes through
// msgpack-c's own write, which starts at 8192 bytes and doubles.
inline int append_bytes(msgpack_sbuffer *buffer, const char *data, size_t len) {
  // An empty body may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len == 0) {
    return 0;
  }
  // size never exceeds alloc, so the subtraction cannot wrap. A fresh buffer has both at 0, which
  // sends its first write to msgpack_sbuffer_write for storage.
  if (buffer->alloc - buffer->size >= len) {
    std::memcpy(buffer->data + buffer->size, data, len);
    buffer->size += len;
    return 0;
  }
  return msgpack_sbuffer_write(buffer, data, len);
}

// msgpack-c's packing routines, instantiated over the buffer itself rather
// than over a packer and its write callback, so that every small write is
// inlined. The forms written are msgpack-c's own.
#define msgpack_pack_inline_func(name) static inline int msgpack_pack##name
#define msgpack_pack_inline_func_cint(name) static inline int msgpack_pack##name
#define msgpack_pack_inline_func_fixint(name) static inline int msgpack_pack_fix##name
#define msgpack_pack_user msgpack_sbuffer *
// The return leaves the packing routine itself, so the result of append_bytes becomes the
// routine's own: 0 when written, nonzero when the buffer could not grow.
#define msgpack_pack_append_buffer(user, buf, len) \
  return append_bytes(user, reinterpret_cast<const char *>(buf), len)
#include <msgpack/pack_template.h>

}  // namespace direct

static_assert(KO_SERIALIZER_MAX_DEPTH == KO_DESERIALIZER_MAX_DEPTH,
              "what is written must be readable");

// Storage a reset keeps for the next objects.
constexpr size_t kKeptBuffer = 1024 * 1024;

struct ko_serializer_s {
  msgpack_sbuffer buffer;  // grows from 8192 bytes by doubling
};

namespace {

using Out = msgpack_sbuffer;

// Write failures mean the buffer could not grow.
inline int written(int write_result) {
  return write_result == 0 ? KO_OK : KO_ERROR_INTERNAL;
}

// Declared ahead because the container visitors below call back into it. depth is the number of
// containers around the variant, 0 for the one handed in by the caller.
int encode(Out *pk, const ko_variant_t *variant, int depth);

// The text of a string variant ends at its first NUL.
int encode_bytes(Out *pk, const ko_variant_t *variant, bool text) {
  const unsigned char *data = nullptr;
  size_t size = 0;
  int rc = ko_variant_get_raw(variant, &data, &size);
  if (rc != KO_OK) {
    return rc;
  }
  if (text) {
    // Only the part before the NUL is written: the five bytes "ab\0cd" give size 2 and go out as
    // a2 61 62. The size test keeps a null data pointer away from memchr.
    const void *nul = size != 0 ? std::memchr(data, 0, size) : nullptr;
    if (nul != nullptr) {
      size = static_cast<size_t>(static_cast<const unsigned char *>(nul) - data);
    }
    // The header declares the length, so the size must be final here and the body must be exactly
    // that long.
    if (direct::msgpack_pack_str(pk, size) != 0) {
      return KO_ERROR_INTERNAL;
    }
    return written(direct::msgpack_pack_str_body(pk, data, size));
  }
  // Raw data keeps its full size, NUL bytes included, and goes out as bin, which keeps it distinct
  // from text for a reader.
  if (direct::msgpack_pack_bin(pk, size) != 0) {
    return KO_ERROR_INTERNAL;
  }
  return written(direct::msgpack_pack_bin_body(pk, data, size));
}

// Carries the encoder's state through the void pointer of the foreach callbacks. depth is already
// that of the elements, and rc keeps the visitor's own error for encode_container to return.
struct Walk {
  Out *pk;
  int depth;
  int rc;
};

// The index is ignored because array elements are identified by position alone. An error is both
// stored in the walk and signalled through stop, so that no further elements are written after it.
int encode_element(size_t, ko_variant_t *element, void *cb_data, ko_bool_t *stop) {
  auto *walk = static_cast<Walk *>(cb_data);
  walk->rc = encode(walk->pk, element, walk->depth);
  *stop = walk->rc != KO_OK;
  return walk->rc;
}

// Writes the key as a str and then its value, the order a map entry needs. The value is not
// encoded when either part of the key fails.
int encode_entry(const char *key, ko_variant_t *value, void *cb_data, ko_bool_t *stop) {
  auto *walk = static_cast<Walk *>(cb_data);
  const size_t len = std::strlen(key);
  walk->rc = direct::msgpack_pack_str(walk->pk, len) != 0 ||
                     direct::msgpack_pack_str_body(walk->pk, key, len) != 0
                 ? KO_ERROR_INTERNAL
                 : encode(walk->pk, value, walk->depth);
  *stop = walk->rc != KO_OK;
  return walk->rc;
}

// The header, then every element by the container's own walk: arrays from
// index 1, tables in ascending byte order of their keys.
template <typename Container, auto Get, auto Size, auto Foreach, auto Release, auto Header,
          auto Visit>
int encode_container(Out *pk, const ko_variant_t *variant, int depth) {
  // Nothing is held if Get fails, hence the early return. Once it succeeds, every path runs on to
  // the single Release at the end, so errors in between are kept in rc rather than returned.
  Container *container = nullptr;
  int rc = Get(variant, &container);
  if (rc != KO_OK) {
    return rc;
  }
  size_t count = 0;
  rc = Size(container, &count);
  if (rc == KO_OK) {
    // MessagePack has no array or map header with a count above 32 bits. The count goes out before
    // the elements, so the walk must then visit exactly that many.
    rc = count > UINT32_MAX ? KO_ERROR_BAD_ARGUMENT : written(Header(pk, count));
  }
  // An empty container is complete with its header, 90 for an array or 80 for a map.
  if (rc == KO_OK && count > 0) {
    Walk walk{pk, depth, KO_OK};
    rc = Foreach(container, Visit, &walk);
    // The visitor's error takes precedence over whatever the foreach call reports for a walk that
    // was stopped.
    if (walk.rc != KO_OK) {
      rc = walk.rc;
    }
  }
  Release(container);
  return rc;
}

int encode_array(Out *pk, const ko_variant_t *variant, int depth) {
  return encode_container<ko_array_t, ko_variant_get_array, ko_array_size, ko_array_foreach,
                          ko_array_release, direct::msgpack_pack_array, encode_element>(pk, variant,
                                                                                        depth);
}

// The map header counts entries, not items: two entries give 82 followed by four items.
int encode_table(Out *pk, const ko_variant_t *variant, int depth) {
  return encode_container<ko_table_t, ko_variant_get_table, ko_table_size, ko_table_foreach,
                          ko_table_release, direct::msgpack_pack_map, encode_entry>(pk, variant,
                                                                                    depth);
}

// T is named by the caller and must be the type the getter stores through its pointer. A failed
// getter leaves the buffer as it was.
template <typename T, typename Getter, typename Packer>
int encode_scalar(Out *pk, const ko_variant_t *variant, Getter get, Packer pack) {
  T value{};
  const int rc = get(variant, &value);
  return rc != KO_OK ? rc : written(pack(pk, value));
}

// Dispatches on the variant's type. Containers recurse through encode_container and a visitor back
// to here, one depth further each time.
int encode(Out *pk, const ko_variant_t *variant, int depth) {
  ko_vartype_t type = KO_VARTYPE_NULL;
  int rc = ko_variant_get_type(variant, &type);
  if (rc != KO_OK) {
    return rc;
  }
  switch (type) {
    case KO_VARTYPE_NULL:
      return written(direct::msgpack_pack_nil(pk));
    case KO_VARTYPE_BOOL: {
      ko_bool_t value = 0;
      rc = ko_variant_get_bool(variant, &value);
      if (rc != KO_OK) {
        return rc;
      }
      return written(value ? direct::msgpack_pack_true(pk) : direct::msgpack_pack_false(pk));
    }
    // The integer packers choose the shortest form for the value, so the variant's width is not
    // kept: 5 is the single byte 05 from any integer type, and a uint16 or uint64 of 300 is cd 01
    // 2c.
    case KO_VARTYPE_UINT8:
      return encode_scalar<uint8_t>(pk, variant, ko_variant_get_uint8, direct::msgpack_pack_uint8);
    case KO_VARTYPE_UINT16:
      return encode_scalar<uint16_t>(pk, variant, ko_variant_get_uint16,
                                     direct::msgpack_pack_uint16);
    case KO_VARTYPE_UINT32:
      return encode_scalar<uint32_t>(pk, variant, ko_variant_get_uint32,
                                     direct::msgpack_pack_uint32);
    case KO_VARTYPE_UINT64:
      return encode_scalar<uint64_t>(pk, variant, ko_variant_get_uint64,
                                     direct::msgpack_pack_uint64);
    case KO_VARTYPE_INT8:
      return encode_scalar<int8_t>(pk, variant, ko_variant_get_int8, direct::msgpack_pack_int8);
    case KO_VARTYPE_INT16:
      return encode_scalar<int16_t>(pk, variant, ko_variant_get_int16, direct::msgpack_pack_int16);
    case KO_VARTYPE_INT32:
      return encode_scalar<int32_t>(pk, variant, ko_variant_get_int32, direct::msgpack_pack_int32);
    case KO_VARTYPE_INT64:
      return encode_scalar<int64_t>(pk, variant, ko_variant_get_int64, direct::msgpack_pack_int64);
    case KO_VARTYPE_DOUBLE:
      return encode_scalar<double>(pk, variant, ko_variant_get_double, direct::msgpack_pack_double);
    case KO_VARTYPE_FLOAT:
      return encode_scalar<float>(pk, variant, ko_variant_get_float, direct::msgpack_pack_float);
    case KO_VARTYPE_STRING:
      return encode_bytes(pk, variant, true);
    case KO_VARTYPE_RAW:
      return encode_bytes(pk, variant, false);
    case KO_VARTYPE_ARRAY:
    case KO_VARTYPE_TABLE:
      // A reference cycle would otherwise recurse until the stack ends; and
      // nothing deeper than the reader's bound could be read back.
      if (depth >= KO_SERIALIZER_MAX_DEPTH) {
        // The outermost container arrives with depth 0, so exactly KO_SERIALIZER_MAX_DEPTH nested
        // ones pass and the next is refused.
        return KO_ERROR_BAD_ARGUMENT;
      }
      return type == KO_VARTYPE_ARRAY ? encode_array(pk, variant, depth + 1)
                                      : encode_table(pk, variant, depth + 1);
    default:
      return KO_OK;  // no variant carries another type code
  }
}

// Only zeroes the buffer's fields; storage is first allocated by the first write.
void start(ko_serializer_t *s) {
  msgpack_sbuffer_init(&s->buffer);
}

}  // namespace

extern "C" {

KO_API int ko_serializer_create(ko_serializer_t **serializer) {
  if (serializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  *serializer = nullptr;
  // The nothrow form turns a failed allocation into an error code, as no exception may leave
  // through the C interface.
  auto *s = new (std::nothrow) ko_serializer_t;
  if (s == nullptr) {
    return KO_ERROR_NO_MEMORY;
  }
  start(s);
  *serializer = s;
  return KO_OK;
}

KO_API int ko_serializer_destroy(ko_serializer_t *serializer) {
  if (serializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  // The buffer's storage is a C allocation that deleting the struct would not free.
  msgpack_sbuffer_destroy(&serializer->buffer);
  delete serializer;
  return KO_OK;
}

// Appends to what is already there, so several variants added in turn form a stream of objects,
// one directly after another.
KO_API int ko_serializer_add_variant(ko_serializer_t *serializer, const ko_variant_t *variant) {
  if (serializer == nullptr || variant == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return encode(&serializer->buffer, variant, 0);
}

// Hands out the buffer itself, not a copy: the pointer holds only until the next add, reset or
// destroy. With nothing written it is null, even if a reset kept storage.
KO_API int ko_serializer_get(const ko_serializer_t *serializer, const char **data, size_t *size) {
  if (serializer == nullptr || data == nullptr || size == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  *size = serializer->buffer.size;
  *data = *size != 0 ? serializer->buffer.data : nullptr;
  return KO_OK;
}

KO_API int ko_serializer_length(const ko_serializer_t *serializer, size_t *size) {
  if (serializer == nullptr || size == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  *size = serializer->buffer.size;
  return KO_OK;
}

KO_API int ko_serializer_reset(ko_serializer_t *serializer) {
  if (serializer == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  // The storage is kept for the next objects (a connection writes one packet
  // after another), unless one large object left it larger than that.
  if (serializer->buffer.alloc <= kKeptBuffer) {
    // Only the size goes back to 0. Doubling from 8192 bytes reaches 1 MiB exactly, so a buffer of
    // that size is still kept, while one of 2 MiB is freed below.
    serializer->buffer.size = 0;
    return KO_OK;
  }
  msgpack_sbuffer_destroy(&serializer->buffer);
  // Needed after the destroy, which frees the storage but leaves the fields as they were: the next
  // append would otherwise write into freed memory.
  start(serializer);
  return KO_OK;
}

}  // extern "C"
