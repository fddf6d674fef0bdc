// Storage of the variant library's small objects: variants, short buffers
// and table entries. Decoding a message makes and frees one of them per value,
// so each thread keeps a stock of freed blocks per size (4 MiB at most, all
// sizes together) and reuses them before asking the heap. A block may be
// freed by any thread; it then joins that thread's stock. A thread's stock
// goes back to the heap when the thread ends.
#ifndef KO_UTILS_VARIANT_NODES_H
#define KO_UTILS_VARIANT_NODES_H

#include <cstddef>
#include <new>

namespace ko::variant_detail {

// Blocks up to this size come from the stocks; larger ones from the heap.
inline constexpr std::size_t kMaxNodeSize = 128;

// A block of at least size bytes, aligned for any object of that size; null
// when memory runs out.
void *node_alloc(std::size_t size) noexcept;
// Frees a block from node_alloc of the same size.
void node_free(void *block, std::size_t size) noexcept;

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
