// The interface list and its records: creation, release, the merge of
// interfaces by index and of addresses by text, and the family flags.
#include <cstdlib>
#include <cstring>

#include "ko/ko_net_interface.h"
#include "utils/common/ko_alloc.h"

namespace {

// Builds and frees a list that owns its interfaces, each of which owns its addresses. Both levels
// are singly linked chains whose head, tail and count must change together. The two add functions
// take over the caller's record and set its pointer to null on success, whether the record was
// linked or freed as a duplicate. The family of each linked address is merged into its interface,
// and that of the interface into the list. merge_family turns IPv4 and IPv6 into both and keeps
// both against either one, but a next value of none replaces whatever was there.
int merge_family(int current, int next) {
  if (current == KO_NET_FAMILY_BOTH && next != KO_NET_FAMILY_NONE) return KO_NET_FAMILY_BOTH;
  if ((current == KO_NET_FAMILY_IPV4 && next == KO_NET_FAMILY_IPV6) ||
      (current == KO_NET_FAMILY_IPV6 && next == KO_NET_FAMILY_IPV4)) {
    return KO_NET_FAMILY_BOTH;
  }
  return next;
}

// Leaves the interface itself allocated, with an empty chain that can take addresses again. The
// next pointer is read before the free because the record is gone afterwards.
void release_addresses(ko_net_interface_t *net_interface) {
  ko_address_info_t *address = net_interface->first_address;
  while (address != nullptr) {
    ko_address_info_t *next = address->next;
    std::free(address);
    address = next;
  }
  net_interface->first_address = nullptr;
  net_interface->last_address = nullptr;
  net_interface->address_count = 0;
}

}  // namespace

extern "C" {

KO_API int ko_net_interface_list_create(ko_net_interface_list_t **list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Zeroed memory gives null chain pointers and a count of 0, which
  // ko_net_interface_list_add_interface relies on for its first entry. On failure the caller's
  // pointer is left as it was.
  auto *made =
      static_cast<ko_net_interface_list_t *>(ko::mem_calloc(1, sizeof(ko_net_interface_list_t)));
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *list = made;
  return KO_OK;
}

// Frees the interfaces with their addresses but keeps the list record, so the caller's pointer
// stays good for another scan.
KO_API int ko_net_interface_list_reset(ko_net_interface_list_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_net_interface_t *net_interface = list->first;
  while (net_interface != nullptr) {
    ko_net_interface_t *next = net_interface->next;
    ko_net_interface_release(net_interface);
    net_interface = next;
  }
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
  // Families are merged, not overwritten, so without this a list that once held both would still
  // say both after a rescan that finds only IPv4.
  list->family = KO_NET_FAMILY_NONE;
  list->flag = 0;
  return KO_OK;
}

KO_API int ko_net_interface_list_release(ko_net_interface_list_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The interfaces can be reached only through the list, so they have to go before the list record
  // does.
  ko_net_interface_list_reset(list);
  std::free(list);
  return KO_OK;
}

KO_API int ko_net_interface_list_scan(ko_net_interface_list_t *list, uint8_t include_all) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_net_interface_initialize(list, include_all);
}

KO_API int ko_net_interface_list_rescan(ko_net_interface_list_t *list, uint8_t include_all) {
  // The reset also rejects a null list, so no separate check is needed here.
  int rc = ko_net_interface_list_reset(list);
  if (rc != KO_OK) return rc;
  return ko_net_interface_list_scan(list, include_all);
}

KO_API int ko_net_interface_list_set_family(ko_net_interface_list_t *list, int family) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  list->family = merge_family(list->family, family);
  return KO_OK;
}

KO_API int ko_net_interface_set_ipfamily(ko_net_interface_t *net_interface, int family) {
  if (net_interface == nullptr) return KO_ERROR_BAD_ARGUMENT;
  net_interface->family = merge_family(net_interface->family, family);
  return KO_OK;
}

KO_API int ko_get_system_network_family(const ko_net_interface_list_t *list, int *family) {
  if (list == nullptr || family == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *family = list->family;
  return KO_OK;
}

// Interfaces are matched by index. After success the caller must look the interface up in the list
// if it still needs it, since the record passed in may have been merged into another and freed.
KO_API int ko_net_interface_list_add_interface(ko_net_interface_list_t *list,
                                               ko_net_interface_t **net_interface) {
  if (list == nullptr || net_interface == nullptr || *net_interface == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_net_interface_t *added = *net_interface;
  ko_net_interface_t *found = list->first;
  while (found != nullptr && found->index != added->index) found = found->next;
  if (found != nullptr) {
    // Another entry of an interface already listed (its other family, an
    // alias name): its addresses join the listed one.
    while (added->first_address != nullptr) {
      // The address is taken off the chain of added before it is handed over, because the call
      // below either links it into found, overwriting its next pointer, or frees it as a
      // duplicate. Either way the rest of the old chain must already be reachable from added.
      ko_address_info_t *address = added->first_address;
      added->first_address = address->next;
      address->next = nullptr;
      ko_net_interface_add_address(found, &address);
    }
    // The chain is empty by now, so the release below frees only the record and not the addresses
    // that moved to found.
    added->last_address = nullptr;
    added->address_count = 0;
    // found->family already covers the moved addresses, as ko_net_interface_add_address merges the
    // family of each one it links.
    ko_net_interface_list_set_family(list, found->family);
    ko_net_interface_release(added);
  } else {
    // The new entry becomes the tail, so a link left over from elsewhere must not lengthen the
    // chain.
    added->next = nullptr;
    if (list->last != nullptr) {
      list->last->next = added;
    } else {
      list->first = added;
    }
    list->last = added;
    ++list->count;
    ko_net_interface_list_set_family(list, added->family);
  }
  *net_interface = nullptr;
  return KO_OK;
}

// Gives one scope id per interface, that of its first IPv6 address, in list order; an interface
// with three IPv6 addresses still counts once. The first walk sizes the array and the second fills
// it, so their tests must stay identical or the second could write past the end. The caller
// receives the allocated array. When no interface qualifies, an error is returned and both outputs
// are left untouched.
KO_API int ko_net_interface_list_get_ipv6_scope_ids(const ko_net_interface_list_t *list,
                                                    uint32_t **ids, int *count) {
  if (list == nullptr || ids == nullptr || count == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int found = 0;
  for (const ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    if (i->family == KO_NET_FAMILY_IPV4) continue;
    for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      if (a->family == KO_NET_FAMILY_IPV6) {
        ++found;
        break;
      }
    }
  }
  if (found == 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  auto *array = static_cast<uint32_t *>(ko::mem_malloc(sizeof(uint32_t) * found));
  if (array == nullptr) return KO_ERROR_NO_MEMORY;
  int n = 0;
  for (const ko_net_interface_t *i = list->first; i != nullptr; i = i->next) {
    if (i->family == KO_NET_FAMILY_IPV4) continue;
    for (const ko_address_info_t *a = i->first_address; a != nullptr; a = a->next) {
      if (a->family == KO_NET_FAMILY_IPV6) {
        array[n++] = a->scope_id;
        break;
      }
    }
  }
  *ids = array;
  *count = n;
  return KO_OK;
}

KO_API int ko_net_interface_create(ko_net_interface_t **net_interface) {
  if (net_interface == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = static_cast<ko_net_interface_t *>(ko::mem_calloc(1, sizeof(ko_net_interface_t)));
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *net_interface = made;
  return KO_OK;
}

// Does not unlink the interface, so no list may still point at it when this is called directly.
KO_API int ko_net_interface_release(ko_net_interface_t *net_interface) {
  if (net_interface == nullptr) return KO_ERROR_BAD_ARGUMENT;
  release_addresses(net_interface);
  std::free(net_interface);
  return KO_OK;
}

KO_API int ko_net_interface_add_address(ko_net_interface_t *net_interface,
                                        ko_address_info_t **address) {
  if (net_interface == nullptr || address == nullptr || *address == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  ko_address_info_t *added = *address;
  for (const ko_address_info_t *a = net_interface->first_address; a != nullptr; a = a->next) {
    // Only the text decides what is a duplicate. The address listed first stays, and the new one
    // is dropped with its other fields, leaving the count and family unchanged.
    if (std::strncmp(a->address, added->address, KO_NET_ADDRESS_TEXT_SIZE) == 0) {
      std::free(added);
      *address = nullptr;
      return KO_OK;
    }
  }
  added->next = nullptr;
  if (net_interface->last_address != nullptr) {
    net_interface->last_address->next = added;
  } else {
    net_interface->first_address = added;
  }
  net_interface->last_address = added;
  ++net_interface->address_count;
  ko_net_interface_set_ipfamily(net_interface, added->family);
  *address = nullptr;
  return KO_OK;
}

KO_API int ko_address_info_create(ko_address_info_t **address) {
  if (address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = static_cast<ko_address_info_t *>(ko::mem_calloc(1, sizeof(ko_address_info_t)));
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *address = made;
  return KO_OK;
}

// Meant for a record that no interface has taken; after a successful ko_net_interface_add_address
// the interface frees it.
KO_API int ko_address_info_release(ko_address_info_t *address) {
  if (address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  std::free(address);
  return KO_OK;
}

}  // extern "C"
