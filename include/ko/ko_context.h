/* Agent context of the agent's utility library: named objects that a host
 * registers once and the libraries it calls look up ("ko.object.logger",
 * "ko.object.crypto", "ko.object.ko.configurator", ...).
 *
 * Objects are borrowed, never owned: the host keeps each registered object
 * alive for as long as the context may hand it out. Registering a name again
 * replaces the object; registering null removes the name. A context may be
 * read and changed from several threads. */
#ifndef KO_CONTEXT_H
#define KO_CONTEXT_H

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* An empty context in *context: 1 for a null out-pointer, 4 on no memory. */
KO_API int ko_context_create(void **context);
/* 1 for a null context or name, 4 on no memory. */
KO_API int ko_context_set_object_info(void *context, const char *name, void *object);
/* The object registered under name, or null (also for null arguments). */
KO_API void *ko_context_get_object_info(void *context, const char *name);
/* Frees the context (not the objects); 1 on null. */
KO_API int ko_context_release(void *context);

KO_END_DECLS

#endif /* KO_CONTEXT_H */
