// System property object: its sections, their getters, the full scan, the
// processor, memory and network sections, the release of the cluster texts,
// the probes that are the same on every platform (language code, IPX
// address), the address check and the logger the probes use.
#include <uv.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "ko/ko_system_property.h"
#include "utils/platform/ko_system_property_log.h"

// Each section is a member of the object, so the pointers the section getters hand out stay usable
// until ko_system_property_release. agent_context is only stored and passed on; release does not
// free it.
struct ko_system_property_s {
  void *agent_context;
  ko_system_property_cpu_t cpu;
  ko_system_property_memory_t memory;
  ko_system_property_os_t os;
  ko_system_property_misc_t misc;
  ko_system_property_disk_t disk;
  ko_system_property_network_t network;
  ko_system_property_cluster_t cluster;
  ko_system_property_hardware_t hardware;
};

// Changed here only by update_global_logger_locked, with g_logger_mutex held.
KO_API ko_logger_t *g_system_property_logger = nullptr;

namespace {

constexpr const char kSource[] = "src/utils/platform/ko_system_property_common";

// Objects alive, with the logger each was created with (one reference
// each). The global names the logger of the newest one and holds a
// reference of its own.
std::mutex g_logger_mutex;
std::vector<std::pair<const ko_system_property_t *, ko_logger_t *>> g_live_objects;

// The caller holds g_logger_mutex. Objects sit in the vector in creation order, so back() is the
// newest. With A created before B, releasing B brings A's logger back, while releasing A first
// changes nothing here. The new logger gains its reference before the old one loses its own, and
// an unchanged logger returns early so the global keeps exactly one reference.
void update_global_logger_locked() {
  ko_logger_t *next = g_live_objects.empty() ? nullptr : g_live_objects.back().second;
  if (next == g_system_property_logger) return;
  ko_logger_inc_ref(next);
  ko_logger_dec_ref(g_system_property_logger);
  g_system_property_logger = next;
}

// Declared apart from the definition because GCC takes a trailing attribute only on a declaration.
// Positions 2 and 3 are the format and its first argument.
template <std::size_t N>
void put(char (&field)[N], const char *format, ...) __attribute__((format(printf, 2, 3)));

// N is deduced from the array, so only a real char array is accepted, never a bare pointer. Longer
// output is cut to N - 1 characters and stays terminated.
template <std::size_t N>
void put(char (&field)[N], const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(field, N, format, args);
  va_end(args);
}

// The text goes through "%s", so a percent sign in a model or host name is not taken for a
// conversion.
template <std::size_t N>
void copy(char (&field)[N], const char *text) {
  std::snprintf(field, N, "%s", text);
}

// A text shorter than the prefix differs at its terminator, so it does not match and is not read
// beyond its end.
bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Either both pointers are set or both are null. They point into the list that was searched and
// die with it, so the list must outlive the choice.
struct Choice {
  ko_net_interface_t *net_interface = nullptr;
  ko_address_info_t *address = nullptr;
};

// The address the network section reports: the preferred one while the host
// still has it, else the first routable IPv4 address, else the last
// self-assigned one, else the first IPv6 address.
Choice choose_address(ko_net_interface_list_t *list, const char *preferred) {
  Choice choice;
  char expanded[KO_NET_ADDRESS_TEXT_SIZE];
  // The list's addresses are expanded before they are compared, so preferred has to be in the form
  // expand_ipv6_address writes. When it is not found the search falls through to the general
  // order, and a caller that needs this very address must compare again.
  if (preferred != nullptr && preferred[0] != '\0') {
    for (ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
      for (ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
        if (expand_ipv6_address(expanded, a->address) == KO_OK &&
            std::strncmp(expanded, preferred, KO_NET_ADDRESS_TEXT_SIZE) == 0) {
          return {i, a};
        }
      }
    }
  }
  Choice self_assigned;
  for (ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    for (ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      if (a->family != KO_NET_FAMILY_IPV4) continue;
      if (!starts_with(a->address, "169.254.")) return {i, a};
      self_assigned = {i, a};
    }
  }
  if (self_assigned.address != nullptr) return self_assigned;
  // Reached only when the list has no IPv4 address at all.
  for (ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    for (ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      if (a->family == KO_NET_FAMILY_IPV6) {
        KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "DIAG address %s", a->address);
        return {i, a};
      }
    }
  }
  // Still empty here: the list held no address of either family, which callers recognise by the
  // null address.
  return choice;
}

// The Windows body looks the agent's datastore up through the context.
int os_filler(ko_system_property_t *object) {
#if defined(_WIN32)
  return system_property_os_get(&object->os, object->agent_context);
#else
  return system_property_os_get(&object->os);
#endif
}

// Tells whether an interface came without a hardware address, which makes
// system_property_network_get look at the other interfaces.
bool is_zero_mac(const unsigned char *mac) {
  static const unsigned char zero[KO_NET_MAC_SIZE] = {0};
  return std::memcmp(mac, zero, KO_NET_MAC_SIZE) == 0;
}

}  // namespace

namespace ko::sysprop {

void log(int severity, const char *source, int line, const char *function, const char *format,
         ...) {
  ko_logger_t *logger = nullptr;
  {
    // The mutex covers only fetching the pointer and taking the reference; formatting and writing
    // run unlocked. It is not recursive, so nothing that holds g_logger_mutex may log through
    // here.
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    logger = g_system_property_logger;
    if (logger == nullptr) return;
    ko_logger_inc_ref(logger);
  }
  va_list args;
  va_start(args, format);
  ko_log_v(logger, severity, "koconfigurator", source, line, function, format, args);
  va_end(args);
  ko_logger_dec_ref(logger);
}

}  // namespace ko::sysprop

extern "C" {

KO_API int ko_system_property_create(ko_system_property_t **object, void *agent_context,
                                     ko_logger_t *logger) {
  if (object == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The parentheses value-initialise the struct: the collected flags start at 0, the interface
  // list is null and the preferred address is empty, which the getters and the network section
  // rely on.
  auto *made = new (std::nothrow) ko_system_property_s();
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  made->agent_context = agent_context;
  try {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    // The entry is added before the reference is taken. If the vector cannot grow, no reference
    // has to be given back and deleting the object is enough; *object is then left as it was.
    g_live_objects.emplace_back(made, logger);
    ko_logger_inc_ref(logger);
    update_global_logger_locked();
  } catch (const std::bad_alloc &) {
    delete made;
    return KO_ERROR_NO_MEMORY;
  }
  *object = made;
  return KO_OK;
}

KO_API void ko_system_property_release(ko_system_property_t *object) {
  if (object == nullptr) return;
  // These three hold memory outside the object, which delete alone would leave behind.
  std::free(object->disk.file_systems);
  system_property_cluster_release(&object->cluster);
  ko_net_interface_list_release(object->network.interfaces);
  {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    // Drops the reference taken at creation. The entry has to be gone before the global is
    // updated, or the released object could still count as the newest.
    for (auto it = g_live_objects.begin(); it != g_live_objects.end(); ++it) {
      if (it->first == object) {
        ko_logger_dec_ref(it->second);
        g_live_objects.erase(it);
        break;
      }
    }
    update_global_logger_locked();
  }
  delete object;
}

// Fills the sections whether or not they were collected before. A failing section is logged and
// the rest still run; the result is the code of the last failure, so CPU and disk both failing
// returns the disk's code. The hardware section is not part of the scan and is filled by its
// getter.
KO_API int ko_system_property_scan(ko_system_property_t *object) {
  if (object == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int result = KO_OK;
  auto run = [&result](int rc, const char *message) {
    if (rc == KO_OK) return;
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "%s", message);
    result = rc;
  };
  run(system_property_cpu_get(&object->cpu), "System Property CPU info failed");
  run(os_filler(object), "System Property OS info failed");
  run(system_property_disk_get(&object->disk), "System Property Disk info failed");
  run(system_property_memory_get(&object->memory), "System Property Memory info failed");
  run(system_property_misc_get(&object->misc), "System Property Misc info failed");
  run(system_property_network_get(&object->network), "System Property Network info failed");
  run(system_property_cluster_get(&object->cluster), "System Property Cluster info failed");
  return result;
}

// Makes a getter that fills the section on first use or when refresh is non-zero, and otherwise
// returns what is cached. The filler's result is dropped: a caller gets the section even after a
// failure and has to look at collected. A filler that leaves the flag at 0 is run again by the
// next call.
#define KO_SECTION_GETTER(type, getter, field, filler)                 \
  KO_API type *getter(ko_system_property_t *object, uint8_t refresh) { \
    if (object == nullptr) return nullptr;                             \
    if (!object->field.collected || refresh) filler(&object->field);   \
    return &object->field;                                             \
  }

KO_SECTION_GETTER(ko_system_property_cpu_t, ko_system_property_cpu_get, cpu,
                  system_property_cpu_get)
KO_SECTION_GETTER(ko_system_property_memory_t, ko_system_property_memory_get, memory,
                  system_property_memory_get)
KO_API ko_system_property_os_t *ko_system_property_os_get(ko_system_property_t *object,
                                                          uint8_t refresh) {
  // Written out rather than made by the macro because os_filler needs the whole object, for its
  // agent context.
  if (object == nullptr) return nullptr;
  if (!object->os.collected || refresh) os_filler(object);
  return &object->os;
}
KO_SECTION_GETTER(ko_system_property_misc_t, ko_system_property_misc_get, misc,
                  system_property_misc_get)
KO_SECTION_GETTER(ko_system_property_disk_t, ko_system_property_disk_get, disk,
                  system_property_disk_get)
KO_SECTION_GETTER(ko_system_property_network_t, ko_system_property_network_get, network,
                  system_property_network_get)
KO_SECTION_GETTER(ko_system_property_cluster_t, ko_system_property_cluster_get, cluster,
                  system_property_cluster_get)
// The hardware filler never sets the flag, so every call copies the cache.
KO_SECTION_GETTER(ko_system_property_hardware_t, ko_system_property_hardware_get, hardware,
                  system_property_hw_get)

#undef KO_SECTION_GETTER

KO_API int system_property_cpu_get(ko_system_property_cpu_t *section) {
  // Model and speed are those of the first processor in libuv's list, the speed in MHz. A failed
  // query stores "N/A" and still counts as collected, so it is repeated only on refresh.
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  uv_cpu_info_t *infos = nullptr;
  int count = 0;
  if (uv_cpu_info(&infos, &count) == 0 && infos != nullptr && count > 0) {
    copy(section->model, infos[0].model != nullptr ? infos[0].model : "N/A");
    put(section->speed, "%d", infos[0].speed);
#if defined(_WIN32)
    // The list covers one processor group only.
    put(section->count, "%d", get_actual_cpu_count());
#else
    put(section->count, "%d", count);
#endif
  } else {
    copy(section->model, "N/A");
    copy(section->speed, "N/A");
    copy(section->count, "N/A");
  }
  // Freed outside the branch, so a list with a zero count is released as well.
  if (infos != nullptr) uv_free_cpu_info(infos, count);
  copy(section->reserved, "N/A");
  section->collected = 1;
  return KO_OK;
}

KO_API int system_property_memory_get(ko_system_property_memory_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const uint64_t total = uv_get_total_memory();
  const uint64_t free_memory = uv_get_free_memory();
  // libuv counts in bytes, so 8 GiB is stored as "8589934592". The largest 64-bit value is stored
  // as "0" instead of being shown as a size.
  put(section->total, "%llu", total == UINT64_MAX ? 0ULL : static_cast<unsigned long long>(total));
  put(section->free, "%llu",
      free_memory == UINT64_MAX ? 0ULL : static_cast<unsigned long long>(free_memory));
  section->collected = 1;
  return KO_OK;
}

KO_API int system_property_misc_get(ko_system_property_misc_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Also resets collected, which the early return below depends on: without a computer name the
  // flag stays 0 even if an earlier read had set it.
  std::memset(section, 0, sizeof(*section));
  system_property_is_portable_get(section->is_portable, sizeof(section->is_portable));
  system_property_domain_name_get(section->domain_name, sizeof(section->domain_name));
  system_property_computer_name_get(section->computer_name, sizeof(section->computer_name));
  system_property_computer_description_get(section->computer_description,
                                           sizeof(section->computer_description));
  system_property_time_zone_info_get(section->time_zone, sizeof(section->time_zone));
  system_property_lang_id_get(section->lang_id, sizeof(section->lang_id));
  system_property_lang_code_get(section->lang_code, sizeof(section->lang_code));
  system_property_system_time_get(section->system_time, sizeof(section->system_time));
  system_property_user_name_get(section->user_names, sizeof(section->user_names));
  system_property_host_name_get(section->host_name, sizeof(section->host_name));
  system_property_ipx_addr_get(section->ipx_address, sizeof(section->ipx_address));
  system_property_time_zone_bias_get(section->time_zone_bias, sizeof(section->time_zone_bias));
  if (std::strcmp(section->computer_name, "N/A") == 0) {
    // Collected again by the next read, in case the name shows up later.
    if (std::strcmp(section->host_name, "N/A") != 0) {
      copy(section->computer_name, section->host_name);
    }
    return KO_OK;
  }
  section->collected = 1;
  return KO_OK;
}

KO_API int system_property_cluster_release(ko_system_property_cluster_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Walks the addresses of the fields, not their values, so that the reset to null reaches the
  // section and a second release frees nothing twice. The section itself belongs to the caller.
  for (char **text : {&section->name, &section->ip_address, &section->host, &section->quorum_path,
                      &section->node_names}) {
    std::free(*text);
    *text = nullptr;
  }
  return KO_OK;
}

// Both platforms report the language id as the language code.
KO_API int system_property_lang_code_get(char *out, size_t size) {
  return system_property_lang_id_get(out, size);
}

// The IPX address is collected on no platform.
KO_API int system_property_ipx_addr_get(char *out, size_t size) {
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", "N/A");
  return KO_OK;
}

KO_API int system_property_network_get(ko_system_property_network_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The old list goes before the new scan, so pointers a caller kept into it end here. The null
  // keeps a failed create from leaving a freed list to be released again.
  ko_net_interface_list_release(section->interfaces);
  section->interfaces = nullptr;
  int rc = ko_net_interface_list_create(&section->interfaces);
  if (rc != KO_OK) return rc;
  rc = ko_net_interface_list_scan(section->interfaces, 0);
  if (rc != KO_OK) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "ko_net_interface_list_scan failed.");
    return rc;
  }
  const Choice choice = choose_address(section->interfaces, section->preferred_address);
  // Up to this point the texts of an earlier read are untouched; they are cleared only once there
  // is an address to replace them.
  if (choice.address == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;

  std::memset(section->address, 0, sizeof(section->address));
  std::memset(section->expanded_address, 0, sizeof(section->expanded_address));
  std::memset(section->reserved, 0, sizeof(section->reserved));
  std::memset(section->subnet, 0, sizeof(section->subnet));
  std::memset(section->subnet_mask, 0, sizeof(section->subnet_mask));
  std::memset(section->fqdn, 0, sizeof(section->fqdn));
  std::memset(section->mac, 0, sizeof(section->mac));
  std::memset(section->mac_text, 0, sizeof(section->mac_text));

  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG, "checking mac address...");
  std::memcpy(section->mac, choice.net_interface->mac, KO_NET_MAC_SIZE);
  ko_format_mac_address(section->mac, section->mac_text);
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG, "mac1: %s", section->mac_text);
  // The chosen interface has no hardware address, so the first one in the list that has one lends
  // its own. If none has, the field stays zero.
  if (is_zero_mac(section->mac)) {
    for (ko_net_interface_t *i = section->interfaces->first; i != nullptr; i = i->next) {
      std::memcpy(section->mac, i->mac, KO_NET_MAC_SIZE);
      ko_format_mac_address(section->mac, section->mac_text);
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG, "mac2: %s", section->mac_text);
      if (!is_zero_mac(section->mac)) break;
    }
  }
  copy(section->address, choice.address->address);
  expand_ipv6_address(section->expanded_address, section->address);
  copy(section->subnet, choice.address->subnet);
  expand_ipv6_address(section->subnet_mask, choice.address->netmask);
  // The result is not checked: a host whose name cannot be found still gets a collected network
  // section.
  ko_fqdn_get(section->address, section->fqdn, sizeof(section->fqdn));
  // Remembers the reported address in expanded form. It is not among the fields cleared above, so
  // the next refresh stays with this address while the host has it, even if another is listed
  // first by then.
  if (section->preferred_address[0] == '\0' ||
      std::strncmp(section->preferred_address, section->expanded_address,
                   KO_NET_ADDRESS_TEXT_SIZE) != 0) {
    copy(section->preferred_address, section->expanded_address);
  }
  section->collected = 1;
  return KO_OK;
}

// Scans into a list of its own, so the object's network section and its interfaces stay as they
// are. The address must be in expanded form, because it is compared as text.
KO_API int ko_system_property_network_is_ipexist(ko_system_property_t *object,
                                                 const char *address) {
  if (address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_net_interface_list_t *list = nullptr;
  if (ko_net_interface_list_create(&list) != KO_OK) return KO_ERROR_PLATFORM_CALL_FAILED;
  int result = KO_ERROR_PLATFORM_CALL_FAILED;
  if (ko_net_interface_list_scan(list, 0) == KO_OK) {
    const Choice choice = choose_address(list, address);
    char expanded[KO_NET_ADDRESS_TEXT_SIZE];
    if (choice.address != nullptr && expand_ipv6_address(expanded, choice.address->address) == 0 &&
        std::strncmp(expanded, address, KO_NET_ADDRESS_TEXT_SIZE) == 0) {
      result = KO_OK;
    } else if (choice.address != nullptr) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_WARNING, "ip address is not found in the network list.");
    }
  }
  ko_net_interface_list_release(list);
  return result;
}

}  // extern "C"
