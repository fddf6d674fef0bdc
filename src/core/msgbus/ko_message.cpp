// Messages: life cycle, properties, payload, auth info and the data-exchange
// property set seen through the message.
#include <cstring>
#include <new>

#include "core/msgbus/ko_message_internal.h"

using ko::msgbus::name_field;

namespace {

// These two properties carry the data-exchange set in its text form: the first must read "1"
// before the second is parsed as JSON into message->wqt.
constexpr const char *kProtocolVersionKey = "protocolVersion";
constexpr const char *kJsonPayloadKey = "jsonPayload";

// The names are released with std::free, so whatever fills these four fields must allocate from
// the malloc family, not with new. An unset name is null, which free ignores.
void free_names(ko_message_t *message) {
  std::free(message->source_name);
  std::free(message->destination_name);
  std::free(message->source_qualifier);
  std::free(message->destination_qualifier);
}

// Parses the data-exchange set out of the properties on first use.
int ensure_wqt_parsed(ko_message_t *message) {
  // A set already on the message wins, whether it was parsed earlier or created by a setter. The
  // properties are therefore read at most once successfully, and changing jsonPayload afterwards
  // doesn't alter what the getters return.
  if (message->wqt != nullptr) return KO_OK;
  const char *version = nullptr;
  int rc = ko_message_get_property(message, kProtocolVersionKey, &version);
  if (rc != KO_OK) return rc;
  // The comparison is on the exact text, so "1" passes while "1.0" or "01" is refused. A message
  // lacking the property has already returned the lookup's own error above.
  if (std::strcmp(version, "1") != 0) return KO_ERROR_MSGBUS_PROTOCOL_VERSION;
  const char *json = nullptr;
  rc = ko_message_get_property(message, kJsonPayloadKey, &json);
  if (rc != KO_OK) return rc;
  return ko_message_wqt_properties_from_jason(json, &message->wqt);
}

// Setters start from an empty set and don't look at the properties. Once this has run,
// ensure_wqt_parsed finds wqt filled and the getters answer from the created set, not from
// jsonPayload.
int ensure_wqt_created(ko_message_t *message) {
  if (message->wqt != nullptr) return KO_OK;
  return ko_message_wqt_properties_create(&message->wqt);
}

}  // namespace

// Gives an approximate size in bytes without serializing anything. For names "abc" and "de", two
// properties and a 10-byte raw payload the result is the header size + 4 + 3 + 128 + 10, that is
// header + 145.
size_t ko::msgbus::estimated_size(const ko_message_t *m) {
  size_t n = KO_MESSAGE_HEADER_SIZE;
  for (const char *name :
       {m->source_name, m->destination_name, m->source_qualifier, m->destination_qualifier})
    if (name != nullptr) n += std::strlen(name) + 1;
  size_t properties = 0;
  // Each property counts as a flat 64 bytes whatever its key and value lengths, which avoids
  // walking the table. If the table can't report its size, properties add nothing.
  if (m->properties != nullptr && ko_table_size(m->properties, &properties) == KO_OK)
    n += properties * 64;
  if (m->payload != nullptr) {
    const unsigned char *raw = nullptr;
    const char *text = nullptr;
    size_t raw_size = 0;
    // The payload is tried as raw bytes first, then as a string. Any other kind, or a string whose
    // text is null, counts as a flat 256.
    if (ko_variant_get_raw(m->payload, &raw, &raw_size) == KO_OK)
      n += raw_size;
    else if (ko_variant_get_string(m->payload, &text) == KO_OK && text != nullptr)
      n += std::strlen(text);
    else
      n += 256;
  }
  return n;
}

extern "C" {

KO_API int ko_message_create(ko_message_t **message) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *message = nullptr;
  auto *m = new (std::nothrow) ko_message_s();
  if (m == nullptr) return KO_ERROR_NO_MEMORY;
  // The table is made up front because the property functions pass message->properties on without
  // a null check. A message without a table is never handed out: on failure the struct is deleted
  // and *message stays null.
  int rc = ko_table_create(&m->properties);
  if (rc != KO_OK) {
    delete m;
    return rc;
  }
  *message = m;
  return KO_OK;
}

KO_API int ko_message_add_ref(ko_message_t *message) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Relaxed order is enough, since the caller must already hold a reference and nothing is read on
  // the strength of the new count.
  message->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_message_release(ko_message_t *message) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes writes by other former holders visible before the members are torn
  // down.
  if (message->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  if (message->auth_info != nullptr) ko_message_auth_info_release(message->auth_info);
  if (message->wqt != nullptr) ko_message_wqt_properties_release(message->wqt);
  if (message->properties != nullptr) ko_table_release(message->properties);
  if (message->payload != nullptr) ko_variant_release(message->payload);
  free_names(message);
  delete message;
  return KO_OK;
}

// Makes a shallow copy: properties, payload, data-exchange set and auth info are the same objects
// with one more reference each. A property set through either message is thus seen through both,
// while ko_message_set_payload and ko_message_set_auth_info swap only the pointer of the message
// they're called on. The source and destination names and qualifiers aren't carried over.
KO_API int ko_message_clone(ko_message_t *message, ko_message_t **copy) {
  if (message == nullptr || copy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *copy = nullptr;
  auto *m = new (std::nothrow) ko_message_s();
  if (m == nullptr) return KO_ERROR_NO_MEMORY;
  m->properties = message->properties;
  ko_table_add_ref(m->properties);
  if (message->payload != nullptr) {
    m->payload = message->payload;
    ko_variant_add_ref(m->payload);
  }
  if (message->wqt != nullptr) {
    m->wqt = message->wqt;
    ko_message_wqt_properties_add_ref(m->wqt);
  }
  if (message->auth_info != nullptr) {
    m->auth_info = message->auth_info;
    ko_message_auth_info_add_ref(m->auth_info);
  }
  *copy = m;
  return KO_OK;
}

KO_API int ko_message_get_message_type(const ko_message_t *message, int *type) {
  if (message == nullptr || type == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *type = ko::msgbus::message_type_of(message);
  return KO_OK;
}

// Reports not supported whatever the arguments, and leaves the output untouched.
KO_API int ko_message_get_timestamp(const ko_message_t *, uint64_t *) {
  return KO_ERROR_NOT_SUPPORTED;
}

KO_API int ko_message_get_auth_info(const ko_message_t *message, ko_message_auth_info_t **info) {
  if (message == nullptr || info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (message->auth_info == nullptr) return KO_ERROR_MSGBUS_NO_AUTH_INFO;
  // The caller receives a reference of its own and must release it. It stays valid even if the
  // message is released or given other auth info meanwhile.
  ko_message_auth_info_add_ref(message->auth_info);
  *info = message->auth_info;
  return KO_OK;
}

KO_API int ko_message_set_auth_info(ko_message_t *message, ko_message_auth_info_t *info) {
  if (message == nullptr || info == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The new reference is taken before the old one is dropped. Setting the object the message
  // already holds would otherwise be able to free it in between.
  ko_message_auth_info_add_ref(info);
  if (message->auth_info != nullptr) ko_message_auth_info_release(message->auth_info);
  message->auth_info = info;
  return KO_OK;
}

// A message without a payload is no error: the call returns KO_OK with *payload null, so callers
// must check the pointer too. A non-null payload comes with a reference the caller releases.
KO_API int ko_message_get_payload(const ko_message_t *message, ko_variant_t **payload) {
  if (message == nullptr || payload == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *payload = message->payload;
  if (*payload != nullptr) ko_variant_add_ref(*payload);
  return KO_OK;
}

// A null payload clears the current one. As with auth info, the reference is added before the
// release so that setting the same variant again is harmless.
KO_API int ko_message_set_payload(ko_message_t *message, ko_variant_t *payload) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (payload != nullptr) ko_variant_add_ref(payload);
  if (message->payload != nullptr) ko_variant_release(message->payload);
  message->payload = payload;
  return KO_OK;
}

// The text is borrowed from the variant in the table, so the caller must not free it and should
// copy it if the property may be replaced or the message released. A value that isn't a string
// returns the error of ko_variant_get_string.
KO_API int ko_message_get_property(const ko_message_t *message, const char *key,
                                   const char **value) {
  if (message == nullptr || key == nullptr || value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_variant_t *v = nullptr;
  int rc = ko_table_get_value(message->properties, key, &v);
  if (rc != KO_OK) return rc;
  // The table keeps its own reference, so the text outlives this one.
  rc = ko_variant_get_string(v, value);
  ko_variant_release(v);
  return rc;
}

KO_API int ko_message_set_property(ko_message_t *message, const char *key, const char *value) {
  if (message == nullptr || key == nullptr || value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_variant_t *v = nullptr;
  int rc = ko_variant_create_from_string(value, std::strlen(value), &v);
  if (rc != KO_OK) return rc;
  rc = ko_table_add_entry(message->properties, key, v);
  // Drops the creating reference whether or not the table accepted the entry. On success the
  // table's own reference keeps the value alive.
  ko_variant_release(v);
  return rc;
}

// Stores the URL as an ordinary property under a fixed key; the null checks happen in
// ko_message_set_property.
KO_API int ko_message_set_cs_set_url(ko_message_t *message, const char *url) {
  return ko_message_set_property(message, "HTTP_OPT_URL", url);
}

KO_API int ko_message_set_wqt_topic(ko_message_t *message, const char *topic) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_created(message);
  // The set created above stays on the message even if the topic is then refused, so later getters
  // use it rather than parse the properties.
  return rc != KO_OK ? rc : ko_message_wqt_properties_set_wqt_topic(message->wqt, topic);
}

KO_API int ko_message_set_wqt_clientid(ko_message_t *message, const char *client_id) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_created(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_set_source_clientid(message->wqt, client_id);
}

KO_API int ko_message_set_wqt_otherfields(ko_message_t *message, ko_table_t *fields) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_created(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_set_wqt_otherfields(message->wqt, fields);
}

// The three arrays are passed on unchecked; whether one may be null is decided by the property
// set, not here.
KO_API int ko_message_set_wqt_destination(ko_message_t *message, ko_array_t *client_ids,
                                          ko_array_t *broker_ids, ko_array_t *tenant_ids) {
  if (message == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_created(message);
  return rc != KO_OK ? rc
                     : ko_message_wqt_properties_set_wqt_destination(message->wqt, client_ids,
                                                                     broker_ids, tenant_ids);
}

// The message isn't const because the first read may parse the properties and keep the result in
// message->wqt. Later reads through this or the sibling getters reuse it.
KO_API int ko_message_get_wqt_topic(ko_message_t *message, const char **topic) {
  if (message == nullptr || topic == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_parsed(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_get_wqt_topic(message->wqt, topic);
}

// On a message with no data-exchange properties this returns the failed property lookup's error,
// and a version other than "1" gives KO_ERROR_MSGBUS_PROTOCOL_VERSION. The other getters of the
// set fail the same way.
KO_API int ko_message_get_wqt_msgid(ko_message_t *message, const char **message_id) {
  if (message == nullptr || message_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_parsed(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_get_wqt_msgid(message->wqt, message_id);
}

KO_API int ko_message_get_wqt_source_clientid(ko_message_t *message, const char **client_id) {
  if (message == nullptr || client_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_parsed(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_get_source_clientid(message->wqt, client_id);
}

KO_API int ko_message_get_wqt_source_tenantid(ko_message_t *message, const char **tenant_id) {
  if (message == nullptr || tenant_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_parsed(message);
  return rc != KO_OK ? rc
                     : ko_message_wqt_properties_get_wqt_source_tenantid(message->wqt, tenant_id);
}

KO_API int ko_message_get_wqt_otherfields(ko_message_t *message, ko_table_t **fields) {
  if (message == nullptr || fields == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = ensure_wqt_parsed(message);
  return rc != KO_OK ? rc : ko_message_wqt_properties_get_wqt_otherfields(message->wqt, fields);
}

}  // extern "C"
