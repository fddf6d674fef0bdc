// The one door of the runtime's raw heap allocations. The libraries call these
// in place of malloc, calloc, realloc and strdup; blocks are released with
// free() as before.
//
// A test program may define the C function ko_alloc_fault_hook; each call then
// asks it first and answers NULL when it returns true, which lets the program
// fail the n-th allocation of an operation. The libraries only refer to the
// hook weakly: in any other process the symbol is absent and each call costs
// one comparison with a constant. Nothing here is exported.
#ifndef KO_UTILS_COMMON_ALLOC_H
#define KO_UTILS_COMMON_ALLOC_H

#include <stddef.h>
#include <wchar.h>

extern "C" {
// Answers true when the allocation of size bytes about to be made must fail.
// Called from any thread; it must not allocate through this seam itself.
bool ko_alloc_fault_hook(size_t size);
}

namespace ko {

void *mem_malloc(size_t size) noexcept;
void *mem_calloc(size_t count, size_t size) noexcept;
// As realloc; a refused request leaves the block as it was.
void *mem_realloc(void *block, size_t size) noexcept;
char *mem_strdup(const char *text) noexcept;
char *mem_strndup(const char *text, size_t length) noexcept;

}  // namespace ko

#endif  // KO_UTILS_COMMON_ALLOC_H
