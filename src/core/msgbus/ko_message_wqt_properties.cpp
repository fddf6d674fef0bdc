// Data-exchange property set and its JSON text.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/msgbus/ko_message_internal.h"
#include "utils/common/ko_alloc.h"

namespace {

// Keeps a reference-counted set of message properties and converts it to and from a single JSON
// object. Texts are copied into the set, while arrays and tables are shared by reference. Text
// setters and the JSON reader use the same slot helpers, which finish the new value before
// dropping the old one, so a failed update leaves the slot as it was. Writing collects members in
// a Jansson object and dumps it; reading fills a new set member by member and releases the whole
// set if an expected member is missing or mistyped.
struct json_deleter {
  void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// Takes over copy, which must be memory that free accepts, since the slot is freed here or in the
// last release. An unset slot is fine, as free ignores null.
void replace_text(char **slot, char *copy) {
  std::free(*slot);
  *slot = copy;
}

int set_text(char **slot, const char *text) {
  if (text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The copy comes before the old text is freed, so the slot keeps its value when memory runs out,
  // and text may even be the pointer the slot holds now.
  char *copy = ko::mem_strdup(text);
  if (copy == nullptr) return KO_ERROR_NO_MEMORY;
  replace_text(slot, copy);
  return KO_OK;
}

// Lends the stored pointer without copying: it is valid until that text is set again or the last
// reference to the set goes. On an error *out is left alone.
int get_set_text(const char *slot, const char **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (slot == nullptr) return KO_ERROR_MSGBUS_PROPERTY_NOT_SET;
  *out = slot;
  return KO_OK;
}

// Adds a member; the object takes the value. Any failure is 4.
int add_member(json_t *object, const char *key, json_t *value) {
  // Jansson constructors return null on failure, so callers can pass their result straight in and
  // have it checked here.
  if (value == nullptr) return KO_ERROR_NO_MEMORY;
  // json_object_set_new takes over the reference even when it fails, so value must not be released
  // on either path.
  return json_object_set_new(object, key, value) == 0 ? KO_OK : KO_ERROR_NO_MEMORY;
}

// json_string returns null for a null text, which add_member would report as an error. The
// fallback keeps the member in the output, where ko_message_wqt_properties_from_jason demands a
// string.
json_t *text_value(const char *text) {
  return json_string(text != nullptr ? text : "");
}

// Reaches the foreach callbacks as their void pointer, because the lambdas capture nothing. out is
// borrowed from the json_ptr in strings_of and rc keeps the failure that ended the walk.
struct array_walk {
  json_t *out;
  int rc;
};

// The string elements of an array (nothing for an unset one).
json_t *strings_of(ko_array_t *array) {
  json_ptr out(json_array());
  if (out == nullptr) return nullptr;
  // An unset array gives an empty JSON array, because null is how this function reports failure to
  // add_member.
  if (array == nullptr) return out.release();
  array_walk walk{out.get(), KO_OK};
  ko_array_foreach(
      array,
      [](size_t, ko_variant_t *element, void *data, ko_bool_t *stop) {
        auto *w = static_cast<array_walk *>(data);
        ko_vartype_t type = 0;
        const char *text = nullptr;
        // Other types are skipped, not treated as errors: the elements "a", 5, "b" give ["a",
        // "b"], so positions can shift.
        if (ko_variant_get_type(element, &type) != KO_OK || type != KO_VARTYPE_STRING ||
            ko_variant_get_string(element, &text) != KO_OK)
          return KO_OK;
        // json_string also gives null for text that is not valid UTF-8, and appending null fails,
        // so such an element ends the walk just as a lack of memory does.
        if (json_array_append_new(w->out, json_string(text)) != 0) {
          w->rc = KO_ERROR_NO_MEMORY;
          *stop = 1;
        }
        return KO_OK;
      },
      &walk);
  return walk.rc == KO_OK ? out.release() : nullptr;
}

// The string entries of a table (nothing for an unset one).
json_t *strings_of(ko_table_t *table) {
  json_ptr out(json_object());
  if (out == nullptr) return nullptr;
  if (table == nullptr) return out.release();
  array_walk walk{out.get(), KO_OK};
  // Same scheme as for arrays, except that out is an object here and a string entry keeps its
  // table key as the member name.
  ko_table_foreach(
      table,
      [](const char *key, ko_variant_t *value, void *data, ko_bool_t *stop) {
        auto *w = static_cast<array_walk *>(data);
        ko_vartype_t type = 0;
        const char *text = nullptr;
        if (ko_variant_get_type(value, &type) != KO_OK || type != KO_VARTYPE_STRING ||
            ko_variant_get_string(value, &text) != KO_OK)
          return KO_OK;
        if (json_object_set_new(w->out, key, json_string(text)) != 0) {
          w->rc = KO_ERROR_NO_MEMORY;
          *stop = 1;
        }
        return KO_OK;
      },
      &walk);
  return walk.rc == KO_OK ? out.release() : nullptr;
}

int read_int(json_t *object, const char *key, int32_t *out) {
  json_t *v = json_object_get(object, key);
  // A missing key yields null, for which the type test is false, so absent and mistyped members
  // are caught together. The value is then cut to its low 32 bits: 4294967297 is stored as 1 and
  // 4294967295 as -1.
  if (!json_is_integer(v)) return KO_ERROR_NOT_FOUND;
  *out = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(json_integer_value(v)) & 0xFFFFFFFFu));
  return KO_OK;
}

int read_text(json_t *object, const char *key, char **slot) {
  json_t *v = json_object_get(object, key);
  if (!json_is_string(v)) return KO_ERROR_NOT_FOUND;
  // The string belongs to the parsed tree, which is freed when the reader returns, so the slot
  // needs its own copy.
  return set_text(slot, json_string_value(v));
}

// Makes a string variant of a JSON string and hands it to insert, which
// takes its own reference.
template <typename Insert>
int insert_string(json_t *value, Insert insert) {
  ko_variant_t *s = nullptr;
  int rc = ko_variant_create_from_string(json_string_value(value), json_string_length(value), &s);
  if (rc != KO_OK) return rc;
  rc = insert(s);
  // The creation reference is dropped whether insert succeeded or not; after a success the
  // container keeps the variant alive.
  ko_variant_release(s);
  return rc;
}

// Fills a new array and swaps it into the slot at the end, so an error leaves the old one in
// place. Elements that are not strings are dropped, as in strings_of.
int read_strings(json_t *object, const char *key, ko_array_t **slot) {
  json_t *v = json_object_get(object, key);
  if (!json_is_array(v)) return KO_ERROR_NOT_FOUND;
  ko_array_t *array = nullptr;
  int rc = ko_array_create(&array);
  if (rc != KO_OK) return rc;
  size_t i;
  json_t *element;
  json_array_foreach(v, i, element) {
    if (!json_is_string(element)) continue;
    rc = insert_string(element, [array](ko_variant_t *s) { return ko_array_push(array, s); });
    if (rc != KO_OK) {
      ko_array_release(array);
      return rc;
    }
  }
  // The slot takes over the creation reference of the new array, so no add_ref is needed.
  if (*slot != nullptr) ko_array_release(*slot);
  *slot = array;
  return KO_OK;
}

// The table counterpart of read_strings: a failure releases the partial table and the slot changes
// only once the string members are in.
int read_fields(json_t *object, const char *key, ko_table_t **slot) {
  json_t *v = json_object_get(object, key);
  if (!json_is_object(v)) return KO_ERROR_NOT_FOUND;
  ko_table_t *table = nullptr;
  int rc = ko_table_create(&table);
  if (rc != KO_OK) return rc;
  const char *member;
  json_t *value;
  json_object_foreach(v, member, value) {
    if (!json_is_string(value)) continue;
    rc = insert_string(
        value, [table, member](ko_variant_t *s) { return ko_table_add_entry(table, member, s); });
    if (rc != KO_OK) {
      ko_table_release(table);
      return rc;
    }
  }
  if (*slot != nullptr) ko_table_release(*slot);
  *slot = table;
  return KO_OK;
}

}  // namespace

extern "C" {

// Nothrow new turns a lack of memory into a return code, so no exception for it crosses the C
// interface.
KO_API int ko_message_wqt_properties_create(ko_message_wqt_properties_t **set) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *set = new (std::nothrow) ko_message_wqt_properties_s();
  return *set != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

KO_API int ko_message_wqt_properties_add_ref(ko_message_wqt_properties_t *set) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Relaxed order is enough for an increment: the caller already holds a reference, so the set
  // cannot go away meanwhile.
  set->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_message_wqt_properties_release(ko_message_wqt_properties_t *set) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // fetch_sub returns the count before the subtraction: 1 means this was the last reference, 2
  // that one is left. The acquire-release order makes other holders' writes visible before the
  // parts are freed.
  if (set->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return KO_OK;
  for (char *text : {set->topic, set->message_id, set->source_client_id, set->source_broker_id,
                     set->source_tenant_id})
    std::free(text);
  if (set->other_fields != nullptr) ko_table_release(set->other_fields);
  for (ko_array_t *a : {set->client_ids, set->broker_ids, set->tenant_ids})
    if (a != nullptr) ko_array_release(a);
  delete set;
  return KO_OK;
}

KO_API int ko_message_wqt_properties_get_wqt_topic(const ko_message_wqt_properties_t *set,
                                                   const char **topic) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return get_set_text(set->topic, topic);
}

KO_API int ko_message_wqt_properties_get_wqt_msgid(const ko_message_wqt_properties_t *set,
                                                   const char **message_id) {
  // Unlike in the other text getters, an unset id is no error: the result is KO_OK with
  // *message_id null.
  if (set == nullptr || message_id == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *message_id = set->message_id;
  return KO_OK;
}

KO_API int ko_message_wqt_properties_get_source_clientid(const ko_message_wqt_properties_t *set,
                                                         const char **client_id) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return get_set_text(set->source_client_id, client_id);
}

KO_API int ko_message_wqt_properties_get_wqt_source_tenantid(const ko_message_wqt_properties_t *set,
                                                             const char **tenant_id) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return get_set_text(set->source_tenant_id, tenant_id);
}

KO_API int ko_message_wqt_properties_get_wqt_source_brokerid(const ko_message_wqt_properties_t *set,
                                                             const char **broker_id) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return get_set_text(set->source_broker_id, broker_id);
}

KO_API int ko_message_wqt_properties_get_wqt_otherfields(const ko_message_wqt_properties_t *set,
                                                         ko_table_t **fields) {
  if (set == nullptr || fields == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (set->other_fields == nullptr) return KO_ERROR_MSGBUS_PROPERTY_NOT_SET;
  // The caller gets a reference of its own and has to release it. The table stays shared with the
  // set.
  ko_table_add_ref(set->other_fields);
  *fields = set->other_fields;
  return KO_OK;
}

KO_API int ko_message_wqt_properties_set_wqt_topic(ko_message_wqt_properties_t *set,
                                                   const char *topic) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return set_text(&set->topic, topic);
}

KO_API int ko_message_wqt_properties_set_source_clientid(ko_message_wqt_properties_t *set,
                                                         const char *client_id) {
  if (set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return set_text(&set->source_client_id, client_id);
}

KO_API int ko_message_wqt_properties_set_wqt_otherfields(ko_message_wqt_properties_t *set,
                                                         ko_table_t *fields) {
  if (set == nullptr || fields == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Referencing first matters when fields is the table already stored: releasing first could free
  // it just before it is stored again.
  ko_table_add_ref(fields);
  if (set->other_fields != nullptr) ko_table_release(set->other_fields);
  set->other_fields = fields;
  return KO_OK;
}

KO_API int ko_message_wqt_properties_set_wqt_destination(ko_message_wqt_properties_t *set,
                                                         ko_array_t *client_ids,
                                                         ko_array_t *broker_ids,
                                                         ko_array_t *tenant_ids) {
  // The arguments are checked before a slot is touched, so a null one changes nothing.
  if (set == nullptr || client_ids == nullptr || broker_ids == nullptr || tenant_ids == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  // The two lists are parallel: index 0 is the client ids, 1 the broker ids, 2 the tenant ids.
  // Reordering one means reordering the other.
  ko_array_t **slots[] = {&set->client_ids, &set->broker_ids, &set->tenant_ids};
  ko_array_t *values[] = {client_ids, broker_ids, tenant_ids};
  for (int i = 0; i < 3; ++i) {
    ko_array_add_ref(values[i]);
    if (*slots[i] != nullptr) ko_array_release(*slots[i]);
    *slots[i] = values[i];
  }
  return KO_OK;
}

KO_API int ko_message_wqt_properties_to_jason(const ko_message_wqt_properties_t *set, char **text) {
  if (set == nullptr || text == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *text = nullptr;
  json_ptr top(json_object());
  if (top == nullptr) return KO_ERROR_NO_MEMORY;
  json_t *o = top.get();
  int rc;
  // Evaluated left to right, ending at the first failure, when json_ptr frees what was built. The
  // set has one version and one topic, and both are written under two names.
  if ((rc = add_member(o, "jsonVersion", json_integer(set->version))) != KO_OK ||
      (rc = add_member(o, "messageType", json_integer(set->message_type))) != KO_OK ||
      (rc = add_member(o, "version", json_integer(set->version))) != KO_OK ||
      (rc = add_member(o, "messageId", text_value(set->message_id))) != KO_OK ||
      (rc = add_member(o, "wqt.property.source.client.id", text_value(set->source_client_id))) !=
          KO_OK ||
      (rc = add_member(o, "wqt.property.source.client.type", json_string("msgbus"))) != KO_OK ||
      (rc = add_member(o, "sourceBroker", text_value(set->source_broker_id))) != KO_OK ||
      (rc = add_member(o, "tenantId", text_value(set->source_tenant_id))) != KO_OK ||
      (rc = add_member(o, "topic", text_value(set->topic))) != KO_OK ||
      (rc = add_member(o, "replyTopic", text_value(set->topic))) != KO_OK ||
      (rc = add_member(o, "brokerIds", strings_of(set->broker_ids))) != KO_OK ||
      (rc = add_member(o, "clientIds", strings_of(set->client_ids))) != KO_OK ||
      (rc = add_member(o, "destinationTenantIds", strings_of(set->tenant_ids))) != KO_OK ||
      (rc = add_member(o, "otherFields", strings_of(set->other_fields))) != KO_OK)
    return rc;
  // Without JSON_COMPACT the separators are ", " and ": "; no indent keeps
  // the text on one line.
  *text = json_dumps(o, JSON_PRESERVE_ORDER);
  // json_dumps allocates the text, and the caller has to free it.
  return *text != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

KO_API int ko_message_wqt_properties_from_jason(const char *text,
                                                ko_message_wqt_properties_t **set) {
  if (text == nullptr || set == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *set = nullptr;
  ko_message_wqt_properties_t *s = nullptr;
  int rc = ko_message_wqt_properties_create(&s);
  if (rc != KO_OK) return rc;
  json_error_t error;
  json_ptr root(json_loads(text, 0, &error));
  // Text that does not parse is no error here: the caller gets KO_OK and a newly created set. JSON
  // that parses but lacks a member read below does fail.
  if (root == nullptr) {
    *set = s;
    return KO_OK;
  }
  json_t *o = root.get();
  // jsonVersion must be present as an integer, but its value is not kept; the set's version comes
  // from the version member.
  int32_t json_version = 0;
  // The order matters for topic and replyTopic, which share a slot: both must be present and the
  // later one wins, so topic "a" with replyTopic "b" leaves "b".
  if ((rc = read_int(o, "jsonVersion", &json_version)) != KO_OK ||
      (rc = read_int(o, "messageType", &s->message_type)) != KO_OK ||
      (rc = read_int(o, "version", &s->version)) != KO_OK ||
      (rc = read_text(o, "messageId", &s->message_id)) != KO_OK ||
      (rc = read_text(o, "wqt.property.source.client.id", &s->source_client_id)) != KO_OK ||
      (rc = read_text(o, "sourceBroker", &s->source_broker_id)) != KO_OK ||
      (rc = read_text(o, "tenantId", &s->source_tenant_id)) != KO_OK ||
      (rc = read_text(o, "topic", &s->topic)) != KO_OK ||
      (rc = read_text(o, "replyTopic", &s->topic)) != KO_OK ||
      (rc = read_strings(o, "brokerIds", &s->broker_ids)) != KO_OK ||
      (rc = read_strings(o, "clientIds", &s->client_ids)) != KO_OK ||
      (rc = read_strings(o, "destinationTenantIds", &s->tenant_ids)) != KO_OK ||
      (rc = read_fields(o, "otherFields", &s->other_fields)) != KO_OK) {
    // This also frees the members read so far; *set stays null.
    ko_message_wqt_properties_release(s);
    return rc;
  }
  *set = s;
  return KO_OK;
}

}  // extern "C"
