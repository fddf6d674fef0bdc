/* Conversion between UTF-8 and wide text (UCS-4 on Linux, UTF-16 on
 * Windows). Invalid or incomplete input is a failure, never a silently
 * shortened result.
 *
 * Threads: every function is reentrant (each call opens its own converter)
 * and keeps no state; the caller's buffers belong to one thread at a time. */
#ifndef KO_TEXT_CONVERSION_H
#define KO_TEXT_CONVERSION_H

#include <stddef.h>
#include <wchar.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

KO_BEGIN_DECLS

/* dst NULL: answers src_len + 1, the characters needed with the terminator.
 * Otherwise converts the first src_len bytes of src into dst (at most
 * dst_count characters, terminator included) and answers the length in
 * characters; -1 when the result does not fit or the input is not valid
 * UTF-8. */
KO_API ptrdiff_t ko_utf8_to_wide_char(wchar_t *dst, size_t dst_count, const char *src,
                                      size_t src_len);
/* dst NULL: answers 4 * src_count + 1, the bytes needed with the terminator.
 * Otherwise converts src_count characters into dst (at most dst_size bytes,
 * terminator included) and answers the length in bytes; -1 when the result
 * does not fit or the input holds a character that is not Unicode text. */
KO_API ptrdiff_t ko_wide_char_to_utf8(char *dst, size_t dst_size, const wchar_t *src,
                                      size_t src_count);
/* Zero-terminated forms into the caller's temp buffer: KO_OK (0), or KO_ERROR_CONVERSION_FAILED
 * (10) when conversion fails. */
KO_API int ko_convert_utf8_to_wide_char(const char *src, ko_temp_buffer_t *out);
KO_API int ko_convert_wide_char_to_utf8(const wchar_t *src, ko_temp_buffer_t *out);
/* Path text in the platform's code page. On Linux both copy at most len
 * bytes; a source that does not fit with its terminator answers KO_ERROR_BAD_ARGUMENT (1). */
KO_API int ko_path_convert_ansi_char_to_utf8(char *dst, size_t len, const char *src);
KO_API int ko_path_convert_utf8_to_ansi_char(char *dst, size_t len, const char *src);

KO_END_DECLS

#endif /* KO_TEXT_CONVERSION_H */
