/* Bus messages, the auth info of their sender and their data-exchange
 * properties.
 *
 * A message is a 96-byte header (sender, receiver, type, correlation id,
 * status), a table of string properties, an optional variant payload, the
 * auth info of the process that sent it and an optional set of data-exchange
 * properties that travel as JSON text among the string properties.
 *
 * Ownership: create, clone and the from_* readers hand the caller one
 * reference; add_ref / release change an atomic count and the release that
 * reaches 0 frees the object and drops what it holds. Setters that take an
 * object (payload, auth info, table, arrays) add their own reference; the
 * caller keeps its own. Getters of objects add a reference the caller drops;
 * getters of text lend a pointer that lives as long as its owner keeps it.
 *
 * Threads: the reference counts of messages, auth infos and property sets
 * change atomically, so any thread may release them. Their contents are not
 * locked: a message is filled by one thread and then handed over. The bus's
 * input/output thread changes the header of a message it sends, so the
 * owner leaves a message alone from handing it to a send until that send
 * ends. */
#ifndef KO_MESSAGE_H
#define KO_MESSAGE_H

#include <stdarg.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

/* Size of the fixed header that starts the pipe form. */
#define KO_MESSAGE_HEADER_SIZE 96

/* Message types: the low 4 bits of the header flags. */
#define KO_MESSAGE_TYPE_NONE 0
#define KO_MESSAGE_TYPE_REQUEST 1
#define KO_MESSAGE_TYPE_REPLY 2
#define KO_MESSAGE_TYPE_PUBLISH 3
#define KO_MESSAGE_TYPE_NOTIFY 4 /* link-down notice made by the bus itself */

/* High 4 bits of the header flags. */
#define KO_MESSAGE_FLAG_ONEWAY 0x10

/* Longest name length (terminating NUL included) the pipe form carries. */
#define KO_MESSAGE_NAME_MAX_LENGTH 0x1FFFFFFFu

/* Auth info attributes. */
#define KO_MESSAGE_AUTH_INFO_ISSUER 0      /* text */
#define KO_MESSAGE_AUTH_INFO_SUBJECT 1     /* text */
#define KO_MESSAGE_AUTH_INFO_SID 2         /* Windows only */
#define KO_MESSAGE_AUTH_INFO_PID 3         /* int */
#define KO_MESSAGE_AUTH_INFO_UID 4         /* int */
#define KO_MESSAGE_AUTH_INFO_GID 5         /* int */
#define KO_MESSAGE_AUTH_INFO_SELF 6        /* one byte (unsigned char) */
#define KO_MESSAGE_AUTH_INFO_TRUST_LEVEL 7 /* int */

/* Trust levels (auth info attribute 7). */
#define KO_TRUST_LEVEL_UNKNOWN 0
#define KO_TRUST_LEVEL_TRUSTED 1
#define KO_TRUST_LEVEL_LIMITED 2

typedef struct ko_message_s ko_message_t;
typedef struct ko_message_auth_info_s ko_message_auth_info_t;
typedef struct ko_message_wqt_properties_s ko_message_wqt_properties_t;

/* ---- messages ---- */

/* Header size 96, everything else 0, an empty property table. */
KO_API int ko_message_create(ko_message_t **message);
KO_API int ko_message_add_ref(ko_message_t *message);
KO_API int ko_message_release(ko_message_t *message);
/* A new message with a fresh header that shares the property table object,
 * payload, data-exchange properties and auth info of the original (one
 * reference each): a property set through either message is seen by both. */
KO_API int ko_message_clone(ko_message_t *message, ko_message_t **copy);
KO_API int ko_message_get_message_type(const ko_message_t *message, int *type);
/* A message carries no timestamp: always KO_ERROR_NOT_SUPPORTED (7). */
KO_API int ko_message_get_timestamp(const ko_message_t *message, uint64_t *timestamp);

/* KO_ERROR_MSGBUS_NO_AUTH_INFO (515) when the message has none; otherwise a new reference. */
KO_API int ko_message_get_auth_info(const ko_message_t *message, ko_message_auth_info_t **info);
/* Takes a reference on info and drops the one on an earlier auth info. */
KO_API int ko_message_set_auth_info(ko_message_t *message, ko_message_auth_info_t *info);

/* No payload gives NULL and 0. */
KO_API int ko_message_get_payload(const ko_message_t *message, ko_variant_t **payload);
/* Takes a reference on payload (NULL clears) and drops the old one. */
KO_API int ko_message_set_payload(ko_message_t *message, ko_variant_t *payload);

/* KO_ERROR_NOT_FOUND (12) when key is absent; the variant library's code when the value is not a
 * string. The text lives while the message keeps the entry. */
KO_API int ko_message_get_property(const ko_message_t *message, const char *key,
                                   const char **value);
KO_API int ko_message_set_property(ko_message_t *message, const char *key, const char *value);
/* The property "HTTP_OPT_URL". */
KO_API int ko_message_set_cs_set_url(ko_message_t *message, const char *url);

/* Data-exchange properties of the message: the setters create an empty set
 * when the message has none; the getters parse the "jsonPayload" property on
 * first use (KO_ERROR_NOT_FOUND (12) when "protocolVersion" or "jsonPayload" is absent,
 * KO_ERROR_MSGBUS_PROTOCOL_VERSION (518) when "protocolVersion" is not "1"). */
KO_API int ko_message_set_wqt_topic(ko_message_t *message, const char *topic);
KO_API int ko_message_set_wqt_clientid(ko_message_t *message, const char *client_id);
KO_API int ko_message_set_wqt_otherfields(ko_message_t *message, ko_table_t *fields);
KO_API int ko_message_set_wqt_destination(ko_message_t *message, ko_array_t *client_ids,
                                          ko_array_t *broker_ids, ko_array_t *tenant_ids);
KO_API int ko_message_get_wqt_topic(ko_message_t *message, const char **topic);
KO_API int ko_message_get_wqt_msgid(ko_message_t *message, const char **message_id);
KO_API int ko_message_get_wqt_source_clientid(ko_message_t *message, const char **client_id);
KO_API int ko_message_get_wqt_source_tenantid(ko_message_t *message, const char **tenant_id);
KO_API int ko_message_get_wqt_otherfields(ko_message_t *message, ko_table_t **fields);

/* Pipe form: [raw header and names, property table, payload if any].
 * Writing stores "protocolVersion" and "jsonPayload" first when the message
 * has data-exchange properties; KO_ERROR_NO_MEMORY (4) for a name longer than
 * KO_MESSAGE_NAME_MAX_LENGTH. Reading answers KO_ERROR_MSGBUS_IO (501) for an array of other than
 * 2 or 3 elements or elements of the wrong kind, KO_ERROR_BUFFER_CAPACITY (9) for a header shorter
 * than 96 bytes or names that do not fit the bytes that follow it. */
KO_API int ko_message_as_variant(ko_message_t *message, ko_variant_t **variant);
KO_API int ko_message_from_variant(const ko_variant_t *variant, ko_message_t **message);

/* Network form: [14 header items, property table, payload if any]; the four
 * names travel as " ". */
KO_API int ko_message_as_network_variant(const ko_message_t *message, ko_variant_t **variant);
KO_API int ko_message_from_network_variant(const ko_variant_t *variant, ko_message_t **message);

/* ---- auth info ---- */

/* All attributes unset or 0, trust level 1. */
KO_API int ko_message_auth_info_create(ko_message_auth_info_t **info);
/* As create, then self flag 1, this process's pid, effective uid and gid
 * (and on Windows its user SID as attribute 2). */
KO_API int ko_message_auth_info_self_create(ko_message_auth_info_t **info);
KO_API int ko_message_auth_info_self_set_os_credentials(ko_message_auth_info_t *info);
/* get: the third argument points to a const char * (texts), an int (pid, uid,
 * gid, trust level) or an unsigned char (self flag). Unset texts give KO_ERROR_MSGBUS_NO_AUTH_INFO
 * (515). set: texts take a const char * (copied; NULL gives KO_ERROR_BAD_ARGUMENT (1)), the others
 * an int. An unknown attribute gives KO_ERROR_UNSUPPORTED_VALUE (8).
 * The SID (attribute 2) is Windows only and answers KO_ERROR_BAD_ARGUMENT (1)
 * elsewhere: get takes a const void ** and gives the info's own copy (a PSID,
 * valid while the info lives; 515 when unset); set takes a PSID and stores a
 * copy (1 for a NULL or malformed SID, 4 without memory, 3 when copying
 * fails). */
KO_API int ko_message_auth_info_get_attribute(const ko_message_auth_info_t *info, int attribute,
                                              ...);
KO_API int ko_message_auth_info_vgetopt(const ko_message_auth_info_t *info, int attribute,
                                        va_list args);
KO_API int ko_message_auth_info_set_attribute(ko_message_auth_info_t *info, int attribute, ...);
KO_API int ko_message_auth_info_vsetopt(ko_message_auth_info_t *info, int attribute, va_list args);
KO_API int ko_message_auth_info_add_ref(ko_message_auth_info_t *info);
KO_API int ko_message_auth_info_release(ko_message_auth_info_t *info);

/* ---- data-exchange property set ---- */

/* Message type 0, version 1, nothing else set. */
KO_API int ko_message_wqt_properties_create(ko_message_wqt_properties_t **set);
KO_API int ko_message_wqt_properties_add_ref(ko_message_wqt_properties_t *set);
KO_API int ko_message_wqt_properties_release(ko_message_wqt_properties_t *set);
/* Texts owned by the set; KO_ERROR_MSGBUS_PROPERTY_NOT_SET (519) when unset (the message id gives
 * NULL and 0). */
KO_API int ko_message_wqt_properties_get_wqt_topic(const ko_message_wqt_properties_t *set,
                                                   const char **topic);
KO_API int ko_message_wqt_properties_get_wqt_msgid(const ko_message_wqt_properties_t *set,
                                                   const char **message_id);
KO_API int ko_message_wqt_properties_get_source_clientid(const ko_message_wqt_properties_t *set,
                                                         const char **client_id);
KO_API int ko_message_wqt_properties_get_wqt_source_tenantid(const ko_message_wqt_properties_t *set,
                                                             const char **tenant_id);
KO_API int ko_message_wqt_properties_get_wqt_source_brokerid(const ko_message_wqt_properties_t *set,
                                                             const char **broker_id);
/* A new reference; KO_ERROR_MSGBUS_PROPERTY_NOT_SET (519) when unset. */
KO_API int ko_message_wqt_properties_get_wqt_otherfields(const ko_message_wqt_properties_t *set,
                                                         ko_table_t **fields);
KO_API int ko_message_wqt_properties_set_wqt_topic(ko_message_wqt_properties_t *set,
                                                   const char *topic);
KO_API int ko_message_wqt_properties_set_source_clientid(ko_message_wqt_properties_t *set,
                                                         const char *client_id);
KO_API int ko_message_wqt_properties_set_wqt_otherfields(ko_message_wqt_properties_t *set,
                                                         ko_table_t *fields);
KO_API int ko_message_wqt_properties_set_wqt_destination(ko_message_wqt_properties_t *set,
                                                         ko_array_t *client_ids,
                                                         ko_array_t *broker_ids,
                                                         ko_array_t *tenant_ids);
/* One-line JSON object of the set; the caller frees the text with free().
 * KO_ERROR_NO_MEMORY (4) when a JSON value or the text cannot be made (no text is given then). */
KO_API int ko_message_wqt_properties_to_jason(const ko_message_wqt_properties_t *set, char **text);
/* Text that is not JSON gives a fresh set and 0; an object that lacks a
 * member or holds one of the wrong kind gives KO_ERROR_NOT_FOUND (12) and no set. */
KO_API int ko_message_wqt_properties_from_jason(const char *text,
                                                ko_message_wqt_properties_t **set);

KO_END_DECLS

#endif /* KO_MESSAGE_H */
