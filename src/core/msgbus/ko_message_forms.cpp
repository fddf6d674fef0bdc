// The two variant forms of a message: the pipe form every bus packet carries
// (raw header and names, properties, payload) and the network form (header
// items, properties, payload).
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/msgbus/ko_message_internal.h"

using ko::msgbus::name_field;

namespace {

// The order in which the names follow the header in the raw block. Writer and reader both walk
// this array, so reordering it changes the wire format. It differs from the order of the length
// fields in the header, where the source qualifier (offset 40) comes before the destination name
// (offset 56).
constexpr name_field kNameOrder[] = {name_field::source, name_field::destination,
                                     name_field::source_qualifier,
                                     name_field::destination_qualifier};

// Shifts the bytes out one at a time, lowest first, so the result does not depend on the host's
// byte order or on the alignment of at. A uint32_t 0x01020304 becomes 04 03 02 01. A negative pid
// is widened with its sign and all 8 bytes are written, so get_le<int64_t> gives it back
// unchanged.
template <typename T>
void put_le(unsigned char *at, T value) {
  auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
T get_le(const unsigned char *at) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(v);
}

// Each of these deleters drops one reference, so a smart pointer here stands for one reference,
// not for sole ownership. The early returns below rely on them to give back what was acquired so
// far.
struct variant_deleter {
  void operator()(ko_variant_t *v) const { ko_variant_release(v); }
};
struct array_deleter {
  void operator()(ko_array_t *a) const { ko_array_release(a); }
};
struct message_deleter {
  void operator()(ko_message_t *m) const { ko_message_release(m); }
};
using variant_ptr = std::unique_ptr<ko_variant_t, variant_deleter>;
using array_ptr = std::unique_ptr<ko_array_t, array_deleter>;
using message_ptr = std::unique_ptr<ko_message_t, message_deleter>;

// Pushes a variant just made (rc is its creator's answer, *made the new
// variant) onto the array and drops the creator's reference. *made is read
// only here, after the creator has run.
int push_owned(ko_array_t *array, int rc, ko_variant_t **made) {
  if (rc != KO_OK) return rc;
  rc = ko_array_push(array, *made);
  // Released whether or not the push worked: after success the array is relied on to hold its own
  // reference, after failure nobody else would drop this one.
  ko_variant_release(*made);
  *made = nullptr;
  return rc;
}

// Takes the array by value, so the caller's reference is gone on return, on success and on failure
// alike. Callers must not use the array, or a raw pointer to it, afterwards.
int wrap_array(array_ptr array, ko_variant_t **variant) {
  return ko_variant_create_from_array(array.get(), variant);
}

// Writes the data-exchange set, when there is one, into the properties.
int store_wqt(ko_message_t *message) {
  if (message->wqt == nullptr) return KO_OK;
  char *json = nullptr;
  int rc = ko_message_wqt_properties_to_jason(message->wqt, &json);
  if (rc != KO_OK) return rc;
  if (json == nullptr) return KO_ERROR_INTERNAL;
  rc = ko_message_set_property(message, "protocolVersion", "1");
  if (rc == KO_OK) rc = ko_message_set_property(message, "jsonPayload", json);
  // The text is freed here whether or not the properties could be set, so it must no longer be
  // needed once the calls above return.
  std::free(json);
  return rc;
}

// Positions count from 1: callers ask for 1, 2 and 3. The reset drops whatever element out held
// before, so one variant_ptr can serve several reads in a row.
int get_element(const ko_array_t *array, size_t index, variant_ptr *out) {
  ko_variant_t *v = nullptr;
  int rc = ko_array_get_element_at(array, index, &v);
  out->reset(v);
  return rc;
}

// The outer array of either form: 2 elements, or 3 with a payload.
int open_outer(const ko_variant_t *variant, array_ptr *outer, size_t *count) {
  ko_array_t *raw_outer = nullptr;
  int rc = ko_variant_get_array(variant, &raw_outer);
  if (rc != KO_OK) return rc;
  outer->reset(raw_outer);
  ko_array_size(raw_outer, count);
  return *count == 2 || *count == 3 ? KO_OK : KO_ERROR_MSGBUS_IO;
}

// Shared last step of both readers. It expects a message fresh from ko_message_create, since an
// existing payload would be overwritten without being released. After a failure the message may
// already hold the new table, and the caller's message_ptr disposes of it.
int take_table_and_payload(const ko_array_t *outer, size_t count, ko_message_t *message) {
  variant_ptr element;
  int rc = get_element(outer, 2, &element);
  if (rc != KO_OK) return rc;
  ko_table_t *table = nullptr;
  rc = ko_variant_get_table(element.get(), &table);
  if (rc != KO_OK) return rc;
  // The old table goes only once its replacement is in hand, so a failed read leaves the message
  // with its properties intact.
  ko_table_release(message->properties);
  message->properties = table;
  if (count == 3) {
    rc = get_element(outer, 3, &element);
    if (rc != KO_OK) return rc;
    // The reference passes from element to the message, so no release follows.
    message->payload = element.release();
  }
  return KO_OK;
}

}  // namespace

namespace ko::msgbus {

void header_encode(const ko_message_header &h, unsigned char out[KO_MESSAGE_HEADER_SIZE]) {
  // The 8-byte slots at 24, 48, 64 and 88 are not written below. Clearing the block first makes
  // them go out as zeros instead of leftover memory.
  std::memset(out, 0, KO_MESSAGE_HEADER_SIZE);
  out[0] = h.reserved0;
  out[1] = h.header_size;
  out[2] = h.flags;
  out[3] = h.reserved3;
  put_le(out + 4, h.correlation_id);
  put_le(out + 8, h.reserved8);
  put_le(out + 12, h.status);
  put_le(out + 14, h.reserved14);
  put_le(out + 16, h.source_name_length);
  put_le(out + 32, h.source_pid);
  put_le(out + 40, h.source_qualifier_length);
  put_le(out + 56, h.destination_name_length);
  put_le(out + 72, h.destination_pid);
  put_le(out + 80, h.destination_qualifier_length);
}

// Needs KO_MESSAGE_HEADER_SIZE readable bytes. The name lengths are copied as declared, without a
// check against the data that follows, so the caller has to bound them before using them as
// offsets.
void header_decode(const unsigned char in[KO_MESSAGE_HEADER_SIZE], ko_message_header *h) {
  h->reserved0 = in[0];
  h->header_size = in[1];
  h->flags = in[2];
  h->reserved3 = in[3];
  h->correlation_id = get_le<uint32_t>(in + 4);
  h->reserved8 = get_le<uint32_t>(in + 8);
  h->status = get_le<uint16_t>(in + 12);
  h->reserved14 = get_le<uint16_t>(in + 14);
  h->source_name_length = get_le<uint64_t>(in + 16);
  h->source_pid = get_le<int64_t>(in + 32);
  h->source_qualifier_length = get_le<uint64_t>(in + 40);
  h->destination_name_length = get_le<uint64_t>(in + 56);
  h->destination_pid = get_le<int64_t>(in + 72);
  h->destination_qualifier_length = get_le<uint64_t>(in + 80);
}

}  // namespace ko::msgbus

extern "C" {

KO_API int ko_message_as_variant(ko_message_t *message, ko_variant_t **variant) try {
  if (message == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *variant = nullptr;
  // Must come before the table is wrapped below, because it adds properties to the message. This
  // is also why the message is not const here.
  int rc = store_wqt(message);
  if (rc != KO_OK) return rc;

  // Sizes the block before anything is written. With source "abc" (length 4) and destination "de"
  // (length 3) the total is 96 + 4 + 3 = 103, the source starting at 96 and the destination at
  // 100.
  size_t total = KO_MESSAGE_HEADER_SIZE;
  for (name_field f : kNameOrder) {
    uint64_t len = message->name_length(f);
    if (len > KO_MESSAGE_NAME_MAX_LENGTH) return KO_ERROR_NO_MEMORY;
    if (message->name(f) != nullptr) total += len;
  }
  std::vector<unsigned char> block(total, 0);
  ko::msgbus::header_encode(message->header, block.data());
  size_t offset = KO_MESSAGE_HEADER_SIZE;
  for (name_field f : kNameOrder) {
    const char *text = message->name(f);
    uint64_t len = message->name_length(f);
    if (text == nullptr || len == 0) continue;
    // The stored length counts the NUL; a shorter text leaves zeros behind it.
    size_t copy = std::min<size_t>(std::strlen(text) + 1, len);
    // For names set through message_set_name both limits are equal. The smaller one matters when
    // the header length was stamped separately: the copy then stays within the len bytes counted
    // for this name.
    std::memcpy(block.data() + offset, text, copy);
    offset += len;
  }

  ko_array_t *raw_array = nullptr;
  rc = ko_array_create(&raw_array);
  if (rc != KO_OK) return rc;
  array_ptr array(raw_array);
  ko_variant_t *v = nullptr;
  rc = push_owned(array.get(), ko_variant_create_from_raw(block.data(), block.size(), &v), &v);
  if (rc != KO_OK) return rc;
  rc = push_owned(array.get(), ko_variant_create_from_table(message->properties, &v), &v);
  if (rc != KO_OK) return rc;
  if (message->payload != nullptr) {
    // Pushed without push_owned: this reference belongs to the message, which keeps its payload.
    rc = ko_array_push(array.get(), message->payload);
    if (rc != KO_OK) return rc;
  }
  return wrap_array(std::move(array), variant);
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

// The result is handed out only after everything has been read. Until then m owns the half-built
// message and any return releases it, leaving *message null.
KO_API int ko_message_from_variant(const ko_variant_t *variant, ko_message_t **message) {
  if (variant == nullptr || message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *message = nullptr;
  array_ptr outer;
  size_t count = 0;
  int rc = open_outer(variant, &outer, &count);
  if (rc != KO_OK) return rc;

  variant_ptr first, second;
  if (get_element(outer.get(), 1, &first) != KO_OK || get_element(outer.get(), 2, &second) != KO_OK)
    return KO_ERROR_MSGBUS_IO;
  ko_vartype_t t1 = 0, t2 = 0;
  ko_variant_get_type(first.get(), &t1);
  ko_variant_get_type(second.get(), &t2);
  // Also turns away the network form, whose first element is an array rather than a raw block.
  if (t1 != KO_VARTYPE_RAW || t2 != KO_VARTYPE_TABLE) return KO_ERROR_MSGBUS_IO;

  const unsigned char *bytes = nullptr;
  size_t size = 0;
  rc = ko_variant_get_raw(first.get(), &bytes, &size);
  if (rc != KO_OK) return rc;
  // Guards header_decode, and makes size - offset in the loop below start at zero or more.
  if (size < KO_MESSAGE_HEADER_SIZE) return KO_ERROR_BUFFER_CAPACITY;

  ko_message_t *raw_message = nullptr;
  rc = ko_message_create(&raw_message);
  if (rc != KO_OK) return rc;
  message_ptr m(raw_message);
  ko::msgbus::header_decode(bytes, &m->header);
  // A copy is needed because the next loop clears the lengths in the header and message_set_name
  // then writes new ones there.
  const ko_message_header declared = m->header;
  // The lengths of the names actually read replace the declared ones.
  for (name_field f : kNameOrder) m->name_length(f) = 0;
  // Listed in the order of kNameOrder, since the loop pairs the two by index. Both must change
  // together.
  const uint64_t declared_lengths[] = {
      declared.source_name_length, declared.destination_name_length,
      declared.source_qualifier_length, declared.destination_qualifier_length};
  size_t offset = KO_MESSAGE_HEADER_SIZE;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t len = declared_lengths[i];
    if (len == 0) continue;
    // Compared by subtraction because offset + len could wrap for a huge declared length. offset
    // never exceeds size, so the subtraction cannot. With size 103 and offset 100, a length of 4
    // is refused because only 3 bytes remain.
    if (len > size - offset) return KO_ERROR_BUFFER_CAPACITY;
    // message_set_name copies up to the first NUL, so one must lie inside the declared range or
    // the copy would run past it.
    const void *nul = std::memchr(bytes + offset, '\0', static_cast<size_t>(len));
    if (nul == nullptr) return KO_ERROR_BUFFER_CAPACITY;
    rc = ko::msgbus::message_set_name(m.get(), kNameOrder[i],
                                      reinterpret_cast<const char *>(bytes + offset));
    if (rc != KO_OK) return rc;
    // Advances by the declared length, not by the text's own. A name declared as 6 bytes holding
    // "ab" and four zeros is stored with length 3, yet the next name is read 6 bytes further on.
    offset += static_cast<size_t>(len);
  }

  rc = take_table_and_payload(outer.get(), count, m.get());
  if (rc != KO_OK) return rc;
  *message = m.release();
  return KO_OK;
}

// Writes 14 header items in a fixed order: eight fixed fields, then name, pid and qualifier of the
// source, then the same three of the destination. Name lengths are not sent. The data-exchange set
// is not stored into the properties first, as the message is const.
KO_API int ko_message_as_network_variant(const ko_message_t *message, ko_variant_t **variant) {
  if (message == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *variant = nullptr;
  const ko_message_header &h = message->header;
  ko_array_t *raw = nullptr;
  int rc = ko_array_create(&raw);
  if (rc != KO_OK) return rc;
  array_ptr items(raw);
  ko_variant_t *v = nullptr;
  ko_array_t *a = items.get();
  // Stands in each name's position, so the names themselves do not travel in this form, while the
  // items after them keep their index for the reader.
  auto blank = [&]() { return push_owned(a, ko_variant_create_from_string(" ", 1, &v), &v); };
  // The || chain runs left to right and stops at the first failure, which fixes the item order and
  // keeps the first error in rc. Pids go out as unsigned: -1 becomes 18446744073709551615, and the
  // reader's cast restores it.
  if ((rc = push_owned(a, ko_variant_create_from_uint8(h.reserved0, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint8(h.header_size, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint8(h.flags, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint8(h.reserved3, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint32(h.correlation_id, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint32(h.reserved8, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint16(h.status, &v), &v)) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint16(h.reserved14, &v), &v)) != KO_OK ||
      (rc = blank()) != KO_OK ||
      (rc = push_owned(a, ko_variant_create_from_uint64(static_cast<uint64_t>(h.source_pid), &v),
                       &v)) != KO_OK ||
      (rc = blank()) != KO_OK || (rc = blank()) != KO_OK ||
      (rc = push_owned(
           a, ko_variant_create_from_uint64(static_cast<uint64_t>(h.destination_pid), &v), &v)) !=
          KO_OK ||
      (rc = blank()) != KO_OK)
    return rc;

  ko_array_t *raw_outer = nullptr;
  rc = ko_array_create(&raw_outer);
  if (rc != KO_OK) return rc;
  array_ptr outer(raw_outer);
  // items is given up here, so the raw pointer a, and blank which captures it, are not to be used
  // from this point on.
  if ((rc = push_owned(outer.get(), wrap_array(std::move(items), &v), &v)) != KO_OK ||
      (rc = push_owned(outer.get(), ko_variant_create_from_table(message->properties, &v), &v)) !=
          KO_OK)
    return rc;
  if (message->payload != nullptr && (rc = ko_array_push(outer.get(), message->payload)) != KO_OK)
    return rc;
  return wrap_array(std::move(outer), variant);
}

KO_API int ko_message_from_network_variant(const ko_variant_t *variant, ko_message_t **message) {
  if (variant == nullptr || message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *message = nullptr;
  array_ptr outer;
  size_t count = 0;
  int rc = open_outer(variant, &outer, &count);
  if (rc != KO_OK) return rc;
  variant_ptr first;
  rc = get_element(outer.get(), 1, &first);
  if (rc != KO_OK) return rc;
  ko_array_t *raw_items = nullptr;
  // A pipe form ends here, its first element being a raw block.
  if (ko_variant_get_array(first.get(), &raw_items) != KO_OK) return KO_ERROR_BAD_ARGUMENT;
  array_ptr items(raw_items);

  ko_message_t *raw_message = nullptr;
  rc = ko_message_create(&raw_message);
  if (rc != KO_OK) return rc;
  message_ptr m(raw_message);
  ko_message_header &h = m->header;
  size_t index = 0;
  variant_ptr item;
  // Raises the index before reading because positions start at 1. Each call replaces item, so
  // anything borrowed from the previous item must have been copied by then.
  auto next = [&]() {
    ++index;
    return get_element(items.get(), index, &item);
  };
  auto u8 = [&](uint8_t *out) {
    int r = next();
    return r != KO_OK ? r : ko_variant_get_uint8(item.get(), out);
  };
  auto u16 = [&](uint16_t *out) {
    int r = next();
    return r != KO_OK ? r : ko_variant_get_uint16(item.get(), out);
  };
  auto u32 = [&](uint32_t *out) {
    int r = next();
    return r != KO_OK ? r : ko_variant_get_uint32(item.get(), out);
  };
  // Accepts the unsigned form that ko_message_as_network_variant writes, and falls back to a
  // signed item.
  auto pid = [&](int64_t *out) {
    int r = next();
    if (r != KO_OK) return r;
    uint64_t u = 0;
    if (ko_variant_get_uint64(item.get(), &u) == KO_OK) {
      *out = static_cast<int64_t>(u);
      return KO_OK;
    }
    return ko_variant_get_int64(item.get(), out);
  };
  // Copies the text into the message and derives the length from it, since the items carry no
  // lengths. The single space of the writer comes back as a name of length 2, counting the NUL.
  auto name = [&](name_field f) {
    int r = next();
    const char *text = nullptr;
    if (r == KO_OK) r = ko_variant_get_string(item.get(), &text);
    return r != KO_OK ? r : ko::msgbus::message_set_name(m.get(), f, text);
  };
  // Must read in exactly the order in which ko_message_as_network_variant pushes. The index only
  // moves forward, so one read added or left out shifts every field after it. Items beyond the
  // fourteenth are ignored.
  if ((rc = u8(&h.reserved0)) != KO_OK || (rc = u8(&h.header_size)) != KO_OK ||
      (rc = u8(&h.flags)) != KO_OK || (rc = u8(&h.reserved3)) != KO_OK ||
      (rc = u32(&h.correlation_id)) != KO_OK || (rc = u32(&h.reserved8)) != KO_OK ||
      (rc = u16(&h.status)) != KO_OK || (rc = u16(&h.reserved14)) != KO_OK ||
      (rc = name(name_field::source)) != KO_OK || (rc = pid(&h.source_pid)) != KO_OK ||
      (rc = name(name_field::source_qualifier)) != KO_OK ||
      (rc = name(name_field::destination)) != KO_OK || (rc = pid(&h.destination_pid)) != KO_OK ||
      (rc = name(name_field::destination_qualifier)) != KO_OK)
    return rc;

  rc = take_table_and_payload(outer.get(), count, m.get());
  if (rc != KO_OK) return rc;
  *message = m.release();
  return KO_OK;
}

}  // extern "C"
