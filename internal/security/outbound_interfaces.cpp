// The addresses of this machine's own network interfaces, for the outbound address test.

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/security/outbound.h"

namespace qv::security {

// Copies the addresses out of the list from getifaddrs and frees it. A failed call yields an empty
// list, which makes the address test compare against nothing.
std::vector<net::IPAddr> LocalInterfaceAddresses() {
  std::vector<net::IPAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Some interfaces have no address; they are skipped.
    if (i->ifa_addr == nullptr) continue;
    net::IPAddr ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip.is4 = true;
      // An IPv4 address fills the first four bytes, where in4 reads it.
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                  16);
    } else {
      // Families other than IPv4 and IPv6 are skipped.
      continue;
    }
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qv::security
