#include "ko_variant_builder.h"

#include "utils/variant/ko_variant_adopt.h"

#include <wchar.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace ko::msgpack {
namespace {

// Calls f with a NUL-terminated copy of n bytes; short texts stay on the
// stack.
template <typename F>
int with_text(const uint8_t *p, size_t n, F &&f) {
  char local[256];
  if (n < sizeof local) {
    std::memcpy(local, p, n);
    local[n] = '\0';
    return f(local);
  }
  std::string copy;
  try {
    copy.assign(reinterpret_cast<const char *>(p), n);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
  return f(copy.c_str());
}

// Calls f with the wide characters held in the first bytes of p (a partial
// trailing character is ignored), copied to aligned, zero-terminated storage.
template <typename F>
int with_wide(const uint8_t *p, size_t bytes, F &&f) {
  const size_t count = bytes / sizeof(wchar_t);
  wchar_t local[128];
  std::wstring heap;
  wchar_t *w = local;
  if (count >= sizeof local / sizeof local[0]) {
    try {
      heap.resize(count);
    } catch (const std::bad_alloc &) {
      return KO_ERROR_NO_MEMORY;
    }
    w = heap.data();
  }
  std::memcpy(w, p, count * sizeof(wchar_t));
  w[count] = L'\0';
  return f(static_cast<const wchar_t *>(w), count);
}

// A number written as text, its variant type given by the suffix. The C
// library's conversions stop at the first character that is not part of the
// number, so a text that is no number gives 0.
int legacy_number(char suffix, const char *text, ko_variant_t **out) {
  switch (suffix) {
    case '1':
      return ko_variant_create_from_uint64(std::strtoull(text, nullptr, 0), out);
    case '2':
      return ko_variant_create_from_int64(std::strtoll(text, nullptr, 0), out);
    case '3':
      return ko_variant_create_from_double(std::strtod(text, nullptr), out);
    case '4':
      return ko_variant_create_from_uint32(static_cast<uint32_t>(std::strtoul(text, nullptr, 0)),
                                           out);
    case '5':
      return ko_variant_create_from_int32(static_cast<int32_t>(std::strtol(text, nullptr, 0)), out);
    case '6':
      return ko_variant_create_from_float(std::strtof(text, nullptr), out);
    case '7':
      return ko_variant_create_from_uint16(static_cast<uint16_t>(std::strtol(text, nullptr, 10)),
                                           out);
    case '8':
      return ko_variant_create_from_int16(static_cast<int16_t>(std::strtol(text, nullptr, 10)),
                                          out);
    case '9':
      return ko_variant_create_from_uint8(static_cast<uint8_t>(std::strtol(text, nullptr, 10)),
                                          out);
    default:  // 'a'
      return ko_variant_create_from_int8(static_cast<int8_t>(std::strtol(text, nullptr, 10)), out);
  }
}

bool is_number_suffix(uint8_t c) {
  return (c >= '1' && c <= '9') || c == 'a';
}

}  // namespace

int VariantBuilder::build(const uint8_t *data, size_t size, ko_variant_t **variant) {
  cur_ = data;
  end_ = data + size;
  ko_variant_t *v = nullptr;
  int rc = value(&v, 0);
  if (rc == KO_OK && cur_ != end_) {
    ko_variant_release(v);
    rc = KO_ERROR_INTERNAL;
  }
  if (rc == KO_OK) {
    *variant = v;
  }
  return rc;
}

// Nesting the prefix walk leaves to the framer: far below both the framer's
// and the builder's own depth limits, so neither can differ on it.
constexpr size_t kPrefixDepth = 32;

int VariantBuilder::build_prefix(const uint8_t *data, size_t avail, const Limits &limits,
                                 ko_variant_t **variant, size_t *size) {
  limits_ = &limits;
  start_ = data;
  values_ = 0;
  cur_ = data;
  end_ = data + avail;
  ko_variant_t *v = nullptr;
  const int rc = value(&v, 0);
  limits_ = nullptr;
  if (rc != KO_OK) return rc;
  *variant = v;
  *size = static_cast<size_t>(cur_ - data);
  return KO_OK;
}

int VariantBuilder::next(Item *it) {
  const size_t avail = static_cast<size_t>(end_ - cur_);
  if (decode_header(cur_, avail, it) != HeaderStatus::Ok || it->length > avail - it->header) {
    return KO_ERROR_INTERNAL;
  }
  payload_ = cur_ + it->header;
  cur_ = payload_ + it->length;
  if (limits_ != nullptr) {
    // The framer's bounds on one object. A container's count is backed by
    // bytes (each item takes one at least) before storage is reserved for it.
    if (static_cast<uint64_t>(cur_ - start_) > limits_->max_object_size ||
        ++values_ > limits_->max_values) {
      return KO_ERROR_INTERNAL;
    }
    if (it->kind == Kind::Array || it->kind == Kind::Map) {
      const uint64_t items =
          it->kind == Kind::Map ? 2 * static_cast<uint64_t>(it->count) : it->count;
      if (items > static_cast<uint64_t>(end_ - cur_)) return KO_ERROR_INTERNAL;
    }
  }
  return KO_OK;
}

int VariantBuilder::value(ko_variant_t **out, size_t depth) {
  Item it;
  int rc = next(&it);
  if (rc != KO_OK) {
    return rc;
  }
  const bool legacy = reading_ == Reading::Legacy;
  switch (it.kind) {
    case Kind::Nil:
      return ko_variant_create(out);
    case Kind::Bool:
      return ko_variant_create_from_bool(it.b ? 1 : 0, out);
    case Kind::Array:
      return array(it, out, depth);
    case Kind::Map:
      return map(it, out, depth);
    case Kind::Str:
      return legacy ? legacy_str(it, out) : str(it, out);
    default:
      break;
  }
  if (legacy) {
    return KO_ERROR_INTERNAL;  // that writer sent every scalar as text
  }
  switch (it.kind) {
    case Kind::Uint:
      return ko_variant_create_from_uint64(it.u, out);
    case Kind::Int:
      return ko_variant_create_from_int64(it.i, out);
    case Kind::Float:
      return ko_variant_create_from_double(it.d, out);
    case Kind::Bin:
      if (reading_ == Reading::Network && (it.length == 0 || it.length >= last_put_)) {
        return KO_ERROR_INTERNAL;
      }
      return ko_variant_create_from_raw(payload_, it.length, out);
    default:
      return KO_ERROR_INTERNAL;  // extension types have no variant
  }
}

int VariantBuilder::str(const Item &it, ko_variant_t **out) {
  if (reading_ == Reading::Network && it.length >= last_put_) {
    return KO_ERROR_INTERNAL;
  }
  const char *text = reinterpret_cast<const char *>(payload_);
  if (expander_ != nullptr) {
    char *expanded = nullptr;
    if (expander_(text, it.length, &expanded) && expanded != nullptr) {
      const int rc = ko_variant_create_from_string(expanded, std::strlen(expanded), out);
      std::free(expanded);
      return rc;
    }
  }
  return ko_variant_create_from_string(text, it.length, out);
}

int VariantBuilder::legacy_str(const Item &it, ko_variant_t **out) {
  const uint8_t *p = payload_;
  const size_t n = it.length;
  if (n == 0) {
    return KO_ERROR_INTERNAL;
  }
  const uint8_t last = p[n - 1];
  if (is_number_suffix(last)) {
    return with_text(p, n - 1, [&](const char *text) {
      return legacy_number(static_cast<char>(last), text, out);
    });
  }
  if (n == 1) {
    return KO_ERROR_INTERNAL;
  }
  switch (p[n - 2]) {
    case '0':
      return ko_variant_create_from_string(reinterpret_cast<const char *>(p), n - 2, out);
    case '1':
      return with_wide(p, n - 2, [&](const wchar_t *w, size_t count) {
        return ko_variant_create_from_wstring(w, count, out);
      });
    case '2':
      return ko_variant_create_from_raw(p, n - 2, out);
    default:
      return KO_ERROR_INTERNAL;
  }
}

int VariantBuilder::skip_children(const Item &it, size_t depth) {
  if (it.kind != Kind::Array && it.kind != Kind::Map) {
    return KO_OK;
  }
  if (depth >= KO_DESERIALIZER_MAX_DEPTH || (limits_ != nullptr && depth >= kPrefixDepth)) {
    return KO_ERROR_INTERNAL;
  }
  const uint64_t items = it.kind == Kind::Map ? 2 * static_cast<uint64_t>(it.count) : it.count;
  for (uint64_t i = 0; i < items; ++i) {
    Item child;
    int rc = next(&child);
    if (rc == KO_OK) {
      rc = skip_children(child, depth + 1);
    }
    if (rc != KO_OK) {
      return rc;
    }
  }
  return KO_OK;
}

// The array's storage is reserved once for all its elements (the framer has
// seen every one, so the count is backed by bytes) and each element goes in
// with the reference it was made with.
int VariantBuilder::array(const Item &it, ko_variant_t **out, size_t depth) {
  if (depth >= KO_DESERIALIZER_MAX_DEPTH || (limits_ != nullptr && depth >= kPrefixDepth)) {
    return KO_ERROR_INTERNAL;
  }
  ko_array_t *array = nullptr;
  int rc = ko_array_create(&array);
  if (rc != KO_OK) {
    return rc;
  }
  rc = ko_variant_adopt_reserve(array, it.count);
  for (uint32_t i = 0; rc == KO_OK && i < it.count; ++i) {
    ko_variant_t *element = nullptr;
    rc = value(&element, depth + 1);
    if (rc == KO_OK) {
      rc = ko_variant_adopt_push(array, element);
    }
  }
  if (rc != KO_OK) {
    ko_array_release(array);
    return rc;
  }
  return ko_variant_adopt_array(array, out);
}

int VariantBuilder::map(const Item &it, ko_variant_t **out, size_t depth) {
  if (depth >= KO_DESERIALIZER_MAX_DEPTH || (limits_ != nullptr && depth >= kPrefixDepth)) {
    return KO_ERROR_INTERNAL;
  }
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) {
    return rc;
  }
  // As for arrays: the count is backed by bytes. Keys in order then fill the
  // table without growing it.
  rc = ko_variant_adopt_table_reserve(table, it.count);
  for (uint32_t i = 0; rc == KO_OK && i < it.count; ++i) {
    rc = reading_ == Reading::Legacy ? legacy_entry(table, depth) : entry(table, depth);
  }
  if (rc != KO_OK) {
    ko_table_release(table);
    return rc;
  }
  return ko_variant_adopt_table(table, out);
}

int VariantBuilder::entry(ko_table_t *table, size_t depth) {
  Item key;
  int rc = next(&key);
  if (rc != KO_OK) {
    return rc;
  }
  if (key.kind != Kind::Str ||
      (reading_ == Reading::Network && (key.length == 0 || key.length >= last_put_))) {
    return KO_ERROR_INTERNAL;
  }
  const uint8_t *key_bytes = payload_;
  ko_variant_t *v = nullptr;
  rc = value(&v, depth + 1);
  if (rc != KO_OK) {
    return rc;
  }
  // The key is read where it lies in the input.
  return ko_variant_adopt_entry(table, reinterpret_cast<const char *>(key_bytes), key.length, v);
}

// Keys carry their kind in one suffix byte: '0' UTF-8 text, '1' wide text.
// An entry whose key is not a str at all is skipped.
int VariantBuilder::legacy_entry(ko_table_t *table, size_t depth) {
  Item key;
  int rc = next(&key);
  if (rc != KO_OK) {
    return rc;
  }
  const uint8_t *key_bytes = payload_;
  if (key.kind != Kind::Str) {
    rc = skip_children(key, depth + 1);
    if (rc != KO_OK) {
      return rc;
    }
  }
  ko_variant_t *v = nullptr;
  rc = value(&v, depth + 1);
  if (rc != KO_OK) {
    return rc;
  }
  if (key.kind == Kind::Str) {
    const size_t n = key.length;
    const uint8_t suffix = n > 0 ? key_bytes[n - 1] : 0;
    if (suffix == '0') {
      return ko_variant_adopt_entry(table, reinterpret_cast<const char *>(key_bytes), n - 1, v);
    } else if (suffix == '1') {
      rc = with_wide(key_bytes, n - 1,
                     [&](const wchar_t *k, size_t) { return ko_table_add_wentry(table, k, v); });
    } else {
      rc = KO_ERROR_NO_MEMORY;  // the code the table gives for a key it refuses
    }
  }
  ko_variant_release(v);
  return rc;
}

}  // namespace ko::msgpack
