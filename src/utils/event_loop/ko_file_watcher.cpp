// The file watcher. Each watched path is a node with its own libuv handle:
// a file-system event handle, or a timer that stats the path on kernels whose
// file-system events cannot be trusted (2.6.12 and older).
#include "ko/ko_file_watcher.h"

#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>

#include "utils/event_loop/ko_file_watcher_internal.h"

namespace {

std::atomic<int> g_mechanism_override{-1};
std::atomic<std::uint64_t> g_poll_period_ms{ko::file_watcher::kPollPeriodMs};

struct Node {
  ko_file_watcher_t *watcher = nullptr;
  std::string path;
  ko_file_watcher_cb_t callback = nullptr;
  void *data = nullptr;
  bool recursive = false;
  // A uv_fs_event_t or a uv_timer_t; its own block, freed by its close
  // callback, so a node can go while the close is still pending.
  uv_handle_t *handle = nullptr;
  bool polling = false;
  uv_timespec_t last_mtime{0, 0};
};

}  // namespace

struct ko_file_watcher_impl {
  ko_file_watcher_s base;  // first: the public part with the method table
  ko_event_loop_t *loop = nullptr;
  ko_file_watcher_impl *self = nullptr;
  std::list<std::unique_ptr<Node>> nodes;
};

namespace {

ko_file_watcher_impl *impl_of(ko_file_watcher_t *watcher) {
  return reinterpret_cast<ko_file_watcher_impl *>(watcher);
}

// Reads the leading decimal digits of text (0 when there are none).
unsigned long leading_number(const std::string &text) {
  return std::strtoul(text.c_str(), nullptr, 10);
}

void file_watcher_free_handle(uv_handle_t *handle) {
  if (handle->type == UV_TIMER) {
    delete reinterpret_cast<uv_timer_t *>(handle);
  } else {
    delete reinterpret_cast<uv_fs_event_t *>(handle);
  }
}

void file_watcher_fs_event_cb(uv_fs_event_t *handle, const char *, int, int) {
  auto *node = static_cast<Node *>(handle->data);
  node->callback(node->watcher, node->path.c_str(), node->data);
}

// Synchronous stat on the loop; 0 with the attributes, else libuv's error.
int stat_path(uv_loop_t *loop, const char *path, uv_stat_t *out) {
  uv_fs_t req;
  const int rc = uv_fs_stat(loop, &req, path, nullptr);
  if (rc == 0) *out = req.statbuf;
  uv_fs_req_cleanup(&req);
  return rc;
}

void file_watcher_poll_cb(uv_timer_t *timer) {
  auto *node = static_cast<Node *>(timer->data);
  uv_stat_t st;
  if (stat_path(timer->loop, node->path.c_str(), &st) != 0) return;  // try again next period
  const bool changed = st.st_mtim.tv_sec != node->last_mtime.tv_sec ||
                       st.st_mtim.tv_nsec != node->last_mtime.tv_nsec;
  node->last_mtime = st.st_mtim;
  if (changed) node->callback(node->watcher, node->path.c_str(), node->data);
}

bool use_polling() {
  const int mode = g_mechanism_override.load(std::memory_order_relaxed);
  if (mode >= 0) return mode == 1;
#if defined(_WIN32)
  return false;  // every Windows version has directory watches
#else
  std::string release;
  if (!ko::file_watcher::kernel_release(release)) return true;
  return ko::file_watcher::release_selects_poll(release.c_str());
#endif
}

// Only the Windows and macOS directory watches reach into subfolders; a
// watch that would silently see the top folder alone is refused instead.
constexpr bool kRecursiveWatches =
#if defined(_WIN32) || defined(__APPLE__)
    true;
#else
    false;
#endif

void close_node_handle(Node &node) {
  if (node.handle == nullptr) return;
  if (node.polling) uv_timer_stop(reinterpret_cast<uv_timer_t *>(node.handle));
  uv_close(node.handle, file_watcher_free_handle);
  node.handle = nullptr;
}

// Gives the node its handle, started. 0, 4 on no memory, 3 when libuv refuses.
int start_node(uv_loop_t *loop, Node &node) {
  const bool polling = use_polling();
  if (node.recursive && (polling || !kRecursiveWatches)) return KO_ERROR_INTERNAL;
  if (polling) {
    auto *timer = new (std::nothrow) uv_timer_t;
    if (timer == nullptr) return KO_ERROR_NO_MEMORY;
    if (uv_timer_init(loop, timer) != 0) {
      delete timer;
      return KO_ERROR_INTERNAL;
    }
    timer->data = &node;
    node.handle = reinterpret_cast<uv_handle_t *>(timer);
    node.polling = true;
    const std::uint64_t period = g_poll_period_ms.load(std::memory_order_relaxed);
    if (uv_timer_start(timer, file_watcher_poll_cb, period, period) != 0) {
      close_node_handle(node);
      return KO_ERROR_INTERNAL;
    }
    return KO_OK;
  }
  auto *event = new (std::nothrow) uv_fs_event_t;
  if (event == nullptr) return KO_ERROR_NO_MEMORY;
  if (uv_fs_event_init(loop, event) != 0) {
    delete event;
    return KO_ERROR_INTERNAL;
  }
  event->data = &node;
  node.handle = reinterpret_cast<uv_handle_t *>(event);
  const unsigned flags = node.recursive ? UV_FS_EVENT_RECURSIVE : 0;
  if (uv_fs_event_start(event, file_watcher_fs_event_cb, node.path.c_str(), flags) != 0) {
    close_node_handle(node);
    return KO_ERROR_INTERNAL;
  }
  return KO_OK;
}

int watcher_add(ko_file_watcher_t *watcher, const char *path, ko_file_watcher_cb_t callback,
                int recursive, void *data) {
  if (watcher == nullptr || path == nullptr || callback == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_file_watcher_impl *impl = impl_of(watcher);
  uv_loop_t *loop = nullptr;
  if (impl->loop == nullptr || ko_event_loop_get_loop_impl(impl->loop, &loop) != KO_OK) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  uv_stat_t st;
  if (stat_path(loop, path, &st) != 0) return KO_ERROR_BAD_ARGUMENT;
  try {
    auto node = std::make_unique<Node>();
    node->watcher = watcher;
    node->path = path;
    node->callback = callback;
    node->data = data;
    node->recursive = recursive != 0;
    // The list slot is made first, so that no handle is started for a node
    // that then cannot be kept.
    impl->nodes.push_back(nullptr);
    Node &added = *node;
    impl->nodes.back() = std::move(node);
    const int rc = start_node(loop, added);
    if (rc != KO_OK) impl->nodes.pop_back();
    return rc;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

int watcher_remove(ko_file_watcher_t *watcher, const char *path) {
  if (watcher == nullptr || path == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto &nodes = impl_of(watcher)->nodes;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if ((*it)->path == path) {
      close_node_handle(**it);
      nodes.erase(it);
      break;
    }
  }
  return KO_OK;
}

int watcher_release(ko_file_watcher_t *watcher) {
  if (watcher == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_file_watcher_impl *impl = impl_of(watcher);
  for (auto &node : impl->nodes) close_node_handle(*node);
  delete impl;
  return KO_OK;
}

const ko_file_watcher_methods_t kMethods = {watcher_add, watcher_remove, watcher_release};

}  // namespace

namespace ko::file_watcher {

bool release_selects_poll(const char *release) {
  if (release == nullptr) return true;
  std::string token(release);
  const std::size_t blank = token.find_first_of(" \t\n");
  if (blank != std::string::npos) token.resize(blank);
  std::string parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3) {
    const std::size_t dot = token.find('.', start);
    parts[count++] =
        token.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (count < 3) return true;
  const unsigned long major = leading_number(parts[0]);
  const unsigned long minor = leading_number(parts[1]);
  const unsigned long patch = leading_number(parts[2]);
  if (major < 2) return true;
  if (major == 2 && minor < 6) return true;
  return major == 2 && minor == 6 && patch <= 12;
}

void set_mechanism_override(int mode, std::uint64_t poll_period_ms) {
  g_mechanism_override.store(mode, std::memory_order_relaxed);
  g_poll_period_ms.store(poll_period_ms, std::memory_order_relaxed);
}

}  // namespace ko::file_watcher

extern "C" {

KO_API int ko_file_watcher_create(ko_event_loop_t *loop, ko_file_watcher_t **out) {
  if (loop == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *impl = new (std::nothrow) ko_file_watcher_impl();
  if (impl == nullptr) return KO_ERROR_NO_MEMORY;
  impl->base.methods = &kMethods;
  impl->loop = loop;
  impl->self = impl;
  *out = &impl->base;
  return KO_OK;
}

KO_API int ko_file_watcher_add(ko_file_watcher_t *watcher, const char *path,
                               ko_file_watcher_cb_t callback, int recursive, void *data) {
  if (watcher == nullptr || watcher->methods == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return watcher->methods->add(watcher, path, callback, recursive, data);
}

KO_API int ko_file_watcher_remove(ko_file_watcher_t *watcher, const char *path) {
  if (watcher == nullptr || watcher->methods == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return watcher->methods->remove(watcher, path);
}

KO_API int ko_file_watcher_release(ko_file_watcher_t *watcher) {
  if (watcher == nullptr || watcher->methods == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return watcher->methods->release(watcher);
}

}  // extern "C"
