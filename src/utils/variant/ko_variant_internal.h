// Inner layout of the variant library's objects, shared by its source files.
// Nothing here is part of the public interface.
#ifndef KO_UTILS_VARIANT_INTERNAL_H
#define KO_UTILS_VARIANT_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ko/ko_temp_buffer.h"
#include "ko/ko_variant.h"
#include "utils/variant/ko_variant_nodes.h"

namespace ko::variant_detail {

using refcount_t = std::atomic<std::int32_t>;

// Taking a reference needs no ordering of its own: the caller already holds
// one. The release that reaches zero synchronises with every earlier release
// so the freeing thread sees all writes made through other references.
inline void ref_take(refcount_t &count) {
  count.fetch_add(1, std::memory_order_relaxed);
}
inline bool ref_drop(refcount_t &count) {
  // The only reference needs no atomic update: nobody else can take another
  // one, and the acquiring load orders the freeing after the earlier
  // releases, as the update would.
  if (count.load(std::memory_order_acquire) == 1) return true;
  return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// The add-ref of every reference-counted object of the library.
template <typename T>
int object_add_ref(T *object) {
  if (object == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ref_take(object->refs);
  return KO_OK;
}

// Accept bits: one per typed getter that may read a value.
enum accept_bits : std::uint16_t {
  kAcceptNull = 0x0001,
  kAcceptBool = 0x0002,
  kAcceptUint64 = 0x0004,
  kAcceptUint32 = 0x0008,
  kAcceptUint16 = 0x0010,
  kAcceptUint8 = 0x0020,
  kAcceptInt64 = 0x0040,
  kAcceptInt16 = 0x0080,
  kAcceptInt32 = 0x0100,
  kAcceptInt8 = 0x0200,
  kAcceptDouble = 0x0400,
  kAcceptFloat = 0x0800,
  kAcceptRaw = 0x1000,
  kAcceptString = 0x2000,
  kAcceptTable = 0x4000,
  kAcceptArray = 0x8000,
};

// The accept bit of each type code, indexed by the code.
inline constexpr std::uint16_t kTypeAcceptBit[16] = {
    kAcceptNull,  kAcceptUint64, kAcceptInt64, kAcceptDouble, kAcceptUint32, kAcceptInt32,
    kAcceptFloat, kAcceptUint16, kAcceptInt16, kAcceptUint8,  kAcceptInt8,   kAcceptBool,
    kAcceptTable, kAcceptArray,  kAcceptRaw,   kAcceptString,
};

// Bytes of a variant (checked below its definition): the buffer of a string
// or raw variant follows it in the same allocation.
inline constexpr std::size_t kVariantBytes = 16;

// Block of `size` payload bytes followed by two zero units, in one
// allocation behind its header. Byte buffers use unsigned char units, wide
// buffers wchar_t units. The buffer of a string or raw variant shares one
// allocation with the variant, which lies just before it.
template <typename Unit>
struct counted_block {
  std::uint32_t size;  // payload bytes, fixed at creation
  refcount_t refs;
  std::uint32_t after_variant;  // 1: allocated together with the variant before it
  std::uint32_t reserved = 0;   // keeps the payload 16-byte aligned

  explicit counted_block(std::uint32_t bytes, std::uint32_t shared = 0)
      : size(bytes), refs(1), after_variant(shared) {}

  Unit *data() { return reinterpret_cast<Unit *>(this + 1); }
  const Unit *data() const { return reinterpret_cast<const Unit *>(this + 1); }
  std::size_t units() const { return size / sizeof(Unit); }
};

// Bytes of the allocation that holds a block of `bytes` payload bytes.
template <typename Block, typename Unit>
std::size_t block_bytes(std::size_t bytes) {
  return sizeof(Block) + bytes + 2 * sizeof(Unit);
}

// Creates a zero-filled block of `units` units; null when the size does not fit
// the 32-bit size field or memory runs out.
template <typename Block, typename Unit>
Block *block_create(std::size_t units) {
  static_assert(sizeof(Block) % alignof(Unit) == 0, "payload must stay aligned");
  if (units > UINT32_MAX / sizeof(Unit)) return nullptr;
  const std::size_t bytes = units * sizeof(Unit);
  const std::size_t total = block_bytes<Block, Unit>(bytes);
  void *memory = node_alloc(total);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, total);
  return new (memory) Block(static_cast<std::uint32_t>(bytes));
}

// Frees the block, and with it the variant it was allocated with.
template <typename Block, typename Unit>
void block_destroy(Block *block) {
  const std::size_t total = block_bytes<Block, Unit>(block->size);
  const bool shared = block->after_variant != 0;
  block->~Block();
  if (shared)
    node_free(reinterpret_cast<char *>(block) - kVariantBytes, kVariantBytes + total);
  else
    node_free(block, total);
}

// The operations byte and wide buffers share; counts are in units.
template <typename Block, typename Unit>
struct block_ops {
  static int create(Block **out, std::size_t units) {
    if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
    Block *block = block_create<Block, Unit>(units);
    if (block == nullptr) return KO_ERROR_NO_MEMORY;
    *out = block;
    return KO_OK;
  }

  static int release(Block *block) {
    if (block == nullptr) return KO_ERROR_BAD_ARGUMENT;
    if (ref_drop(block->refs)) block_destroy<Block, Unit>(block);
    return KO_OK;
  }

  static int set(Block *block, const Unit *src, std::size_t count) {
    if (block == nullptr) return KO_ERROR_BAD_ARGUMENT;
    if (count == 0) return KO_OK;
    if (src == nullptr || count > block->units()) return KO_ERROR_BAD_ARGUMENT;
    std::memset(block->data(), 0, block->size);
    std::memcpy(block->data(), src, count * sizeof(Unit));
    return KO_OK;
  }

  // The data and the number of units before the first zero unit.
  static int get_string(const Block *block, const Unit **str, std::size_t *count) {
    if (block == nullptr || str == nullptr || count == nullptr) return KO_ERROR_BAD_ARGUMENT;
    const Unit *data = block->data();
    std::size_t n = 0;
    while (n < block->units() && data[n] != Unit{0}) ++n;
    *str = data;
    *count = n;
    return KO_OK;
  }

  static int size(const Block *block, std::size_t *size) {
    if (block == nullptr || size == nullptr) return KO_ERROR_BAD_ARGUMENT;
    *size = block->size;
    return KO_OK;
  }

  static int is_equal(const Block *a, const Block *b, ko_bool_t *equal) {
    if (a == nullptr || b == nullptr || equal == nullptr) return KO_ERROR_BAD_ARGUMENT;
    *equal = a->size == b->size && std::memcmp(a->data(), b->data(), a->size) == 0;
    return KO_OK;
  }
};

// Orders keys by their bytes as unsigned values; a prefix sorts first.
struct key_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n < 32) {
      // Keys are mostly short: compared here without a library call.
      for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
      }
      return a.size() < b.size();
    }
    const int c = std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

using table_map = std::map<std::string, ko_variant_t *, key_less,
                           node_allocator<std::pair<const std::string, ko_variant_t *>>>;

// The entries of a table, in ascending order of their keys. While keys
// arrive in order, or the table stays small, the entries lie in one sorted
// block: no allocation per entry, lookups by binary search, and a decoded or
// copied table is filled by appending. The first key put out of order into a
// larger table moves them into a tree, where such puts stay cheap however
// large the table grows. Values are held, not released, here.
class table_store {
 public:
  // Entries a block holds before a key out of order moves them to the tree.
  static constexpr std::size_t kBlockLimit = 64;

  std::size_t size() const { return in_tree_ ? tree_.size() : block_.size(); }

  // The value stored under key, or null.
  ko_variant_t *get(std::string_view key) const {
    if (in_tree_) {
      auto found = tree_.find(key);
      return found == tree_.end() ? nullptr : found->second;
    }
    auto place = block_place(block_, key);
    return place != block_.end() && place->first == key ? place->second : nullptr;
  }

  // Puts a new entry of key and value, or finds the one key already has
  // (second: false). Throws std::bad_alloc with the entries unchanged.
  std::pair<ko_variant_t **, bool> put(std::string_view key, ko_variant_t *value) {
    if (!in_tree_) {
      if (block_.empty() || key_less()(block_.back().first, key)) {
        block_.emplace_back(std::string(key), value);
        return {&block_.back().second, true};
      }
      auto place = block_place(block_, key);
      if (place->first == key) return {&place->second, false};
      if (block_.size() < kBlockLimit) {
        place = block_.emplace(place, std::string(key), value);
        return {&place->second, true};
      }
      move_to_tree();
    }
    const std::size_t before = tree_.size();
    auto place = tree_.emplace_hint(tree_.end(), std::piecewise_construct,
                                    std::forward_as_tuple(key), std::forward_as_tuple(value));
    return {&place->second, tree_.size() != before};
  }

  // Room for count more entries put in order. Throws std::bad_alloc.
  void reserve(std::size_t count) {
    if (!in_tree_) block_.reserve(block_.size() + count);
  }

  // Takes the entry of key out; its value, or null when there is none.
  ko_variant_t *take(std::string_view key) {
    ko_variant_t *value = nullptr;
    if (in_tree_) {
      auto found = tree_.find(key);
      if (found == tree_.end()) return nullptr;
      value = found->second;
      tree_.erase(found);
    } else {
      auto place = block_place(block_, key);
      if (place == block_.end() || place->first != key) return nullptr;
      value = place->second;
      block_.erase(place);
    }
    return value;
  }

  // Walks the entries in order. Entries put or taken while a walk is under
  // way leave it in bounds: a walk of the block looks at its size before
  // every entry, and stops when the entries move to the tree.
  class cursor {
   public:
    explicit cursor(const table_store &store)
        : store_(store), tree_walk_(store.in_tree_), place_(store.tree_.begin()) {}
    bool done() const {
      if (tree_walk_ != store_.in_tree_) return true;
      return tree_walk_ ? place_ == store_.tree_.end() : index_ >= store_.block_.size();
    }
    const std::string &key() const {
      return tree_walk_ ? place_->first : store_.block_[index_].first;
    }
    ko_variant_t *value() const {
      return tree_walk_ ? place_->second : store_.block_[index_].second;
    }
    void next() {
      if (tree_walk_)
        ++place_;
      else
        ++index_;
    }

   private:
    const table_store &store_;
    bool tree_walk_;
    std::size_t index_ = 0;
    table_map::const_iterator place_;
  };

 private:
  using block_entry = std::pair<std::string, ko_variant_t *>;

  // The first entry of block whose key is not below key.
  template <typename Block>
  static auto block_place(Block &block, std::string_view key) -> decltype(block.begin()) {
    return std::lower_bound(
        block.begin(), block.end(), key,
        [](const block_entry &entry, std::string_view k) { return key_less()(entry.first, k); });
  }

  // Copies the block into a tree first, so that running out of memory on
  // the way leaves the block as it was.
  void move_to_tree() {
    table_map tree;
    for (const block_entry &entry : block_)
      tree.emplace_hint(tree.end(), entry.first, entry.second);
    tree_.swap(tree);
    std::vector<block_entry>().swap(block_);
    in_tree_ = true;
  }

  std::vector<block_entry> block_;
  table_map tree_;
  bool in_tree_ = false;
};

// A temp buffer released on every path out of a scope.
class temp_buffer_guard {
 public:
  temp_buffer_guard() { ko_temp_buffer_init(&buf_); }
  ~temp_buffer_guard() { ko_temp_buffer_uninit(&buf_); }
  temp_buffer_guard(const temp_buffer_guard &) = delete;
  temp_buffer_guard &operator=(const temp_buffer_guard &) = delete;

  ko_temp_buffer_t *get() { return &buf_; }
  void *data() { return ko_temp_buffer_get(&buf_); }
  std::size_t capacity() const { return ko_temp_buffer_capacity(&buf_); }

 private:
  ko_temp_buffer_t buf_;
};

}  // namespace ko::variant_detail

struct ko_variant_s {
  union {
    std::uint64_t bits;  // every integer type, as 64-bit two's complement
    double real;         // double and float
    ko_bool_t boolean;
    ko_table_t *table;
    ko_array_t *array;
    ko_buffer_t *buffer;  // raw and string
  } value;
  ko::variant_detail::refcount_t refs;
  std::uint16_t type;
  std::uint16_t accept;
};
static_assert(sizeof(ko_variant_s) == ko::variant_detail::kVariantBytes);

struct ko_buffer_s : ko::variant_detail::counted_block<unsigned char> {
  using counted_block::counted_block;
};

struct ko_wbuffer_s : ko::variant_detail::counted_block<wchar_t> {
  using counted_block::counted_block;
};

struct ko_array_s {
  // Exactly as many slots as elements: every push grows the block by one.
  std::vector<ko_variant_t *> items;
  ko::variant_detail::refcount_t refs{1};
};

struct ko_table_s {
  ko::variant_detail::table_store entries;
  ko::variant_detail::refcount_t refs{1};
};

namespace ko::variant_detail {

// Creates an empty container with one reference.
template <typename T>
int container_create(T **out) {
  if (out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = new (std::nothrow) T;
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *out = made;
  return KO_OK;
}

// True when the variant holds `container` itself, which a container refuses
// to take so that it never keeps itself alive.
inline bool variant_holds(const ko_variant_t *variant, const void *container) {
  return (variant->type == KO_VARTYPE_TABLE && variant->value.table == container) ||
         (variant->type == KO_VARTYPE_ARRAY && variant->value.array == container);
}

}  // namespace ko::variant_detail

#endif  // KO_UTILS_VARIANT_INTERNAL_H
