// Layout of the lines the mail-slot logger sends: the line's bytes and its
// NUL in chunks of at most 400 bytes, each written after its own 16-byte
// header of little-endian words {sequence number, 1, 1, chunk length}.
#ifndef KO_UTILS_LOGGER_MAIL_SLOT_RECORD_H
#define KO_UTILS_LOGGER_MAIL_SLOT_RECORD_H

#include <cstddef>
#include <cstdint>

namespace ko::logger {

constexpr std::size_t kMailSlotChunk = 400;
constexpr std::size_t kMailSlotHeader = 16;

// The next line sequence number of the process (the first is 1), shared by
// every mail-slot logger.
uint32_t next_mail_slot_sequence();

void mail_slot_header(uint32_t sequence, uint32_t chunk_length,
                      unsigned char (&out)[kMailSlotHeader]);

// One write of the channel; false when it failed.
using MailSlotWrite = bool (*)(void *channel, const void *data, std::size_t length);

// Sends line (with its NUL) as headers and chunks through write; false at
// the first write that fails.
bool send_mail_slot_line(const char *line, uint32_t sequence, MailSlotWrite write, void *channel);

}  // namespace ko::logger

#endif  // KO_UTILS_LOGGER_MAIL_SLOT_RECORD_H
