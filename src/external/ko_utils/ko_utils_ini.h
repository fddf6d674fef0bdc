// Ini tables of the agent's utility library: a whole ini file held in memory
// as sections of entries, read once and written back as a whole.
//
// File form: "[section]" lines, each followed by its "key=value" lines, in
// the order they were created. A value is written as it is when it is plain
// text: printable ASCII or valid UTF-8, no leading or trailing blank, and
// not itself of the quoted form below. Any other value (binary bytes, control
// characters, line breaks, edge blanks) is written quoted: '"', the bytes
// with '\' written as "\\", '"' as "\"" and every byte outside printable
// ASCII as "\x" and two hexadecimal digits, then '"'. The reader undoes
// exactly that form; a quoted text that is not well-formed by these rules is
// read as it stands. So every value survives a write and a read unchanged,
// and plain text stays readable by any ini reader.
//
// Names that the file form cannot carry are refused: a section name holding
// ']' or a line break, a key holding '=' or a line break, starting with a
// blank, '#' or '[', or ending with a blank.
//
// Sections and keys are compared exactly (case matters). A table is used by
// one thread at a time.
#ifndef KO_EXTERNAL_KO_UTILS_INI_H
#define KO_EXTERNAL_KO_UTILS_INI_H

#include <stddef.h>

extern "C" {

typedef struct ko_ini_table_s ko_ini_table_t;

// An empty table, or NULL when memory runs out.
ko_ini_table_t *create_table(void);
// Frees the table. 1 for NULL, else 0.
int ini_release_table(ko_ini_table_t *table);

// Adds the sections and entries of the file to the table and remembers the
// path for ini_write_table_to_file. The file is read whole or not at all: 0;
// 1 for NULL arguments; 12 when the file does not exist, 11 when it cannot
// be read, 3 when some of it is not sections and entries (a zero byte, a
// section header without ']', text before the first section, a line
// without '=' other than a comment or a blank line), 4 when memory runs
// out. On any failure the table is unchanged.
int ini_read_table_from_file(ko_ini_table_t *table, const char *path);
// The same for text held in memory (len bytes, up to a first zero byte).
int ini_read_table_from_buffer(ko_ini_table_t *table, const char *text, size_t len);
// Writes the whole table to path, or with a NULL path to the file it was read
// from, replacing the file whole (ko_replace_file): a failed or interrupted
// write leaves the old file. 0; 1 for a NULL table or when there is no path;
// 11 when the file cannot be written; 4 when memory runs out.
int ini_write_table_to_file(ko_ini_table_t *table, const char *path);
// The file's text in a block allocated with malloc, which the caller frees.
// 0; 1 for NULL arguments; 4 when memory runs out.
int ini_write_table_to_buffer(ko_ini_table_t *table, char **text, size_t *len);

// Non-zero when the section exists.
int ini_check_section(ko_ini_table_t *table, const char *section);
// Adds an empty section at the end; non-zero on success (also when it
// exists), 0 for NULL arguments, a name the file cannot carry or no memory.
int ini_create_section(ko_ini_table_t *table, const char *section);
// Non-zero when the entry exists.
int ini_check_entry(ko_ini_table_t *table, const char *section, const char *key);
// Sets the entry of the section (which must exist) to len bytes of value,
// replacing an entry of that key. flags is reserved: pass 0. Non-zero on
// success, 0 for NULL arguments, a missing section, a key the file cannot
// carry, flags not 0 or no memory.
int ini_create_entry(ko_ini_table_t *table, const char *section, const char *key, const void *value,
                     size_t len, int flags);
// With a NULL buffer: the value's length in bytes. Otherwise copies the value
// into buffer (size bytes), with a terminating zero when there is room, and
// answers its length; -1 when the entry does not exist or size is smaller
// than the length.
long long ini_get_entry_value(ko_ini_table_t *table, const char *section, const char *key,
                              void *buffer, size_t size);
// Non-zero when the entry was deleted, 0 when it did not exist.
int ini_delete_entry(ko_ini_table_t *table, const char *section, const char *key);
// Non-zero when the section and all its entries were deleted, 0 when it did
// not exist.
int ini_delete_section(ko_ini_table_t *table, const char *section);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_INI_H
