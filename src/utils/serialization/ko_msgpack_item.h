// Decoding of one MessagePack item header: the first byte and whatever
// length, count or scalar bytes follow it. Payloads (str, bin and extension
// bytes) and the children of arrays and maps are not touched.
#ifndef KO_MSGPACK_ITEM_H
#define KO_MSGPACK_ITEM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ko::msgpack {

enum class Kind : uint8_t { Nil, Bool, Uint, Int, Float, Str, Bin, Ext, Array, Map };

struct Item {
  Kind kind;
  uint8_t header;   // bytes of the header (an extension's type byte included)
  uint32_t length;  // payload bytes after the header (str, bin, extension data)
  uint32_t count;   // elements of an array, entries of a map
  union {
    uint64_t u;  // Uint: a non-negative integer of any form
    int64_t i;   // Int: a negative integer
    double d;    // Float: float 32 widened, or float 64
    bool b;      // Bool
  };
};

enum class HeaderStatus { Ok, NeedMore, Invalid };

inline uint16_t load16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t load32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t load64(const uint8_t *p) {
  return static_cast<uint64_t>(load32(p)) << 32 | load32(p + 4);
}

// Reads the header at p, of which avail bytes are present.
inline HeaderStatus decode_header(const uint8_t *p, size_t avail, Item *it) {
  if (avail == 0) {
    return HeaderStatus::NeedMore;
  }
  const uint8_t b = p[0];
  it->header = 1;
  it->length = 0;
  it->count = 0;
  it->u = 0;
  if (b <= 0x7f) {
    it->kind = Kind::Uint;
    it->u = b;
    return HeaderStatus::Ok;
  }
  if (b >= 0xe0) {
    it->kind = Kind::Int;
    it->i = static_cast<int8_t>(b);
    return HeaderStatus::Ok;
  }
  if (b <= 0x8f) {
    it->kind = Kind::Map;
    it->count = b & 0x0f;
    return HeaderStatus::Ok;
  }
  if (b <= 0x9f) {
    it->kind = Kind::Array;
    it->count = b & 0x0f;
    return HeaderStatus::Ok;
  }
  if (b <= 0xbf) {
    it->kind = Kind::Str;
    it->length = b & 0x1f;
    return HeaderStatus::Ok;
  }

  // 0xc0 to 0xdf: the header's size follows from the first byte.
  static constexpr uint8_t kSize[32] = {
      1, 0, 1, 1,     // c0 nil, c1 never used, c2 false, c3 true
      2, 3, 5,        // c4-c6 bin 8/16/32
      3, 4, 6,        // c7-c9 ext 8/16/32 (length, then type)
      5, 9,           // ca float 32, cb float 64
      2, 3, 5, 9,     // cc-cf uint 8/16/32/64
      2, 3, 5, 9,     // d0-d3 int 8/16/32/64
      2, 2, 2, 2, 2,  // d4-d8 fixext 1/2/4/8/16 (type)
      2, 3, 5,        // d9-db str 8/16/32
      3, 5,           // dc-dd array 16/32
      3, 5,           // de-df map 16/32
  };
  const uint8_t size = kSize[b - 0xc0];
  if (size == 0) {
    return HeaderStatus::Invalid;
  }
  if (avail < size) {
    return HeaderStatus::NeedMore;
  }
  it->header = size;
  const uint8_t *q = p + 1;
  if (b >= 0xd0 && b <= 0xd3) {
    switch (b) {
      case 0xd0:
        it->i = static_cast<int8_t>(q[0]);
        break;
      case 0xd1:
        it->i = static_cast<int16_t>(load16(q));
        break;
      case 0xd2:
        it->i = static_cast<int32_t>(load32(q));
        break;
      default:
        it->i = static_cast<int64_t>(load64(q));
        break;
    }
    // Signed forms holding a non-negative value read as unsigned, like the
    // unsigned forms the writer uses for non-negative signed variants.
    it->kind = it->i < 0 ? Kind::Int : Kind::Uint;
    return HeaderStatus::Ok;
  }
  switch (b) {
    case 0xc0:
      it->kind = Kind::Nil;
      break;
    case 0xc2:
      it->kind = Kind::Bool;
      it->b = false;
      break;
    case 0xc3:
      it->kind = Kind::Bool;
      it->b = true;
      break;
    case 0xc4:
      it->kind = Kind::Bin;
      it->length = q[0];
      break;
    case 0xc5:
      it->kind = Kind::Bin;
      it->length = load16(q);
      break;
    case 0xc6:
      it->kind = Kind::Bin;
      it->length = load32(q);
      break;
    case 0xc7:
      it->kind = Kind::Ext;
      it->length = q[0];
      break;
    case 0xc8:
      it->kind = Kind::Ext;
      it->length = load16(q);
      break;
    case 0xc9:
      it->kind = Kind::Ext;
      it->length = load32(q);
      break;
    case 0xca: {
      const uint32_t bits = load32(q);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      it->kind = Kind::Float;
      it->d = f;
      break;
    }
    case 0xcb: {
      const uint64_t bits = load64(q);
      it->kind = Kind::Float;
      std::memcpy(&it->d, &bits, sizeof it->d);
      break;
    }
    case 0xcc:
      it->kind = Kind::Uint;
      it->u = q[0];
      break;
    case 0xcd:
      it->kind = Kind::Uint;
      it->u = load16(q);
      break;
    case 0xce:
      it->kind = Kind::Uint;
      it->u = load32(q);
      break;
    case 0xcf:
      it->kind = Kind::Uint;
      it->u = load64(q);
      break;
    case 0xd4:
      it->kind = Kind::Ext;
      it->length = 1;
      break;
    case 0xd5:
      it->kind = Kind::Ext;
      it->length = 2;
      break;
    case 0xd6:
      it->kind = Kind::Ext;
      it->length = 4;
      break;
    case 0xd7:
      it->kind = Kind::Ext;
      it->length = 8;
      break;
    case 0xd8:
      it->kind = Kind::Ext;
      it->length = 16;
      break;
    case 0xd9:
      it->kind = Kind::Str;
      it->length = q[0];
      break;
    case 0xda:
      it->kind = Kind::Str;
      it->length = load16(q);
      break;
    case 0xdb:
      it->kind = Kind::Str;
      it->length = load32(q);
      break;
    case 0xdc:
      it->kind = Kind::Array;
      it->count = load16(q);
      break;
    case 0xdd:
      it->kind = Kind::Array;
      it->count = load32(q);
      break;
    case 0xde:
      it->kind = Kind::Map;
      it->count = load16(q);
      break;
    default:
      it->kind = Kind::Map;
      it->count = load32(q);
      break;  // 0xdf
  }
  return HeaderStatus::Ok;
}

}  // namespace ko::msgpack

#endif  // KO_MSGPACK_ITEM_H
