#pragma once
// IP addresses and host:port text.
//
// `IPAddr` holds one IPv4 or IPv6 address (with an IPv6 zone when given). `ParseIP` reads the
// standard text forms; `String` writes them back (IPv6 in its shortest form, an IPv4-mapped
// IPv6 address as "::ffff:a.b.c.d"). `SplitHostPort` and `JoinHostPort` handle "host:port" with
// square brackets around IPv6 literals. Pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"

namespace qv::net {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool is4 = false;
  std::string zone;  // IPv6 only; empty when none

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; the address itself otherwise.
  IPAddr Unmap() const;
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Null when `text` is not an IP address literal (no brackets, no port).
std::optional<IPAddr> ParseIP(std::string_view text);

// "host:port" -> {host, port}; brackets around an IPv6 host are removed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The number of a port written in decimal: 1 to 65535, digits only (no sign, no space); null
// otherwise. A port outside that range names no port at all, never another one modulo 2^16.
std::optional<uint16_t> ParsePort(std::string_view text);
// Puts square brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::net
