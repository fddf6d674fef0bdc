// Questions about variant type codes that several libraries ask.
#ifndef KO_VARTYPE_TRAITS_H
#define KO_VARTYPE_TRAITS_H

#include "ko/ko_variant.h"

namespace ko {

// The eight integer types, signed and unsigned, of every width.
constexpr bool vartype_is_integer(int type) {
  switch (type) {
    case KO_VARTYPE_UINT64:
    case KO_VARTYPE_INT64:
    case KO_VARTYPE_UINT32:
    case KO_VARTYPE_INT32:
    case KO_VARTYPE_UINT16:
    case KO_VARTYPE_INT16:
    case KO_VARTYPE_UINT8:
    case KO_VARTYPE_INT8:
      return true;
    default:
      return false;
  }
}

}  // namespace ko

#endif  // KO_VARTYPE_TRAITS_H
