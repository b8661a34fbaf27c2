#pragma once
// Guard rails for requests that leave the machine.
//
// Requests to fixed service endpoints go through `NewOutboundClient`: a client that never
// follows a redirect, so a service can never bounce a request, with its credentials, to another
// host; the 3xx answer is handed to the caller as the response.
//
// Requests to addresses that come from the model or an extension pass two tests:
// `CheckOutboundURL` before the request is built, and the dialer `OutboundDialContext` inside
// the guarded transport each time a request is about to connect. Only public internet addresses
// pass; the second test covers a name that resolves differently by then. The transport then
// connects only to the addresses the dialer admitted.
//
// Free functions without state of their own; safe from any thread. Clients and transports made
// here are safe for concurrent requests and each has its own connection pool.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/net/dial.h"
#include "internal/net/http.h"
#include "internal/net/ip.h"
#include "internal/net/url.h"

namespace qv::security {

// A new client over a private transport with the default settings (no proxy), whose redirect
// policy returns the first 3xx response as the answer. No overall time limit: callers set
// their own.
std::unique_ptr<net::Client> NewOutboundClient();

// Trims and parses `raw`, then requires an http or https URL without user information whose
// host resolves only to public addresses. Returns the parsed URL.
Result<net::URL> CheckOutboundURL(const Context& ctx, std::string_view raw);
Result<net::URL> CheckOutboundURL(const Context& ctx, std::string_view raw,
                                  const net::Resolver& resolver);

// The guarded dialer: resolves the host of "host:port" and returns its addresses, in the
// resolver's order, only when every one of them is public. No connection is opened here; the
// transport connects to the returned addresses alone.
Result<std::vector<net::IPAddr>> OutboundDialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address);
// The same dialer over another resolver.
net::DialFunc NewOutboundDialer(net::Resolver resolver);

// Whether `addr` counts as a public internet address. Besides the loopback, private,
// link-local, site-local, multicast, unspecified ("this network", 0.0.0.0/8) and shared ranges,
// it refuses an IPv6 address that carries a refused IPv4 address inside it (NAT64 64:ff9b::/96,
// 6to4 2002::/16, Teredo 2001::/32 by its client address, IPv4-translated ::ffff:0:0/96,
// IPv4-compatible ::/96), the whole local-use NAT64 prefix 64:ff9b:1::/48, and any address of
// this machine's own interfaces: a service bound to every interface answers on those too.
bool OutboundAddressAllowed(const net::IPAddr& addr);
// The same test with `own` standing for this machine's interface addresses.
bool OutboundAddressAllowed(const net::IPAddr& addr, const std::vector<net::IPAddr>& own);

// The addresses of this machine's network interfaces, every family, read afresh each call
// (addresses come and go); empty when they cannot be read.
std::vector<net::IPAddr> LocalInterfaceAddresses();

// A new transport with `OutboundDialContext` as its dialer, no proxy, a 10 s connect and TLS
// handshake limit, at most 2 idle connections each kept 90 s, and a 15 s limit for the
// response headers after the request is sent.
std::shared_ptr<net::Transport> NewGuardedTransport();

}  // namespace qv::security
