// URL classification, splitting and the formatted URL.
#include "ko_url_utils.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ko_utils_string.h"
#include "utils/common/ko_alloc.h"

namespace {

// Classifies a URL by its scheme prefix and takes it apart. Creating an info record copies the
// URL, cuts the copy in place, builds the host record and then joins the parts into the formatted
// URL. Scheme, host, port and path point into that copy or at a static empty string, so they are
// valid only while the record lives and are not freed on their own. Outputs are written only on
// success.
struct prefix {
  const char *text;
  ko_url_protocol_type type;
};

// The colon belongs to each prefix, so "http:" does not match an https URL and the order of the
// entries does not matter.
const prefix prefixes[] = {{"http:", KO_URL_PROTOCOL_HTTP},
                           {"https:", KO_URL_PROTOCOL_HTTP},
                           {"ftp:", KO_URL_PROTOCOL_FTP},
                           {"file:", KO_URL_PROTOCOL_FILE},
                           {"unc:", KO_URL_PROTOCOL_UNC}};

char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(ko::mem_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

bool has_control_characters(const char *s) {
  for (; *s; ++s) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as below 0x20. A blank is 0x20 and passes; it is escaped later.
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Reads a scope id of at most 20 decimal digits; false when the text is
// empty, holds anything else or does not fit an int.
bool parse_scope_id(const char *begin, const char *end, int *out) {
  if (begin == end || end - begin > 20) return false;
  long long value = 0;
  for (const char *p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value stays far below the range of long long. With a 32-bit
    // int, 2147483647 is accepted and 2147483648 fails at its last digit.
    if (value > INT_MAX) return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Builds the formatted URL: scheme://address[:port]/path, with every blank
// escaped as %20 for http and ftp. The buffer is sized for the final text.
int build_formatted_url(ko_url_info_t *info) {
  // Text that was already built is kept, so repeated calls cost nothing and earlier pointers to it
  // stay valid.
  if (info->formatted_url) return KO_OK;
  const char *address =
      info->ip_address && info->ip_address->address ? info->ip_address->address : "";
  bool escape =
      info->protocol_type == KO_URL_PROTOCOL_HTTP || info->protocol_type == KO_URL_PROTOCOL_FTP;
  std::string out;
  try {
    // The 8 spare bytes cover the separators added below: three for "://", one for the port's
    // colon and one for the slash.
    out.reserve(strlen(info->scheme) + strlen(address) + strlen(info->port) + strlen(info->path) +
                8);
    out += info->scheme;
    out += "://";
    out += address;
    if (*info->port) {
      out += ':';
      out += info->port;
    }
    out += '/';
    out += info->path;
  } catch (...) {
    return KO_ERROR_NO_MEMORY;
  }
  // Blanks are escaped wherever they stand.
  if (escape) {
    std::string escaped;
    try {
      for (char c : out) {
        if (c == ' ')
          escaped += "%20";
        else
          escaped += c;
      }
    } catch (...) {
      return KO_ERROR_NO_MEMORY;
    }
    out.swap(escaped);
  }
  info->formatted_url = dup_text(out.c_str());
  return info->formatted_url ? KO_OK : KO_ERROR_NO_MEMORY;
}

// Cuts the copy into scheme, host, port and path (zeros over separators).
void split(ko_url_info_t *info) {
  // Stands in for missing parts, so that the fields are never null and can be passed to strlen.
  static const char empty[] = "";
  char *s = info->copy;
  // A colon is certain to be found, because the caller has already matched a prefix that ends in
  // one.
  char *p = strchr(s, ':');
  info->scheme = s;
  *p++ = '\0';
  while (*p == '/') *p++ = '\0';
  char *host = p;
  char *port = nullptr;
  char *port_colon = nullptr;
  char *last_colon = nullptr;
  bool ipv6 = false;
  bool bracketed = false;
  int colons = 0;
  char *q = p;
  for (; *q; ++q) {
    char c = *q;
    if (port) {
      if (c == '/') break;
      if (c == ':') {
        // A second colon: the host is an IPv6 address written without
        // brackets, and what looked like a port belongs to it.
        ipv6 = true;
        port = nullptr;
        port_colon = nullptr;
        ++colons;
        last_colon = q;
      }
      continue;
    }
    if (c == '/') break;
    if (c == '[') {
      ipv6 = true;
      bracketed = true;
      continue;
    }
    if (c == ':') {
      ++colons;
      // A colon starts a port in three cases: nothing has marked the host as IPv6 yet, it directly
      // follows the closing bracket as in [::1]:8080, or it is the eighth colon. In
      // 1:2:3:4:5:6:7:8:80 seven colons belong to the address, and the eighth leads to port "80".
      if (!ipv6 || (q > host && q[-1] == ']') || colons == 8) {
        port = q + 1;
        port_colon = q;
      }
      last_colon = q;
    }
  }
  char *path = nullptr;
  if (*q == '/') {
    // For an IPv6 host without brackets that is followed by a slash, the text after the last colon
    // becomes the port: fe80::1:80/x gives host fe80::1, port 80 and path x.
    if (ipv6 && !bracketed && !port && last_colon) {
      port = last_colon + 1;
      port_colon = last_colon;
    }
    while (*q == '/') *q++ = '\0';
    path = q;
  }
  // The colon is overwritten only now, because the scan may withdraw a port when another colon
  // turns up, and the host must then still be whole.
  if (port_colon) *port_colon = '\0';
  info->host = *host ? host : empty;
  info->port = port && *port ? port : empty;
  info->path = path && *path ? path : empty;
  info->is_ipv6 = ipv6 ? 1 : 0;
}

}  // namespace

extern "C" {

int ko_url_utils_get_protocol_type(const char *url, ko_url_protocol_type *type) {
  if (!url || !type) return KO_ERROR_BAD_ARGUMENT;
  for (const prefix &p : prefixes) {
    if (ko_stricmp(url, p.text, strlen(p.text)) == 0) {
      *type = p.type;
      return KO_OK;
    }
  }
  return KO_ERROR_NETWORK_BAD_URL;
}

int ko_url_utils_is_secure_http(const char *url) {
  return url && ko_stricmp(url, "https:", 6) == 0 ? 1 : 0;
}

int ko_url_utils_ip_address_create(const char *host, int formatting, ko_url_ip_address_t **out) {
  if (!host || !*host || !out) return KO_ERROR_BAD_ARGUMENT;
  auto *record = static_cast<ko_url_ip_address_t *>(ko::mem_calloc(1, sizeof(ko_url_ip_address_t)));
  if (!record) return KO_ERROR_NO_MEMORY;
  // Without a colon the host is a name or an IPv4 address and is copied as it stands.
  if (!strchr(host, ':')) {
    record->address = dup_text(host);
    record->flag = 1;
  } else {
    record->flag = formatting;
    const char *start = strchr(host, '[');
    start = start ? start + 1 : host;
    // The address runs to the closing bracket, to 61 characters or, when formatting, to the
    // percent sign. With formatting, [fe80::1%3] gives address "[fe80::1]" and scope_id 3; without
    // it, the address is "fe80::1%3" and scope_id stays 0.
    const char *end = start;
    while (*end && *end != ']' && !(formatting && *end == '%') && end - start < 61) ++end;
    if (formatting && *end == '%') {
      const char *scope = end + 1;
      const char *scope_end = scope;
      while (*scope_end && *scope_end != ']') ++scope_end;
      if (!parse_scope_id(scope, scope_end, &record->scope_id)) {
        // The address is not allocated yet, so freeing the record is enough.
        free(record);
        return KO_ERROR_BAD_ARGUMENT;
      }
    }
    size_t n = static_cast<size_t>(end - start);
    // Three extra bytes hold the two brackets and the terminator.
    record->address = static_cast<char *>(ko::mem_malloc(n + 3));
    if (record->address) {
      char *d = record->address;
      if (formatting) *d++ = '[';
      memcpy(d, start, n);
      d += n;
      if (formatting) *d++ = ']';
      *d = '\0';
    }
  }
  if (!record->address) {
    free(record);
    return KO_ERROR_NO_MEMORY;
  }
  *out = record;
  return KO_OK;
}

int ko_url_utils_ip_address_release(ko_url_ip_address_t *record) {
  if (!record) return KO_ERROR_BAD_ARGUMENT;
  free(record->address);
  free(record);
  return KO_OK;
}

int ko_url_utils_url_info_create(const char *url, int formatting, ko_url_info_t **out) {
  if (!url || !out) return KO_ERROR_BAD_ARGUMENT;
  ko_url_protocol_type type;
  int rc = ko_url_utils_get_protocol_type(url, &type);
  if (rc != KO_OK) return rc;
  if (has_control_characters(url)) return KO_ERROR_NETWORK_BAD_URL;
  // Zeroed so that the release function can run on a partly filled record.
  auto *info = static_cast<ko_url_info_t *>(ko::mem_calloc(1, sizeof(ko_url_info_t)));
  if (!info) return KO_ERROR_NO_MEMORY;
  info->protocol_type = type;
  info->copy = dup_text(url);
  if (!info->copy) {
    free(info);
    return KO_ERROR_NO_MEMORY;
  }
  split(info);
  // Uses the caller's URL, because split has already overwritten the colon after the scheme in the
  // copy.
  info->is_secure = ko_url_utils_is_secure_http(url);
  if (*info->host) {
    rc = ko_url_utils_ip_address_create(info->host, formatting, &info->ip_address);
    // The host is not empty here, so a bad argument can only mean a bad scope id, which is a fault
    // of the URL and not of the caller's arguments.
    if (rc == KO_ERROR_BAD_ARGUMENT) rc = KO_ERROR_NETWORK_BAD_URL;
  } else {
    // A URL without host (file:///path) keeps an empty address.
    info->ip_address =
        static_cast<ko_url_ip_address_t *>(ko::mem_calloc(1, sizeof(ko_url_ip_address_t)));
    if (info->ip_address) {
      info->ip_address->address = dup_text("");
      info->ip_address->flag = 1;
    }
    rc = info->ip_address && info->ip_address->address ? KO_OK : KO_ERROR_NO_MEMORY;
  }
  if (rc == KO_OK) rc = build_formatted_url(info);
  if (rc != KO_OK) {
    // Frees whatever was built so far; parts not reached are still null.
    ko_url_utils_url_info_release(info);
    return rc;
  }
  *out = info;
  return KO_OK;
}

int ko_url_utils_url_info_release(ko_url_info_t *info) {
  if (!info) return KO_ERROR_BAD_ARGUMENT;
  free(info->copy);
  free(info->formatted_url);
  if (info->ip_address) ko_url_utils_ip_address_release(info->ip_address);
  free(info);
  return KO_OK;
}

int ko_url_utils_get_formatted_url(ko_url_info_t *info, const char **text) {
  if (!info || !text) return KO_ERROR_BAD_ARGUMENT;
  int rc = build_formatted_url(info);
  if (rc != KO_OK) return rc;
  *text = info->formatted_url;
  return KO_OK;
}

int ko_url_utils_set_formatted_url(ko_url_info_t *info) {
  if (!info) return KO_ERROR_BAD_ARGUMENT;
  return build_formatted_url(info);
}

int is_ipv4(const char *text) {
  if (!text || !*text) return 0;
  int dots = 0;
  const char *p = text;
  for (; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (*p < '0' || *p > '9')
      return 0;
  }
  return dots == 3 && p[-1] != '.' ? 1 : 0;
}

int ko_url_utils_is_ipv4(const ko_url_info_t *info) {
  return info && info->ip_address ? is_ipv4(info->ip_address->address) : 0;
}

int ko_url_utils_is_ipv6(const ko_url_info_t *info) {
  return info ? info->is_ipv6 : 0;
}

int ko_url_utils_is_ip(const ko_url_info_t *info) {
  if (!info) return 0;
  // An IPv6 host is settled by the flag from split; otherwise the stored address text is tested.
  return info->is_ipv6 ? 1 : ko_url_utils_is_ipv4(info);
}

}  // extern "C"
