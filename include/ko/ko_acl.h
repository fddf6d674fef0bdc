/* Access lists of the agent's utility library: the access rights that
 * files of the agent receive.
 *
 * On Linux a list names an owning user or group and holds the permission
 * bits its objects get; attaching it to a file sets those bits and, when the
 * host knows the principal, gives the file to it. The file itself is
 * changed, never a symbolic link in its place. A list is used by one thread
 * at a time. */
#ifndef KO_ACL_H
#define KO_ACL_H

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_acl_s ko_acl_t;

/* Principal kinds of ko_acl_create. */
#define KO_ACL_PRINCIPAL_USER 1
#define KO_ACL_PRINCIPAL_GROUP 2
/* Entry kind of ko_acl_add: permission bits (the mode argument). */
#define KO_ACL_ENTRY_MODE 1
/* Object kind of ko_acl_attach_object. */
#define KO_ACL_OBJECT_FILE 1

/* A new list for the principal (a user or group name; copied), released
 * with ko_acl_release. 1 for a null name or out-pointer or an unknown kind;
 * 4 on no memory. */
KO_API int ko_acl_create(int principal_kind, const char *principal, ko_acl_t **list);
/* Sets the permission bits (at most 07777) that attached objects receive.
 * The three reserved words must be 0. 1 for a bad argument. */
KO_API int ko_acl_add(ko_acl_t *list, int entry_kind, unsigned int mode, int reserved1,
                      int reserved2, int reserved3);
/* Applies the list to the file at path. 1 for bad arguments or a list
 * without entry; 12 when the file is missing; 11 when the rights cannot be
 * set (also when path names a symbolic link); 4 on no memory. flags must
 * be 0. */
KO_API int ko_acl_attach_object(ko_acl_t *list, const char *path, int object_kind, int flags);
/* 1 on null. */
KO_API int ko_acl_release(ko_acl_t *list);

KO_END_DECLS

#endif /* KO_ACL_H */
