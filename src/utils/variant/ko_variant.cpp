// Variants: immutable, reference-counted values of 16 types. Beside its type
// every variant carries an accept mask, the set of typed getters that may read
// it, so a reader can ask for the width it wants and succeed whenever the
// stored value fits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>

#include "ko/ko_text_conversion.h"
#include "utils/common/ko_vartype_traits.h"
#include "utils/variant/ko_variant_adopt.h"
#include "utils/variant/ko_variant_internal.h"

namespace {

using namespace ko::variant_detail;

// Makes a variant with one reference and lets `fill` store its value.
template <typename Fill>
int create_variant(std::uint16_t type, std::uint16_t accept, ko_variant_t **out, Fill fill) {
  // Whatever can fail comes before fill runs, so a fill that takes a reference never has to give
  // it back, and *out is written only for a finished variant.
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  void *memory = node_alloc(sizeof(ko_variant_s));
  if (memory == nullptr) return KO_ERROR_NO_MEMORY;
  auto *variant = new (memory) ko_variant_s;
  // Clears the whole 64-bit slot first, because fill may store a narrower member or, for the null
  // type, nothing.
  variant->value.bits = 0;
  // Relaxed order is enough: no other thread can know of the variant before it is handed out.
  variant->refs.store(1, std::memory_order_relaxed);
  variant->type = type;
  variant->accept = accept;
  fill(variant);
  *out = variant;
  return KO_OK;
}

// The accept bits of every integer type whose range holds the value.
std::uint16_t integer_accept(std::uint64_t value) {
  // Each test stands alone, so the mask collects every width that fits. 200 gets all bits but
  // kAcceptInt8 (200 > 127); 40000 stops at kAcceptUint16, and 2^63 has kAcceptUint64 alone.
  std::uint16_t mask = kAcceptUint64;
  if (value <= INT64_MAX) mask |= kAcceptInt64;
  if (value <= UINT32_MAX) mask |= kAcceptUint32;
  if (value <= INT32_MAX) mask |= kAcceptInt32;
  if (value <= UINT16_MAX) mask |= kAcceptUint16;
  if (value <= INT16_MAX) mask |= kAcceptInt16;
  if (value <= UINT8_MAX) mask |= kAcceptUint8;
  if (value <= INT8_MAX) mask |= kAcceptInt8;
  return mask;
}

std::uint16_t integer_accept(std::int64_t value) {
  // Non-negative values share the unsigned rule, so a signed 5 and an unsigned 5 carry the same
  // mask and can be read and compared alike. Negative ones get no unsigned bit: -200 has the 64,
  // 32 and 16 bit signed ones, but not kAcceptInt8.
  if (value >= 0) return integer_accept(static_cast<std::uint64_t>(value));
  std::uint16_t mask = kAcceptInt64;
  if (value >= INT32_MIN) mask |= kAcceptInt32;
  if (value >= INT16_MIN) mask |= kAcceptInt16;
  if (value >= INT8_MIN) mask |= kAcceptInt8;
  return mask;
}

// The type tag records the width the caller chose, while the accept mask depends on the value
// alone. Extending each value to 64 bits gives equal numbers equal bits whatever their width: an
// int8 of -1 and an int64 of -1 both become 0xFFFFFFFFFFFFFFFF.
template <typename T>
int create_integer(T value, std::uint16_t type, ko_variant_t **out) {
  std::uint16_t accept;
  std::uint64_t bits;
  if constexpr (std::numeric_limits<T>::is_signed) {
    accept = integer_accept(static_cast<std::int64_t>(value));
    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));  // sign-extended
  } else {
    accept = integer_accept(static_cast<std::uint64_t>(value));
    bits = static_cast<std::uint64_t>(value);  // zero-extended
  }
  return create_variant(type, accept, out, [bits](ko_variant_t *v) { v->value.bits = bits; });
}

// Tests the getter's accept bit; 2 leaves the out-parameter untouched.
int check_getter(const ko_variant_t *variant, const void *out, std::uint16_t bit) {
  // Every typed getter passes through here first. The out-parameter comes as a plain pointer
  // because it is only tested for null, never written.
  if (variant == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if ((variant->accept & bit) == 0) return KO_ERROR_CONDITION_FAILED;
  return KO_OK;
}

template <typename T>
int get_integer(const ko_variant_t *variant, T *out, std::uint16_t bit) {
  const int rc = check_getter(variant, out, bit);
  // Nothing is lost by the cut, since the accept bit is set only when the value fits T. For -2
  // read as int16 the low 16 bits are 0xFFFE, which is -2 again.
  if (rc == KO_OK) *out = static_cast<T>(variant->value.bits);  // the low bits
  return rc;
}

// A double is readable as float when it survives the round trip unchanged.
bool fits_float(double value) {
  // NaN has to be settled apart, as it compares unequal even to itself; infinity is let through
  // before the range test that would refuse it.
  if (std::isnan(value)) return false;
  if (std::isinf(value)) return true;
  // This must precede the cast below: converting a double outside float's range is undefined
  // behaviour.
  if (std::fabs(value) > std::numeric_limits<float>::max()) return false;
  // 0.5 comes back unchanged and passes; 0.1 comes back as a slightly different double and fails.
  return static_cast<double>(static_cast<float>(value)) == value;
}

// Both real types keep their value as a double, so the getters and the comparison read one member
// for either.
int create_real(double value, std::uint16_t type, std::uint16_t accept, ko_variant_t **out) {
  return create_variant(type, accept, out, [value](ko_variant_t *v) { v->value.real = value; });
}

// Raw and string variants: a new buffer holding a copy of the bytes, in one
// allocation with the variant. The variant holds the buffer's first
// reference; the allocation goes when the buffer's last reference does, so a
// buffer handed out by a getter outlives its variant.
int create_bytes(const void *data, std::size_t len, std::uint16_t type, ko_variant_t **out) {
  // A null data is refused even when len is 0, so callers with empty content must still pass a
  // valid pointer.
  if (data == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The buffer keeps its size in 32 bits; a longer input would be cut by the cast below.
  if (len > UINT32_MAX) return KO_ERROR_NO_MEMORY;
  // The variant lies at the start of the block and the buffer directly behind it, so
  // sizeof(ko_variant_s) must stay a multiple of the buffer's alignment.
  const std::size_t total = sizeof(ko_variant_s) + block_bytes<ko_buffer_t, unsigned char>(len);
  void *memory = node_alloc(total);
  if (memory == nullptr) return KO_ERROR_NO_MEMORY;
  auto *variant = new (memory) ko_variant_s;
  auto *buffer = new (static_cast<char *>(memory) + sizeof(ko_variant_s))
      ko_buffer_t(static_cast<std::uint32_t>(len), 1);
  if (len != 0) std::memcpy(buffer->data(), data, len);
  buffer->data()[len] = 0;
  buffer->data()[len + 1] = 0;
  variant->value.buffer = buffer;
  variant->refs.store(1, std::memory_order_relaxed);
  variant->type = type;
  // Raw and string variants both accept both readings, so either getter works on either type, and
  // a raw and a string with the same bytes can compare equal.
  variant->accept = kAcceptRaw | kAcceptString;
  *out = variant;
  return KO_OK;
}

// adopt: the variant takes over the caller's reference to the container
// instead of adding one.
int create_container(void *container, std::uint16_t type, std::uint16_t accept, ko_variant_t **out,
                     bool adopt = false) {
  if (container == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The reference is added inside fill, which runs only once the variant exists. A failed call
  // therefore leaves the container's count as it was, and the adopt functions rely on that.
  return create_variant(type, accept, out, [container, type, adopt](ko_variant_t *v) {
    if (type == KO_VARTYPE_TABLE) {
      v->value.table = static_cast<ko_table_t *>(container);
      if (!adopt) ko_table_add_ref(v->value.table);
    } else {
      v->value.array = static_cast<ko_array_t *>(container);
      if (!adopt) ko_array_add_ref(v->value.array);
    }
  });
}

int get_buffer(const ko_variant_t *variant, ko_buffer_t **out) {
  // Testing kAcceptRaw serves the string getter too, because create_bytes sets both bits together.
  const int rc = check_getter(variant, out, kAcceptRaw);
  if (rc != KO_OK) return rc;
  if (variant->value.buffer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The caller receives a reference of its own and has to release it. Until then the shared
  // allocation stays, including the space of a variant already released.
  ko_buffer_add_ref(variant->value.buffer);
  *out = variant->value.buffer;
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_variant_get_version(unsigned int *version) {
  if (version == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *version = KO_VARIANT_VERSION;
  return KO_OK;
}

KO_API int ko_variant_create(ko_variant_t **variant) {
  return create_variant(KO_VARTYPE_NULL, kAcceptNull, variant, [](ko_variant_t *) {});
}

KO_API int ko_variant_add_ref(ko_variant_t *variant) {
  return object_add_ref(variant);
}

KO_API int ko_variant_release(ko_variant_t *variant) {
  if (variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Only the caller that drops the last reference goes on to tear the variant down.
  if (!ref_drop(variant->refs)) return KO_OK;
  switch (variant->type) {
    case KO_VARTYPE_TABLE:
      // Gives back the one reference the variant held. If it was the last, the container releases
      // its own values in turn, so nested containers are freed recursively.
      ko_table_release(variant->value.table);
      break;
    case KO_VARTYPE_ARRAY:
      ko_array_release(variant->value.array);
      break;
    case KO_VARTYPE_RAW:
    case KO_VARTYPE_STRING: {
      // The buffer's allocation holds the variant too.
      ko_buffer_t *buffer = variant->value.buffer;
      // The order matters: releasing the buffer may free the memory the variant stands in, so the
      // pointer is copied out and the destructor run beforehand. The early return keeps node_free
      // below away from a block that is not its own.
      variant->~ko_variant_s();
      ko_buffer_release(buffer);
      return KO_OK;
    }
    default:
      break;
  }
  variant->~ko_variant_s();
  // The size must match the one create_variant allocated; only variants made there reach this
  // line.
  node_free(variant, sizeof(ko_variant_s));
  return KO_OK;
}

KO_API int ko_variant_get_type(const ko_variant_t *variant, ko_vartype_t *type) {
  if (variant == nullptr || type == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *type = variant->type;
  return KO_OK;
}

// Looser than comparing ko_variant_get_type: a uint64 variant holding 7 also answers KO_OK for
// int8, because its value can be read as one. The answer is the return code itself.
KO_API int ko_variant_is_type(const ko_variant_t *variant, ko_vartype_t type) {
  if (variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Keeps the index into kTypeAcceptBit within bounds.
  if (type < 0 || type > KO_VARTYPE_STRING) return KO_ERROR_TYPE_MISMATCH;
  if (variant->type == type || (variant->accept & kTypeAcceptBit[type]) != 0) return KO_OK;
  return KO_ERROR_TYPE_MISMATCH;
}

KO_API int ko_variant_is_equal(const ko_variant_t *a, const ko_variant_t *b, ko_bool_t *equal) {
  if (a == nullptr || b == nullptr || equal == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *equal = 0;
  // Values no getter can read alike are never equal: a double never equals an
  // integer, and -1 never equals 2^64-1.
  if ((a->accept & b->accept) == 0) return KO_OK;
  // A variant equals itself without a walk through its content. This also makes a NaN variant
  // equal to itself, though two separate NaN variants are not equal.
  if (a == b) {
    *equal = 1;
    return KO_OK;
  }
  // Looking at a's type alone is enough: a shared accept bit means b belongs to the same family,
  // so the same union member is valid in both.
  switch (a->type) {
    case KO_VARTYPE_NULL:
      *equal = 1;
      return KO_OK;
    case KO_VARTYPE_DOUBLE:
    case KO_VARTYPE_FLOAT:
      *equal = a->value.real == b->value.real;
      return KO_OK;
    case KO_VARTYPE_BOOL:
      *equal = a->value.boolean == b->value.boolean;
      return KO_OK;
    case KO_VARTYPE_TABLE:
      return ko_table_is_equal(a->value.table, b->value.table, equal);
    case KO_VARTYPE_ARRAY:
      return ko_array_is_equal(a->value.array, b->value.array, equal);
    case KO_VARTYPE_RAW:
    case KO_VARTYPE_STRING:
      if (a->value.buffer == nullptr || b->value.buffer == nullptr) return KO_ERROR_BAD_ARGUMENT;
      return ko_buffer_is_equal(a->value.buffer, b->value.buffer, equal);
    default:
      // Comparing all 64 bits works across widths thanks to the extension in create_integer: a
      // uint8 of 5 equals an int64 of 5.
      if (ko::vartype_is_integer(a->type)) *equal = a->value.bits == b->value.bits;
      return KO_OK;
  }
}

// Any non-zero input is stored as 1, so variants made from 1 and 2 compare equal.
KO_API int ko_variant_create_from_bool(ko_bool_t value, ko_variant_t **variant) {
  return create_variant(KO_VARTYPE_BOOL, kAcceptBool, variant,
                        [value](ko_variant_t *v) { v->value.boolean = value != 0 ? 1 : 0; });
}

KO_API int ko_variant_create_from_double(double value, ko_variant_t **variant) {
  const std::uint16_t accept = kAcceptDouble | (fits_float(value) ? kAcceptFloat : 0);
  return create_real(value, KO_VARTYPE_DOUBLE, accept, variant);
}

// Every float converts to double exactly, so both bits are set without a test. A NaN made here can
// thus be read as float, while one made from a double cannot.
KO_API int ko_variant_create_from_float(float value, ko_variant_t **variant) {
  return create_real(value, KO_VARTYPE_FLOAT, kAcceptDouble | kAcceptFloat, variant);
}

KO_API int ko_variant_create_from_uint64(uint64_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_UINT64, variant);
}
KO_API int ko_variant_create_from_int64(int64_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_INT64, variant);
}
KO_API int ko_variant_create_from_uint32(uint32_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_UINT32, variant);
}
KO_API int ko_variant_create_from_int32(int32_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_INT32, variant);
}
KO_API int ko_variant_create_from_uint16(uint16_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_UINT16, variant);
}
KO_API int ko_variant_create_from_int16(int16_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_INT16, variant);
}
KO_API int ko_variant_create_from_uint8(uint8_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_UINT8, variant);
}
KO_API int ko_variant_create_from_int8(int8_t value, ko_variant_t **variant) {
  return create_integer(value, KO_VARTYPE_INT8, variant);
}

// The caller keeps its own reference and still has to release it; the adopt forms below consume
// it.
KO_API int ko_variant_create_from_table(ko_table_t *table, ko_variant_t **variant) {
  return create_container(table, KO_VARTYPE_TABLE, kAcceptTable, variant);
}

KO_API int ko_variant_create_from_array(ko_array_t *array, ko_variant_t **variant) {
  return create_container(array, KO_VARTYPE_ARRAY, kAcceptArray, variant);
}

KO_API int ko_variant_adopt_table(ko_table_t *table, ko_variant_t **variant) {
  const int rc = create_container(table, KO_VARTYPE_TABLE, kAcceptTable, variant, true);
  // The caller's reference is used up whatever the result. On failure fill never ran, so it is
  // still outstanding and is dropped here.
  if (rc != KO_OK && table != nullptr) ko_table_release(table);
  return rc;
}

// VariantBuilder::array returns this result directly and does no cleanup after a failure, so the
// release here is what prevents a leak.
KO_API int ko_variant_adopt_array(ko_array_t *array, ko_variant_t **variant) {
  const int rc = create_container(array, KO_VARTYPE_ARRAY, kAcceptArray, variant, true);
  if (rc != KO_OK && array != nullptr) ko_array_release(array);
  return rc;
}

// All len bytes are kept, zeros included, unlike the string form, which stops at the first one.
KO_API int ko_variant_create_from_raw(const void *data, size_t len, ko_variant_t **variant) {
  return create_bytes(data, len, KO_VARTYPE_RAW, variant);
}

KO_API int ko_variant_create_from_string(const char *str, size_t len, ko_variant_t **variant) {
  if (str == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The buffer never counts a terminator: the text ends at the first NUL.
  return create_bytes(str, strnlen(str, len), KO_VARTYPE_STRING, variant);
}

KO_API int ko_variant_create_from_wstring(const wchar_t *wstr, size_t count,
                                          ko_variant_t **variant) {
  if (wstr == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t n = wcsnlen(wstr, count);
  // Empty text is handled apart because the sizing call below treats a result of 0 as a failure.
  if (n == 0) return create_bytes("", 0, KO_VARTYPE_STRING, variant);
  const ptrdiff_t needed = ko_wide_char_to_utf8(nullptr, 0, wstr, n);
  if (needed <= 0) return KO_ERROR_INTERNAL;
  temp_buffer_guard utf8;
  ko_temp_buffer_reserve(utf8.get(), static_cast<std::size_t>(needed));
  // The capacity shows whether the reservation succeeded; its return value is not consulted.
  if (utf8.capacity() < static_cast<std::size_t>(needed)) return KO_ERROR_NO_MEMORY;
  auto *text = static_cast<char *>(utf8.data());
  const ptrdiff_t len = ko_wide_char_to_utf8(text, utf8.capacity(), wstr, n);
  if (len < 0) return KO_ERROR_INTERNAL;  // not Unicode text: never a shortened string
  // The new variant holds its own copy, so the temporary buffer can go when this function returns.
  return ko_variant_create_from_string(text, static_cast<std::size_t>(len), variant);
}

KO_API int ko_variant_get_bool(const ko_variant_t *variant, ko_bool_t *value) {
  const int rc = check_getter(variant, value, kAcceptBool);
  if (rc == KO_OK) *value = variant->value.boolean;
  return rc;
}

// Integer variants lack the double bit and are refused here: reading never converts between
// integers and reals.
KO_API int ko_variant_get_double(const ko_variant_t *variant, double *value) {
  const int rc = check_getter(variant, value, kAcceptDouble);
  if (rc == KO_OK) *value = variant->value.real;
  return rc;
}

KO_API int ko_variant_get_float(const ko_variant_t *variant, float *value) {
  const int rc = check_getter(variant, value, kAcceptFloat);
  if (rc == KO_OK) *value = static_cast<float>(variant->value.real);
  return rc;
}

// The integer getters differ only in width and accept bit. An int64 variant of 300 can be read as
// uint16 but not as uint8, and one of -1 is refused by every unsigned getter.
KO_API int ko_variant_get_uint64(const ko_variant_t *variant, uint64_t *value) {
  return get_integer(variant, value, kAcceptUint64);
}
KO_API int ko_variant_get_int64(const ko_variant_t *variant, int64_t *value) {
  return get_integer(variant, value, kAcceptInt64);
}
KO_API int ko_variant_get_uint32(const ko_variant_t *variant, uint32_t *value) {
  return get_integer(variant, value, kAcceptUint32);
}
KO_API int ko_variant_get_int32(const ko_variant_t *variant, int32_t *value) {
  return get_integer(variant, value, kAcceptInt32);
}
KO_API int ko_variant_get_uint16(const ko_variant_t *variant, uint16_t *value) {
  return get_integer(variant, value, kAcceptUint16);
}
KO_API int ko_variant_get_int16(const ko_variant_t *variant, int16_t *value) {
  return get_integer(variant, value, kAcceptInt16);
}
KO_API int ko_variant_get_uint8(const ko_variant_t *variant, uint8_t *value) {
  return get_integer(variant, value, kAcceptUint8);
}
KO_API int ko_variant_get_int8(const ko_variant_t *variant, int8_t *value) {
  return get_integer(variant, value, kAcceptInt8);
}

// Hands out the table itself with an added reference, not a copy: changes made through it show in
// every variant that holds it. The caller must release it.
KO_API int ko_variant_get_table(const ko_variant_t *variant, ko_table_t **table) {
  const int rc = check_getter(variant, table, kAcceptTable);
  if (rc != KO_OK) return rc;
  ko_table_add_ref(variant->value.table);
  *table = variant->value.table;
  return KO_OK;
}

KO_API int ko_variant_get_array(const ko_variant_t *variant, ko_array_t **array) {
  const int rc = check_getter(variant, array, kAcceptArray);
  if (rc != KO_OK) return rc;
  ko_array_add_ref(variant->value.array);
  *array = variant->value.array;
  return KO_OK;
}

KO_API int ko_variant_get_raw_buffer(const ko_variant_t *variant, ko_buffer_t **buffer) {
  return get_buffer(variant, buffer);
}

KO_API int ko_variant_get_string_buffer(const ko_variant_t *variant, ko_buffer_t **buffer) {
  return get_buffer(variant, buffer);
}

KO_API int ko_variant_get_raw(const ko_variant_t *variant, const unsigned char **data,
                              size_t *size) {
  // check_getter tests a single out-parameter, so size needs its own null test.
  if (size == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const int rc = check_getter(variant, data, kAcceptRaw);
  if (rc != KO_OK) return rc;
  if (variant->value.buffer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_buffer_get_raw(variant->value.buffer, data, size);
}

// No reference is taken, so the text lives only as long as the variant or its buffer is held. The
// zero bytes behind the data end it; for a raw variant with a zero inside, a C string reader stops
// there.
KO_API int ko_variant_get_string(const ko_variant_t *variant, const char **str) {
  const int rc = check_getter(variant, str, kAcceptString);
  if (rc != KO_OK) return rc;
  if (variant->value.buffer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *str = reinterpret_cast<const char *>(variant->value.buffer->data());
  return KO_OK;
}

KO_API int ko_variant_get_wstring_buffer(const ko_variant_t *variant, ko_wbuffer_t **wbuffer) {
  const int rc = check_getter(variant, wbuffer, kAcceptRaw);
  if (rc != KO_OK) return rc;
  const ko_buffer_t *buffer = variant->value.buffer;
  if (buffer == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // As in ko_variant_create_from_wstring, empty content must not reach the sizing call, whose 0
  // would be taken for an error.
  if (buffer->size == 0) return ko_wbuffer_create(wbuffer, 0);

  // All size bytes are converted, NULs included; the result holds exactly the
  // converted characters.
  const auto *text = reinterpret_cast<const char *>(buffer->data());
  const ptrdiff_t needed = ko_utf8_to_wide_char(nullptr, 0, text, buffer->size);
  if (needed <= 0) return KO_ERROR_INTERNAL;
  const auto chars = static_cast<std::size_t>(needed);
  temp_buffer_guard wide;
  // The sizing call counts characters while the temporary buffer counts bytes, hence the
  // multiplication here and the division below.
  ko_temp_buffer_reserve(wide.get(), chars * sizeof(wchar_t));
  if (wide.capacity() < chars * sizeof(wchar_t)) return KO_ERROR_NO_MEMORY;
  auto *dst = static_cast<wchar_t *>(wide.data());
  const ptrdiff_t count =
      ko_utf8_to_wide_char(dst, wide.capacity() / sizeof(wchar_t), text, buffer->size);
  if (count < 0) return KO_ERROR_INTERNAL;  // not valid UTF-8: never a shortened string

  ko_wbuffer_t *made = nullptr;
  // The result is sized by the count actually written, and built in a local so that *wbuffer
  // changes only on success.
  const int created = ko_wbuffer_create(&made, static_cast<std::size_t>(count));
  if (created != KO_OK) return created;
  std::memcpy(made->data(), dst, static_cast<std::size_t>(count) * sizeof(wchar_t));
  *wbuffer = made;
  return KO_OK;
}

}  // extern "C"
