// Finds where the next MessagePack object of a byte stream ends, without
// building anything. The scan resumes where it stopped when more bytes
// arrive, so an object fed in small pieces is scanned once in total.
//
// Every declared length and count is checked against the bounds on one
// object before the scan goes on, and nothing is allocated from a declared
// size: an object only ever occupies the bytes that were really put.
#ifndef KO_MSGPACK_FRAMER_H
#define KO_MSGPACK_FRAMER_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace ko::msgpack {

struct Limits {
  uint64_t max_object_size;  // bytes of one object, headers included
  uint64_t max_values;       // items of one object, containers included
  size_t max_depth;          // open arrays and maps
};

enum class FrameStatus {
  Complete,  // an object ends at the offset given
  NeedMore,  // the bytes end inside the object
  Invalid,   // a byte that no MessagePack item starts with
  TooLarge,  // the object exceeds one of the limits
};

class Framer {
 public:
  // Open containers are tracked in a fixed block: a depth beyond it is
  // refused as too large whatever the limits say.
  static constexpr size_t kMaxDepth = 64;

  explicit Framer(const Limits &limits) : limits_(limits) {
    if (limits_.max_depth > kMaxDepth) limits_.max_depth = kMaxDepth;
  }

  // Scans the object that starts at data, of which avail bytes are present
  // (the same start on every call until reset). On Complete, *size is the
  // object's length. Call reset() before scanning the next object.
  FrameStatus scan(const uint8_t *data, size_t avail, size_t *size);
  void reset();
  // True once a scan of the current object got past its first item.
  bool started() const { return offset_ != 0; }

 private:
  Limits limits_;
  size_t offset_ = 0;                        // where the next item header starts
  uint64_t values_ = 0;                      // items seen so far
  size_t depth_ = 0;                         // open containers with items still due
  std::array<uint64_t, kMaxDepth> pending_;  // items still due in each of them
};

}  // namespace ko::msgpack

#endif  // KO_MSGPACK_FRAMER_H
