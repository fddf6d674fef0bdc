// DSA key numbers as a blob of OpenPGP multiprecision integers: p, q, g, y
// and, for a private key, the usage octet 0, x and a 16-bit checksum over the
// x integer.
#pragma once

#include <cstdint>

// Significant bytes / bits of a big-endian unsigned number.
uint32_t bniNorm(const unsigned char *bytes, uint32_t len);
uint32_t bniBits(const unsigned char *bytes, uint32_t len);
// Buffer size a writer allocates: the five value lengths + 139.
uint32_t get_PGP_format_max_key_size(uint32_t plen, uint32_t qlen, uint32_t glen, uint32_t ylen,
                                     uint32_t xlen);
// Writes a blob (malloc'd, the caller frees it). Status codes: 0, 4, 9.
uint32_t create_PGP_format_from_POQGYX(const unsigned char *p, uint32_t plen,
                                       const unsigned char *q, uint32_t qlen,
                                       const unsigned char *g, uint32_t glen,
                                       const unsigned char *y, uint32_t ylen,
                                       const unsigned char *x, uint32_t xlen, uint32_t keytype,
                                       unsigned char **blob, uint32_t *bloblen);
// Locates the numbers inside blob (pointers into it). Status codes: 0 well
// formed, 1 malformed, 9 null argument. x and xlen are left alone for a
// public key.
uint32_t get_PQGYX_from_PGP_format(const unsigned char **p, uint32_t *plen, const unsigned char **q,
                                   uint32_t *qlen, const unsigned char **g, uint32_t *glen,
                                   const unsigned char **y, uint32_t *ylen, const unsigned char **x,
                                   uint32_t *xlen, uint32_t keytype, const unsigned char *blob,
                                   uint32_t bloblen);
