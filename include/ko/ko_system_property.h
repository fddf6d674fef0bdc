/* System properties: the host inventory of eight sections (processor,
 * memory, operating system, miscellaneous host facts, disks, network,
 * cluster, hardware), each collected on demand and kept until it is read
 * with the refresh flag or the object is scanned again.
 *
 * Texts are zero-terminated arrays of the widths below; a text whose value
 * is not available is "N/A" (a number of the memory section "0"). A section
 * pointer handed out by a getter stays valid until the next collection of
 * that section or the release of the object. An object has no lock: one
 * thread uses it at a time.
 *
 * The probes never fail for missing data. Host files they read (release
 * files, the mount table, DMI attributes, login records) and the programs
 * they run are found under the value of KO_SYSROOT when that is set. */
#ifndef KO_SYSTEM_PROPERTY_H
#define KO_SYSTEM_PROPERTY_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"
#include "ko/ko_net_interface.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

#if defined(_WIN32)
#define KO_SYSPROP_LONG_TEXT 260
#else
#define KO_SYSPROP_LONG_TEXT 4096
#endif

typedef struct ko_system_property_cpu_s {
  char model[KO_SYSPROP_LONG_TEXT];
  char speed[16]; /* MHz */
  char count[8];  /* logical processors */
  char reserved[32];
  uint8_t collected;
} ko_system_property_cpu_t;

typedef struct ko_system_property_memory_s {
  char total[32]; /* bytes */
  char free[32];
  uint8_t collected;
} ko_system_property_memory_t;

/* Distribution codes of the Linux build. */
#define KO_SYSPROP_DISTRO_NONE 0
#define KO_SYSPROP_DISTRO_REDHAT 6
#define KO_SYSPROP_DISTRO_SUSE 7
#define KO_SYSPROP_DISTRO_AMAZON 8
#define KO_SYSPROP_DISTRO_DEBIAN 9
#define KO_SYSPROP_DISTRO_FEDORA 10
#define KO_SYSPROP_DISTRO_LSB 11

typedef struct ko_system_property_os_s {
  char name[64];
  char type[32]; /* "Server", "Client" or "Workstation" */
  char version[32];
  char service_pack[256]; /* Linux: the kernel release after its version */
  char build[64];
  char distribution[64]; /* Windows: product id or serial */
  char platform[KO_SYSPROP_LONG_TEXT];
  char is_64bit[4]; /* "1", "0" or "N/A" */
  char edition[64];
  char edition_code[64];
  uint8_t collected;
#if !defined(_WIN32)
  int distribution_code; /* KO_SYSPROP_DISTRO_* */
#endif
} ko_system_property_os_t;

typedef struct ko_system_property_misc_s {
  char user_names[128];
  char time_zone[128];
  char time_zone_bias[128]; /* minutes */
  char lang_id[32];
  char lang_code[32];
  char computer_name[KO_SYSPROP_LONG_TEXT];
  char computer_description[2048];
  char is_portable[4]; /* "1", "0" or "N/A" */
  char system_time[64];
  char domain_name[KO_SYSPROP_LONG_TEXT];
  char ipx_address[4];
  char host_name[KO_SYSPROP_LONG_TEXT];
  uint8_t collected;
} ko_system_property_misc_t;

typedef struct ko_system_property_file_system_s {
  char name[64];  /* mount point */
  char total[32]; /* MB */
  char free[32];
  uint8_t reserved;
} ko_system_property_file_system_t;

typedef struct ko_system_property_disk_s {
  char total[32]; /* MB */
  char free[32];
  char count[4];
  ko_system_property_file_system_t *file_systems; /* count rows, owned */
  uint8_t collected;
} ko_system_property_disk_t;

typedef struct ko_system_property_network_s {
  char address[KO_NET_ADDRESS_TEXT_SIZE];
  char expanded_address[KO_NET_ADDRESS_TEXT_SIZE];
  char preferred_address[KO_NET_ADDRESS_TEXT_SIZE];
  char reserved[KO_NET_ADDRESS_TEXT_SIZE];
  unsigned char mac[KO_NET_MAC_SIZE];
  char mac_text[KO_NET_MAC_TEXT_SIZE];
  char subnet[KO_NET_ADDRESS_TEXT_SIZE];
  char subnet_mask[KO_NET_ADDRESS_TEXT_SIZE];
  char fqdn[KO_SYSPROP_LONG_TEXT];
  ko_net_interface_list_t *interfaces; /* of the last collection, owned */
  uint8_t collected;
} ko_system_property_network_t;

typedef struct ko_system_property_cluster_s {
  /* '0' not installed, '1' running, '2' not running, '3' not configured,
   * '4' not determined (always on Linux). */
  char state[2];
  char *name;
  char *ip_address;
  char *host;
  char *quorum_path;
  char *node_names;
  uint8_t collected;
} ko_system_property_cluster_t;

typedef struct ko_system_property_hardware_s {
  char serial[KO_SYSPROP_LONG_TEXT];
  char manufacturer[KO_SYSPROP_LONG_TEXT];
  char model[KO_SYSPROP_LONG_TEXT];
  char uuid[KO_SYSPROP_LONG_TEXT];
  uint8_t collected; /* never set: every read copies the cached texts */
} ko_system_property_hardware_t;

typedef struct ko_system_property_s ko_system_property_t;

/* The logger of the most recently created object still alive (one
 * reference held); NULL when none is. */
KO_API extern ko_logger_t *g_system_property_logger;

/* A new object with nothing collected; the logger (may be NULL) gets one
 * reference for the life of the object. 1 for a NULL out-parameter, 4 when
 * memory runs out. */
KO_API int ko_system_property_create(ko_system_property_t **object, void *agent_context,
                                     ko_logger_t *logger);
KO_API void ko_system_property_release(ko_system_property_t *object);
/* Collects every section but the hardware one again; the code of the last
 * failing section, 0 when none failed; 1 for NULL. */
KO_API int ko_system_property_scan(ko_system_property_t *object);

/* Section getters: collect the section when it is not collected or refresh
 * is set, then hand it out. NULL for a NULL object. */
KO_API ko_system_property_cpu_t *ko_system_property_cpu_get(ko_system_property_t *object,
                                                            uint8_t refresh);
KO_API ko_system_property_memory_t *ko_system_property_memory_get(ko_system_property_t *object,
                                                                  uint8_t refresh);
KO_API ko_system_property_os_t *ko_system_property_os_get(ko_system_property_t *object,
                                                          uint8_t refresh);
KO_API ko_system_property_misc_t *ko_system_property_misc_get(ko_system_property_t *object,
                                                              uint8_t refresh);
KO_API ko_system_property_disk_t *ko_system_property_disk_get(ko_system_property_t *object,
                                                              uint8_t refresh);
KO_API ko_system_property_network_t *ko_system_property_network_get(ko_system_property_t *object,
                                                                    uint8_t refresh);
KO_API ko_system_property_cluster_t *ko_system_property_cluster_get(ko_system_property_t *object,
                                                                    uint8_t refresh);
KO_API ko_system_property_hardware_t *ko_system_property_hardware_get(ko_system_property_t *object,
                                                                      uint8_t refresh);

/* 0 when an address of this host, expanded, equals the text; 11 otherwise;
 * 1 for a NULL text. The object is not used. */
KO_API int ko_system_property_network_is_ipexist(ko_system_property_t *object, const char *address);

/* ---- section fillers (0 or a result code) ---- */
KO_API int system_property_cpu_get(ko_system_property_cpu_t *section);
KO_API int system_property_memory_get(ko_system_property_memory_t *section);
#if defined(_WIN32)
/* The Windows body finds the agent's datastore through the agent context. */
KO_API int system_property_os_get(ko_system_property_os_t *section, void *agent_context);
/* Logical processors of all processor groups. */
KO_API int get_actual_cpu_count(void);
#else
KO_API int system_property_os_get(ko_system_property_os_t *section);
#endif
KO_API int system_property_misc_get(ko_system_property_misc_t *section);
KO_API int system_property_disk_get(ko_system_property_disk_t *section);
KO_API int system_property_network_get(ko_system_property_network_t *section);
KO_API int system_property_cluster_get(ko_system_property_cluster_t *section);
KO_API int system_property_cluster_release(ko_system_property_cluster_t *section);
KO_API int system_property_hw_get(ko_system_property_hardware_t *section);

#ifndef _WIN32
/* ---- Linux probes ---- */
typedef struct ko_lang_id_entry_s {
  const char *lang_id;
  const char *lang_fragment;
} ko_lang_id_entry_t;
/* (language id, LANG fragment) pairs ending with a pair of NULLs. */
KO_API extern const ko_lang_id_entry_t lang_id_table[];

/* "1", "0" or "N/A" into out (4 bytes). */
KO_API void os_bit_mode_get(char *out);
KO_API void get_service_pack(void);
KO_API int add_drive_info(ko_system_property_file_system_t *row, const char *mount_point,
                          uint64_t block_size, uint64_t free_blocks, uint64_t total_blocks,
                          double *total_sum, double *free_sum);
/* Reads the four DMI texts (each KO_SYSPROP_LONG_TEXT bytes); flags bit 1
 * uuid, 2 product name, 4 vendor, 8 serial read. 1. */
KO_API int umi_hardware_scan(char *uuid, char *product_name, char *vendor, char *serial,
                             int *flags);
/* One DMI attribute into buffer (KO_SYSPROP_LONG_TEXT bytes): its first line,
 * "N/A" when it is missing, empty or "0". Non-zero when bytes were read. */
KO_API int read_small_file(const char *path, char *buffer);
#endif

/* Single probes of the miscellaneous section: at most size - 1 characters
 * into out; 0. */
KO_API int system_property_is_portable_get(char *out, size_t size);
KO_API int system_property_domain_name_get(char *out, size_t size);
KO_API int system_property_computer_name_get(char *out, size_t size);
KO_API int system_property_computer_description_get(char *out, size_t size);
KO_API int system_property_time_zone_info_get(char *out, size_t size);
KO_API int system_property_time_zone_bias_get(char *out, size_t size);
KO_API int system_property_lang_code_get(char *out, size_t size);
KO_API int system_property_lang_id_get(char *out, size_t size);
KO_API int system_property_system_time_get(char *out, size_t size);
KO_API int system_property_user_name_get(char *out, size_t size);
KO_API int system_property_host_name_get(char *out, size_t size);
KO_API int system_property_ipx_addr_get(char *out, size_t size);
/* The address is not used on Linux. */
KO_API int ko_fqdn_get(const char *address, char *out, size_t size);

#ifndef _WIN32
/* The logged-on users of the Linux host and the helpers of their list. */
KO_API int ko_collect_logged_on_users(char *out, size_t size, void *unused);

/* A list of names for copy_list_to_buffer. */
typedef struct ko_name_list_s {
  const char *const *names;
  size_t count;
} ko_name_list_t;
/* Joins the names with ',' into out (at most 128 bytes and at most size):
 * names that do not fit are left out and the rest is filled with '.'. 1 for
 * a NULL list or out. */
KO_API int copy_list_to_buffer(const ko_name_list_t *list, char *out, size_t size);
/* Index of the n-th (from 1) occurrence of the character, -1 when none. */
KO_API int find_nth_occurance_of(const char *text, char character, int n);
#endif

KO_END_DECLS

#endif /* KO_SYSTEM_PROPERTY_H */
