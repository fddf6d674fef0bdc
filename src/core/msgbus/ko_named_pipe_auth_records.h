// The records two bus processes exchange before their first packet: each a
// variant table in MessagePack, at most 2048 bytes, written in one write
// (with a descriptor as ancillary data for the process and signature
// records). The reader reassembles a record that arrives in several reads.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_AUTH_RECORDS_H
#define KO_CORE_MSGBUS_NAMED_PIPE_AUTH_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko/ko_deserializer.h"
#include "ko/ko_variant.h"

namespace ko::msgbus::auth_records {

inline constexpr size_t kMaxRecord = 2048;
inline constexpr size_t kMaxExeName = 4095;
// A peer's passphrase is taken up to 1023 bytes; a sender may still acquire
// and send 1024 (the passphrase handler's buffer), which the other side
// refuses.
inline constexpr size_t kMaxPassphrase = 1023;
inline constexpr size_t kMaxProductId = 63;

inline constexpr const char kTypes[] = "auth_types";
inline constexpr const char kFdType[] = "auth_fd_type";
inline constexpr const char kProcessFd[] = "peer_process_fd";
inline constexpr const char kSigFd[] = "peer_process_sig_fd";

struct process_info {
  std::string exe_name;
  int32_t pid = -1, uid = -1, gid = -1;
  std::string passphrase;
  std::string product_id;
};

// Encode a record into out: 0, or the serializer's code (4 on no memory).
int build_types(uint32_t types, std::vector<char> &out);
int build_process(const process_info &info, std::vector<char> &out);
int build_signature(std::vector<char> &out);

// Decode one record's table: 0, or the getter's code for a missing key or a
// wrong type, or 512 for a record of the wrong kind or over its limits.
int parse_types(ko_table_t *table, uint32_t *types);
int parse_process(ko_table_t *table, process_info *info);
int parse_signature(ko_table_t *table);

// Collects the bytes of one record.
class reader {
 public:
  reader() = default;
  ~reader();
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  // 0: a whole record was read and *table holds it (the caller releases it);
  // 402: more bytes are needed; 512: the record is too long, or bytes follow
  // it; another code: the bytes are not one table.
  int put(const char *bytes, size_t length, ko_table_t **table);
  void reset();

 private:
  ko_deserializer_t *deserializer_ = nullptr;
  size_t total_ = 0;
};

}  // namespace ko::msgbus::auth_records

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_AUTH_RECORDS_H
