#pragma once
// Name resolution and the admission of addresses before a connection is opened.
//
// A `Resolver` turns a host name into IP addresses (both families, in the resolver's order; an
// IP literal resolves to itself). A `DialFunc` is the replaceable dialer of the HTTP transport
// and the WebSocket client: given "host:port" it resolves the host and returns the addresses a
// connection may be opened to, in the order to try them, or refuses. The transfer then connects
// only to those addresses: they are pinned for the name, and every socket the transfer opens is
// checked against them again. Both may block (they honour the context) and are called from the
// caller's thread; they must be safe to call from several threads at once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/net/ip.h"

namespace qv::net {

using Resolver =
    std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)>;

using DialFunc = std::function<Result<std::vector<IPAddr>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6). A lookup the context abandons finishes in
// the background and is then dropped.
Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, std::string_view host);
Resolver SystemResolver();

// A dialer that admits every address `resolver` gives (the system resolver when null). For
// clients of fixed, configured endpoints and for tests against loopback servers.
DialFunc DirectDialer(Resolver resolver = nullptr);

}  // namespace qv::net
