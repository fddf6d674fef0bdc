// Per-thread stocks of freed small blocks, one list per 16-byte size class.
#include "utils/variant/ko_variant_nodes.h"

#include <cstdint>
#include <cstdlib>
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

namespace {

#if KO_VARIANT_NODE_STOCKS

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxNodeSize / kGranule;
// What a thread keeps at most, all classes together: enough for the values
// of a large message (a 100k-value array) to be made again from the stock,
// so that decoding it again does not go through the heap's slow paths. A
// thread keeps this much only after it freed that many small values.
constexpr std::size_t kStockBytes = 4 * 1024 * 1024;

struct FreeBlock {
  FreeBlock *next;
};

struct Stock {
  FreeBlock *head[kClasses];
  std::size_t bytes;  // kept, all classes together
  bool registered;    // the drain of this thread's stock is set up
  bool closed;        // the thread is ending: blocks go back to the heap
};

// Plain data, so that it stays usable while other thread-local objects are
// destroyed and free variants; the drain below empties it at thread exit.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((tls_model("initial-exec")))
#endif
thread_local Stock t_stock;

struct StockDrain {
  ~StockDrain() {
    Stock &s = t_stock;
    s.closed = true;
    s.bytes = 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (s.head[c] != nullptr) {
        FreeBlock *b = s.head[c];
        s.head[c] = b->next;
        std::free(b);
      }
    }
  }
};

thread_local StockDrain t_drain;

// Sets up the emptying of the stock at thread exit, before its first block.
void register_drain(Stock &s) {
  if (!s.registered) {
    s.registered = true;
    (void)&t_drain;  // the first use constructs it and schedules its destructor
  }
}

std::size_t size_class(std::size_t size) {
  return size == 0 ? 0 : (size - 1) / kGranule;
}

constexpr std::size_t class_bytes(std::size_t c) {
  return (c + 1) * kGranule;
}

#endif

}  // namespace

void *node_alloc(std::size_t size) noexcept {
#if KO_VARIANT_NODE_STOCKS
  if (size <= kMaxNodeSize) {
    const std::size_t c = size_class(size);
    Stock &s = t_stock;
    if (FreeBlock *b = s.head[c]; b != nullptr) {
      s.head[c] = b->next;
      s.bytes -= class_bytes(c);
      return b;
    }
    return ko::mem_malloc(class_bytes(c));
  }
#endif
  return ko::mem_malloc(size);
}

void node_free(void *block, std::size_t size) noexcept {
  if (block == nullptr) return;
#if KO_VARIANT_NODE_STOCKS
  if (size <= kMaxNodeSize) {
    const std::size_t c = size_class(size);
    Stock &s = t_stock;
    if (!s.closed && s.bytes + class_bytes(c) <= kStockBytes) {
      register_drain(s);
      auto *b = static_cast<FreeBlock *>(block);
      b->next = s.head[c];
      s.head[c] = b;
      s.bytes += class_bytes(c);
      return;
    }
  }
#endif
  std::free(block);
}

}  // namespace ko::variant_detail
