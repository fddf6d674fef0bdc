/* Agent configuration paths and configured applications.
 *
 * The agent's folders come from its configuration file, the "config.xml" of
 * the agent's product folder under "/etc/ko.d/"; every other folder is
 * derived from the install path or the data path. Every getter fills a
 * caller-owned temp buffer with a zero-terminated text.
 *
 * Threads: the cached values are filled without a lock; two threads that
 * both find a cache empty both read the file and store the same text, and
 * afterwards the getters only read. An applications list is used by one
 * thread at a time. */
#ifndef KO_CONF_H
#define KO_CONF_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

KO_BEGIN_DECLS

/* Path getters: KO_ERROR_BAD_ARGUMENT (1) when out is NULL; KO_OK (0) with the text in out. The
 * first three read the agent file once per process: after the first success the value is kept and
 * the file is not read again; a failure (KO_ERROR_DS_PATH_NOT_FOUND (802)) leaves nothing behind,
 * so a later call reads again. A derived getter answers the status of the
 * getter it is built on and leaves out untouched on failure. */
KO_API int ko_conf_get_install_path(ko_temp_buffer_t *out);      /* "InstallPath" */
KO_API int ko_conf_get_data_path(ko_temp_buffer_t *out);         /* "DataPath" */
KO_API int ko_conf_get_install_time(ko_temp_buffer_t *out);      /* "InstallTime" */
KO_API int ko_conf_get_install_log_path(ko_temp_buffer_t *out);  /* "/var/log/" */
KO_API int ko_conf_get_rsdk_lib_path(ko_temp_buffer_t *out);     /* install path */
KO_API int ko_conf_get_root_install_path(ko_temp_buffer_t *out); /* install path */
KO_API int ko_conf_get_lib_path(ko_temp_buffer_t *out);          /* install path/lib */
KO_API int ko_conf_get_tools_lib_path(ko_temp_buffer_t *out);    /* lib path/tools */
KO_API int ko_conf_get_crypto_lib_path(ko_temp_buffer_t *out);   /* tools lib path */
KO_API int ko_conf_get_db_path(ko_temp_buffer_t *out);           /* data path/db */
KO_API int ko_conf_get_crlstore_path(ko_temp_buffer_t *out);     /* data path/crlstore */
KO_API int ko_conf_get_certstore_path(ko_temp_buffer_t *out);    /* data path/certstore */
KO_API int ko_conf_get_keystore_path(ko_temp_buffer_t *out);     /* data path/keystore */
KO_API int ko_conf_get_logs_path(ko_temp_buffer_t *out);         /* data path/logs */

/* The product folders present under "/etc/ko.d/". Not synchronised. */
typedef struct ko_conf_applications_s ko_conf_applications_t;

/* An empty list: KO_ERROR_BAD_ARGUMENT (1) when out is NULL, KO_ERROR_NO_MEMORY (4) on no
 * memory. *out is a new list the caller releases. */
KO_API int ko_conf_applications_create(ko_conf_applications_t **out);
/* Appends the name of every product folder; 0 also when the folder cannot be
 * listed (nothing is added); KO_ERROR_NO_MEMORY (4) when the list cannot grow (the names so far
 * stay); KO_ERROR_BAD_ARGUMENT (1) for NULL. */
KO_API int ko_conf_applications_scan(ko_conf_applications_t *list);
KO_API int ko_conf_applications_get_size(const ko_conf_applications_t *list, size_t *count);
/* *id := the index-th product id (from 0), owned by the list, or NULL when
 * index >= count; 0. KO_ERROR_BAD_ARGUMENT (1) for a NULL list or out. */
KO_API int ko_conf_applications_get_product_id(const ko_conf_applications_t *list, size_t index,
                                               const char **id);
KO_API int ko_conf_applications_release(ko_conf_applications_t *list);

/* A product id names one folder under "/etc/ko.d/": an id that is empty,
 * "." or "..", or holds a '/' or '\', is refused everywhere below. */

/* 1 when the product's "config.xml" exists, else 0 (also for NULL and for a
 * refused product id). */
KO_API int ko_conf_application_is_exist(const char *product);
/* The value of tag in the product's "config.xml", trimmed of leading blanks
 * and trailing blanks and newlines. KO_ERROR_BAD_ARGUMENT (1) for NULL arguments or a refused
 * product id; KO_ERROR_INTERNAL (3) when the file is missing, empty or unreadable, or the first
 * closing tag stands before the first opening tag; KO_ERROR_BAD_ARGUMENT (1) when either tag is
 * missing or the value is empty after trimming; else 0. */
KO_API int ko_conf_application_get_property_str(const char *product, const char *tag,
                                                ko_temp_buffer_t *out);
/* The same value read as a decimal number (its leading digits; 0 when there
 * are none); answers get_property_str's status and sets *value only on 0. */
KO_API int ko_conf_application_get_property_int(const char *product, const char *tag, int *value);

KO_END_DECLS

#endif /* KO_CONF_H */
