/* Byte strings of the boundary's interface: keys, data and results travel in
 * a cr_item_t, which owns a private copy of its bytes. Functions that take
 * an item only read it: the caller keeps and frees it.
 *
 * Threads: an item is not locked; one thread uses it at a time. */
#ifndef CR_ITEM_H
#define CR_ITEM_H

#include "cr_types.h"

KO_BEGIN_DECLS

/* New empty item (length 0, no bytes); the caller frees it with cr_ITEM_free. */
KO_API uint32_t cr_ITEM_new(cr_item_t **item);
/* New item holding its own copy of item's bytes. */
KO_API uint32_t cr_ITEM_copy(const cr_item_t *item, cr_item_t **copy);
/* CR_ITEMS_EQUAL (22) when both hold bytes of the same length and value, else
 * CR_ITEMS_DIFFER (two empty items differ). */
KO_API uint32_t cr_ITEM_cmp(const cr_item_t *a, const cr_item_t *b);
/* Replaces the content with a copy of len (> 0) bytes. */
KO_API uint32_t cr_ITEM_set_data(cr_item_t *item, const unsigned char *bytes, uint32_t len);
/* Copies the bytes into out, which holds at least cr_ITEM_get_len bytes. */
KO_API uint32_t cr_ITEM_get_data(const cr_item_t *item, unsigned char *out);
KO_API uint32_t cr_ITEM_get_len(const cr_item_t *item, uint32_t *len);
/* Wipes and frees the bytes, then frees the item. */
KO_API uint32_t cr_ITEM_free(cr_item_t *item);

KO_END_DECLS

#endif /* CR_ITEM_H */
