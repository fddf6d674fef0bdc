// The records of the peer handshake from arbitrary bytes, fed in two reads
// at a point the input chooses: each decoded record is read as a types,
// process and signature record, and what a reader accepts stays within the
// limits the handshake relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/msgbus/ko_named_pipe_auth_records.h"

namespace records = ko::msgbus::auth_records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % (size + 1);
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  records::reader reader;
  ko_table_t *table = nullptr;
  // The bytes the reader was given: a record complete within the first
  // read leaves the rest of the input unread.
  size_t fed = cut < length ? cut : length;
  int rc = reader.put(bytes, fed, &table);
  if (rc == KO_ERROR_DESERIALIZE_NEED_MORE_DATA && cut < length) {
    rc = reader.put(bytes + cut, length - cut, &table);
    fed = length;
  }
  if (rc != KO_OK) {
    if (table != nullptr) std::abort();
    return 0;
  }
  if (table == nullptr || fed > records::kMaxRecord) std::abort();
  uint32_t types = 0;
  records::parse_types(table, &types);
  records::process_info info;
  if (records::parse_process(table, &info) == KO_OK) {
    if (info.passphrase.size() > records::kMaxPassphrase ||
        info.product_id.size() > records::kMaxProductId ||
        info.exe_name.size() > records::kMaxExeName)
      std::abort();
  }
  records::parse_signature(table);
  ko_table_release(table);
  return 0;
}
