// Stream objects: the calls through the operation table, the memory stream
// and the file stream, and cutting a stream of those two kinds.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "ko/ko_stream.h"
#include "ko_utils_file.h"
#include "ko_utils_stream.h"

extern "C" {

// Checks the arguments once for all kinds of stream, so the functions behind the table use them
// unchecked. A null buffer passes only together with a length of zero. A null table entry means
// that this kind lacks the operation, which is answered apart from a bad argument.
int ko_stream_read(ko_stream_t *stream, void *buffer, size_t length, size_t *count) {
  if (!stream || !stream->methods || !count || (!buffer && length)) return KO_ERROR_BAD_ARGUMENT;
  if (!stream->methods->read) return KO_ERROR_NOT_SUPPORTED;
  return stream->methods->read(stream, buffer, length, count);
}

int ko_stream_write(ko_stream_t *stream, const void *data, size_t length, size_t *count) {
  if (!stream || !stream->methods || !count || (!data && length)) return KO_ERROR_BAD_ARGUMENT;
  if (!stream->methods->write) return KO_ERROR_NOT_SUPPORTED;
  return stream->methods->write(stream, data, length, count);
}

int ko_stream_seek(ko_stream_t *stream, int64_t offset, int whence) {
  if (!stream || !stream->methods) return KO_ERROR_BAD_ARGUMENT;
  if (!stream->methods->seek) return KO_ERROR_NOT_SUPPORTED;
  return stream->methods->seek(stream, offset, whence);
}

int ko_stream_get_size(ko_stream_t *stream, uint64_t *size) {
  if (!stream || !stream->methods || !size) return KO_ERROR_BAD_ARGUMENT;
  if (!stream->methods->get_size) return KO_ERROR_NOT_SUPPORTED;
  return stream->methods->get_size(stream, size);
}

int ko_stream_release(ko_stream_t *stream) {
  if (!stream || !stream->methods) return KO_ERROR_BAD_ARGUMENT;
  if (!stream->methods->release) return KO_ERROR_NOT_SUPPORTED;
  return stream->methods->release(stream);
}

}  // extern "C"

namespace {

// base has to stay the first member: the handle given to callers is its address, and the memory
// functions cast that address back to the whole object.
struct memory_stream {
  ko_stream_t base;
  std::vector<unsigned char> bytes;
  // Stays at or below bytes.size(): a seek outside the data is refused, a write grows the data
  // first, and a cut pulls the position back.
  size_t position = 0;
};

// Reaching the end is no error. With 10 bytes and position 8, a read of 5 copies 2 and moves to
// 10; the next read answers KO_OK with a count of 0.
int memory_read(ko_stream_t *stream, void *buffer, size_t length, size_t *count) {
  auto *m = reinterpret_cast<memory_stream *>(stream);
  size_t left = m->position < m->bytes.size() ? m->bytes.size() - m->position : 0;
  size_t n = length < left ? length : left;
  // Skipped for zero bytes, because buffer may then be null and an empty vector may have no
  // storage.
  if (n) memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += n;
  *count = n;
  return KO_OK;
}

// Overwrites from the position on and grows only for the part past the end: with 10 bytes and
// position 8, a write of 5 resizes to 13 and fills bytes 8 to 12.
int memory_write(ko_stream_t *stream, const void *data, size_t length, size_t *count) {
  auto *m = reinterpret_cast<memory_stream *>(stream);
  try {
    // Growing comes before copying, so when memory runs out the old bytes and the position are
    // unchanged.
    if (m->position + length > m->bytes.size()) m->bytes.resize(m->position + length);
  } catch (const std::bad_alloc &) {
    *count = 0;
    return KO_ERROR_NO_MEMORY;
  }
  if (length) memcpy(m->bytes.data() + m->position, data, length);
  m->position += length;
  *count = length;
  return KO_OK;
}

// Accepts targets from 0 to the size, the end included. With 10 bytes and position 4, a seek from
// the current position takes offsets from -4 to 6. A refused seek leaves the position alone.
int memory_seek(ko_stream_t *stream, int64_t offset, int whence) {
  auto *m = reinterpret_cast<memory_stream *>(stream);
  int64_t base;
  switch (whence) {
    case KO_STREAM_SEEK_SET:
      base = 0;
      break;
    case KO_STREAM_SEEK_CUR:
      base = static_cast<int64_t>(m->position);
      break;
    case KO_STREAM_SEEK_END:
      base = static_cast<int64_t>(m->bytes.size());
      break;
    default:
      return KO_ERROR_BAD_ARGUMENT;
  }
  // base is at most the size, so the bounds are checked without overflow.
  if (offset > static_cast<int64_t>(m->bytes.size()) - base || offset < -base)
    return KO_ERROR_BAD_ARGUMENT;
  int64_t target = base + offset;
  m->position = static_cast<size_t>(target);
  return KO_OK;
}

int memory_get_size(ko_stream_t *stream, uint64_t *size) {
  *size = reinterpret_cast<memory_stream *>(stream)->bytes.size();
  return KO_OK;
}

// Also ends the life of a pointer obtained from ko_memory_stream_get_data, since the vector goes
// with the object.
int memory_release(ko_stream_t *stream) {
  delete reinterpret_cast<memory_stream *>(stream);
  return KO_OK;
}

// The address of this table doubles as the mark of a memory stream: code that needs the whole
// object compares against it before casting.
const ko_stream_methods_t memory_methods = {memory_read, memory_write, memory_seek, memory_get_size,
                                            memory_release};

// Owns the FILE from a successful open until file_release closes it. As with memory_stream, base
// must come first for the casts to hold.
struct file_stream {
  ko_stream_t base;
  FILE *file = nullptr;
  // Direction of the last transfer. It starts false, so the first write on a new stream also makes
  // the positioning call.
  bool last_was_write = false;
};

// stdio needs a positioning call between a write and a following read (and
// the reverse) on one stream.
void switch_direction(file_stream *f, bool writing) {
  // Seeking by zero from the current place satisfies stdio without moving the position.
  if (f->last_was_write != writing) fseeko(f->file, 0, SEEK_CUR);
  f->last_was_write = writing;
}

// A short count without an error flag is the end of the file and answers KO_OK. The count is set
// on failure too, so the caller knows how much arrived.
int file_read(ko_stream_t *stream, void *buffer, size_t length, size_t *count) {
  auto *f = reinterpret_cast<file_stream *>(stream);
  switch_direction(f, false);
  size_t n = fread(buffer, 1, length, f->file);
  *count = n;
  if (n < length && ferror(f->file)) {
    // The flag is sticky: left set, it would make a later short read at the end of the file look
    // like a failure.
    clearerr(f->file);
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

// Unlike a read, any short count is a failure here. stdio buffers the data, so a full disk may
// show only at a later flush, in file_get_size or file_release.
int file_write(ko_stream_t *stream, const void *data, size_t length, size_t *count) {
  auto *f = reinterpret_cast<file_stream *>(stream);
  switch_direction(f, true);
  size_t n = fwrite(data, 1, length, f->file);
  *count = n;
  if (n < length) {
    clearerr(f->file);
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

int file_seek(ko_stream_t *stream, int64_t offset, int whence) {
  auto *f = reinterpret_cast<file_stream *>(stream);
  // Mapped one by one, so the library's constants need not have the values of stdio's; -1 marks an
  // unknown whence.
  int w = whence == KO_STREAM_SEEK_SET   ? SEEK_SET
          : whence == KO_STREAM_SEEK_CUR ? SEEK_CUR
          : whence == KO_STREAM_SEEK_END ? SEEK_END
                                         : -1;
  if (w < 0) return KO_ERROR_BAD_ARGUMENT;
  if (fseeko(f->file, static_cast<off_t>(offset), w) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_OK;
}

int file_get_size(ko_stream_t *stream, uint64_t *size) {
  auto *f = reinterpret_cast<file_stream *>(stream);
  // fstat sees only what has left the stdio buffer: with 100 bytes in the file and 20 more
  // appended but still buffered, it would answer 100 instead of 120.
  if (fflush(f->file) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  struct stat st;
  if (fstat(fileno(f->file), &st) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  *size = static_cast<uint64_t>(st.st_size);
  return KO_OK;
}

int file_release(ko_stream_t *stream) {
  auto *f = reinterpret_cast<file_stream *>(stream);
  // Closing writes out what is still buffered, so this is the last place where a lost write can be
  // reported. The object is deleted whatever the result, and the handle must not be used again
  // after an error.
  int rc = fclose(f->file) == 0 ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  delete f;
  return rc;
}

const ko_stream_methods_t file_methods = {file_read, file_write, file_seek, file_get_size,
                                          file_release};

// Compares in 64 bits before narrowing; past that test size is below the vector's own size, so the
// cast loses nothing.
int memory_truncate(memory_stream *m, uint64_t size) {
  if (size >= m->bytes.size()) return KO_OK;
  m->bytes.resize(static_cast<size_t>(size));
  // A position left past the end would make the next write fill the gap with zero bytes.
  if (m->position > m->bytes.size()) m->position = m->bytes.size();
  return KO_OK;
}

// The order matters: buffered data is written out first, so that it cannot lengthen the file again
// after the cut, and the position is corrected last.
int file_truncate(file_stream *f, uint64_t size) {
  uint64_t current = 0;
  int rc = file_get_size(&f->base, &current);  // also writes out the buffer
  if (rc != KO_OK || size >= current) return rc;
  rc = ko_ftruncate(f->file, size);
  if (rc != KO_OK) return rc;
  off_t at = ftello(f->file);
  // Cutting 100 bytes to 50 moves a position of 80 to 50 and leaves one of 30 alone.
  if (at > static_cast<off_t>(size) && fseeko(f->file, static_cast<off_t>(size), SEEK_SET) != 0)
    return KO_ERROR_PLATFORM_CALL_FAILED;
  return KO_OK;
}

}  // namespace

extern "C" {

// Copies the data, so the caller may free its buffer afterwards. No data with length 0 gives an
// empty stream. The position starts at 0, and out is set only on success.
int ko_memory_stream_create(const void *data, size_t length, ko_stream_t **out) {
  if (!out || (!data && length)) return KO_ERROR_BAD_ARGUMENT;
  try {
    auto *m = new memory_stream;
    m->base.methods = &memory_methods;
    if (length) {
      const auto *p = static_cast<const unsigned char *>(data);
      // The inner handler frees the half-built object, then passes the exception to the outer one,
      // which turns it into an error code.
      try {
        m->bytes.assign(p, p + length);
      } catch (...) {
        delete m;
        throw;
      }
    }
    *out = &m->base;
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Hands out the stream's own storage, not a copy: a write that grows the stream or its release
// makes the pointer invalid. For an empty stream the pointer may be null.
int ko_memory_stream_get_data(ko_stream_t *stream, const void **data, size_t *length) {
  if (!stream || !data || !length || stream->methods != &memory_methods)
    return KO_ERROR_BAD_ARGUMENT;
  auto *m = reinterpret_cast<memory_stream *>(stream);
  *data = m->bytes.data();
  *length = m->bytes.size();
  return KO_OK;
}

// Tells the kinds apart by table address, because a caller's own stream has another layout and
// must not be cast to either struct.
int ko_utils_stream_truncate(ko_stream_t *stream, uint64_t size) {
  if (!stream || !stream->methods) return KO_ERROR_BAD_ARGUMENT;
  if (stream->methods == &memory_methods)
    return memory_truncate(reinterpret_cast<memory_stream *>(stream), size);
  if (stream->methods == &file_methods)
    return file_truncate(reinterpret_cast<file_stream *>(stream), size);
  return KO_ERROR_NOT_SUPPORTED;
}

int ko_file_stream_create(const char *path, const char *mode, ko_stream_t **out) {
  if (!path || !mode || !out) return KO_ERROR_BAD_ARGUMENT;
  auto *f = new (std::nothrow) file_stream;
  if (!f) return KO_ERROR_NO_MEMORY;
  f->base.methods = &file_methods;
  std::string m(mode);
  m += 'N';  // not inherited by child processes
  // A mode of "rb" arrives here as "rbN".
  f->file = ko_fopen(path, m.c_str());
  // Nothing was opened, so the object is deleted directly instead of through file_release, which
  // would close a null FILE. out stays untouched.
  if (!f->file) {
    delete f;
    return KO_ERROR_INTERNAL;
  }
  *out = &f->base;
  return KO_OK;
}

}  // extern "C"
