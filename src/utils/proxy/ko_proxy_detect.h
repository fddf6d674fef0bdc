// System proxy detection inside the proxy library: the platform's detection
// and the configured alternates that follow the detected proxies.
#ifndef KO_UTILS_PROXY_DETECT_H
#define KO_UTILS_PROXY_DETECT_H

#include "ko/ko_logger.h"
#include "ko/ko_proxy.h"

// Appends the proxies the system names for url to list; a bypass list found
// on the way replaces the configuration's exclusion URLs. Always 0.
int proxy_config_detect_system_proxy(ko_proxy_config_t *config, ko_logger_t *logger,
                                     const char *url, ko_proxy_list_t *list);
// Ends what detection keeps for the process; 0.
int proxy_config_detect_system_proxy_cleanup(ko_logger_t *logger);
// Appends the configuration's own proxies that serve url's scheme.
void fillup_alternate_proxy(ko_proxy_config_t *config, ko_logger_t *logger, const char *url,
                            ko_proxy_list_t *list);

#endif  // KO_UTILS_PROXY_DETECT_H
