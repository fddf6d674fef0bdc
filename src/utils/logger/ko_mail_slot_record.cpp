/*
 * Cuts a line into numbered chunks and passes them to a write callback, so the framing does not
 * depend on the channel. An atomic counter supplies the line number, which the caller draws once
 * and each chunk of that line repeats.
 */
#include "utils/logger/ko_mail_slot_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ko::logger {

namespace {

std::atomic<uint32_t> g_sequence{0};

void put_le32(unsigned char *out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

uint32_t next_mail_slot_sequence() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

void mail_slot_header(uint32_t sequence, uint32_t chunk_length,
                      unsigned char (&out)[kMailSlotHeader]) {
  put_le32(out, sequence);
  put_le32(out + 4, 1);
  put_le32(out + 8, 1);
  put_le32(out + 12, chunk_length);
}

bool send_mail_slot_line(const char *line, uint32_t sequence, MailSlotWrite write, void *channel) {
  // With the NUL counted, an empty line still sends one chunk of 1 byte; 900 characters make 901
  // bytes, sent as 400, 400 and 101.
  const std::size_t total = std::strlen(line) + 1;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t chunk = std::min(total - sent, kMailSlotChunk);
    unsigned char header[kMailSlotHeader];
    mail_slot_header(sequence, static_cast<uint32_t>(chunk), header);
    if (!write(channel, header, sizeof(header)) || !write(channel, line + sent, chunk))
      return false;
    sent += chunk;
  }
  return true;
}

}  // namespace ko::logger
