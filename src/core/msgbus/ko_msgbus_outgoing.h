// What a bus process has accepted to send to the broker and not yet
// written: its publications, from ko_msgbus_publish until the write that
// carries them completes (or they are dropped on the way). A publish past
// the bound is refused at once (KO_ERROR_BUFFER_CAPACITY): a publisher
// faster than the broker reads is held back, and what it was told went
// through is written, rather than the link cut for it.
//
// The book is read and written by any thread (the publishers' and the i/o
// thread); a charge gives itself back when it goes.
#ifndef KO_CORE_MSGBUS_OUTGOING_H
#define KO_CORE_MSGBUS_OUTGOING_H

#include <atomic>
#include <cstddef>

namespace ko::msgbus {

class outgoing_book {
 public:
  static constexpr size_t kMaxMessages = 4096;
  static constexpr size_t kMaxBytes = 32u * 1024u * 1024u;

  size_t messages() const { return messages_.load(std::memory_order_relaxed); }
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  friend class outgoing_charge;
  std::atomic<size_t> messages_{0};
  std::atomic<size_t> bytes_{0};
};

// One message of bytes on the book, while the charge holds it.
class outgoing_charge {
 public:
  outgoing_charge() = default;
  outgoing_charge(outgoing_charge &&other) noexcept { *this = std::move(other); }
  outgoing_charge &operator=(outgoing_charge &&other) noexcept {
    if (this != &other) {
      give_back();
      book_ = other.book_;
      bytes_ = other.bytes_;
      other.book_ = nullptr;
      other.bytes_ = 0;
    }
    return *this;
  }
  outgoing_charge(const outgoing_charge &) = delete;
  outgoing_charge &operator=(const outgoing_charge &) = delete;
  ~outgoing_charge() { give_back(); }

  // A message of bytes within the book's bounds (one message is always
  // taken when none waits, however large): an empty charge past them.
  static outgoing_charge take(outgoing_book &book, size_t bytes) {
    const size_t before = book.messages_.fetch_add(1, std::memory_order_relaxed);
    const size_t held = book.bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    outgoing_charge c;
    c.book_ = &book;
    c.bytes_ = bytes;
    if (before >= outgoing_book::kMaxMessages || (before != 0 && held > outgoing_book::kMaxBytes))
      c.give_back();
    return c;
  }
  // The same without a bound: what was accepted already, on its way on.
  static outgoing_charge force(outgoing_book &book, size_t bytes) {
    outgoing_charge c;
    book.messages_.fetch_add(1, std::memory_order_relaxed);
    book.bytes_.fetch_add(bytes, std::memory_order_relaxed);
    c.book_ = &book;
    c.bytes_ = bytes;
    return c;
  }

  explicit operator bool() const { return book_ != nullptr; }

  void give_back() {
    if (book_ == nullptr) return;
    book_->messages_.fetch_sub(1, std::memory_order_relaxed);
    book_->bytes_.fetch_sub(bytes_, std::memory_order_relaxed);
    book_ = nullptr;
    bytes_ = 0;
  }

 private:
  outgoing_book *book_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_OUTGOING_H
