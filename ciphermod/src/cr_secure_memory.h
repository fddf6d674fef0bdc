// Memory for secrets: kept out of swap and core dumps where the system
// allows it, wiped before it is released.
#pragma once

#include <cstddef>

// size bytes of zeroed memory, or null.
void *secure_alloc(size_t size);
// Wipes and releases memory from secure_alloc.
void secure_free(void *p, size_t size);
