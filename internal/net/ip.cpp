/*
 * Builds, inspects, prints and parses IP addresses through the system inet_pton and inet_ntop, and
 * splits and joins host:port text. IPv4 addresses fill the first 4 of the 16 bytes with is4 set;
 * IPv6 addresses fill all 16 and may carry a zone after '%'.
 */
#include "internal/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv::net {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.is4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IPAddr::Is4In6() const {
  // An is4 address is never mapped; the mapped form is 80 zero bits, then 0xFFFF, then the IPv4
  // address in bytes 12 to 15.
  if (is4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  // Only IPv6 text gets the zone; an IPv4 address prints without one.
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // Anything over 100 characters is refused before it is copied.
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  IPAddr ip;
  // Text without a colon is read as IPv4 only; a '%' in it makes inet_pton fail.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.is4 = true;
    return ip;
  }
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    ip.zone = s.substr(pct + 1);
    // "fe80::1%", with nothing after the percent sign, is refused.
    if (ip.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // At most 5 digits keeps the uint32_t below 100000, so "65536" reaches the range check and
  // yields null instead of wrapping; "0" is refused there too.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return New("address " + std::string(hostport) + ": " + std::string(why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    // For "[::1]:80" end is 4 and colon 5, giving host "::1" and port "80"; in "[::1]:80:9" the
    // last colon is not right after ']', and the ':' there means too many colons.
    if (end + 1 != colon) {
      return addrErr(hostport[end + 1] == ':' ? "too many colons in address"
                                              : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (hostport.substr(end + 1).find('[') != std::string_view::npos) {
      return addrErr("unexpected '[' in address");
    }
  } else {
    host = hostport.substr(0, colon);
    // Unbracketed text may hold just the one colon, so "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addrErr("unexpected '[' in address");
    }
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  // The port comes back as unchecked text; "h:" gives an empty port.
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Room for the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out.append(host);
  if (v6) out += ']';
  out += ':';
  out.append(port);
  return out;
}

}  // namespace qv::net
