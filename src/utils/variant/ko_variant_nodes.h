// Storage of the variant library's small objects: variants, short buffers
// and table entries. Decoding a message makes and frees one of them per value,
// so each thread keeps a stock of freed blocks per size (4 MiB at most, all
// sizes together) and reuses them before asking the heap. A block may be
// freed by any thread; it then joins that thread's stock. A thread's stock
// goes back to the heap when the thread ends.
#ifndef KO_UTILS_VARIANT_NODES_H
#define KO_UTILS_VARIANT_NODES_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include "utils/common/ko_alloc.h"

// Under AddressSanitizer every block goes to the heap, so that a use after
// free is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define KO_VARIANT_NODE_STOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KO_VARIANT_NODE_STOCKS 0
#endif
#endif
#ifndef KO_VARIANT_NODE_STOCKS
#define KO_VARIANT_NODE_STOCKS 1
#endif

namespace ko::variant_detail {

// Blocks up to this size come from the stocks; larger ones from the heap.
inline constexpr std::size_t kMaxNodeSize = 128;

#if KO_VARIANT_NODE_STOCKS

inline constexpr std::size_t kNodeGranule = 16;
inline constexpr std::size_t kNodeClasses = kMaxNodeSize / kNodeGranule;
// What a thread keeps at most, all classes together: enough for the values
// of a large message (a 100k-value array) to be made again from the stock,
// so that decoding it again does not go through the heap's slow paths. A
// thread keeps this much only after it freed that many small values.
inline constexpr std::size_t kStockBytes = 4 * 1024 * 1024;

struct FreeBlock {
  FreeBlock *next;
};

struct NodeStock {
  FreeBlock *head[kNodeClasses];
  std::size_t bytes;  // kept, all classes together
  bool registered;    // the drain of this thread's stock is set up
  bool closed;        // the thread is ending: blocks go back to the heap
};

// Plain data with a constant initial value, so that it needs no guard on
// access, stays usable while other thread-local objects are destroyed and
// free variants, and is reached without a call (the allocation of every
// value goes through it).
extern constinit thread_local NodeStock t_node_stock
#if defined(__GNUC__) && !defined(_WIN32)
    __attribute__((tls_model("initial-exec")))
#endif
    ;

// The paths of node_free that leave the fast case: the first block a thread
// keeps (which sets up the drain of its stock at thread exit), a full stock
// and an ending thread.
void node_free_slow(void *block, std::size_t size) noexcept;

inline std::size_t node_class(std::size_t size) {
  return size == 0 ? 0 : (size - 1) / kNodeGranule;
}

#endif

// A block of at least size bytes, aligned for any object of that size; null
// when memory runs out.
inline void *node_alloc(std::size_t size) noexcept {
#if KO_VARIANT_NODE_STOCKS
  if (size <= kMaxNodeSize) {
    const std::size_t c = node_class(size);
    NodeStock &s = t_node_stock;
    if (FreeBlock *b = s.head[c]; b != nullptr) {
      FreeBlock *next = b->next;
      s.head[c] = next;
      s.bytes -= (c + 1) * kNodeGranule;
      // The next block of the list is what the next value of this size
      // gets: a large message's stock is mostly out of the cache, and
      // loading it now overlaps the miss with the work on this value.
      if (next != nullptr) __builtin_prefetch(next, 1);
      return b;
    }
    return ko::mem_malloc((c + 1) * kNodeGranule);
  }
#endif
  return ko::mem_malloc(size);
}

// Frees a block from node_alloc of the same size.
inline void node_free(void *block, std::size_t size) noexcept {
  if (block == nullptr) return;
#if KO_VARIANT_NODE_STOCKS
  if (size <= kMaxNodeSize) {
    const std::size_t c = node_class(size);
    NodeStock &s = t_node_stock;
    if (s.registered && !s.closed && s.bytes + (c + 1) * kNodeGranule <= kStockBytes) {
      auto *b = static_cast<FreeBlock *>(block);
      b->next = s.head[c];
      s.head[c] = b;
      s.bytes += (c + 1) * kNodeGranule;
      return;
    }
    node_free_slow(block, size);
    return;
  }
#endif
  std::free(block);
}

// Standard allocator over the stocks, for the nodes of the table's map.
template <typename T>
struct node_allocator {
  using value_type = T;
  node_allocator() noexcept = default;
  template <typename U>
  node_allocator(const node_allocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    void *p = node_alloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t n) noexcept { node_free(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const node_allocator<U> &) const noexcept {
    return true;
  }
};

}  // namespace ko::variant_detail

#endif  // KO_UTILS_VARIANT_NODES_H
