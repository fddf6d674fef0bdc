// Writer and reader of the DSA number blob.
#include "cr_pgp_blob.h"

#include <cstdlib>
#include <cstring>

#include "cr_internal.h"
#include "utils/common/ko_alloc.h"

// Turns DSA key numbers into one blob and finds them again in such a blob. bniNorm and bniBits
// ignore leading zero bytes, and put_mpi uses them to write a 2-byte bit count followed by the
// significant bytes. create_PGP_format_from_POQGYX chains these into a new buffer, while
// get_PQGYX_from_PGP_format walks the counts and returns pointers into the caller's blob, which
// must outlive them.
uint32_t bniNorm(const unsigned char *bytes, uint32_t len) {
  if (bytes == nullptr) return 0;
  uint32_t i = 0;
  while (i < len && bytes[i] == 0) ++i;
  return len - i;
}

uint32_t bniBits(const unsigned char *bytes, uint32_t len) {
  uint32_t norm = bniNorm(bytes, len);
  if (norm == 0) return 0;
  uint32_t top = bytes[len - norm];
  // Start from full bytes, then subtract the top byte's leading zeros. For the bytes 00 01, norm
  // is 1 and bits starts at 8; the steps take off 4, 2 and 1, leaving 1.
  uint32_t bits = 8 * norm;
  // Count the leading zero bits of the top byte by halving steps.
  if ((top >> 4) == 0) {
    bits -= 4;
    top <<= 4;
  }
  if (((top >> 6) & 3u) == 0) {
    bits -= 2;
    top <<= 2;
  }
  if (((top >> 7) & 1u) == 0) bits -= 1;
  return bits;
}

uint32_t get_PGP_format_max_key_size(uint32_t plen, uint32_t qlen, uint32_t glen, uint32_t ylen,
                                     uint32_t xlen) {
  // A private blob adds 13 bytes to its values: five 2-byte counts, the usage octet and the 2-byte
  // checksum. The constant covers that. The sum cannot wrap for lengths the writer accepts, as
  // each is at most 8191.
  return plen + qlen + glen + ylen + xlen + 139;
}

namespace {

// Writes the MPI of a number given as big-endian bytes; the value bytes are
// the number's significant bytes.
unsigned char *put_mpi(unsigned char *out, const unsigned char *n, uint32_t len) {
  uint32_t bits = bniBits(n, len);
  uint32_t norm = bniNorm(n, len);
  *out++ = static_cast<unsigned char>(bits >> 8);
  *out++ = static_cast<unsigned char>(bits);
  // A zero number is written as count 0 with no value bytes.
  if (norm > 0) memcpy(out, n + (len - norm), norm);
  return out + norm;
}

}  // namespace

uint32_t create_PGP_format_from_POQGYX(const unsigned char *p, uint32_t plen,
                                       const unsigned char *q, uint32_t qlen,
                                       const unsigned char *g, uint32_t glen,
                                       const unsigned char *y, uint32_t ylen,
                                       const unsigned char *x, uint32_t xlen, uint32_t keytype,
                                       unsigned char **blob, uint32_t *bloblen) {
  if (p == nullptr || q == nullptr || g == nullptr || y == nullptr || blob == nullptr ||
      bloblen == nullptr || (keytype == CR_KEY_PRIVATE && x == nullptr)) {
    return CR_BAD_PARAMETER;
  }
  // A count is 16 bits: numbers longer than 8191 bytes have no MPI form.
  const uint32_t lens[5] = {plen, qlen, glen, ylen, keytype == CR_KEY_PRIVATE ? xlen : 0};
  for (uint32_t n : lens) {
    // 8191 bytes give at most 65528 bits, which fits a 16-bit count; 8192 bytes could give 65536.
    // The raw length is tested, leading zeros included.
    if (n > 8191) return CR_BAD_PARAMETER;
  }
  uint32_t size =
      get_PGP_format_max_key_size(plen, qlen, glen, ylen, keytype == CR_KEY_PRIVATE ? xlen : 0);
  auto *buf = static_cast<unsigned char *>(ko::mem_calloc(1, size));
  if (buf == nullptr) {
    log_message(CR_LOG_ERROR, "Failed to create the memory %d bytes", static_cast<int>(size));
    return CR_NO_MEMORY;
  }
  unsigned char *w = buf;
  w = put_mpi(w, p, plen);
  w = put_mpi(w, q, qlen);
  w = put_mpi(w, g, glen);
  w = put_mpi(w, y, ylen);
  if (keytype == CR_KEY_PRIVATE) {
    *w++ = 0;  // the secret part is not encrypted
    // The checksum starts at the count of x, not at its value, so the two count bytes are summed
    // too.
    unsigned char *xstart = w;
    w = put_mpi(w, x, xlen);
    uint32_t sum = 0;
    // The sum is kept in 32 bits and only its low 16 bits are stored, high byte first.
    for (unsigned char *c = xstart; c < w; ++c) sum += *c;
    *w++ = static_cast<unsigned char>((sum >> 8) & 0xffu);
    *w++ = static_cast<unsigned char>(sum & 0xffu);
  }
  *blob = buf;
  *bloblen = static_cast<uint32_t>(w - buf);
  return CR_OK;
}

uint32_t get_PQGYX_from_PGP_format(const unsigned char **p, uint32_t *plen, const unsigned char **q,
                                   uint32_t *qlen, const unsigned char **g, uint32_t *glen,
                                   const unsigned char **y, uint32_t *ylen, const unsigned char **x,
                                   uint32_t *xlen, uint32_t keytype, const unsigned char *blob,
                                   uint32_t bloblen) {
  if (blob == nullptr || p == nullptr || plen == nullptr || q == nullptr || qlen == nullptr ||
      g == nullptr || glen == nullptr || y == nullptr || ylen == nullptr || x == nullptr ||
      xlen == nullptr) {
    return CR_BAD_PARAMETER;
  }
  // Guarantees the two count bytes that the first pass reads at pos 0.
  if (bloblen < 2) return CR_FAILURE;
  // Offsets are 64-bit so that start + len cannot wrap for a bloblen near the 32-bit limit.
  const uint64_t total = bloblen;
  const unsigned char **ptrs[4] = {p, q, g, y};
  uint32_t *lens[4] = {plen, qlen, glen, ylen};
  uint64_t pos = 0;  // offset of the current count; both its bytes are inside
  uint64_t start = 0;
  uint64_t len = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t count = (static_cast<uint32_t>(blob[pos]) << 8) | blob[pos + 1];
    start = pos + 2;
    // Rounds bits up to whole bytes: a count of 9 gives 2 bytes, 1024 gives 128.
    len = (count + 7) / 8;
    // For y the bounds check waits until after the loop, because what must follow it depends on
    // the key type.
    if (i < 3) {
      // The next count's two bytes must lie inside the blob.
      if (start + len + 1 >= total) return CR_FAILURE;
      *ptrs[i] = blob + start;
      *lens[i] = static_cast<uint32_t>(len);
      pos = start + len;
    }
  }
  if (keytype == CR_KEY_PRIVATE) {
    // y, then the usage octet, then the two bytes of x's count.
    if (start + len + 2 >= total) return CR_FAILURE;
    *y = blob + start;
    *ylen = static_cast<uint32_t>(len);
    // The extra 1 steps over the usage octet.
    pos = start + len + 1;
    uint32_t count = (static_cast<uint32_t>(blob[pos]) << 8) | blob[pos + 1];
    start = pos + 2;
    len = (count + 7) / 8;
    if (start + len > total) return CR_FAILURE;
    *x = blob + start;
    *xlen = static_cast<uint32_t>(len);
    return CR_OK;
  }
  // Nothing has to follow y in a public blob, so y may end exactly at the blob's end.
  if (start + len > total) return CR_FAILURE;
  *y = blob + start;
  *ylen = static_cast<uint32_t>(len);
  return CR_OK;
}
