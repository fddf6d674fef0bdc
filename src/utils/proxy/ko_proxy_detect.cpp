// The detected proxies for a URL followed by the configured alternates.
#include "ko_proxy_detect.h"

#include <cstring>

#include "utils/proxy/ko_proxy_internal.h"

namespace {

// Builds the proxy list for a URL in two steps on one shared list: first the platform's detection
// appends its proxies, then the configuration's own proxies for the URL's scheme are appended
// behind them. The order of the two calls is therefore the order in the list. An empty result is
// reported as KO_ERROR_NOT_FOUND.
constexpr const char *kModule = "proxy_detect";

void note(ko_logger_t *logger, const char *text) {
  if (logger != nullptr)
    ko_log(logger, KO_LOG_SEV_DEBUG, kModule, __FILE__, __LINE__, "fillup_alternate_proxy", "%s",
           text);
}

}  // namespace

void fillup_alternate_proxy(ko_proxy_config_t *config, ko_logger_t *logger, const char *url,
                            ko_proxy_list_t *list) {
  size_t count = 0;
  if (config->proxy_list == nullptr || ko_proxy_list_size(config->proxy_list, &count) != KO_OK ||
      count == 0) {
    note(logger, "no alternate proxy set by the user.");
    return;
  }
  const bool ftp = std::strncmp(url, "ftp:", 4) == 0;
  // Matches https as well as http. The comparison is case sensitive, and a URL with neither prefix
  // gets no alternates.
  const bool http = std::strncmp(url, "http", 4) == 0;
  for (size_t i = 0; i < count; ++i) {
    ko_proxy_t *proxy = nullptr;
    if (ko_proxy_list_get_proxy(config->proxy_list, static_cast<int>(i), &proxy) != KO_OK) continue;
    const int type = proxy->protocol_type;
    if (ftp && (type == KO_PROXY_TYPE_FTP || type == KO_PROXY_TYPE_BOTH)) {
      note(logger, "adding ftp alternate proxy");
      ko_proxy_list_add_proxy(list, proxy);
    } else if (http && (type == KO_PROXY_TYPE_HTTP || type == KO_PROXY_TYPE_BOTH)) {
      note(logger, "adding http alternate proxy");
      ko_proxy_list_add_proxy(list, proxy);
    }
    // Each proxy obtained from the list is released here, whether or not it was added.
    ko_proxy_release(proxy);
  }
}

KO_API int ko_proxy_config_detect_system_proxy(ko_proxy_config_t *config, ko_logger_t *logger,
                                               const char *url, ko_proxy_list_t **list) {
  if (config == nullptr || url == nullptr || list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_proxy_list_t *found = nullptr;
  if (ko_proxy_list_create(&found) != KO_OK) return KO_ERROR_BAD_ARGUMENT;
  try {
    proxy_config_detect_system_proxy(config, logger, url, found);
    fillup_alternate_proxy(config, logger, url, found);
  } catch (const std::bad_alloc &) {
    ko_proxy_list_release(found);
    return KO_ERROR_NO_MEMORY;
  }
  size_t count = 0;
  ko_proxy_list_size(found, &count);
  // The caller's pointer is written only when there is at least one proxy; the caller then owns
  // the list.
  if (count == 0) {
    ko_proxy_list_release(found);
    return KO_ERROR_NOT_FOUND;
  }
  *list = found;
  return KO_OK;
}
