// Keystore records: the persistent key handle, the record text and its
// encryption under the keystore key, and the locked key files.
//
// A record is replaced through the file layer's write_file, which writes a
// temporary file and renames it over the old one while holding the old
// file's lock: a crash or a failed write leaves the previous record whole,
// and a reader sees either the old or the new record.
#include "cr_keystore_record.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cr_file_utils.h"
#include "utils/common/ko_alloc.h"

namespace {

// Stores a key on disk as name=value text encrypted under the keystore key, and loads it back.
// Writing runs from the handle through format_key_record and the keystore cipher to write_file;
// reading goes the other way, from read_key_file through decryption to parse_key_record, which
// fills the handle. rkey_to_keystore_key and keystore_key_to_rkey move a key between its run-time
// form and the handle, so a run-time key is converted and then written, and a handle is read and
// then converted. The handle carries the state between these calls and has no lock of its own.
constexpr uint32_t kRecordOverhead = 1024;  // room for the names and numbers

// Fills a buffer of secrets (plaintext records, key values) and wipes it
// when done.
struct WipedBuffer {
  // The buffer gets its final size here. Growing it later could move the bytes and release the old
  // block without the wipe, so size it for the largest content up front.
  explicit WipedBuffer(size_t n) : bytes(n, 0) {}
  ~WipedBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  std::vector<unsigned char> bytes;
};

// Wipes only the block the string owns at destruction, so fill text with one assignment, as
// format_key_record does, rather than by appending.
struct WipedString {
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
  std::string text;
};

// Deleter for buffers that keystore_cipher hands out: they come from the malloc family, so plain
// delete would be undefined behaviour.
struct MallocFree {
  void operator()(unsigned char *p) const { free(p); }
};

// Wipes and frees a malloc'd plaintext of n bytes.
void free_plain(unsigned char *p, uint32_t n) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, n);
  free(p);
}

struct CipherFree {
  void operator()(cr_cipher_t *c) const { cr_CIPHER_free(c); }
};
using CipherPtr = std::unique_ptr<cr_cipher_t, CipherFree>;

// The C library's atoi: leading blanks, an optional sign, digits.
uint32_t record_number(const char *value) {
  // Text without leading digits gives 0, and a negative number wraps: "-1" becomes 4294967295.
  // Nothing is reported to the caller, so a damaged number in a record does not fail the parse.
  return static_cast<uint32_t>(static_cast<int>(strtol(value, nullptr, 10)));
}

uint32_t decode_key_buffer_field(const std::string &value, keystore_key_t *handle) {
  // Decoded base64 is shorter than its text, so the text length plus one is room enough. The
  // buffer holds the raw key value and is wiped on each way out.
  WipedBuffer decoded(value.size() + 1);
  uint32_t n =
      Base64Decode(value.c_str(), static_cast<uint32_t>(value.size()), decoded.bytes.data(),
                   static_cast<uint32_t>(decoded.bytes.size()), nullptr, nullptr);
  cr_item_t *item = nullptr;
  // An empty or undecodable value gives n == 0 and fails before an item is allocated.
  if (n == 0 || c_ITEM_new(&item) != CR_OK) return CR_FAILURE;
  if (c_ITEM_set_data(item, decoded.bytes.data(), n) != CR_OK) {
    log_message(
        CR_LOG_INFO, "%s",
        c_ITEM_free(item) == CR_OK ? "Successfully released key data" : "Could not free key data");
    return CR_FAILURE;
  }
  // The old key is released only now that the new item is filled, so a failed decode leaves the
  // handle's key as it was. A second buffer line in one record replaces the first without leaking
  // it.
  if (handle->key != nullptr) c_ITEM_free(handle->key);
  handle->key = item;
  return CR_OK;
}

// Maps a name in the record text to the handle field it fills, or null for an unknown name, which
// the parser then skips. The names must match those format_key_record writes; renaming one here
// would leave that field unset when existing records are read. The key value itself is handled
// apart, under "buffer".
uint32_t *record_field(keystore_key_t *h, const std::string &name) {
  if (name == "cipher") return &h->cipher;
  if (name == "type") return &h->type;
  if (name == "length") return &h->length;
  if (name == "asymtype") return &h->asymtype;
  if (name == "algorithm") return &h->algorithm;
  if (name == "mode") return &h->mode;
  if (name == "keyformat") return &h->keyformat;
  return nullptr;
}

// Encrypts or decrypts a whole buffer under the keystore key and IV.
uint32_t keystore_cipher(cr_lib_t *lib, uint32_t direction, const unsigned char *in, uint32_t len,
                         unsigned char **out, uint32_t *outlen) {
  if (lib == nullptr || in == nullptr || out == nullptr || outlen == nullptr) {
    return CR_BAD_PARAMETER;
  }
  const bool enc = direction == CR_ENCRYPT;
  // From here on each early return has to release what was acquired so far: the key copy until the
  // cipher exists, then the cipher through CipherPtr, then buf.
  cr_rkey_t *key = nullptr;
  unsigned char iv[16];
  if (get_keystore_encryption_key(lib, &key) != CR_OK) return CR_FAILURE;
  if (get_keystore_iv(iv) != CR_OK) {
    free_run_time_key(lib, key);
    return CR_FAILURE;
  }
  cr_cipher_t *raw = nullptr;
  uint32_t rc = cr_CIPHER_new(lib, key, CR_ALG_AES256_CBC, iv, sizeof iv, direction, &raw);
  OPENSSL_cleanse(iv, sizeof iv);
  free_run_time_key(lib, key);  // the cipher keeps its own copy of the key
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR,
                enc ? "Failed to create the cipher object for keystore key encryption , %d"
                    : "Failed to create the cipher object for keystore key decryption , %d",
                static_cast<int>(rc));
    return rc;
  }
  CipherPtr cipher(raw);
  uint32_t block = 0;
  rc = cr_CIPHER_get_info(cipher.get(), CR_INFO_BLOCK_SIZE, &block);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "%s",
                enc ? "Failed to get the block size for encryption"
                    : "Failed to get the block size for decryption");
    return rc;
  }
  // Padding can make the output up to one block longer than the input: 20 bytes with a 16-byte
  // block get a capacity of 36 and encrypt to 32. The sum is taken in 64 bits so that a length
  // near UINT32_MAX is refused below instead of wrapping to a tiny buffer.
  uint64_t cap = static_cast<uint64_t>(len) + block;
  if (cap > UINT32_MAX) return CR_BAD_PARAMETER;
  // At least one byte is requested, so a null result can only mean that memory ran out.
  auto *buf = static_cast<unsigned char *>(ko::mem_calloc(cap > 0 ? cap : 1, 1));
  if (buf == nullptr) return CR_NO_MEMORY;
  // Passed in as the capacity and read back as the number of bytes produced.
  uint32_t n = static_cast<uint32_t>(cap);
  rc = enc ? cr_CIPHER_encrypt_buffer(cipher.get(), in, len, buf, &n)
           : cr_CIPHER_decrypt_buffer(cipher.get(), in, len, buf, &n);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR,
                enc ? "Failed to encrypt the key data , %d" : "Failed to decrypt the key data , %d",
                static_cast<int>(rc));
    // Wipes the full capacity rather than n, because a failed decryption may have left plaintext
    // anywhere in the buffer. The caller's out and outlen are written on success only.
    free_plain(buf, static_cast<uint32_t>(cap));
    return rc;
  }
  *out = buf;
  *outlen = n;
  return CR_OK;
}

// Reads the whole key file under its shared lock into file. 1 or 0.
int read_key_file(const keystore_key_t *handle, std::vector<unsigned char> *file) {
  std::string path;
  cr_file_t fd = kInvalidFile;
  if (!get_key_file_name(handle->directory.c_str(), handle->identifier.c_str(), &path)) return 0;
  if (open_file_and_lock(path.c_str(), 1, &fd) != 1) return 0;
  // The size is taken after the lock is held, so it belongs to the same content that is read
  // below.
  uint64_t size = get_file_size(fd);
  bool ok = size > 0;
  // Checked before the vector is sized, so an oversized file costs no large allocation. Exactly
  // 8192 bytes is still accepted; an empty file fails too, but without a log line.
  if (size > kKeyRecordMax) {
    log_message(CR_LOG_ERROR, "Key data too large");
    ok = false;
  }
  if (ok) {
    file->assign(size, 0);
    if (!read_file_exactly(fd, file->data(), size)) {
      log_message(CR_LOG_ERROR, "Failed to read key data from file");
      ok = false;
    }
  }
  // Runs on success and failure alike once the file is open. If the combined unlock and close
  // reports a problem, the descriptor is closed directly so that it does not leak.
  if (unlock_and_close_file(fd) != 1) close_file(fd);
  return ok ? 1 : 0;
}

// Reads and decrypts the record into a zero-filled, NUL-terminated text.
uint32_t read_key_record(cr_lib_t *lib, const keystore_key_t *handle, WipedBuffer *record) {
  std::vector<unsigned char> file;
  if (!read_key_file(handle, &file)) return CR_KEY_RECORD_UNREADABLE;
  unsigned char *plain = nullptr;
  uint32_t plain_len = 0;
  // A missing file, a wrong keystore key and a damaged record all come back as
  // CR_KEY_RECORD_UNREADABLE; only the log tells them apart.
  uint32_t rc = decrypt_buffer_using_keystore_key(
      lib, file.data(), static_cast<uint32_t>(file.size()), &plain, &plain_len);
  if (rc != CR_OK) {
    log_message(CR_LOG_ERROR, "Failed to decrypt keystore data , %d",
                static_cast<int>(CR_KEY_RECORD_ENCRYPT_FAILED));
    return CR_KEY_RECORD_UNREADABLE;
  }
  // The ciphertext is at most 8192 bytes, so the plaintext fits and leaves
  // the terminator when it is shorter; a full-size plaintext is cut by one.
  size_t n = plain_len < kKeyRecordMax ? plain_len : kKeyRecordMax - 1;
  // Relies on the caller passing a buffer of kKeyRecordMax bytes. At least the last byte is left
  // untouched and zero, which terminates the text.
  memcpy(record->bytes.data(), plain, n);
  free_plain(plain, plain_len);
  return CR_OK;
}

// The field is a template argument, so the public getters share this one null check and differ
// only in the member they name.
template <uint32_t keystore_key_t::*Field>
uint32_t get_field(const keystore_key_t *h, uint32_t *value) {
  if (h == nullptr || value == nullptr) return CR_BAD_PARAMETER;
  *value = h->*Field;
  return CR_OK;
}

// Stores the value unchecked, in memory only; the file changes when keystore_key_write is called.
template <uint32_t keystore_key_t::*Field>
uint32_t set_field(keystore_key_t *h, uint32_t value) {
  if (h == nullptr) return CR_BAD_PARAMETER;
  h->*Field = value;
  return CR_OK;
}

}  // namespace

// ---------------------------------------------------------------- file names

int get_key_file_name(const char *directory, const char *identifier, std::string *path) {
  if (directory == nullptr || identifier == nullptr || path == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter for key file name resolver");
    return 0;
  }
  // The identifier names a file inside the keystore directory, nothing else.
  if (!is_plain_file_name(identifier)) {
    log_message(CR_LOG_ERROR, "Failed to convert key identifier");
    return 0;
  }
  // The buffer has 2048 bytes and the joiner is told 2047. A result above that limit means the
  // path did not fit, and it is refused because a cut path would name a different file.
  char buf[kKeyFilePathMax + 2];
  if (create_concatenated_string(buf, sizeof buf - 1, directory, kPathSeparator, identifier) >
      sizeof buf - 1) {
    log_message(CR_LOG_ERROR, "Failed to convert key identifier");
    return 0;
  }
  path->assign(buf);
  return 1;
}

// ---------------------------------------------------------------- handles

uint32_t keystore_key_new(const char *directory, const char *identifier, keystore_key_t **handle) {
  // The null tests come first, so the name check sees a real string. Refusing a bad identifier
  // here means a handle is not created for a name that get_key_file_name would reject later.
  if (directory == nullptr || identifier == nullptr || handle == nullptr ||
      !is_plain_file_name(identifier)) {
    log_message(CR_LOG_ERROR, "Invalid parameter to keystore\n");
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    // Held until filled: copying the names may run out of memory.
    auto h = std::make_unique<keystore_key_t>();
    // If either copy throws, the unique_ptr frees the half-filled handle and the caller's pointer
    // stays unchanged.
    h->identifier = identifier;
    h->directory = directory;
    *handle = h.release();
    return CR_OK;
  });
}

// The answer is in *state; the return code only says whether the name could be resolved, and
// *state is not written when it could not. No lock is taken, so the record may appear or vanish
// right after the call.
uint32_t keystore_key_exists(const char *directory, const char *identifier, uint32_t *state) {
  if (directory == nullptr || state == nullptr) return CR_BAD_PARAMETER;
  return guarded([&]() -> uint32_t {
    std::string path;
    if (!get_key_file_name(directory, identifier, &path)) return CR_FAILURE;
    // Only a regular file holds a record: anything else at the name (a fifo
    // left there, a directory) is no key, and reading it is refused.
    *state = is_regular_file(path.c_str()) ? CR_PERSIST_KEY_PRESENT : CR_PERSIST_KEY_ABSENT;
    return CR_OK;
  });
}

// Releases the key value and the handle but leaves the file on disk; use keystore_key_remove for
// that. A null handle is reported as an error, not ignored.
uint32_t keystore_key_free(keystore_key_t *handle) {
  if (handle == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid key");
    return CR_BAD_PARAMETER;
  }
  if (handle->key != nullptr) c_ITEM_free(handle->key);
  delete handle;
  return CR_OK;
}

// Deletes the file only. The handle keeps its key value and must still be freed with
// keystore_key_free. The result on a resolved path is whatever remove_file answers.
uint32_t keystore_key_remove(keystore_key_t *handle) {
  if (handle == nullptr) return CR_FAILURE;
  return guarded([&]() -> uint32_t {
    std::string path;
    if (!get_key_file_name(handle->directory.c_str(), handle->identifier.c_str(), &path)) {
      log_message(CR_LOG_ERROR, "Failed to deduce key filename ");
      return CR_FAILURE;
    }
    return remove_file(path.c_str());
  });
}

uint32_t keystore_key_get_key(const keystore_key_t *handle, cr_item_t **item) {
  if (handle == nullptr || item == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter to get identifier\n");
    return CR_BAD_PARAMETER;
  }
  // A distinct code lets the caller tell a handle that was never filled from a failed copy.
  if (handle->key == nullptr) return CR_NO_KEY_DATA;
  return c_ITEM_copy(handle->key, item);
}

uint32_t keystore_key_set_key(keystore_key_t *handle, const cr_item_t *item) {
  if (handle == nullptr || item == nullptr) return CR_BAD_PARAMETER;
  cr_item_t *copy = nullptr;
  // The copy is made before the old value is released. A failed copy therefore keeps the old key,
  // and passing the handle's own item still works.
  if (c_ITEM_copy(item, &copy) != CR_OK) return CR_FAILURE;
  // A failed release is only logged: the new value is already complete and is installed
  // regardless.
  if (handle->key != nullptr && c_ITEM_free(handle->key) != CR_OK) {
    log_message(CR_LOG_DEBUG, "Unable to free item.");
  }
  handle->key = copy;
  return CR_OK;
}

// These accessors do not all carry the name of their field: keytype is type, keylength is length,
// asymmetric_keytype is asymtype and lib_mode is mode.
uint32_t keystore_key_get_cipher(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::cipher>(h, v);
}
uint32_t keystore_key_set_cipher(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::cipher>(h, v);
}
uint32_t keystore_key_get_keytype(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::type>(h, v);
}
uint32_t keystore_key_set_keytype(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::type>(h, v);
}
uint32_t keystore_key_get_keylength(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::length>(h, v);
}
// Changes the recorded number of bits only; the key value is neither resized nor compared with it.
uint32_t keystore_key_set_keylength(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::length>(h, v);
}
uint32_t keystore_key_get_asymmetric_keytype(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::asymtype>(h, v);
}
uint32_t keystore_key_set_asymmetric_keytype(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::asymtype>(h, v);
}
uint32_t keystore_key_get_algorithm_id(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::algorithm>(h, v);
}
uint32_t keystore_key_set_algorithm_id(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::algorithm>(h, v);
}
uint32_t keystore_key_get_key_format(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::keyformat>(h, v);
}
uint32_t keystore_key_set_key_format(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::keyformat>(h, v);
}
uint32_t keystore_key_get_lib_mode(const keystore_key_t *h, uint32_t *v) {
  return get_field<&keystore_key_t::mode>(h, v);
}
// Takes any value, while rkey_to_keystore_key stores just 0 or 1 here.
uint32_t keystore_key_set_lib_mode(keystore_key_t *h, uint32_t v) {
  return set_field<&keystore_key_t::mode>(h, v);
}

// ---------------------------------------------------------------- encryption

uint32_t encrypt_buffer_using_keystore_key(cr_lib_t *lib, const unsigned char *in, uint32_t len,
                                           unsigned char **out, uint32_t *outlen) {
  // PKCS#7 padding always adds 1 to 16 bytes, so 20 bytes encrypt to 32 and 32 bytes to 48. Leave
  // room for this when checking sizes against the file limit.
  return keystore_cipher(lib, CR_ENCRYPT, in, len, out, outlen);
}

uint32_t decrypt_buffer_using_keystore_key(cr_lib_t *lib, const unsigned char *in, uint32_t len,
                                           unsigned char **out, uint32_t *outlen) {
  // The result is plaintext, so the caller should wipe *outlen bytes before freeing it, as
  // read_key_record does through free_plain.
  return keystore_cipher(lib, CR_DECRYPT, in, len, out, outlen);
}

// ---------------------------------------------------------------- record text

uint32_t format_key_record(const keystore_key_t *h, std::string *text) {
  if (h == nullptr || text == nullptr || h->key == nullptr || h->key->data == nullptr) {
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    const uint32_t n = h->key->len;
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and so
    // 44 characters. The 64-bit arithmetic keeps a huge n from wrapping past the size check.
    const uint64_t b64_len = 4 * ((static_cast<uint64_t>(n) + 2) / 3);
    // Allows at most 7168 base64 characters, since 7168 + 1024 is exactly 8192. That is a key
    // value of 5376 bytes; 5377 bytes need 7172 characters and are refused.
    if (b64_len + kRecordOverhead >= kKeyRecordMax + 1) {
      log_message(CR_LOG_ERROR, "Invalid sized key data buffer");
      return CR_FAILURE;
    }
    // The extra zero byte is not offered to the encoder, so it terminates the text for the %s
    // below.
    WipedBuffer b64(b64_len + 1);
    uint32_t written = Base64Encode(h->key->data, n, reinterpret_cast<char *>(b64.bytes.data()),
                                    static_cast<uint32_t>(b64_len), nullptr, nullptr);
    std::vector<char> buf(b64_len + kRecordOverhead, 0);
    // The names and the one-per-line layout are the stored format that parse_key_record reads
    // back. The leading newline yields an empty line, which the parser drops.
    int len = snprintf(buf.data(), buf.size(),
                       "\n%s=%s\n%s=%u\n%s=%u\n%s=%u\n%s=%u\n%s=%u\n%s=%u\n%s=%u\n", "buffer",
                       reinterpret_cast<const char *>(b64.bytes.data()), "cipher", h->cipher,
                       "type", h->type, "length", h->length, "asymtype", h->asymtype, "algorithm",
                       h->algorithm, "mode", h->mode, "keyformat", h->keyformat);
    // Catches a short encoding, a formatting error and a truncated result, so an incomplete record
    // is not handed on for encryption.
    bool ok = written == b64_len && len > 0 && static_cast<size_t>(len) < buf.size();
    if (ok) text->assign(buf.data(), static_cast<size_t>(len));
    // This copy contains the encoded key value and is wiped whether or not the text was accepted.
    OPENSSL_cleanse(buf.data(), buf.size());
    return ok ? CR_OK : CR_FAILURE;
  });
}

uint32_t parse_key_record(const char *text, size_t len, keystore_key_t *handle) {
  if (text == nullptr || handle == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter to key record parser\n");
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    // The text ends at its first NUL, as a stored C string does.
    size_t end = strnlen(text, len);
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < end; ++i) {
      char c = text[i];
      // Carriage returns are dropped wherever they occur, so CRLF and LF line ends parse alike.
      if (c == '\r') continue;
      if (c == '\n') {
        if (!line.empty()) lines.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    // Takes a last line that has no newline after it.
    if (!line.empty()) lines.push_back(std::move(line));
    uint32_t rc = CR_OK;
    for (const std::string &l : lines) {
      // Splits at the first '=' only, because base64 padding uses the same sign: "buffer=QUI="
      // gives the name "buffer" and the value "QUI=". Lines without '=' are skipped, so text with
      // no usable line returns CR_OK and leaves the handle as it was.
      size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = l.substr(0, eq);
      const std::string value = l.substr(eq + 1);
      if (name == "buffer") {
        if (decode_key_buffer_field(value, handle) != CR_OK) {
          rc = CR_KEY_RECORD_UNREADABLE;
          // Leaves the loop instead of returning, so that the wipe of the lines below still runs.
          // Fields from earlier lines keep their new values.
          break;
        }
      } else if (uint32_t *field = record_field(handle, name)) {
        *field = record_number(value.c_str());
      }
    }
    for (std::string &l : lines) OPENSSL_cleanse(l.data(), l.size());
    if (rc != CR_OK) log_message(CR_LOG_ERROR, "Failed to parse key record\n");
    return rc;
  });
}

// ---------------------------------------------------------------- read, write

uint32_t keystore_key_write(cr_lib_t *lib, keystore_key_t *handle) {
  if (handle == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter to key write\n");
    return CR_BAD_PARAMETER;
  }
  // A handle fresh from keystore_key_new has no key value; set one or convert a run-time key into
  // the handle before writing.
  if (handle->key == nullptr) {
    log_message(CR_LOG_ERROR, "Key data for key not found\n");
    return CR_BAD_PARAMETER;
  }
  if (handle->directory.empty()) {
    log_message(CR_LOG_ERROR, "Keystore directory missing in persist key data\n");
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    WipedString record;
    uint32_t rc = format_key_record(handle, &record.text);
    if (rc != CR_OK) return rc;
    unsigned char *cipher = nullptr;
    uint32_t cipher_len = 0;
    // A null lib is not tested above; the cipher step rejects it, and that too is reported as
    // CR_KEY_RECORD_ENCRYPT_FAILED.
    if (encrypt_buffer_using_keystore_key(
            lib, reinterpret_cast<const unsigned char *>(record.text.data()),
            static_cast<uint32_t>(record.text.size()), &cipher, &cipher_len) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to encrypt the record");
      return CR_KEY_RECORD_ENCRYPT_FAILED;
    }
    // Takes over the malloc'd ciphertext, so the returns below all free it.
    std::unique_ptr<unsigned char, MallocFree> owned(cipher);
    std::string path;
    if (!get_key_file_name(handle->directory.c_str(), handle->identifier.c_str(), &path)) {
      log_message(CR_LOG_ERROR, "Unable to lock key file\n");
      return CR_FAILURE;
    }
    // The last step on purpose: formatting, encryption and the path have succeeded before the
    // existing record is touched.
    if (write_file(path.c_str(), cipher, cipher_len) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to write to keystore file\n");
      return CR_FAILURE;
    }
    return CR_OK;
  });
}

uint32_t keystore_key_read(cr_lib_t *lib, keystore_key_t *handle) {
  if (lib == nullptr || handle == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter to key read\n");
    return CR_BAD_PARAMETER;
  }
  if (handle->identifier.empty()) {
    log_message(CR_LOG_ERROR, "Identifier for key not found\n");
    return CR_BAD_PARAMETER;
  }
  if (handle->directory.empty()) {
    log_message(CR_LOG_ERROR, "Keystore location missing in persist key data\n");
    return CR_BAD_PARAMETER;
  }
  return guarded([&]() -> uint32_t {
    // Must be kKeyRecordMax bytes, the size read_key_record counts on when it copies the plaintext
    // and leaves a zero at the end.
    WipedBuffer record(kKeyRecordMax);
    if (read_key_record(lib, handle, &record) != CR_OK) {
      log_message(CR_LOG_ERROR, "Failed to get key record from keystore\n");
      return CR_KEY_RECORD_UNREADABLE;
    }
    // The identifier and directory of the handle are not part of the record and stay as they are;
    // the key value and the numbers are replaced by what the text holds.
    return parse_key_record(reinterpret_cast<const char *>(record.bytes.data()),
                            record.bytes.size(), handle);
  });
}

// ---------------------------------------------------------------- conversion

uint32_t rkey_to_keystore_key(cr_lib_t *lib, const cr_rkey_t *rkey, keystore_key_t *handle) {
  if (lib == nullptr || rkey == nullptr || handle == nullptr) return CR_BAD_PARAMETER;
  if (rkey->key_class != CR_KEY_SYMMETRIC && rkey->key_class != CR_KEY_ASYMMETRIC) {
    return CR_FAILURE;
  }
  cr_item_t *value = nullptr;
  if (c_ITEM_new(&value) != CR_OK) return CR_NO_MEMORY;
  uint32_t rc = rkey->key_class == CR_KEY_SYMMETRIC ? get_sym_key_value(lib, rkey, value)
                                                    : get_asym_key_value(lib, rkey, value);
  // keystore_key_set_key stores its own copy, so the temporary item is released on success and
  // failure alike.
  if (rc == CR_OK) rc = keystore_key_set_key(handle, value);
  c_ITEM_free(value);
  // Nothing after this point reports failure, so on an error the handle still has its old key
  // value and its old numbers together.
  if (rc != CR_OK) return rc;
  uint32_t mode = 0;
  uint32_t role = 0;
  lib_mode_and_role(lib, &mode, &role);
  // The handle's cipher field holds the key class, which keystore_key_to_rkey later uses to choose
  // the import.
  handle->cipher = rkey->key_class;
  handle->type = rkey->key_type;
  handle->asymtype = rkey->asym_type;
  handle->algorithm = rkey->alg_id;
  // Reduces the mode to a flag: 0 for CR_MODE_DEFAULT and 1 for any other mode, so the exact mode
  // cannot be recovered from a record.
  handle->mode = mode != CR_MODE_DEFAULT ? 1 : 0;
  handle->length = rkey->length;
  handle->keyformat = rkey->format;
  return CR_OK;
}

uint32_t keystore_key_to_rkey(cr_lib_t *lib, const keystore_key_t *handle, cr_rkey_t **rkey) {
  if (lib == nullptr || handle == nullptr || rkey == nullptr) return CR_BAD_PARAMETER;
  cr_item_t *value = nullptr;
  // Works on a separate item, which this function must free; a handle without a key value ends
  // here with CR_NO_KEY_DATA.
  uint32_t rc = keystore_key_get_key(handle, &value);
  if (rc != CR_OK) return rc;
  cr_rkey_t *k = nullptr;
  if (handle->cipher == CR_KEY_SYMMETRIC) {
    rc = import_sym_key(lib, value, handle->algorithm, &k);
  } else if (handle->cipher == CR_KEY_ASYMMETRIC) {
    rc = import_asym_key(lib, value, handle->asymtype, handle->type, handle->length,
                         handle->keyformat, &k);
  } else {
    // Any other class, for example from a damaged record, is refused without an import; the item
    // is still freed below.
    rc = CR_FAILURE;
  }
  c_ITEM_free(value);
  if (rc != CR_OK) return rc;
  // The stored attributes are put over those the import chose, so a key that went through a record
  // comes back with the class, type and algorithm it was saved with.
  k->key_class = handle->cipher;
  k->key_type = handle->type;
  k->asym_type = handle->asymtype;
  k->alg_id = handle->algorithm;
  // An asymmetric key keeps the size measured from the key itself.
  if (handle->cipher == CR_KEY_SYMMETRIC) k->length = handle->length;
  *rkey = k;
  return CR_OK;
}
