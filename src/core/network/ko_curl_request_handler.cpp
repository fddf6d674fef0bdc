// The request handler for http, https and ftp: every asynchronous transfer
// runs through one libcurl multi handle whose sockets and timer are watched
// by libuv poll and timer handles of the service's loop.
//
// libcurl must not be re-entered from its own callbacks: a cancel or a stop
// asked for while libcurl is calling us (socket, progress, write, connect)
// is noted and carried out once libcurl has returned, and an easy handle
// leaves the multi handle only outside libcurl's callbacks.
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "ko_net_log.h"
#include "ko_net_socket.h"
#include "ko_network_internal.h"

namespace {

struct curl_handler;

struct socket_context {
  curl_socket_t fd;
  uv_poll_t poll;
  uv_timer_t *idle_timer;
  curl_handler *handler;
  bool owned;  // opened through open_socket_cb: ours to close
};

struct curl_handler {
  ko_url_request_handler_t base;
  bool running = false;
  uv_loop_t *loop = nullptr;
  CURLM *multi = nullptr;
  std::atomic<int> active{0};
  uv_timer_t *timer = nullptr;
  std::unordered_map<curl_socket_t, socket_context *> contexts;
  std::set<ko_url_request_t *> requests;  // on the multi handle
  int in_curl = 0;                        // depth of calls into libcurl
  std::vector<ko_url_request_t *> deferred_cancels;
  bool stop_pending = false;
  // Socket events left for the next loop iteration once this one has spent
  // its slice, so that the loop's other work is not held up by transfers.
  std::vector<std::pair<curl_socket_t, int>> deferred_events;
  uv_prepare_t *slice_mark = nullptr;  // notes when the poll phase starts
  uv_idle_t *resume = nullptr;         // runs the deferred events
  uint64_t slice_start = 0;
  uv_timer_t *sweep = nullptr;  // drives every transfer now and then
};

// libcurl reads up to 100 buffers from a busy socket in one call: the poll
// phase of one loop iteration hands it sockets for this long, then the rest
// waits for the next iteration.
const uint64_t slice_ns = 300000;

const int idle_socket_ms = 15000;

// While transfers run, libcurl is asked to look at every one of them this
// often. libcurl may leave a transfer with neither a socket to watch nor a
// wake-up of its own: an FTP transfer whose answer to EPSV it read in the
// same step that sent the request sets its data connection up and then
// waits to be called again, which nothing would do once its earlier
// wake-ups have passed (a slow server, a loaded machine); it then waited
// for its three-minute response time-out. Each sweep gives such a transfer
// its next step; for the others it is one pass that finds nothing to do.
const uint64_t sweep_ms = 200;

curl_handler *as_handler(ko_url_request_handler_t *h) {
  return reinterpret_cast<curl_handler *>(h);
}

const char *action_name(int what) {
  switch (what) {
    case CURL_POLL_NONE:
      return "none";
    case CURL_POLL_IN:
      return "IN";
    case CURL_POLL_OUT:
      return "OUT";
    case CURL_POLL_INOUT:
      return "INOUT";
    case CURL_POLL_REMOVE:
      return "REMOVE";
    default:
      return "?";
  }
}

int handler_stop(ko_url_request_handler_t *base);
void unhold(curl_handler *h);
void check_completed(curl_handler *h);

void free_timer_cb(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

void poller_close_cb(uv_handle_t *handle) {
  auto *ctx = static_cast<socket_context *>(handle->data);
  NET_LOG(TRACE, "poller closed %d", static_cast<int>(ctx->fd));
  if (ctx->owned) ko_net_socket_close(ctx->fd);
  delete ctx;
}

// Stops and closes the context's handles; the descriptor (when it is ours)
// is closed once libuv has let go of it.
void close_context(socket_context *ctx) {
  uv_poll_stop(&ctx->poll);
  uv_timer_stop(ctx->idle_timer);
  uv_close(reinterpret_cast<uv_handle_t *>(ctx->idle_timer), free_timer_cb);
  uv_close(reinterpret_cast<uv_handle_t *>(&ctx->poll), poller_close_cb);
}

void socket_close_after_idletimeout(uv_timer_t *timer) {
  auto *ctx = static_cast<socket_context *>(timer->data);
  NET_LOG(DEBUG, "Shuttding down the socket <%d>.", static_cast<int>(ctx->fd));
  ko_net_socket_shutdown_send(ctx->fd);
}

socket_context *add_curl_context(curl_handler *h, curl_socket_t fd, bool owned) {
  auto *ctx = new (std::nothrow) socket_context;
  if (!ctx) return nullptr;
  ctx->fd = fd;
  ctx->handler = h;
  ctx->owned = owned;
  ctx->idle_timer = new (std::nothrow) uv_timer_t;
  if (!ctx->idle_timer) {
    delete ctx;
    return nullptr;
  }
  NET_LOG(TRACE, "curl context addr = %p", static_cast<void *>(ctx));
  if (uv_poll_init_socket(h->loop, &ctx->poll, fd) != 0) {
    delete ctx->idle_timer;
    delete ctx;
    return nullptr;
  }
  ctx->poll.data = ctx;
  uv_timer_init(h->loop, ctx->idle_timer);
  ctx->idle_timer->data = ctx;
  // An idle connection kept for reuse does not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t *>(ctx->idle_timer));
  try {
    h->contexts[fd] = ctx;
  } catch (const std::bad_alloc &) {
    ctx->owned = false;  // the caller closes the descriptor
    close_context(ctx);
    return nullptr;
  }
  return ctx;
}

socket_context *find_context(curl_handler *h, curl_socket_t fd) {
  auto it = h->contexts.find(fd);
  return it == h->contexts.end() ? nullptr : it->second;
}

void drop_context(curl_handler *h, socket_context *ctx) {
  h->contexts.erase(ctx->fd);
  close_context(ctx);
}

void on_sweep(uv_timer_t *timer);

// The sweep runs only while some transfer is on the multi handle, so that
// an idle loop is not woken for it.
void leave_multi(curl_handler *h, ko_url_request_t *r) {
  curl_multi_remove_handle(h->multi, r->curl->handle);
  r->on_multi = 0;
  h->requests.erase(r);
  if (h->active.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->sweep) uv_timer_stop(h->sweep);
}

bool join_multi(curl_handler *h, ko_url_request_t *r) {
  try {
    h->requests.insert(r);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (curl_multi_add_handle(h->multi, r->curl->handle) != CURLM_OK) {
    h->requests.erase(r);
    return false;
  }
  r->on_multi = 1;
  if (h->active.fetch_add(1, std::memory_order_acq_rel) == 0 && h->sweep)
    uv_timer_start(h->sweep, on_sweep, sweep_ms, sweep_ms);
  return true;
}

void finish(ko_url_request_t *r, int state, int outcome, long response) {
  // The state is set before the callback, so that a restart from inside it
  // is not overwritten afterwards.
  r->state = state;
  if (r->final_cb) r->final_cb(outcome, response, r->user_data, r);
  ko_url_request_drop_ref(r);
}

void cancel_now(curl_handler *h, ko_url_request_t *r) {
  r->state = KO_URL_REQUEST_STATE_CANCELLED;
  leave_multi(h, r);
  NET_LOG(DEBUG, "URL(%s) request cancelled", r->url);
  r->response_code = -1;
  finish(r, KO_URL_REQUEST_STATE_CANCELLED, KO_ERROR_NETWORK_REQUEST_ABORTED, -1);
}

int cancel_request(curl_handler *h, ko_url_request_t *r) {
  int state = r->state;
  if (state != KO_URL_REQUEST_STATE_SUBMITTED && state != KO_URL_REQUEST_STATE_CONNECTED)
    return KO_OK;
  if (!r->on_multi) {
    // A synchronous transfer: its callbacks stop it.
    r->stop_requested = 1;
    return KO_OK;
  }
  if (h->in_curl > 0) {
    r->stop_requested = 1;  // no further data reaches the caller meanwhile
    if (!r->cancel_pending) {
      try {
        h->deferred_cancels.push_back(r);
      } catch (const std::bad_alloc &) {
        return KO_ERROR_NO_MEMORY;
      }
      r->cancel_pending = 1;
    }
    return KO_OK;
  }
  cancel_now(h, r);
  return KO_OK;
}

void run_deferred(curl_handler *h) {
  while (!h->deferred_cancels.empty()) {
    std::vector<ko_url_request_t *> pending;
    pending.swap(h->deferred_cancels);
    for (ko_url_request_t *r : pending) {
      r->cancel_pending = 0;
      if (r->on_multi && (r->state == KO_URL_REQUEST_STATE_SUBMITTED ||
                          r->state == KO_URL_REQUEST_STATE_CONNECTED))
        cancel_now(h, r);
    }
  }
  if (h->stop_pending) {
    h->stop_pending = false;
    handler_stop(&h->base);
  }
}

// The socket that stands for "every transfer" in drive().
constexpr curl_socket_t every_transfer = CURL_SOCKET_BAD;

// One call into libcurl for a socket, the timer or every transfer, then
// what had to wait for libcurl to return, then the finished transfers.
void drive(curl_handler *h, curl_socket_t fd, int flags) {
  h->base.ref_count.fetch_add(1, std::memory_order_acq_rel);
  if (h->multi) {
    int running = 0;
    ++h->in_curl;
    if (fd == every_transfer) {
      // The one call that runs every transfer through the socket
      // interface (its socket and timer callbacks included).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      curl_multi_socket_all(h->multi, &running);
#pragma GCC diagnostic pop
    } else {
      curl_multi_socket_action(h->multi, fd, flags, &running);
    }
    --h->in_curl;
    if (running == 0 && fd != CURL_SOCKET_TIMEOUT && fd != every_transfer && h->timer)
      uv_timer_stop(h->timer);
    run_deferred(h);
    check_completed(h);
  }
  unhold(h);
}

void forget_deferred(curl_handler *h, curl_socket_t fd) {
  auto &q = h->deferred_events;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i].first == fd) {
      q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void run_deferred_events(uv_idle_t *idle) {
  auto *h = static_cast<curl_handler *>(idle->data);
  uint64_t start = uv_hrtime();
  h->base.ref_count.fetch_add(1, std::memory_order_acq_rel);
  // At least one event per iteration, then as many as the slice allows.
  do {
    if (h->deferred_events.empty() || !h->multi) break;
    auto [fd, flags] = h->deferred_events.front();
    h->deferred_events.erase(h->deferred_events.begin());
    drive(h, fd, flags);
  } while (uv_hrtime() - start < slice_ns);
  if ((h->deferred_events.empty() || !h->multi) && h->resume) uv_idle_stop(h->resume);
  unhold(h);
}

bool defer_event(curl_handler *h, curl_socket_t fd, int flags) {
  if (!h->resume || uv_hrtime() - h->slice_start < slice_ns) return false;
  for (auto &entry : h->deferred_events) {
    if (entry.first == fd) {
      entry.second |= flags;
      return true;
    }
  }
  try {
    h->deferred_events.emplace_back(fd, flags);
  } catch (const std::bad_alloc &) {
    return false;
  }
  uv_idle_start(h->resume, run_deferred_events);
  return true;
}

void mark_slice(uv_prepare_t *prepare) {
  static_cast<curl_handler *>(prepare->data)->slice_start = uv_hrtime();
}

void on_timeout(uv_timer_t *timer) {
  drive(static_cast<curl_handler *>(timer->data), CURL_SOCKET_TIMEOUT, 0);
}

void on_sweep(uv_timer_t *timer) {
  drive(static_cast<curl_handler *>(timer->data), every_transfer, 0);
}

int multi_timer_cb(CURLM *, long timeout_ms, void *user) {
  auto *h = static_cast<curl_handler *>(user);
  if (!h->timer) return 0;
  uv_timer_stop(h->timer);
  // -1: libcurl needs no wake-up.
  if (timeout_ms >= 0) uv_timer_start(h->timer, on_timeout, static_cast<uint64_t>(timeout_ms), 0);
  return 0;
}

void curl_perform_cb(uv_poll_t *poll, int status, int events) {
  auto *ctx = static_cast<socket_context *>(poll->data);
  NET_LOG(DEBUG, "curl perform cb called with event %d", events);
  int flags = 0;
  if (status < 0) {
    flags = CURL_CSELECT_ERR;
  } else {
    if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
    if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
  }
  curl_handler *h = ctx->handler;
  if (defer_event(h, ctx->fd, flags)) return;
  forget_deferred(h, ctx->fd);  // handled now
  drive(h, ctx->fd, flags);
}

int curlm_socket_cb(CURL *easy, curl_socket_t fd, int what, void *user, void *) {
  auto *h = static_cast<curl_handler *>(user);
  void *p = nullptr;
  ko_curl_get_private_data(easy, &p);
  auto *r = static_cast<ko_url_request_t *>(p);
  if (!r) {
    NET_LOG(INFO, ">>> request is null");
    return 0;
  }
  NET_LOG(DEBUG, "URL(%s) request, socket(%d) cb with action %s [curl handle = %p].", r->url,
          static_cast<int>(fd), action_name(what), static_cast<void *>(easy));
  socket_context *ctx = find_context(h, fd);
  if (what == CURL_POLL_REMOVE) {
    if (!ctx) return 0;
    NET_LOG(DEBUG, "URL(%s) request,  stoping watcher", r->url);
    forget_deferred(h, fd);
    curl_multi_assign(h->multi, fd, nullptr);
    if (ctx->owned) {
      uv_poll_stop(&ctx->poll);
      uv_timer_start(ctx->idle_timer, socket_close_after_idletimeout, idle_socket_ms, 0);
    } else {
      // Not ours (the resolver's, an accepted data connection): libcurl
      // closes it right after this call.
      drop_context(h, ctx);
    }
    return 0;
  }
  if (!ctx) {
    ctx = add_curl_context(h, fd, false);
    if (!ctx) {
      NET_LOG(ERROR, "URL(%s) request, cannot watch socket %d", r->url, static_cast<int>(fd));
      return 0;
    }
  }
  NET_LOG(DEBUG, "URL(%s) request,  setting watcher", r->url);
  // The connect callback is not called from here: libcurl may connect and
  // finish a transfer without ever asking for a watcher. It runs from the
  // pre-request hook of the transfer (ko_curl_request.cpp).
  curl_multi_assign(h->multi, fd, ctx);
  uv_timer_stop(ctx->idle_timer);
  int events = 0;
  if (what & CURL_POLL_IN) events |= UV_READABLE;
  if (what & CURL_POLL_OUT) events |= UV_WRITABLE;
  uv_poll_start(&ctx->poll, events, curl_perform_cb);
  return 0;
}

curl_socket_t open_socket_cb(void *user, curlsocktype, struct curl_sockaddr *address) {
  auto *h = static_cast<curl_handler *>(user);
  curl_socket_t fd = ko_net_socket_open(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  if (socket_context *old = find_context(h, fd)) {
    // A context left for this number (a socket libcurl closed without
    // telling us) belongs to a descriptor that no longer exists.
    old->owned = false;
    drop_context(h, old);
  }
  if (!add_curl_context(h, fd, true)) {
    ko_net_socket_close(fd);
    return CURL_SOCKET_BAD;
  }
  NET_LOG(TRACE, "curl open socket callback, socket %d", static_cast<int>(fd));
  return fd;
}

int close_socket_cb(void *user, curl_socket_t fd) {
  auto *h = static_cast<curl_handler *>(user);
  NET_LOG(TRACE, "curl close socket callback, socket %d", static_cast<int>(fd));
  forget_deferred(h, fd);
  socket_context *ctx = find_context(h, fd);
  if (!ctx) {
    NET_LOG(TRACE, "poller object not found.");
    ko_net_socket_close(fd);
    return 0;
  }
  ctx->owned = true;
  drop_context(h, ctx);
  return 0;
}

void rejoin(curl_handler *h, ko_url_request_t *r) {
  if (!join_multi(h, r)) {
    r->response_code = 0;
    finish(r, KO_URL_REQUEST_STATE_DONE, KO_ERROR_NETWORK_REQUEST_FAILED, 0);
  }
}

bool async_failover_wanted(ko_url_request_t *r, CURLcode c, long response, long connect) {
  return c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_COULDNT_RESOLVE_HOST ||
         c == CURLE_COULDNT_CONNECT || c == CURLE_OPERATION_TIMEDOUT || connect == 403 ||
         response == 504 || proxy_refused_credentials(r, response, connect);
}

void check_completed(curl_handler *h) {
  CURLMsg *msg;
  int left = 0;
  while (h->multi && (msg = curl_multi_info_read(h->multi, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL *easy = msg->easy_handle;
    CURLcode c = msg->data.result;
    void *p = nullptr;
    ko_curl_get_private_data(easy, &p);
    auto *r = static_cast<ko_url_request_t *>(p);
    if (!r) {
      curl_multi_remove_handle(h->multi, easy);
      continue;
    }
    long response = 0, connect = 0;
    ko_curl_get_http_response_code(r->curl, &response);
    ko_curl_get_http_connect_code(r->curl, &connect);
    leave_multi(h, r);
    r->response_code = response;
    int outcome;
    bool proxy_refused = proxy_refused_credentials(r, response, connect);
    if (c != CURLE_OK || proxy_refused) {
      NET_LOG(NOTICE,
              "URL(%s) request failed with curl error <%d>, response code <%ld>, http connect "
              "code %ld",
              r->url, static_cast<int>(c), response, connect);
      if (r->proxy_list) {
        if (async_failover_wanted(r, c, response, connect) && set_proxy(r, 1) == KO_OK) {
          NET_LOG(INFO, "URL(%s) request, Trying for next proxy", r->url);
          rejoin(h, r);
          continue;
        }
      } else if (r->resolve_info && c == CURLE_COULDNT_RESOLVE_HOST && !r->resolve_applied) {
        NET_LOG(NOTICE, "URL(%s) request, with the resolve information.", r->url);
        r->resolve_applied = 1;
        ko_curl_set_resolve_info(r->curl, r->resolve_info);
        rejoin(h, r);
        continue;
      }
      NET_LOG(DEBUG, "URL(%s) request, completed with Response %ld calling final callback", r->url,
              response);
      ko_net_dump_curl_log_stack();
      outcome =
          r->stop_requested ? KO_ERROR_NETWORK_REQUEST_ABORTED : KO_ERROR_NETWORK_REQUEST_FAILED;
    } else {
      NET_LOG(DEBUG, "URL(%s) request, completed with Response %ld", r->url, response);
      ko_curl_request_store_last_proxy(r);
      NET_LOG(DEBUG, "URL(%s) request, completed with Response %ld calling final callback", r->url,
              response);
      outcome = KO_ERROR_NETWORK_REQUEST_SUCCEEDED;
    }
    finish(r, KO_URL_REQUEST_STATE_DONE, outcome, response);
  }
}

void clear_pending_requests(curl_handler *h) {
  std::vector<ko_url_request_t *> pending(h->requests.begin(), h->requests.end());
  for (ko_url_request_t *r : pending) {
    if (!r->on_multi) continue;
    NET_LOG(ERROR, "URL(%s) request, aborted", r->url);
    leave_multi(h, r);
    finish(r, KO_URL_REQUEST_STATE_DONE, KO_ERROR_NETWORK_REQUEST_ABORTED, r->response_code);
  }
}

void free_prepare_cb(uv_handle_t *handle) {
  delete reinterpret_cast<uv_prepare_t *>(handle);
}
void free_idle_cb(uv_handle_t *handle) {
  delete reinterpret_cast<uv_idle_t *>(handle);
}

void close_slice_handles(curl_handler *h) {
  if (h->slice_mark) {
    uv_close(reinterpret_cast<uv_handle_t *>(h->slice_mark), free_prepare_cb);
    h->slice_mark = nullptr;
  }
  if (h->resume) {
    uv_close(reinterpret_cast<uv_handle_t *>(h->resume), free_idle_cb);
    h->resume = nullptr;
  }
  if (h->sweep) {
    uv_close(reinterpret_cast<uv_handle_t *>(h->sweep), free_timer_cb);
    h->sweep = nullptr;
  }
}

int handler_start(ko_url_request_handler_t *base) {
  curl_handler *h = as_handler(base);
  if (h->running) return KO_OK;
  // A stopped handler starts again on a fresh multi handle and timer.
  if (!h->multi) {
    h->multi = curl_multi_init();
    if (!h->multi) {
      NET_LOG(ERROR, "CURL handler init failed");
      return KO_ERROR_NETWORK_INIT_FAILED;
    }
  }
  if (!h->timer) {
    h->timer = new (std::nothrow) uv_timer_t;
    if (!h->timer) return KO_ERROR_NO_MEMORY;
    uv_timer_init(h->loop, h->timer);
    h->timer->data = h;
  }
  if (!h->slice_mark) {
    h->slice_mark = new (std::nothrow) uv_prepare_t;
    h->resume = new (std::nothrow) uv_idle_t;
    if (!h->slice_mark || !h->resume) {
      delete h->slice_mark;
      delete h->resume;
      h->slice_mark = nullptr;
      h->resume = nullptr;
      return KO_ERROR_NO_MEMORY;
    }
    uv_prepare_init(h->loop, h->slice_mark);
    h->slice_mark->data = h;
    uv_prepare_start(h->slice_mark, mark_slice);
    uv_unref(reinterpret_cast<uv_handle_t *>(h->slice_mark));
    uv_idle_init(h->loop, h->resume);
    h->resume->data = h;
  }
  if (!h->sweep) {
    h->sweep = new (std::nothrow) uv_timer_t;
    if (!h->sweep) return KO_ERROR_NO_MEMORY;
    uv_timer_init(h->loop, h->sweep);
    h->sweep->data = h;
    // It keeps no loop running: the transfers' own handles do.
    uv_unref(reinterpret_cast<uv_handle_t *>(h->sweep));
  }
  curl_multi_setopt(h->multi, CURLMOPT_PIPELINING, 0L);
  curl_multi_setopt(h->multi, CURLMOPT_SOCKETFUNCTION, curlm_socket_cb);
  curl_multi_setopt(h->multi, CURLMOPT_SOCKETDATA, h);
  curl_multi_setopt(h->multi, CURLMOPT_TIMERFUNCTION, multi_timer_cb);
  curl_multi_setopt(h->multi, CURLMOPT_TIMERDATA, h);
  h->running = true;
  NET_LOG(DEBUG, "CURL request handler started");
  return KO_OK;
}

int handler_stop(ko_url_request_handler_t *base) {
  curl_handler *h = as_handler(base);
  if (!h->running) return KO_OK;
  if (h->in_curl > 0) {
    h->stop_pending = true;  // carried out once libcurl has returned
    return KO_OK;
  }
  h->running = false;
  if (h->timer) {
    uv_timer_stop(h->timer);
    uv_close(reinterpret_cast<uv_handle_t *>(h->timer), free_timer_cb);
    h->timer = nullptr;
  }
  h->deferred_events.clear();
  close_slice_handles(h);
  check_completed(h);
  if (!h->requests.empty()) {
    NET_LOG(DEBUG, "CURL request handler stop, cleaning active handles");
    clear_pending_requests(h);
  }
  if (h->multi) {
    curl_multi_cleanup(h->multi);
    h->multi = nullptr;
  }
  // Whatever libcurl did not close itself.
  std::vector<socket_context *> left;
  for (auto &entry : h->contexts) left.push_back(entry.second);
  h->contexts.clear();
  for (socket_context *ctx : left) close_context(ctx);
  NET_LOG(DEBUG, "CURL request handler stopped");
  return KO_OK;
}

int handler_is_running(ko_url_request_handler_t *base, int *flag) {
  *flag = as_handler(base)->running ? 1 : 0;
  return KO_OK;
}

// Drops one reference; the last one stops the handler and frees it.
void unhold(curl_handler *h) {
  if (h->base.ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  handler_stop(&h->base);
  if (h->timer) uv_close(reinterpret_cast<uv_handle_t *>(h->timer), free_timer_cb);
  if (h->multi) curl_multi_cleanup(h->multi);
  delete h;
}

int handler_release(ko_url_request_handler_t *base) {
  NET_LOG(DEBUG, "CURL request handler released");
  unhold(as_handler(base));
  return KO_OK;
}

int handler_create_request(ko_url_request_handler_t *base, const char *url,
                           ko_url_request_t **out) {
  int rc = ko_curl_url_request_create(url, out);
  if (rc != KO_OK) {
    NET_LOG(DEBUG, "URL request create failed");
    return rc;
  }
  (*out)->handler = base;
  return KO_OK;
}

int submit_sync(ko_url_request_t *r, void *user_data) {
  ko_url_request_add_ref(r);
  r->user_data = user_data;
  r->state = KO_URL_REQUEST_STATE_SUBMITTED;
  int rc = ko_curl_request_prepare(r);
  if (rc != KO_OK) {
    NET_LOG(DEBUG, "URL(%s) request, curl handle create failed", r->url);
    r->state = KO_URL_REQUEST_STATE_CREATED;
    ko_url_request_drop_ref(r);
    return rc;
  }
  int outcome = ko_curl_request_sync_transfer(r);
  // Aborted: the connect callback refused the connection.
  r->state = outcome == KO_ERROR_NETWORK_REQUEST_ABORTED ? KO_URL_REQUEST_STATE_CANCELLED
                                                         : KO_URL_REQUEST_STATE_DONE;
  ko_url_request_drop_ref(r);
  return outcome;
}

int handler_submit_request(ko_url_request_handler_t *base, ko_url_request_t *r,
                           ko_url_request_final_cb callback, void *user_data) {
  curl_handler *h = as_handler(base);
  if (!callback) return submit_sync(r, user_data);
  if (!h->running || !h->multi) return KO_ERROR_NETWORK_HANDLER_NOT_STARTED;
  ko_url_request_add_ref(r);
  r->connect_cb_called = 0;
  r->cancel_pending = 0;
  r->final_cb = callback;
  r->user_data = user_data;
  r->state = KO_URL_REQUEST_STATE_SUBMITTED;
  int rc = ko_curl_request_prepare(r);
  if (rc != KO_OK) {
    NET_LOG(DEBUG, "URL(%s) request, curl handle create failed", r->url);
    r->state = KO_URL_REQUEST_STATE_CREATED;
    ko_url_request_drop_ref(r);
    return rc;
  }
  NET_LOG(DEBUG, "URL(%s) request submitting", r->url);
  CURL *easy = r->curl->handle;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, h);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_cb);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, h);
  if (!join_multi(h, r)) {
    r->state = KO_URL_REQUEST_STATE_CREATED;
    ko_url_request_drop_ref(r);
    return KO_ERROR_NETWORK_REQUEST_FAILED;
  }
  // libcurl starts at the next loop iteration.
  uv_timer_stop(h->timer);
  uv_timer_start(h->timer, on_timeout, 0, 0);
  NET_LOG(DEBUG, "URL(%s) request submitted, [curl handle = %p]", r->url,
          static_cast<void *>(easy));
  return KO_OK;
}

int handler_remove_request(ko_url_request_handler_t *base, ko_url_request_t *r) {
  return cancel_request(as_handler(base), r);
}

int handler_query_request_state(ko_url_request_handler_t *base, ko_url_request_t *r, int *state) {
  if (!as_handler(base)->running) return KO_ERROR_NETWORK_HANDLER_NOT_STARTED;
  *state = r->state;
  NET_LOG(DEBUG, "URL(%s) request state %d ", r->url, *state);
  return KO_OK;
}

const ko_url_request_handler_methods_t curl_handler_methods = {
    handler_start,          handler_stop,
    handler_is_running,     handler_release,
    handler_create_request, handler_submit_request,
    handler_remove_request, handler_query_request_state};

}  // namespace

int ko_curl_request_handler_create(ko_event_loop_t *loop, ko_url_request_handler_t **out) {
  if (!loop || !out) {
    NET_LOG(ERROR, "Invalid Argument");
    return KO_ERROR_BAD_ARGUMENT;
  }
  uv_loop_t *uv = nullptr;
  if (ko_event_loop_get_loop_impl(loop, &uv) != KO_OK || !uv) return KO_ERROR_BAD_ARGUMENT;
  auto *h = new (std::nothrow) curl_handler;
  if (!h) {
    NET_LOG(CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  h->base.methods = &curl_handler_methods;
  h->base.ref_count = 0;
  h->loop = uv;
  ko_curl_global_init();
  h->multi = curl_multi_init();
  if (!h->multi) {
    NET_LOG(ERROR, "CURL handler init failed");
    delete h;
    return KO_ERROR_NETWORK_INIT_FAILED;
  }
  h->timer = new (std::nothrow) uv_timer_t;
  if (!h->timer) {
    curl_multi_cleanup(h->multi);
    delete h;
    return KO_ERROR_NO_MEMORY;
  }
  uv_timer_init(uv, h->timer);
  h->timer->data = h;
  NET_LOG(DEBUG, "uv timer data(%p)\n", static_cast<void *>(h));
  *out = &h->base;
  return KO_OK;
}
