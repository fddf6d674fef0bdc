// System proxy detection on Linux: the host has no per-user system proxy
// setting for the agent to follow, and the agent's services do not take
// proxies from their environment, so detection adds nothing.
#include "ko_proxy_detect.h"

namespace {
constexpr const char *kModule = "proxy_detect";
}

int proxy_config_detect_system_proxy(ko_proxy_config_t *config, ko_logger_t *logger,
                                     const char *url, ko_proxy_list_t *list) {
  (void)config;
  (void)list;
  if (logger != nullptr) {
    ko_log(logger, KO_LOG_SEV_DEBUG, kModule, __FILE__, __LINE__, __func__,
           "proxy config detect system proxy for url <%s> start", url == nullptr ? "" : url);
    ko_log(logger, KO_LOG_SEV_DEBUG, kModule, __FILE__, __LINE__, __func__,
           "proxy config detect system proxy end");
  }
  return KO_OK;
}

int proxy_config_detect_system_proxy_cleanup(ko_logger_t *logger) {
  (void)logger;
  return KO_OK;
}
