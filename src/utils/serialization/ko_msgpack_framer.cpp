/*
 * Walks the headers of one object in a loop, keeping a stack of counts of items still due instead
 * of recursing. Progress is stored only once an item's header and payload are both present, so a
 * scan that ran out of bytes decodes that same header again on the next call.
 */
#include "ko_msgpack_framer.h"

#include "ko_msgpack_item.h"

namespace ko::msgpack {

void Framer::reset() {
  offset_ = 0;
  values_ = 0;
  depth_ = 0;
}

FrameStatus Framer::scan(const uint8_t *data, size_t avail, size_t *size) {
  for (;;) {
    Item it;
    switch (decode_header(data + offset_, avail - offset_, &it)) {
      case HeaderStatus::NeedMore:
        return FrameStatus::NeedMore;
      case HeaderStatus::Invalid:
        return FrameStatus::Invalid;
      case HeaderStatus::Ok:
        break;
    }
    const uint64_t end = static_cast<uint64_t>(offset_) + it.header + it.length;
    // Checked before the bytes present, so an oversized str is refused from its header alone.
    if (end > limits_.max_object_size || values_ >= limits_.max_values) {
      return FrameStatus::TooLarge;
    }
    if (end > avail) {
      return FrameStatus::NeedMore;
    }
    offset_ = static_cast<size_t>(end);
    ++values_;
    if (depth_ != 0) {
      --pending_[depth_ - 1];
    }

    if (it.kind == Kind::Array || it.kind == Kind::Map) {
      if (depth_ >= limits_.max_depth) {
        return FrameStatus::TooLarge;
      }
      const uint64_t items = it.kind == Kind::Map ? 2 * static_cast<uint64_t>(it.count) : it.count;
      // Each item takes at least one byte, so a count the bounds cannot hold
      // is refused now rather than after its bytes were buffered.
      if (items > limits_.max_values - values_ || items > limits_.max_object_size - offset_) {
        return FrameStatus::TooLarge;
      }
      if (items > 0) {
        pending_[depth_++] = items;
      }
    }
    // One item can close several containers: after 91 91 01 both counts are 0 and both levels are
    // popped.
    while (depth_ != 0 && pending_[depth_ - 1] == 0) {
      --depth_;
    }
    if (depth_ == 0) {
      *size = offset_;
      return FrameStatus::Complete;
    }
  }
}

}  // namespace ko::msgpack
