/* The host's network interfaces and their addresses, and the small text
 * routines used on address texts (IPv6 expansion, scope removal and addition,
 * brackets, peer address comparison, MAC text, host and port split).
 *
 * Ownership: a list owns its interfaces, an interface owns its addresses.
 * The add functions take over the record the caller's pointer names and
 * clear that pointer whenever they answer 0, also when the new record is
 * dropped as a duplicate.
 *
 * Results: 0 success, 1 a missing argument, 4 no memory, 11 the operating
 * system gave nothing usable. Nothing here logs or keeps state between
 * calls; a list belongs to one caller at a time. */
#ifndef KO_NET_INTERFACE_H
#define KO_NET_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

struct sockaddr;
struct ifaddrs;
struct addrinfo;

/* Address family flags of addresses, interfaces and the list. */
#define KO_NET_FAMILY_NONE 0
#define KO_NET_FAMILY_IPV4 1
#define KO_NET_FAMILY_IPV6 2
#define KO_NET_FAMILY_BOTH 3

/* Interface types (the Linux scan leaves 0). */
#define KO_NET_INTERFACE_TYPE_UNKNOWN 0
#define KO_NET_INTERFACE_TYPE_ETHERNET 1
#define KO_NET_INTERFACE_TYPE_WIRELESS 2
#define KO_NET_INTERFACE_TYPE_OTHER 3

/* Widths of the text fields, terminator included. */
#define KO_NET_ADDRESS_TEXT_SIZE 128
#define KO_NET_INTERFACE_NAME_SIZE 256
#define KO_NET_MAC_SIZE 6
#define KO_NET_MAC_TEXT_SIZE 13
/* Output size of ko_format_v6_addr and ko_format_v6_addr_with_scope. */
#define KO_NET_V6_FORMAT_SIZE 1025

typedef struct ko_address_info_s ko_address_info_t;
typedef struct ko_net_interface_s ko_net_interface_t;
typedef struct ko_net_interface_list_s ko_net_interface_list_t;

/* One address of an interface. */
struct ko_address_info_s {
  ko_address_info_t *next;
  char address[KO_NET_ADDRESS_TEXT_SIZE];   /* numeric form */
  char netmask[KO_NET_ADDRESS_TEXT_SIZE];   /* numeric form */
  char subnet[KO_NET_ADDRESS_TEXT_SIZE];    /* IPv4: address AND mask; IPv6: "N/A" */
  char broadcast[KO_NET_ADDRESS_TEXT_SIZE]; /* IPv4: address OR NOT mask; IPv6: "N/A" */
  uint32_t scope_id;                        /* IPv6: the interface's index; IPv4: 0 */
  int family;                               /* KO_NET_FAMILY_IPV4 or _IPV6 */
};

/* One interface; interfaces are merged by index. */
struct ko_net_interface_s {
  ko_net_interface_t *next;
  ko_address_info_t *first_address;
  ko_address_info_t *last_address;
  int address_count;
  char name[KO_NET_INTERFACE_NAME_SIZE];
  unsigned char mac[KO_NET_MAC_SIZE];
  uint16_t index;
  int family; /* merged from its addresses */
  int type;   /* KO_NET_INTERFACE_TYPE_* */
};

struct ko_net_interface_list_s {
  ko_net_interface_t *first;
  ko_net_interface_t *last;
  int count;
  uint8_t flag; /* cleared by create and reset; read by nothing */
  int family;   /* merged from its interfaces */
};

/* ---- list and records ---- */
KO_API int ko_net_interface_list_create(ko_net_interface_list_t **list);
/* Reset, then free. */
KO_API int ko_net_interface_list_release(ko_net_interface_list_t *list);
/* Frees every interface and address; count, family and flag become 0. */
KO_API int ko_net_interface_list_reset(ko_net_interface_list_t *list);
/* Adds the host's interfaces to the list (not reset first). include_all
 * non-zero keeps loopback interfaces and link-local and site-local IPv6
 * addresses. 1 for NULL, else the platform scan's result. */
KO_API int ko_net_interface_list_scan(ko_net_interface_list_t *list, uint8_t include_all);
/* Reset, then scan; the first failure is returned. */
KO_API int ko_net_interface_list_rescan(ko_net_interface_list_t *list, uint8_t include_all);
/* Appends *net_interface, or merges its addresses into the interface of the
 * same index already listed (which keeps its name, MAC and type). */
KO_API int ko_net_interface_list_add_interface(ko_net_interface_list_t *list,
                                               ko_net_interface_t **net_interface);
/* Family merge: 3 when the current value is 3 and the new one is not 0, or
 * when one is 1 and the other 2; otherwise the new value. */
KO_API int ko_net_interface_list_set_family(ko_net_interface_list_t *list, int family);
KO_API int ko_net_interface_set_ipfamily(ko_net_interface_t *net_interface, int family);
KO_API int ko_get_system_network_family(const ko_net_interface_list_t *list, int *family);
/* The scope id of each interface's first IPv6 address, in list order, as a
 * new array the caller frees with free(). 11 when there is none (nothing
 * allocated). */
KO_API int ko_net_interface_list_get_ipv6_scope_ids(const ko_net_interface_list_t *list,
                                                    uint32_t **ids, int *count);

KO_API int ko_net_interface_create(ko_net_interface_t **net_interface);
KO_API int ko_net_interface_release(ko_net_interface_t *net_interface);
/* Appends *address, or drops it when the interface already has the same
 * address text. */
KO_API int ko_net_interface_add_address(ko_net_interface_t *net_interface,
                                        ko_address_info_t **address);
KO_API int ko_address_info_create(ko_address_info_t **address);
KO_API int ko_address_info_release(ko_address_info_t *address);

/* ---- address texts ---- */
/* Twelve upper-case hexadecimal digits into out (KO_NET_MAC_TEXT_SIZE). */
KO_API int ko_format_mac_address(const unsigned char *mac, char *out);
/* The expanded form of an IPv6 text (eight groups, "::" written out; an
 * embedded IPv4 tail counts as two groups) into out
 * (KO_NET_ADDRESS_TEXT_SIZE). The scope of a link-local or site-local
 * address is cut. Other texts pass unchanged. */
KO_API int expand_ipv6_address(char *out, const char *text);
/* text without brackets and, when it begins with "fe80" or "fec0", without
 * its scope; "[...]" kept when bracket is set and the text was bracketed.
 * out holds KO_NET_V6_FORMAT_SIZE bytes; longer results are cut. */
KO_API void ko_format_v6_addr(const char *text, char *out, uint8_t bracket);
/* The same with the scope of a local interface added to a link-local or
 * site-local address: the interface of the list that holds the address,
 * else the first IPv6 interface whose scope resolves. 1 when the text was
 * such an address (out empty when no scope fits), else 0. */
KO_API int ko_format_v6_addr_with_scope(const ko_net_interface_list_t *list, const char *text,
                                        char *out, uint8_t bracket);
/* getaddrinfo of the (scoped) host and the service, stream sockets, IPv4
 * only when ipv4_only is set. getaddrinfo's result; -1 for a NULL argument
 * or an empty host. The caller frees *result with freeaddrinfo. */
KO_API int ko_create_addrinfo_struct(const ko_net_interface_list_t *list, const char *host,
                                     const char *service, struct addrinfo **result,
                                     uint8_t ipv4_only);
/* 1 when text matches pattern: equal ignoring case; or text ends with
 * pattern where the pattern's first occurrence stands, at a label or group
 * boundary ('.' or ':'); or both equal (and not empty) once formatted by
 * ko_format_v6_addr. Else 0, also for NULL. */
KO_API int ko_compare_with_peer_address(const char *pattern, const char *text);
/* fe80::/10 and fec0::/10 (any scope or brackets allowed around the
 * address). */
KO_API int ko_is_ipv6_linklocal(const char *text);
KO_API int ko_is_ipv6_sitelocal(const char *text);
KO_API int char_occurences_count(const char *text, char ch);
/* host receives the text before its first ':' (the whole text when there is
 * none or it is the last character), cut to host_size - 1 characters; port
 * the decimal value after it (80 without one, 0 when it is not a number). */
KO_API void split_host_and_port(const char *text, char *host, size_t host_size, int *port);

/* Reserved look-ups: they check their pointers (1 when one is NULL) and
 * answer 0 without looking anything up. */
KO_API int ko_get_mac_from_ip(void *list, int family, const char *address, int size,
                              unsigned char *mac);
KO_API int ko_get_net_interface_from_ip(void *list, const char *address, int family,
                                        ko_net_interface_t **net_interface);
KO_API int convert_v6_address_to_literal(const char *address, int size, char *out);

/* ---- pieces of the platform scan ---- */
KO_API int ko_net_interface_initialize(ko_net_interface_list_t *list, uint8_t include_all);
#ifndef _WIN32
/* Pieces of the Linux scan (interface entries of getifaddrs). */
/* 1 when the socket address is a link-local or site-local IPv6 address. */
KO_API int check_ipv6_linklocal_sitelocal(const struct sockaddr *address);
KO_API int get_mac_address(int family, const struct ifaddrs *entry, unsigned char *mac);
/* Numeric text of the address into out (KO_NET_ADDRESS_TEXT_SIZE); 1 for a
 * missing address, 11 when the lookup fails. */
KO_API int extract_ip_from_addr(char *out, const struct sockaddr *address);
/* IPv4 subnet and broadcast texts; "N/A" for other families. */
KO_API int get_net_addr(char *subnet, char *broadcast, int family, const struct sockaddr *address,
                        const struct sockaddr *mask);
/* Type 2 when the interface answers the wireless-name request on the socket,
 * else 1. */
KO_API int get_interface_type(ko_net_interface_t *net_interface, int socket_fd);
#endif

KO_END_DECLS

#endif /* KO_NET_INTERFACE_H */
