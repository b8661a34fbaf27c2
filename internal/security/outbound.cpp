/*
 * Decides whether an address an outbound request would reach is public, and builds the dialer,
 * transport and client that apply that test. OutboundAddressAllowed refuses this machine's own
 * interface addresses first, then the IPv4 special ranges, then the IPv6 ones, and finally
 * re-tests any IPv4 address an IPv6 form carries. CheckOutboundURL, run before a request is built,
 * and the dialer from NewOutboundDialer, run at connect time, both resolve the host through
 * resolve. Both refuse the whole answer when any address fails. Each check reads the interface
 * list once and passes that snapshot down to every address it tests.
 */
#include "internal/security/outbound.h"

#include <optional>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"

namespace qv::security {
namespace {

// Returns a view into `s` without leading or trailing ASCII whitespace, and an empty view when
// nothing else is left; for example "  a " gives b = 2, e = 2 and substr(2, 1) = "a".
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An IP literal resolves to itself, whatever resolver is in use.
Result<std::vector<net::IPAddr>> resolve(const net::Resolver& resolver, const Context& ctx,
                                         const std::string& host) {
  if (auto ip = net::ParseIP(host)) return std::vector<net::IPAddr>{*ip};
  return resolver(ctx, host);
}

// Packs the four IPv4 bytes big-endian and compares the top `prefix` bits with b0.b1.0.0. The low
// two network bytes are always zero, so only prefixes up to 16 bits of network are expressible.
bool in4(const net::IPAddr& a, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t v = (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) |
               (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. For 172.16/12
  // the mask is 0xFFF00000: 172.31.x.x gives 0xAC1F.. & mask = 0xAC100000, a match, while
  // 172.32.x.x gives 0xAC200000, no match.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

}  // namespace

namespace {

// The zone is not compared, so an interface address and the same address written with a zone count
// as one.
bool sameAddress(const net::IPAddr& a, const net::IPAddr& b) {
  return a.is4 == b.is4 && a.bytes == b.bytes;
}

// The IPv4 address an IPv6 address carries by construction, if any.
std::optional<net::IPAddr> embeddedIPv4(const net::IPAddr& a) {
  const auto& b = a.bytes;
  // Reads four consecutive bytes starting at `i` as an IPv4 address; `zeroes` checks the half-open
  // range [from, to).
  auto at = [&](size_t i) { return net::IPAddr::V4(b[i], b[i + 1], b[i + 2], b[i + 3]); };
  auto zeroes = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeroes(4, 12)) {
    return at(12);  // NAT64, well-known prefix 64:ff9b::/96
  }
  // The IPv4 address sits in bytes 2 to 5, whatever follows; for example 2002:c0a8:101::1 carries
  // 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02) return at(2);  // 6to4, 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Teredo, 2001::/32: the client's address, stored inverted in the last four bytes.
    auto inv = [&](size_t i) { return static_cast<uint8_t>(~b[i]); };
    // Each byte is complemented. In the test's 2001:0:4136:e378:8000:63bf:3f57:fefe, ~0x3f = 0xc0
    // = 192, ~0x57 = 0xa8 = 168 and ~0xfe = 1, which gives 192.168.1.1.
    return net::IPAddr::V4(inv(12), inv(13), inv(14), inv(15));
  }
  if (zeroes(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return at(12);  // IPv4-translated, ::ffff:0:0/96
  }
  if (zeroes(0, 12)) return at(12);  // IPv4-compatible, ::/96
  return std::nullopt;
}

}  // namespace

bool OutboundAddressAllowed(const net::IPAddr& addr) {
  // Reads the interface list on every call; callers testing many addresses use the two-argument
  // form with one snapshot.
  return OutboundAddressAllowed(addr, LocalInterfaceAddresses());
}

bool OutboundAddressAllowed(const net::IPAddr& addr, const std::vector<net::IPAddr>& own) {
  // Unmapping first lets ::ffff:a.b.c.d be judged by the IPv4 rules; embeddedIPv4 does not itself
  // match that mapped form.
  net::IPAddr a = addr.Unmap();
  for (const net::IPAddr& o : own) {
    if (sameAddress(a, o.Unmap())) return false;  // this machine, whatever the range
  }
  const auto& b = a.bytes;
  if (a.is4) {
    if (in4(a, 0, 0, 8)) return false;    // "this network", the unspecified address among them
    if (in4(a, 127, 0, 8)) return false;  // loopback
    // The three private ranges: 10/8, 172.16/12 and 192.168/16.
    if (in4(a, 10, 0, 8) || in4(a, 172, 16, 12) || in4(a, 192, 168, 16)) return false;
    if (in4(a, 224, 0, 4)) return false;     // multicast
    if (in4(a, 169, 254, 16)) return false;  // link-local
    if (in4(a, 100, 64, 10)) return false;   // shared address space
    return true;
  }
  bool zero = true;
  // `zero` covers bytes 0 to 14 only, so the next two lines can tell :: from ::1 by byte 15.
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  // The unspecified address is refused with or without a zone: a connection to it reaches
  // this machine.
  if (zero && b[15] == 0) return false;
  if (zero && b[15] == 1) return false;                     // loopback
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFF) return false;                           // multicast, every scope
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
  // Local-use NAT64, 64:ff9b:1::/48: where the IPv4 address sits depends on the prefix length
  // the network chose, so the address it reaches cannot be read from it.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) {
    return false;
  }
  // A gateway turns these into the IPv4 address they carry: it must pass on its own.
  if (auto v4 = embeddedIPv4(a); v4 && !OutboundAddressAllowed(*v4, own)) return false;
  return true;
}

net::DialFunc NewOutboundDialer(net::Resolver resolver) {
  // The resolver is captured by value, so the returned function does not depend on the caller's
  // copy.
  return [resolver](const Context& ctx, std::string_view network,
                    std::string_view address) -> Result<std::vector<net::IPAddr>> {
    auto hp = net::SplitHostPort(address);
    // A malformed address, such as a host with no port, fails here before any lookup.
    if (!hp) return hp.error();
    const std::string& host = hp->first;
    auto addrs = resolve(resolver, ctx, host);
    // The resolver's error is returned as it is, unwrapped, so its text and identity reach the
    // caller.
    if (!addrs) return addrs.error();
    if (addrs->empty()) return New("no address for " + host);
    const std::vector<net::IPAddr> own = LocalInterfaceAddresses();
    for (const net::IPAddr& ip : *addrs) {
      if (!OutboundAddressAllowed(ip, own)) {
        return New(host + " resolves to " + ip.String() + ", which is not a public address");
      }
    }
    // Family filtering comes after the check, so an address of the other family still has to pass.
    // For example, dual.test over "tcp4" keeps only 93.184.216.34.
    if (network == "tcp4" || network == "tcp6") {
      bool want4 = network == "tcp4";
      std::vector<net::IPAddr> kept;
      for (const net::IPAddr& ip : *addrs) {
        if (ip.Unmap().is4 == want4) kept.push_back(ip);
      }
      // A host with no address of the wanted family gets the same error as one with no address at
      // all.
      if (kept.empty()) return New("no address for " + host);
      return kept;
    }
    // Any other network name gets every address, in the resolver's order.
    return addrs;
  };
}

Result<std::vector<net::IPAddr>> OutboundDialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address) {
  // Built once, on the first call, and shared by every caller afterward; the system resolver is
  // captured at that moment.
  static const net::DialFunc dial = NewOutboundDialer(net::SystemResolver());
  return dial(ctx, network, address);
}

Result<net::URL> CheckOutboundURL(const Context& ctx, std::string_view raw) {
  return CheckOutboundURL(ctx, raw, net::SystemResolver());
}

Result<net::URL> CheckOutboundURL(const Context& ctx, std::string_view raw,
                                  const net::Resolver& resolver) {
  // Trimming comes before parsing, so a URL with surrounding spaces is accepted.
  auto u = net::ParseURL(trimSpace(raw));
  // WrapText keeps the parse error attached, so it can still be matched, while the text gains the
  // "outbound: " prefix.
  if (!u) return WrapText("outbound: " + u.error().Text(), u.error());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return New("outbound: only http and https URLs are allowed, got " + Quote(u->Scheme));
  }
  if (u->User) return New("outbound: credentials in the URL are not allowed");
  std::string host = u->Hostname();
  if (host.empty()) return New("outbound: URL has no host");
  auto addrs = resolve(resolver, ctx, host);
  if (!addrs) {
    // Wrapping keeps the resolver's error, or a context cancellation, identifiable through Is.
    return WrapText("outbound: cannot resolve " + host + ": " + addrs.error().Text(),
                    addrs.error());
  }
  if (addrs->empty()) return New("outbound: " + host + " has no address");
  const std::vector<net::IPAddr> own = LocalInterfaceAddresses();
  for (const net::IPAddr& ip : *addrs) {
    if (!OutboundAddressAllowed(ip, own)) {
      return New("outbound: " + host + " resolves to " + ip.String() +
                 ", which is not a public address");
    }
  }
  // Only the parsed URL is returned and the resolved addresses are dropped, so the name is
  // resolved and checked again when the guarded dialer connects.
  return u;
}

std::unique_ptr<net::Client> NewOutboundClient() {
  net::ClientOptions opts;
  // The default transport does not use the guarded dialer, so this client gives no address check
  // of its own.
  opts.Transport = net::NewTransport(net::TransportOptions{});
  opts.CheckRedirect = [](const net::Request&, const std::vector<net::Request>&) -> Error {
    // Returning ErrUseLastResponse makes the client hand the 3xx response back instead of issuing
    // a request to its Location.
    return net::ErrUseLastResponse;
  };
  return net::NewClient(std::move(opts));
}

std::shared_ptr<net::Transport> NewGuardedTransport() {
  net::TransportOptions opts;
  // Every connection this transport opens goes through the address test, on each dial.
  opts.Dial = &OutboundDialContext;
  opts.Proxy = "";
  opts.DialTimeout = seconds(10);
  opts.TLSHandshakeTimeout = seconds(10);
  opts.MaxIdleConns = 2;
  opts.IdleConnTimeout = seconds(90);
  opts.ResponseHeaderTimeout = seconds(15);
  return net::NewTransport(std::move(opts));
}

}  // namespace qv::security
