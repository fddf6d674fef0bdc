// Linux scan of the host's interfaces (getifaddrs) and its address pieces;
// the resolver calls are shared (ko_host_resolve.cpp).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko/ko_net_interface.h"

namespace {

// The wireless-name request of the wireless extensions.
constexpr unsigned long kWirelessNameRequest = 0x8B01;

// Owns one datagram socket and closes it at the end of the scope. Copying is deleted because two
// owners would close the same descriptor twice. When socket() fails fd() is negative, which
// callers check before use.
class Socket {
 public:
  explicit Socket(int family) : fd_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Asks the kernel for the hardware address by interface name; mac is written only on success. The
// request starts zeroed and takes at most IFNAMSIZ - 1 bytes, so the name in it is always
// terminated.
int hardware_address(int fd, const char *name, unsigned char *mac) {
  ifreq request{};
  std::memcpy(request.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  std::memcpy(mac, request.ifr_hwaddr.sa_data, KO_NET_MAC_SIZE);
  return KO_OK;
}

// The index of an entry's interface. The link-layer entries of the same
// list carry every interface's index, so most look-ups need no system call;
// an alias name ("eth0:1") stands for its interface.
unsigned int interface_index(const ifaddrs *entries, const char *name) {
  // For "eth0:1" the length is 4, which matches the link-layer entry "eth0". Comparing the lengths
  // too keeps "eth1" from matching "eth10".
  const std::size_t len = std::strcspn(name, ":");
  for (const ifaddrs *e = entries; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET || e->ifa_name == nullptr) {
      continue;
    }
    if (std::strlen(e->ifa_name) == len && std::strncmp(e->ifa_name, name, len) == 0) {
      return static_cast<unsigned int>(
          reinterpret_cast<const sockaddr_ll *>(e->ifa_addr)->sll_ifindex);
    }
  }
  // Gives 0 when the system does not know the name either.
  return if_nametoindex(name);
}

// Frees the scan's entries and, on no memory, empties the list.
int fail_scan(ko_net_interface_list_t *list, ifaddrs *entries, ko_net_interface_t *net_interface,
              ko_address_info_t *address) {
  // The address and interface in hand are not linked into the list yet, so resetting the list
  // would not reach them.
  ko_address_info_release(address);
  ko_net_interface_release(net_interface);
  ko_net_interface_list_reset(list);
  freeifaddrs(entries);
  return KO_ERROR_NO_MEMORY;
}

}  // namespace

extern "C" {

// Non-zero for fe80::/10 and fec0::/10. Anything but IPv6 gives 0, so self-assigned IPv4 addresses
// pass the scan's filter.
KO_API int check_ipv6_linklocal_sitelocal(const struct sockaddr *address) {
  if (address == nullptr || address->sa_family != AF_INET6) return 0;
  const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
  return IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) || IN6_IS_ADDR_SITELOCAL(&v6->sin6_addr);
}

// Opens a socket for this one request; the scan below calls hardware_address with its shared
// sockets instead.
KO_API int get_mac_address(int family, const struct ifaddrs *entry, unsigned char *mac) {
  if (entry == nullptr || entry->ifa_name == nullptr || mac == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  Socket sock(family);
  if (sock.fd() < 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  return hardware_address(sock.fd(), entry->ifa_name, mac);
}

// out must have room for KO_NET_ADDRESS_TEXT_SIZE bytes. The numeric flag makes getnameinfo only
// format the address, without a name look-up. It is emptied when formatting fails and left alone
// for other families.
KO_API int extract_ip_from_addr(char *out, const struct sockaddr *address) {
  if (out == nullptr || address == nullptr) return KO_ERROR_BAD_ARGUMENT;
  socklen_t size = 0;
  if (address->sa_family == AF_INET) {
    size = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    size = sizeof(sockaddr_in6);
  } else {
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  if (getnameinfo(address, size, out, KO_NET_ADDRESS_TEXT_SIZE, nullptr, 0, NI_NUMERICHOST) != 0) {
    out[0] = '\0';
    return KO_ERROR_PLATFORM_CALL_FAILED;
  }
  return KO_OK;
}

KO_API int get_net_addr(char *subnet, char *broadcast, int family, const struct sockaddr *address,
                        const struct sockaddr *mask) {
  if (subnet == nullptr || broadcast == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (family != AF_INET || address == nullptr || mask == nullptr) {
    std::snprintf(subnet, KO_NET_ADDRESS_TEXT_SIZE, "N/A");
    std::snprintf(broadcast, KO_NET_ADDRESS_TEXT_SIZE, "N/A");
    return KO_OK;
  }
  const in_addr_t a = reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
  const in_addr_t m = reinterpret_cast<const sockaddr_in *>(mask)->sin_addr.s_addr;
  // Both values are in network byte order, and bitwise operations work on them without swapping.
  in_addr net{a & m};
  in_addr cast{a | ~m};
  if (inet_ntop(AF_INET, &net, subnet, KO_NET_ADDRESS_TEXT_SIZE) == nullptr) subnet[0] = '\0';
  if (inet_ntop(AF_INET, &cast, broadcast, KO_NET_ADDRESS_TEXT_SIZE) == nullptr) {
    broadcast[0] = '\0';
  }
  return KO_OK;
}

KO_API int get_interface_type(ko_net_interface_t *net_interface, int socket_fd) {
  if (net_interface == nullptr || socket_fd <= 0) return KO_ERROR_BAD_ARGUMENT;
  ifreq request{};
  std::memcpy(request.ifr_name, net_interface->name, strnlen(net_interface->name, IFNAMSIZ - 1));
  // Only the success of the request matters, not its answer: an interface that rejects it for
  // whatever reason is recorded as Ethernet.
  net_interface->type = ioctl(socket_fd, kWirelessNameRequest, &request) == 0
                            ? KO_NET_INTERFACE_TYPE_WIRELESS
                            : KO_NET_INTERFACE_TYPE_ETHERNET;
  return KO_OK;
}

// Makes a new interface object for each usable address entry, so an interface with two addresses
// is handed to the list twice. An entry that cannot be read is skipped and the scan goes on;
// running out of memory ends it and empties the list.
KO_API int ko_net_interface_initialize(ko_net_interface_list_t *list, uint8_t include_all) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ifaddrs *entries = nullptr;
  if (getifaddrs(&entries) != 0) return KO_ERROR_PLATFORM_CALL_FAILED;
  // One datagram socket per family serves every hardware-address request.
  Socket v4_socket(AF_INET);
  Socket v6_socket(AF_INET6);
  for (ifaddrs *entry = entries; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr *addr = entry->ifa_addr;
    // getifaddrs also lists interfaces that have no address.
    if (addr == nullptr || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && !include_all) continue;
    const int family = addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!include_all && check_ipv6_linklocal_sitelocal(addr)) continue;

    const int fd = family == AF_INET ? v4_socket.fd() : v6_socket.fd();
    // Without a socket for the family, for instance when IPv6 is switched off, its entries are
    // skipped and the other family is still reported.
    if (fd < 0) continue;
    const unsigned int index = interface_index(entries, entry->ifa_name);
    ko_net_interface_t *net_interface = nullptr;
    if (ko_net_interface_create(&net_interface) != KO_OK) {
      return fail_scan(list, entries, nullptr, nullptr);
    }
    std::strncpy(net_interface->name, entry->ifa_name, IFNAMSIZ);
    net_interface->index = static_cast<uint16_t>(index);
    if (hardware_address(fd, entry->ifa_name, net_interface->mac) != KO_OK) {
      ko_net_interface_release(net_interface);
      continue;
    }
    ko_address_info_t *address = nullptr;
    if (ko_address_info_create(&address) != KO_OK) {
      return fail_scan(list, entries, net_interface, nullptr);
    }
    // A missing netmask makes the second call fail, so such an entry is dropped rather than listed
    // without a mask.
    if (extract_ip_from_addr(address->address, addr) != KO_OK ||
        extract_ip_from_addr(address->netmask, entry->ifa_netmask) != KO_OK) {
      ko_address_info_release(address);
      ko_net_interface_release(net_interface);
      continue;
    }
    get_net_addr(address->subnet, address->broadcast, family, addr, entry->ifa_netmask);
    if (family == AF_INET) {
      address->family = KO_NET_FAMILY_IPV4;
      address->scope_id = 0;
    } else {
      // The scope of every IPv6 address is the interface it was found on.
      address->family = KO_NET_FAMILY_IPV6;
      address->scope_id = index;
    }
    // The address joins its interface before the interface joins the list; after these calls the
    // loop no longer touches or releases either.
    ko_net_interface_add_address(net_interface, &address);
    ko_net_interface_list_add_interface(list, &net_interface);
  }
  // Must wait until the loop is done, because interface_index searches the same entries.
  freeifaddrs(entries);
  return KO_OK;
}

}  // extern "C"
