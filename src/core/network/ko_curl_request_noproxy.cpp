// Builds without the proxy library: requests go direct, a proxy list is
// refused, and connection information names no proxy.
#include <stdlib.h>
#include <string.h>

#include "ko_net_log.h"
#include "ko_network_internal.h"

// Answers the proxy calls of curl requests without applying a proxy, so set_proxy ends the walk at
// once by reporting that no item is left. Connection information is built from the request's URL
// alone.
extern "C" int ko_curl_set_proxy_info(ko_curl_t *, struct ko_proxy_s *, ko_logger_t *) {
  return KO_ERROR_NOT_SUPPORTED;
}

// A null list succeeds, since it asks for nothing this build lacks; either way the request keeps
// no pointer to the list.
int ko_curl_request_set_proxy_list(ko_url_request_t *r, struct ko_proxy_list_s *list) {
  r->proxy_list = nullptr;
  r->proxy_count = 0;
  return list ? KO_ERROR_NOT_SUPPORTED : KO_OK;
}

void ko_curl_request_store_last_proxy(ko_url_request_t *) {}

int set_proxy(ko_url_request_t *, int) {
  return KO_ERROR_NO_MORE_ITEMS;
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
  auto *ci = static_cast<ko_url_connection_info_t *>(calloc(1, sizeof(ko_url_connection_info_t)));
  char *host = strdup(info->host);
  if (!ci || !host) {
    free(ci);
    free(host);
    ko_url_utils_url_info_release(info);
    return KO_ERROR_NO_MEMORY;
  }
  ci->host = host;
  // An empty or out-of-range port becomes 0: 8080 stays 8080, 70000 gives 0.
  long port = *info->port ? strtol(info->port, nullptr, 10) : 0;
  ci->port = port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
  ci->is_secure = static_cast<uint8_t>(info->is_secure);
  ko_url_utils_url_info_release(info);
  // *out must be null or an earlier result on entry, because an old one is freed here.
  if (*out) ko_url_request_release_connection_info(*out);
  *out = ci;
  return KO_OK;
}

KO_API int ko_url_request_release_connection_info(ko_url_connection_info_t *info) {
  if (!info) return KO_ERROR_BAD_ARGUMENT;
  free(info->host);
  free(info);
  return KO_OK;
}

}  // extern "C"
