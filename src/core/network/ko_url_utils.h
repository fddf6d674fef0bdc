// URL utilities of the network library: classification by scheme, splitting
// into scheme, host, port and path, the IP-literal host record and the
// formatted URL handed to libcurl. They work on copies and keep no state.
#ifndef KO_CORE_NETWORK_KO_URL_UTILS_H
#define KO_CORE_NETWORK_KO_URL_UTILS_H

#include "ko/ko_network.h"

extern "C" {

typedef int ko_url_protocol_type;

typedef struct ko_url_ip_address_s {
  char *address;  // heap text; an IPv6 literal in brackets when formatted
  int flag;       // 1 for a non-IPv6 host, the formatting flag for an IPv6 host
  int scope_id;   // 0 when none
} ko_url_ip_address_t;

typedef struct ko_url_info_s {
  ko_url_protocol_type protocol_type;
  char *copy;  // the URL, cut in place into the parts below
  char *formatted_url;
  const char *scheme;
  const char *host;
  const char *port;
  const char *path;
  ko_url_ip_address_t *ip_address;
  int is_ipv6;
  int is_secure;
} ko_url_info_t;

// 1 for NULL arguments, 1010 when no known scheme starts the URL, else 0.
int ko_url_utils_get_protocol_type(const char *url, ko_url_protocol_type *type);
int ko_url_utils_is_secure_http(const char *url);
// 1 for NULL arguments, 4 on no memory, 1010 for an unknown scheme, a URL
// holding control characters or a scope id that is not a number in range.
int ko_url_utils_url_info_create(const char *url, int formatting, ko_url_info_t **info);
int ko_url_utils_url_info_release(ko_url_info_t *info);
int ko_url_utils_get_formatted_url(ko_url_info_t *info, const char **text);
int ko_url_utils_set_formatted_url(ko_url_info_t *info);
// 1 for a NULL or empty host or a bad scope id, 4 on no memory.
int ko_url_utils_ip_address_create(const char *host, int formatting, ko_url_ip_address_t **out);
int ko_url_utils_ip_address_release(ko_url_ip_address_t *record);
int ko_url_utils_is_ip(const ko_url_info_t *info);
int ko_url_utils_is_ipv4(const ko_url_info_t *info);
int ko_url_utils_is_ipv6(const ko_url_info_t *info);
int is_ipv4(const char *text);

}  // extern "C"

#endif  // KO_CORE_NETWORK_KO_URL_UTILS_H
