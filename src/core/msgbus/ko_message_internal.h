// In-library view of messages, auth info and data-exchange property sets.
// The bus units stamp headers (type, correlation id, names, pids) while they
// send, so they reach the fields directly through these definitions.
#ifndef KO_CORE_MSGBUS_MESSAGE_INTERNAL_H
#define KO_CORE_MSGBUS_MESSAGE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko/ko_message.h"
#include "utils/common/ko_alloc.h"

// The fixed header. Wire layout (little-endian, 96 bytes): 0 reserved,
// 1 header size, 2 flags, 3 reserved, 4 correlation id, 8 reserved, 12 status,
// 14 reserved, 16 source name length, 24 slot, 32 source pid, 40 source
// qualifier length, 48 slot, 56 destination name length, 64 slot,
// 72 destination pid, 80 destination qualifier length, 88 slot. The 8-byte
// slots carry no value on the wire.
struct ko_message_header {
  uint8_t reserved0 = 0;
  uint8_t header_size = KO_MESSAGE_HEADER_SIZE;
  uint8_t flags = 0;
  uint8_t reserved3 = 0;
  uint32_t correlation_id = 0;
  uint32_t reserved8 = 0;
  uint16_t status = 0;
  uint16_t reserved14 = 0;
  uint64_t source_name_length = 0;
  int64_t source_pid = 0;
  uint64_t source_qualifier_length = 0;
  uint64_t destination_name_length = 0;
  int64_t destination_pid = 0;
  uint64_t destination_qualifier_length = 0;
};

namespace ko::msgbus {

// The four names, in the order the pipe form writes them.
enum class name_field { source, destination, source_qualifier, destination_qualifier };

void header_encode(const ko_message_header &header, unsigned char out[KO_MESSAGE_HEADER_SIZE]);
void header_decode(const unsigned char in[KO_MESSAGE_HEADER_SIZE], ko_message_header *header);

}  // namespace ko::msgbus

struct ko_message_s {
  ko_message_header header;
  char *source_name = nullptr;
  char *destination_name = nullptr;
  char *source_qualifier = nullptr;
  char *destination_qualifier = nullptr;
  std::atomic<int32_t> ref_count{1};
  ko_table_t *properties = nullptr;  // always present
  ko_variant_t *payload = nullptr;
  ko_message_auth_info_t *auth_info = nullptr;
  ko_message_wqt_properties_t *wqt = nullptr;
  // The link this message was read from: the serial of the pipe connection
  // that decoded it (ko_named_pipe_connection_link), 0 for a message made in
  // this process. The router hands what a peer wrote only to this process's
  // own endpoints; the bus's send paths (a request, a publication, a posted
  // reply) set it back to 0, since what they send is this process's own.
  // Used on the i/o thread only.
  uint64_t arrived_on = 0;

  char *&name(ko::msgbus::name_field f) {
    switch (f) {
      case ko::msgbus::name_field::source:
        return source_name;
      case ko::msgbus::name_field::destination:
        return destination_name;
      case ko::msgbus::name_field::source_qualifier:
        return source_qualifier;
      default:
        return destination_qualifier;
    }
  }
  uint64_t &name_length(ko::msgbus::name_field f) {
    switch (f) {
      case ko::msgbus::name_field::source:
        return header.source_name_length;
      case ko::msgbus::name_field::destination:
        return header.destination_name_length;
      case ko::msgbus::name_field::source_qualifier:
        return header.source_qualifier_length;
      default:
        return header.destination_qualifier_length;
    }
  }
};

struct ko_message_auth_info_s {
  std::atomic<int32_t> ref_count{1};
  char *issuer = nullptr;
  char *subject = nullptr;
  void *sid = nullptr;  // Windows: a private copy of the SID
  int32_t pid = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  uint8_t self = 0;
  int32_t trust_level = KO_TRUST_LEVEL_TRUSTED;
};

struct ko_message_wqt_properties_s {
  std::atomic<int32_t> ref_count{1};
  int32_t message_type = 0;
  int32_t version = 1;
  char *topic = nullptr;
  char *message_id = nullptr;
  char *source_client_id = nullptr;
  char *source_broker_id = nullptr;
  char *source_tenant_id = nullptr;
  ko_table_t *other_fields = nullptr;
  ko_array_t *client_ids = nullptr;
  ko_array_t *broker_ids = nullptr;
  ko_array_t *tenant_ids = nullptr;
};

namespace ko::msgbus {

// Replaces a name of the message with a copy of text (NULL clears it); the
// stored length counts the terminating NUL. 4 when the copy cannot be made.
inline int message_set_name(ko_message_t *message, name_field field, const char *text) {
  char *copy = nullptr;
  if (text != nullptr) {
    copy = ko::mem_strdup(text);
    if (copy == nullptr) return KO_ERROR_NO_MEMORY;
  }
  std::free(message->name(field));
  message->name(field) = copy;
  message->name_length(field) = copy != nullptr ? std::strlen(copy) + 1 : 0;
  return KO_OK;
}

inline int message_type_of(const ko_message_t *message) {
  return message->header.flags & 0x0F;
}

inline void message_set_type(ko_message_t *message, int type) {
  message->header.flags = static_cast<uint8_t>((message->header.flags & 0xF0) | (type & 0x0F));
}

// What a message costs where it waits, roughly: its header, names,
// properties and payload.
size_t estimated_size(const ko_message_t *m);

}  // namespace ko::msgbus

// Whether the router's process forwards publications that peers wrote to
// other processes: only the broker's does (ko_msgbus_enable_msgbusbroker).
// Set before the bus starts.
struct ko_message_router_s;
void ko_message_router_set_forwarding(ko_message_router_s *router, bool forwards);

#endif  // KO_CORE_MSGBUS_MESSAGE_INTERNAL_H
