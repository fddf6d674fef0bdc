// The request handler for file URLs: a local request copies a file into the
// request's output stream, asynchronously with libuv file-system requests in
// 1024-byte reads, or synchronously on the caller's thread.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "ko/ko_stream.h"
#include "ko_net_log.h"
#include "ko_network_internal.h"
#include "ko_utils_string.h"
#include "utils/common/ko_alloc.h"

namespace {

// Copies the file named by a file URL into a request's output stream, either through chained libuv
// callbacks or in a blocking loop on the calling thread. ko_local_url_request_create decodes the
// URL into a path, and local_submit chooses the way: with a final callback it opens the file
// asynchronously, then file_open_cb and file_read_cb issue one read after another until file_close
// reports the outcome. Progress, status and the stop flag live in the request. The handler must be
// started before a submit, and base must stay the first member because as_local casts between the
// two.
struct local_handler {
  ko_url_request_handler_t base;
  ko_event_loop_t *loop = nullptr;
  uv_loop_t *uv = nullptr;
  bool running = false;
};

local_handler *as_local(ko_url_request_handler_t *h) {
  return reinterpret_cast<local_handler *>(h);
}

// Answers -1 for a character that is no hex digit, which is how the decoder spots a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void hold(local_handler *h) {
  h->base.ref_count.fetch_add(1, std::memory_order_acq_rel);
}
// fetch_sub answers the count before the drop, so 1 means this was the last reference. The handler
// may be gone on return.
void unhold(local_handler *h) {
  if (h->base.ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete h;
}

}  // namespace

// The path of a file URL: file:///path or file://localhost/path (also
// file:/path; on Windows also file:///C:/path), with '\' read as '/' and
// %XX sequences decoded. Answers 1010
// for a URL naming another host or holding a bad escape, 1 for no path.
int ko_local_url_path(const char *url, std::string *path) {
  if (!url || ko_stricmp(url, "file:", 5) != 0) return KO_ERROR_NETWORK_BAD_URL;
  std::string rest(url + 5);
  for (char &c : rest)
    if (c == '\\') c = '/';
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    std::string authority =
        rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    bool drive = authority.size() == 2 && authority[1] == ':' &&
                 ((authority[0] >= 'a' && authority[0] <= 'z') ||
                  (authority[0] >= 'A' && authority[0] <= 'Z'));
    if (drive) {
      rest.erase(0, 2);  // file://C:/dir/file
    } else if (authority.empty() || ko_stricmp(authority.c_str(), "localhost", 10) == 0) {
      if (slash == std::string::npos) return KO_ERROR_BAD_ARGUMENT;
      rest.erase(0, slash);
    } else {
      return KO_ERROR_NETWORK_BAD_URL;
    }
  }
#if defined(_WIN32)
  // file:///C:/dir/file names a drive: the path starts at its letter.
  if (rest.size() >= 3 && rest[0] == '/' && rest[2] == ':' &&
      ((rest[1] >= 'a' && rest[1] <= 'z') || (rest[1] >= 'A' && rest[1] <= 'Z')))
    rest.erase(0, 1);
#endif
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // %41 gives 4 * 16 + 1 = 65, the letter A, while a trailing %4 fails the length test. %00 is
    // refused because the path is later used as a C string, which a zero byte would cut short.
    int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return KO_ERROR_NETWORK_BAD_URL;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded.empty()) return KO_ERROR_BAD_ARGUMENT;
  // The caller's string changes only on success.
  path->swap(decoded);
  return KO_OK;
}

namespace {

// Also clears up after a failed ko_local_url_request_create, where url or path may be null; free
// accepts that.
int local_destroy(ko_url_request_t *r) {
  free(r->url);
  free(r->post_fields);
  free(r->local.path);
  delete r;
  return KO_OK;
}
// Stores the pointer itself, and a null leaves an earlier setting in place.
int local_set_auth(ko_url_request_t *r, ko_url_auth_info_t *info) {
  if (info) r->auth_info = info;
  return KO_OK;
}
// This setter and the three after it succeed without effect, so a caller can apply the same
// settings to a file request as to a network one.
int local_ignore_ssl(ko_url_request_t *, ko_url_ssl_info_t *) {
  return KO_OK;
}
int local_ignore_range(ko_url_request_t *, ko_url_range_info_t *) {
  return KO_OK;
}
int local_ignore_proxy(ko_url_request_t *, struct ko_proxy_list_s *) {
  return KO_OK;
}
int local_ignore_resolve(ko_url_request_t *, ko_url_resolve_info_t *) {
  return KO_OK;
}

const ko_url_request_methods_t local_request_methods = {
    local_destroy,      local_set_auth,       local_ignore_ssl, local_ignore_range,
    local_ignore_proxy, local_ignore_resolve, nullptr,          nullptr};

ko_stream_t *output_of(ko_url_request_t *r) {
  return r->streams ? r->streams->output : nullptr;
}

// Writes a read's bytes to the output stream; false when the stream refused
// them (a request without output stream just counts them).
bool deliver(ko_url_request_t *r, const char *data, size_t n) {
  // A short write still adds the accepted bytes to downloaded but answers false, so the transfer
  // ends as failed.
  size_t written = n;
  ko_stream_t *out = output_of(r);
  if (out && ko_stream_write(out, data, n, &written) != KO_OK) return false;
  r->local.downloaded += static_cast<int64_t>(written);
  return written == n;
}

void file_read_cb(uv_fs_t *req);

// Every asynchronous transfer ends here, even one whose open failed; file is then -1 and nothing
// is closed. The final callback runs before the references taken by local_submit are dropped, so
// request and handler are still alive inside it.
void file_close(ko_url_request_t *r) {
  // Fetched first, because r may no longer exist by the time unhold needs the handler.
  auto *h = as_local(r->handler);
  if (r->local.file >= 0) {
    NET_LOG(DEBUG, "Closing file.");
    uv_fs_t close_req;
    uv_fs_close(h->uv, &close_req, r->local.file, nullptr);
    uv_fs_req_cleanup(&close_req);
    r->local.file = -1;
  }
  r->state = KO_URL_REQUEST_STATE_DONE;
  NET_LOG(DEBUG, "local file download final callback.");
  int outcome = r->local.status ? r->local.status : KO_ERROR_NETWORK_REQUEST_SUCCEEDED;
  r->response_code = 0;
  if (r->final_cb) r->final_cb(outcome, 0, r->user_data, r);
  ko_url_request_drop_ref(r);
  unhold(h);
}

// The buffer and read_request belong to the request because the read finishes after this function
// has returned. The offset is the count delivered so far: a 2500-byte file is read at 0, 1024 and
// 2048, the last read giving 452 bytes.
bool issue_read(ko_url_request_t *r) {
  auto *h = as_local(r->handler);
  NET_LOG(DEBUG, "reading file");
  uv_buf_t buf = uv_buf_init(r->local.buffer, sizeof r->local.buffer);
  r->local.read_request.data = r;
  return uv_fs_read(h->uv, &r->local.read_request, r->local.file, &buf, 1, r->local.downloaded,
                    file_read_cb) == 0;
}

void file_open_cb(uv_fs_t *req) {
  auto *r = static_cast<ko_url_request_t *>(req->data);
  auto *h = as_local(r->handler);
  ssize_t result = req->result;
  uv_fs_req_cleanup(req);
  // Counts as failed until both the open and the fstat succeed. A failed fstat therefore reports
  // the same code as a failed open, and file_close still closes the descriptor.
  r->local.status = KO_ERROR_NETWORK_FILE_OPEN_FAILED;
  NET_LOG(DEBUG, "file_open_cb %d", static_cast<int>(result));
  if (result >= 0) {
    r->local.file = static_cast<uv_file>(result);
    uv_fs_t stat_req;
    if (uv_fs_fstat(h->uv, &stat_req, r->local.file, nullptr) != 0) {
      NET_LOG(ERROR, "uv_fs_fstat failed");
    } else {
      r->local.status = 0;
      r->local.total_size = static_cast<int64_t>(stat_req.statbuf.st_size);
    }
    uv_fs_req_cleanup(&stat_req);
  }
  if (r->local.status == 0) {
    if (issue_read(r)) return;
    r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
  }
  file_close(r);
}

void file_read_cb(uv_fs_t *req) {
  auto *r = static_cast<ko_url_request_t *>(req->data);
  auto *h = as_local(r->handler);
  // The result is copied before the cleanup, and the cleanup comes before issue_read uses the same
  // request object again.
  ssize_t n = req->result;
  uv_fs_req_cleanup(req);
  NET_LOG(DEBUG, "file_read_cb %d", static_cast<int>(n));
  if (n < 0) {
    // A read error is ignored when no bytes are outstanding, as for an empty file: status stays 0
    // and success is reported.
    if (r->local.downloaded != r->local.total_size)
      r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
    file_close(r);
    return;
  }
  if (n > 0) {
    if (!deliver(r, r->local.buffer, static_cast<size_t>(n))) {
      r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
      file_close(r);
      return;
    }
    // Running totals, as for network transfers.
    if (r->progress_cb && r->progress_cb(r->user_data, static_cast<double>(r->local.total_size),
                                         static_cast<double>(r->local.downloaded), 0, 0) != 0) {
      NET_LOG(DEBUG, "file_read_cb user requested to stop download");
      r->local.stop = true;
    }
    NET_LOG(TRACE, "Download file, total size = <%ld>, total downloaded size = <%ld>",
            static_cast<long>(r->local.total_size), static_cast<long>(r->local.downloaded));
  }
  // An empty file succeeds here, as its first read gives 0 bytes and 0 equals 0. A stop requested
  // during the last chunk still wins: the transfer ends as aborted although all bytes were
  // delivered.
  if (r->local.downloaded == r->local.total_size && !r->local.stop) {
    NET_LOG(DEBUG, "Successfully downloaded file.");
    r->local.status = 0;
    file_close(r);
    return;
  }
  // A stopped handler is noticed here, between reads, so the chunk just read has already been
  // delivered.
  if (!r->local.stop && h->running) {
    if (n == 0) {
      // The file ended before the size it had at open.
      r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
      file_close(r);
      return;
    }
    if (!issue_read(r)) {
      r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
      file_close(r);
    }
    return;
  }
  NET_LOG(DEBUG, "Local file download stopped.");
  r->local.status = KO_ERROR_NETWORK_REQUEST_ABORTED;
  file_close(r);
}

// Blocks the caller and consults neither the stop flag nor the progress callback. The size is
// taken once, and success means exactly that many bytes were delivered; an empty file succeeds
// without a read.
int local_downloadfile_sync(local_handler *h, ko_url_request_t *r) {
  uv_fs_t req;
  int fd = uv_fs_open(h->uv, &req, r->local.path, UV_FS_O_RDONLY, 0, nullptr);
  uv_fs_req_cleanup(&req);
  if (fd < 0) {
    NET_LOG(INFO, "fs open failed.");
    return KO_ERROR_NETWORK_REQUEST_FAILED;
  }
  int rc = KO_ERROR_NETWORK_REQUEST_FAILED;
  if (uv_fs_fstat(h->uv, &req, fd, nullptr) != 0) {
    NET_LOG(INFO, "fs fstat failed.");
  } else {
    int64_t size = static_cast<int64_t>(req.statbuf.st_size);
    int64_t done = 0;
    char buffer[1024];
    while (done < size) {
      uv_fs_t read_req;
      uv_buf_t buf = uv_buf_init(buffer, sizeof buffer);
      int n = uv_fs_read(h->uv, &read_req, fd, &buf, 1, done, nullptr);
      uv_fs_req_cleanup(&read_req);
      if (n < 0) {
        NET_LOG(DEBUG, "uv_fs_read failed.");
        break;
      }
      if (n == 0) break;
      r->local.downloaded = done;
      // deliver advances downloaded, which then becomes the offset of the next read.
      if (!deliver(r, buffer, static_cast<size_t>(n))) break;
      done = r->local.downloaded;
    }
    if (done == size) {
      NET_LOG(INFO, "file download complete.");
      rc = KO_OK;
    }
  }
  // Serves both fstat outcomes, and comes after the size was taken from statbuf.
  uv_fs_req_cleanup(&req);
  uv_fs_t close_req;
  uv_fs_close(h->uv, &close_req, fd, nullptr);
  uv_fs_req_cleanup(&close_req);
  return rc;
}

int local_start(ko_url_request_handler_t *base) {
  as_local(base)->running = true;
  NET_LOG(DEBUG, "local request handler started");
  return KO_OK;
}

// Waits for nothing: a transfer under way sees the flag after its next read and ends as aborted,
// unless that read completes the file.
int local_stop(ko_url_request_handler_t *base) {
  as_local(base)->running = false;
  NET_LOG(DEBUG, "local request handler stopped");
  return KO_OK;
}

int local_is_running(ko_url_request_handler_t *base, int *flag) {
  *flag = as_local(base)->running ? 1 : 0;
  return KO_OK;
}

int local_release(ko_url_request_handler_t *base) {
  unhold(as_local(base));
  return KO_OK;
}

// The request gets a plain pointer to the handler without a reference; local_submit takes one for
// the length of an asynchronous transfer.
int local_create_request(ko_url_request_handler_t *base, const char *url, ko_url_request_t **out) {
  int rc = ko_local_url_request_create(url, out);
  if (rc != KO_OK) {
    NET_LOG(ERROR, "URL request create failed");
    return rc;
  }
  NET_LOG(INFO, "Local URL request created");
  (*out)->handler = base;
  return KO_OK;
}

int local_submit(ko_url_request_handler_t *base, ko_url_request_t *r,
                 ko_url_request_final_cb callback, void *user_data) {
  local_handler *h = as_local(base);
  if (!h->running) return KO_ERROR_NETWORK_HANDLER_NOT_STARTED;
  r->final_cb = callback;
  r->user_data = user_data;
  r->state = KO_URL_REQUEST_STATE_SUBMITTED;
  // Cleared so that an earlier run leaves nothing behind. With file at -1, file_close has no
  // descriptor to close when the open fails.
  r->local.file = -1;
  r->local.total_size = 0;
  r->local.downloaded = 0;
  r->local.stop = false;
  r->local.status = 0;
  NET_LOG(INFO, "Local url to download %s", r->url);
  if (callback) {
    NET_LOG(DEBUG, "Downloading file from %s in async way", r->local.path);
    // The transfer holds the request and the handler until its final
    // callback has run.
    ko_url_request_add_ref(r);
    hold(h);
    r->local.open_request.data = r;
    // If the open cannot be queued, file_close runs the final callback and drops both references,
    // so the callback comes before this function returns the error.
    if (uv_fs_open(h->uv, &r->local.open_request, r->local.path, UV_FS_O_RDONLY, 0, file_open_cb) !=
        0) {
      uv_fs_req_cleanup(&r->local.open_request);
      r->local.status = KO_ERROR_NETWORK_REQUEST_FAILED;
      file_close(r);
      return KO_ERROR_NETWORK_REQUEST_FAILED;
    }
    return KO_OK;
  }
  NET_LOG(DEBUG, "Downloading file from %s in sync way", r->local.path);
  int rc = local_downloadfile_sync(h, r);
  r->state = KO_URL_REQUEST_STATE_DONE;
  // A finished copy answers the succeeded code, whereas KO_OK from the asynchronous way means only
  // that the transfer was accepted.
  return rc != KO_OK ? rc : KO_ERROR_NETWORK_REQUEST_SUCCEEDED;
}

// Only raises a flag; the request stays alive until the check after its next read ends it through
// the final callback. One that is not in the submitted state is left alone.
int local_remove(ko_url_request_handler_t *, ko_url_request_t *r) {
  if (r->state == KO_URL_REQUEST_STATE_SUBMITTED) r->local.stop = true;
  return KO_OK;
}

int local_query_state(ko_url_request_handler_t *, ko_url_request_t *r, int *state) {
  *state = r->state;
  return KO_OK;
}

const ko_url_request_handler_methods_t local_handler_methods = {
    local_start,          local_stop,   local_is_running, local_release,
    local_create_request, local_submit, local_remove,     local_query_state};

}  // namespace

int ko_local_url_request_create(const char *url, ko_url_request_t **out) {
  if (!url || !out || strlen(url) <= 7) return KO_ERROR_BAD_ARGUMENT;
  std::string path;
  int rc;
  try {
    // The string work can run out of memory and throw; the exception becomes a return code here.
    rc = ko_local_url_path(url, &path);
  } catch (const std::bad_alloc &) {
    rc = KO_ERROR_NO_MEMORY;
  }
  if (rc != KO_OK) return rc;
  auto *r = new (std::nothrow) ko_url_request_t;
  if (!r) {
    NET_LOG(CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  r->methods = &local_request_methods;
  r->protocol_type = KO_URL_PROTOCOL_FILE;
  r->url = ko::mem_strdup(url);
  r->local.path = ko::mem_strdup(path.c_str());
  if (!r->url || !r->local.path) {
    NET_LOG(CRITICAL, "Out of Memory");
    local_destroy(r);
    return KO_ERROR_NO_MEMORY;
  }
  *out = r;
  return KO_OK;
}

int ko_local_request_handler_create(ko_event_loop_t *loop, ko_url_request_handler_t **out) {
  if (!loop || !out) return KO_ERROR_BAD_ARGUMENT;
  uv_loop_t *uv = nullptr;
  if (ko_event_loop_get_loop_impl(loop, &uv) != KO_OK || !uv) return KO_ERROR_BAD_ARGUMENT;
  auto *h = new (std::nothrow) local_handler;
  if (!h) return KO_ERROR_NO_MEMORY;
  h->base.methods = &local_handler_methods;
  // The count starts at 0, and unhold deletes only when it finds 1. A creator that has not handed
  // the handler over must therefore set the count to 1 before releasing it.
  h->base.ref_count = 0;
  h->loop = loop;
  h->uv = uv;
  *out = &h->base;
  return KO_OK;
}
