/* The agent's XML library: one document per ko_xml_t, read from a file or a
 * buffer, changed through node handles and saved back to a file.
 *
 * Contract the callers rely on:
 * - Functions that act return 0 on success, 1 for a null or invalid
 *   argument, 4 when memory runs out; loading answers 211 when the file does
 *   not exist and 3 when its text is not well-formed XML; saving answers 11
 *   when the file cannot be written.
 * - Getters answer a node, a text or NULL. Node handles and texts belong to
 *   the document: they stay valid until the node is deleted, the document is
 *   loaded or constructed again, or the document is released.
 * - Only a regular file is loaded (11 for a fifo, a folder or a device).
 * - A save replaces the file whole: the text goes to a temporary file beside
 *   it, flushed and renamed over it (ko_replace_file), so a writer that dies
 *   leaves the old file. A text longer than KO_XML_SAVE_MAX bytes is not
 *   saved (9) and the file stays as it was.
 * - The root node (ko_xml_get_node) is the document itself; paths are
 *   element names separated by '/', searched from the node given, empty
 *   components skipped. Only element nodes are counted, walked and found.
 * - Texts are UTF-8. A node's data is the text it holds; an element without
 *   child elements holds data (possibly empty), an element with child
 *   elements and no text of its own holds none. */
#ifndef KO_XML_H
#define KO_XML_H

#include <stddef.h>

#include "ko/ko_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest text a save writes. */
#define KO_XML_SAVE_MAX ((size_t)64 * 1024 * 1024)

typedef struct ko_xml_s ko_xml_t;
typedef struct ko_xml_node_s ko_xml_node_t;

/* An empty document; release it with ko_xml_release. */
int ko_xml_create(ko_xml_t **xml);
int ko_xml_release(ko_xml_t *xml);
/* Replaces the content with an empty document that carries an XML
 * declaration, ready to be filled and saved. */
int ko_xml_construct(ko_xml_t *xml);
/* Replace the content with the parsed text. A document with a declaration
 * and no element loads as an empty document. On failure the document is
 * empty. */
int ko_xml_load_from_file(ko_xml_t *xml, const char *path);
int ko_xml_load_from_buffer(ko_xml_t *xml, const char *text, size_t len);
int ko_xml_save_to_file(ko_xml_t *xml, const char *path);
/* Levels of elements of the deepest element: 0 for a document without
 * elements, 1 when the root element has no child element; -1 for NULL. */
int ko_xml_get_depth(ko_xml_t *xml);

ko_xml_node_t *ko_xml_get_node(ko_xml_t *xml);
ko_xml_node_t *ko_xml_node_search_by_path(ko_xml_node_t *node, const char *path);
ko_xml_node_t *ko_xml_node_get_child_by_name(ko_xml_node_t *node, const char *name);
ko_xml_node_t *ko_xml_node_get_first_child(ko_xml_node_t *node);
ko_xml_node_t *ko_xml_node_get_next_sibling(ko_xml_node_t *node);
/* Number of child elements; -1 for a null node. */
int ko_xml_node_get_child_count(ko_xml_node_t *node);
/* "" for the root node. */
const char *ko_xml_node_get_name(ko_xml_node_t *node);
/* Non-zero when the node holds data (see above). */
int ko_xml_node_has_data(ko_xml_node_t *node);
/* The node's text; NULL when it holds none. */
const char *ko_xml_node_get_data(ko_xml_node_t *node);
/* The attribute's value; NULL when absent. */
const char *ko_xml_node_attribute_get(ko_xml_node_t *node, const char *name);

/* Appends a new child element. 1 when the name is not a valid XML name, so
 * that a saved document always reads back. */
int ko_xml_node_create(ko_xml_node_t *parent, const char *name, ko_xml_node_t **node);
/* Replaces the node's text content (child elements stay). */
int ko_xml_node_set_data(ko_xml_node_t *node, const char *text);
/* Removes the node and everything below it from its document; the root
 * node cannot be deleted (1). */
int ko_xml_node_delete(ko_xml_node_t *node);
/* Ends the caller's use of a node handle. Nodes are owned by their
 * document, so nothing is freed: 1 for NULL, else 0. */
int ko_xml_node_release(ko_xml_node_t *node);

#ifdef __cplusplus
}
#endif

#endif /* KO_XML_H */
