// Proxies of curl requests: applying a proxy record to the easy handle,
// walking the request's proxy list on failure, and the connection
// information that names the proxy last used.
#include <stdlib.h>
#include <string.h>

#include "ko/ko_proxy.h"
#include "ko/ko_stream.h"
#include "ko_net_log.h"
#include "ko_network_internal.h"
#include "ko_utils_stream.h"
#include "utils/common/ko_alloc.h"

extern "C" int ko_curl_set_proxy_info(ko_curl_t *curl, ko_proxy_t *proxy, ko_logger_t *logger) {
  (void)logger;
  if (!curl || !curl->handle || !proxy) return KO_ERROR_BAD_ARGUMENT;
  const char *address = nullptr;
  int port = 0;
  unsigned int scope = 0;
  ko_bool_t use_auth = 0;
  const char *user = nullptr;
  const char *password = nullptr;
  ko_proxy_get_address(proxy, &address);
  ko_proxy_get_port(proxy, &port);
  ko_proxy_get_scopeid(proxy, &scope);
  ko_proxy_get_authentication(proxy, &use_auth, &user, &password);
  if (!address || !*address || port == 0) return KO_OK;
  NET_LOG(INFO, "Setting proxy info proxy:%s port:%d scope:%d", address, port,
          static_cast<int>(scope));
  CURL *h = curl->handle;
  curl_easy_setopt(h, CURLOPT_PROXY, address);
  curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(port));
  if (strncmp(address, "[fe80:", 6) == 0)
    curl_easy_setopt(h, CURLOPT_ADDRESS_SCOPE, static_cast<long>(scope));
  if (curl->request_type == KO_URL_REQUEST_TYPE_AGENT_SERVER)
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (use_auth && user && password) {
    curl_easy_setopt(
        h, CURLOPT_PROXYAUTH,
        static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM | CURLAUTH_DIGEST_IE));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user);
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password);
  }
  return KO_OK;
}

int ko_curl_request_set_proxy_list(ko_url_request_t *r, ko_proxy_list_t *list) {
  r->proxy_list = nullptr;
  r->proxy_count = 0;
  r->proxy_index = 0;
  if (!list) return KO_OK;
  size_t size = 0;
  if (ko_proxy_list_size(list, &size) != KO_OK || size == 0) return KO_OK;
  int last = 0;
  ko_proxy_list_get_last_proxy_index(list, &last);
  r->proxy_list = list;
  r->proxy_count = size;
  // Failover starts at the proxy that last worked.
  r->proxy_index = last > 0 ? static_cast<size_t>(last) % size : 0;
  return KO_OK;
}

void ko_curl_request_store_last_proxy(ko_url_request_t *r) {
  if (!r->proxy_list) return;
  NET_LOG(DEBUG, "Setting current used proxy index %ld in the proxy list.",
          static_cast<long>(r->proxy_index));
  ko_proxy_list_set_last_proxy_index(r->proxy_list, static_cast<int>(r->proxy_index));
}

namespace {

bool fits(ko_url_request_t *r, ko_proxy_t *proxy) {
  int type = -1;
  int port = 0;
  if (ko_proxy_get_protocol_type(proxy, &type) != KO_OK) return false;
  ko_proxy_get_port(proxy, &port);
  // An entry without address or with port 0 is applied as no proxy: that
  // attempt goes direct. A port that is no TCP port cannot be applied at
  // all (libcurl would refuse it and use its default proxy port).
  if (port < 0 || port > 65535) return false;
  if (r->protocol_type == KO_URL_PROTOCOL_HTTP)
    return type == KO_PROXY_TYPE_HTTP || type == KO_PROXY_TYPE_BOTH;
  if (r->protocol_type == KO_URL_PROTOCOL_FTP)
    return type == KO_PROXY_TYPE_FTP || type == KO_PROXY_TYPE_BOTH;
  return false;
}

// The next proxy of the walk, from *tried on, that fits the request: it
// comes with a reference and its index; *tried moves past it. False when
// none is left.
bool next_fitting(ko_url_request_t *r, size_t *tried, ko_proxy_t **out, size_t *at) {
  while (*tried < r->proxy_count) {
    size_t index = (r->proxy_first + *tried) % r->proxy_count;
    ++*tried;
    ko_proxy_t *proxy = nullptr;
    if (ko_proxy_list_get_proxy(r->proxy_list, static_cast<int>(index), &proxy) != KO_OK) continue;
    if (!fits(r, proxy)) {
      ko_proxy_release(proxy);
      continue;
    }
    *out = proxy;
    *at = index;
    return true;
  }
  return false;
}

}  // namespace

int has_next_proxy(ko_url_request_t *r) {
  if (!r->proxy_list || r->proxy_count == 0) return 0;
  size_t tried = r->proxy_tried;
  ko_proxy_t *proxy = nullptr;
  size_t index = 0;
  if (!next_fitting(r, &tried, &proxy, &index)) return 0;
  ko_proxy_release(proxy);
  return 1;
}

// Every fitting proxy is tried once per submission: the walk starts at the
// current index (the one that last worked) and wraps round the list.
int set_proxy(ko_url_request_t *r, int advance) {
  if (!r->proxy_list || r->proxy_count == 0) return KO_ERROR_NO_MORE_ITEMS;
  if (!advance) {
    r->proxy_first = r->proxy_index % r->proxy_count;
    r->proxy_tried = 0;
  }
  ko_proxy_t *proxy = nullptr;
  size_t index = 0;
  if (!next_fitting(r, &r->proxy_tried, &proxy, &index)) return KO_ERROR_NO_MORE_ITEMS;
  r->proxy_index = index;
  NET_LOG(DEBUG, "URL(%s) request, Trying for next proxy", r->url);
  // Nothing of the previous proxy, least of all its credentials, may
  // reach the next one.
  ko_curl_clear_proxy_info(r->curl);
  int rc = ko_curl_set_proxy_info(r->curl, proxy, nullptr);
  ko_proxy_release(proxy);
  if (rc != KO_OK) return rc;
  if (r->streams && r->streams->input) ko_stream_seek(r->streams->input, 0, KO_STREAM_SEEK_SET);
  if (ko_stream_t *out = r->streams ? r->streams->output : nullptr) {
    ko_stream_seek(out, 0, KO_STREAM_SEEK_SET);
    // A failed attempt may have written part of a body: the utility
    // library's own kinds are cut, so that a shorter answer of the next
    // attempt leaves none of it behind. A caller's own kind (answering
    // 7 here) is only rewound.
    if (advance) ko_utils_stream_truncate(out, 0);
  }
  r->post_sent = 0;
  r->bytes_received = 0;
  r->bytes_sent = 0;
  r->body_checked = false;
  r->body_dropped = false;
  return KO_OK;
}

extern "C" {

KO_API int ko_url_request_get_connection_info(ko_url_request_t *r, ko_url_connection_info_t **out) {
  if (!r || !out || r->protocol_type == KO_URL_PROTOCOL_UNC) {
    NET_LOG(ERROR, "Invalid Argument");
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_url_info_t *info = nullptr;
  int rc = ko_url_utils_url_info_create(r->url, 0, &info);
  if (rc != KO_OK) return rc;
  auto *ci =
      static_cast<ko_url_connection_info_t *>(ko::mem_calloc(1, sizeof(ko_url_connection_info_t)));
  char *host = static_cast<char *>(ko::mem_malloc(strlen(info->host) + 1));
  if (!ci || !host) {
    free(ci);
    free(host);
    ko_url_utils_url_info_release(info);
    return KO_ERROR_NO_MEMORY;
  }
  strcpy(host, info->host);
  ci->host = host;
  long port = *info->port ? strtol(info->port, nullptr, 10) : 0;
  ci->port = port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
  ci->is_secure = static_cast<uint8_t>(info->is_secure);
  ko_url_utils_url_info_release(info);
  if (r->proxy_list) {
    int last = 0;
    ko_proxy_list_get_last_proxy_index(r->proxy_list, &last);
    ko_proxy_list_t *list = nullptr;
    ko_proxy_t *proxy = nullptr;
    if (ko_proxy_list_create(&list) == KO_OK) {
      if (ko_proxy_list_get_proxy(r->proxy_list, last, &proxy) != KO_OK ||
          ko_proxy_list_add_proxy(list, proxy) != KO_OK) {
        ko_proxy_list_release(list);
        list = nullptr;
      }
      if (proxy) ko_proxy_release(proxy);
    }
    ci->proxy_list = list;
  }
  if (*out) ko_url_request_release_connection_info(*out);
  *out = ci;
  return KO_OK;
}

KO_API int ko_url_request_release_connection_info(ko_url_connection_info_t *info) {
  if (!info) return KO_ERROR_BAD_ARGUMENT;
  free(info->host);
  if (info->proxy_list) ko_proxy_list_release(info->proxy_list);
  free(info);
  return KO_OK;
}

}  // extern "C"
