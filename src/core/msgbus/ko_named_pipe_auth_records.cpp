// Handshake records: building, reassembling and decoding.
#include "core/msgbus/ko_named_pipe_auth_records.h"

#include <cstring>

#include "ko/ko_serializer.h"

namespace ko::msgbus::auth_records {

namespace {

// Turns the handshake records into bytes and back, with a keyed table as the form in between. The
// build functions fill a table and hand it to encode, which serializes it and holds it to
// kMaxRecord. Incoming bytes go through reader::put until it yields one whole table; the parse
// function for the expected step then takes out the fields. An error code is carried from step to
// step, and an earlier failure skips the later work but not the releases.
constexpr int kRefused = 512;  // KO_ERROR_MSGBUS_UNTRUSTED

// Adds v under key and drops the caller's reference; rc is the code of the
// call that made v.
int add(ko_table_t *table, const char *key, int rc, ko_variant_t *v) {
  if (rc != KO_OK) return rc;
  rc = ko_table_add_entry(table, key, v);
  ko_variant_release(v);
  return rc;
}

int add_string(ko_table_t *t, const char *key, const std::string &s) {
  ko_variant_t *v = nullptr;
  const int rc = ko_variant_create_from_string(s.data(), s.size(), &v);
  return add(t, key, rc, v);
}

int add_int32(ko_table_t *t, const char *key, int32_t value) {
  ko_variant_t *v = nullptr;
  const int rc = ko_variant_create_from_int32(value, &v);
  return add(t, key, rc, v);
}

// Consumes the table: its reference is dropped even when rc already carries a failure, so the
// build functions pass their error in instead of releasing the table themselves. out is written
// only after every earlier step succeeded.
int encode(ko_table_t *table, int rc, std::vector<char> &out) {
  ko_variant_t *tv = nullptr;
  if (rc == KO_OK) rc = ko_variant_create_from_table(table, &tv);
  ko_table_release(table);
  ko_serializer_t *s = nullptr;
  if (rc == KO_OK) rc = ko_serializer_create(&s);
  if (rc == KO_OK) rc = ko_serializer_add_variant(s, tv);
  const char *data = nullptr;
  size_t size = 0;
  if (rc == KO_OK) rc = ko_serializer_get(s, &data, &size);
  if (rc == KO_OK && size > kMaxRecord) rc = KO_ERROR_BUFFER_CAPACITY;
  // The copy is made while the serializer still exists, since data points at bytes obtained from
  // it.
  if (rc == KO_OK) {
    try {
      out.assign(data, data + size);
    } catch (const std::bad_alloc &) {
      rc = KO_ERROR_NO_MEMORY;
    }
  }
  if (s != nullptr) ko_serializer_destroy(s);
  if (tv != nullptr) ko_variant_release(tv);
  return rc;
}

// The value of key, with a reference for the caller.
int value_of(ko_table_t *table, const char *key, ko_variant_t **v) {
  *v = nullptr;
  const int rc = ko_table_get_value(table, key, v);
  // A key whose value is null counts as missing, so the getters can use v whenever the code is
  // KO_OK.
  if (rc == KO_OK && *v == nullptr) return KO_ERROR_NOT_FOUND;
  return rc;
}

int get_int32(ko_table_t *table, const char *key, int32_t *out) {
  ko_variant_t *v = nullptr;
  int rc = value_of(table, key, &v);
  if (rc == KO_OK) rc = ko_variant_get_int32(v, out);
  if (v != nullptr) ko_variant_release(v);
  return rc;
}

int get_text(ko_table_t *table, const char *key, size_t limit, std::string &out) {
  ko_variant_t *v = nullptr;
  int rc = value_of(table, key, &v);
  const char *s = nullptr;
  if (rc == KO_OK) rc = ko_variant_get_string(v, &s);
  if (rc == KO_OK) {
    // Looking one character past the limit tells a text that just fits from one too long without
    // scanning further: with limit 64, 64 characters give 64 and pass, 65 or more give 65 and are
    // refused. A null string reads as empty.
    const size_t n = s != nullptr ? strnlen(s, limit + 1) : 0;
    if (n > limit)
      rc = kRefused;
    else
      out.assign(s != nullptr ? s : "", n);
  }
  if (v != nullptr) ko_variant_release(v);
  return rc;
}

// Matches by prefix: a type that begins with want and goes on is accepted too, up to 64 characters
// in all.
int check_fd_type(ko_table_t *table, const char *want) {
  std::string type;
  const int rc = get_text(table, kFdType, 64, type);
  if (rc != KO_OK) return rc;
  return type.compare(0, std::strlen(want), want) == 0 && type.size() >= std::strlen(want)
             ? KO_OK
             : kRefused;
}

}  // namespace

int build_types(uint32_t types, std::vector<char> &out) {
  ko_table_t *t = nullptr;
  int rc = ko_table_create(&t);
  if (rc != KO_OK) return rc;
  return encode(t, add_int32(t, kTypes, static_cast<int32_t>(types)), out);
}

int build_process(const process_info &info, std::vector<char> &out) {
  ko_table_t *t = nullptr;
  int rc = ko_table_create(&t);
  if (rc != KO_OK) return rc;
  rc = add_string(t, kFdType, kProcessFd);
  if (rc == KO_OK) rc = add_string(t, "auth_exe_name", info.exe_name);
  if (rc == KO_OK) rc = add_int32(t, "auth_pid", info.pid);
  if (rc == KO_OK) rc = add_int32(t, "auth_uid", info.uid);
  if (rc == KO_OK) rc = add_int32(t, "auth_gid", info.gid);
  if (rc == KO_OK) {
    // The passphrase goes as raw bytes with its size, so a zero byte in it does not end it, unlike
    // the texts read through get_text.
    ko_variant_t *v = nullptr;
    rc = ko_variant_create_from_raw(info.passphrase.data(), info.passphrase.size(), &v);
    rc = add(t, "auth_passphrase", rc, v);
  }
  if (rc == KO_OK) rc = add_string(t, "auth_product_id", info.product_id);
  return encode(t, rc, out);
}

int build_signature(std::vector<char> &out) {
  ko_table_t *t = nullptr;
  int rc = ko_table_create(&t);
  if (rc != KO_OK) return rc;
  return encode(t, add_string(t, kFdType, kSigFd), out);
}

int parse_types(ko_table_t *table, uint32_t *types) {
  int32_t value = 0;
  const int rc = get_int32(table, kTypes, &value);
  // Undoes the cast in build_types, so the top bit survives: 0x80000000 travels as -2147483648 and
  // comes back unchanged.
  if (rc == KO_OK) *types = static_cast<uint32_t>(value);
  return rc;
}

// Fills info field by field, so after a failure it may be partly overwritten; its content counts
// only on KO_OK.
int parse_process(ko_table_t *table, process_info *info) {
  int rc = check_fd_type(table, kProcessFd);
  if (rc == KO_OK) rc = get_text(table, "auth_exe_name", kMaxExeName, info->exe_name);
  if (rc == KO_OK) rc = get_int32(table, "auth_pid", &info->pid);
  if (rc == KO_OK) rc = get_int32(table, "auth_uid", &info->uid);
  if (rc == KO_OK) rc = get_int32(table, "auth_gid", &info->gid);
  if (rc == KO_OK) rc = get_text(table, "auth_product_id", kMaxProductId, info->product_id);
  if (rc == KO_OK) {
    ko_variant_t *v = nullptr;
    rc = value_of(table, "auth_passphrase", &v);
    const unsigned char *data = nullptr;
    size_t size = 0;
    if (rc == KO_OK) rc = ko_variant_get_raw(v, &data, &size);
    if (rc == KO_OK && size > kMaxPassphrase) rc = kRefused;
    if (rc == KO_OK) info->passphrase.assign(reinterpret_cast<const char *>(data), size);
    if (v != nullptr) ko_variant_release(v);
  }
  return rc;
}

int parse_signature(ko_table_t *table) {
  return check_fd_type(table, kSigFd);
}

reader::~reader() {
  if (deserializer_ != nullptr) ko_deserializer_destroy(deserializer_);
}

void reader::reset() {
  if (deserializer_ != nullptr) ko_deserializer_destroy(deserializer_);
  deserializer_ = nullptr;
  total_ = 0;
}

int reader::put(const char *bytes, size_t length, ko_table_t **table) {
  *table = nullptr;
  // Checked before the bytes reach the deserializer, over all pieces of the record so far, so a
  // peer cannot grow it by sending many small ones.
  if (total_ + length > kMaxRecord) {
    reset();
    return kRefused;
  }
  if (deserializer_ == nullptr) {
    const int rc = ko_deserializer_create(&deserializer_);
    if (rc != KO_OK) return rc;
  }
  total_ += length;
  int rc = ko_deserializer_put(deserializer_, bytes, length);
  ko_variant_t *v = nullptr;
  if (rc == KO_OK) rc = ko_deserializer_get_next(deserializer_, &v);
  // The only return that keeps the partial record after bytes were put in: deserializer_ and
  // total_ stay for the next call to continue.
  if (rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA) return rc;
  if (rc == KO_OK) {
    // One record per exchange step: bytes after it are not the peer's to send.
    ko_variant_t *extra = nullptr;
    const int more = ko_deserializer_get_next(deserializer_, &extra);
    if (extra != nullptr) ko_variant_release(extra);
    // Even the incomplete start of a second record is refused, as it gives a code other than no
    // data.
    if (more != KO_ERROR_DESERIALIZE_NO_DATA) rc = kRefused;
  }
  if (rc == KO_OK && ko_variant_get_table(v, table) != KO_OK) rc = KO_ERROR_TYPE_MISMATCH;
  if (v != nullptr) ko_variant_release(v);
  if (rc != KO_OK && *table != nullptr) {
    ko_table_release(*table);
    *table = nullptr;
  }
  reset();
  // No data from the first read means that no record came out, which is reported as a failed
  // decode.
  return rc == KO_ERROR_DESERIALIZE_NO_DATA ? KO_ERROR_DESERIALIZE_FAILED : rc;
}

}  // namespace ko::msgbus::auth_records
