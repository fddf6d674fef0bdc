// Per-thread stocks of freed small blocks, one list per 16-byte size class:
// the parts of the stock that are not on the fast paths in the header.
#include "utils/variant/ko_variant_nodes.h"

#include <cstdint>
#include <cstdlib>

namespace ko::variant_detail {

#if KO_VARIANT_NODE_STOCKS

constinit thread_local NodeStock t_node_stock{};

namespace {

struct StockDrain {
  ~StockDrain() {
    NodeStock &s = t_node_stock;
    s.closed = true;
    s.bytes = 0;
    for (std::size_t c = 0; c < kNodeClasses; ++c) {
      while (s.head[c] != nullptr) {
        FreeBlock *b = s.head[c];
        s.head[c] = b->next;
        std::free(b);
      }
    }
  }
};

thread_local StockDrain t_drain;

}  // namespace

void node_free_slow(void *block, std::size_t size) noexcept {
  NodeStock &s = t_node_stock;
  const std::size_t c = node_class(size);
  if (!s.closed && s.bytes + (c + 1) * kNodeGranule <= kStockBytes) {
    if (!s.registered) {
      s.registered = true;
      (void)&t_drain;  // the first use constructs it and schedules its destructor
    }
    auto *b = static_cast<FreeBlock *>(block);
    b->next = s.head[c];
    s.head[c] = b;
    s.bytes += (c + 1) * kNodeGranule;
    return;
  }
  std::free(block);
}

#endif

}  // namespace ko::variant_detail
